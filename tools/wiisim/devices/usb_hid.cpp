/*
 * Emulates USB input devices that a script drives and a guest polls. Script text becomes timed
 * steps in hid_script_parse; the words of a step go to command(), which updates the device state
 * and queues finished reports that data_in later hands out one per poll. Control requests take
 * another path: they read the same state directly through current_report and leave the queue
 * alone. The descriptor tables, current_report and the endpoint sizes in make_hid_device describe
 * the same report layouts, so a change to one needs the others changed too.
 */
#include "devices/usb_hid.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace wiisim {

namespace {

// Must agree with the keyboard case of current_report: one modifier byte, one reserved byte and
// six key slots, 8 bytes in all, which is also the endpoint packet size given in make_hid_device.
const std::vector<uint8_t> kKeyboardDesc = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01,                                // Generic Desktop, Keyboard
    0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,        // modifiers
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,                                // reserved byte
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,  // LEDs
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,                                // LED padding
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  // keys
    0xc0,
};

const std::vector<uint8_t> kMouseDesc = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00,        // Mouse, Pointer
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
    0x81, 0x06,                                                          // X, Y, wheel: relative
    0xc0, 0xc0,
};

// Five bytes per report, buttons first and then X and Y low byte first, as current_report builds
// them. The axes are absolute, so unlike the mouse a report can be rebuilt from stored state at
// any time.
const std::vector<uint8_t> kTabletDesc = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00,        // Mouse, Pointer
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x75, 0x10, 0x95, 0x02,
    0x81, 0x02,                                                          // X, Y: absolute
    0xc0, 0xc0,
};

const std::vector<uint8_t> kTouchpadDesc = {
    0x05, 0x0d, 0x09, 0x05, 0xa1, 0x01, 0x09, 0x22, 0xa1, 0x02,        // Touch Pad, Finger
    0x09, 0x42, 0x09, 0x32, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02,  // tip, in range
    0x95, 0x06, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x26, 0xff, 0x0f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02,  // X, Y
    0xc0, 0xc0,
};

// The only table here with report numbers, so both gamepad reports start with their id byte:
// report 1 is 8 bytes with it, report 2 is 2 bytes.
const std::vector<uint8_t> kGamepadDesc = {
    0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x85, 0x01,                    // Game Pad, report 1
    0x05, 0x09, 0x19, 0x01, 0x29, 0x0c, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x0c, 0x81, 0x02,
    0x75, 0x04, 0x95, 0x01, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35, 0x15, 0x00, 0x26, 0xff, 0x00,
    0x75, 0x08, 0x95, 0x04, 0x81, 0x02,                                // X, Y, Z, Rz
    0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x35, 0x00, 0x46, 0x3b, 0x01, 0x65, 0x14,
    0x75, 0x04, 0x95, 0x01, 0x81, 0x42,                                // hat, null state
    0x65, 0x00, 0x75, 0x04, 0x95, 0x01, 0x81, 0x01,
    0x85, 0x02, 0x05, 0x06, 0x09, 0x20, 0x15, 0x00, 0x25, 0x64, 0x35, 0x00, 0x45, 0x00,
    0x75, 0x08, 0x95, 0x01, 0x81, 0x02,                                // battery strength, report 2
    0xc0,
};

// The report length is stored low byte first in the last two bytes: 4097 (0x1001) becomes 0x01,
// 0x10. make_hid_device patches this array by index for its malformed variants, so the byte
// positions matter.
std::vector<uint8_t> class_descriptor(size_t report_length) {
    return {9, 0x21, 0x11, 0x01, 0, 1, 0x22, uint8_t(report_length), uint8_t(report_length >> 8)};
}

// `announced` only goes into the class descriptor; the report descriptor itself is passed to
// UsbHidDevice separately, so the caller has to keep the two in step. The serial comes from the
// low product byte in decimal, so product 0x4f70 gives "OH112".
UsbDefinition hid_definition(uint16_t product, const char* name, uint8_t subclass, uint8_t protocol,
                             size_t announced, uint8_t max_packet0, uint16_t ep_packet, uint8_t interval) {
    UsbDefinition d;
    d.bcd_usb = 0x0110;
    d.max_packet0 = max_packet0;
    d.vendor = 0x1209;
    d.product = product;
    d.bcd_device = 0x0100;
    d.manufacturer = "Orvex";
    d.product_name = name;
    d.serial = "OH" + std::to_string(product & 0xff);
    UsbConfigDef c;
    c.attributes = 0xa0;
    UsbAltDef a;
    a.cls = 3;
    a.subclass = subclass;
    a.protocol = protocol;
    a.extra = class_descriptor(announced);
    a.endpoints = {{0x81, 3, ep_packet, interval}};
    c.interfaces.push_back(a);
    d.configs.push_back(c);
    return d;
}

