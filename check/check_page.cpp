#include "check/check_page.h"

#include <algorithm>
#include <utility>

#include "textview/rtf_reader.h"

namespace pagesentry {

void CheckPage(const FillBody& fill_body, SourceView& source_view, ResultsList& results,
               InspectionObserver* observer) {
  {
    // The response buffer lives for this block alone: the scope's end releases it on
    // every path, and the source text is read back only after that.
    MemoryStream buffer;
    fill_body(buffer);
    buffer.Rewind();
    source_view.LoadFromStream(buffer);
  }
  // Only the results list changes while the inspection reads the source view's text, so
  // the text need not be copied.
  InspectSource(source_view.Text(), results, observer);
}

namespace {
// Bytes that tell whether a body begins as an RTF document ("{\rtf").
constexpr std::size_t kRtfSignatureBytes = 5;
}  // namespace

void StreamedBody::Decide(std::string_view start) {
  mode_ = offer_rich_text_ && LooksLikeRtf(start) ? Mode::kWhole : Mode::kScan;
}

void StreamedBody::Consume(std::string_view block) {
  bytes_ += block.size();
  if (mode_ == Mode::kUndecided) {
    if (head_.empty() && block.size() >= kRtfSignatureBytes) {
      // The usual case: the first block tells, and goes on whole.
      Decide(block);
    } else {
      const std::size_t take = std::min(block.size(), kRtfSignatureBytes - head_.size());
      head_.append(block.substr(0, take));
      block.remove_prefix(take);
      if (head_.size() < kRtfSignatureBytes) return;
      Decide(head_);
      Pass(head_);
      head_.clear();
    }
  }
  Pass(block);
}

void StreamedBody::Pass(std::string_view bytes) {
  if (mode_ == Mode::kWhole) {
    whole_.Write(bytes);
  } else {
    scan_.Feed(bytes);
  }
}

bool StreamedBody::KeptWhole() {
  if (mode_ == Mode::kUndecided) {
    Decide(head_);
    Pass(head_);
    head_.clear();
  }
  return mode_ == Mode::kWhole;
}

void FiredRuleCollector::RuleFired(const TInspectionRule& rule, const PatternOccurrences& found) {
  FiredRule fired{&rule, {}};
  for (std::int8_t pattern : rule.patterns) {
    if (pattern >= 0 && found.Present(pattern)) {
      fired.hits.push_back({pattern, found.first[pattern], 0});
    }
  }
  fired_.push_back(std::move(fired));
}

std::vector<FiredRule> FiredRuleCollector::Take(std::string_view source) {
  // Lines are counted in one sweep over the text up to the last hit.
  std::vector<PatternHit*> hits;
  for (FiredRule& rule : fired_) {
    for (PatternHit& hit : rule.hits) hits.push_back(&hit);
  }
  std::sort(hits.begin(), hits.end(),
            [](const PatternHit* a, const PatternHit* b) { return a->offset < b->offset; });
  std::int64_t line = 1;
  std::size_t counted_to = 0;
  for (PatternHit* hit : hits) {
    const auto offset = static_cast<std::size_t>(hit->offset);
    line += std::count(source.begin() + static_cast<std::ptrdiff_t>(counted_to),
                       source.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    counted_to = offset;
    hit->line = line;
  }
  return std::exchange(fired_, {});
}

std::vector<FiredRule> FiredRuleCollector::Take(const SourceScanResult& scan) {
  for (FiredRule& rule : fired_) {
    for (PatternHit& hit : rule.hits) hit.line = scan.line[hit.pattern];
  }
  return std::exchange(fired_, {});
}

}  // namespace pagesentry
