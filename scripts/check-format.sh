#!/usr/bin/env bash
# Checks the C++ sources against .clang-format with Debian's clang-format 14: lists every
# file whose formatting differs and exits with 1 when there is one (0 when all agree).
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    rewrite the files that differ instead (`make format`)
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (Debian package clang-format-14)" >&2
  exit 2
fi

# The sources under version control; the compiled tables (*.inc) are generated.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) \
                         -type f -print | sed 's|^\./||' | sort)
fi

if [[ ${1:-} == --fix ]]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file "$f" | cmp -s - "$f"; then differ+=("$f"); fi
done
if [[ ${#differ[@]} -gt 0 ]]; then
  printf '%s\n' "${differ[@]}"
  echo "check-format: ${#differ[@]} file(s) differ from .clang-format; run 'make format'" >&2
  exit 1
fi
