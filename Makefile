# Two commands set everything up on a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
ifeq ($(SANITIZE),1)
BUILD      := build-asan
CMAKE_ARGS += -DTARVEL_SANITIZE=ON
endif
# `make test TSAN=1`: every test program that starts threads (or starts the scanner, whose threads
# are then checked too), built with ThreadSanitizer in their own folder and run one by one; a report
# fails the run. Only third-party libraries are suppressed.
TSAN_TESTS ?= test_core test_platform test_dmdecode test_ipc test_upload test_update test_giis test_cli \
              test_pipeline test_source test_record test_app test_gui test_shell test_daemon test_daemon_e2e
ifeq ($(TSAN),1)
BUILD      := build-tsan
CMAKE_ARGS += -DTARVEL_TSAN=ON
endif
# `make fuzz`: every libFuzzer target for FUZZ_SECONDS each (clang-14, ASan + UBSan, build-fuzz).
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test run bench clean fuzz

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

ifeq ($(TSAN),1)
test: configure
	@JOBS=$(JOBS) scripts/run-tsan-tests $(BUILD) $(TSAN_TESTS)
else
# The fuzz targets (for ctest's short fuzz pass) are built before ctest starts, not inside a test.
test: build
	@if command -v clang++-14 >/dev/null; then FUZZ_JOBS=$(JOBS) scripts/run-fuzz --build-only; fi
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900
endif

run: build
	@scripts/run-sample $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/run-fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz
