#include "devices/otp.h"

namespace wiisim {

Otp::Image Otp::default_image() {
    // A recognisable, fixed pattern: every run sees the same machine.
    Image image{};
    for (uint32_t i = 0; i < kBytes; ++i) image[i] = uint8_t(i * 0x1d + 0x5a);
    return image;
}

Otp::Otp() : image_(default_image()) {}

uint32_t Otp::read32(uint32_t offset) {
    return offset == 0 ? control_ : data_;
}

void Otp::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    if (offset != 0) return;  // the data register is read-only
    merge_lanes(control_, value, lanes);
    if (!(control_ & 0x80000000)) return;
    uint32_t bank = (control_ >> 8) & 0xff;
    uint32_t word = control_ & 0x1f;
    data_ = 0;
    if (bank == 0) {
        const uint8_t* p = &image_[word * 4];
        data_ = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
}

}  // namespace wiisim
