// Flipper processor-interface interrupt controller (0x0c003000).
//
//   0x00 cause  bit n: line n pending (write 1 to acknowledge); bit 16 is the
//               level of the reset switch (1 = released), not an interrupt
//   0x04 mask   bit n: line n enabled
// The controller drives the processor's single external-interrupt input.
// Line 1 is the reset switch, latched on every change of the switch; line 14
// is the Hollywood controller's cascade.
#pragma once

#include <functional>

#include "devices/device.h"
#include "devices/pending_lines.h"

namespace wiisim {

class FlipperPic : public Device, public InterruptController {
public:
    static constexpr uint32_t kBase = 0x0c003000;
    static constexpr unsigned kResetSwitchLine = 1;
    static constexpr unsigned kHollywoodLine = 14;
    static constexpr uint32_t kResetSwitchLevel = 0x10000;

    // `output` receives the level of the processor's interrupt input.
    explicit FlipperPic(std::function<void(bool)> output) : output_(std::move(output)) {}

    const char* name() const override { return "flipper-pic"; }
    uint32_t size() const override { return 0x100; }
    bool decodes(uint32_t offset) const override { return offset < 8; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    void set_line(unsigned line, bool level) override;
    void set_reset_switch(bool pressed);

    uint32_t cause() const { return lines_.pending(); }
    uint32_t mask() const { return mask_; }
    bool output() const { return asserted_; }

private:
    void update();

    std::function<void(bool)> output_;
    PendingLines lines_;
    uint32_t mask_ = 0;
    bool reset_pressed_ = false;
    bool asserted_ = false;
};

}  // namespace wiisim
