# Wraps the CMake build. `make run` starts the desktop; `make test` builds and
# runs every test suite.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench fuzz sanitize sanitize-thread clean

deps:
	bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DQUIB_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Without QUIBOS_HOME the desktop keeps its data in $(BUILD_DIR)/QuibOS.
run: build
	QUIBOS_HOME="$${QUIBOS_HOME:-$(CURDIR)/$(BUILD_DIR)/QuibOS}" ./$(BUILD_DIR)/quibos

# On CI a failed test runs once more before it counts as failed: the
# real-window and page checks drive real X servers and browsers, whose
# timing a loaded machine can upset. The failed run still shows in the output.
CI_RETRY = $(if $(filter true,$(CI)),--repeat until-pass:2)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CI_RETRY)

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@set -e; for b in bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$b"; BUILD_DIR=$(BUILD_DIR) "$$b"; fi; \
	done

fuzz: deps
	bash scripts/fuzz.sh

# The unit tests with AddressSanitizer + UndefinedBehaviorSanitizer in
# build-asan/; ThreadSanitizer over the threaded modules' tests in build-tsan/.
sanitize: deps
	bash scripts/sanitize.sh address $(CI_RETRY)

sanitize-thread: deps
	bash scripts/sanitize.sh thread

clean:
	rm -rf $(BUILD_DIR)
