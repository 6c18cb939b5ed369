#include "devices/ave.h"

#include <cstdio>

namespace wiisim {

AveEncoder::AveEncoder() { regs_[1] = uint8_t(Standard::Ntsc); }

namespace {
std::string hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof(b), "0x%02x", v);
    return b;
}
}  // namespace

void AveEncoder::end_transfer() {
    if (state_ == State::Write || state_ == State::Read) {
        std::string line = std::string("ave: ") + (reading_ ? "read" : "write");
        for (uint8_t b : bytes_) line += " " + hex(b);
        if (trace_) trace_(line);
        transfers_++;
    }
    bytes_.clear();
}

void AveEncoder::start() {
    end_transfer();  // a repeated start ends the transfer before it
    state_ = State::Address;
    finished_ = false;
    bit_ = 0;
    shift_ = 0;
    pull_sda_ = false;
}

void AveEncoder::stop() {
    end_transfer();
    state_ = State::Idle;
    pull_sda_ = false;
    have_index_ = false;
}

// SCL rises: the receiver samples the bit; bit_ counts the clocks of the
// byte (1-8 data, 9 the acknowledge).
void AveEncoder::on_rise(bool sda) {
    if (state_ == State::Idle || state_ == State::Ignore || finished_) return;
    bit_++;
    if (bit_ <= 8 && (state_ == State::Address || state_ == State::Write)) shift_ = uint8_t(shift_ << 1 | (sda ? 1 : 0));
    if (bit_ == 9 && state_ == State::Read) master_nak_ = sda;  // the master's acknowledge of a read byte
}

// SCL falls: the clock is done; the transmitter sets up the next bit.
void AveEncoder::on_fall() {
    if (state_ == State::Idle || state_ == State::Ignore || finished_) return;
    if (bit_ == 0) return;  // the fall that follows a start
    if (bit_ < 8) {
        if (state_ == State::Read) pull_sda_ = !((regs_[index_] >> (7 - bit_)) & 1);
        return;
    }
    if (bit_ == 8) {
        // Eight bits done: the acknowledge clock follows.
        if (state_ == State::Address) {
            bool ours = (shift_ >> 1) == kAddress && !refuse_;
            if (trace_) trace_("ave: address " + hex(shift_) + (ours ? " ack" : " nak"));
            if (!ours) {
                state_ = State::Ignore;
                pull_sda_ = false;
                return;
            }
            reading_ = shift_ & 1;
            pull_sda_ = true;
        } else if (state_ == State::Write) {
            if (!have_index_) {
                index_ = shift_;
                have_index_ = true;
            } else {
                if (index_ != 1) regs_[index_] = shift_;  // the standard is read-only
                index_++;
            }
            bytes_.push_back(shift_);
            pull_sda_ = true;
        } else {  // Read: the master acknowledges; release SDA
            pull_sda_ = false;
        }
        return;
    }
    // The acknowledge clock is done.
    bit_ = 0;
    shift_ = 0;
    if (state_ == State::Address) {
        state_ = reading_ ? State::Read : State::Write;
        if (state_ == State::Read) {
            pull_sda_ = !((regs_[index_] >> 7) & 1);
            bytes_.push_back(regs_[index_]);
        } else {
            pull_sda_ = false;
        }
    } else if (state_ == State::Write) {
        pull_sda_ = false;
    } else if (state_ == State::Read) {
        index_++;
        if (master_nak_) {
            pull_sda_ = false;
            finished_ = true;  // nothing more until the stop
            return;
        }
        bytes_.push_back(regs_[index_]);
        pull_sda_ = !((regs_[index_] >> 7) & 1);
    }
}

bool AveEncoder::lines_changed(bool scl, bool sda) {
    // What the slave sees on SDA is the wired AND with its own pull.
    bool line_sda = sda && !pull_sda_;
    if (scl_ && scl && sda_ != line_sda) {
        // A data change while the clock is high is a start or a stop.
        if (!line_sda) start();
        else stop();
    } else if (!scl_ && scl) {
        on_rise(line_sda);
    } else if (scl_ && !scl) {
        on_fall();
    }
    scl_ = scl;
    sda_ = sda && !pull_sda_;
    return pull_sda_;
}

}  // namespace wiisim
