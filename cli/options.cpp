// Map: the usage text, the options that take a value and the short options, the spelling
// out of short options ("-qj4" as getopt reads it), parsers for seconds, counts and the
// --skip list, then ParseCommandLine: one pass over the words ("--name=VALUE" split),
// then the checks that span options. Every mistake is one UsageError with the line the
// user reads.
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "batch/body_digest.h"
#include "batch/fetch_lanes.h"
#include "batch/file_body.h"

namespace pagesentry {

// The text starts right after the opening parenthesis so that it has no blank first line, and as a
// raw string it ends at the first closing parenthesis followed by a double quote, so no help line
// may hold that pair. Only the 8 KiB figure is tied to its constant, by the assertion below; the
// other figures, such as the default of 30 seconds, are plain text and have to be changed here by
// hand. A new option needs its line here, a branch in ParseCommandLine and, if it takes a value,
// an entry in kValueOptions.
const std::string_view kUsage =
    R"(Usage: pagesentry-check [OPTIONS] TARGET...

Checks web pages for constructs known to harm or pester a visitor, as the Pagesentry
window does: each page is fetched with one HTTP GET or read from a file, its source text
is searched for a fixed set of patterns (ASCII letters folded), and every rule that
fires gives a fixed warning. Results come out in target order.

Targets:
  URL                   a word holding "://" (http or https); URLs of one host run
                        one after another over its connection, many hosts at once,
                        all sharing the cookies servers set; an IPv6 address
                        goes in brackets: http://[::1]:8080/
  FILE                  a page's bytes, as a response body would bring them
  FOLDER                every regular file below it, depth first, names in byte order
  -                     standard input, as one page (also when no target is given
                        and standard input is not a terminal)
  -f, --file FILE       a file, whatever its name
      --list FILE       targets from FILE ("-": standard input), one per line
  -0, --null            --list entries end in NUL (find -print0), not a line break;
                        with -l or -c, the names printed end in NUL too
      --follow          follow symbolic links in folders
      --binary          also check walked files with a NUL in their first 8 KiB
      --warc            read the targets after it as web archives, whatever their
                        names (paths ending in .warc or .warc.gz always are): each
                        response and resource record is checked as a page
  -g, --glob GLOB       walks take only the files GLOB matches; "!GLOB" leaves out what
                        it matches (repeatable, the last match decides; as in
                        gitignore: without "/" a name at any depth, "**" any folders)
      --max-filesize SIZE
                        walks pass over files larger than SIZE (bytes, or 500K, 10M, 1G)
      --max-depth N     walks go N folder levels below a named folder (0: none, 1: its
                        own files)

Output (standard output; failures always go to standard error, one line each):
  (default)             text: each target, then its warnings or "no warnings"
      --explain         also each rule's number and the patterns that made it fire
      --json            one JSON line per target (docs/pagesentry-check.schema.json)
      --raw             the bytes the window's results view would hold (code page 932)
      --cdxj            a CDXJ index line per response, resource and revisit record
                        of web archives, with its verdict; other targets give none
      --only-findings   print only targets with warnings, and failures
  -l, --files-with-matches
                        print only the names of targets with warnings, one a line
  -c, --count           print each target as NAME:N, N its number of warnings
      --skip LIST       leave rules (numbers) or kinds (wkIframeUse) out, comma-separated;
                        --raw then no longer equals the window's view
      --color WHEN      auto, always or never (auto: only on a terminal, and not
                        when NO_COLOR is set)
  -q, --quiet           print nothing on standard output; the exit status tells
      --hash            add the SHA-256 of each body as received (JSON: "sha256")
      --stats           a summary at the end (a last JSON line, or on standard error)
      --report FILE     also write the run's summary as an HTML page (pagesentry-report)
  -o, --output FILE     write the lines (and the JSON summary) to FILE, not standard
                        output; progress and failures stay on standard error
      --resume JOURNAL  with -o: keep a journal of the targets done, so that the same
                        command run again after a kill or Ctrl-C goes on where it
                        stopped and FILE ends as one uninterrupted run writes it

Checking:
      --as-plain        inspect every body as plain text, RTF documents included
  -z, --decompress      check what gzip, bzip2, xz and zstd files hold (told by their
                        start, not their name); a walk then judges such a file binary
                        by what it holds
      --timeout SECS    bound on each connect and read (default 30)
      --max-time SECS   bound on a whole check (default 120)
  -j, --threads N       checking threads for files (default: one per core)
      --jobs N          connections open at once, over all hosts (default 32)
      --per-host N      connections open at once to one host and port (default 1)
  -L, --location        follow redirects (301, 302, 303, 307, 308) with a GET
      --max-redirs N    with -L, fail past N redirects (default 10)
      --cacert FILE     also trust the CAs in FILE (PEM) for https
      --insecure        take any https certificate (a warning for every URL)
  -4, --ipv4            connect to IPv4 addresses only
  -6, --ipv6            connect to IPv6 addresses only
      --exit-zero       warnings leave the exit status at 0 (failures still give 2)
      --print-targets   check nothing: print the options and the expanded targets,
                        NUL-separated, for a front end that spreads the checks
  -V, --version         print the version
  -h, --help            print this help

Exit status: 0 no rule fired, 1 some rule fired (or a revisit's payload was not in the
run), 2 a target failed or the command line is wrong.

Examples:
  pagesentry-check http://127.0.0.1:8080/index.html saved-page.html site/
  pagesentry-check --json --only-findings crawl/*.warc.gz
  pagesentry-check -l site/ | xargs grep -l iframe
  find site -name '*.html' -print0 | pagesentry-check --list - -0 --json --only-findings
)";
// The usage text names the binary sniff's reach.
static_assert(kBinarySniffBytes == 8192, "kUsage says 8 KiB");

namespace {

// The options that take a value, as "--name VALUE" or "--name=VALUE".
constexpr std::string_view kValueOptions[] = {
    "--file",    "--list",   "--skip", "--color",        "--timeout",    "--max-time",
    "--threads", "--report", "--jobs", "--per-host",     "--max-redirs", "--cacert",
    "--output",  "--resume", "--glob", "--max-filesize", "--max-depth"};

// Short options and the long option each stands for; a short option takes a value when
// its long one does.
constexpr std::pair<char, std::string_view> kShortOptions[] = {
    {'f', "--file"},    {'L', "--location"},   {'o', "--output"},
    {'q', "--quiet"},   {'0', "--null"},       {'h', "--help"},
    {'V', "--version"}, {'j', "--threads"},    {'l', "--files-with-matches"},
    {'c', "--count"},   {'z', "--decompress"}, {'g', "--glob"},
    {'4', "--ipv4"},    {'6', "--ipv6"}};

// The options that say which targets there are, rather than how each is checked or
// reported (see CliOptions::check_arguments).
constexpr std::string_view kTargetOptions[] = {"--",     "--file",         "--list",
                                               "--null", "--warc",         "--follow",
                                               "--glob", "--max-filesize", "--max-depth"};

// Bound we chose on --max-redirs: far past any real chain, and small enough that a run
// cannot be told to follow a server's endless chain for hours.
constexpr int kMaxMaxRedirects = 1000;

// Looks for the exact long spelling, so "--jobs" is found but "--jobs=4" and "-j" are not; callers
// split or translate the word first. Both passes over the command line ask this one table, which
// keeps them agreed on which words are values. An option whose branch in ParseCommandLine reads
// *value must be listed in it, or that branch would read an empty optional.
bool TakesValue(std::string_view name) {
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), name) !=
         std::end(kValueOptions);
}

// The words with each short option spelt as its long one, read as getopt reads them:
// "-qL" is -q -L; an option that takes a value takes the rest of its word ("-j4", passed
// on as "--threads=4") or else the next word, whatever that looks like. Words after
// "--", and the words that are values of long options, pass unchanged.
std::vector<std::string> SpellOutShortOptions(const std::vector<std::string>& args) {
  // For example, {"-qj4", "site"} becomes {"--quiet", "--threads=4", "site"}. ParseCommandLine
  // then has only long options to tell apart, and its messages name the long spelling even when
  // the short one was typed.
  std::vector<std::string> words;
  words.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The "--" itself is copied along with what follows it: ParseCommandLine must still see it to
    // take the remaining words as targets, so a file named "-q" after it is not spelt out as an
    // option.
    if (word == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Empty words, a lone "-" (standard input) and plain names pass through. The size test comes
    // first because the branches after it read word[1].
    if (word.size() < 2 || word[0] != '-') {
      words.push_back(word);
    } else if (word[1] == '-') {
      words.push_back(word);
      // The value is copied together with its option so that the loop does not look at it as a
      // word of its own: in "--output -q" the "-q" is a file name and must not turn into
      // "--quiet". With '=' the value is already inside the word. If no word is left, the bare
      // option goes on and ParseCommandLine reports the missing value.
      if (word.find('=') == std::string::npos && TakesValue(word) && i + 1 < args.size()) {
        words.push_back(args[++i]);
      }
    } else {
      for (std::size_t k = 1; k < word.size(); ++k) {
        const auto* short_option =
            std::find_if(std::begin(kShortOptions), std::end(kShortOptions),
                         [&](const auto& option) { return option.first == word[k]; });
        if (short_option == std::end(kShortOptions)) {
          throw UsageError("unknown option -" + word.substr(k, 1));
        }
        const std::string_view name = short_option->second;
        if (!TakesValue(name)) {
          words.emplace_back(name);
        } else if (k + 1 < word.size()) {
          // Joined with '=' so that name and value stay one word. ParseCommandLine splits at the
          // first '=' only, so "-fa=b" becomes "--file=a=b" and gives the name "a=b", while "-j=4"
          // becomes "--threads==4", whose value "=4" ParseCount refuses.
          words.push_back(std::string(name) + '=' + word.substr(k + 1));
          break;
        } else {
          words.emplace_back(name);
          // The option ends its word, as in "-qo out.txt": the next word is its value and is
          // skipped by this loop even if it starts with '-'. ParseCommandLine pairs the two again,
          // since the name was passed on without '='.
          if (i + 1 < args.size()) words.push_back(args[++i]);
          break;
        }
      }
    }
  }
  return words;
}

std::chrono::milliseconds ParseSeconds(std::string_view option, const std::string& value) {
  // from_chars ignores the locale and skips no leading space; comparing its end with the end of
  // the text refuses trailing characters, as in "5s".
  double seconds = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars also reads "inf" and "nan" as numbers, hence the test for a finite value. The upper
  // bound keeps the product below at 1e12 or less, which fits a long long.
  if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) ||
      seconds < 0 || seconds > 1e9) {
    throw UsageError(std::string(option) + " needs a number of seconds, not '" + value + "'");
  }
  // Rounded up so that a tiny positive bound does not become zero: "0.0001" gives 1 ms, "1.5"
  // gives 1500 ms, and only a zero stays 0.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

unsigned ParseCount(std::string_view option, const std::string& value) {
  // Read as unsigned, so a minus sign is already a parse error, and a number too large for the
  // type comes back as an error rather than wrapped. The same upper limit, kMaxFetchJobs, holds
  // for --threads, --jobs and --per-host.
  unsigned n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (error != std::errc() || end != value.data() + value.size() || n == 0 || n > kMaxFetchJobs) {
    throw UsageError(std::string(option) + " needs a count from 1 to " +
                     std::to_string(kMaxFetchJobs) + ", not '" + value + "'");
  }
  return n;
}

int ParseRedirectLimit(const std::string& value) {
  // Unlike the other counts, 0 is accepted here. The type is signed, so "-1" does parse and is
  // turned away by the range test, not by from_chars.
  int n = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (error != std::errc() || end != value.data() + value.size() || n < 0 || n > kMaxMaxRedirects) {
    throw UsageError("--max-redirs needs a count from 0 to " + std::to_string(kMaxMaxRedirects) +
                     ", not '" + value + "'");
  }
  return n;
}

// --max-filesize: bytes, or a number with K, M or G (powers of 1024), as grep-like
// tools take it.
std::uint64_t ParseFileSize(const std::string& value) {
  // Reads the digits first, then at most one letter as a shift: "10M" leaves "M", so the result is
  // 10 << 20 = 10485760. Two values of shift carry a meaning of their own: 0 says that no single
  // letter was found, and 64 that the letter is unknown.
  std::uint64_t n = 0;
  const char* const end = value.data() + value.size();
  const auto [rest, error] = std::from_chars(value.data(), end, n);
  unsigned shift = 0;
  // Exactly one character must be left over. For "10MB" two are left, so shift stays 0 with text
  // remaining, which the check below refuses.
  if (rest != end && rest + 1 == end) {
    switch (*rest) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        shift = 64;
    }
  }
  // The test for 64 must stand before the last one, because shifting a 64-bit number by 64 is
  // undefined. The last test refuses sizes whose high bits would be shifted out: with K the
  // largest number accepted is 2^54 - 1, and 2^54 would otherwise wrap to 0. A letter without
  // digits, such as "M", is caught by the parse error.
  if (error != std::errc() || (rest != end && shift == 0) || shift == 64 ||
      (shift != 0 && n > (~std::uint64_t{0} >> shift))) {
    throw UsageError("--max-filesize needs a size in bytes, or with K, M or G, not '" + value +
                     "'");
  }
  return n << shift;
}

unsigned ParseDepth(const std::string& value) {
  // Zero is a valid depth and differs from leaving the option out: RunFingerprint tests whether
  // max_depth is set, not whether it is zero. The only upper limit is the range of unsigned.
  unsigned n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (error != std::errc() || end != value.data() + value.size()) {
    throw UsageError("--max-depth needs a count of folder levels, not '" + value + "'");
  }
  return n;
}

// Adds to what is already marked, so several --skip options add up. An item is tried as a rule
// number first and as a kind name second: "3,wkIframeUse" marks rule 3, then the rules of that
// kind. The first item that is neither ends the parse with an error.
void ParseSkip(const std::string& list, CliOptions& options) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // At the last item comma is npos, so the count is far larger than what remains; substr cuts it
    // off at the end of the list.
    const std::string item = list.substr(start, comma - start);
    int number = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), number);
    bool known = false;
    // The whole item has to be a number, so "12abc" goes on to the name comparison. The range is
    // tested before the number is used as an index, and rules are counted from 1.
    if (error == std::errc() && end == item.data() + item.size()) {
      known = number >= 1 && number <= kRuleCount;
      if (known) options.skipped_rules[number] = true;
    } else {
      // The loop does not stop at the first match, because a kind may belong to more than one rule
      // and naming it leaves out each of them.
      for (const TInspectionRule& rule : InspectionRules()) {
        if (WarningKindName(rule.kind) == item) {
          options.skipped_rules[rule.number] = true;
          known = true;
        }
      }
    }
    if (!known) {
      throw UsageError("--skip: '" + item + "' is neither a rule number (1-" +
                       std::to_string(kRuleCount) + ") nor a kind");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

// Returns the finished options or throws UsageError. Where an option that holds a single value is
// repeated, the later one wins, except that --ipv4 and --ipv6 clash at once; targets, globs and
// skipped rules accumulate. The output formats are kept in local flags until the end, since
// options.format has room for only one and a clash could no longer be seen there.
CliOptions ParseCommandLine(const std::vector<std::string>& typed, bool stdin_is_terminal) {
  const std::vector<std::string> args = SpellOutShortOptions(typed);
  CliOptions options;
  bool json = false;
  bool raw = false;
  bool cdxj = false;
  bool only_targets = false;
  bool list_on_stdin = false;
  bool target_on_stdin = false;
  bool archives = false;
  std::vector<std::string> globs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A target takes the value that archives has at this moment, which makes --warc depend on
    // position: in "a --warc b" only b is marked. The "-" test must come before the move, which
    // empties arg.
    if (only_targets || arg == "-" || arg.empty() || arg[0] != '-') {
      target_on_stdin = target_on_stdin || arg == "-";
      options.targets.push_back({TargetArgument::Kind::kAuto, std::move(arg), archives});
      continue;
    }
    // Split "--name=value"; fetch the value of an option that takes one.
    std::optional<std::string> value;
    // The value is copied out before arg is cut down to the name. An empty value, as in
    // "--output=", is still a value that was given, unlike no value, so the next word is not taken
    // for it.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const bool takes_value = TakesValue(arg);
    // The next word is taken whatever it looks like, so "--output --json" writes to a file named
    // "--json". SpellOutShortOptions pairs words in the same way; if the two differed, a value
    // could be rewritten as an option.
    if (takes_value && !value) {
      if (i + 1 == args.size()) throw UsageError(arg + " needs a value");
      value = args[++i];
    }

    if (arg == "--") {
      only_targets = true;
    } else if (arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--raw") {
      raw = true;
    } else if (arg == "--cdxj") {
      cdxj = true;
    } else if (arg == "--explain") {
      options.explain = true;
    } else if (arg == "--only-findings") {
      options.only_findings = true;
    } else if (arg == "--files-with-matches") {
      options.files_with_matches = true;
    } else if (arg == "--count") {
      options.count = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--exit-zero") {
      options.exit_zero = true;
    } else if (arg == "--warc") {
      archives = true;
    } else if (arg == "--binary") {
      options.binary = true;
    } else if (arg == "--as-plain") {
      options.as_plain = true;
    } else if (arg == "--follow") {
      options.target_options.follow_links = true;
    } else if (arg == "--null") {
      options.target_options.null_separated = true;
    } else if (arg == "--file") {
      target_on_stdin = target_on_stdin || *value == "-";
      options.targets.push_back({TargetArgument::Kind::kFile, *value});
    } else if (arg == "--list") {
      list_on_stdin = list_on_stdin || *value == "-";
      options.targets.push_back({TargetArgument::Kind::kList, *value, archives});
    } else if (arg == "--skip") {
      ParseSkip(*value, options);
    } else if (arg == "--color") {
      if (*value == "auto") {
        options.color = ColorChoice::kAuto;
      } else if (*value == "always") {
        options.color = ColorChoice::kAlways;
      } else if (*value == "never") {
        options.color = ColorChoice::kNever;
      } else {
        throw UsageError("--color needs auto, always or never, not '" + *value + "'");
      }
    } else if (arg == "--timeout") {
      options.timeout = ParseSeconds(arg, *value);
    } else if (arg == "--max-time") {
      options.max_time = ParseSeconds(arg, *value);
    } else if (arg == "--report") {
      options.report = *value;
    } else if (arg == "--threads") {
      options.threads = ParseCount(arg, *value);
    } else if (arg == "--jobs") {
      options.jobs = ParseCount(arg, *value);
    } else if (arg == "--per-host") {
      options.per_host = ParseCount(arg, *value);
    } else if (arg == "--location") {
      options.follow_redirects = true;
    } else if (arg == "--max-redirs") {
      options.max_redirects = ParseRedirectLimit(*value);
    } else if (arg == "--cacert") {
      options.ca_file = *value;
    } else if (arg == "--insecure") {
      options.insecure = true;
    } else if (arg == "--ipv4" || arg == "--ipv6") {
      const AddressUse use = arg == "--ipv4" ? AddressUse::kIPv4 : AddressUse::kIPv6;
      // Checked here rather than after the loop because addresses holds a single choice, and a
      // second option would overwrite the first unnoticed. Giving the same one twice is accepted.
      if (options.addresses != AddressUse::kAny && options.addresses != use) {
        throw UsageError("--ipv4 and --ipv6 exclude each other");
      }
      options.addresses = use;
    } else if (arg == "--hash") {
      options.hash = true;
    } else if (arg == "--output") {
      options.output = *value;
    } else if (arg == "--resume") {
      options.resume = *value;
    } else if (arg == "--print-targets") {
      options.print_targets = true;
    } else if (arg == "--decompress") {
      options.decompress = true;
    } else if (arg == "--glob") {
      // Kept in the order typed, since the last glob that matches decides; the filter is built
      // from the complete list after the loop.
      globs.push_back(*value);
    } else if (arg == "--max-filesize") {
      options.target_options.max_file_bytes = ParseFileSize(*value);
    } else if (arg == "--max-depth") {
      options.target_options.max_depth = ParseDepth(*value);
    } else {
      throw UsageError("unknown option " + arg);
    }
    // Only now: an unknown option is named as unknown, whatever value it was given.
    if (!takes_value && value) throw UsageError(arg + " takes no value");
    // Collects the options again in long form without the targets: "-qj4 site/" leaves {"--quiet",
    // "--threads=4"}. A value is joined with '=' so that each option is one word, even when the
    // value is empty or starts with '-'. An option that selects targets has to be added to
    // kTargetOptions, or it ends up in this list.
    if (std::find(std::begin(kTargetOptions), std::end(kTargetOptions), arg) ==
        std::end(kTargetOptions)) {
      options.check_arguments.push_back(value ? arg + '=' + *value : arg);
    }
  }
  // Help and version need no target and skip the checks that span options, so "--json --raw
  // --help" gets through. Mistakes found inside the loop, such as an unknown option, have been
  // thrown before this point.
  if (options.help || options.version) return options;
  try {
    options.target_options.globs = WalkFilter(std::move(globs));
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--glob: ") + e.what());
  }
  if (json && raw) throw UsageError("--json and --raw exclude each other");
  // With --json and --raw together already refused, at most one of them is set here, so the
  // message names the one that clashes.
  if (cdxj && (json || raw))
    throw UsageError(std::string("--cdxj and ") + (json ? "--json" : "--raw") +
                     " exclude each other");
  if (raw && options.explain) throw UsageError("--raw prints nothing but the warnings");
  // Standard input can be read only once, so it cannot supply the target names and also be a page.
  if (list_on_stdin && target_on_stdin) {
    throw UsageError("standard input cannot be both a list and a page");
  }
  // -l and -c choose what the text output says of each target.
  if (options.files_with_matches && options.count) {
    throw UsageError("-l (--files-with-matches) and -c (--count) exclude each other");
  }
  // With --print-targets no results are written, so these clashes do not matter and are let
  // through; -l together with -c is refused above in either case.
  if ((options.files_with_matches || options.count) && !options.print_targets) {
    const std::string listing =
        options.files_with_matches ? "-l (--files-with-matches)" : "-c (--count)";
    if (json) throw UsageError(listing + " and --json exclude each other");
    if (raw) throw UsageError(listing + " and --raw exclude each other");
    if (cdxj) throw UsageError(listing + " and --cdxj exclude each other");
    if (options.explain) throw UsageError(listing + " and --explain exclude each other");
  }
  // This counts the arguments, not the files they lead to: a --list whose file is empty still
  // counts as a target, so standard input is not read in its place. For the same reason a list
  // read from standard input cannot meet the "-" added here.
  if (options.targets.empty()) {
    // As grep reads what is piped into it; typed at a terminal, it would wait unseen.
    if (stdin_is_terminal) throw UsageError("no target given");
    options.targets.push_back({TargetArgument::Kind::kAuto, "-"});
  }
  if (options.resume && !options.output) throw UsageError("--resume needs -o FILE");
  if (options.resume && options.report) {
    throw UsageError("--report cannot follow a resumed run; run pagesentry-report over FILE");
  }
  // The check that --resume comes with -o has to run first, because output is dereferenced here.
  if (options.resume && *options.resume == *options.output) {
    throw UsageError("--resume and -o name the same file");
  }
  options.format = json ? OutputFormat::kJson : raw ? OutputFormat::kRaw : OutputFormat::kText;
  if (cdxj) {
    options.format = OutputFormat::kCdxj;
    options.target_options.http_head_fields = true;
  }
  return options;
}

// Gives a SHA-256 in hex over the options that shape the output, the working folder, the globs and
// the targets in order. The thread and connection counts are left out, so the same command with
// "-j 8" instead of "-j 4" has the same fingerprint, as are the names of the output and the
// journal. The CA file counts by its name, not its contents.
std::string RunFingerprint(const CliOptions& options, const std::string& working_folder) {
  // An absent bound becomes null, which differs from zero and from the default typed out:
  // "--timeout 30" gives 30000 and so another fingerprint than no --timeout.
  const auto millis = [](const std::optional<std::chrono::milliseconds>& d) -> nlohmann::json {
    if (!d) return nullptr;
    return d->count();
  };
  // The JSON library keeps object keys sorted, so the order of these lines does not affect the
  // digest. Renaming a key, renumbering one of the enums cast here or adding an entry that is
  // always present does change it, and the journals of earlier runs would no longer match.
  nlohmann::json canonical = {{"format", static_cast<int>(options.format)},
                              {"explain", options.explain},
                              {"only_findings", options.only_findings},
                              {"quiet", options.quiet},
                              {"stats", options.stats},
                              {"exit_zero", options.exit_zero},
                              {"binary", options.binary},
                              {"as_plain", options.as_plain},
                              {"color", static_cast<int>(options.color)},
                              {"skip", options.skipped_rules},
                              {"timeout", millis(options.timeout)},
                              {"max_time", millis(options.max_time)},
                              {"location", options.follow_redirects},
                              {"max_redirs", options.max_redirects},
                              {"insecure", options.insecure},
                              {"hash", options.hash},
                              {"follow", options.target_options.follow_links},
                              {"null", options.target_options.null_separated}};
  // Set only when given, so that the journals of runs without them keep their digest.
  if (options.files_with_matches) canonical["files_with_matches"] = true;
  if (options.count) canonical["count"] = true;
  if (options.decompress) canonical["decompress"] = true;
  // The parsed size goes in, not the text, so "10M" and "10485760" count as the same command.
  if (options.target_options.max_file_bytes) {
    canonical["max_filesize"] = *options.target_options.max_file_bytes;
  }
  if (options.target_options.max_depth) canonical["max_depth"] = *options.target_options.max_depth;
  if (options.addresses != AddressUse::kAny) {
    canonical["ip"] = options.addresses == AddressUse::kIPv4 ? 4 : 6;
  }
  // The JSON holds only numbers, booleans and nulls under fixed keys. Names stay out of it because
  // dump() throws on a string that is not valid UTF-8, and a path may hold other bytes.
  Sha256 digest;
  digest.Update(canonical.dump());
  // Names and paths are bytes as given, each after its length, so that no two commands
  // give the same stream.
  const auto bytes = [&](std::string_view text) {
    // Without the length, the names "ab", "c" and "a", "bc" would both feed "abc"; with it they
    // feed "2:ab1:c" and "1:a2:bc".
    digest.Update(std::to_string(text.size()) + ':');
    digest.Update(text);
  };
  bytes(options.ca_file);
  // A relative name means another file when the command is run from another folder, so the folder
  // is part of the command's identity.
  bytes(working_folder);
  const std::vector<std::string> globs = options.target_options.globs.Globs();
  if (!globs.empty()) {
    // The label and the count mark where the globs end and the targets begin, so a glob cannot be
    // taken for a target. Without globs nothing is fed, which leaves such digests as they are.
    digest.Update("globs:" + std::to_string(globs.size()) + ':');
    for (const std::string& glob : globs) bytes(glob);
  }
  for (const TargetArgument& target : options.targets) {
    // The kind and the archive mark go in as well, since one name can be a page, a list or an
    // archive: a plain target "site" feeds its kind's number and then "-4:site". These are the
    // arguments as typed, not the expanded files, so a file added to a named folder leaves the
    // fingerprint unchanged.
    digest.Update(std::to_string(static_cast<int>(target.kind)) + (target.archive ? "w" : "-"));
    bytes(target.name);
  }
  return digest.FinishHex();
}

}  // namespace pagesentry
