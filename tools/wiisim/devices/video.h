// Video interface (0x0c002000): a register file for now.
//
// It keeps what is written and starts with the timing the console's loader
// leaves behind (an NTSC field of 240 active lines), so the boot wrapper's
// blanking sequence has something to work on.  The picture itself comes with
// the frame-buffer model.
#pragma once

#include <array>

#include "devices/device.h"

namespace wiisim {

class Video : public Device {
public:
    static constexpr uint32_t kBase = 0x0c002000;
    static constexpr uint16_t kInitialVtr = 0x0f06;        // 240 active lines
    static constexpr uint32_t kInitialVto = 0x00030018;    // odd field
    static constexpr uint32_t kInitialVte = 0x00020019;    // even field

    Video();
    const char* name() const override { return "vi"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read32(uint32_t offset) override { return regs_[offset / 4]; }
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override {
        merge_lanes(regs_[offset / 4], value, lanes);
    }
    uint16_t read16(uint32_t offset) const {
        uint32_t w = regs_[offset / 4];
        return offset & 2 ? uint16_t(w) : uint16_t(w >> 16);
    }
    uint32_t word(uint32_t offset) const { return regs_[offset / 4]; }

private:
    std::array<uint32_t, 0x40> regs_{};
};

}  // namespace wiisim
