// The inspection from any bytes, against a deliberately simple second implementation:
// fold A-Z with a loop, look for each pattern with std::string_view::find, then walk the
// rule table in order. InspectSource must append exactly the items the simple one
// expects, its observer must hear of exactly those rules with the true first
// occurrences, and every scan engine this CPU can run must find the same occurrences.
// A results list that fails part-way must keep the items before the failure. Taken as a
// body loaded as plain text and fed in blocks of sizes the input picks, the block search
// must give the offsets, lines and length of the simple CR LF copy.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "inspection/inspection.h"
#include "tests/support/line_breaks.h"

namespace pagesentry {
namespace {

using Offsets = std::array<std::int64_t, kPatternCount>;

Offsets SimpleOffsets(std::string_view folded) {
  Offsets offsets;
  for (int p = 0; p < kPatternCount; ++p) {
    const std::size_t at = folded.find(Patterns()[p]);
    offsets[p] = at == std::string_view::npos ? -1 : static_cast<std::int64_t>(at);
  }
  return offsets;
}

bool SimpleHolds(const TInspectionRule& rule, const Offsets& offsets) {
  int present = 0;
  int used = 0;
  for (const std::int8_t p : rule.patterns) {
    if (p < 0) continue;
    ++used;
    if (offsets[p] >= 0) ++present;
  }
  return rule.form == TRuleForm::rfAllOf ? present == used : present > 0;
}

std::vector<const TInspectionRule*> SimpleRules(const Offsets& offsets) {
  std::vector<const TInspectionRule*> fired;
  for (const TInspectionRule& rule : InspectionRules()) {
    if (SimpleHolds(rule, offsets)) fired.push_back(&rule);
  }
  return fired;
}

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

class Recorder final : public ResultsList, public InspectionObserver {
 public:
  explicit Recorder(std::size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {}
  void Append(std::string_view item) override {
    if (items.size() == fail_at_) throw AppendFailed{};
    items.emplace_back(item);
  }
  void RuleFired(const TInspectionRule& rule, const PatternOccurrences& found) override {
    rules.push_back(&rule);
    occurrences.push_back(found.first);
  }
  struct AppendFailed {};

  std::vector<std::string> items;
  std::vector<const TInspectionRule*> rules;
  std::vector<Offsets> occurrences;

 private:
  std::size_t fail_at_;
};

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  const std::string_view source(reinterpret_cast<const char*>(data), size);

  const std::string folded = Folded(source);
  FUZZ_CHECK(FoldAsciiCapitals(source) == folded);
  const Offsets offsets = SimpleOffsets(folded);
  const std::vector<const TInspectionRule*> fired = SimpleRules(offsets);

  Recorder recorder;
  InspectSource(source, recorder, &recorder);
  FUZZ_CHECK(recorder.items.size() == fired.size());
  FUZZ_CHECK(recorder.rules == fired);
  for (std::size_t i = 0; i < fired.size(); ++i) {
    FUZZ_CHECK(recorder.items[i] == WarningTexts()[fired[i]->kind]);
    FUZZ_CHECK(recorder.occurrences[i] == offsets);
  }

  for (int p = 0; p < kPatternCount; ++p) {
    FUZZ_CHECK(FindPattern(Patterns()[p], folded) == offsets[p] + 1);
  }
  for (const TScanEngine engine :
       {TScanEngine::seAuto, TScanEngine::sePortable, TScanEngine::sePopcount, TScanEngine::seAvx2,
        TScanEngine::seAvx512}) {
    if (!ScanEngineSupported(engine)) continue;
    FUZZ_CHECK(FindPatterns(source, engine).first == offsets);

    const std::string crlf = reference::NormalizedLineBreaks(source);
    const Offsets plain = SimpleOffsets(Folded(crlf));
    PlainTextScan scan(engine);
    for (std::size_t at = 0, i = 0; at < source.size(); ++i) {
      const std::size_t pick = data[i % size] % 80;
      if (pick == 0) scan.Feed({});  // an empty block now and then
      const std::size_t block = std::min<std::size_t>(pick == 0 ? 1 : pick, source.size() - at);
      scan.Feed(source.substr(at, block));
      at += block;
    }
    const SourceScanResult result = scan.Finish();
    FUZZ_CHECK(result.found.first == plain);
    FUZZ_CHECK(result.source_size == static_cast<std::int64_t>(crlf.size()));
    for (int p = 0; p < kPatternCount; ++p) {
      const std::int64_t line =
          plain[p] < 0 ? 0 : 1 + std::count(crlf.begin(), crlf.begin() + plain[p], '\n');
      FUZZ_CHECK(result.line[p] == line);
    }
  }

  if (!fired.empty()) {
    const std::size_t fail_at = fired.size() / 2;
    Recorder failing(fail_at);
    bool failed = false;
    try {
      InspectSource(source, failing, &failing);
    } catch (const Recorder::AppendFailed&) {
      failed = true;
    }
    FUZZ_CHECK(failed);
    FUZZ_CHECK(failing.items.size() == fail_at);
    FUZZ_CHECK(failing.rules.size() == fail_at);
    FUZZ_CHECK(std::equal(failing.rules.begin(), failing.rules.end(), fired.begin()));
  }
  return 0;
}
