// Map: the held state (a target table, see target_table.h, whose entries record which
// scans saw and checked each target and head a chain of its rules in one pool), the two
// visitors that fill it, the classification and sort in Figures, reading two files, and
// the JSON and Markdown writers.
#include "report/diff.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/failures.h"
#include "inspection/inspection.h"
#include "report/render_text.h"
#include "report/report.h"
#include "report/target_table.h"

namespace pagesentry::report {
namespace {

constexpr std::uint8_t kOldBit = 1;
constexpr std::uint8_t kNewBit = 2;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A target's rules are a chain in one pool, walked to find a rule again: for the rules of
// one real page (at most kRuleCount) that costs less than any index. A line may list any
// number of distinct rules, though, and walking for each would make one such line
// quadratic; a target whose chain reaches this length has its rules indexed by hash.
constexpr std::uint16_t kLongChain = 128;
static_assert(kLongChain > kRuleCount, "the rules of a real page never need the index");

// A rule of one target in the index: the target by its name's copy in the table (which
// never moves; with the length, since an empty name may share its address with the
// next name) and the rule number.
struct RuleKey {
  const char* name;
  std::uint32_t name_size;
  std::int64_t rule;
  bool operator==(const RuleKey&) const = default;
};

struct RuleKeyHash {
  std::size_t operator()(const RuleKey& key) const noexcept {
    // splitmix64's finaliser: rule numbers come from the scan, so no simple pattern of
    // them may pile up in one bucket.
    std::uint64_t x = reinterpret_cast<std::uintptr_t>(key.name) ^
                      (static_cast<std::uint64_t>(key.rule) * 0x9E3779B97F4A7C15u) ^
                      (std::uint64_t{key.name_size} << 40);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
};

// The name a finding's target is kept under, the same in both scans for the same page.
// A URL or a path is its own name. A web-archive record is named by its target URI (the
// line's "target") alone: two crawls of a site are two archive files, with new record
// IDs and new offsets, and even one archive written again (recompressed, deduplicated)
// moves every offset, while the URI is what the page is. A record without a URI (its
// "target" is then the archive's path) is named by its WARC-Record-ID, which is globally
// unique (ISO 28500) and kept when an archive is written again under another name; by
// the archive and its offset when it has none.
std::string_view FindingTarget(const ResultRecord& result, std::string& scratch) {
  if (!result.from_archive || result.target != result.archive) return result.target;
  if (!result.archive_record_id.empty()) return result.archive_record_id;
  scratch.assign(result.archive).append("@").append(std::to_string(result.archive_offset));
  return scratch;
}

// A rule that fired on a target, one link of the target's chain in the rule pool.
struct RuleSeen {
  std::int64_t rule;
  std::size_t next;    // the target's next rule, or kNoRule
  std::uint32_t kind;  // index into the kind names
  std::uint8_t scans;  // kOldBit | kNewBit: the scans it fired in
};

}  // namespace

struct ScanDiff::State {
  class Side final : public ScanVisitor {
   public:
    Side(State& state, std::uint8_t bit, bool held) : state_(state), bit_(bit), held_(held) {}
    void OnResult(const ResultRecord& result) override { state_.Add(result, bit_, held_); }
    void OnRunSummary(const RunSummaryRecord&) override {}
    void OnSkippedLine(SkipReason) override { ++state_.skipped; }

   private:
    State& state_;
    std::uint8_t bit_;
    bool held_;
  };

  explicit State(ScanSide held_side)
      : held(*this, held_side == ScanSide::kOld ? kOldBit : kNewBit, true),
        streamed(*this, held_side == ScanSide::kOld ? kNewBit : kOldBit, false) {}