std::string hex_bytes(const std::vector<uint8_t>& v) {
    std::string s;
    char b[4];
    for (uint8_t x : v) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

}  // namespace

UsbHidDevice::UsbHidDevice(Kind kind, const char* name, UsbDefinition def, UsbSpeed speed,
                           std::vector<uint8_t> report_desc)
    : UsbDevice(std::move(def), speed), hid_kind_(kind), name_(name), report_desc_(std::move(report_desc)) {}

// The log keeps the bare line, while the trace callback, if one is set, gets it prefixed with the
// device name.
void UsbHidDevice::note(const std::string& line) {
    log_.push_back(line);
    if (trace_) trace_(std::string(name_) + ": " + line);
}

// Builds the report from the state held now, for both queue_report and GET_REPORT. `id` matters
// only to the gamepad, where 2 selects the battery and any other value, 0 included, gives report
// 1. An empty result means the kind has no input report.
std::vector<uint8_t> UsbHidDevice::current_report(uint8_t id) const {
    switch (hid_kind_) {
    case Kind::Keyboard: {
        std::vector<uint8_t> r = {modifiers_, 0, 0, 0, 0, 0, 0, 0};
        // Keys fill the slots in the order they were pressed. With a seventh key held, all six
        // slots turn to 0x01 while the modifier byte stays valid; releasing one key brings the
        // real usages back, since keys_ still holds them all.
        for (size_t i = 0; i < keys_.size() && i < 6; ++i) r[2 + i] = keys_[i];
        if (keys_.size() > 6) std::fill(r.begin() + 2, r.end(), 0x01);  // ErrorRollOver
        return r;
    }
    // Movement is relative and not kept as state, so a report made here shows the buttons with
    // zero motion; the "move" command builds its own reports.
    case Kind::Mouse: return {uint8_t(buttons_ & 7), 0, 0, 0};
    case Kind::Touchpad:
        return {uint8_t(touching_ ? 3 : 0), uint8_t(point_[0]), uint8_t(point_[0] >> 8), uint8_t(point_[1]),
                uint8_t(point_[1] >> 8)};
    case Kind::Tablet:
        return {uint8_t(buttons_ & 7), uint8_t(point_[0]), uint8_t(point_[0] >> 8), uint8_t(point_[1]),
                uint8_t(point_[1] >> 8)};
    case Kind::Gamepad:
        if (id == 2) return {2, battery_};
        return {1, uint8_t(buttons_), uint8_t((buttons_ >> 8) & 0xf), axes_[0], axes_[1], axes_[2], axes_[3],
                uint8_t(hat_ & 0xf)};
    default: return {};
    }
}

// Queues a snapshot, not a reference to the state: a key pressed and released between two polls
// still reaches the guest as two reports.
void UsbHidDevice::queue_report(uint8_t id) { queue_.push_back(current_report(id)); }

