#!/usr/bin/env bash
# `cmake --install --strip` into a DESTDIR puts down exactly the expected files under the
# prefix: programs stripped and runnable (pagesentry-dask running the pagesentry-check
# beside it), man pages that decompress, every icon the size its folder names.
#   install_tree_test.sh BUILD_DIR PREFIX EXPECTED_LIST
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1 prefix=$2 expected=$3

destdir=$(mktemp -d)
trap 'rm -rf "$destdir"' EXIT
DESTDIR=$destdir cmake --install "$build" --strip >/dev/null
root=$destdir$prefix

listing=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if ! difference=$(diff <(LC_ALL=C sort "$expected") - <<<"$listing"); then
  fail "the install tree differs from $(basename "$expected") (< missing, > unexpected):"
  echo "$difference" >&2
fi
# Nothing lands outside the prefix.
outside=$(cd "$destdir" && find . -type f | grep -v "^\.$prefix/" || true)
[[ -z $outside ]] || fail "installed outside $prefix: $outside"

for program in "$root"/bin/*; do
  [[ -x $program ]] || fail "$program is not executable"
  [[ $(head -c 4 "$program") == $'\x7fELF' ]] || continue  # pagesentry-dask: a script
  if readelf -S "$program" | grep -qE '\.symtab|\.debug_'; then
    fail "$program is not stripped"
  fi
done
"$root/bin/pagesentry-check" --help >/dev/null || fail "the installed pagesentry-check --help failed"
# With no pagesentry-check on PATH, pagesentry-dask asks the one beside it for the version.
version=$("$root/bin/pagesentry-check" --version)
dask_version=$(PATH=/nonexistent "$root/bin/pagesentry-dask" --version) ||
  fail "the installed pagesentry-dask --version failed"
[[ $dask_version == "${version/-check/-dask}" ]] ||
  fail "pagesentry-dask --version printed '$dask_version', not '${version/-check/-dask}'"

for page in "$root"/share/man/man*/*; do
  gzip -t "$page" || fail "$page is no valid gzip file"
done

# A PNG's width and height are the big-endian words at bytes 16 and 20.
for icon in "$root"/share/icons/hicolor/*/apps/*.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  read -r width height < <(od -An -tu4 --endian=big -j16 -N8 "$icon")
  [[ "${width}x${height}" == "$size" ]] || fail "$icon is ${width}x${height}, not $size"
done
finish
