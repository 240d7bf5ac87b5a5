#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while, several at a time.
#   scripts/fuzz.sh [--if-available] [--build DIR] [SECONDS] [TARGET...]
# SECONDS is the time per target (default 60). TARGETs are names as in
# fuzz/<name>_fuzzer.cpp (default: all). With --if-available, a machine without clang++
# or the fuzzer runtime is told so and the script exits 0. With --build DIR the targets
# are built in an existing build folder configured with PAGESENTRY_FUZZ (the sanitizer
# build of `make test` is one); without it, in build-fuzz/. FUZZ_PARALLEL targets run at
# once (default: one per core); each is one process, so the time of the whole run is
# SECONDS times the targets divided by FUZZ_PARALLEL.
#
# Each target grows a working corpus in <build>/corpus/<name>/, starting from it and
# from the committed fuzz/corpus/<name>/, which is only read. A finding (a crash, a
# sanitizer report, a failed check, a leak, an input that runs too long or takes too much
# memory) makes the script exit 1 after all targets ran; the input that caused it is kept
# in <build>/findings/<name>/ and the log in <build>/logs/<name>.log.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-fuzz
jobs=${JOBS:-$(nproc)}
parallel=${FUZZ_PARALLEL:-$(nproc)}

# Per input: longer than this counts as an endless loop, more memory as a runaway
# allocation. Every parser is linear and its inputs are at most tens of KiB, so either
# bound is far beyond what a sound run needs.
timeout_seconds=10
rss_limit_mb=2048

if_available=0
own_build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --if-available) if_available=1; shift ;;
    --build) build=$(cd "$2" && pwd); own_build=0; shift 2 ;;
    *) break ;;
  esac
done
seconds=60
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in "$repo"/fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" _fuzzer.cpp)
    targets+=("$name")
  done
fi
for name in "${targets[@]}"; do
  if [[ ! -f "$repo/fuzz/${name}_fuzzer.cpp" ]]; then
    echo "fuzz.sh: no fuzz target '$name' (see fuzz/*_fuzzer.cpp)" >&2
    exit 2
  fi
done

missing() {
  echo "fuzz.sh: $1; the fuzz targets need clang++ and libclang-rt-14-dev." >&2
  if [[ $if_available -eq 1 ]]; then
    echo "fuzz.sh: skipping the fuzz run." >&2
    exit 0
  fi
  exit 2
}

# A fuzzer that links proves the compiler and the fuzzer runtime are both there.
command -v clang++ >/dev/null || missing "clang++ is not installed"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
  2>"$probe/log"; then
  missing "clang++ cannot link a fuzzer ($(head -n 1 "$probe/log"))"
fi

if [[ $own_build -eq 1 && ! -f "$build/build.ninja" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGESENTRY_FUZZ=ON -DPAGESENTRY_GUI=OFF \
    -DPAGESENTRY_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target's run: its summary line on standard output, its finding on standard error;
# exits 1 on a finding.
run_target() {
  local name=$1 corpus=$build/corpus/$1 artifacts=$build/findings/$1 log=$build/logs/$1.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local flags=(-max_total_time="$seconds" -timeout="$timeout_seconds"
               -rss_limit_mb="$rss_limit_mb" -print_final_stats=1
               -artifact_prefix="$artifacts/")
  [[ -f "$repo/fuzz/$name.dict" ]] && flags+=(-dict="$repo/fuzz/$name.dict")
  if [[ -f "$repo/fuzz/$name.options" ]]; then
    local extra
    read -r -a extra <"$repo/fuzz/$name.options"
    flags+=("${extra[@]}")
  fi

  # The working corpus comes first: libFuzzer writes new inputs only into the first one.
  local status=0
  "$build/fuzz/${name}_fuzzer" "${flags[@]}" "$corpus" "$repo/fuzz/corpus/$name" \
    >"$log" 2>&1 || status=$?

  local runs rate corp
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  # libFuzzer's status lines end with the corpus as "corp: <inputs>/<bytes>".
  corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 | sed 's/corp: //')
  printf '%-16s %11s runs  %7s exec/s  corpus %6s inputs, %7s  %s s\n' \
    "$name" "${runs:-?}" "${rate:-?}" "${corp%%/*}" "${corp#*/}" "$seconds"
  if [[ $status -ne 0 ]]; then
    {
      echo "FINDING in $name (exit status $status); log: $log"
      grep -E 'check failed|ERROR: |SUMMARY: |runtime error' "$log" | head -n 5 || true
      local saved
      saved=$(sed -n 's/.*Test unit written to //p' "$log")
      echo "input that caused it: ${saved:-none saved, see the log}"
    } >&2
    return 1
  fi
}

# At most $parallel targets at once; every target runs, whatever the others found.
findings=0
running=0
for name in "${targets[@]}"; do
  if [[ $running -ge $parallel ]]; then
    wait -n || findings=1
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || findings=1
  running=$((running - 1))
done
exit $findings
