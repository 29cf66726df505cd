# Thin wrapper over scripts/setup, CMake and CTest.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache keys on paths relative to the checkout, so a fresh clone in another folder still hits.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all setup configure build test demo bench clean

all: build

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKAVREL_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && KAVREL_JOBS=$(JOBS) ctest --output-on-failure -j $(JOBS)

# The example project translated, built from its shards against the test runtime, run, and compared
# with the QEMU run of the same program. Builds only the kavrel executable and the libraries it needs.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kavrel kavrel_image kavrel_core
	KAVREL_BUILD_DIR="$(abspath $(BUILD_DIR))" KAVREL_JOBS=$(JOBS) python3 scripts/demo "$(abspath $(BUILD_DIR))/demo"

bench: build
	bash scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan
