// The serial interface (0x0d006400, Flipper line 3): the four controller
// ports.  Direct transfers go through the 128-byte buffer and end with the
// transfer-complete interrupt; once per video field the hardware polls the
// enabled channels with their output-buffer command into the input buffers;
// writing status bit 31 copies the output buffers to the devices.  A port
// holds a GameCube controller (id 0x0900), an ASCII keyboard (0x0820), a
// device of another id, or nothing (no response).  Rumble commands are
// traced when the output buffers are copied.  A device of another id answers keyboard
// polls, for the kernel's forced keyboard mode.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "devices/device.h"

namespace wiisim {

// What the script sets on a port.
struct SiPortState {
    enum class Kind { None, Controller, Keyboard, Other } kind = Kind::None;
    uint16_t id = 0;
    uint16_t buttons = 0;  // bits 31-16 of the answer's high word
    uint8_t sx = 128, sy = 128, cx = 128, cy = 128, l = 0, r = 0;
    std::array<uint8_t, 3> keys{};
    // Applies a script step: "controller", "keyboard", "device=0xID",
    // "unplug", or fields "buttons=0xNNNN,sx=N,sy=N,cx=N,cy=N,l=N,r=N,
    // keys=10/11" (scancodes in hexadecimal).  False with a message.
    bool apply(const std::string& setting, std::string* error);
};

class SerialInterface : public Device {
public:
    static constexpr uint32_t kBase = 0x0d006400;
    static constexpr unsigned kPorts = 4;
    static constexpr unsigned kFlipperLine = 3;

    SerialInterface(MachineServices& machine, uint64_t field_cycles);
    void start();  // the field clock, when channels are enabled

    const char* name() const override { return "si"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;
    IrqLine& irq() { return irq_; }

    SiPortState& port(unsigned n) { return ports_.at(n); }
    // The answer a port gives to a poll command now.
    void poll_answer(unsigned n, uint32_t command, uint32_t& hi, uint32_t& lo) const;
    void field();  // one video field: the hardware poll

private:
    void start_transfer();
    void finish_transfer();
    void update_irq();
    void arm_field();

    MachineServices& machine_;
    uint64_t field_cycles_;
    std::array<SiPortState, kPorts> ports_;
    std::array<uint32_t, kPorts> out_{}, hw_out_{}, in_hi_{}, in_lo_{};
    uint32_t poll_ = 0, comcsr_ = 0, status_ = 0, exilk_ = 0;
    std::array<uint8_t, 128> buf_{};
    bool busy_ = false;
    bool field_armed_ = false;
    IrqLine irq_;
};

}  // namespace wiisim
