/*
 * Keeps two register views of one set of lines and works out each line's level from them, the
 * outside inputs and the encoder. Register writes, set_input(), attach_encoder() and refresh() all
 * end in update(), which recomputes the levels, latches interrupt flags, sets both interrupt
 * outputs and reports changes. compute_levels() changes no state, so update() can call it once
 * without the encoder's pull and again with it.
 */
#include "devices/gpio.h"

namespace wiisim {

namespace {
// Indexed by line number, so the order must match Gpio::Line: entry 5 is SLOT_LED and kSlotLed is
// 5.
constexpr std::string_view kLineNames[Gpio::kLines] = {
    "POWER", "SHUTDOWN", "FAN", "DC_DC", "DI_SPIN", "SLOT_LED", "EJECT_BTN", "SLOT_IN",
    "SENSOR_BAR", "DO_EJECT", "EEP_CS", "EEP_CLK", "EEP_MOSI", "EEP_MISO", "AVE_SCL",
    "AVE_SDA", "DEBUG0", "DEBUG1", "DEBUG2", "DEBUG3", "DEBUG4", "DEBUG5", "DEBUG6", "DEBUG7",
};
constexpr uint32_t bit(unsigned line) { return 1u << line; }
}  // namespace

std::string_view Gpio::line_name(unsigned line) {
    return line < kLines ? kLineNames[line] : std::string_view("?");
}

Gpio::Gpio(MachineServices& machine) : machine_(machine) {
    // As the console's firmware hands it over: the PowerPC owns every line
    // and drives the LED, the sensor bar and the disc lines; the Starlet
    // drives the power-management outputs.
    owner_ = kLineMask;
    side_[0].dir = bit(kSlotLed) | bit(kSensorBar) | bit(kDiSpin) | bit(kDoEject);
    side_[1].dir = bit(kShutdown) | bit(kFan) | bit(kDcDc);
    side_[1].out = bit(kFan) | bit(kDcDc);
    // Stands in for the pull-ups, and agrees with ave_scl_ and ave_sda_ starting out true.
    inputs_ = bit(kAveScl) | bit(kAveSda);
    levels_ = compute_levels();
}

bool Gpio::decodes(uint32_t offset) const {
    // Folds both sides onto one layout: 0x24 becomes 0x04, while 0x38 becomes 0x18 and is refused.
    uint32_t reg = offset & 0x1c;
    return offset < 0x40 && (reg <= 0x14 || offset == 0x3c);
}

uint32_t Gpio::read32(uint32_t offset) {
    if (offset == 0x3c) return owner_;
    const Side& s = side_[offset >= 0x20];
    switch (offset & 0x1c) {
    case 0x00: return s.out;
    case 0x04: return s.dir;
    case 0x08: return levels_;
    case 0x0c: return s.level;
    case 0x10: return s.flags;
    default:   return s.mask;
    }
}

void Gpio::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    value &= kLineMask;
    lanes &= kLineMask;
    if (offset == 0x3c) {
        merge_lanes(owner_, value, lanes);
    } else {
        Side& s = side_[offset >= 0x20];
        switch (offset & 0x1c) {
        case 0x00: merge_lanes(s.out, value, lanes); break;
        case 0x04: merge_lanes(s.dir, value, lanes); break;
        case 0x08: break;  // input levels are read-only
        case 0x0c: merge_lanes(s.level, value, lanes); break;
        // The update() below sets the flag again at once if the line still sits at its interrupt
        // level.
        case 0x10: s.flags &= ~(value & lanes); break;
        default:   merge_lanes(s.mask, value, lanes); break;
        }
    }
    update();
}

void Gpio::set_input(unsigned line, bool level) {
    if (line >= kLines) return;
    inputs_ = level ? inputs_ | bit(line) : inputs_ & ~bit(line);
    update();
}

uint32_t Gpio::compute_levels() const {
    const Side& ppc = side_[0];
    const Side& arm = side_[1];
    uint32_t ppc_driven = owner_ & ppc.dir;
    uint32_t arm_driven = ~owner_ & arm.dir;
    uint32_t driven = ppc_driven | arm_driven;
    // The pull is applied last, so it wins even over a side driving the line high.
    return ((ppc.out & ppc_driven) | (arm.out & arm_driven) | (inputs_ & ~driven)) & ~pulled_low_ & kLineMask;
}

void Gpio::attach_encoder(AveEncoder* ave) {
    ave_ = ave;
    update();
}

void Gpio::update() {
    uint32_t old = levels_;
    if (ave_) {
        // The encoder sees the lines as the master and the pull-ups leave
        // them, and answers by pulling SDA low; it may hold SCL low.
        pulled_low_ = 0;
        // Taken with the pull cleared, or the encoder's own answer on SDA would come back to it as
        // a change by the master.
        uint32_t master = compute_levels();
        bool scl = (master & bit(kAveScl)) && !ave_->holds_scl();
        bool sda = master & bit(kAveSda);
        if (scl != ave_scl_ || sda != ave_sda_) {
            ave_->lines_changed(scl, sda);
            ave_scl_ = scl;
            ave_sda_ = sda;
        }
        // Asked only after lines_changed(), which may alter the answer.
        if (ave_->pulls_sda()) pulled_low_ |= bit(kAveSda);
        if (ave_->holds_scl()) pulled_low_ |= bit(kAveScl);
    }
    levels_ = compute_levels();
    for (int i = 0; i < 2; ++i) {
        Side& s = side_[i];
        uint32_t owned = i == 0 ? owner_ : ~owner_;
        // Equal bits give 1: levels 10 against interrupt levels 11 flag only bit 1. Flags
        // accumulate until written away.
        s.flags |= ~(levels_ ^ s.level) & owned & kLineMask;
        s.irq.set((s.flags & s.mask) != 0);
    }
    uint32_t changed = old ^ levels_;
    if (changed & bit(kSlotLed))
        machine_.trace(std::string("gpio: SLOT_LED ") + ((levels_ & bit(kSlotLed)) ? "on" : "off"));
    // Only a rise counts, so later updates with the line still high do not halt again.
    if ((changed & levels_) & bit(kShutdown)) {
        machine_.trace("gpio: SHUTDOWN asserted");
        machine_.halt(HaltReason::PowerOff);
    }
    if (levels_ != old && listener_) listener_(old, levels_);
}

}  // namespace wiisim
