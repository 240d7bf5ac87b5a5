// Whether a front end's standard output took what was written to it. A stream keeps only
// a failed bit, so the system's error is read as soon as the failure is seen, before
// anything else can change it; both command lines end their output here, so a full disk
// or a closed pipe is reported the same way by each.
#pragma once

#include <ostream>

namespace pagesentry {

// Flushes `out`. Returns true when everything written to it went out; otherwise false,
// with the system's error in `error` (0 when it gave none). Call it as soon as writing
// ends: for a stream that failed earlier, `error` is errno as it then stands.
bool FlushOutput(std::ostream& out, int& error);

// FlushOutput; throws failures::CannotWriteOutput (EStreamError) when it returns false.
void FlushOutputOrThrow(std::ostream& out);

}  // namespace pagesentry
