// One check of one target, exactly as the window's check command does it: the body is
// fetched (a URL) or read (a file standing in for a response body) into a fresh response
// buffer, loaded into a source view, read back, and inspected into a results view that
// keeps the warnings of every earlier check. All URL targets of one runner share one HTTP
// client, so the connection and the cookies carry over between checks as in the window.
// Not copyable (it owns a connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "inspection/inspection.h"
#include "retrieval/http_client.h"
#include "textview/text_view.h"

namespace pagesentry {

struct CheckTarget {
  enum class Kind { kFile, kUrl };
  Kind kind;
  std::string name;  // a path ("-" for standard input) or a URL, UTF-8 as given
};

// A pattern that made a rule fire, where it first occurs in the source text.
struct PatternHit {
  int pattern;          // index into Patterns()
  std::int64_t offset;  // 0-based byte offset
  std::int64_t line;    // 1-based line
};

struct FiredRule {
  const TInspectionRule* rule;
  std::vector<PatternHit> hits;  // the rule's patterns that are present, in rule order
};

struct CheckOutcome {
  std::size_t source_bytes = 0;  // length of the source text that was inspected
  std::vector<FiredRule> fired;  // in rule order, one per appended warning
};

class CheckRunner {
 public:
  explicit CheckRunner(HttpClientOptions options = {});
  CheckRunner(const CheckRunner&) = delete;
  CheckRunner& operator=(const CheckRunner&) = delete;

  // Runs one check. Throws the target's failure (a pagesentry::Exception) unchanged; the
  // results view then keeps whatever the check appended before it failed.
  CheckOutcome Check(const CheckTarget& target);

  // The results view: the warnings of every check so far, each followed by CR LF.
  const TextViewModel& ResultsView() const noexcept { return results_view_; }

 private:
  HttpClient client_;
  TextViewModel source_view_;
  TextViewModel results_view_;
};

// The bytes of a file, or of standard input for "-". Throws EFOpenError.
ByteBuffer ReadFileBytes(const std::string& path);

}  // namespace pagesentry
