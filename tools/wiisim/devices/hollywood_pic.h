// Hollywood interrupt controller (0x0d800030), cascaded on Flipper line 14.
//
//   0x00 Broadway flags  pending lines for the PowerPC (write 1 to acknowledge)
//   0x04 Broadway mask   lines enabled for the PowerPC
//   0x08 Starlet flags   pending lines for the co-processor
//   0x0c Starlet mask    lines routed to the co-processor
// Lines used on this console: 4-6 USB, 7-8 SD, 10 GPIO (PowerPC side),
// 11 GPIO (Starlet side), 30 IPC.
#pragma once

#include "devices/device.h"
#include "devices/pending_lines.h"

namespace wiisim {

class HollywoodPic : public Device, public InterruptController {
public:
    static constexpr uint32_t kBase = 0x0d000030;
    static constexpr unsigned kGpioBroadwayLine = 10;
    static constexpr unsigned kGpioStarletLine = 11;
    static constexpr unsigned kIpcLine = 30;

    const char* name() const override { return "hollywood-pic"; }
    uint32_t size() const override { return 0x10; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    void set_line(unsigned line, bool level) override;
    // Output into the Flipper controller.
    IrqLine& output() { return output_; }

    uint32_t broadway_mask() const { return mask_; }
    uint32_t starlet_mask() const { return starlet_mask_; }

private:
    void update() { output_.set((broadway_.pending() & mask_) != 0); }

    PendingLines broadway_, starlet_;
    uint32_t mask_ = 0;
    uint32_t starlet_mask_ = 0;
    IrqLine output_;
};

}  // namespace wiisim
