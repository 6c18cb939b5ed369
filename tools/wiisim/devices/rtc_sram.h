// The mask ROM / RTC / SRAM chip on EXI channel 0, chip select 1.
//
// A transaction starts with a 32-bit command, most significant byte first:
// bit 31 write, bits 30-8 the register.  Data words follow, four bytes per
// register, the register advancing after each.  A command whose first two
// bytes are zero reads the chip's EXI ID instead.
//   0x200000          counter: seconds, runs with virtual time
//   0x200001-0x200010 SRAM, 16 words (word 3, register 0x200004, holds the
//                     bias from the counter's epoch to 1970); reads as zero
//                     and ignores writes unless SRNPROT is open
//   0x204000, 0x210000-0x210001, 0x21000d   plain storage
//   0x210004-0x210007 read-only, zero
//   0x21000c          control 0: 0x800 power was unstable, 0x200 battery low
//                     (set from the front end: --rtc-control0)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "devices/exi.h"

namespace wiisim {

class RtcSram : public ExiPeripheral {
public:
    static constexpr uint32_t kExiId = 0xfffff308;
    static constexpr uint32_t kCounter = 0x200000;
    static constexpr uint32_t kSramFirst = 0x200001, kSramLast = 0x200010;
    static constexpr uint32_t kBiasRegister = 0x200004;
    static constexpr uint32_t kControl0 = 0x21000c;
    static constexpr std::array<uint32_t, 4> kStorage = {0x204000, 0x210000, 0x210001, 0x21000d};

    // What the backup battery keeps while the console is off.
    struct Persistent {
        uint32_t counter = 0;
        uint32_t control0 = 0;
        std::array<uint32_t, kStorage.size()> storage{};  // in the order of kStorage
        std::array<uint32_t, kSramLast - kSramFirst + 1> sram{};
    };

    RtcSram(Clock& clock, std::function<bool()> sram_open);

    // Counter value at the current virtual time.
    void set_counter(uint32_t seconds);
    uint32_t counter() const;
    void set_sram_word(unsigned index, uint32_t value) { sram_.at(index) = value; }
    void set_control0(uint32_t value) { control0_ = value; }
    uint32_t control0() const { return control0_; }
    Persistent persistent() const;
    void restore(const Persistent& state);
    // Called after every guest write that changes what the battery keeps.
    void set_changed(std::function<void()> changed) { changed_ = std::move(changed); }
    // Receives a line for every write of the counter by the guest.
    void set_trace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

    void select() override;
    uint8_t exchange(uint8_t out) override;

private:
    uint32_t read_register(uint32_t reg) const;
    void write_register(uint32_t reg, uint32_t value);

    Clock& clock_;
    std::function<bool()> sram_open_;
    std::function<void(const std::string&)> trace_;
    std::function<void()> changed_;
    int64_t counter_base_ = 0;  // counter value at virtual time 0
    std::array<uint32_t, kSramLast - kSramFirst + 1> sram_{};
    std::map<uint32_t, uint32_t> storage_;
    uint32_t control0_ = 0;

    unsigned index_ = 0;   // bytes exchanged since select
    uint32_t command_ = 0;
    bool id_mode_ = false;
    bool writing_ = false;
    uint32_t reg_ = 0;
    uint32_t word_ = 0;    // data word being read or assembled
};

}  // namespace wiisim
