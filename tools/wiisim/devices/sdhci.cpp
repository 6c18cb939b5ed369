/*
 * Models an SD host controller as a register window on a virtual clock, with a card object behind
 * it. A store to the upper half of the command word asks the card for its answer at once and
 * schedules the visible result; a data command then cycles between next_block and the block
 * handlers until end_transfer. The transfer's state lives in x_, and raise latches enabled events
 * and recomputes the interrupt line. Delayed command and data steps carry a generation number, one
 * counter for commands and one for data, so bumping a counter cancels them.
 */
#include "devices/sdhci.h"

#include "devices/sdio_card.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wiisim {

namespace {

// These delays are in core cycles, the unit of machine_.clock().now(), so they can be added to it
// directly.
constexpr uint64_t kCommandOverhead = kCoreHz / 500000;  // 2 us
constexpr uint64_t kReadAccess = kCoreHz / 50000;         // 20 us
constexpr uint64_t kBusyTime = kCoreHz / 100000;          // 10 us for a busy command
constexpr uint64_t kEraseTimePerMiB = kCoreHz / 1000;     // 1 ms per MiB erased

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A number of a fault (decimal, or hex with "0x"); the whole text or an error.
uint64_t whole_number(const std::string& text, const std::string& item) {
    // Stays 0 unless the conversion succeeds, so a signed or overflowing number fails the length
    // test below just as trailing letters do: "12ab" leaves used at 2 against a size of 4.
    size_t used = 0;
    uint64_t v = 0;
    try {
        // stoull would accept "-1" and wrap it to a huge value, so a leading sign is turned away
        // before the call.
        if (!text.empty() && text[0] != '-' && text[0] != '+') v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size()) throw std::invalid_argument("bad SD fault '" + item + "'");
    return v;
}

}  // namespace

// Throws std::invalid_argument at the first bad item, so no partial result is returned; empty
// items are skipped. "crc@8-10x2" gives three entries, for blocks 8, 9 and 10, with times 2 in
// each. A repeated "remove" or "rremove" overwrites the earlier one.
SdFaults parse_sd_faults(const std::string& list, const std::function<uint64_t(const std::string&)>& parse_time) {
    SdFaults f;
    size_t s = 0;
    while (s <= list.size()) {
        size_t e = list.find(',', s);
        if (e == std::string::npos) e = list.size();
        std::string item = list.substr(s, e - s);
        // After the last item this makes s size() + 1, which ends the loop. A trailing comma
        // leaves one empty item at the end, which the break below handles.
        s = e + 1;
        if (item.empty()) {
            if (e == list.size()) break;
            continue;
        }
        size_t at = item.find('@');
        if (at == std::string::npos) throw std::invalid_argument("bad SD fault '" + item + "'");
        std::string kind = item.substr(0, at), what = item.substr(at + 1);
        unsigned times = 1;
        // The count's 'x' is not the one of a "0x" prefix of a number.
        size_t x = std::string::npos;
        // "10x3" splits into 10 and 3, since the '0' before the 'x' follows another digit, while
        // "0x10" and "5-0x10" keep their 'x' as part of the number. "0x10x3" passes the first 'x'
        // and splits at the second.
        for (size_t i = 0; i < what.size(); ++i)
            if (what[i] == 'x' && !(i > 0 && what[i - 1] == '0' && (i == 1 || what[i - 2] == '-'))) {
                x = i;
                break;
            }
        // The two removal kinds take no count, so their text goes on unsplit.
        if (kind != "remove" && kind != "rremove" && x != std::string::npos) {
            times = unsigned(whole_number(what.substr(x + 1), item));
            what = what.substr(0, x);
        }
        if (kind == "crc" || kind == "rcrc") {
            size_t dash = what.find('-');
            uint64_t first = whole_number(what.substr(0, dash), item);
            uint64_t last = dash == std::string::npos ? first : whole_number(what.substr(dash + 1), item);
            if (last < first) throw std::invalid_argument("bad SD fault '" + item + "' (range ends before it starts)");
            // One entry per block, so that each block fails its own count of times.
            for (uint64_t b = first; b <= last; ++b) f.crc.push_back({b, times, kind == "rcrc"});
        }
        else if (kind == "timeout") f.timeout.push_back({unsigned(whole_number(what, item)), times});
        else if (kind == "remove") f.remove_at = parse_time(what);
        else if (kind == "rremove") {
            f.remove_on_read = true;
            f.remove_block = whole_number(what, item);
        }
        else throw std::invalid_argument("bad SD fault '" + item + "' (crc, rcrc, timeout, remove, rremove)");
    }
    return f;
}

// Keeps the name pointer without copying the string, so the string must outlive the controller.
Sdhci::Sdhci(MachineServices& machine, const char* name) : machine_(machine), name_(name) {}

