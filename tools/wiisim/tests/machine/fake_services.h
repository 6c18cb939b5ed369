// Machine services for device tests: a clock, a little RAM, a halt record.
#pragma once

#include <vector>

#include "devices/device.h"

namespace wiisim {

// Devices reach ram through dma_pointer; tests then inspect ram, written_bytes and halted to see
// what a device did.
struct FakeServices : MachineServices {
    static constexpr uint32_t kRamBase = 0x13f00000;  // the top MiB of MEM2
    Clock clk;
    std::vector<uint8_t> ram = std::vector<uint8_t>(1u << 20);
    HaltReason halted = HaltReason::None;
    uint32_t written_bytes = 0;

    Clock& clock() override { return clk; }
    uint64_t schedule(uint64_t cycle, Clock::Callback cb) override { return clk.schedule(cycle, std::move(cb)); }
    uint8_t* dma_pointer(uint32_t paddr, uint32_t len) override {
        // The first check keeps the subtraction from wrapping, and the 64-bit sum does the same
        // for a large len: offset 0xffff0 with len 0x20 gives 0x100010, past the 0x100000 bytes
        // held, so the result is null.
        if (paddr < kRamBase || uint64_t(paddr - kRamBase) + len > ram.size()) return nullptr;
        return ram.data() + (paddr - kRamBase);
    }
    // Sums lengths over the whole test and ignores the address.
    void dma_written(uint32_t, uint32_t len) override { written_bytes += len; }
    void halt(HaltReason reason) override { halted = reason; }

    // Reads big-endian whatever the host's byte order; all four bytes must lie inside ram.
    uint32_t word(uint32_t paddr) {
        uint8_t* p = dma_pointer(paddr, 4);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    void set_word(uint32_t paddr, uint32_t v) {
        uint8_t* p = dma_pointer(paddr, 4);
        p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
    }
};

}  // namespace wiisim
