// The constant tables of the inspection, the two byte-string helpers and the rule walk.
// The search itself lives in pattern_scan.cpp and the files beside it (scan_internal.h).
#include "inspection/inspection.h"

#include <cstring>

#include "base/ascii.h"
#include "codec/cp932.h"
#include "inspection/scan_internal.h"

namespace pagesentry {

namespace {

// Turns the set of patterns found in a page source into warning texts. Two tables are built at
// compile time: the numbered rules, and for each rule a bit mask of its patterns at the same
// index. InspectSource has the source searched and passes the occurrences to AppendWarnings, which
// packs them into one 64-bit word and tests it against the masks in rule order. A rule's kind then
// picks its text by position, so the name and text tables must both keep the order of
// TWarningKind.
constexpr std::array<std::string_view, kWarningKindCount> kWarningKindNames = {
    "wkMailStorm",          "wkDriveAccess",      "wkTelnetLink",   "wkFtpLink",
    "wkNewsStorm",          "wkEndlessWindows",   "wkMovingWindow", "wkFlashingBackground",
    "wkEndlessAlert",       "wkEndlessWrite",     "wkDisplayHole",  "wkActiveXUse",
    "wkExternalJavaScript", "wkExternalVBScript", "wkVBScriptUse",  "wkIframeUse",
    "wkMetaRefresh",        "wkSecurityHole",     "wkConConCrash",
};

// Kept readable as UTF-8; converted once to code page 932 on first use.
constexpr std::array<std::string_view, kWarningKindCount> kWarningTextsUtf8 = {
    "[警告]メールストームの疑い。\r\n"
    "大量にメールソフトが立ち上がる可能性があります。",
    "[注意]ドライブへのアクセスにより余計な負荷が掛かる疑い。\r\n"
    "リンク指定が不正のため、FDDなどにアクセスがあり余計な負荷が掛かる可能性があります。",
    "[警告]Telnetに接続させようとしている疑い。\r\n"
    "IPアドレスが取得される可能性があります。",
    "[警告]FTPに接続させようとしている疑い。\r\n"
    "IPアドレスが取得される可能性があります。",
    "[警告]ニュースストームの疑い。\r\n"
    "PCに負荷を与えパフォーマンスが極端に下がる可能性があります。",
    "[警告]無限にウィンドウが開く疑い。\r\n"
    "JavaScriptを使用して無限にウィンドウが開かれる可能性があります。",
    "[注意]ウィンドウが動く疑い。\r\n"
    "ウィンドウが動く可能性があります。",
    "[警告]背景色が点滅している疑い。\r\n"
    "背景色が頻繁に切り替わる可能性があります。",
    "[警告]無限アラートが表示される疑い。\r\n"
    "アラートが表示されます。無限アラートの可能性もあります。",
    "[警告]無限に()内のものが表示される疑い。\r\n"
    "ウィンドウが開かれます。window.open(\"\")の()内が検査対象のURLの末尾のファイル名とと"
    "一致している場合、無限ループの可能性があります。",
    "[警告]セキュリティーホールを利用している疑い。\r\n"
    "valueに書かれた文字のあるボタンを押すとCPUの使用率が100％になります。"
    "Windows NT/2000+IE5.0のみ。",
    "[注意]ActiveXObjectが使用されている疑い。\r\n"
    "Flashを使っていることも考えられますが、危険と思われるサイトならば行かないに越したこと"
    "はありません。",
    "[注意]外部のJavaScriptが使用されています。\r\n"
    "危険と思われるサイトならば行かないに越したことはありません。",
    "[注意]外部のVB Scriptが使用されています。\r\n"
    "危険と思われるサイトならば行かないに越したことはありません。",
    "[注意]VB Scriptが使用されています。\r\n"
    "危険と思われるサイトならば行かないに越したことはありません。",
    "[注意]iframeが使用されています。\r\n"
    "iframeにより他の危険なファイルが開かれる可能性があります。",
    "[注意]METAによる移動の疑い。\r\n"
    "移転のための処置とも考えられますが、METAダグにより危険なサイトに移動する可能性があり"
    "ます。",
    "[警告]セキュリティーホールを利用している疑い。\r\n"
    "何らかのセキュリティホールを利用している可能性があります。",
    "[警告]conconクラッシュの疑い。\r\n"
    "conconクラッシュの可能性があります。Windows95の方はご注意下さい。",
};

// The script grid: rule = 6 + 48 * trigger + 8 * loop marker + action (all 0-based).
constexpr std::array<std::int8_t, 2> kTriggers = {8, 9};
constexpr std::array<std::int8_t, 6> kLoopMarkers = {10, 11, 12, 13, 14, 15};
constexpr std::array<std::int8_t, 8> kActions = {16, 17, 18, 19, 20, 21, 22, 23};
// Parallel to kActions: entry a is the kind reported for pattern 16 + a, so patterns 18, 19 and 20
// all give wkMovingWindow. Reordering one table means reordering the other.
constexpr std::array<TWarningKind, 8> kActionKinds = {
    wkEndlessWindows, wkEndlessWindows,     wkMovingWindow, wkMovingWindow,
    wkMovingWindow,   wkFlashingBackground, wkEndlessAlert, wkEndlessWrite,
};

// Numbers rules from 1 in the order they are added, so moving an add call renumbers the rules
// after it. The total is 5 + 2 * 6 * 8 + 12 = 113. One rule more than kRuleCount would index past
// the array and stop the compilation, but one fewer would leave a value-initialised entry at the
// end.
constexpr std::array<TInspectionRule, kRuleCount> BuildRules() {
  std::array<TInspectionRule, kRuleCount> rules{};
  int n = 0;
  auto add = [&](TRuleForm form, std::array<std::int8_t, 3> patterns, TWarningKind kind) {
    rules[n] = TInspectionRule{n + 1, form, patterns, kind};
    ++n;
  };
  // Pattern slots a rule doesn't use hold -1, because 0 is a real pattern index.
  add(TRuleForm::rfAnyOf, {0, 1, -1}, wkMailStorm);
  add(TRuleForm::rfAnyOf, {2, 3, 4}, wkDriveAccess);
  add(TRuleForm::rfSingle, {5, -1, -1}, wkTelnetLink);
  add(TRuleForm::rfSingle, {6, -1, -1}, wkFtpLink);
  add(TRuleForm::rfSingle, {7, -1, -1}, wkNewsStorm);
  for (std::int8_t trigger : kTriggers) {
    for (std::int8_t loop : kLoopMarkers) {
      // The action varies fastest, which the numbering formula above relies on: trigger 9, marker
      // 11 and action 18 give 6 + 48 + 8 + 2 = rule 64.
      for (std::size_t a = 0; a < kActions.size(); ++a) {
        add(TRuleForm::rfAllOf, {trigger, loop, kActions[a]}, kActionKinds[a]);
      }
    }
  }
  constexpr std::array<TWarningKind, 12> kSingleKinds = {
      wkDisplayHole,  wkActiveXUse,   wkExternalJavaScript, wkExternalVBScript,
      wkVBScriptUse,  wkIframeUse,    wkMetaRefresh,        wkSecurityHole,
      wkSecurityHole, wkSecurityHole, wkSecurityHole,       wkConConCrash,
  };
  // Entry i belongs to pattern 24 + i, so these rules take patterns 24 to 35 and the numbers 102
  // to 113.
  for (std::size_t i = 0; i < kSingleKinds.size(); ++i) {
    add(TRuleForm::rfSingle, {static_cast<std::int8_t>(24 + i), -1, -1}, kSingleKinds[i]);
  }
  return rules;
}

constexpr std::array<TInspectionRule, kRuleCount> kRules = BuildRules();

// Each rule's patterns as a set of pattern bits, so that a rule is decided by one test.
struct RuleSet {
  std::uint64_t patterns;
  bool all;  // all-of: every pattern must be present; otherwise any one
};

// Keeps index i the same as in kRules, since AppendWarnings reads both tables with one index.
constexpr std::array<RuleSet, kRuleCount> BuildRuleSets() {
  std::array<RuleSet, kRuleCount> sets{};
  for (int i = 0; i < kRuleCount; ++i) {
    for (std::int8_t p : kRules[i].patterns) {
      // Skips the -1 slots, as a shift by a negative count is undefined. Patterns 0 and 1 give the
      // mask 3.
      if (p >= 0) sets[i].patterns |= std::uint64_t{1} << p;
    }
    sets[i].all = kRules[i].form == TRuleForm::rfAllOf;
  }
  return sets;
}

constexpr std::array<RuleSet, kRuleCount> kRuleSets = BuildRuleSets();

// An all-of rule on patterns 8, 10 and 16 has the mask 66816; with just 8 and 10 present, found is
// 1280 and the rule fails. A single-pattern rule has one bit, so the any-of test decides it too.
bool Holds(const RuleSet& rule, std::uint64_t present) {
  const std::uint64_t found = rule.patterns & present;
  return rule.all ? found == rule.patterns : found != 0;
}

}  // namespace

// A kind outside the table throws std::out_of_range.
std::string_view WarningKindName(TWarningKind kind) { return kWarningKindNames.at(kind); }

// The conversion runs once, on the first call, even when threads race to it; the returned
// reference stays valid until the program's static objects are destroyed.
const std::array<std::string, kWarningKindCount>& WarningTexts() {
  static const std::array<std::string, kWarningKindCount> texts = [] {
    std::array<std::string, kWarningKindCount> converted;
    for (int i = 0; i < kWarningKindCount; ++i) {
      converted[i] = cp932::FromUtf8Literal(kWarningTextsUtf8[i]);
    }
    return converted;
  }();
  return texts;
}

const std::array<std::string_view, kPatternCount>& Patterns() { return scan::kPatterns; }

const std::array<TInspectionRule, kRuleCount>& InspectionRules() { return kRules; }

std::string FoldAsciiCapitals(std::string_view text) { return ascii::Lowered(text); }

// Returns the 1-based position of the first match, or 0 for no match or an empty argument. For
// "ab" in "aab", the hit at offset 0 fails, the search resumes at 1 and the result is 2.
std::int32_t FindPattern(std::string_view pattern, std::string_view text) {
  if (pattern.empty() || text.empty() || pattern.size() > text.size()) return 0;
  const char* const begin = text.data();
  // The size test above keeps this subtraction from wrapping. Limiting starts to last_start also
  // keeps memcmp inside the text.
  const std::size_t last_start = text.size() - pattern.size();
  std::size_t from = 0;
  while (from <= last_start) {
    // The first byte by memchr, the other P - 1 bytes compared at each hit.
    const void* hit = std::memchr(begin + from, pattern[0], last_start - from + 1);
    if (hit == nullptr) return 0;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    // For a one-byte pattern the length is 0, which memcmp reports as equal, so the memchr hit
    // alone is the match.
    if (std::memcmp(begin + at + 1, pattern.data() + 1, pattern.size() - 1) == 0) {
      return static_cast<std::int32_t>(at + 1);
    }
    from = at + 1;
  }
  return 0;
}

void InspectSource(std::string_view source, ResultsList& results, InspectionObserver* observer) {
  AppendWarnings(FindPatterns(source), results, observer);
}

// Calls Append once for each rule that holds, so two rules of one kind pass the same text twice.
// The observer may be null; otherwise it hears of each rule after its text is appended.
void AppendWarnings(const PatternOccurrences& found, ResultsList& results,
                    InspectionObserver* observer) {
  std::uint64_t present = 0;
  for (int p = 0; p < kPatternCount; ++p) {
    // One bit per pattern, however often it occurs; this needs kPatternCount to be at most 64.
    present |= found.Present(p) ? std::uint64_t{1} << p : 0;
  }
  if (present == 0) return;  // no rule holds without a pattern
  const auto& texts = WarningTexts();
  for (int i = 0; i < kRuleCount; ++i) {
    if (!Holds(kRuleSets[i], present)) continue;
    results.Append(texts[kRules[i].kind]);
    if (observer != nullptr) observer->RuleFired(kRules[i], found);
  }
}

}  // namespace pagesentry