void Sdhci::trace(const std::string& line) { machine_.trace(std::string(name_) + ": " + line); }

// Takes ownership of the card and drops one that was there before. The removal time is an absolute
// cycle, not a delay from now.
void Sdhci::insert(std::unique_ptr<SdCard> card, const SdFaults& faults) {
    card_ = std::move(card);
    // An I/O card can change its interrupt line when no register is being touched, so it reports
    // the change and update_irq samples the line again.
    if (auto* io = dynamic_cast<SdioCard*>(card_.get())) io->on_irq_change([this] { update_irq(); });
    faults_ = faults;
    if (faults_.remove_at) machine_.schedule(faults_.remove_at, [this] { remove_card(); });
    raise(kIntInsert);
}

void Sdhci::remove_card() {
    // A removal scheduled by insert may find the slot already empty, and then has no effect.
    if (!card_) return;
    trace("card removed");
    card_.reset();
    // x_ is left as it was, so present() goes on showing a transfer in flight after the card has
    // gone.
    ++data_generation_;  // a transfer on the way stops where it is
    programming_ = busy_wait_ = false;
    raise(kIntRemove);
}

// Version 3.00 divides its 200 MHz base by a 10-bit field (bits 7:6 are
// the field's top bits); version 2.00 its 50 MHz base by an 8-bit one.
uint16_t Sdhci::preset_in_use() const {
    if (!uhs_ || !(host_ctl2_ & 0x8000)) return 0;
    if (!(host_ctl2_ & 0x0008)) return kPresets[(host_ctl_ & 0x04) ? 2 : 1];  // 3.3 V: default or high speed
    unsigned mode = host_ctl2_ & 0x7;
    // Mode 3 picks kPresets[6] = 0x4001: divider field 1, so 200 MHz / 2 = 100 MHz. A mode above 4
    // falls back to the SDR12 entry.
    return mode <= 4 ? kPresets[3 + mode] : kPresets[3];  // SDR12, SDR25, SDR50, SDR104, DDR50
}

// Both the internal clock (0x1) and the SD clock output (0x4) must be on. Field 0 passes the base
// clock undivided; at 50 MHz, field 1 gives 25 MHz and field 0x80 gives 50 MHz / 256 = 195312 Hz.
uint32_t Sdhci::sd_clock() const {
    if (!(clock_ & 0x1) || !(clock_ & 0x4)) return 0;
    // With the 10-bit field, a clock word of 0xf447 gives 0xf4 from the upper byte and 0x100 from
    // bits 7:6, together 0x1f4 = 500, and so 200 MHz / 1000 = 200 kHz.
    uint32_t field = uhs_ ? ((clock_ >> 8) & 0xff) | (clock_ & 0xc0u) << 2 : clock_ >> 8;
    // With preset values enabled the controller takes the divider of the
    // selected mode's preset register, whatever the clock control says.
    if (uhs_ && (host_ctl2_ & 0x8000)) field = preset_in_use() & 0x3ff;
    uint32_t base = uhs_ ? kUhsBaseClock : kBaseClock;
    return field ? base / (2 * field) : base;
}

// A card without power or clock counts as absent: start_command lets the command time out without
// asking the card.
bool Sdhci::card_ready() const { return card_ && (power_ & 1) && sd_clock(); }

// Converts bit times at the SD clock to core cycles, rounding down. The test for 0 Hz also guards
// the division.
uint64_t Sdhci::bits_time(uint64_t bits) const {
    uint32_t hz = sd_clock();
    if (!hz) return kCoreHz;  // no clock: nothing moves for a second
    return bits * kCoreHz / hz;
}

// A 512-byte block takes 1024 + 18 = 1042 clocks on four lines and 4096 + 18 = 4114 on one.
uint64_t Sdhci::block_time() const {
    unsigned width = (host_ctl_ & 0x02) ? 4 : 1;
    return bits_time(uint64_t(x_.blksz) * 8 / width + 18);
}

// Runs fn after the delay unless data_generation_ has changed by then. fn sees the state of that
// later moment, so code that abandons a transfer must bump the counter or a stale step would act
// on the next one.
void Sdhci::later(uint64_t delay, void (Sdhci::*fn)()) {
    uint64_t gen = data_generation_;
    machine_.schedule(machine_.clock().now() + machine_.latency(Latency::SdData, delay), [this, gen, fn] {
        if (gen == data_generation_) (this->*fn)();
    });
}

