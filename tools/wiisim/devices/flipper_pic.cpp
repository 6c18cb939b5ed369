#include "devices/flipper_pic.h"

namespace wiisim {

uint32_t FlipperPic::read32(uint32_t offset) {
    if (offset == 0x00)
        return (lines_.pending() & ~kResetSwitchLevel) | (reset_pressed_ ? 0 : kResetSwitchLevel);
    return mask_;
}

void FlipperPic::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    if (offset == 0x00)
        lines_.acknowledge(value & lanes & ~kResetSwitchLevel);
    else
        merge_lanes(mask_, value, lanes);
    update();
}

void FlipperPic::set_line(unsigned line, bool level) {
    if (line == 16) return;  // that bit is the reset switch's level
    lines_.set_line(line, level);
    update();
}

void FlipperPic::set_reset_switch(bool pressed) {
    if (pressed == reset_pressed_) return;
    reset_pressed_ = pressed;
    // The switch interrupt is an edge: pulse the line so it latches once.
    lines_.set_line(kResetSwitchLine, true);
    lines_.set_line(kResetSwitchLine, false);
    update();
}

void FlipperPic::update() {
    bool level = (lines_.pending() & mask_ & ~kResetSwitchLevel) != 0;
    if (level == asserted_) return;
    asserted_ = level;
    if (output_) output_(level);
}

}  // namespace wiisim
