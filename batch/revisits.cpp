/*
 * Lets a WARC revisit record report the verdict of the earlier record it points to. Of copies the
 * identifiers, place, sizes and findings out of a finished report, and Add stores them as one
 * entry that up to two hashed keys in index_ lead to. Resolve builds the same keys from the
 * revisit's references and copies the entry found into its report. Add must have run for the
 * referred record before Resolve, since a failed lookup is final for that report.
 */
#include "batch/revisits.h"

#include <functional>
#include <string_view>
#include <utility>

#include "base/failures.h"
#include "batch/batch.h"
#include "warc/record.h"

namespace pagesentry {
namespace {

// The two kinds of key hash apart: a record ID, or a payload digest with its URI (neither
// holds a blank: IDs are URIs, digests are "algorithm:value").
std::uint64_t IdKey(std::string_view record_id) {
  return std::hash<std::string>{}("id " + std::string(record_id));
}
std::uint64_t DigestKey(std::string_view digest, std::string_view uri) {
  std::string key = "digest ";
  key.append(digest).append(" ").append(uri);
  return std::hash<std::string>{}(key);
}

}  // namespace

bool RevisitLedger::IsRevisit(const TargetReport& report) {
  const ArchiveRecord* record = report.target.record.get();
  return record != nullptr && !record->failure && IsRevisitRecordType(record->type);
}

std::optional<RevisitLedger::Referent> RevisitLedger::Of(const TargetReport& report) {
  const ArchiveRecord* record = report.target.record.get();
  if (record == nullptr || record->failure || !IsCheckedRecordType(record->type)) {
    return std::nullopt;
  }
  if (record->record_id.empty() && record->payload_digest.empty()) return std::nullopt;
  Referent referent;
  referent.record_id = record->record_id;
  referent.payload_digest = record->payload_digest;
  referent.target_uri = record->target_uri;
  referent.place = {record->record_id, record->file, record->offset, record->offset_unpacked};
  referent.source_bytes = report.source_bytes;
  referent.body_bytes = report.body_bytes;
  referent.rich = report.rich;
  // A clean record's results text is left out here, so a revisit of it gets place and sizes only.
  if (report.failure || !report.fired.empty()) {
    referent.failure = report.failure;
    referent.fired = report.fired;
    referent.results = report.results;
  }
  return referent;
}

void RevisitLedger::Add(Referent referent) {
  // The index the new entry will have if it is kept; both keys are given it before the entry
  // exists, so nothing may be added to kept_ in between.
  const std::size_t at = kept_.size();
  bool new_key = false;
  // emplace leaves a taken key alone. With a new ID but a digest key already held by entry 0, the
  // record becomes entry 1, reachable by its ID only, while the digest still leads to entry 0.
  if (!referent.record_id.empty()) new_key |= index_.emplace(IdKey(referent.record_id), at).second;
  if (!referent.payload_digest.empty() && !referent.target_uri.empty()) {
    new_key |= index_.emplace(DigestKey(referent.payload_digest, referent.target_uri), at).second;
  }
  if (!new_key) return;  // a later copy under keys already taken: never found
  // Only the last name is compared, which suffices to share it among successive records of one
  // archive: records from a, a, b store two names and get file numbers 0, 0, 1.
  if (files_.empty() || files_.back() != referent.place.file) {
    files_.push_back(std::move(referent.place.file));
  }
  Kept& kept = kept_.emplace_back();
  kept.record_id = std::move(referent.record_id);
  kept.offset = referent.place.offset;
  kept.offset_unpacked = referent.place.offset_unpacked;
  kept.source_bytes = referent.source_bytes;
  kept.body_bytes = referent.body_bytes;
  kept.file = static_cast<std::uint32_t>(files_.size() - 1);
  kept.rich = referent.rich;
  if (referent.failure || !referent.fired.empty()) {
    kept.full = std::make_unique<Full>(
        Full{std::move(referent.failure), std::move(referent.fired), std::move(referent.results)});
  }
}

const RevisitLedger::Kept* RevisitLedger::Find(std::uint64_t key) const {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &kept_[found->second];
}

void RevisitLedger::Resolve(TargetReport& report) const {
  // Dereferenced unchecked: the caller must have had IsRevisit return true for this report.
  const ArchiveRecord& record = *report.target.record;
  const Kept* kept = nullptr;
  if (!record.refers_to.empty()) {
    kept = Find(IdKey(record.refers_to));
    if (kept != nullptr && kept->record_id != record.refers_to) kept = nullptr;
  }
  const std::string& uri =
      record.refers_to_target_uri.empty() ? record.target_uri : record.refers_to_target_uri;
  if (kept == nullptr && !record.payload_digest.empty() && !uri.empty()) {
    kept = Find(DigestKey(record.payload_digest, uri));
  }
  if (kept == nullptr) {
    report.failure = std::make_exception_ptr(failures::RevisitUnresolved(
        !record.refers_to.empty() ? record.refers_to : record.payload_digest));
    return;
  }
  report.revisit_of =
      RevisitOf{kept->record_id, files_[kept->file], kept->offset, kept->offset_unpacked};
  report.source_bytes = kept->source_bytes;
  report.body_bytes = kept->body_bytes;
  report.rich = kept->rich;
  // Copied, not moved, because several revisits may refer to the same entry.
  if (kept->full) {
    report.failure = kept->full->failure;
    report.fired = kept->full->fired;
    report.results = kept->full->results;
  }
}

}  // namespace pagesentry
