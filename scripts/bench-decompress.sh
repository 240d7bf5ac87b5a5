#!/usr/bin/env bash
# Times `pagesentry-check -z FILE` on a pattern-free page packed by gzip, bzip2, xz and
# zstd against the same check of the page as the format's own program unpacks it into a
# pipe (`gzip -dc FILE | pagesentry-check -`), and measures our peak memory, which should
# stay that of checking a plain file plus the decoder's own state (its window: 8 MiB for
# xz and zstd at their default levels) whatever the page's size: the page is unpacked
# block by block, never held.
#   scripts/bench-decompress.sh BUILD_DIR [SIZE]   (BUILD_DIR/cli/pagesentry-check; SIZE
#                                                   of the page, default 200M)
# Summary lines are also appended to the file named by $PAGESENTRY_BENCH_SUMMARY, if set.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [SIZE]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
check=$(realpath "$1")/cli/pagesentry-check
size=${2:-200M}
[[ -x $check ]] || { echo "$0: $check is not built" >&2; exit 1; }
for tool in hyperfine /usr/bin/time gzip bzip2 xz zstd; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run scripts/install-deps.sh bench" >&2; exit 1; }
done

# Targets: -z against the format's program and a pipe (1.0: as fast); peak memory of -z
# beyond that of checking the plain page, in MiB.
target_time=1.1
target_extra_mib=16

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-bench-z-XXXXXX")
trap 'rm -rf "$work"' EXIT
summary() {
  echo "$*"
  if [[ -n ${PAGESENTRY_BENCH_SUMMARY:-} ]]; then echo "$*" >>"$PAGESENTRY_BENCH_SUMMARY"; fi
}

"$here/make-page.sh" "$size" "$work/page.html"
bytes=$(stat -c %s "$work/page.html")
plain_kib=$(/usr/bin/time -f %M "$check" --raw -f "$work/page.html" 2>&1 >/dev/null | tail -1)
summary "Unpacking a $((bytes >> 20)) MiB pattern-free page with -z (medians of 3 runs):"
for format in gzip bzip2 xz zstd; do
  packed=$work/page.$format
  "$format" -c -q "$work/page.html" >"$packed"
  hyperfine -N --style none --runs 3 --export-csv "$work/t.csv" \
    -n ours "$check --raw -z -f $packed" \
    -n pipe "sh -c '$format -dc $packed | $check --raw -'" >/dev/null 2>&1
  peak_kib=$(/usr/bin/time -f %M "$check" --raw -z -f "$packed" 2>&1 >/dev/null | tail -1)
  summary "$(awk -F, -v f="$format" -v bytes="$bytes" -v peak="$peak_kib" -v plain="$plain_kib" \
    -v tt="$target_time" -v tm="$target_extra_mib" '
    NR == 2 { ours = $4 } NR == 3 { pipe = $4 }
    END {
      r = ours / pipe; m = (peak - plain) / 1024
      printf "  %-6s %6.3f s (%6.1f MB/s); %s | %6.3f s: %4.2fx (target <= %sx: %s); peak %d KiB, %.1f MiB over the plain page'"'"'s (target <= %s MiB: %s)\n",
        f, ours, bytes / ours / 1e6, f " -dc | pagesentry-check -", pipe, r, tt, r <= tt ? "ok" : "MISSED",
        peak, m, tm, m <= tm ? "ok" : "MISSED"
    }' "$work/t.csv")"
done
