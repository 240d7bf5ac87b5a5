// What an attempt that may fail came to, for tables of cases: the failure's kind and text,
// or an empty kind and the bytes produced. Failed tests print it with the kind, the size
// and the first bytes of the text.
#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace pagesentry::testing {

struct Outcome {
  std::string kind;  // empty: success
  std::string text;  // what was produced on success, else the failure's message
  bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.kind.empty() ? "success" : o.kind) << " [" << o.text.size() << " bytes] \""
      << o.text.substr(0, 120) << (o.text.size() > 120 ? "...\"" : "\"");
}

inline Outcome Ok(std::string text) { return {"", std::move(text)}; }
inline Outcome Fails(std::string kind, std::string message) {
  return {std::move(kind), std::move(message)};
}

}  // namespace pagesentry::testing
