// Pending bits of a level-sensitive interrupt controller.
//
// A pending bit is set while its input line is asserted; writing a one to
// acknowledge clears it, but a line that is still asserted sets it again at
// once.  This is what lets drivers acknowledge before or after they quiet the
// device without losing or inventing interrupts.
#pragma once

#include <cstdint>

namespace wiisim {

class PendingLines {
public:
    void set_line(unsigned line, bool level) {
        if (line >= 32) return;
        uint32_t bit = 1u << line;
        levels_ = level ? levels_ | bit : levels_ & ~bit;
        pending_ |= levels_;
    }
    void acknowledge(uint32_t bits) { pending_ = (pending_ & ~bits) | levels_; }
    uint32_t pending() const { return pending_; }
    uint32_t levels() const { return levels_; }

private:
    uint32_t levels_ = 0;
    uint32_t pending_ = 0;
};

}  // namespace wiisim