uint32_t Sdhci::present() const {
    uint32_t p = kPresStable | kPresCmdLine;
    if (cmd_busy_) p |= kPresCmdInhibit;
    if (x_.active || busy_wait_ || programming_) p |= kPresDataInhibit | kPresDatActive;
    if (x_.active) p |= x_.read ? kPresReadActive : kPresWriteActive;
    if (x_.active && x_.buffer_ready) p |= x_.read ? kPresReadEnable : kPresWriteEnable;
    if (card_) {
        p |= kPresCard | kPresCdLevel;
        if (!card_->write_protected()) p |= kPresWritable;
    }
    // DAT0 reads low while the card is busy, which a guest can poll instead of waiting for the
    // interrupt.
    p |= (busy_wait_ || programming_) ? (kPresDatLines & ~kPresDat0) : kPresDatLines;
    if (card_ && card_->data_lines_low()) p &= ~kPresDatLines;
    return p;
}

void Sdhci::update_irq() {
    // The card interrupt follows an I/O card's DAT1 line while it is enabled.
    if (card_ && card_->irq_line() && (int_enable_ & kIntCard)) int_status_ |= kIntCard;
    else int_status_ &= ~kIntCard;
    uint32_t s = int_status_;
    // kIntError merely sums up the upper half, so it is masked out and the line follows the
    // individual error bits.
    irq_.set((s & sig_enable_ & ~kIntError) != 0);
}

// An event whose enable bit is off is dropped, not held back: enabling it later does not bring it
// up.
void Sdhci::raise(uint32_t bits) {
    int_status_ |= bits & int_enable_;
    if (int_status_ & 0xffff0000) int_status_ |= kIntError;
    update_irq();
}

// Only the data port changes state when read. write32 depends on this where it reads a word back
// before merging the stored bytes into it.
uint32_t Sdhci::read32(uint32_t offset) {
    switch (offset) {
    // During SDMA the guest sees the moving address, so at a boundary pause it can read the
    // address and write it back to resume.
    case kSdmaAddr: return x_.active && x_.dma && !x_.adma ? x_.sdma : sdma_addr_;
    case kBlock: return block_;
    case kArgument: return argument_;
    case kCommand: return command_;
    case kResp0: case kResp0 + 4: case kResp0 + 8: case kResp0 + 12: return resp_[(offset - kResp0) / 4];
    case kData: {
        if (!x_.active || !x_.read || !x_.buffer_ready) return 0;
        // The word is put together before next_block runs, because that may load the next block
        // into the same buffer. Bytes past the end of the block read as 0.
        uint32_t v = 0;
        for (unsigned k = 0; k < 4; ++k)
            if (x_.pos + k < x_.buf.size()) v |= uint32_t(x_.buf[x_.pos + k]) << (8 * k);
        x_.pos += 4;
        // With programmed I/O a block counts as moved when the guest has drained it, so the
        // counters advance here and not in block_arrived.
        if (x_.pos >= x_.blksz) {
            x_.buffer_ready = false;
            ++x_.done;
            --x_.left;
            next_block();
        }
        return v;
    }
    case kPresent: return present();
    case kHostCtl: return host_ctl_ | uint32_t(power_) << 8 | uint32_t(gap_) << 16 | uint32_t(wakeup_) << 24;
    case kClockCtl: return clock_ | uint32_t(timeout_) << 16;
    case kIntStatus: return int_status_;
    case kIntEnable: return int_enable_;
    case kSigEnable: return sig_enable_;
    case kAcmdHost2: return acmd_err_ | uint32_t(host_ctl2_) << 16;
    case kCapsReg: return uhs_ ? kUhsCaps : kCaps;
    case kCaps1: return uhs_ ? kUhsCaps1 : 0;
    case kMaxCurr: return uhs_ ? (kMaxCurrent | kMaxCurrent << 16) : kMaxCurrent;
    case kAdmaError: return adma_error_;
    case kAdmaAddr: return adma_addr_;
    case kAdmaAddrHigh: return adma_addr_high_;
    case kPresetFirst: case kPresetFirst + 4: case kPresetFirst + 8: case kPresetFirst + 12:
        if (!uhs_) return 0;
        // Each word packs two presets: offset 0x64 returns entry 2 in the lower half and entry 3
        // in the upper.
        return kPresets[(offset - kPresetFirst) / 2] | uint32_t(kPresets[(offset - kPresetFirst) / 2 + 1]) << 16;
    case kPresetHs400: return uhs_ ? kPresets[8] : 0;
    case kVersion: return (uhs_ ? 0x0002u : 0x0001u) << 16;  // host controller version 3.00 or 2.00
    default: return 0;
    }
}

