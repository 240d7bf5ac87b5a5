#!/usr/bin/env bash
# Makes docs/screenshot.png, the README's picture of the window: under Xvfb (the real X11
# platform, no window manager, so the picture is the window's client area), the window
# checks tests/data/all-patterns.html served by a private nginx on loopback.
#   scripts/screenshot.sh [BUILD_DIR]     (default: build; builds form_screenshot there)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath "${1:-$root/build}")
command -v xvfb-run >/dev/null || { echo "$0: xvfb-run is missing: run scripts/install-deps.sh" >&2; exit 1; }
cmake --build "$build" --target form_screenshot

work=$(mktemp -d "${TMPDIR:-/tmp}/pagesentry-screenshot-XXXXXX")
trap '"$here/nginx-fixture.sh" stop "$work/nginx"; rm -rf "$work"' EXIT
port=$("$here/nginx-fixture.sh" start "$work/nginx")
cp "$root/tests/data/all-patterns.html" "$work/nginx/html/all-patterns.html"

mkdir -p "$root/docs"
# xcb, not whatever platform the caller's environment names.
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY \
  xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/window/form_screenshot" "http://127.0.0.1:$port/all-patterns.html" \
  "$work/screenshot.png"
mv "$work/screenshot.png" "$root/docs/screenshot.png"
echo "wrote docs/screenshot.png"
