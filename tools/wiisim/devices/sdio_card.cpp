/*
 * Answers SD commands for a card whose I/O function is a block of RAM plus a few interrupt
 * registers. command() routes to command_io() or, on a combined card, to the SdCard base;
 * command_io() walks io_ from Idle through Ready and Stby to Cmd and Trn. CMD52 touches registers
 * at once through read_reg() and write_reg(), while CMD53 only fills the x_ fields and leaves
 * read_block() or program_block() to move the data. Register writes and resets that can move
 * irq_line() end in notify().
 */
#include "devices/sdio_card.h"

#include <cstring>

namespace wiisim {

// The 4-bit tuning block pattern of the SD UHS-I tuning command.
const uint8_t SdioCard::kTuningBlock[64] = {
    0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
    0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
    0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
    0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
};

// reset_io() reads uhs_ to choose the CCCR values, so the speed class is settled before it runs.
SdioCard::SdioCard(bool uhs) {
    set_uhs(uhs);
    build_cis();
    reset_io();
}

// combo_ goes into the initializer list because command(), the block methods and the OCR reply all
// branch on it.
SdioCard::SdioCard(const std::string& memory_image) : SdCard(memory_image, false), combo_(true) {
    build_cis();
    reset_io();
}

// One vector serves both CIS areas: index 0 is card address 0x1000, and the function's chain
// starts at index 0x2000 - 0x1000 = 4096. Filling with 0xff makes the gap read as end-of-chain
// codes.
void SdioCard::build_cis() {
    cis_.assign(kFunctionCis - kCommonCis, 0xff);
    size_t at = 0;
    // Writes code, length and data at the cursor. It indexes instead of appending, so cis_ must
    // already cover the tuple.
    auto tuple = [this, &at](uint8_t code, std::vector<uint8_t> data) {
        cis_[at++] = code;
        cis_[at++] = uint8_t(data.size());
        for (uint8_t b : data) cis_[at++] = b;
    };
    tuple(0x21, {0x0c, 0x00});                           // function id: SDIO
    tuple(0x22, {0x00, 0x00, 0x02, 0x32});               // common: 512-byte blocks, 25 MHz
    tuple(0x20, {uint8_t(kVendor), uint8_t(kVendor >> 8), uint8_t(kDevice), uint8_t(kDevice >> 8)});
    std::vector<uint8_t> vers = {1, 0};
    // The + 1 copies each string's terminating NUL, which separates the strings; the 0xff pushed
    // afterwards closes the list. The tuple holds 2 + 6 + 9 + 1 = 18 data bytes.
    for (const char* s : {"Orvex", "loopback"}) vers.insert(vers.end(), s, s + std::strlen(s) + 1);
    vers.push_back(0xff);
    tuple(0x15, vers);
    cis_[at] = 0xff;
    // The function's CIS.
    at = kFunctionCis - kCommonCis;
    // The function chain needs 4 + 44 + 1 = 49 bytes, so 64 is enough. A longer tuple here means a
    // larger resize.
    cis_.resize(at + 64, 0xff);
    tuple(0x21, {0x0c, 0x00});
    std::vector<uint8_t> funce(42, 0);
    funce[0] = 0x01;
    funce[12] = 0x00;
    funce[13] = 0x02;  // 512-byte blocks at most
    funce[28] = 10;    // enabled within 100 ms
    tuple(0x22, funce);
    cis_[at] = 0xff;
}

// Puts the I/O side back to its start state but keeps ram_ and the signalling voltage flags.
// notify() comes last so that the callback already sees the interrupt cleared and disabled.
void SdioCard::reset_io() {
    io_ = IoState::Idle;
    polls_ = 0;
    rca_ = 0;
    cccr_.fill(0);
    cccr_[0x00] = 0x22;  // CCCR 2.00, SDIO 2.00
    cccr_[0x01] = 0x02;
    cccr_[0x08] = 0x02;  // multi-block
    // The CIS pointer is 24 bits, low byte first: 0x1000 is stored as 00 10 00.
    cccr_[0x09] = uint8_t(kCommonCis);
    cccr_[0x0a] = uint8_t(kCommonCis >> 8);
    cccr_[0x0b] = uint8_t(kCommonCis >> 16);
    cccr_[0x13] = 0x01;  // high speed supported
    if (uhs_) {
        cccr_[0x00] = 0x33;  // CCCR 3.00, SDIO 3.00
        cccr_[0x14] = 0x07;  // SDR50, SDR104, DDR50
        cccr_[0x15] = 0x07;  // driver types A, C, D
    }
    fbr1_.fill(0);
    fbr1_[0x09] = uint8_t(kFunctionCis);
    fbr1_[0x0a] = uint8_t(kFunctionCis >> 8);
    fbr1_[0x0b] = uint8_t(kFunctionCis >> 16);
    irq_pending_ = false;
    cause_ = 0;
    x_active_ = false;
    notify();
}

// The voltage and tuning flags are cleared here and not in reset_io(), because a register reset
// keeps the bus at its present voltage while a loss of power does not.
void SdioCard::power_cycle() {
    if (combo_) SdCard::power_cycle();
    reset_io();
    s18a_ = switching_ = signal_1v8_ = tuning_ = false;
}

// Needs the pending flag, the master enable (bit 0) and function 1's enable (bit 1). With CCCR 4
// at 0x03 a pending interrupt drives the line; at 0x01 it stays hidden.
bool SdioCard::irq_line() const { return irq_pending_ && (cccr_[4] & 0x01) && (cccr_[4] & 0x02); }

// Reading changes nothing, so fetching the cause does not acknowledge the interrupt. Unmapped
// addresses read as 0. Callers have already refused functions above 1.
uint8_t SdioCard::read_reg(unsigned fn, uint32_t addr) const {
    if (fn == 0) {
        if (addr == 0x03) return cccr_[2] & 0x02;  // function 1 is ready as soon as it is enabled
        if (addr == 0x05) return irq_pending_ ? 0x02 : 0;
        if (addr < 0x100) return cccr_[addr];
        if (addr < 0x200) return fbr1_[addr - 0x100];
        // The lower bound is tested first so that the unsigned subtraction cannot wrap.
        if (addr >= kCommonCis && addr - kCommonCis < cis_.size()) return cis_[addr - kCommonCis];
        return 0;
    }
    if (addr < kRamBytes) return ram_[addr];
    if (addr == kCause) return cause_;
    return 0;
}

// Returns false only for addresses that should give a range error; writes to read-only registers
// are dropped and still succeed.
bool SdioCard::write_reg(unsigned fn, uint32_t addr, uint8_t v) {
    if (fn == 0) {
        switch (addr) {
        case 0x02: cccr_[2] = v & 0x02; break;
        case 0x04: cccr_[4] = v & 0x03; notify(); break;
        case 0x06:
            if (v & 0x08) reset_io();
            else if (v & 0x07) x_active_ = false;  // abort the function's transfer
            break;
        // Only the bits in 0xa3 are writable: after a reset, writing 0xff reads back as 0xa3.
        case 0x07: cccr_[7] = uint8_t((cccr_[7] & ~0xa3u) | (v & 0xa3u)); break;
        case 0x13: {
            // High-speed enable, and with UHS-I the bus speed select (bits 1-3).
            uint8_t mask = uhs_ ? 0x0e : 0x02;
            // Bit 0, the support flag, lies outside both masks and survives. Writing 0x0f to 0x01
            // gives 0x03 on a plain card and 0x0f on a UHS-I card.
            cccr_[0x13] = uint8_t((cccr_[0x13] & ~mask) | (v & mask));
            break;
        }
        case 0x15:
            if (uhs_) cccr_[0x15] = uint8_t((cccr_[0x15] & ~0x30u) | (v & 0x30u));
            break;
        // The block size is stored for reading back; the transfer code takes its length from the
        // caller's len.
        case 0x110: fbr1_[0x10] = v; break;
        case 0x111: fbr1_[0x11] = v; break;
        default:
            if (addr >= 0x200 && addr < kCommonCis) return false;
            break;  // read-only registers ignore writes
        }
        return true;
    }
    if (addr < kRamBytes) {
        ram_[addr] = v;
    } else if (addr == kDoorbell) {
        // The cause is stored before notify() so that a callback can read it. A second ring before
        // the acknowledge replaces it.
        cause_ = v;
        irq_pending_ = true;
        notify();
    } else if (addr == kAck) {
        irq_pending_ = false;
        notify();
    } else {
        return false;
    }
    return true;
}

// Packs the state into bits 12-13 above the data byte: data 0x5a during a transfer gives 0x205a.
uint32_t SdioCard::r5(uint32_t flags, uint8_t data) const {
    uint32_t state = io_ == IoState::Trn ? 2 : io_ == IoState::Cmd ? 1 : 0;
    return flags | state << 12 | data;
}

SdCard::Response SdioCard::command(unsigned index, uint32_t arg) {
    Response r;
    if (combo_) {
        switch (index) {
        case 5: case 52: case 53: break;
        case 0: return SdCard::command(index, arg);
        case 3: {
            // One address for both sides, the memory's.
            Response m = SdCard::command(index, arg);
            // When the memory side stays silent, command_io() handles CMD3 instead and assigns
            // kRca.
            if (m.kind == Resp::None) break;
            if (io_ == IoState::Ready || io_ == IoState::Stby) {
                rca_ = uint16_t(m.status >> 16);
                io_ = IoState::Stby;
            }
            return m;
        }
        case 7: {
            // Both sides must see CMD7, since the same command selects one address and deselects
            // others. The memory's answer wins if there is one.
            Response m = SdCard::command(index, arg);
            Response io = command_io(index, arg);
            return m.kind != Resp::None ? m : io;
        }
        default: return SdCard::command(index, arg);
        }
    }
    return command_io(index, arg);
}

// The early returns of an untouched r mean that the card gives no answer in that state.
SdCard::Response SdioCard::command_io(unsigned index, uint32_t arg) {
    Response r;
    switch (index) {
    case 0:
        if (io_ != IoState::Cmd && io_ != IoState::Trn) {
            io_ = IoState::Idle;
            polls_ = 0;
        }
        return r;
    case 5: {
        if (io_ != IoState::Idle && io_ != IoState::Ready) return r;
        uint32_t ocr = kOcr | 1u << 28 | (combo_ ? 1u << 27 : 0);  // one function, memory when combined
        // A CMD5 with no voltage bits is only an inquiry and does not advance the busy count.
        if (arg & kOcr) {
            if (polls_ < kInitPolls) ++polls_;
            if (polls_ >= kInitPolls) io_ = IoState::Ready;
        }
        if (io_ == IoState::Ready) ocr |= 0x80000000u;
        // 1.8 V is offered once ready, while still at 3.3 V.
        s18a_ = uhs_ && io_ == IoState::Ready && (arg & 0x01000000u) && !signal_1v8_;
        if (s18a_) ocr |= 0x01000000u;
        r.kind = Resp::R3;
        r.status = ocr;
        return r;
    }
    case 11:
        if (!s18a_ || io_ != IoState::Ready) return r;
        s18a_ = false;
        switching_ = true;
        r.kind = Resp::R1;
        r.status = 0;
        return r;
    case 19:
        if (!signal_1v8_ || io_ != IoState::Cmd) return r;
        tuning_ = true;
        r.kind = Resp::R1;
        r.status = 4u << 9 | 0x100;
        r.data = Dir::Read;
        return r;
    case 3:
        if (io_ != IoState::Ready && io_ != IoState::Stby) return r;
        rca_ = kRca;
        io_ = IoState::Stby;
        r.kind = Resp::R6;
        r.status = uint32_t(rca_) << 16 | 0x0600;  // state: stand-by, ready for data
        return r;
    case 7:
        // The test for a nonzero rca_ keeps CMD7 with address 0 from selecting a card that has no
        // address yet.
        if ((arg >> 16) == rca_ && rca_) {
            if (io_ != IoState::Stby && io_ != IoState::Cmd) return r;
            io_ = IoState::Cmd;
            r.kind = Resp::R1b;
            r.status = 3u << 9 | 0x100;
            return r;
        }
        if (io_ == IoState::Cmd) io_ = IoState::Stby;
        return r;
    case 52: {
        if (io_ != IoState::Cmd && io_ != IoState::Trn) return r;
        bool write = arg >> 31;
        unsigned fn = (arg >> 28) & 7;
        bool raw = (arg >> 27) & 1;
        // Example: 0x80000803 is a write to function 0, address 4, data 0x03, without read-back.
        uint32_t addr = (arg >> 9) & 0x1ffff;
        uint8_t data = uint8_t(arg);
        r.kind = Resp::R1;
        if (fn > 1) {
            r.status = r5(kR5Function, 0);
            return r;
        }
        // The write comes before r5(), so a read-back returns the new value and the state bits
        // reflect any reset it caused.
        if (write && !write_reg(fn, addr, data)) {
            r.status = r5(kR5Range, 0);
            return r;
        }
        // A reset leaves the card idle: it answers this command, then nothing until CMD5.
        r.status = r5(0, (!write || raw) ? read_reg(fn, addr) : 0);
        return r;
    }
    case 53: {
        if (io_ != IoState::Cmd) return r;
        unsigned fn = (arg >> 28) & 7;
        r.kind = Resp::R1;
        if (fn > 1) {
            r.status = r5(kR5Function, 0);
            return r;
        }
        x_write_ = arg >> 31;
        x_fn_ = fn;
        x_inc_ = (arg >> 26) & 1;
        x_addr_ = (arg >> 9) & 0x1ffff;
        bool blocks = (arg >> 27) & 1;
        uint32_t count = arg & 0x1ff;
        // Counts calls of the block methods. Block mode with count 3 takes three; count 0 is
        // open-ended; byte mode is a single call of the caller's length.
        x_left_ = blocks ? (count ? count : UINT32_MAX) : 1;
        x_active_ = true;
        io_ = IoState::Trn;
        r.status = r5(0, 0);
        r.data = x_write_ ? Dir::Write : Dir::Read;
        return r;
    }
    default:
        return r;  // memory and MMC commands: no answer
    }
}

bool SdioCard::read_block(uint8_t* out, size_t len) {
    if (combo_ && !tuning_ && !x_active_) return SdCard::read_block(out, len);
    if (tuning_) {
        tuning_ = false;
        // The tuning request is already used up here, so a wrong length needs a new CMD19.
        if (len != sizeof kTuningBlock) return false;
        std::memcpy(out, kTuningBlock, len);
        ++tuning_blocks_;
        return true;
    }
    if (!x_active_ || x_write_) return false;
    // A fixed address reads the same register for each byte; otherwise x_addr_ also moves on
    // between blocks, from 0 to 0x200 after 512 bytes.
    for (size_t i = 0; i < len; ++i) out[i] = read_reg(x_fn_, x_inc_ ? x_addr_ + uint32_t(i) : x_addr_);
    if (x_inc_) x_addr_ += uint32_t(len);
    if (--x_left_ == 0) {
        x_active_ = false;
        io_ = IoState::Cmd;
    }
    return true;
}

bool SdioCard::program_block(const uint8_t* in, size_t len) {
    if (combo_ && !x_active_) return SdCard::program_block(in, len);
    if (!x_active_ || !x_write_) return false;
    // Bytes go through write_reg() one at a time, so an incrementing write that passes the end of
    // RAM reaches the doorbell at 0x1000.
    for (size_t i = 0; i < len; ++i)
        if (!write_reg(x_fn_, x_inc_ ? x_addr_ + uint32_t(i) : x_addr_, in[i])) break;
    if (x_inc_) x_addr_ += uint32_t(len);
    if (--x_left_ == 0) {
        x_active_ = false;
        io_ = IoState::Cmd;
    }
    return true;
}

}  // namespace wiisim