void Sdhci::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    switch (offset) {
    case kSdmaAddr:
        merge_lanes(sdma_addr_, value, lanes);
        // Resuming runs next_block inside the store itself, so the next block may already be on
        // its way when the store returns.
        if (x_.active && x_.paused) {
            x_.paused = false;
            x_.sdma = sdma_addr_;
            next_block();
        }
        break;
    case kBlock: merge_lanes(block_, value, lanes); break;
    case kArgument: merge_lanes(argument_, value, lanes); break;
    case kCommand:
        merge_lanes(command_, value, lanes);
        // A store to the lower half alone just updates the transfer mode and starts nothing.
        if (lanes & 0xffff0000) start_command();
        break;
    case kData:
        if (!x_.active || x_.read || !x_.buffer_ready) break;
        for (unsigned k = 0; k < 4; ++k)
            if ((lanes >> (8 * k)) & 0xff && x_.pos + k < x_.buf.size()) x_.buf[x_.pos + k] = uint8_t(value >> (8 * k));
        x_.pos += 4;
        if (x_.pos >= x_.blksz) {
            x_.buffer_ready = false;
            block_filled();
        }
        break;
    case kHostCtl: {
        uint32_t old = read32(kHostCtl), now = old;
        merge_lanes(now, value, lanes);
        if (now == old) break;
        host_ctl_ = uint8_t(now);
        gap_ = uint8_t(now >> 16);
        wakeup_ = uint8_t(now >> 24);
        uint8_t power = uint8_t(now >> 8);
        if (power != power_) {
            bool was_on = power_ & 1;
            power_ = power;
            trace("power " + hex(power_));
            // The card is power cycled on the on-to-off edge of bit 0; a change of the other power
            // bits leaves its state alone.
            if (was_on && !(power_ & 1) && card_) card_->power_cycle();
        }
        break;
    }
    case kClockCtl: {
        uint32_t now = read32(kClockCtl);
        merge_lanes(now, value, lanes);
        uint16_t clock = uint16_t(now);
        if (clock & 0x1) clock |= 0x2;  // the internal clock is stable at once
        else clock &= uint16_t(~0x2);
        if (clock != clock_) {
            clock_ = clock;
            char b[96];
            std::snprintf(b, sizeof b, "clock 0x%04x field %u, SD clock %u Hz", clock_, clock_ >> 8, sd_clock());
            trace(b);
        }
        timeout_ = uint8_t(now >> 16);
        // The reset byte is never stored, so a later store to the neighbouring bytes cannot repeat
        // a reset. Clock and time-out are taken first, so a full reset in the same store clears
        // them again.
        uint8_t rst = uint8_t(now >> 24) & uint8_t(lanes >> 24);
        if (rst & 0x7) reset(rst);
        break;
    }
    case kIntStatus:
        // The guest cannot clear kIntError directly; it goes away once the last bit of the upper
        // half has been cleared.
        int_status_ &= ~(value & lanes & ~kIntError);
        if (!(int_status_ & 0xffff0000)) int_status_ &= ~kIntError;
        update_irq();
        break;
    case kIntEnable:
        merge_lanes(int_enable_, value, lanes);
        update_irq();
        break;
    case kSigEnable:
        merge_lanes(sig_enable_, value, lanes);
        update_irq();
        break;
    case kAcmdHost2: {
        uint32_t now = read32(kAcmdHost2);
        // The lower half is the automatic command's error status, which a store must not alter, so
        // its lanes are cut off.
        merge_lanes(now, value, lanes & 0xffff0000);
        uint16_t old2 = host_ctl2_;
        host_ctl2_ = uint16_t(now >> 16);
        // Without UHS the value is kept and reads back, but switches nothing.
        if (!uhs_) break;
        if ((host_ctl2_ ^ old2) & 0x8000) trace(std::string("preset values ") + ((host_ctl2_ & 0x8000) ? "on" : "off"));
        if ((host_ctl2_ & 0x8000) && ((host_ctl2_ ^ old2) & 0x8007)) {
            char b[96];
            std::snprintf(b, sizeof b, "preset 0x%04x in use: divider field %u, driver type %u", preset_in_use(),
                          preset_in_use() & 0x3ffu, preset_in_use() >> 14);
            trace(b);
        }
        if ((host_ctl2_ ^ old2) & 0x0008) {
            trace(std::string("signalling ") + ((host_ctl2_ & 0x0008) ? "1.8 V" : "3.3 V"));
            if (card_) card_->signalling_1v8(host_ctl2_ & 0x0008);
        }
        // The count restarts on the 0-to-1 edge, so a store that finds the bit already set does
        // not lose the blocks counted so far.
        if ((host_ctl2_ & 0x0040) && !(old2 & 0x0040)) tuning_good_ = 0;
        break;
    }
    case kAdmaAddr: merge_lanes(adma_addr_, value, lanes); break;
    case kAdmaAddrHigh: merge_lanes(adma_addr_high_, value, lanes); break;
    default: break;
    }
}

