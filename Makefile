# The two set-up commands of the README, plus the benchmarks.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run check bench asan clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The window arrives with its own work; until then `run` starts the headless command.
run: build
	$(BUILD_DIR)/bin/tavelorin-cli --help

check: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash bench/run

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-asan
