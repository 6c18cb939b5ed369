# Orvex top-level build: drives CMake/Ninja for the two build trees.
#   make        build everything (target first: host tests boot its images)
#   make run    build what it boots (the wrapper, the kernel with the
#               shell's archive, the console model) and boot bootpack in it
#   make test   build and run every test through CTest
#   make sd-reset  make the SD card of `make run` (build/sd.img) afresh
#   make clean  remove the build trees (the downloads, the SD card and the
#               clock of `make run` stay)

BUILD      ?= build
TARGET_DIR := $(BUILD)/target
HOST_DIR   := $(BUILD)/host
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps target host run run-build test clean sd-reset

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

# The SD card of `make run` is made once and kept: what the guest writes
# on it stays across runs.
SD_CARD := $(BUILD)/sd.img
$(SD_CARD): | deps
	scripts/make-sd-card $@

# Only what the boot needs: the test kernels, the test programs and the
# model's tests wait for `make` or `make test`.
run-build: deps $(TARGET_DIR)/build.ninja $(HOST_DIR)/build.ninja
	cmake --build $(TARGET_DIR) -j $(JOBS) --target bootpack
	cmake --build $(HOST_DIR) -j $(JOBS) --target wiisim

run: run-build $(SD_CARD)
	@RUN_SD_CARD=$(SD_CARD) RUN_RTC_FILE=$(BUILD)/rtc.state scripts/run-wiisim $(BUILD)

sd-reset: | deps
	rm -f $(SD_CARD)
	scripts/make-sd-card $(SD_CARD)

# After the tests, every boot log they saved is read for a user copy the
# kernel made where no page fault could be served; it is read also when a
# test failed, and either failure fails the target.
test: all
	@touch $(HOST_DIR)/.test-start
	@status=0; \
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS) || status=1; \
	python3 tests/harness/copy_context.py --scan $(HOST_DIR) $(HOST_DIR)/.test-start $(TARGET_DIR)/orvimage.map || status=1; \
	exit $$status

clean:
	rm -rf $(TARGET_DIR) $(HOST_DIR)
