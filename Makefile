# `make run` and `make test` install what is missing, build, and then run the
# server or every test. Other targets: bench, fuzz, soak, format.
SHELL := /bin/bash
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test format clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/vantri

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600

format:
	find src tests bench fuzz tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build

# Benchmarks (bench/README.md): vantri against the reference forwarder and
# nginx on loopback; a full run measures for about 10 minutes and records its table
# in bench/README.md. BENCH_QUICK=1 makes it a smoke run of a few minutes.
.PHONY: bench
bench:
	@bash scripts/install-deps --bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS) --target vantri bench_loadgen bench_reference_forwarder bench_tools_test
	ctest --test-dir build/bench --output-on-failure --timeout 300 -L bench
	python3 bench/run.py --build-dir build/bench $(if $(filter 1,$(BENCH_QUICK)),--quick,--update-readme)