bool UsbHidDevice::command(const std::vector<std::string>& w) {
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. A missing word counts as
    // 0, but one that is not a number makes std::stol throw, and the exception passes on to the
    // caller.
    auto num = [&](size_t i) { return i < w.size() ? std::stol(w[i], nullptr, 0) : 0l; };
    if (w.empty()) return false;
    const std::string& c = w[0];
    // The two fault commands come before the tests of the device kind, so every kind accepts them,
    // including those that have no input reports.
    if (c == "stall") {
        stall_once();
        return true;
    }
    if (c == "silent" && w.size() == 2) {
        stay_silent(unsigned(num(1)));
        return true;
    }
    if (hid_kind_ == Kind::Keyboard && c == "key" && w.size() == 3) {
        uint8_t usage = uint8_t(num(1));
        bool down = w[2] == "down";
        // Modifiers are one bit each rather than key slots: usage 0xe1 is bit 1, so pressing it
        // sets 0x02 in modifiers_.
        if (usage >= 0xe0 && usage <= 0xe7) {
            modifiers_ = down ? uint8_t(modifiers_ | 1 << (usage - 0xe0)) : uint8_t(modifiers_ & ~(1 << (usage - 0xe0)));
        } else if (down) {
            // A repeated "down" must not add the key again, or it would take a second slot and
            // bring on the rollover state too early. A report is queued all the same.
            if (std::find(keys_.begin(), keys_.end(), usage) == keys_.end()) keys_.push_back(usage);
        } else {
            keys_.erase(std::remove(keys_.begin(), keys_.end(), usage), keys_.end());
        }
        queue_report();
        return true;
    }
    if (hid_kind_ != Kind::Keyboard && hid_kind_ != Kind::BadLength && c == "button" && w.size() == 3) {
        long n = num(1);
        // Buttons count from 1 but bits from 0: button 12 of the gamepad is bit 11 (0x800), which
        // current_report places in the low half of its third byte.
        if (n < 1 || n > (hid_kind_ == Kind::Gamepad ? 12 : 3)) return false;
        if (w[2] == "down") buttons_ = uint16_t(buttons_ | 1 << (n - 1));
        else buttons_ = uint16_t(buttons_ & ~(1 << (n - 1)));
        queue_report(1);
        return true;
    }
    if (hid_kind_ == Kind::Mouse && c == "move" && (w.size() == 3 || w.size() == 4)) {
        long dx = num(1), dy = num(2), wheel = w.size() == 4 ? num(3) : 0;
        // Splits a long move into steps that fit a signed byte: "move 300 -10" queues (127, -10),
        // (127, 0) and (46, 0), each with the current buttons. The test comes last so that a move
        // of 0 0 still sends one report.
        do {
            long sx = std::clamp(dx, -127l, 127l), sy = std::clamp(dy, -127l, 127l), sw = std::clamp(wheel, -127l, 127l);
            queue_.push_back({uint8_t(buttons_ & 7), uint8_t(int8_t(sx)), uint8_t(int8_t(sy)), uint8_t(int8_t(sw))});
            dx -= sx;
            dy -= sy;
            wheel -= sw;
        } while (dx || dy || wheel);
        return true;
    }
    if (hid_kind_ == Kind::Touchpad && c == "touch" && (w.size() == 2 || w.size() == 4)) {
        touching_ = w[1] == "down";
        if (touching_ != (w.size() == 4) || (!touching_ && w[1] != "up")) return false;
        // A lift skips this loop and leaves point_ alone, so the release report carries the last
        // touched position.
        for (size_t i = 0; touching_ && i < 2; ++i) point_[i] = uint16_t(std::clamp(num(i + 2), 0l, 4095l));
        queue_report();
        return true;
    }
    if (hid_kind_ == Kind::Tablet && c == "point" && w.size() == 3) {
        // Clamped to the range the tablet descriptor declares; 40000 is sent as 32767.
        for (int i = 0; i < 2; ++i) point_[i] = uint16_t(std::clamp(num(size_t(i) + 1), 0l, 32767l));
        queue_report();
        return true;
    }
    if (hid_kind_ == Kind::Gamepad && c == "axes" && w.size() == 5) {
        for (int i = 0; i < 4; ++i) axes_[i] = uint8_t(std::clamp(num(size_t(i) + 1), 0l, 255l));
        queue_report(1);
        return true;
    }
    if (hid_kind_ == Kind::Gamepad && c == "hat" && w.size() == 2) {
        hat_ = uint8_t(std::clamp(num(1), 0l, 8l));
        queue_report(1);
        return true;
    }
    if (hid_kind_ == Kind::Gamepad && c == "battery" && w.size() == 2) {
        battery_ = uint8_t(std::clamp(num(1), 0l, 100l));
        // The battery has its own report, so a change of charge does not resend buttons and axes.
        queue_report(2);
        return true;
    }
    return false;
}

