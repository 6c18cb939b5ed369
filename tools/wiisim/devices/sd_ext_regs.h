// The extension registers of an SD card (SD 4.x), read with CMD48 and
// written with CMD49 (--sd-ext): the card's SCR then offers them (SD_SPEC4
// and the CMD48/49 bit of CMD_SUPPORT).
//
// Addresses are function number, page and byte offset (CMD48/CMD49
// argument bits 30-27, 26-18 and 17-9; CMD48 has the length - 1 in bits
// 8-0).  Function 0 page 0 is the general information: revision 0, its
// length, two extensions, and their descriptors at bytes 16 and 64
// (standard function code, next descriptor's offset at +40, one register
// set at +42, register address at +44: offset bits 0-8, page 9-16,
// function 18-21), all little endian:
//   function 1: power management. Byte 0 revision 0; byte 1 bit 4
//     power-off notification supported, bit 0 ready for power-off (set once
//     a notification was taken); byte 2 the notification control (write 1).
//   function 2: performance enhancement. Byte 4 bit 0 a cache; byte 260
//     cache enable (write 1, reads back what was written), byte 261 cache
//     flush (write 1; reads back 0 once the flush is done).
// A write is the first byte of the one 512-byte block after CMD49.  A
// power cycle turns the cache off and clears the notification.  The events
// (cache on, flush, notification) go to the device trace.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wiisim {

class SdExtRegisters {
public:
    static constexpr unsigned kPowerFno = 1, kPerfFno = 2;
    static constexpr unsigned kCacheEnable = 260, kCacheFlush = 261;

    SdExtRegisters();

    // CMD48: the 512-byte block the card sends (the register's bytes from
    // the offset for the length asked for, zeros after them); empty for an
    // address that holds no register.
    std::vector<uint8_t> read(uint32_t arg) const;
    // CMD49's block: false for an address that holds no register.
    bool write(uint32_t arg, uint8_t value);
    void power_cycle();

    bool cache_on() const { return perf_[kCacheEnable] & 1; }
    bool power_off_notified() const { return power_[1] & 1; }
    unsigned flushes() const { return flushes_; }
    // Called at each cache flush the host asks for (a volatile cache of the
    // card's writes hooks in here).
    void set_flush_hook(std::function<void()> hook) { flush_hook_ = std::move(hook); }
    // Called when the host turns the cache on or off (and off at a power
    // cycle): the card's volatile cache follows the enable bit.
    void set_cache_hook(std::function<void(bool)> hook) { cache_hook_ = std::move(hook); }
    void set_trace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

private:
    std::array<uint8_t, 512>* page(unsigned fno, unsigned page);
    void trace(const std::string& line) const {
        if (trace_) trace_(line);
    }

    std::array<uint8_t, 512> general_{}, power_{}, perf_{};
    unsigned flushes_ = 0;
    std::function<void()> flush_hook_;
    std::function<void(bool)> cache_hook_;
    std::function<void(const std::string&)> trace_;
};

}  // namespace wiisim
