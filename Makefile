# The README's commands. `make run` builds and starts VELK; `make test` builds and
# runs every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run build test sanitize tsan bench fmt setup

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/velk $(ARGS)

test:
	@scripts/setup.sh --test
	@scripts/test-deps.sh
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300 $(CTEST_ARGS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_ARGS=-DVELK_SANITIZE=ON

# The C++ tests under ThreadSanitizer; the browser tests are left out (too slow under it).
# ThreadSanitizer sleeps a second at each process exit by default (to let threads
# report); the tests time how fast velk ends, so that sleep is turned off.
tsan:
	@TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp atexit_sleep_ms=0 $$TSAN_OPTIONS" \
		$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_ARGS=-DVELK_TSAN=ON \
		CTEST_ARGS='-E ^e2e_'

bench: build
	@bench/run.sh $(BUILD)

fmt:
	@clang-format -i $$(git ls-files '*.cc' '*.h')

# The fuzz targets under libFuzzer with ASan and UBSan (clang): each in turn for
# FUZZ_RUNS executions (FUZZ_TIME seconds at most each, 0 for no limit), starting
# from its seed corpus copied into build-fuzz/corpus/<target> (beside what earlier runs
# found there; the seeds in fuzz/corpus are never written); crashes go to build-fuzz/crashes
# (a target with a finding stops, the others still run).
# FUZZ_TARGETS picks some ("glob patch"); the default is all of them. A long campaign
# is best run at the lowest priority, e.g. `nice -n 19 make fuzz FUZZ_TARGETS=glob`;
# fuzz/README.md says what a clean run looks like and how to follow up a finding.
FUZZ_RUNS ?= 10000000
FUZZ_TIME ?= 0
# Allocation stacks are kept two frames deep (the allocation and its caller): deeper
# ones through Debian's libraries, built without frame pointers, are garbage, and each
# garbage stack is stored for good (fuzz/README.md, "Keeping the targets fast").
# ASAN_OPTIONS in the environment replaces this.
FUZZ_ASAN_OPTIONS ?= malloc_context_size=2
FUZZ_TARGETS ?= $(notdir $(wildcard fuzz/corpus/*))
FUZZ_CCACHE := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
.PHONY: fuzz
fuzz: setup
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVELK_FUZZ=ON -DVELK_TESTS=OFF $(FUZZ_CCACHE) >/dev/null
	@cmake --build build-fuzz --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@failed=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/crashes/$$t && \
	  cp fuzz/corpus/$$t/* build-fuzz/corpus/$$t/ && \
	  echo "== $$t" && ASAN_OPTIONS="$${ASAN_OPTIONS-$(FUZZ_ASAN_OPTIONS)}" \
	    build-fuzz/fuzz/$${t}_fuzz -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_TIME) \
	    -print_final_stats=1 -artifact_prefix=build-fuzz/crashes/$$t/ build-fuzz/corpus/$$t \
	    || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: findings in:$$failed (see build-fuzz/crashes)"; exit 1; fi