  std::uint32_t KindIndex(const WarningRecord& warning) {
    std::string_view name = warning.kind;
    if (name.empty() && warning.rule >= 1 && warning.rule <= kRuleCount) {
      name = WarningKindName(InspectionRules()[static_cast<std::size_t>(warning.rule - 1)].kind);
    }
    name = CutAtCharacter(name, kMaxKindNameBytes);  // as the summary keeps it
    auto found = kind_index.find(name);
    if (found == kind_index.end()) {
      found =
          kind_index.try_emplace(std::string(name), static_cast<std::uint32_t>(kinds.size())).first;
      kinds.emplace_back(name);
    }
    return found->second;
  }

  // A result of the scan `bit`. Held scans keep every target; the streamed one adds only
  // targets with findings, and only where the held one lacks them.
  void Add(const ResultRecord& result, std::uint8_t bit, bool hold) {
    ++results[bit == kOldBit ? 0 : 1];
    const std::string_view name = FindingTarget(result, name_scratch);
    const std::uint64_t hash = TargetTable::Hash(name);
    TargetSeen* target = targets.Find(name, hash);
    if (target == nullptr) {
      if (!hold && result.warnings.empty()) return;
      target = &targets.Add(name, hash);
    }
    target->seen |= bit;
    if (result.ok) target->checked |= bit;
    for (const WarningRecord& warning : result.warnings) {
      const std::size_t at = FindRule(*target, warning.rule);
      if (at != kNoRule) {
        rules[at].scans |= bit;
      } else {
        AddRule(*target, warning, bit);
      }
    }
  }

  // The link of `rule` in the target's chain, or kNoRule.
  std::size_t FindRule(const TargetSeen& target, std::int64_t rule) const {
    if (target.chain < kLongChain) {
      std::size_t at = target.rules;
      while (at != kNoRule && rules[at].rule != rule) at = rules[at].next;
      return at;
    }
    const auto found = rule_index.find({target.name, target.name_size, rule});
    return found == rule_index.end() ? kNoRule : found->second;
  }

  void AddRule(TargetSeen& target, const WarningRecord& warning, std::uint8_t bit) {
    rules.push_back({warning.rule, target.rules, KindIndex(warning), bit});
    target.rules = rules.size() - 1;
    if (target.chain == kLongChain) {
      rule_index.emplace(RuleKey{target.name, target.name_size, warning.rule}, target.rules);
    } else if (++target.chain == kLongChain) {
      for (std::size_t at = target.rules; at != kNoRule; at = rules[at].next) {
        rule_index.emplace(RuleKey{target.name, target.name_size, rules[at].rule}, at);
      }
    }
  }

