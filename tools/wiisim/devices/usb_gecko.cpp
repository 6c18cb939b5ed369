/*
 * Answers two-byte exchanges one call per byte: the first byte's high nibble picks the command,
 * and the second call finishes it from kept state.
 */
#include "devices/usb_gecko.h"

namespace wiisim {

uint8_t UsbGecko::exchange(uint8_t out) {
    if (index_ == 0) {
        index_ = 1;
        command_ = out;
        switch (out >> 4) {
        case 0x9: return 0x04;
        case 0xc: return 0x04;  // the host side never back-pressures
        case 0xd:
            if (host_.peek() < 0) return 0x00;
            // Negative means no count is drawn yet for the waiting byte; a drawn 2 hides it for
            // two polls, then 0x04.
            if (unseen_left_ < 0) unseen_left_ = unseen_ ? int(unseen_()) : 0;
            if (unseen_left_ > 0) {
                --unseen_left_;
                return 0x00;
            }
            return 0x04;
        case 0xa: {
            int c = host_.peek();
            if (c < 0) {
                received_ = 0;
                return 0x00;
            }
            host_.pop();
            // Lets the next byte draw its own count.
            unseen_left_ = -1;
            received_ = uint8_t(c);
            return 0x08;
        }
        default: return 0x00;
        }
    }
    index_ = 0;
    switch (command_ >> 4) {
    case 0x9: return 0x70;
    case 0xa: return received_;
    // The data byte straddles both: 0xb4 then 0x10 puts 0x41.
    case 0xb: host_.put(uint8_t((command_ << 4) | (out >> 4))); return 0x00;
    default:  return 0x00;
    }
}

}  // namespace wiisim
