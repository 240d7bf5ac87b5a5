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
[[ ${#missing[@]} -eq 0 ]] && exit 0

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
