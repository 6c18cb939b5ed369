// The IPC mailbox (0x0d000000) and a model of the co-processor firmware
// "mini" behind it.
//
// Mailbox registers:
//   0x00 written by the PowerPC: response-ring head (bits 31-16) and
//        request-ring tail (bits 15-0)
//   0x04 writing bit 0 rings the co-processor's doorbell
//   0x08 written by the firmware: request-ring head (bits 31-16) and
//        response-ring tail (bits 15-0)
//   0x0c control word, kept as written
// At power-on the firmware places its information header and two rings of
// 32-byte entries (code, tag, six arguments) in its own area at the top of
// MEM2 and stores the header's address in the word at 0x13fffffc.  Each
// doorbell makes it consume every queued request and answer it with the
// request's code and tag: pings with zero arguments, "get version" with the
// version in the first argument, anything else with 0xffffffff there and
// the request's first five arguments echoed in the other five.
#pragma once

#include "devices/device.h"

namespace wiisim {

class IpcMini : public Device {
public:
    static constexpr uint32_t kBase = 0x0d000000;
    static constexpr uint32_t kHeaderPointer = 0x13fffffc;
    static constexpr uint32_t kMem2Boundary = 0x13f00000;
    static constexpr uint32_t kHeader = 0x13fff000;
    static constexpr uint32_t kRequestRing = 0x13fff100;
    static constexpr uint32_t kResponseRing = 0x13fff300;
    static constexpr uint32_t kRingEntries = 16;
    static constexpr uint32_t kEntryBytes = 32;
    static constexpr uint32_t kVersion = 0x00010005;

    static constexpr uint32_t kFastPing = 0x01000000, kSlowPing = 0x00000000, kGetVersion = 2;

    explicit IpcMini(MachineServices& machine) : machine_(machine) {}

    // Writes the information header and empties the rings (firmware start).
    void boot();

    const char* name() const override { return "ipc"; }
    uint32_t size() const override { return 0x10; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    uint32_t requests_served() const { return served_; }

private:
    void serve();

    MachineServices& machine_;
    uint32_t ppc_msg_ = 0, firmware_msg_ = 0, control_ = 0;
    uint32_t served_ = 0;
};

}  // namespace wiisim
