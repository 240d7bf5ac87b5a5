#!/usr/bin/env bash
# Makes docs/report.png, the README's picture of pagesentry-report: pagesentry-check scans
# the HTML documentation that Debian packages install under /usr/share/doc, and headless
# Chromium renders the report of that scan.
#   scripts/report-screenshot.sh [BUILD_DIR]   (default: build; configured if it is not,
#   and both programs built there)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build}")
command -v chromium >/dev/null || { echo "$0: chromium is missing: run scripts/install-deps.sh" >&2; exit 1; }
[[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPAGESENTRY_TESTS=OFF -DPAGESENTRY_BENCH=OFF
cmake --build "$build" --target pagesentry-check pagesentry-report

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-report-shot-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Every HTML page of the documentation (files and links: a broken link is a real failure),
# in byte order, read as a list.
find /usr/share/doc \( -type f -o -type l \) -name '*.htm*' -print0 | LC_ALL=C sort -z \
  >"$work/pages"
[[ -s $work/pages ]] || { echo "$0: no HTML documentation under /usr/share/doc" >&2; exit 1; }
# Status 1 (warnings) and 2 (a page that failed) are what a real scan gives.
"$build/cli/pagesentry-check" --json --stats --list "$work/pages" -0 >"$work/usr-share-doc.jsonl" \
  2>/dev/null || true
(cd "$work" && "$build/report/pagesentry-report" --top 10 --html report.html usr-share-doc.jsonl)

mkdir -p "$root/docs"
chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run --hide-scrollbars \
  --force-device-scale-factor=1 --user-data-dir="$work/profile" --window-size=1100,1500 \
  --screenshot="$work/report.png" "file://$work/report.html" 2>/dev/null
mv "$work/report.png" "$root/docs/report.png"
echo "wrote docs/report.png ($(grep -c '"type":"result"' "$work/usr-share-doc.jsonl") pages scanned)"
