// The Hollywood disc interface and its drive.
#include "devices/disc.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "wiisim/clock.h"

namespace wiisim {

namespace {
// Each interrupt bit sits one above its mask: 0x54 is bits 6, 4 and 2, and 0x2a is bits 5, 3 and
// 1.
constexpr uint32_t kStatusMasks = 0x2a, kStatusInts = 0x54;
constexpr uint32_t kBreak = 0x40, kTransferComplete = 0x10, kDeviceError = 0x04;
constexpr uint64_t kUs = kCoreHz / 1'000'000;
// Busy time: a seek of 300 us for commands that move the pickup, then the
// transfer at 8 MB/s; other commands take 20 us.
constexpr uint64_t kSeekCycles = 300 * kUs, kCommandCycles = 20 * kUs;
constexpr uint64_t kCyclesPerByte = kCoreHz / 8'000'000;
}  // namespace

// The text splits at the first '@', and for a close the remainder splits at its first '=', so
// close@T=a=b.iso gives the time T and the image a=b.iso. An '=' after open stays in the time text
// for parse_time to judge.
DiscCoverEvent parse_disc_cover(const std::string& text, uint64_t (*parse_time)(const std::string&)) {
    DiscCoverEvent e;
    size_t at = text.find('@');
    if (at == std::string::npos) throw std::invalid_argument(text);
    std::string what = text.substr(0, at), rest = text.substr(at + 1);
    if (what == "open") {
        e.open = true;
    } else if (what == "close") {
        size_t eq = rest.find('=');
        if (eq != std::string::npos) {
            e.image = rest.substr(eq + 1);
            rest = rest.substr(0, eq);
        }
    } else {
        throw std::invalid_argument(text);
    }
    e.at = parse_time(rest);
    return e;
}

DiscInterface::DiscInterface(MachineServices& machine, std::function<bool()> in_reset)
    : machine_(machine), in_reset_(std::move(in_reset)) {}

// Opening at the end makes tellg the file's size. The members change only after the open
// succeeded, so a failed insert leaves the former disc in place.
void DiscInterface::insert(const std::string& image, bool dvdr) {
    std::ifstream f(image, std::ios::binary | std::ios::ate);
    if (!f) throw std::runtime_error("cannot read disc image " + image);
    image_ = image;
    image_size_ = uint64_t(f.tellg());
    dvdr_ = dvdr;
}

void DiscInterface::remove_disc() {
    image_.clear();
    image_size_ = 0;
}

void DiscInterface::set_cover(bool open) {
    bool was = cover_ & 1;
    if (was == open) return;
    cover_ = (cover_ & ~1u) | (open ? 1 : 0) | 4;  // the change raises the cover interrupt
    machine_.trace(std::string("di: cover ") + (open ? "open" : "closed"));
}

// The falling edge does the work; the rising edge just notes its time for the pulse length in the
// trace. Repeating the present level does nothing.
void DiscInterface::eject_line(bool level) {
    if (level == eject_) return;
    eject_ = level;
    uint64_t now = machine_.clock().now();
    if (level) {
        eject_since_ = now;
        machine_.trace("di: DO_EJECT high");
        return;
    }
    char line[96];
    std::snprintf(line, sizeof line, "di: DO_EJECT pulse %llu ms, disc ejected",
                  (unsigned long long)((now - eject_since_) / (kCoreHz / 1000)));
    machine_.trace(line);
    set_cover(true);
    remove_disc();
}

void DiscInterface::reset() {
    status_ = 0;
    // Bit 0 survives because the lid stays where it is through a reset; the interrupt and its mask
    // are dropped.
    cover_ &= 1;
    cmd_[0] = cmd_[1] = cmd_[2] = 0;
    dma_addr_ = dma_len_ = control_ = immediate_ = 0;
    ++generation_;
}

uint32_t DiscInterface::drive_status() const {
    if (!has_disc() || cover_open()) return 0x01000000;
    if (dvdr_) return 0x00053000;
    return 0;
}

// The end of the range is computed in 64 bits and checked before the buffer is sized, so a request
// beyond the image fails without allocating.
bool DiscInterface::read_image(uint64_t pos, uint32_t len, std::vector<uint8_t>& out) const {
    if (!has_disc() || cover_open() || pos + len > image_size_) return false;
    std::ifstream f(image_, std::ios::binary);
    out.resize(len);
    f.seekg(std::streamoff(pos));
    f.read(reinterpret_cast<char*>(out.data()), len);
    return bool(f);
}

uint32_t DiscInterface::read32(uint32_t offset) {
    if (in_reset_()) return 0;
    switch (offset) {
    case 0x00: return status_;
    case 0x04: return cover_;
    case 0x08: case 0x0c: case 0x10: return cmd_[(offset - 8) / 4];
    case 0x14: return dma_addr_;
    case 0x18: return dma_len_;
    case 0x1c: return control_;
    case 0x20: return immediate_;
    default: return 0;
    }
}

void DiscInterface::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    if (in_reset_()) {
        reset();
        return;
    }
    switch (offset) {
    case 0x00: {
        uint32_t v = status_;
        merge_lanes(v, value, lanes);
        // The masks take the stored value while a one written to an interrupt bit clears it. With
        // transfer complete pending (0x10), a full-word store of 0x38 leaves 0x28: bits 5 and 3
        // set, bit 4 acknowledged.
        status_ = (v & kStatusMasks) | (status_ & kStatusInts & ~(v & kStatusInts));
        break;
    }
    case 0x04: {
        uint32_t v = cover_;
        merge_lanes(v, value, lanes);
        cover_ = (cover_ & 1) | (v & 2) | (cover_ & 4 & ~(v & 4));
        break;
    }
    case 0x08: case 0x0c: case 0x10: merge_lanes(cmd_[(offset - 8) / 4], value, lanes); break;
    case 0x14: merge_lanes(dma_addr_, value, lanes); dma_addr_ &= ~31u; break;
    case 0x18: merge_lanes(dma_len_, value, lanes); break;
    case 0x1c: {
        uint32_t v = control_;
        merge_lanes(v, value, lanes);
        // A command starts on the zero-to-one edge of bit 0. While one runs, a store can change
        // just the DMA bit; writing zero to bit 0 does not stop the drive.
        if ((v & 1) && !(control_ & 1)) {
            control_ = v & 3;
            start();
        } else {
            control_ = (control_ & 1) | (v & 2);
        }
        break;
    }
    case 0x20: merge_lanes(immediate_, value, lanes); break;
    default: break;
    }
}