// Bit 0x1 resets everything but the card, its faults and the settings made by the host, 0x2 the
// command side and 0x4 the data side. The last two may come together.
void Sdhci::reset(uint8_t mask) {
    trace("reset " + hex(mask));
    if (mask & 0x1) {
        ++generation_;
        ++data_generation_;
        // Read before power_ is zeroed, or the card would miss its power cycle.
        bool was_on = power_ & 1;
        sdma_addr_ = block_ = argument_ = command_ = 0;
        std::memset(resp_, 0, sizeof resp_);
        host_ctl_ = power_ = gap_ = wakeup_ = 0;
        clock_ = 0;
        timeout_ = 0;
        int_status_ = int_enable_ = sig_enable_ = 0;
        acmd_err_ = host_ctl2_ = 0;
        adma_error_ = adma_addr_ = adma_addr_high_ = 0;
        cmd_busy_ = busy_wait_ = programming_ = false;
        x_ = Xfer{};
        if (was_on && card_) card_->power_cycle();
        update_irq();
        return;
    }
    if (mask & 0x2) {
        // Bumps the command counter alone, so a data transfer already under way keeps running.
        ++generation_;
        cmd_busy_ = false;
        int_status_ &= ~kIntCmdDone;
    }
    if (mask & 0x4) {
        ++data_generation_;
        busy_wait_ = programming_ = false;
        x_ = Xfer{};
        int_status_ &= ~(kIntXferDone | kIntDma | kIntWriteReady | kIntReadReady | 0x4);
    }
    if (!(int_status_ & 0xffff0000)) int_status_ &= ~kIntError;
    update_irq();
}

// Uses up one count per hit. start_command tests card_ready() first, so a command that would time
// out anyway costs no count.
bool Sdhci::timeout_fault(unsigned index) {
    for (auto& t : faults_.timeout)
        if (t.index == index && t.times) {
            --t.times;
            return true;
        }
    return false;
}

bool Sdhci::crc_fault(uint64_t block, bool read) {
    // A block number names a block of the card's memory: only the block
    // read and write commands move those (not register reads such as the SCR).
    if (!x_.blocks) return false;
    // The first entry that matches and has counts left is charged; a write passes over reads_only
    // entries.
    for (auto& c : faults_.crc)
        if (c.block == block && c.times && (read || !c.reads_only)) {
            --c.times;
            return true;
        }
    return false;
}

void Sdhci::start_command() {
    uint16_t cmd = uint16_t(command_ >> 16), mode = uint16_t(command_);
    unsigned index = (cmd >> 8) & 0x3f;
    bool data = cmd & 0x20;
    if (cmd_busy_) {
        trace("CMD" + std::to_string(index) + " ignored: command inhibit");
        return;
    }
    // Commands that move data or use the busy response need the data lines, so they are refused
    // while those are taken. CMD12 is exempt because it is the command that stops a transfer.
    if ((data || (cmd & 3) == 3) && index != 12 && (x_.active || busy_wait_ || programming_)) {
        trace("CMD" + std::to_string(index) + " ignored: data inhibit");
        return;
    }
    cmd_busy_ = true;
    trace("CMD" + std::to_string(index) + " arg " + hex(argument_) + " mode " + hex(mode));
    uint64_t gen = generation_;
    // Schedules a step of the command side, which is dropped if a command reset or full reset
    // bumps generation_ first.
    auto at = [this, gen](uint64_t delay, std::function<void()> fn) {
        machine_.schedule(machine_.clock().now() + machine_.latency(Latency::SdCommand, delay), [this, gen, fn] {
            if (gen == generation_) fn();
        });
    };
    if (!card_ready() || timeout_fault(index)) {
        // A ready card gets here through a time-out fault: it is told that its answer was lost
        // instead of being given the command.
        if (card_ready()) card_->command_unanswered();
        at(bits_time(64) + kCommandOverhead, [this] { command_timeout(); });
        return;
    }
    if (data && (mode & 0x08)) {
        // Automatic CMD23 with the argument of register 0x00.
        SdCard::Response r = card_->command(23, sdma_addr_);
        if (r.kind == SdCard::Resp::None) {
            acmd_err_ = 0x2;
            at(bits_time(64) + kCommandOverhead, [this] {
                cmd_busy_ = false;
                raise(kIntAutoCmd);
            });
            return;
        }
    }
    if (uhs_ && index == 19 && (host_ctl2_ & 0x0040)) {
        tuning_command();
        return;
    }
    // The card acts on the command now, before the guest sees the response; the answer is copied
    // into the scheduled step.
    SdCard::Response r = card_->command(index, argument_);
    // A command written without a response type completes after its 48
    // bits whatever the card does; one that waits for a response and gets
    // none times out.
    bool expect = (cmd & 3) != 0;
    if (expect && r.kind == SdCard::Resp::None) {
        at(bits_time(64) + kCommandOverhead, [this] { command_timeout(); });
        return;
    }
    // The 48 bits of the command plus 48 or 136 of response: at 25 MHz, 96 bits take 3.84 us, to
    // which the 2 us overhead is added.
    uint64_t bits = r.kind == SdCard::Resp::R2 ? 136 + 48 : 48 + 48;
    uint64_t delay = bits_time(bits) + kCommandOverhead;
    if (data) {
        x_ = Xfer{};
        // Set before the response, so data inhibit shows from the start of the command. A card
        // that offers no data still gets a data phase, which next_block ends with a time-out.
        x_.active = true;
        x_.read = mode & 0x10;
        x_.card_refused = r.data == SdCard::Dir::None;
        x_.blocks = index == 17 || index == 18 || index == 24 || index == 25;
        if (early_xfer_done_) {
            // Host tests: the data phase runs first, the response comes after it.
            held_response_ = [this, index, r, expect] { command_complete(index, r, true, expect); };
            start_data();
            return;
        }
    }
    // Only a command written with the busy response type waits for DAT0.
    if ((cmd & 3) == 3 && !data) busy_wait_ = true;
    at(delay, [this, index, r, data, expect] { command_complete(index, r, data, expect); });
}

