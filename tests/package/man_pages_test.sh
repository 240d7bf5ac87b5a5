#!/usr/bin/env bash
# The man pages render without a complaint from man or groff, with the sections a reader
# looks for and the project's version in the footer; a program's page describes every
# option that the program's --help lists, in a definition of its own (a line that starts
# with options), not only in passing.
#   man_pages_test.sh VERSION PAGE...
#   man_pages_test.sh --options PROGRAM PAGE
set -euo pipefail
source "$(dirname "$0")/lib.sh"

if [[ $1 == --options ]]; then
  program=$2 page=$3
  terms=$(render_page "$page" | grep -E '^ +-' || true)
  options=$(help_options "$program")
  [[ -n $options ]] || fail "$program --help lists no option"
  for option in $options; do
    has_word "$option" "$terms" || fail "$(basename "$page") does not describe $option"
  done
  finish
fi

version=$1
shift
for page in "$@"; do
  name=$(basename "$page")
  # What lintian runs: any line on standard error is a warning from man or groff.
  complaints=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $complaints ]] || fail "$name: $complaints"
  text=$(render_page "$page")
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || fail "$name has no $section section"
  done
  grep -q "Pagesentry $version" <<<"$text" || fail "$name does not say Pagesentry $version"
done
finish
