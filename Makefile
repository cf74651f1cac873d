# Two commands set everything up on a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
ifeq ($(SANITIZE),1)
BUILD      := build-asan
CMAKE_ARGS += -DTARVEL_SANITIZE=ON
endif

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900

run: build
	@scripts/run-sample $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

clean:
	rm -rf build build-asan
