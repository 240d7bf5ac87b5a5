#include "app/report_text.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "codec/cp932.h"

namespace pagesentry {

std::string WithFullStop(std::string_view text) {
  std::string result(text);
  // The last character starts where the last step of a walk from the start lands: a
  // trailing byte may look like a lead byte or like ASCII, so walking back cannot tell.
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    last = i;
    i += cp932::IsLeadByte(static_cast<unsigned char>(text[i])) ? 2 : 1;
  }
  if (!text.empty() && static_cast<unsigned char>(text[last]) > '.') result += '.';
  return result;
}

std::string FormatPlace(const void* address) {
  auto value = reinterpret_cast<std::uintptr_t>(address);
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fbase != nullptr) {
    value -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  char digits[2 * sizeof value + 1];
  std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(value));
  return digits;
}

}  // namespace pagesentry
