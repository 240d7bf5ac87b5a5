// `pagesentry-check --print-targets`: the targets of a command line expanded exactly as a
// run expands them (the same TargetSource, the same binary rule), checked nowhere, so that
// a front end spreading the checks over machines keeps no copy of the walk, the sniff, the
// archive naming, the list rules or the option list.
//
// Output: NUL-terminated records, first one per option that shapes the checks, then one
// per target in check order:
//   option TAB ARG     an option to give every check ("--name" or "--name=VALUE")
//   url TAB URL        a URL to fetch
//   file TAB PATH      a file to check as a page ("-": standard input)
//   archive TAB PATH   a web archive, its records to be checked in one run over it
//   skipped TAB PATH   a walked file passed over as binary or as larger than
//                      --max-filesize: counted, nothing printed
//   failed TAB N TAB M TAB BYTES
//                      a target that failed before any check (a folder that cannot be
//                      read, a link loop, a list that cannot be read, a refused list
//                      entry): BYTES are the N bytes the run writes for it on standard
//                      output, then the M bytes it writes on standard error
#pragma once

#include "cli/cli.h"
#include "cli/options.h"

namespace pagesentry {

// Writes the records for `options` (parsed with --print-targets) to `streams.out`; returns
// the exit status (kExitFailure only when the output cannot be written).
int PrintTargets(CliOptions& options, const CliStreams& streams);

}  // namespace pagesentry
