# The README's commands. `make run` builds and starts VELK; `make test` builds and
# runs every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run build test sanitize bench fmt setup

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
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_ARGS=-DVELK_SANITIZE=ON

bench: build
	@bench/run.sh $(BUILD)

fmt:
	@clang-format -i $$(git ls-files '*.cc' '*.h')
