// The audio/video encoder: an I2C slave at 0x70 on the GPIO lines AVE_SCL
// (14) and AVE_SDA (15).  Both lines are open drain with pull-ups: a line
// reads low while the master or the slave pulls it.  The slave follows
// start, repeated start and stop, its address byte and the acknowledge bit;
// written bytes go to registers from an 8-bit index that the first byte of
// a write sets and every byte moves on; reads come from the index onwards.
// Register 0x01 reads the television standard (NTSC 0, PAL 2).  Every
// transfer is traced ("ave: ..."); host hooks refuse to acknowledge the
// address or hold SCL low during windows of virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wiisim {

class AveEncoder {
public:
    static constexpr uint8_t kAddress = 0x70;
    enum class Standard : uint8_t { Ntsc = 0, Pal = 2 };

    AveEncoder();

    // The levels of the two lines (as the master and the pull-ups leave
    // them) after every change; answers whether the slave pulls SDA low.
    bool lines_changed(bool scl, bool sda);
    bool pulls_sda() const { return pull_sda_; }

    void set_standard(Standard s) { regs_[1] = uint8_t(s); }
    void set_refuse(bool refuse) { refuse_ = refuse; }
    void set_hold_scl(bool hold) { hold_scl_ = hold; }
    bool holds_scl() const { return hold_scl_; }
    void set_trace(std::function<void(const std::string&)> t) { trace_ = std::move(t); }

    uint8_t reg(unsigned index) const { return regs_.at(index); }
    void set_reg(unsigned index, uint8_t v) { regs_.at(index) = v; }
    unsigned transfers() const { return transfers_; }

private:
    enum class State { Idle, Address, Write, Read, Ignore };
    void start();
    void stop();
    void end_transfer();
    void on_rise(bool sda);
    void on_fall();

    std::array<uint8_t, 256> regs_{};
    std::function<void(const std::string&)> trace_;
    bool scl_ = true, sda_ = true;
    bool pull_sda_ = false;
    bool refuse_ = false, hold_scl_ = false;
    State state_ = State::Idle;
    unsigned bit_ = 0;        // bits of the current byte done (0..8, 8 = ack clock)
    uint8_t shift_ = 0;
    bool reading_ = false;    // the current transfer reads from the slave
    bool have_index_ = false;
    uint8_t index_ = 0;
    bool master_nak_ = false;
    bool finished_ = false;   // the master ended a read with a NAK
    std::vector<uint8_t> bytes_;  // data bytes of the current transfer
    unsigned transfers_ = 0;
};

}  // namespace wiisim