// Settles the outcome at once, in error_ and data_, and lets finish deliver it after the busy
// time. Opening the cover in between therefore does not fail a command whose data was already
// read. The immediate result is the exception: it is visible straight away.
void DiscInterface::start() {
    error_ = false;
    data_.clear();
    uint64_t cycles = kCommandCycles;
    bool dma = control_ & 2;
    char line[96];
    std::snprintf(line, sizeof line, "di: command %08x %08x %08x dma %u", cmd_[0], cmd_[1], cmd_[2],
                  dma ? dma_len_ : 0u);
    machine_.trace(line);
    switch (cmd_[0]) {
    case 0xA8000000:  // read: byte position / 4, length
        cycles = kSeekCycles + uint64_t(cmd_[2]) * kCyclesPerByte;
        // Widened before the shift because the byte position can pass 32 bits: 0x40000000 stands
        // for byte 0x100000000.
        error_ = dvdr_ || !read_image(uint64_t(cmd_[1]) << 2, cmd_[2], data_);
        break;
    case 0xD0000000:  // read in 2048-byte blocks
        cycles = kSeekCycles + uint64_t(cmd_[2]) * 2048 * kCyclesPerByte;
        error_ = !read_image(uint64_t(cmd_[1]) * 2048, cmd_[2] * 2048, data_);
        break;
    case 0xA8000040:  // disc identifier
        cycles = kSeekCycles;
        error_ = dvdr_ || !read_image(0, 0x20, data_);
        break;
    case 0xAD000000: {  // disc-format information
        cycles = kSeekCycles;
        if (!has_disc() || cover_open()) {
            error_ = true;
            break;
        }
        data_.assign(0x800, 0);
        // A partly filled last block counts as a whole one: 4097 bytes make 3 blocks, so the last
        // sector is 0x30002.
        uint32_t last = kFirstPsn + uint32_t((image_size_ + 2047) / 2048) - 1;
        for (int b = 0; b < 4; ++b) {
            data_[size_t(4 + b)] = uint8_t(kFirstPsn >> (24 - 8 * b));
            data_[size_t(8 + b)] = uint8_t(last >> (24 - 8 * b));
        }
        break;
    }
    case 0xE0000000: immediate_ = drive_status(); break;
    case 0x12000000:  // inquiry
        data_.assign(0x20, 0);
        for (int b = 0; b < 4; ++b) data_[size_t(4 + b)] = uint8_t(kDriveDate >> (24 - 8 * b));
        break;
    default: error_ = true; break;
    }
    // The callback keeps the number the command started with. A reset moves generation_ on, so the
    // stale callback finds a mismatch and leaves the new state alone.
    uint64_t gen = generation_;
    machine_.schedule(machine_.clock().now() + machine_.latency(Latency::Disc, cycles), [this, gen] {
        if (gen == generation_) finish();
    });
}

void DiscInterface::finish() {
    bool dma = control_ & 2;
    if (!error_ && dma) {
        // The shorter of the two lengths is moved. A 0x20-byte identifier with a DMA length of
        // 0x40 advances the address by 0x20 and leaves 0x20 in the length register.
        uint32_t n = std::min<uint32_t>(dma_len_, uint32_t(data_.size()));
        uint8_t* p = n ? machine_.dma_pointer(dma_addr_, n) : nullptr;
        if (n && !p) {
            error_ = true;
        } else if (n) {
            std::memcpy(p, data_.data(), n);
            machine_.dma_written(dma_addr_, n);
            dma_addr_ += n;
            dma_len_ -= n;
        }
    }
    status_ |= error_ ? kDeviceError : kTransferComplete;
    if (error_) machine_.trace("di: device error");
    // Busy falls on success and on failure alike, since the next command needs a fresh rising edge
    // of this bit.
    control_ &= ~1u;
}

}  // namespace wiisim
