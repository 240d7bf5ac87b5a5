#!/usr/bin/env bash
# Installs the Debian packages that building, testing or benchmarking Pagesentry needs.
# Does nothing when everything is already there; uses sudo when not run as root.
#   scripts/install-deps.sh          build and test dependencies
#   scripts/install-deps.sh bench    the above plus the tools the benchmarks compare against
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev python3-jsonschema
  nginx-light curl
  qt6-base-dev xvfb xauth fonts-ipafont-gothic
  clang libclang-rt-14-dev
)
if [[ "${1:-}" == "bench" ]]; then
  # hyperfine times whole processes; ripgrep and Hyperscan (libhyperscan-dev, linked
  # into the inspection benchmark) are the peers the search is measured against.
  packages+=(hyperfine ripgrep time libhyperscan-dev)
fi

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
