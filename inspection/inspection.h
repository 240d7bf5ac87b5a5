// Source inspection: which warnings a page's source text earns. The text is folded (ASCII
// capitals only), searched for 36 fixed byte patterns, and a fixed, ordered table of 113
// rules turns the patterns present into warnings appended to a results list. It knows
// nothing of HTML: a pattern counts wherever it occurs. The scan works on bytes; nothing
// here decodes code page 932.
#pragma once

#include <array>
#include <cstdint>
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
  int number;                      // 1..113, the evaluation order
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

// The search step alone: the first occurrence of every pattern in the folded source, in
// one pass that stops once every pattern has been found. Folds on the fly: no copy of the
// source is made. For every pattern p: FindPattern(p, FoldAsciiCapitals(source)) - 1.
PatternOccurrences FindPatterns(std::string_view source);

// The machine code FindPatterns can run: the portable one, a 32-byte vector one (x86-64
// with AVX2) and a 64-byte one (x86-64 with AVX-512 BW and VBMI). All give equal results;
// seAuto picks the fastest that the running CPU supports.
enum class TScanEngine : std::uint8_t { seAuto, sePortable, seAvx2, seAvx512 };
// True when `engine` can run on this CPU (always for seAuto and sePortable).
bool ScanEngineSupported(TScanEngine engine);
// FindPatterns with a chosen engine. Throws std::invalid_argument when it is unsupported.
PatternOccurrences FindPatterns(std::string_view source, TScanEngine engine);

}  // namespace pagesentry
