// USB Gecko: a USB serial bridge in a memory-card slot.
//
// Every command is a 16-bit word, most significant byte first; the reply
// comes back in the same two bytes (longer transfers carry several commands):
//   0x9000            identify          -> 0x0470
//   0xc000            transmit status   -> 0x0400 when a byte can be taken
//   0xb000 | c << 4   send byte c
//   0xd000            receive status    -> 0x0400 when a byte is waiting
//   0xa000            receive           -> 0x0800 | byte, or 0 when none
// The host end is a GeckoHost: standard output, a terminal or a socket.
#pragma once

#include <cstdint>
#include <functional>

#include "devices/exi.h"

namespace wiisim {

class GeckoHost {
public:
    virtual ~GeckoHost() = default;
    virtual void put(uint8_t byte) = 0;
    // Next byte the host has for the guest, or -1.
    virtual int peek() = 0;
    virtual void pop() = 0;
};

class UsbGecko : public ExiPeripheral {
public:
    // `unseen`: for how many receive-status polls a newly waiting byte is
    // not yet reported (the adapter's readiness; none by default).
    explicit UsbGecko(GeckoHost& host, std::function<unsigned()> unseen = {})
        : host_(host), unseen_(std::move(unseen)) {}
    void select() override { index_ = 0; }
    uint8_t exchange(uint8_t out) override;

private:
    GeckoHost& host_;
    std::function<unsigned()> unseen_;
    int unseen_left_ = -1;  // polls until the waiting byte shows; -1: not counted yet
    unsigned index_ = 0;
    uint8_t command_ = 0;
    uint8_t received_ = 0;
};

}  // namespace wiisim
