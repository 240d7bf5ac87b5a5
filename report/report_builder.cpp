// Map: bounds and small helpers (kind lookup, group names, cutting at a character), the
// builder's state (counters per kind, failure kind and group; the top pages as a heap;
// the runs' totals), AddResult and the run summaries, then Figures, which sorts copies.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>

#include "base/ascii.h"
#include "codec/cp932.h"
#include "inspection/inspection.h"
#include "report/render_text.h"
#include "report/report.h"

namespace pagesentry::report {
namespace {

// Distinct groups counted one by one. A crawl of a million hosts still fits (about
// 150 MB); past that, every new group is counted in one "others" row, so that no input
// can make the summary grow with its lines.
constexpr std::size_t kMaxGroups = std::size_t{1} << 20;
// Distinct names of kinds and failure kinds not known here. Today's lines have 19 kinds
// and a dozen failure kinds; the rest is counted together under an empty name.
constexpr std::size_t kMaxOtherKinds = 1024;
static_assert(kDefaultTopPages <= kMaxTopPages);
static_assert(kWarningKindCount <= 32, "a result's kinds are one 32-bit mask");

// The kind's index in the catalogue, or -1.
int KnownKind(std::string_view name) {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> built;
    for (int k = 0; k < kWarningKindCount; ++k) {
      built.emplace(WarningKindName(static_cast<TWarningKind>(k)), k);
    }
    return built;
  }();
  const auto found = index.find(name);
  return found == index.end() ? -1 : found->second;
}

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

// The group a result is counted in: its archive, the host[:port] of its URL (user
// information dropped, letters folded), or its file's folder.
GroupType GroupOf(const ResultRecord& result, std::string& name) {
  name.clear();
  if (result.from_archive) {
    name.assign(CutAtCharacter(result.archive, kMaxKeptBytes));
    return GroupType::kArchive;
  }
  const std::string_view target = result.target;
  if (const std::size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
    std::string_view authority = target.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    for (const char c : CutAtCharacter(authority, kMaxKeptBytes)) name.push_back(ascii::Lower(c));
    return GroupType::kHost;
  }
  const std::size_t slash = target.rfind('/');
  if (target == "-") {
    name = "-";
  } else if (slash == std::string_view::npos) {
    name = ".";
  } else {
    name.assign(CutAtCharacter(target.substr(0, slash == 0 ? 1 : slash), kMaxKeptBytes));
  }
  return GroupType::kFolder;
}

struct Counts {
  std::uint64_t targets = 0;
  std::uint64_t failed = 0;
  std::uint64_t with_findings = 0;
  std::uint64_t warnings = 0;
};

struct KindCounts {
  std::uint64_t warnings = 0;
  std::uint64_t pages = 0;
  std::string heading;     // for kinds not known here: the first text's first line
  std::uint64_t page = 0;  // the last result counted in `pages`, so each counts once
};

// Figures of one run until its summary line (or the end) seals them.
struct RunCounts {
  std::uint64_t targets = 0;
  std::uint64_t checked = 0;
  std::uint64_t failed = 0;
  std::uint64_t with_findings = 0;
  std::uint64_t bytes = 0;
};

struct KeptPage {
  TopPage page;
  std::uint64_t order;  // the result's position: earlier ranks first among equals
};

// The heap's order: the top is the page that would leave first.
bool RanksAbove(const KeptPage& a, const KeptPage& b) {
  return a.page.warnings != b.page.warnings ? a.page.warnings > b.page.warnings : a.order < b.order;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace

struct ReportBuilder::State {
  std::size_t top_limit;
  std::size_t group_rows;

  Totals totals;  // sealed runs plus the per-line counts
  RunCounts run;  // the run not yet sealed
  std::array<KindCounts, kWarningKindCount> kinds{};
  std::map<std::string, KindCounts, std::less<>> other_kinds;
  StringMap<std::uint64_t> failures;
  // Groups are keyed by their type's letter and their name, so that a folder and a host
  // of the same name stay apart.
  StringMap<Counts> groups;
  Counts other_groups;
  std::vector<KeptPage> top;  // a heap by RanksAbove
  std::vector<std::string> sources;

  std::string group_name;  // scratch, reused for every result
  std::string group_key;
  Counts* last_group = nullptr;
  std::string last_group_key;

  KindCounts& OtherKind(std::string_view name, std::string_view text) {
    name = CutAtCharacter(name, kMaxKindNameBytes);
    auto found = other_kinds.find(name);
    if (found == other_kinds.end()) {
      if (other_kinds.size() >= kMaxOtherKinds) name = {};
      found = other_kinds.try_emplace(std::string(name)).first;
      if (!name.empty()) {
        found->second.heading = std::string(CutAtCharacter(FirstLine(text), kMaxKeptBytes));
      }
    }
    return found->second;
  }

  Counts& Group(const ResultRecord& result) {
    const GroupType type = GroupOf(result, group_name);
    group_key.assign(1, static_cast<char>('0' + static_cast<int>(type)));
    group_key.append(group_name);
    // Results of one host or folder mostly come together.
    if (last_group != nullptr && group_key == last_group_key) return *last_group;
    auto found = groups.find(group_key);
    if (found == groups.end()) {
      if (groups.size() >= kMaxGroups) return other_groups;
      found = groups.try_emplace(group_key).first;
    }
    last_group = &found->second;  // nodes of an unordered_map stay where they are
    last_group_key = group_key;
    return found->second;
  }
};

ReportBuilder::ReportBuilder(std::size_t top_pages, std::size_t group_rows)
    : state_(std::make_unique<State>()) {
  state_->top_limit = std::min(top_pages, kMaxTopPages);
  state_->group_rows = group_rows;
}
ReportBuilder::~ReportBuilder() = default;
ReportBuilder::ReportBuilder(ReportBuilder&&) noexcept = default;
ReportBuilder& ReportBuilder::operator=(ReportBuilder&&) noexcept = default;

void ReportBuilder::AddSource(std::string name) { state_->sources.push_back(std::move(name)); }

void ReportBuilder::AddSkippedLine(SkipReason reason) {
  ++(reason == SkipReason::kUnknown ? state_->totals.unknown_lines
                                    : state_->totals.malformed_lines);
}

void ReportBuilder::AddResult(const ResultRecord& result) {
  State& s = *state_;
  const std::uint64_t order = ++s.totals.results;
  const bool findings = !result.warnings.empty();
  ++s.run.targets;
  ++(result.ok ? s.run.checked : s.run.failed);
  if (findings) ++s.run.with_findings;
  s.run.bytes += result.bytes;
  s.totals.warnings += result.warnings.size();

  std::uint32_t known = 0;  // this result's known kinds
  std::vector<std::string_view> others;
  for (const WarningRecord& warning : result.warnings) {
    int kind = KnownKind(warning.kind);
    if (kind < 0 && warning.kind.empty() && warning.rule >= 1 && warning.rule <= kRuleCount) {
      kind = InspectionRules()[static_cast<std::size_t>(warning.rule - 1)].kind;
    }
    KindCounts& counts = kind >= 0 ? s.kinds[static_cast<std::size_t>(kind)]
                                   : s.OtherKind(warning.kind, warning.text);
    ++counts.warnings;
    if (counts.page != order) {
      counts.page = order;
      ++counts.pages;
      if (kind >= 0) {
        known |= std::uint32_t{1} << kind;
      } else if (!warning.kind.empty()) {
        others.push_back(CutAtCharacter(warning.kind, kMaxKindNameBytes));
      }
    }
  }

  if (!result.ok) {
    std::string_view kind = CutAtCharacter(result.error_kind, kMaxKindNameBytes);
    auto found = s.failures.find(kind);
    if (found == s.failures.end()) {
      if (s.failures.size() >= kMaxOtherKinds) kind = {};
      found = s.failures.try_emplace(std::string(kind), 0).first;
    }
    ++found->second;
  }

  Counts& group = s.Group(result);
  ++group.targets;
  if (!result.ok) ++group.failed;
  if (findings) ++group.with_findings;
  group.warnings += result.warnings.size();

  if (!findings || s.top_limit == 0) return;
  if (s.top.size() == s.top_limit && s.top.front().page.warnings >= result.warnings.size()) {
    return;  // ranks below every kept page
  }
  KeptPage kept{{}, order};
  TopPage& page = kept.page;
  const std::string_view target = CutAtCharacter(result.target, kMaxKeptBytes);
  page.target = std::string(target);
  page.cut = target.size() < result.target.size();
  page.from_archive = result.from_archive;
  page.archive = std::string(CutAtCharacter(result.archive, kMaxKeptBytes));
  page.archive_offset = result.archive_offset;
  page.warnings = result.warnings.size();
  for (int k = 0; k < kWarningKindCount; ++k) {
    if ((known >> k) & 1) page.kinds.emplace_back(WarningKindName(static_cast<TWarningKind>(k)));
  }
  for (const std::string_view other : others) {
    if (page.kinds.size() == kMaxPageKinds) break;
    page.kinds.emplace_back(other);
  }
  if (s.top.size() == s.top_limit) {
    std::pop_heap(s.top.begin(), s.top.end(), RanksAbove);
    s.top.back() = std::move(kept);
  } else {
    s.top.push_back(std::move(kept));
  }
  std::push_heap(s.top.begin(), s.top.end(), RanksAbove);
}

void ReportBuilder::AddRunSummary(const RunSummaryRecord& summary) {
  State& s = *state_;
  Totals& t = s.totals;
  ++t.runs;
  // More results than the summary counts: the lines of an earlier run that wrote no
  // summary (no --stats) came first, so they were one more run.
  if (summary.targets < s.run.targets) ++t.runs;
  if (summary.targets >= s.run.targets) {
    t.targets += summary.targets;
    t.checked += summary.checked;
    t.failed += summary.failed;
    t.with_findings += summary.with_findings;
    t.skipped += summary.skipped;
    t.bytes += summary.bytes;
  } else {
    t.targets += s.run.targets;
    t.checked += s.run.checked;
    t.failed += s.run.failed;
    t.with_findings += s.run.with_findings;
    t.bytes += s.run.bytes;
  }
  s.run = {};
}

ReportFigures ReportBuilder::Figures() const {
  const State& s = *state_;
  ReportFigures figures;
  figures.totals = s.totals;
  Totals& t = figures.totals;
  t.targets += s.run.targets;
  t.checked += s.run.checked;
  t.failed += s.run.failed;
  t.with_findings += s.run.with_findings;
  t.bytes += s.run.bytes;
  // Results after the last summary are a run of their own, once some summary shows that
  // the scans mark their runs at all.
  if (t.runs > 0 && s.run.targets > 0) ++t.runs;
  figures.sources = s.sources;

  // Kinds: known ones keep catalogue order among equals, then the others by name (the
  // map's order), which the stable sort keeps.
  for (int k = 0; k < kWarningKindCount; ++k) {
    const KindCounts& counts = s.kinds[static_cast<std::size_t>(k)];
    if (counts.warnings == 0) continue;
    const std::string_view name = WarningKindName(static_cast<TWarningKind>(k));
    figures.kinds.push_back({std::string(name), KindHeading(name), counts.warnings, counts.pages});
  }
  for (const auto& [name, counts] : s.other_kinds) {
    figures.kinds.push_back({name, counts.heading, counts.warnings, counts.pages});
  }
  std::stable_sort(
      figures.kinds.begin(), figures.kinds.end(),
      [](const KindFigure& a, const KindFigure& b) { return a.warnings > b.warnings; });

  for (const auto& [kind, count] : s.failures) figures.failures.push_back({kind, count});
  std::sort(figures.failures.begin(), figures.failures.end(),
            [](const FailureFigure& a, const FailureFigure& b) {
              return a.count != b.count ? a.count > b.count : a.kind < b.kind;
            });

  struct Row {
    std::string_view key;  // type letter and name
    const Counts* counts;
  };
  std::vector<Row> rows;
  rows.reserve(s.groups.size() + 1);
  for (const auto& [key, counts] : s.groups) rows.push_back({key, &counts});
  if (s.other_groups.targets > 0) rows.push_back({{}, &s.other_groups});
  figures.group_count = rows.size();
  const auto before = [](const Row& a, const Row& b) {
    const Counts& x = *a.counts;
    const Counts& y = *b.counts;
    if (x.with_findings != y.with_findings) return x.with_findings > y.with_findings;
    if (x.warnings != y.warnings) return x.warnings > y.warnings;
    if (x.targets != y.targets) return x.targets > y.targets;
    return a.key.substr(std::min<std::size_t>(1, a.key.size())) <
           b.key.substr(std::min<std::size_t>(1, b.key.size()));
  };
  const std::size_t shown = std::min(rows.size(), s.group_rows);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(),
                    before);
  for (std::size_t i = 0; i < shown; ++i) {
    const Row& row = rows[i];
    GroupFigure group;
    if (row.key.empty()) {
      group.type = GroupType::kOther;
    } else {
      group.type = static_cast<GroupType>(row.key[0] - '0');
      group.name = std::string(row.key.substr(1));
    }
    group.targets = row.counts->targets;
    group.failed = row.counts->failed;
    group.with_findings = row.counts->with_findings;
    group.warnings = row.counts->warnings;
    figures.groups.push_back(std::move(group));
  }

  std::vector<KeptPage> top = s.top;
  std::sort(top.begin(), top.end(), RanksAbove);
  for (KeptPage& kept : top) figures.top_pages.push_back(std::move(kept.page));
  return figures;
}

std::string KindHeading(std::string_view kind_name) {
  static const std::array<std::string, kWarningKindCount> headings = [] {
    std::array<std::string, kWarningKindCount> decoded;
    for (int k = 0; k < kWarningKindCount; ++k) {
      const std::string text = cp932::DecodeToUtf8(WarningTexts()[static_cast<std::size_t>(k)]);
      decoded[static_cast<std::size_t>(k)] = std::string(FirstLine(text));
    }
    return decoded;
  }();
  const int kind = KnownKind(kind_name);
  return kind < 0 ? std::string() : headings[static_cast<std::size_t>(kind)];
}

}  // namespace pagesentry::report
