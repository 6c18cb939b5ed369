/*
 * Keeps a few registers as plain stored words, merged lane by lane on a write. The one write with
 * an effect beyond storage takes the system reset bit from one to zero, which asks the machine to
 * restart.
 */
#include "devices/control.h"

namespace wiisim {

Control::Control(MachineServices& machine) : machine_(machine) {
    block_[(kResets - kBlockStart) / 4] = 0xffffffff;  // nothing held in reset
}

bool Control::decodes(uint32_t offset) const {
    return offset == kSrnprot || offset == kExiEnable ||
           (offset >= kBlockStart && offset < kBlockEnd);
}

uint32_t Control::read32(uint32_t offset) {
    if (offset == kSrnprot) return srnprot_;
    if (offset == kExiEnable) return exi_enable_;
    return block_[(offset - kBlockStart) / 4];
}

void Control::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    if (offset == kSrnprot) {
        merge_lanes(srnprot_, value, lanes);
        return;
    }
    if (offset == kExiEnable) {
        merge_lanes(exi_enable_, value, lanes);
        return;
    }
    uint32_t& reg = block_[(offset - kBlockStart) / 4];
    uint32_t old = reg;
    merge_lanes(reg, value, lanes);
    // Compares the word before and after the merge, so storing zero again while the bit is already
    // low asks for no second restart.
    if (offset == kResets && (old & kResetSystem) && !(reg & kResetSystem)) {
        machine_.trace("control: system reset");
        machine_.halt(HaltReason::Restart);
    }
}

}  // namespace wiisim
