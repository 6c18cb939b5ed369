// USB human-interface devices: a boot keyboard (low speed, 8-byte reports,
// an LED output report), a wheel mouse (full speed, buttons, X, Y and a
// wheel) and a game pad (full speed, buttons, four axes, a hat switch and
// a battery-strength report), a tablet (full speed, three buttons and an
// absolute X and Y of 0-32767), a touch pad (full speed, one finger: tip
// switch, in range, X and Y of 0-4095), plus devices whose HID class descriptor
// announces a report descriptor of a bad length or counts its descriptors
// wrongly.
//
// Each has one interface of class 3 with its HID class descriptor and an
// interrupt IN endpoint 0x81; reports wait in a queue and are sent one per
// poll (NAK while the queue is empty).  Class requests are answered and
// traced: GET_DESCRIPTOR of the report descriptor, SET_REPORT (kept as the
// last output report), GET_REPORT (the current input report), SET_IDLE,
// GET_IDLE and SET_PROTOCOL.  Faults: the input endpoint can be made to
// stall once (it stays halted until CLEAR_FEATURE) or to leave a number of
// polls unanswered, as a device with line errors does.
//
// Scripts (`hid_script_parse`) drive them at virtual times; one line each:
//   TIME PORT key USAGE down|up        (keyboard; usages 0xe0-0xe7 are modifiers)
//   TIME PORT button N down|up         (mouse and tablet buttons 1-3, pad buttons 1-12)
//   TIME PORT move DX DY [WHEEL]       (mouse; split into reports of at most 127)
//   TIME PORT point X Y                (tablet, 0-32767 each)
//   TIME PORT touch down X Y | touch up (touch pad, 0-4095 each)
//   TIME PORT axes X Y Z RZ            (pad, 0-255 each)
//   TIME PORT hat H                    (pad, 0-7, 8 released)
//   TIME PORT battery PERCENT          (pad)
//   TIME PORT stall | silent N         (faults of the input endpoint)
// TIME is a number with an optional unit (ms, s; default ms); PORT is the
// EHCI port the device is plugged into.  '#' starts a comment.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb_dev.h"

namespace wiisim {

class UsbHidDevice : public UsbDevice {
public:
    enum class Kind { Keyboard, Mouse, Gamepad, Tablet, Touchpad, BadLength };
    UsbHidDevice(Kind kind, const char* name, UsbDefinition def, UsbSpeed speed, std::vector<uint8_t> report_desc);
    const char* kind() const override { return name_; }

    const std::vector<uint8_t>& report_descriptor() const { return report_desc_; }
    const std::vector<uint8_t>& last_output_report() const { return output_; }
    unsigned output_reports() const { return output_count_; }
    uint8_t protocol() const { return protocol_; }
    size_t queued_reports() const { return queue_.size(); }
    const std::vector<std::string>& log() const { return log_; }
    void set_trace(std::function<void(const std::string&)> t) { trace_ = std::move(t); }
    // Virtual time in milliseconds, for the time stamps of unanswered polls.
    void set_clock(std::function<uint64_t()> ms) { clock_ms_ = std::move(ms); }

    // The script's commands; false for a command this kind does not know.
    bool command(const std::vector<std::string>& words);
    void stall_once() { stall_pending_ = true; }
    void stay_silent(unsigned polls) { silent_polls_ = polls; }

protected:
    UsbResult control(const uint8_t setup[8], const std::vector<uint8_t>& data,
                      std::vector<uint8_t>& reply) override;
    UsbResult data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) override;

private:
    std::vector<uint8_t> current_report(uint8_t id) const;
    void queue_report(uint8_t id = 0);
    void note(const std::string& line);

    Kind hid_kind_;
    const char* name_;
    std::vector<uint8_t> report_desc_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<uint8_t> output_;
    unsigned output_count_ = 0;
    uint8_t protocol_ = 1, idle_ = 0;
    bool stall_pending_ = false;
    unsigned silent_polls_ = 0;
    // Keyboard.
    uint8_t modifiers_ = 0;
    std::vector<uint8_t> keys_;
    // Mouse and pad.
    uint16_t buttons_ = 0;
    uint8_t axes_[4] = {128, 128, 128, 128};
    uint8_t hat_ = 8;
    uint8_t battery_ = 100;
    // Tablet and touch pad.
    uint16_t point_[2] = {0, 0};
    bool touching_ = false;
    std::vector<std::string> log_;
    std::function<void(const std::string&)> trace_;
    std::function<uint64_t()> clock_ms_;
};

// The HID kinds for make_usb_device: "hid-keyboard", "hid-mouse",
// "hid-gamepad", "hid-tablet", "hid-touchpad", "hid-zero-desc", "hid-big-desc",
// "hid-count0" and "hid-two-desc".
std::unique_ptr<UsbDevice> make_hid_device(const std::string& kind);

struct HidScriptStep {
    uint64_t at_ms = 0;
    unsigned port = 0;
    std::vector<std::string> words;
};
// Parses a script; throws std::runtime_error with the line number on a bad line.
std::vector<HidScriptStep> hid_script_parse(const std::string& text);

}  // namespace wiisim
