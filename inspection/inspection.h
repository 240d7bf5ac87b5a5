// Source inspection: which warnings a page's source text earns. The text is folded (ASCII
// capitals only), searched for 36 fixed byte patterns, and a fixed, ordered table of 113
// rules turns the patterns present into warnings appended to a results list. It knows
// nothing of HTML: a pattern counts wherever it occurs. The scan works on bytes; nothing
// here decodes code page 932.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pagesentry {

// The nineteen warning kinds, in catalogue order (also the order of first use by rules).
enum TWarningKind : std::uint8_t {
  wkMailStorm,
  wkDriveAccess,
  wkTelnetLink,
  wkFtpLink,
  wkNewsStorm,
  wkEndlessWindows,
  wkMovingWindow,
  wkFlashingBackground,
  wkEndlessAlert,
  wkEndlessWrite,
  wkDisplayHole,
  wkActiveXUse,
  wkExternalJavaScript,
  wkExternalVBScript,
  wkVBScriptUse,
  wkIframeUse,
  wkMetaRefresh,
  wkSecurityHole,
  wkConConCrash,
};
inline constexpr int kWarningKindCount = 19;

// The kind's identifier as written above, e.g. "wkEndlessAlert".
std::string_view WarningKindName(TWarningKind kind);
// The text of each kind: two lines joined by one CR LF, in code page 932.
const std::array<std::string, kWarningKindCount>& WarningTexts();

// The 36 patterns, lower case ASCII, in table order (index = pattern number - 1).
inline constexpr int kPatternCount = 36;
const std::array<std::string_view, kPatternCount>& Patterns();

enum class TRuleForm : std::uint8_t { rfSingle, rfAnyOf, rfAllOf };
struct TInspectionRule {
  int number;  // 1..113, the evaluation order
  TRuleForm form;
  std::array<std::int8_t, 3> patterns;  // indexes into Patterns(); -1 where unused
  TWarningKind kind;
};
inline constexpr int kRuleCount = 113;
const std::array<TInspectionRule, kRuleCount>& InspectionRules();

// A copy of `text` of the same length with the bytes 0x41-0x5A raised by 0x20.
std::string FoldAsciiCapitals(std::string_view text);
// 0, or the 1-based byte position of the first occurrence of `pattern` in `text`; 0 when
// either is empty or the pattern is longer. Plain byte equality, no folding. The text
// must be shorter than 2 GiB, so that every position fits the result.
std::int32_t FindPattern(std::string_view pattern, std::string_view text);

// The results list: the one thing the inspection does with it is append an item. An
// Append that throws ends the run; items appended earlier stay.
class ResultsList {
 public:
  virtual ~ResultsList() = default;
  virtual void Append(std::string_view item) = 0;
};

// Where each pattern first occurs in the folded text: a 0-based byte offset, or -1.
struct PatternOccurrences {
  std::array<std::int64_t, kPatternCount> first;
  bool Present(int pattern) const { return first[pattern] >= 0; }
};

// Receives, for each rule that fired and whose item was appended, the rule; the
// occurrences tell which of its patterns are present and where.
class InspectionObserver {
 public:
  virtual ~InspectionObserver() = default;
  virtual void RuleFired(const TInspectionRule& rule, const PatternOccurrences& found) = 0;
};

// Appends, in rule order, the warning text of every rule that holds on `source`.
// Failures of `results.Append` travel on unchanged; later rules are then not evaluated.
// `observer`, when given, hears of every appended item right after its Append returned.
void InspectSource(std::string_view source, ResultsList& results,
                   InspectionObserver* observer = nullptr);

// The rule walk alone: appends, in rule order, the warning text of every rule that holds
// when the patterns present are those of `found`. InspectSource(source, ...) is
// AppendWarnings(FindPatterns(source), ...); failures and `observer` as there.
void AppendWarnings(const PatternOccurrences& found, ResultsList& results,
                    InspectionObserver* observer = nullptr);

// The machine code the search can run: the portable one, the portable one with the
// POPCNT instruction (x86-64), a 32-byte vector one (x86-64 with AVX2) and a 64-byte one
// (x86-64 with AVX-512 BW and VBMI). All give equal results; seAuto picks the fastest
// that the running CPU supports, asking the CPU once per process.
enum class TScanEngine : std::uint8_t { seAuto, sePortable, sePopcount, seAvx2, seAvx512 };
// True when `engine` can run on this CPU (always for seAuto and sePortable).
bool ScanEngineSupported(TScanEngine engine);

// The search step alone: the first occurrence of every pattern in the folded source, in
// one pass that stops once every pattern has been found. Folds on the fly: no copy of the
// source is made. For every pattern p: FindPattern(p, FoldAsciiCapitals(source)) - 1.
PatternOccurrences FindPatterns(std::string_view source);
// FindPatterns with a chosen engine. Throws std::invalid_argument when it is unsupported.
PatternOccurrences FindPatterns(std::string_view source, TScanEngine engine);

// What the search of a source text found, with each pattern's line.
struct SourceScanResult {
  PatternOccurrences found;                      // offsets in the source text
  std::array<std::int64_t, kPatternCount> line;  // 1-based line of each; 0 when absent
  std::int64_t source_size;                      // bytes in the source text
};

// The search of a body that is loaded as plain text, fed in successive blocks as it
// arrives or is read, without the source text being written: the source text of a plain
// load is the body with every CR LF, lone CR and lone LF made CR LF, and since no pattern
// holds CR or LF, a pattern's offset there is its offset in the body plus the lone line
// breaks before it. Blocks may be cut anywhere (inside a pattern, between CR and LF) and
// may be empty; the result equals FindPatterns on the source text, and a pattern's line
// is one more than the CR LFs before it there. Keeps a copy of at most the last 36 bytes fed,
// nothing more. Movable (a moved-from scan may only be assigned to or destroyed), not copyable.
class PlainTextScan {
 public:
  // Throws std::invalid_argument when `engine` is unsupported.
  explicit PlainTextScan(TScanEngine engine = TScanEngine::seAuto);
  ~PlainTextScan();
  PlainTextScan(PlainTextScan&&) noexcept;
  PlainTextScan& operator=(PlainTextScan&&) noexcept;

  // The next block of the body. Throws std::logic_error after Finish.
  void Feed(std::string_view block);
  // Ends the body and gives the result. Throws std::logic_error when called twice.
  SourceScanResult Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pagesentry