// A tuning command: the block goes into the controller, not to software;
// only buffer read ready is raised.  Enough good blocks end the tuning
// with the sampling clock selected.
void Sdhci::tuning_command() {
    ++tuning_commands_;
    SdCard::Response r = card_->command(19, argument_);
    uint64_t gen = generation_;
    uint64_t delay = bits_time(96) + kCommandOverhead + block_time();
    machine_.schedule(machine_.clock().now() + delay, [this, gen, r] {
        if (gen != generation_) return;
        cmd_busy_ = false;
        if (r.kind == SdCard::Resp::None) {
            raise(kIntCmdTimeout);
            return;
        }
        resp_[0] = r.status;
        uint8_t block[64];
        // A block size other than 64 or a card pulled meanwhile makes the block bad without a
        // read. Bad blocks do not reset the count: the third good one ends the tuning even if bad
        // ones came between, and the next CMD19 is then handled as an ordinary command.
        bool good = (block_ & 0xfff) == sizeof block && card_ && card_->read_block(block, sizeof block) &&
                    std::memcmp(block, SdioCard::kTuningBlock, sizeof block) == 0;
        if (good && ++tuning_good_ >= kTuningSteps) {
            host_ctl2_ = uint16_t((host_ctl2_ & ~0x0040u) | 0x0080u);
            trace("tuning done after " + std::to_string(tuning_good_) + " blocks");
        }
        raise(kIntCmdDone);
        if (good) raise(kIntReadReady);
    });
}

void Sdhci::command_timeout() {
    cmd_busy_ = false;
    raise(kIntCmdTimeout);
}

void Sdhci::command_complete(uint32_t index, const SdCard::Response& r, bool with_data, bool expect) {
    cmd_busy_ = false;
    if (!expect) {
        // No response: the registers keep what they held.
    } else if (r.kind == SdCard::Resp::R2) {
        // The register holds bits 127..8 of the response (no CRC byte).
        const auto& w = r.wide;
        resp_[3] = (w[0] >> 8);
        resp_[2] = (w[0] << 24) | (w[1] >> 8);
        resp_[1] = (w[1] << 24) | (w[2] >> 8);
        resp_[0] = (w[2] << 24) | (w[3] >> 8);
    } else {
        resp_[0] = r.status;
    }
    trace("CMD" + std::to_string(index) + " response " + hex(resp_[0]));
    raise(kIntCmdDone);
    // Started after command complete is raised, which keeps the two interrupts in order. In the
    // early mode the data phase has already run, so it must not start again.
    if (with_data && !early_xfer_done_) start_data();
    if (busy_wait_) {
        uint64_t busy = kBusyTime;
        // 2048 sectors of 512 bytes make 1 MiB: erasing 8192 sectors adds 4 ms, and fewer than
        // 2048 add nothing because the division rounds down.
        if (index == 38 && card_) busy += card_->erase_sectors() / 2048 * kEraseTimePerMiB;
        later(busy, &Sdhci::finish_busy);
    }
}

void Sdhci::finish_busy() {
    busy_wait_ = false;
    raise(kIntXferDone);
}

