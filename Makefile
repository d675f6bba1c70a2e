# The two set-up commands of the README, plus the benchmarks.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run check bench asan clean screenshots

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/tavelorin

check: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash bench/run

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Light and dark screenshots of the window with a generated 12-picture project, under Xvfb.
screenshots: build
	bash scripts/screenshots $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan
