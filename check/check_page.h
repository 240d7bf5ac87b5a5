// One check of one page, the sequence both front ends run: a fresh response buffer is
// filled with the body (fetched, or read from a file), rewound and loaded into the source
// view, and released; the source view's whole text, read back, is then inspected into the
// results list. The window runs it on its views, the command line on models of them, so
// the two can never disagree on what a page earns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/memory_stream.h"
#include "inspection/inspection.h"
#include "textview/source_view.h"

namespace pagesentry {

// Writes a page's body into the empty response buffer it is given, or throws.
using FillBody = std::function<void(MemoryStream& buffer)>;

// Runs the check. The buffer is released before the inspection, also when filling or
// loading throws; failures travel on unchanged and the views keep what they held at that
// moment. `observer`, when given, hears of every appended warning (InspectSource).
void CheckPage(const FillBody& fill_body, SourceView& source_view, ResultsList& results,
               InspectionObserver* observer = nullptr);

// A pattern that made a rule fire, where it first occurs in the source text.
struct PatternHit {
  int pattern;          // index into Patterns()
  std::int64_t offset;  // 0-based byte offset
  std::int64_t line;    // 1-based line
};

// A rule that fired, with those of its patterns that are present, in rule order.
struct FiredRule {
  const TInspectionRule* rule;
  std::vector<PatternHit> hits;
};

// Collects the fired rules of one inspection, in rule order. Copyable.
class FiredRuleCollector final : public InspectionObserver {
 public:
  void RuleFired(const TInspectionRule& rule, const PatternOccurrences& found) override;
  // The rules heard so far, each hit's line filled in from `source` (the inspected text);
  // leaves the collector empty.
  std::vector<FiredRule> Take(std::string_view source);
  // The same, each hit's line taken from the search that found it (PlainTextScan), for a
  // source text that was never written.
  std::vector<FiredRule> Take(const SourceScanResult& scan);

 private:
  std::vector<FiredRule> fired_;
};

}  // namespace pagesentry