  Side held;
  Side streamed;
  TargetTable targets;
  std::vector<RuleSeen> rules;  // the pool of every target's rule chain
  // The rules of targets with long chains, by target and rule: their links in `rules`.
  std::unordered_map<RuleKey, std::size_t, RuleKeyHash> rule_index;
  std::string name_scratch;  // a record's finding name, when it has to be put together
  std::vector<std::string> kinds;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> kind_index;
  std::uint64_t results[2] = {0, 0};
  std::uint64_t skipped = 0;
};

ScanDiff::ScanDiff(ScanSide held) : state_(std::make_unique<State>(held)) {}
ScanDiff::~ScanDiff() = default;
ScanVisitor& ScanDiff::Held() { return state_->held; }
ScanVisitor& ScanDiff::Streamed() { return state_->streamed; }

ScanDiffFigures ScanDiff::Figures() const {
  const State& s = *state_;
  ScanDiffFigures figures;
  figures.old_results = s.results[0];
  figures.new_results = s.results[1];
  figures.skipped_lines = s.skipped;
  s.targets.ForEach([&](const TargetSeen& target) {
    for (std::size_t at = target.rules; at != kNoRule; at = s.rules[at].next) {
      const RuleSeen& rule = s.rules[at];
      std::optional<DiffChange::Kind> change;
      if (rule.scans == (kOldBit | kNewBit)) {
        ++figures.unchanged;
      } else if (rule.scans == kNewBit) {
        ++figures.new_findings;
        change = DiffChange::Kind::kNew;
      } else if (target.checked & kNewBit) {
        ++figures.fixed;
        change = DiffChange::Kind::kFixed;
      } else {
        ++figures.not_rechecked;
      }
      if (change.has_value()) {
        figures.changes.push_back(
            {*change, std::string(target.Name()), rule.rule, s.kinds[rule.kind]});
      }
    }
  });
  std::sort(figures.changes.begin(), figures.changes.end(),
            [](const DiffChange& a, const DiffChange& b) {
              if (a.change != b.change) return a.change == DiffChange::Kind::kNew;
              if (a.target != b.target) return a.target < b.target;
              return a.rule < b.rule;
            });
  return figures;
}

ScanDiffFigures DiffScanFiles(const std::string& old_path, const std::string& new_path) {
  // Both are looked at before either is read, so that a wrong name fails at once.
  const auto size = [](const std::string& path) -> std::optional<std::uint64_t> {
    if (path == "-") return std::nullopt;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      throw failures::CannotOpenFile(path, errno);
    }
    return static_cast<std::uint64_t>(info.st_size);
  };
  const std::optional<std::uint64_t> old_size = size(old_path);
  const std::optional<std::uint64_t> new_size = size(new_path);
  const bool hold_old = old_size.has_value() && (!new_size.has_value() || *old_size <= *new_size);
  ScanDiff diff(hold_old ? ScanSide::kOld : ScanSide::kNew);
  ReadScanFile(hold_old ? old_path : new_path, diff.Held());
  ReadScanFile(hold_old ? new_path : old_path, diff.Streamed());
  return diff.Figures();
}

void WriteDiffJson(const ScanDiffFigures& diff, std::ostream& out) {
  using Json = nlohmann::ordered_json;
  const auto dump = [&out](const Json& line) {
    // A target need not be valid UTF-8 when a caller built the records itself.
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  };
  for (const DiffChange& change : diff.changes) {
    dump({{"type", "change"},
          {"change", change.change == DiffChange::Kind::kNew ? "new" : "fixed"},
          {"target", change.target},
          {"rule", change.rule},
          {"kind", change.kind}});
  }
  dump({{"type", "summary"},
        {"new", diff.new_findings},
        {"fixed", diff.fixed},
        {"unchanged", diff.unchanged},
        {"not_rechecked", diff.not_rechecked},
        {"old_results", diff.old_results},
        {"new_results", diff.new_results},
        {"skipped_lines", diff.skipped_lines}});
}

void WriteDiffMarkdown(const ScanDiffFigures& diff, std::ostream& out) {
  out << "## Pagesentry scan comparison\n\n**" << Grouped(diff.new_findings) << " new**, "
      << Grouped(diff.fixed) << " fixed, " << Grouped(diff.unchanged) << " unchanged";
  if (diff.not_rechecked > 0) {
    out << ", " << Grouped(diff.not_rechecked)
        << " not rechecked (their targets are missing from the new scan or failed there)";
  }
  out << ".\n";
  if (diff.skipped_lines > 0) {
    out << '\n' << Grouped(diff.skipped_lines) << " lines skipped (unknown or not readable).\n";
  }
  if (diff.changes.empty()) return;
  out << "\n| Change | Target | Rule | Kind |\n| --- | --- | ---: | --- |\n";
  const std::size_t shown = std::min(diff.changes.size(), kMaxMarkdownChanges);
  for (std::size_t i = 0; i < shown; ++i) {
    const DiffChange& change = diff.changes[i];
    out << "| " << (change.change == DiffChange::Kind::kNew ? "new" : "fixed") << " | "
        << MarkdownTarget(change.target, true) << " | " << change.rule << " | "
        << MarkdownEscaped(change.kind) << " |\n";
  }
  if (shown < diff.changes.size()) {
    out << "\n… and " << Grouped(diff.changes.size() - shown)
        << " more changes (the JSON lines list every one).\n";
  }
}

}  // namespace pagesentry::report
