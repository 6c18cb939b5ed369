// Hollywood chipset control registers (0x0d800000 view).
//
//   0x060 SRNPROT   0x7bf opens the RTC chip's SRAM to the PowerPC
//   0x070 bit 0     enables the EXI buses for the PowerPC
//   0x100-0x19f     the control block; 0x194 is the reset register:
//                   clearing bit 0x1 resets the system, bit 0x400 low holds
//                   the disc interface in reset
// Other words of the control block keep what is written to them.
#pragma once

#include <array>

#include "devices/device.h"

namespace wiisim {

class Control : public Device {
public:
    static constexpr uint32_t kBase = 0x0d000000;
    static constexpr uint32_t kSrnprot = 0x060;
    static constexpr uint32_t kExiEnable = 0x070;
    static constexpr uint32_t kBlockStart = 0x100, kBlockEnd = 0x1a0;
    static constexpr uint32_t kResets = 0x194;
    static constexpr uint32_t kResetSystem = 0x1;
    static constexpr uint32_t kResetDisc = 0x400;
    static constexpr uint32_t kSrnprotOpen = 0x7bf;

    explicit Control(MachineServices& machine);

    const char* name() const override { return "control"; }
    uint32_t size() const override { return kBlockEnd; }
    bool decodes(uint32_t offset) const override;
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    bool exi_enabled() const { return exi_enable_ & 1; }
    bool sram_open() const { return srnprot_ == kSrnprotOpen; }
    bool disc_in_reset() const { return !(block_[(kResets - kBlockStart) / 4] & kResetDisc); }

private:
    MachineServices& machine_;
    uint32_t srnprot_ = 0;
    uint32_t exi_enable_ = 0;
    std::array<uint32_t, (kBlockEnd - kBlockStart) / 4> block_{};
};

}  // namespace wiisim