// Answers requests from the current state. The 16-bit setup fields are low byte first; for
// descriptors the high byte of `value` is the type, for reports it is the report type and the low
// byte the id.
UsbResult UsbHidDevice::control(const uint8_t s[8], const std::vector<uint8_t>& data, std::vector<uint8_t>& reply) {
    uint8_t type = s[0], request = s[1];
    uint16_t value = uint16_t(s[2] | s[3] << 8), length = uint16_t(s[6] | s[7] << 8);
    char b[96];
    if (type == 0x81 && request == 6 && (value >> 8) == 0x22) {
        reply = report_desc_;
        std::snprintf(b, sizeof b, "GET_DESCRIPTOR report %zu bytes", report_desc_.size());
        note(b);
        return UsbResult::Ack;
    }
    // Returns the same bytes that the configuration's interface carries, so the malformed variants
    // look alike whichever way the guest reads them.
    if (type == 0x81 && request == 6 && (value >> 8) == 0x21) {
        reply = def_.configs[0].interfaces[0].extra;
        return UsbResult::Ack;
    }
    // Masking the direction bit lets both 0x21 (to the device) and 0xa1 (to the host) through to
    // the class requests.
    if ((type & 0x7f) != 0x21) return UsbResult::Stall;
    switch (request) {
    case 0x09:  // SET_REPORT
        output_ = data;
        ++output_count_;
        // snprintf cuts a long dump to fit the buffer; output_ above keeps every byte.
        std::snprintf(b, sizeof b, "SET_REPORT type %u id %u [%s]", value >> 8, value & 0xff, hex_bytes(data).c_str());
        note(b);
        return UsbResult::Ack;
    case 0x01:  // GET_REPORT
        reply = current_report(uint8_t(value));
        if (reply.empty()) return UsbResult::Stall;
        // The guest may ask for less than a whole report, and the reply must not exceed the length
        // it gave.
        if (reply.size() > length) reply.resize(length);
        std::snprintf(b, sizeof b, "GET_REPORT type %u id %u", value >> 8, value & 0xff);
        note(b);
        return UsbResult::Ack;
    case 0x0a:  // SET_IDLE
        // The rate is kept for GET_IDLE to return. It does not make data_in repeat reports, which
        // come only from the queue.
        idle_ = uint8_t(value >> 8);
        std::snprintf(b, sizeof b, "SET_IDLE %u report %u", value >> 8, value & 0xff);
        note(b);
        return UsbResult::Ack;
    case 0x02: reply = {idle_}; return UsbResult::Ack;
    case 0x0b:  // SET_PROTOCOL
        protocol_ = uint8_t(value);
        std::snprintf(b, sizeof b, "SET_PROTOCOL %u", value);
        note(b);
        return UsbResult::Ack;
    case 0x03: reply = {protocol_}; return UsbResult::Ack;
    default: return UsbResult::Stall;
    }
}

// The order of the tests sets the priority of the faults: unanswered polls are used up first, then
// a pending stall is delivered, and only then are reports sent. Queued reports survive both
// faults, so the guest receives them once the endpoint works again.
UsbResult UsbHidDevice::data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) {
    if (endpoint != 0x81) return UsbResult::Stall;
    if (silent_polls_) {
        --silent_polls_;
        note(clock_ms_ ? "no answer at " + std::to_string(clock_ms_()) + " ms" : std::string("no answer"));
        return UsbResult::Silent;
    }
    if (stall_pending_) {
        // Cleared before the halt is set, so one stall_once() gives a single stall here; the
        // lasting halt is kept through set_halt.
        stall_pending_ = false;
        set_halt(0x81, true);
        note("stall");
        return UsbResult::Stall;
    }
    if (queue_.empty()) return UsbResult::Nak;
    data = std::move(queue_.front());
    queue_.pop_front();
    // A report longer than the guest's buffer loses its tail; the rest is not kept for the next
    // poll.
    if (data.size() > max) data.resize(max);
    return UsbResult::Ack;
}

