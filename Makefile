# Set-up and everyday commands. Each target installs what is missing first.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# The sanitizer build that `make test` runs as well: clang at -O1, every test under
# AddressSanitizer (leaks included, none suppressed) and UndefinedBehaviorSanitizer,
# stopping at the first report. The libFuzzer targets are built in it too (every library
# instrumented for them), so one build serves the tests and the fuzz smoke run.
SAN_BUILD  ?= $(BUILD)-asan
SAN_ARGS   := -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
              -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DPAGESENTRY_FUZZ=ON
SAN_ENV    := ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1 \
              UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The optimised build without tests that `make run` starts and `make install` installs,
# and the one `make deb` packages (prefix /usr, Debian's hardening flags).
RELEASE_BUILD ?= $(BUILD)-release
DEB_BUILD     ?= $(BUILD)-deb
RELEASE_ARGS  := -DCMAKE_BUILD_TYPE=Release -DPAGESENTRY_TESTS=OFF -DPAGESENTRY_BENCH=OFF
PREFIX        ?= /usr/local
DESTDIR       ?=
# Seconds each fuzz target runs: `make fuzz`, and the smoke run of `make test`.
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 20

.PHONY: all deps run-deps build sanitize test check run programs install deb test-package bench fuzz format \
        check-format clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

$(SAN_BUILD)/build.ninja:
	cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_ARGS) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

sanitize: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The format check first, as it takes a second. The plain build's tests spend much of their
# time waiting (servers starting, child processes, a browser, a Dask cluster), so the
# sanitizer build compiles while they run; their output is shown when they end, and either
# failing fails the target. The fuzz smoke run comes last, on its own, as its targets use
# every core they are given.
test: deps $(BUILD)/build.ninja $(SAN_BUILD)/build.ninja
	scripts/check-format.sh
	cmake --build $(BUILD) -j $(JOBS)
	@mkdir -p $(BUILD)/Testing; log=$(BUILD)/Testing/make-test.log; \
	echo "ctest --test-dir $(BUILD) (output below when it ends), while $(SAN_BUILD) is built"; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) >$$log 2>&1 & tests=$$!; \
	cmake --build $(SAN_BUILD) -j $(JOBS); built=$$?; \
	wait $$tests; passed=$$?; cat $$log; \
	[ $$built -eq 0 ] && [ $$passed -eq 0 ]
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	scripts/fuzz.sh --build $(SAN_BUILD) $(FUZZ_SMOKE_SECONDS)

# The edit loop: one build, every test, no sanitizers and no fuzzing.
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The window and the command, optimised, and nothing else: no tests, no man pages.
run-deps:
	@scripts/install-deps.sh run

$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja $(RELEASE_ARGS) $(CMAKE_ARGS)

programs: run-deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target pagesentry pagesentry-check

run: programs
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "pagesentry needs a desktop: no DISPLAY or WAYLAND_DISPLAY is set." >&2; \
	  echo "Start it from a desktop session, or under Xvfb: xvfb-run $(RELEASE_BUILD)/app/pagesentry" >&2; \
	  exit 1; \
	fi
	$(RELEASE_BUILD)/app/pagesentry

# The programs (stripped), their man pages and completions, the menu entry, the icons,
# the AppStream file, README and LICENSE under $(DESTDIR)$(PREFIX).
install:
	@scripts/install-deps.sh install
	cmake -S . -B $(RELEASE_BUILD) -G Ninja $(RELEASE_ARGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --strip

# The Debian package, $(DEB_BUILD)/pagesentry_<version>_<arch>.deb, compiled with every
# hardening flag Debian knows (bindnow included).
DEB_FLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
deb:
	@scripts/install-deps.sh package
	cmake -S . -B $(DEB_BUILD) -G Ninja $(RELEASE_ARGS) -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" $(CMAKE_ARGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/*.deb
	cd $(DEB_BUILD) && cpack -G DEB

# Builds the package, then unpacks it, runs what it holds and has lintian judge it.
test-package: deb
	scripts/test-package.sh $(DEB_BUILD)

bench: deps
	@scripts/install-deps.sh bench
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGESENTRY_TESTS=OFF \
	  -DPAGESENTRY_BENCH_PEERS=ON
	cmake --build $(BUILD)-bench -j $(JOBS) --target benchmarks pagesentry-check pagesentry-report
	scripts/run-benchmarks.sh $(BUILD)-bench

fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

# Every C++ source formatted by .clang-format (clang-format 14); `make check-format` only
# lists the files that differ and fails when there is one (`make test` runs it first).
format: deps
	scripts/check-format.sh --fix

check-format: deps
	scripts/check-format.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(RELEASE_BUILD) $(DEB_BUILD) $(BUILD)-bench build-fuzz
