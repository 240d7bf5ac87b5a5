// JSON lines in the form `pagesentry-check --json` writes them, for the report's tests
// of many or hostile lines and for benchmarks: a result's warnings carry the kind, text
// and first pattern of their rule. Keys are named through report/check_line.h;
// tests/report/check_lines_test.cpp holds these lines against what the built
// pagesentry-check writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagesentry::testing {

struct ResultFields {
  std::string target = {};
  std::vector<int> rules = {};  // rule numbers (1-113), in the order they fire
  std::uint64_t bytes = 100;
  std::optional<std::string> warc = {};  // a web-archive record of this archive file
  std::uint64_t offset = 0;              // at this offset
  std::string record_id = {};            // and this WARC-Record-ID (none when empty)
  bool typed = true;  // begins with "type":"result" (the first CLI wrote no type)
};

// One line each, without the line break.
std::string ResultLine(const ResultFields& fields);
std::string FailureLine(std::string_view target, std::string_view kind);
std::string SummaryLine(std::uint64_t targets, std::uint64_t checked, std::uint64_t failed,
                        std::uint64_t with_findings, std::uint64_t skipped, std::uint64_t bytes);

// `text` as a JSON string, quotes included.
std::string JsonQuoted(std::string_view text);

}  // namespace pagesentry::testing
