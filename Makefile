# The two set-up commands of the README, plus the benchmarks.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The fuzz harnesses' own clang build, and how long `make fuzz` runs each of them.
FUZZ_DIR ?= build-fuzz
SECONDS ?= 60

.PHONY: deps configure build run check bench asan fuzz clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The window arrives with its own work; until then `run` starts the headless command.
run: build
	$(BUILD_DIR)/bin/tavelorin-cli --help

# A few seconds per fuzz harness catch one that no longer builds or crashes at once.
check: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	FUZZ_JOBS=$(JOBS) bash fuzz/run $(FUZZ_DIR) 3

bench: build
	bash bench/run

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

fuzz: deps
	FUZZ_JOBS=$(JOBS) bash fuzz/run $(FUZZ_DIR) $(SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-asan $(FUZZ_DIR)
