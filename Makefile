# Orvex top-level build: drives CMake/Ninja for the two build trees.
#   make        build everything (target first: host tests boot its images)
#   make run    build, then boot bootpack in the console model
#   make test   build and run every test through CTest
#   make clean  remove the build trees (downloaded sources stay cached)

BUILD      ?= build
TARGET_DIR := $(BUILD)/target
HOST_DIR   := $(BUILD)/host
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps target host run test clean

all: target host

deps:
	@scripts/install-deps --quiet

$(TARGET_DIR)/build.ninja: | deps
	cmake -S . -B $(TARGET_DIR) $(CMAKE_GEN) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/powerpc-toolchain.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DORVEX_DOWNLOADS=$(CURDIR)/$(BUILD)/downloads

$(HOST_DIR)/build.ninja: | deps
	cmake -S . -B $(HOST_DIR) $(CMAKE_GEN) -DORVEX_TARGET_BUILD=$(CURDIR)/$(TARGET_DIR)

target: deps $(TARGET_DIR)/build.ninja
	cmake --build $(TARGET_DIR) -j $(JOBS)

host: deps target $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR) -j $(JOBS)

run: all
	@scripts/run-wiisim $(BUILD)

test: all
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(TARGET_DIR) $(HOST_DIR)
