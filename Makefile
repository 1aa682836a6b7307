# Entry points: `make run` builds the tool (Release) and runs it on its bundled example;
# `make test` builds Debug with sanitizers and runs every test.
BUILD_DEBUG   ?= build/debug
BUILD_RELEASE ?= build/release
BUILD_BENCH   ?= build/bench
JOBS          ?= $(shell nproc)
CMAKE_GEN     ?= -G Ninja
ARGS          ?= phase --example

.PHONY: all run test deps format format-check release debug bench clean

all: release

deps:
	@bash scripts/install-deps

release: deps
	cmake -S . -B $(BUILD_RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DVANTOR_EXCHANGE_BUILD_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

debug: deps
	cmake -S . -B $(BUILD_DEBUG) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DVANTOR_EXCHANGE_WERROR=ON -DVANTOR_EXCHANGE_SANITIZE=ON
	cmake --build $(BUILD_DEBUG) -j $(JOBS)

run: release
	$(BUILD_RELEASE)/tools/vantor-exchange/vantor-exchange $(ARGS)

test: deps format-check debug
	ctest --test-dir $(BUILD_DEBUG) --output-on-failure -j $(JOBS)

format-check:
	@bash scripts/check-format

format:
	@git ls-files '*.cpp' '*.hpp' | xargs -r clang-format -i

# Benchmarks (Release, own build tree); BENCH_ARGS passes options to Google Benchmark.
BENCH_ARGS    ?= --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
# The full-board goals (scripts/full-board-goals: all-to-all among 1472 tiles, minutes and a few
# GB) run after the benchmarks, except in CI (CI=true); BOARD_GOALS=skip leaves them out,
# BOARD_GOALS_ARGS=--optimized adds the optimized order's memory.
BOARD_GOALS   ?= $(if $(filter true,$(CI)),skip,run)
BOARD_GOALS_ARGS ?=
# Before them, except in CI, the timeline page of all-to-all among 512 tiles (16 MB) is loaded in
# headless Chromium (bench/timeline_load.py: wall time and peak memory, a few seconds;
# a notice without Chromium); TIMELINE_LOAD=skip leaves it out.
TIMELINE_LOAD ?= $(if $(filter true,$(CI)),skip,run)
bench: deps
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DVANTOR_EXCHANGE_BUILD_BENCH=ON -DVANTOR_EXCHANGE_BUILD_TESTS=OFF
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	$(BUILD_BENCH)/bench/vantor-exchange-bench $(BENCH_ARGS)
	$(if $(filter run,$(TIMELINE_LOAD)),python3 bench/timeline_load.py \
	  --tool $(BUILD_BENCH)/tools/vantor-exchange/vantor-exchange --work $(BUILD_BENCH)/timeline-load)
	$(if $(filter run,$(BOARD_GOALS)),python3 scripts/full-board-goals \
	  --tool $(BUILD_BENCH)/tools/vantor-exchange/vantor-exchange \
	  --timing $(BUILD_BENCH)/bench/vantor-exchange-board-timing --work $(BUILD_BENCH)/full-board \
	  $(BOARD_GOALS_ARGS))

clean:
	rm -rf build

# Quality gates: the exhaustive decoder (all 2^32 words, Release) and the libFuzzer harnesses
# (clang-19; FUZZ_SECONDS per harness).
FUZZ_SECONDS ?= 20
BUILD_ASSERTIONS ?= build/assertions
.PHONY: exhaustive-decode fuzz test-assertions
exhaustive-decode: deps
	cmake -S tools/exhaustive-decode -B build/exhaustive-decode $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/exhaustive-decode -j $(JOBS)
	build/exhaustive-decode/exhaustive-decode $(EXHAUSTIVE_ARGS)

fuzz:
	@VANTOR_WITH_FUZZ=1 bash scripts/install-deps
	bash fuzz/run $(FUZZ_SECONDS)

# The test suite once more, optimised, with the standard library's own checks enabled (the
# installed-package test is left to `make test`: it does not depend on the build flags).
test-assertions: deps
	cmake -S . -B $(BUILD_ASSERTIONS) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
	cmake --build $(BUILD_ASSERTIONS) -j $(JOBS)
	ctest --test-dir $(BUILD_ASSERTIONS) --output-on-failure -j $(JOBS) -LE package
