/*
 * Emulates a four-port controller interface behind memory-mapped registers, with scripted devices
 * on the ports. Poll commands written to out_ reach hw_out_ only when a status write carries
 * kStatusCopy; field() then polls with hw_out_ and leaves the answers in in_hi_ and in_lo_ for
 * read32(). A direct transfer starts in write32(), ends in finish_transfer() after a delay, and
 * signals through update_irq(). arm_field() keeps the field clock running only while poll_ enables
 * a channel.
 */
#include "devices/serial_interface.h"

#include <cstdio>
#include <cstdlib>

namespace wiisim {

namespace {
constexpr uint32_t kTcInt = 0x80000000, kTcIntMask = 0x40000000, kComErr = 0x20000000, kRdStInt = 0x10000000;
constexpr uint32_t kStatusCopy = 0x80000000;
constexpr uint64_t kTransferCycles = 729 * 20;  // about 20 microseconds

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}
}  // namespace

// Fields are applied from left to right, and a failure keeps those already set. "device=" resets
// the port, so it belongs before the others: "device=0x0900,buttons=0x0100" works, while the
// reverse order loses the buttons.
bool SiPortState::apply(const std::string& setting, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The empty
    // check is needed because strtoul() leaves end at the terminator for an empty string too.
    auto number = [&](const std::string& v, unsigned long max, unsigned long& out) {
        char* end = nullptr;
        out = std::strtoul(v.c_str(), &end, 0);
        return !v.empty() && end && !*end && out <= max;
    };
    if (setting == "controller") {
        *this = SiPortState{};
        kind = Kind::Controller;
        id = 0x0900;
        return true;
    }
    if (setting == "keyboard") {
        *this = SiPortState{};
        kind = Kind::Keyboard;
        id = 0x0820;
        return true;
    }
    if (setting == "unplug") {
        *this = SiPortState{};
        return true;
    }
    size_t start = 0;
    // The <= lets an empty setting or a trailing comma produce an empty item, which then fails as
    // a bad step.
    while (start <= setting.size()) {
        size_t comma = setting.find(',', start);
        std::string item = setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos) return fail("bad step '" + item + "'");
        std::string key = item.substr(0, eq), val = item.substr(eq + 1);
        unsigned long v;
        if (key == "device") {
            if (!number(val, 0xffff, v)) return fail("bad device id '" + val + "'");
            *this = SiPortState{};
            kind = v == 0x0820 ? Kind::Keyboard : v == 0x0900 ? Kind::Controller : Kind::Other;
            id = uint16_t(v);
        } else if (key == "buttons") {
            if (!number(val, 0xffff, v)) return fail("bad buttons '" + val + "'");
            buttons = uint16_t(v);
        } else if (key == "keys") {
            // The list replaces the old keys as a whole: "10/11" gives 0x10, 0x11, 0, and an empty
            // value releases everything. A fourth code is refused before it could be stored.
            keys = {};
            size_t k = 0, s2 = 0;
            while (!val.empty() && s2 <= val.size()) {
                size_t slash = val.find('/', s2);
                std::string code = val.substr(s2, slash == std::string::npos ? std::string::npos : slash - s2);
                char* end = nullptr;
                unsigned long c = std::strtoul(code.c_str(), &end, 16);
                if (code.empty() || *end || c > 0xff || k >= 3) return fail("bad keys '" + val + "'");
                keys[k++] = uint8_t(c);
                if (slash == std::string::npos) break;
                s2 = slash + 1;
            }
        } else {
            uint8_t* field = key == "sx" ? &sx : key == "sy" ? &sy : key == "cx" ? &cx : key == "cy" ? &cy
                           : key == "l" ? &l : key == "r" ? &r : nullptr;
            if (!field) return fail("unknown field '" + key + "'");
            if (!number(val, 0xff, v)) return fail("bad value '" + val + "'");
            *field = uint8_t(v);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

SerialInterface::SerialInterface(MachineServices& machine, uint64_t field_cycles)
    : machine_(machine), field_cycles_(field_cycles) {}

// The field clock runs only while channels are enabled, so an idle
// interface never counts as an event to come.
void SerialInterface::start() { arm_field(); }

// field_armed_ allows one pending event at a time; without it each write to the poll register
// would start another clock.
void SerialInterface::arm_field() {
    if (field_armed_ || !(poll_ & 0xf0)) return;
    field_armed_ = true;
    machine_.schedule(machine_.clock().now() + field_cycles_, [this] {
        // Cleared before field() runs, because field() calls arm_field() to schedule the next one.
        field_armed_ = false;
        field();
    });
}

// The line follows both bits as a level, so clearing either the cause or the mask lowers it.
void SerialInterface::update_irq() {
    irq_.set((comcsr_ & kTcInt) && (comcsr_ & kTcIntMask));
}

// Answers zeros when the command does not suit the device. A controller with buttons 0x0100 and
// centred sticks gives hi 0x01008080 and lo 0x80800000.
void SerialInterface::poll_answer(unsigned n, uint32_t command, uint32_t& hi, uint32_t& lo) const {
    const SiPortState& p = ports_[n];
    hi = lo = 0;
    if (p.kind == SiPortState::Kind::Controller && (command >> 16) == 0x40) {
        hi = uint32_t(p.buttons) << 16 | uint32_t(p.sx) << 8 | p.sy;
        lo = uint32_t(p.cx) << 24 | uint32_t(p.cy) << 16 | uint32_t(p.l) << 8 | p.r;
    } else if ((p.kind == SiPortState::Kind::Keyboard || p.kind == SiPortState::Kind::Other) &&
               (command >> 16) == 0x54) {
        // A device of another id answers as a keyboard when the kernel
        // forces the port to keyboard mode.
        lo = uint32_t(p.keys[0]) << 24 | uint32_t(p.keys[1]) << 16 | uint32_t(p.keys[2]) << 8;
    }
}

void SerialInterface::field() {
    for (unsigned n = 0; n < kPorts; n++) {
        // Port 0 is enabled by bit 7 and port 3 by bit 4.
        if (!(poll_ & (0x80u >> n))) continue;
        if (ports_[n].kind == SiPortState::Kind::None) {
            // Each port has one status byte, port 0 in the highest: its error is 0x08000000, port
            // 3's is 0x00000008. The input buffers keep their last answer.
            status_ |= 0x8u << ((3 - n) * 8);  // no response
            continue;
        }
        poll_answer(n, hw_out_[n], in_hi_[n], in_lo_[n]);
    }
    arm_field();
}

void SerialInterface::start_transfer() {
    busy_ = true;
    machine_.schedule(machine_.clock().now() + kTransferCycles, [this] { finish_transfer(); });
}

// Channel and length are taken from comcsr_ now, not when the transfer began. For 0x0303 that is
// channel 1 and three input bytes.
void SerialInterface::finish_transfer() {
    busy_ = false;
    unsigned ch = (comcsr_ >> 1) & 3;
    unsigned inlen = (comcsr_ >> 8) & 0x7f;
    const SiPortState& p = ports_[ch];
    comcsr_ &= ~1u;
    if (p.kind == SiPortState::Kind::None) {
        comcsr_ |= kComErr;
        status_ |= 0x8u << ((3 - ch) * 8);
    } else if (buf_[0] == 0x00 && inlen >= 3) {
        buf_[0] = uint8_t(p.id >> 8);
        buf_[1] = uint8_t(p.id);
        buf_[2] = 0;
        comcsr_ &= ~kComErr;
    }
    // Set for a failed transfer as well, so that a waiting driver wakes up and finds kComErr.
    comcsr_ |= kTcInt;
    update_irq();
}

uint32_t SerialInterface::read32(uint32_t offset) {
    if (offset >= 0x80) {
        // The buffer is big-endian. Offsets must be word-aligned and below 0x100, or i + 3 would
        // run past its 128 bytes.
        unsigned i = offset - 0x80;
        return uint32_t(buf_[i]) << 24 | uint32_t(buf_[i + 1]) << 16 | uint32_t(buf_[i + 2]) << 8 | buf_[i + 3];
    }
    if (offset < 0x30) {
        // Each port takes 12 bytes: offset 0x10 is port 1, remainder 4, its high input word.
        unsigned n = offset / 12, r = offset % 12;
        if (r == 0) return out_[n];
        return r == 4 ? in_hi_[n] : in_lo_[n];
    }
    switch (offset) {
    case 0x30: return poll_;
    case 0x34: return comcsr_;
    case 0x38: return status_;
    case 0x3c: return exilk_;
    default: return 0;
    }
}

void SerialInterface::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    if (offset >= 0x80) {
        unsigned i = offset - 0x80;
        for (int b = 0; b < 4; b++)
            if (lanes & (0xffu << (24 - 8 * b))) buf_[i + b] = uint8_t(value >> (24 - 8 * b));
        return;
    }
    if (offset < 0x30) {
        unsigned n = offset / 12;
        // The two input words of a port ignore writes.
        if (offset % 12 == 0) merge_lanes(out_[n], value, lanes);
        return;
    }
    switch (offset) {
    case 0x30:
        merge_lanes(poll_, value, lanes);
        arm_field();
        break;
    case 0x34: {
        // The interrupt bits are cleared by writing 1, and kComErr cannot be written at all.
        // Writing 0xc0000000 over the same value leaves 0x40000000: interrupt gone, mask kept.
        uint32_t clear = value & lanes & (kTcInt | kRdStInt);
        uint32_t keep = comcsr_ & (kTcInt | kRdStInt | kComErr);
        uint32_t v = comcsr_;
        merge_lanes(v, value, lanes);
        comcsr_ = (v & ~(kTcInt | kRdStInt | kComErr)) | (keep & ~clear);
        // A start during a running transfer is ignored, so only one completion is pending.
        if ((value & lanes & 1) && !busy_) {
            comcsr_ &= ~kComErr;
            start_transfer();
        }
        update_irq();
        break;
    }
    case 0x38:
        status_ &= ~(value & lanes & 0x0f0f0f0f);
        if (value & lanes & kStatusCopy) {
            for (unsigned n = 0; n < kPorts; n++) {
                // Compared before the copy below, so only a changed output is traced.
                if (out_[n] != hw_out_[n] && ports_[n].kind == SiPortState::Kind::Controller &&
                    (out_[n] >> 16) == 0x40 && (out_[n] & 0xff00) == 0)
                    machine_.trace("si: port " + std::to_string(n + 1) + " output " + hex32(out_[n]));
                hw_out_[n] = out_[n];
            }
        }
        break;
    case 0x3c: merge_lanes(exilk_, value, lanes); break;
    default: break;
    }
}

}  // namespace wiisim
