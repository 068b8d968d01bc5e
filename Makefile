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
tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_ARGS=-DVELK_TSAN=ON \
		CTEST_ARGS='-E ^e2e_'

bench: build
	@bench/run.sh $(BUILD)

fmt:
	@clang-format -i $$(git ls-files '*.cc' '*.h')
