# The two set-up commands of the README, plus the benchmarks.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The fuzz harnesses' own clang build, and how long `make fuzz` runs each of them.
FUZZ_DIR ?= build-fuzz
SECONDS ?= 60

.PHONY: deps configure build run check bench asan fuzz clean screenshots

deps:
	bash scripts/install-deps $(BUILD_DIR)

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/tavelorin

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

# Light and dark screenshots of the window with a generated 12-picture project, under Xvfb.
screenshots: build
	bash scripts/screenshots $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan $(FUZZ_DIR)