void Sdhci::start_data() {
    uint16_t mode = uint16_t(command_);
    x_.active = true;
    x_.blksz = block_ & 0xfff;
    if (!x_.blksz) x_.blksz = 4096;  // 0x1000 cannot be written; treat as the largest
    x_.count_enable = mode & 0x02;
    x_.multi = mode & 0x20;
    x_.auto12 = mode & 0x04;
    x_.read = mode & 0x10;
    x_.dma = mode & 0x01;
    // Of the DMA select values, 2 means ADMA2; the others run as SDMA.
    x_.adma = x_.dma && ((host_ctl_ >> 3) & 3) == 2;
    uint32_t count = block_ >> 16;
    // A multi-block transfer without a count is in practice open-ended. An enabled count of 0
    // moves no block and goes straight to end_transfer.
    x_.left = x_.multi ? (x_.count_enable ? count : UINT32_MAX) : 1;
    x_.sdma = sdma_addr_;
    x_.desc = adma_addr_;
    x_.buf.assign(x_.blksz, 0);
    next_block();
}

// Code 0 gives 8192 ticks, about 164 us; code 14 gives 2^27 ticks, about 2.7 s, and 15 is held to
// the same.
static uint64_t timeout_cycles(uint8_t code) {
    // The counter counts 2^(13 + code) cycles of the 50 MHz time-out clock.
    uint64_t ticks = uint64_t(1) << (13 + (code > 14 ? 14 : code));
    return ticks * kCoreHz / 50'000'000;
}

// Decides the next step of the transfer, and is entered again after each block moved and when an
// SDMA pause is lifted. It returns at once; what follows comes from a scheduled step or from the
// guest using the data port.
void Sdhci::next_block() {
    if (!x_.active || x_.paused) return;
    if (x_.left == 0) {
        end_transfer();
        return;
    }
    if (x_.card_refused || !card_) {
        // data_error needs an argument, which later() cannot pass, so the generation test is
        // written out here.
        uint64_t gen = data_generation_;
        machine_.schedule(machine_.clock().now() + timeout_cycles(timeout_), [this, gen] {
            if (gen == data_generation_) data_error(kIntDataTimeout);
        });
        return;
    }
    if (x_.read) {
        // The sector is the command's argument plus the blocks already moved: a CMD18 from 100
        // with done at 3 is about to read 103.
        if (x_.blocks && faults_.remove_on_read && uint64_t(argument_) + x_.done == faults_.remove_block) {
            faults_.remove_on_read = false;
            remove_card();  // the transfer stays in flight, as a real pull leaves it
            return;
        }
        if (!card_->read_block(x_.buf.data(), x_.blksz)) {
            // Marks the refusal and enters again, so that the branch above schedules the data
            // time-out.
            x_.card_refused = true;
            next_block();
            return;
        }
        later(block_time() + kReadAccess, &Sdhci::block_arrived);
        return;
    }
    if (x_.dma) {
        // On failure dma_move has already raised the error, so the caller just stops.
        if (!dma_move(false, x_.buf.data(), x_.blksz)) return;
        block_filled();
        return;
    }
    x_.pos = 0;
    x_.buffer_ready = true;
    raise(kIntWriteReady);
}

// Called after a whole block has moved. With boundary code 0 the buffer is 4096 bytes, so a
// transfer of 512-byte blocks from an aligned address pauses after every eighth; code 7 gives 512
// KiB. After the last block there is no pause, and the transfer can end.
bool Sdhci::sdma_boundary_pause() {
    if (!x_.dma || x_.adma || !x_.left) return false;
    uint32_t boundary = 4096u << ((block_ >> 12) & 7);
    if (x_.sdma % boundary) return false;
    x_.paused = true;
    raise(kIntDma);
    return true;
}

void Sdhci::block_arrived() {
    uint64_t sector = uint64_t(argument_) + x_.done;
    // Tested before the block goes anywhere, so neither RAM nor the data port receives a block
    // with a CRC error.
    if (crc_fault(sector, true)) {
        trace("data CRC error on block " + std::to_string(sector));
        data_error(kIntDataCrc);
        return;
    }
    if (x_.dma) {
        if (!dma_move(true, x_.buf.data(), x_.blksz)) return;
        ++x_.done;
        --x_.left;
        if (!sdma_boundary_pause()) next_block();
        return;
    }
    x_.pos = 0;
    x_.buffer_ready = true;
    raise(kIntReadReady);
}

void Sdhci::block_filled() {
    if (x_.card_refused) {
        later(timeout_cycles(timeout_), &Sdhci::block_programmed);
        return;
    }
    uint64_t sector = uint64_t(argument_) + x_.done;
    if (crc_fault(sector, false)) {
        trace("data CRC error on block " + std::to_string(sector));
        data_error(kIntDataCrc);
        return;
    }
    // The card gets the data in block_programmed, when the delay is over; a reset or removal
    // before then means this block is never written.
    programming_ = true;
    later(block_time() + kProgramTime, &Sdhci::block_programmed);
}

void Sdhci::block_programmed() {
    programming_ = false;
    // The card may have been pulled or may refuse the block; both reach the guest as a data
    // time-out.
    if (x_.card_refused || !card_ || !card_->program_block(x_.buf.data(), x_.blksz)) {
        data_error(kIntDataTimeout);
        return;
    }
    ++x_.done;
    --x_.left;
    if (!sdma_boundary_pause()) next_block();
}