// Returns null for an unknown kind. For the kinds with input reports, the next to last number
// passed to hid_definition is the endpoint packet size, chosen to hold the longest report: 8 for
// the keyboard and gamepad, 4 for the mouse, 5 for the touch pad and tablet.
std::unique_ptr<UsbDevice> make_hid_device(const std::string& kind) {
    using K = UsbHidDevice::Kind;
    if (kind == "hid-keyboard")
        return std::make_unique<UsbHidDevice>(K::Keyboard, "hid-keyboard",
                                              hid_definition(0x4f70, "Boot keyboard", 1, 1, kKeyboardDesc.size(), 8, 8, 10),
                                              UsbSpeed::Low, kKeyboardDesc);
    if (kind == "hid-mouse")
        return std::make_unique<UsbHidDevice>(K::Mouse, "hid-mouse",
                                              hid_definition(0x4f71, "Wheel mouse", 1, 2, kMouseDesc.size(), 64, 4, 8),
                                              UsbSpeed::Full, kMouseDesc);
    if (kind == "hid-gamepad")
        return std::make_unique<UsbHidDevice>(K::Gamepad, "hid-gamepad",
                                              hid_definition(0x4f72, "Game pad", 0, 0, kGamepadDesc.size(), 64, 8, 4),
                                              UsbSpeed::Full, kGamepadDesc);
    if (kind == "hid-touchpad")
        return std::make_unique<UsbHidDevice>(K::Touchpad, "hid-touchpad",
                                              hid_definition(0x4f78, "Touch pad", 0, 0, kTouchpadDesc.size(), 64, 5, 8),
                                              UsbSpeed::Full, kTouchpadDesc);
    if (kind == "hid-tablet")
        return std::make_unique<UsbHidDevice>(K::Tablet, "hid-tablet",
                                              hid_definition(0x4f77, "Tablet", 0, 0, kTabletDesc.size(), 64, 5, 8),
                                              UsbSpeed::Full, kTabletDesc);
    // Keyboards whose HID class descriptor is malformed but usable: no
    // descriptor counted in its 9 bytes, or a second (physical) descriptor.
    if (kind == "hid-count0" || kind == "hid-two-desc") {
        bool count0 = kind == "hid-count0";
        UsbDefinition d = hid_definition(count0 ? 0x4f75 : 0x4f76, count0 ? "Count-zero keyboard" : "Two-class keyboard",
                                         1, 1, kKeyboardDesc.size(), 8, 8, 10);
        // A reference into `d`, so the patches have to be made before `d` is moved into the
        // device.
        std::vector<uint8_t>& hd = d.configs[0].interfaces[0].extra;
        if (count0) {
            hd[5] = 0;
        } else {
            // The appended entry takes 3 bytes, so the length goes from 9 to 12 along with the
            // count of 2.
            hd[0] = 12;
            hd[5] = 2;
            hd.insert(hd.end(), {0x23, 0x10, 0x00});
        }
        // The device stores only the name's pointer, so it must be given a literal; kind.c_str()
        // could dangle after this call.
        return std::make_unique<UsbHidDevice>(K::Keyboard, kind == "hid-count0" ? "hid-count0" : "hid-two-desc",
                                              std::move(d), UsbSpeed::Low, kKeyboardDesc);
    }
    // BadLength devices have no input state: their queue stays empty, so polls get NAK, and
    // GET_REPORT stalls.
    if (kind == "hid-zero-desc")
        return std::make_unique<UsbHidDevice>(K::BadLength, "hid-zero-desc",
                                              hid_definition(0x4f73, "Empty-descriptor device", 0, 0, 0, 64, 8, 8),
                                              UsbSpeed::Full, std::vector<uint8_t>{});
    if (kind == "hid-big-desc")
        return std::make_unique<UsbHidDevice>(K::BadLength, "hid-big-desc",
                                              hid_definition(0x4f74, "Oversized-descriptor device", 0, 0, 4097, 64, 8, 8),
                                              UsbSpeed::Full, std::vector<uint8_t>(4097, 0));
    return nullptr;
}

// Returns the steps in the order of the text, without sorting them by time. Blank and comment-only
// lines are skipped but still counted, so the numbers in error messages match the script.
std::vector<HidScriptStep> hid_script_parse(const std::string& text) {
    std::vector<HidScriptStep> steps;
    std::istringstream in(text);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string t; ws >> t;) w.push_back(t);
        if (w.empty()) continue;
        if (w.size() < 3) throw std::runtime_error("line " + std::to_string(n) + ": TIME PORT COMMAND expected");
        HidScriptStep s;
        try {
            size_t used = 0;
            // stod reports where the number ended and the remainder is the unit: "1.5s" gives 1500
            // and "250" gives 250. The unit has to touch the number, because a separate word would
            // be read as the port.
            double t = std::stod(w[0], &used);
            std::string unit = w[0].substr(used);
            if (unit == "s") t *= 1000;
            else if (!unit.empty() && unit != "ms") throw std::invalid_argument("unit");
            // Fractions of a millisecond are dropped.
            s.at_ms = uint64_t(t);
            s.port = unsigned(std::stoul(w[1]));
        } catch (const std::exception&) {
            // One message replaces the failures of stod and stoul and the unknown unit thrown
            // above, adding the line number they lack.
            throw std::runtime_error("line " + std::to_string(n) + ": bad time or port");
        }
        if (s.port < 1 || s.port > 4) throw std::runtime_error("line " + std::to_string(n) + ": port 1-4");
        // Drops time and port, so words[0] is the command name, as UsbHidDevice::command expects.
        s.words.assign(w.begin() + 2, w.end());
        steps.push_back(s);
    }
    return steps;
}

}  // namespace wiisim
