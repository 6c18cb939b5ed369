// The battery-backed state of the RTC chip, kept in a host file between
// runs of the model (--rtc-file).
//
// The file is text, one field a line:
//   wiisim-rtc-state 1
//   offset N          the counter minus the host's time (seconds since 1970)
//                     when the state was saved: the chip keeps counting
//                     while the model is off
//   control0 0xN      the control and status registers
//   reg 0xREG 0xN     each register of plain storage (0x204000, 0x210000,
//                     0x210001, 0x21000d), in that order
//   sram 0xN x16      the 16 SRAM words on one line
//   end
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "devices/rtc_sram.h"

namespace wiisim {

struct RtcFileState {
    int64_t offset = 0;  // counter - host time
    RtcSram::Persistent chip;
};

std::string format_rtc_state(const RtcFileState& state);
// Throws std::runtime_error with what is wrong (one line) on damage.
RtcFileState parse_rtc_state(const std::string& text);

// Reads FILE; nothing when it does not exist. Throws std::runtime_error on
// a file that cannot be read or is damaged.
std::optional<RtcFileState> load_rtc_state(const std::string& path);
// Writes FILE through a temporary file renamed over it, so a stop half-way
// never leaves a damaged state. Returns false (and `error`) on failure.
bool save_rtc_state(const std::string& path, const RtcFileState& state, std::string& error);

}  // namespace wiisim
