#!/usr/bin/env bash
# Installs the Debian packages that Pagesentry needs, for one purpose at a time.
# Does nothing when everything is already there; uses sudo when not run as root.
#   scripts/install-deps.sh run        building the programs and running the window
#   scripts/install-deps.sh install    the above plus what builds the man pages
#   scripts/install-deps.sh [test]     the above plus what the tests need (the default)
#   scripts/install-deps.sh package    what `make install` needs plus the Debian package's
#                                      tools
#   scripts/install-deps.sh bench      what the tests need plus the tools the benchmarks
#                                      compare against
set -euo pipefail

run=(
  g++ cmake ninja-build make pkg-config nlohmann-json3-dev libsimdjson-dev
  libpsl-dev publicsuffix
  libssl-dev ca-certificates  # https of pagesentry-check: OpenSSL and the system's CAs
  zlib1g-dev libdeflate-dev libbrotli-dev
  libbz2-dev liblzma-dev libzstd-dev  # -z: bzip2, xz and zstd files decoded for the check
  qt6-base-dev fonts-ipafont-gothic
)
install=(scdoc)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light curl
  wget  # the web-archive tests crawl a loopback nginx with wget --warc-file
  openssl  # the https tests make a throw-away CA with the openssl command
  xvfb xauth
  fonts-noto-color-emoji  # the window test that an emoji in a page shows in colour
  clang libclang-rt-14-dev clang-format-14
  appstream man-db bash-completion zsh python3 python3-jsonschema
  chromium  # the report's tests render its page in a real browser
  python3-dask python3-distributed
  gzip bzip2 xz-utils zstd  # the -z tests compress their pages with the real programs
  wget  # writes real web archives (--warc-file, --warc-dedup) from a loopback site
  parallel  # the README's examples are run as written, GNU parallel among them
)
package=(dpkg-dev file binutils lintian)
# hyperfine times whole processes; ripgrep and Hyperscan (libhyperscan-dev, linked into
# the inspection benchmark) are the peers the search is measured against; gzip -dc and
# libdeflate-gunzip (libdeflate-tools) the peers of reading web archives.
bench=(hyperfine ripgrep time gzip libdeflate-tools libhyperscan-dev)

case "${1:-test}" in
  run) packages=("${run[@]}") ;;
  install) packages=("${run[@]}" "${install[@]}") ;;
  test) packages=("${run[@]}" "${install[@]}" "${test[@]}") ;;
  package) packages=("${run[@]}" "${install[@]}" "${package[@]}") ;;
  bench) packages=("${run[@]}" "${install[@]}" "${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 [run | install | test | package | bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The CDXJ tests hold pagesentry-check's index lines to those of the npm package warcio
# (its cdx-index), installed once, at a pinned version, into a cache folder of its own
# (tests/cli/CMakeLists.txt looks for it there). Node.js comes from Debian unless some
# node and npm are already installed.
warcio_version=2.4.11
warcio_dir="${XDG_CACHE_HOME:-$HOME/.cache}/pagesentry/npm-warcio-$warcio_version"
needs_warcio=0
case "${1:-test}" in test | bench) needs_warcio=1 ;; esac
if [[ $needs_warcio -eq 1 ]] && ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
install_warcio() {
  [[ $needs_warcio -eq 1 && ! -e "$warcio_dir/node_modules/warcio/dist/cli.js" ]] || return 0
  echo "Installing warcio@$warcio_version (npm) into $warcio_dir"
  mkdir -p "$warcio_dir"
  npm install --silent --no-audit --no-fund --prefix "$warcio_dir" "warcio@$warcio_version"
}

if [[ ${#missing[@]} -eq 0 ]]; then
  install_warcio
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# Installing nginx would otherwise start the system's own server on port 80; the tests
# start their own on a free loopback port, so keep the package's service from starting.
policy_added=0
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo[@]}" chmod +x /usr/sbin/policy-rc.d
  policy_added=1
fi
trap '[[ $policy_added -eq 1 ]] && "${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_warcio
