/*
 * Models a register chip that is spoken to one byte at a time: select() starts a transaction and
 * each exchange() takes a byte and gives one back, first gathering the command, then moving 32-bit
 * words through read_register and write_register. The counter is kept as a difference from virtual
 * time, so nothing has to tick. persistent() and restore() carry the battery-kept state out and
 * in.
 */
#include "devices/rtc_sram.h"

#include <algorithm>

namespace wiisim {

RtcSram::RtcSram(Clock& clock, std::function<bool()> sram_open)
    : clock_(clock), sram_open_(std::move(sram_open)) {}

void RtcSram::set_counter(uint32_t seconds) {
    // Set to 100 at second 40, the base becomes 60, and at second 45 counter() gives 105.
    counter_base_ = int64_t(seconds) - int64_t(clock_.now() / kCoreHz);
}

uint32_t RtcSram::counter() const {
    return uint32_t(counter_base_ + int64_t(clock_.now() / kCoreHz));
}

RtcSram::Persistent RtcSram::persistent() const {
    Persistent p;
    p.counter = counter();
    p.control0 = control0_;
    for (size_t i = 0; i < kStorage.size(); ++i) {
        auto it = storage_.find(kStorage[i]);
        p.storage[i] = it == storage_.end() ? 0 : it->second;
    }
    p.sram = sram_;
    return p;
}

void RtcSram::restore(const Persistent& p) {
    set_counter(p.counter);
    control0_ = p.control0;
    storage_.clear();
    for (size_t i = 0; i < kStorage.size(); ++i) storage_[kStorage[i]] = p.storage[i];
    sram_ = p.sram;
}

void RtcSram::select() {
    index_ = 0;
    command_ = 0;
    id_mode_ = false;
}

uint32_t RtcSram::read_register(uint32_t reg) const {
    if (reg == kCounter) return counter();
    if (reg >= kSramFirst && reg <= kSramLast)
        return sram_open_() ? sram_[reg - kSramFirst] : 0;
    if (reg == kControl0) return control0_;
    auto it = storage_.find(reg);
    return it == storage_.end() ? 0 : it->second;
}

void RtcSram::write_register(uint32_t reg, uint32_t value) {
    if (reg == kCounter) {
        set_counter(value);
        if (trace_) trace_("rtc: counter <- " + std::to_string(value));
    } else if (reg >= kSramFirst && reg <= kSramLast) {
        if (!sram_open_()) return;
        sram_[reg - kSramFirst] = value;
    } else if (std::find(kStorage.begin(), kStorage.end(), reg) != kStorage.end()) {
        storage_[reg] = value;
    } else {
        return;
    }
    // Refused and unknown registers have returned by now, so the hook runs after real stores.
    if (changed_) changed_();
}

uint8_t RtcSram::exchange(uint8_t out) {
    unsigned i = index_++;
    if (i < 4) {
        command_ = (command_ << 8) | out;
        if (i == 3 && !id_mode_) {
            reg_ = (command_ >> 8) & 0x7fffff;
            writing_ = command_ >> 31;
        }
        // Settled by the second byte because the ID goes out in bytes 2 to 5, as ff ff f3 08.
        if (i == 1) id_mode_ = command_ == 0;
    }
    if (id_mode_) return i >= 2 && i < 6 ? uint8_t(kExiId >> (8 * (5 - i))) : 0;
    if (i < 4) return 0;
    unsigned k = (i - 4) % 4;
    if (k == 0) {
        if (i > 4) ++reg_;
        word_ = writing_ ? 0 : read_register(reg_);
    }
    if (writing_) {
        word_ = (word_ << 8) | out;
        if (k == 3) write_register(reg_, word_);
        return 0;
    }
    return uint8_t(word_ >> (24 - 8 * k));
}

}  // namespace wiisim
