// The command line of `pagesentry-check`: what it may say and what it means. Parsing
// knows nothing of checking; a wrong command line is a UsageError naming the problem.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "batch/targets.h"
#include "inspection/inspection.h"
#include "retrieval/name_lookup.h"

namespace pagesentry {

enum class OutputFormat { kText, kJson, kRaw, kCdxj };
enum class ColorChoice { kAuto, kAlways, kNever };

struct CliOptions {
  OutputFormat format = OutputFormat::kText;
  bool explain = false;
  bool only_findings = false;
  bool files_with_matches = false;  // -l: only the names of targets with findings
  bool count = false;               // -c: each target's name and number of warnings
  bool quiet = false;
  bool stats = false;
  bool exit_zero = false;
  bool binary = false;
  bool decompress = false;  // -z: unpack compressed files for the check
  bool as_plain = false;
  ColorChoice color = ColorChoice::kAuto;
  std::array<bool, kRuleCount + 1> skipped_rules{};   // by rule number; [0] unused
  std::optional<std::chrono::milliseconds> timeout;   // read and connect bound
  std::optional<std::chrono::milliseconds> max_time;  // whole-check deadline
  unsigned threads = 0;                               // 0: one per core
  unsigned jobs = 32;                                 // connections at once
  unsigned per_host = 1;                              // connections at once to one host
  bool follow_redirects = false;                      // -L
  int max_redirects = 10;                             // --max-redirs
  std::string ca_file;                                // --cacert
  bool insecure = false;                              // --insecure
  AddressUse addresses = AddressUse::kAny;            // -4 / -6: one family only
  bool hash = false;                                  // --hash
  std::optional<std::string> report;                  // an HTML summary to write at the end
  std::optional<std::string> output;                  // -o: the lines go to this file
  std::optional<std::string> resume;                  // --resume: the journal of the run
  TargetOptions target_options;
  std::vector<TargetArgument> targets;
  bool help = false;
  bool version = false;
  bool print_targets = false;  // --print-targets: expand the targets, check none
  // Every option given that is not about which targets there are (targets, --file, --list,
  // --null, --follow, --warc, and the walk's filters --glob, --max-filesize, --max-depth),
  // in order, spelt "--name" or "--name=VALUE"
  // whatever form was typed: what --print-targets reports, for a front end to pass on to
  // the checks it spreads.
  std::vector<std::string> check_arguments;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments (without the program name). Throws UsageError. With --help or
// --version the rest need not make sense. Without a target, standard input is the one
// page when `stdin_is_terminal` is false (input piped in, as grep reads it); on a
// terminal that is the error "no target given". With --print-targets, options that only
// choose how results print (-l, -c) are not held against the format: the front end that
// asked decides.
CliOptions ParseCommandLine(const std::vector<std::string>& args, bool stdin_is_terminal = true);

// What a journal of --resume is bound to: a digest of the options that shape the output
// (in their parsed meaning, whatever order or spelling was typed), the targets as given,
// and the working folder they are relative to. Options that only change how fast the
// lines come (--threads, --jobs, --per-host) and the files of -o and --resume are left
// out; --ipv4 and --ipv6 count, since a URL may fail under one and not the other.
std::string RunFingerprint(const CliOptions& options, const std::string& working_folder);

// The short help `--help` prints.
extern const std::string_view kUsage;

}  // namespace pagesentry
