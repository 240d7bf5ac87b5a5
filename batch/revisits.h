// Revisit records of a run. A revisit holds no payload of its own, only a reference to the
// record that did: its WARC-Refers-To (a record ID), else its WARC-Payload-Digest together
// with WARC-Refers-To-Target-URI (its own WARC-Target-URI when it has none). The ledger
// keeps what each checked record of the run gave and hands that verdict to a later revisit
// of it. The key decision: records enter the ledger as they are delivered, in target order,
// and a revisit is resolved at its own delivery, so a revisit takes the verdict of an
// earlier record of the run and only of an earlier one, exactly as a reader going record
// by record would, however the pool schedules the checks.
//
// Memory grows with the checked records that carry a record ID or a payload digest: one
// with warnings or a failure is kept whole (its rules and their hits, its failure, its
// results text); a clean one only as its place, its sizes and its record ID (about 200
// bytes with its two index entries). Keys are 64-bit hashes of the ID or of the digest
// and URI; an ID match is confirmed against the ID kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "check/check_page.h"

namespace pagesentry {

struct TargetReport;

// The record a revisit took its verdict from: enough to pull it back out of its file.
struct RevisitOf {
  std::string record_id;  // its WARC-Record-ID, as written
  std::string file;       // its archive, as named
  std::uint64_t offset = 0;
  bool offset_unpacked = false;
};

// Not copyable (it may hold many records); not thread-safe: one thread adds and resolves.
class RevisitLedger {
 public:
  // What the ledger keeps of one checked record, taken on the checking thread.
  struct Referent {
    std::string record_id, payload_digest, target_uri;  // the keys
    RevisitOf place;
    std::uint64_t source_bytes = 0, body_bytes = 0;
    bool rich = false;
    std::exception_ptr failure;
    std::vector<FiredRule> fired;
    std::string results;
  };

  RevisitLedger() = default;
  RevisitLedger(const RevisitLedger&) = delete;
  RevisitLedger& operator=(const RevisitLedger&) = delete;

  // What a later revisit may take of `report`: nothing unless it is a checked archive
  // record (response or resource, not damaged) with a record ID or a payload digest.
  static std::optional<Referent> Of(const TargetReport& report);

  // Whether `report` is a revisit record to resolve (one the reader did not find damaged).
  static bool IsRevisit(const TargetReport& report);

  // Keeps `referent` for the revisits after it. The first record under a key keeps it.
  void Add(Referent referent);

  // Gives the revisit `report` (IsRevisit) the verdict of the record it refers to and sets
  // its revisit_of, or, when no record added so far is that one, its failure: an
  // EWarcRevisit naming the reference.
  void Resolve(TargetReport& report) const;

 private:
  struct Full {
    std::exception_ptr failure;
    std::vector<FiredRule> fired;
    std::string results;
  };
  struct Kept {
    std::string record_id;
    std::uint64_t offset = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t body_bytes = 0;
    std::uint32_t file = 0;  // in files_
    bool offset_unpacked = false;
    bool rich = false;
    std::unique_ptr<Full> full;  // only for a record with warnings or a failure
  };

  const Kept* Find(std::uint64_t key) const;

  std::deque<Kept> kept_;
  std::unordered_map<std::uint64_t, std::size_t> index_;  // key hash -> kept_ entry
  std::vector<std::string> files_;                        // archives, in order met
};

}  // namespace pagesentry
