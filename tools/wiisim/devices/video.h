// Video interface (0x0c002000, Flipper line 8).
//
// Registers are big-endian; the 16-bit ones share words (0x00 timing and
// 0x02 the display configuration DCR, 0x48 width and 0x4a scaling, ...).
// What the model does with them:
//   DCR (0x02)   bit 0 enable, bit 1 reset (clears the display interrupts'
//                status), bit 2 progressive, bits 8-9 format (1 = PAL:
//                625 lines at 50 fields a second, else 525 at 59.94)
//   0x00         bits 4-13: active lines per field
//   0x1c / 0x24  top / bottom field address: with bit 28 set the address
//                is (bits 0-23) << 5, else bits 0-23 as they are
//   0x30-0x3c    display interrupts 0-3: bit 31 status (written 0: cleared),
//                bit 28 enable, bits 16-25 line, bits 0-9 position; the
//                status is raised at that line of every field while the
//                display is enabled, and the interrupt line is high while
//                an enabled interrupt's status is set
//   0x48         bits 8-15 picture width in 16-pixel units, bits 0-7 fetch
//                stride of a field line in 32-byte units
//   0x6e         bit 0: a progressive-capable cable (an option)
// At power-on DCR holds the television standard's format (--tv).
// Everything else is kept as written and read back.
//
// The picture: with the display enabled, an interlaced frame is the top
// field's lines (from the top address, one fetch stride apart) on the even
// frame lines and the bottom field's on the odd ones; progressive scans
// the active lines from the top address.  The buffer is YUV 4:2:2 (Y0 Cb
// Y1 Cr for each pair of pixels); the conversion to RGB is
//   C = Y - 16, D = Cb - 128, E = Cr - 128
//   R = (298 C + 409 E + 128) >> 8
//   G = (298 C - 100 D - 208 E + 128) >> 8
//   B = (298 C + 516 D + 128) >> 8      (each clamped to 0..255)
// A disabled display is a black picture of the last size.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "devices/device.h"

namespace wiisim {

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width x height x 3
};

class Video : public Device {
public:
    static constexpr uint32_t kBase = 0x0c002000;
    static constexpr unsigned kFlipperLine = 8;
    static constexpr uint16_t kInitialVtr = 0x0f06;        // 240 active lines
    static constexpr uint32_t kInitialVto = 0x00030018;    // odd field
    static constexpr uint32_t kInitialVte = 0x00020019;    // even field

    explicit Video(MachineServices& m);
    const char* name() const override { return "vi"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read32(uint32_t offset) override { return regs_[offset / 4]; }
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;
    uint16_t read16(uint32_t offset) const {
        uint32_t w = regs_[offset / 4];
        return offset & 2 ? uint16_t(w) : uint16_t(w >> 16);
    }
    uint32_t word(uint32_t offset) const { return regs_[offset / 4]; }

    IrqLine& irq() { return irq_; }
    void set_cable(bool progressive_capable);
    // The format the console's loader leaves in DCR bits 8-9 (1 = PAL).
    void set_pal(bool pal);
    // The picture the television shows now.
    Picture scan_out();
    // Fields started since power-on.
    uint64_t fields() const { return fields_; }
    // Every register write, for traces ("vi: 0xNN <- 0x...").
    void set_trace(std::function<void(const std::string&)> t) { trace_ = std::move(t); }

private:
    bool enabled() const { return read16(0x02) & 1; }
    bool pal() const { return ((read16(0x02) >> 8) & 3) == 1; }
    void update_irq();
    void maybe_start();
    void field_start();
    void raise(unsigned n);

    MachineServices& m_;
    IrqLine irq_;
    std::array<uint32_t, 0x40> regs_{};
    bool running_ = false;
    uint64_t fields_ = 0;
    unsigned last_w_ = 640, last_h_ = 480;
    std::function<void(const std::string&)> trace_;
};

// Writes a picture as an RGB PNG file; false on a host error.
bool write_png(const std::string& path, const Picture& p);

}  // namespace wiisim
