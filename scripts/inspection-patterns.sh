#!/usr/bin/env bash
# Prints the inspection's 36 patterns, one per line, read from the pattern table in
# inspection/scan_internal.h (the one place they are written), for tools that compare
# against it. Fails when the table cannot be read as expected.
set -euo pipefail

source_file="$(dirname "$0")/../inspection/scan_internal.h"
expected=36

# The table's lines between "kPatterns = {" and "};" each hold one string literal first.
patterns=$(sed -n '/kPatterns = {/,/^};/p' "$source_file" |
  sed -n 's/^[[:space:]]*"\(.*\)",.*$/\1/p' | sed 's/\\"/"/g; s/\\\\/\\/g')
count=$(printf '%s\n' "$patterns" | grep -c .)
if [[ $count -ne $expected ]]; then
  echo "$0: found $count patterns in $source_file, expected $expected" >&2
  exit 1
fi
printf '%s\n' "$patterns"
