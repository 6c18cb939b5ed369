/*
 * Feeds each input line into two pending sets, one per processor, and redrives the output from the
 * Broadway set and its mask after every register write or line change.
 */
#include "devices/hollywood_pic.h"

namespace wiisim {

uint32_t HollywoodPic::read32(uint32_t offset) {
    switch (offset) {
    case 0x00: return broadway_.pending();
    case 0x04: return mask_;
    case 0x08: return starlet_.pending();
    default:   return starlet_mask_;
    }
}

void HollywoodPic::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    switch (offset) {
    // Byte lanes the store did not touch are zeroed, so they acknowledge nothing.
    case 0x00: broadway_.acknowledge(value & lanes); break;
    case 0x04: merge_lanes(mask_, value, lanes); break;
    case 0x08: starlet_.acknowledge(value & lanes); break;
    default:   merge_lanes(starlet_mask_, value, lanes); break;
    }
    update();
}

void HollywoodPic::set_line(unsigned line, bool level) {
    broadway_.set_line(line, level);
    starlet_.set_line(line, level);
    update();
}

}  // namespace wiisim
