// Hollywood GPIO block (0x0d8000c0), 24 lines, PowerPC and Starlet views.
//
//   PowerPC side   0x00 out  0x04 dir (1 = output)  0x08 in  0x0c int level
//                  0x10 int flags (write 1 to clear)  0x14 int mask
//   Starlet side   0x20 .. 0x34, the same layout
//   0x3c owner     bit set: the line is driven through the PowerPC registers
// A line's level is the output of the side that owns it when that side drives
// it, else the outside world's level (buttons, the disc slot).  An interrupt
// flag is set while the line's level equals its int-level bit, on the side
// that owns the line.  Driving SHUTDOWN (line 1) high powers the console off.
// The audio/video encoder's I2C lines have pull-ups: released, they read high;
// the encoder (devices/ave.h) pulls SDA low to answer and may hold SCL low.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "devices/ave.h"
#include "devices/device.h"

namespace wiisim {

class Gpio : public Device {
public:
    static constexpr uint32_t kBase = 0x0d0000c0;
    static constexpr unsigned kLines = 24;
    static constexpr uint32_t kLineMask = (1u << kLines) - 1;
    enum Line : unsigned {
        kPower = 0, kShutdown = 1, kFan = 2, kDcDc = 3, kDiSpin = 4, kSlotLed = 5,
        kEjectButton = 6, kSlotIn = 7, kSensorBar = 8, kDoEject = 9,
        kAveScl = 14, kAveSda = 15,
    };
    static std::string_view line_name(unsigned line);

    explicit Gpio(MachineServices& machine);

    const char* name() const override { return "gpio"; }
    uint32_t size() const override { return 0x40; }
    bool decodes(uint32_t offset) const override;
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    // Level the outside world puts on a line (a pressed button is high).
    void set_input(unsigned line, bool level);
    uint32_t levels() const { return levels_; }
    IrqLine& broadway_irq() { return side_[0].irq; }
    IrqLine& starlet_irq() { return side_[1].irq; }
    // The I2C slave on AVE_SCL and AVE_SDA.
    void attach_encoder(AveEncoder* ave);
    // Re-evaluates the lines after an outside change of the encoder.
    void refresh() { update(); }
    // Called with the old and new levels whenever a line changes (the disc
    // drive watches DO_EJECT).
    void set_level_listener(std::function<void(uint32_t, uint32_t)> fn) { listener_ = std::move(fn); }

private:
    struct Side {
        uint32_t out = 0, dir = 0, level = 0, flags = 0, mask = 0;
        IrqLine irq;
    };
    uint32_t compute_levels() const;
    void update();

    MachineServices& machine_;
    std::array<Side, 2> side_;  // 0 = PowerPC, 1 = Starlet
    uint32_t owner_;
    uint32_t inputs_ = 0;
    uint32_t levels_ = 0;
    uint32_t pulled_low_ = 0;  // lines held low from outside (the encoder)
    AveEncoder* ave_ = nullptr;
    bool ave_scl_ = true, ave_sda_ = true;
    std::function<void(uint32_t, uint32_t)> listener_;
};

}  // namespace wiisim
