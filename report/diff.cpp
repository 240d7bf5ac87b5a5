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
    const std::uint64_t hash = TargetTable::Hash(result.target);
    TargetSeen* target = targets.Find(result.target, hash);
    if (target == nullptr) {
      if (!hold && result.warnings.empty()) return;
      target = &targets.Add(result.target, hash);
    }
    target->seen |= bit;
    if (result.ok) target->checked |= bit;
    for (const WarningRecord& warning : result.warnings) {
      std::size_t at = target->rules;
      while (at != kNoRule && rules[at].rule != warning.rule) at = rules[at].next;
      if (at != kNoRule) {
        rules[at].scans |= bit;
      } else {
        rules.push_back({warning.rule, target->rules, KindIndex(warning), bit});
        target->rules = rules.size() - 1;
      }
    }
  }

  Side held;
  Side streamed;
  TargetTable targets;
  std::vector<RuleSeen> rules;  // the pool of every target's rule chain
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
    std::string target = MarkdownEscaped(change.target);
    if (const std::optional<std::string> link = TargetLink(change.target)) {
      target = "[" + target + "](<" + *link + ">)";
    }
    out << "| " << (change.change == DiffChange::Kind::kNew ? "new" : "fixed") << " | " << target
        << " | " << change.rule << " | " << MarkdownEscaped(change.kind) << " |\n";
  }
  if (shown < diff.changes.size()) {
    out << "\n… and " << Grouped(diff.changes.size() - shown)
        << " more changes (the JSON lines list every one).\n";
  }
}

}  // namespace pagesentry::report
