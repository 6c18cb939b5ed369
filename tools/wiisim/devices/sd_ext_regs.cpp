/*
 * Keeps three 512-byte register pages and serves them by packed address. Reads and writes both
 * resolve the address through page(), so an address without a register fails the same way in each.
 * The general page is filled once at construction, while power_cycle() resets the other two. Hooks
 * run inside write(), before it returns.
 */
#include "devices/sd_ext_regs.h"

namespace wiisim {

namespace {

void put16(std::array<uint8_t, 512>& a, unsigned at, uint16_t v) {
    a[at] = uint8_t(v);
    a[at + 1] = uint8_t(v >> 8);
}

void put32(std::array<uint8_t, 512>& a, unsigned at, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) a[at + i] = uint8_t(v >> (8 * i));
}

// An extension descriptor: standard function code, next descriptor, one
// register set at page 0, offset 0 of function `fno`.
void descriptor(std::array<uint8_t, 512>& a, unsigned at, uint16_t code, uint16_t next, unsigned fno) {
    put16(a, at, code);
    put16(a, at + 40, next);
    a[at + 42] = 1;
    // Page and offset are 0, so only the function field is set: function 2 gives 0x00080000,
    // stored as 00 00 08 00.
    put32(a, at + 44, uint32_t(fno) << 18);
}

}  // namespace

SdExtRegisters::SdExtRegisters() {
    put16(general_, 0, 0);    // revision
    put16(general_, 2, 112);  // length
    general_[4] = 2;          // extensions
    descriptor(general_, 16, 1, 64, kPowerFno);
    descriptor(general_, 64, 2, 0, kPerfFno);
    power_cycle();
}

void SdExtRegisters::power_cycle() {
    power_ = {};
    power_[1] = 0x10;  // power-off notification
    perf_ = {};
    perf_[4] = 0x01;   // a cache
}

std::array<uint8_t, 512>* SdExtRegisters::page(unsigned fno, unsigned pg) {
    if (pg != 0) return nullptr;
    switch (fno) {
    case 0: return &general_;
    case kPowerFno: return &power_;
    case kPerfFno: return &perf_;
    default: return nullptr;
    }
}

std::vector<uint8_t> SdExtRegisters::read(uint32_t arg) const {
    unsigned fno = (arg >> 27) & 0xf, pg = (arg >> 18) & 0x1ff, offset = (arg >> 9) & 0x1ff, len = (arg & 0x1ff) + 1;
    const auto* reg = const_cast<SdExtRegisters*>(this)->page(fno, pg);
    if (!reg) return {};
    std::vector<uint8_t> block(512, 0);
    // The length is 1 to 512, and a range running past the page is cut, not wrapped: offset 510
    // with length 4 copies two bytes and leaves zeros.
    for (unsigned i = 0; i < len && offset + i < 512; ++i) block[i] = (*reg)[offset + i];
    return block;
}

bool SdExtRegisters::write(uint32_t arg, uint8_t value) {
    unsigned fno = (arg >> 27) & 0xf, pg = (arg >> 18) & 0x1ff, offset = (arg >> 9) & 0x1ff;
    // Function 0 can be read but refuses every write.
    if (!page(fno, pg) || fno == 0) return false;
    if (fno == kPowerFno && offset == 2) {
        if (value & 1) {
            power_[1] |= 0x01;  // ready for power-off at once
            trace("sd: power-off notification");
        }
        power_[2] = value;
    } else if (fno == kPerfFno && offset == kCacheEnable) {
        bool was = cache_on();
        perf_[kCacheEnable] = value & 1;
        // The bit is stored before the hook runs, so cache_on() already gives the new state there;
        // writing the same value again calls nothing.
        if (cache_on() != was) {
            if (cache_hook_) cache_hook_(cache_on());
            trace(std::string("sd: cache ") + (cache_on() ? "on" : "off"));
        }
    } else if (fno == kPerfFno && offset == kCacheFlush) {
        if (value & 1) {
            ++flushes_;
            if (flush_hook_) flush_hook_();
            trace("sd: cache flush");
        }
        perf_[kCacheFlush] = 0;  // done by the time the busy ends
    }
    // Other offsets of a writable page are accepted too, but change nothing.
    return true;
}

}  // namespace wiisim