void Sdhci::end_transfer() {
    uint64_t delay = kCommandOverhead;
    // The automatic CMD12 closes multi-block transfers alone. If it gets no answer, the transfer
    // ends with the automatic command error and no transfer complete.
    if (x_.auto12 && x_.multi && card_) {
        SdCard::Response r = card_->command(12, 0);
        if (r.kind == SdCard::Resp::None) {
            acmd_err_ = 0x2;
            x_.active = false;
            raise(kIntAutoCmd);
            return;
        }
        // Goes to the last response word, because the first still holds the answer to the data
        // command.
        resp_[3] = r.status;
        delay += bits_time(96) + kBusyTime;
    }
    later(delay, &Sdhci::finish_transfer);
}

void Sdhci::finish_transfer() {
    x_.active = false;
    raise(kIntXferDone);
    if (held_response_) {
        auto respond = std::move(held_response_);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly to keep
        // the response from being sent twice.
        held_response_ = nullptr;
        machine_.schedule(machine_.clock().now() + kCommandOverhead, std::move(respond));
    }
}

// Cancels the pending data steps but leaves x_.active set: data inhibit stays up, and new data
// commands are ignored, until the guest resets the data side or the whole controller.
void Sdhci::data_error(uint32_t bits) {
    ++data_generation_;
    programming_ = false;
    x_.buffer_ready = false;
    raise(bits);
}

// Walks the table from x_.desc to the next tran entry and loads it as the current segment. Returns
// false with adma_error_ set; raising the interrupt is left to dma_move.
bool Sdhci::adma_next_segment() {
    // The limit ends a table whose links form a loop, for example a link that points to itself.
    for (unsigned guard = 0; guard < 4096; ++guard) {
        uint8_t* d = machine_.dma_pointer(x_.desc, 8);
        if (!d) {
            adma_error_ = 0x1;  // fetching a descriptor
            return false;
        }
        uint16_t attr = uint16_t(d[0] | d[1] << 8);
        uint32_t len = uint32_t(d[2] | d[3] << 8);
        uint32_t addr = uint32_t(d[4]) | uint32_t(d[5]) << 8 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 24;
        if (!(attr & 0x1)) {
            adma_error_ = 0x1;
            return false;
        }
        unsigned act = (attr >> 4) & 3;
        if (act == 3) {  // link
            x_.desc = addr;
            continue;
        }
        x_.desc += 8;
        if (act == 2) {  // tran
            x_.seg_addr = addr;
            x_.seg_left = len ? len : 65536;
            x_.seg_end = attr & 0x2;
            return true;
        }
        if (attr & 0x2) {  // nop with end: the table ended before the data
            adma_error_ = 0x4 | 0x3;  // length mismatch, stopped after the end
            return false;
        }
    }
    adma_error_ = 0x1;
    return false;
}

// Moves one block, which may span several ADMA segments: 512 bytes can come as 200 and then 312.
// What remains of a longer segment stays in x_ for the next block. On false the error has been
// raised, and parts copied earlier stay copied.
bool Sdhci::dma_move(bool to_ram, uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        uint32_t addr;
        size_t n;
        if (x_.adma) {
            if (!x_.seg_left) {
                // Checked when more data is needed, so a table that ends exactly with the last
                // block is no error.
                if (x_.seg_end) {
                    adma_error_ = 0x4 | 0x3;
                    data_error(kIntAdma);
                    return false;
                }
                if (!adma_next_segment()) {
                    data_error(kIntAdma);
                    return false;
                }
            }
            addr = x_.seg_addr;
            n = std::min<size_t>(x_.seg_left, len - done);
        } else {
            addr = x_.sdma;
            n = len - done;
        }
        uint8_t* p = machine_.dma_pointer(addr, uint32_t(n));
        if (!p) {
            trace("DMA to " + hex(addr) + " outside RAM");
            if (x_.adma) {
                adma_error_ = 0x3;
                data_error(kIntAdma);
            } else {
                data_error(kIntDataTimeout);
            }
            return false;
        }
        if (to_ram) {
            std::memcpy(p, buf + done, n);
            // Tells the machine which RAM range has changed; the other direction leaves RAM as it
            // was and needs no notice.
            machine_.dma_written(addr, uint32_t(n));
        } else {
            std::memcpy(buf + done, p, n);
        }
        done += n;
        if (x_.adma) {
            x_.seg_addr += uint32_t(n);
            x_.seg_left -= uint32_t(n);
        } else {
            x_.sdma += uint32_t(n);
        }
    }
    return true;
}

}  // namespace wiisim
