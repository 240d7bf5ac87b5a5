// One check of one page, the sequence both front ends run: a fresh response buffer is
// filled with the body (fetched, or read from a file), rewound and loaded into the source
// view, and released; the source view's whole text, read back, is then inspected into the
// results list. The window runs it on its views, the command line on models of them, so
// the two can never disagree on what a page earns. For a body the view would load as
// plain text, the command line searches the body as it is read or arrives instead
// (StreamedBody, batch/body_pipeline.h): the same results, without the source text written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

// A body taken as it arrives, for the command line's check of a file, a fetched page or an
// archive record alike: the one place that chooses how a body is checked. It is searched
// on the way by a PlainTextScan (the result equals CheckPage's on a view loading it as
// plain text), unless it begins as an RTF document and rich text is offered; such a body
// alone is kept whole, for CheckPage to load into the view. Not copyable.
class StreamedBody final : public BodyConsumer {
 public:
  explicit StreamedBody(bool offer_rich_text) : offer_rich_text_(offer_rich_text) {}
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // Throws EStreamError when a body kept whole cannot grow.
  void Consume(std::string_view block) override;
  // After the last block: whether the body was kept whole (take it with TakeWhole) or
  // searched (take the result with Finish, once).
  bool KeptWhole();
  MemoryStream TakeWhole() { return std::move(whole_); }
  SourceScanResult Finish() { return scan_.Finish(); }
  // Bytes of the body so far.
  std::uint64_t Bytes() const { return bytes_; }

 private:
  enum class Mode : std::uint8_t { kUndecided, kScan, kWhole };
  // Chooses by the body's first bytes (fewer than an RTF signature only at its end).
  void Decide(std::string_view start);
  // Hands bytes on as chosen.
  void Pass(std::string_view bytes);

  bool offer_rich_text_;
  Mode mode_ = Mode::kUndecided;
  std::uint64_t bytes_ = 0;
  std::string head_;  // the body's first bytes while too few to tell an RTF document
  PlainTextScan scan_;
  MemoryStream whole_;
};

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
