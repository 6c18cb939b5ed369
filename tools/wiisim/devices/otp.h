// One-time-programmable memory (0x0d8001ec): 128 bytes in one bank.
//
//   0x00 control  writing 0x80000000 | bank << 8 | word selects a word
//   0x04 data     the selected word
#pragma once

#include <array>
#include <cstdint>

#include "devices/device.h"

namespace wiisim {

class Otp : public Device {
public:
    static constexpr uint32_t kBase = 0x0d0001ec;
    static constexpr uint32_t kBytes = 128;
    using Image = std::array<uint8_t, kBytes>;

    Otp();  // the fixed default image
    explicit Otp(const Image& image) : image_(image) {}
    static Image default_image();

    const char* name() const override { return "otp"; }
    uint32_t size() const override { return 8; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

private:
    Image image_;
    uint32_t control_ = 0;
    uint32_t data_ = 0;
};

}  // namespace wiisim
