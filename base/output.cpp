#include "base/output.h"

#include <cerrno>

#include "base/failures.h"

namespace pagesentry {

bool FlushOutput(std::ostream& out, int& error) {
  // A stream that failed earlier leaves errno as its failed write set it, unless a later
  // call changed it: callers flush as soon as they stop writing.
  if (out.good()) {
    errno = 0;
    out.flush();
  }
  if (out.good()) return true;
  error = errno;
  return false;
}

void FlushOutputOrThrow(std::ostream& out) {
  int error = 0;
  if (!FlushOutput(out, error)) throw failures::CannotWriteOutput(error);
}

}  // namespace pagesentry
