# The two set-up commands of the README, plus the benchmarks.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The fuzz harnesses' own clang build, and how long `make fuzz` runs each of them.
FUZZ_DIR ?= build-fuzz
SECONDS ?= 60

.PHONY: deps configure build run check check-stress bench asan fuzz clean screenshots

deps:
	bash scripts/install-deps $(BUILD_DIR)

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/tavelorin

# A few seconds per fuzz harness catch one that no longer builds or crashes at once.
# Random order and as many test processes as processors, so that a test that leans on another's
# leftovers or on the machine's size shows up here rather than on someone else's machine.
check: build
	cd $(BUILD_DIR) && ctest --output-on-failure --schedule-random -j $(JOBS)
	FUZZ_JOBS=$(JOBS) bash fuzz/run $(FUZZ_DIR) 3

# Not in CI: the whole suite ROUNDS times in random order; names every test that failed even once.
ROUNDS ?= 5
check-stress: build
	bash scripts/check-stress $(BUILD_DIR) $(ROUNDS) $(JOBS)

bench: build
	bash bench/run

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

fuzz: deps
	FUZZ_JOBS=$(JOBS) bash fuzz/run $(FUZZ_DIR) $(SECONDS)

# Light and dark screenshots of the window with a generated 12-picture project, under Xvfb.
screenshots: build
	bash scripts/screenshots $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan $(FUZZ_DIR)
