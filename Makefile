# `make run` installs what is missing, builds the server with its page and
# runs it; `make test` installs what is missing, builds every tree and runs
# every test (scripts/run-tests). Other targets: package, bench, fuzz, soak,
# format.
SHELL := /bin/bash
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

.PHONY: all deps deps-test server build run test check-release package format clean

all: build

# What building and running the server needs; deps-test adds what the tests
# and the package need (browser, Redis, clang and its sanitizers, dpkg tools).
deps:
	@bash scripts/install-deps
deps-test:
	@bash scripts/install-deps --test

# The server and its embedded page, and nothing else.
server: deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vantri

run: server
	$(BUILD_DIR)/src/vantri

# Everything of the release tree: the server, the tools and every test.
build: deps-test
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test:
	@bash scripts/run-tests

# The release tree's tests, on a tree that `make build` made.
check-release:
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600 -LE soak

# The Debian package build/vantri_<version>_<arch>.deb: the server, its
# systemd unit and the README (cmake/VantriPackage.cmake).
package: build
	rm -rf $(BUILD_DIR)/package
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)/package
	cp -v $(BUILD_DIR)/package/vantri_*.deb build/

format:
	find src tests bench fuzz tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build

# Sanitizer builds, fuzzing and the soak (presets in CMakePresets.json).
# ASan+UBSan: every unit and black-box test, then each fuzz target for
# FUZZ_SECONDS. TSan: the tests that exercise the server's threads. The server
# processes that black-box tests start are built the same way; every report,
# theirs included, is written under SAN_LOGS and fails the run. Sanitizer
# trees carry line tables only (-gline-tables-only, CMakePresets.json): the
# reports still give file and line, and the trees compile 10-15 % faster.
.PHONY: test-asan test-tsan build-asan build-tsan check-asan check-tsan fuzz soak
ASAN_DIR ?= build/asan
TSAN_DIR ?= build/tsan
FUZZ_DIR ?= build/fuzz
SAN_LOGS ?= $(CURDIR)/build/sanitizer-logs
FUZZ_SECONDS ?= 45
FUZZ_LONG_SECONDS ?= 600
SOAK_SECONDS ?= 600
SOAK_CLIENTS ?= 2000
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$(SAN_LOGS)/$(1)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_LOGS)/$(1)/ubsan \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(SAN_LOGS)/$(1)/tsan:suppressions=$(CURDIR)/tests/sanitizer/tsan.supp
# Fails when a sanitizer wrote any report, and shows them.
SAN_CHECK = if compgen -G '$(SAN_LOGS)/$(1)/*' >/dev/null; then \
	  echo "sanitizer reports in $(SAN_LOGS)/$(1):"; cat $(SAN_LOGS)/$(1)/*; exit 1; fi
# The tests that exercise the server's threads, and the targets that hold them.
TSAN_TESTS ?= ^(RealmTest|QueueLimitsTest|ClientTest|MessageHandlerTest|MessageHandlerPartsTest|SignallingCore[A-Za-z]*Test|ExpirySweepTest|LivenessSweepTest|PeriodicSweepTest|Emitter|SignallingTest|LifecycleTest|WebSocketAbuse|FloodAbuse|StopUnderLoad|TlsTest|PlainAndTls/ClosingTest|LaneTest|LaneTlsTest|ClusterTest)\.
TSAN_TARGETS ?= vantri signalling_unit_tests server_blackbox_tests abuse_blackbox_tests cluster_blackbox_tests

# test-asan and test-tsan build their tree and run its tests; `make test` runs
# the two halves apart (build-*, check-*) so a tree compiles while another
# tree's tests run.
test-asan: build-asan
	@$(MAKE) --no-print-directory check-asan
test-tsan: build-tsan
	@$(MAKE) --no-print-directory check-tsan

build-asan: deps-test
	cmake --preset asan -B $(ASAN_DIR) -DVANTRI_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The fuzz targets run after the tests, one per core: each is a single
# process that keeps a core busy for FUZZ_SECONDS.
check-asan:
	rm -rf $(SAN_LOGS)/asan && mkdir -p $(SAN_LOGS)/asan
	$(call SAN_ENV,asan) ctest --test-dir $(ASAN_DIR) --output-on-failure --timeout 900 -L 'unit|blackbox' -LE 'e2e|soak'; \
	  rc=$$?; \
	  $(call SAN_ENV,asan) ctest --test-dir $(ASAN_DIR) --output-on-failure --timeout 900 -L fuzz -j $(JOBS) || rc=1; \
	  $(call SAN_CHECK,asan); exit $$rc

build-tsan: deps-test
	cmake --preset tsan -B $(TSAN_DIR) >/dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)

check-tsan:
	rm -rf $(SAN_LOGS)/tsan && mkdir -p $(SAN_LOGS)/tsan
	$(call SAN_ENV,tsan) ctest --test-dir $(TSAN_DIR) --output-on-failure --timeout 900 -L 'unit|blackbox' -LE 'e2e|soak' -R '$(TSAN_TESTS)'; \
	  rc=$$?; $(call SAN_CHECK,tsan); exit $$rc

fuzz: deps-test
	cmake --preset fuzz -B $(FUZZ_DIR) -DVANTRI_FUZZ_SECONDS=$(FUZZ_LONG_SECONDS) >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	rm -rf $(SAN_LOGS)/fuzz && mkdir -p $(SAN_LOGS)/fuzz
	$(call SAN_ENV,fuzz) ctest --test-dir $(FUZZ_DIR) --output-on-failure --timeout $$(( $(FUZZ_LONG_SECONDS) + 300 )) -L fuzz; \
	  rc=$$?; $(call SAN_CHECK,fuzz); exit $$rc

soak: build
	VANTRI_SOAK_SECONDS=$(SOAK_SECONDS) VANTRI_SOAK_CLIENTS=$(SOAK_CLIENTS) \
	  ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout $$(( $(SOAK_SECONDS) + 600 )) -L soak

# Benchmarks (bench/README.md): vantri against the reference forwarder and
# nginx on loopback; a full run measures for about 12 minutes and records its table
# in bench/README.md. BENCH_QUICK=1 makes it a smoke run of a few minutes.
.PHONY: bench
bench:
	@bash scripts/install-deps --bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRI_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS) --target vantri bench_loadgen bench_reference_forwarder bench_tools_test
	ctest --test-dir build/bench --output-on-failure --timeout 300 -L bench
	python3 bench/run.py --build-dir build/bench $(if $(filter 1,$(BENCH_QUICK)),--quick,--update-readme)

# Transfer bench (bench/transfer/): two headless Chromium browsers in a
# loopback-only network namespace; the raw data channel against the transfer
# engine, MB/s and each browser's memory. A full run (50 MB, 200 MB, 1 GB)
# takes about 10 minutes and rewrites its table in bench/README.md;
# BENCH_QUICK=1 sends 20 MB only and leaves the file alone.
# BENCH_TRANSFER_ARGS passes more options (e.g. "--tune --sizes 200").
.PHONY: bench-transfer
bench-transfer: build
	@bash scripts/install-deps --bench
	bash bench/transfer/run.sh $(BUILD_DIR)/src/vantri build/bench-transfer \
	  $(if $(filter 1,$(BENCH_QUICK)),--quick,--readme bench/README.md) $(BENCH_TRANSFER_ARGS)
