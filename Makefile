# Set-up and everyday commands. Each target installs what is missing first.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# The sanitizer build that `make test` runs as well: every test under AddressSanitizer
# (leaks included) and UndefinedBehaviorSanitizer, stopping at the first report.
SAN_BUILD  ?= $(BUILD)-asan
SAN_ENV    := ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1 \
              UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
              LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
# Seconds each fuzz target runs: `make fuzz`, and the smoke run of `make test`.
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 20

.PHONY: all deps build sanitize test run bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

$(SAN_BUILD)/build.ninja:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DPAGESENTRY_SANITIZE=address,undefined $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

sanitize: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)

test: build sanitize
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	scripts/fuzz.sh --if-available $(FUZZ_SMOKE_SECONDS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "pagesentry needs a desktop: no DISPLAY or WAYLAND_DISPLAY is set." >&2; \
	  echo "Start it from a desktop session, or under Xvfb: xvfb-run $(BUILD)/app/pagesentry" >&2; \
	  exit 1; \
	fi
	$(BUILD)/app/pagesentry

bench: deps
	@scripts/install-deps.sh bench
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGESENTRY_TESTS=OFF \
	  -DPAGESENTRY_BENCH_PEERS=ON
	cmake --build $(BUILD)-bench -j $(JOBS) --target benchmarks pagesentry-check
	scripts/run-benchmarks.sh $(BUILD)-bench

fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BUILD)-bench build-fuzz
