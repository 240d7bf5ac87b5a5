#include "retrieval/public_suffix.h"

#include <libpsl.h>

#include <memory>
#include <new>
#include <string>

#include "retrieval/ascii.h"

namespace pagesentry {
namespace {

struct PslFree {
  void operator()(psl_ctx_t* context) const noexcept { psl_free(context); }
};

// The newest list on the system: the data file of the publicsuffix package when it is
// newer than the one built into libpsl, else the built-in one; none without either.
const psl_ctx_t* List() noexcept {
  static const std::unique_ptr<psl_ctx_t, PslFree> latest(psl_latest(nullptr));
  return latest ? latest.get() : psl_builtin();
}

}  // namespace

bool IsPublicSuffix(std::string_view domain) noexcept {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const psl_ctx_t* list = List();
  // A name with a NUL would be cut short for the look-up: take it as the worst case.
  if (domain.empty() || list == nullptr || domain.find('\0') != std::string_view::npos) {
    return true;
  }
  try {
    std::string folded(domain);
    for (char& c : folded) c = ascii::Lower(c);
    return psl_is_public_suffix(list, folded.c_str()) != 0;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

}  // namespace pagesentry
