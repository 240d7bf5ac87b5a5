#!/usr/bin/env bash
# Tests the Debian package that `make deb` built in BUILD_DIR: its control fields, that
# its files sit where Debian's tools look for them, that the unpacked programs find their
# libraries and check a page, and lintian's verdict (no errors; every tag is shown).
#   scripts/test-package.sh [BUILD_DIR]      (default: build-deb)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
shopt -s nullglob
debs=("$build"/*.deb)
if ((${#debs[@]} != 1)); then
  echo "$0: expected one package in $build, found ${#debs[@]}: run make deb" >&2
  exit 2
fi
deb=${debs[0]}
version=$(sed -nE 's/^project\(Pagesentry VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...: runs COMMAND, counts and reports the outcome
  local description=$1
  shift
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok: $description"
  else
    failed=$((failed + 1))
    echo "FAIL: $description"
    [[ -z $output ]] || head -n 5 <<<"$output" | sed 's/^/    /'
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr

echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
dpkg-deb -f "$deb" Package Version Section Priority Depends Recommends Suggests Homepage |
  sed 's/^/  /'

field_is() { [[ "$(dpkg-deb -f "$deb" "$1")" == "$2" ]]; }
field_has() { grep -qE -- "$2" <<<"$(dpkg-deb -f "$deb" "$1")"; }
check "Version is the project's $version" field_is Version "$version"
# dpkg-shlibdeps found the libraries: Qt's widgets for the window, the C++ runtime.
check "Depends names Qt's widgets library" field_has Depends '(^|, )libqt6widgets6 '
check "Depends names the C++ library" field_has Depends '(^|, )libstdc\+\+6 '
check "Recommends a Japanese font" field_has Recommends 'fonts-ipafont-gothic'
check "Recommends a colour emoji font" field_has Recommends '(^|, )fonts-noto-color-emoji'
check "Depends on no emoji font" bash -c "! dpkg-deb -f '$deb' Depends | grep -q emoji"
# pagesentry-dask is a Python program; Dask itself is wanted only by those who use it.
check "Depends names python3" field_has Depends '(^|, )python3(,|$| )'
check "Suggests python3-distributed" field_has Suggests '(^|, )python3-distributed(,|$| )'
check "Depends on no Dask" bash -c "! dpkg-deb -f '$deb' Depends | grep -q dask\|distributed"
check "Section, Priority and Homepage are set" \
  bash -c "[[ -n \$(dpkg-deb -f '$deb' Section) && -n \$(dpkg-deb -f '$deb' Priority) && -n \$(dpkg-deb -f '$deb' Homepage) ]]"

# Where Debian's shells, man, menus and packaging tools look.
for path in \
  bin/pagesentry bin/pagesentry-check bin/pagesentry-report bin/pagesentry-dask \
  share/man/man1/pagesentry.1.gz share/man/man1/pagesentry-check.1.gz \
  share/man/man1/pagesentry-report.1.gz share/man/man1/pagesentry-dask.1.gz \
  share/bash-completion/completions/pagesentry-{check,report} \
  share/zsh/vendor-completions/_pagesentry-{check,report} \
  share/applications/pagesentry.desktop \
  share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/pagesentry.png \
  share/doc/pagesentry/copyright share/doc/pagesentry/changelog.gz \
  share/doc/pagesentry/README.md \
  share/doc/pagesentry/pagesentry-check.schema.json; do
  check "holds /usr/$path" test -f "$usr/$path"
done
check "holds nothing outside /usr" \
  bash -c "[[ -z \$(cd '$work/root' && find . -mindepth 1 -maxdepth 1 ! -name usr) ]]"

for program in pagesentry pagesentry-check pagesentry-report; do
  check "$program finds every library" \
    bash -c "! ldd '$usr/bin/$program' | grep 'not found'"
  check "$program holds no .comment section" \
    bash -c "! readelf -S '$usr/bin/$program' | grep -qF .comment"
done
check "the licence is installed once, in the copyright file" \
  bash -c "[[ ! -e '$usr/share/doc/pagesentry/LICENSE' ]] && grep -q 'Permission is hereby granted' '$usr/share/doc/pagesentry/copyright'"
check "pagesentry-check --version prints pagesentry-check $version" \
  bash -c "[[ \$('$usr/bin/pagesentry-check' --version) == 'pagesentry-check $version' ]]"
check "pagesentry-dask --version prints pagesentry-dask $version" \
  bash -c "[[ \$(PATH=/nonexistent '$usr/bin/pagesentry-dask' --version) == 'pagesentry-dask $version' ]]"
check "pagesentry-dask runs with the system's Python" \
  bash -c "[[ \$(head -n 1 '$usr/bin/pagesentry-dask') == '#!/usr/bin/python3' ]]"

# The unpacked command checks a page: status 1 and the warnings when rules fire, 0 and
# "no warnings" when none does.
printf '<p>A quiet page.</p>\n' >"$work/quiet.html"
checks_file() {  # checks_file FILE STATUS TEXT
  local out status=0
  out=$("$usr/bin/pagesentry-check" -f "$1") || status=$?
  [[ $status == "$2" ]] || { echo "exit status $status, not $2: $out"; return 1; }
  grep -qF -- "$3" <<<"$out" || { echo "no '$3' in: $out"; return 1; }
}
check "pagesentry-check finds nothing in a quiet page" checks_file "$work/quiet.html" 0 "no warnings"
check "pagesentry-check warns of a page holding every pattern" \
  checks_file "$root/tests/data/all-patterns.html" 1 "[警告]メールストームの疑い。"

# The unpacked report reads the command's JSON lines: the page holds the totals.
reports_scan() {
  local page status=0
  "$usr/bin/pagesentry-check" --json --stats "$work/quiet.html" \
    "$root/tests/data/all-patterns.html" >"$work/scan.jsonl" || status=$?
  [[ $status == 1 ]] || { echo "pagesentry-check ended with status $status, not 1"; return 1; }
  page=$("$usr/bin/pagesentry-report" "$work/scan.jsonl") || return 1
  grep -qF 'id="total-with-findings" data-value="1"' <<<"$page" || {
    echo "no totals in the page"
    return 1
  }
}
check "pagesentry-report sums up pagesentry-check's JSON lines" reports_scan

# The unpacked pagesentry-dask, with no --cli and no pagesentry-check on PATH, runs the
# pagesentry-check beside it on a local cluster: the lines of one run of that command.
spreads_checks() {
  local one spread status=0
  one=$(cd "$work" && "$usr/bin/pagesentry-check" --json quiet.html "$root/tests/data/all-patterns.html")
  spread=$(cd "$work" && PATH=/nonexistent "$usr/bin/pagesentry-dask" --workers 1 --json \
    quiet.html "$root/tests/data/all-patterns.html") || status=$?
  [[ $status == 1 ]] || { echo "pagesentry-dask ended with status $status, not 1"; return 1; }
  [[ $spread == "$one" ]] || { echo "pagesentry-dask printed other lines: $spread"; return 1; }
}
if /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
  check "pagesentry-dask runs the pagesentry-check beside it on a local cluster" spreads_checks
else
  echo "skipped: pagesentry-dask on a local cluster (python3-distributed is not installed)"
fi

# lintian as Debian's archive would run it; errors fail, warnings and notes are shown.
lintian_run() {
  lintian --fail-on error --display-info --tag-display-limit 0 "$deb"
}
echo "lintian $(lintian --print-version):"
lintian_output=$(lintian_run 2>&1) && lintian_status=0 || lintian_status=$?
[[ -z $lintian_output ]] && echo "    (no tags)" || sed 's/^/    /' <<<"$lintian_output"
check "lintian reports no errors" test "$lintian_status" -eq 0

echo "package: $passed passed, $failed failed"
((failed == 0))
