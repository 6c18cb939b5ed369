// The small interface every device model of the console sits behind.
//
// A device owns a window of register space.  The bus hands it aligned 32-bit
// words together with a byte-lane mask (big-endian lanes: 0xff000000 is the
// byte at the word's own address), so 8- and 16-bit accesses reach exactly
// the bytes they name and write-one-to-clear registers are not disturbed by
// narrow stores.  Interrupts leave a device through IrqLine into one of the
// two interrupt controllers; timed behaviour and DMA go through the
// MachineServices the machine hands to the device.
#pragma once

#include <cstdint>
#include <string>

#include "wiisim/clock.h"

namespace wiisim {

// Why the machine stops at the request of a device or of the front end.
enum class HaltReason {
    None,
    PowerOff,   // SHUTDOWN line driven high
    Restart,    // system reset through the control block
    User,       // a signal, or the front end's own reasons
    Leave,      // the escape key: the normal way out of an interactive run
    Fault,      // the guest did something the machine is told to stop on
};

// Device timings a timing seed moves (wiisim --timing-seed).
enum class Latency {
    SdCommand,     // an SD/MMC command's response
    SdData,        // a block's read access, programming or busy time
    UsbAsync,      // EHCI asynchronous service in a microframe (a NAK round)
    UsbList,       // OHCI control and bulk lists in a frame
    Exi,           // an EXI transfer's completion
    Disc,          // a drive command
    GeckoReceive,  // the Gecko's receive status for a waiting byte
    Count,
};

// What a device may ask of the machine it is part of.
class MachineServices {
public:
    virtual ~MachineServices() = default;
    virtual Clock& clock() = 0;
    // Schedules an event; the machine makes sure the processor yields in time.
    virtual uint64_t schedule(uint64_t cycle, Clock::Callback cb) = 0;
    // Host pointer to guest RAM for DMA, or nullptr when the range is not RAM.
    virtual uint8_t* dma_pointer(uint32_t paddr, uint32_t len) = 0;
    // Tells the processor that a device wrote guest memory behind its back.
    virtual void dma_written(uint32_t paddr, uint32_t len) = 0;
    virtual void halt(HaltReason reason) = 0;
    // Device-access trace sink (does nothing unless tracing is on).
    virtual void trace(const std::string& line) { (void)line; }
    // How long something of `kind` whose usual time is `nominal` cycles
    // takes this time: `nominal` unless a timing seed moves it, and never
    // less than `nominal`.
    virtual uint64_t latency(Latency kind, uint64_t nominal) { (void)kind; return nominal; }
    // Whether a once-a-frame service of `kind` is put off to the next frame
    // this time (never without a timing seed).
    virtual bool defer(Latency kind) { (void)kind; return false; }
    // For how many status polls a new event of `kind` stays unseen (0
    // without a timing seed).
    virtual unsigned unseen_polls(Latency kind) { (void)kind; return 0; }
};

// An input of an interrupt controller: `line` numbers its bit.
class InterruptController {
public:
    virtual ~InterruptController() = default;
    virtual void set_line(unsigned line, bool level) = 0;
};

// A device's interrupt output, wired to one controller line (or nowhere).
class IrqLine {
public:
    IrqLine() = default;
    void connect(InterruptController* controller, unsigned line) {
        controller_ = controller;
        line_ = line;
        if (controller_ && level_) controller_->set_line(line_, true);
    }
    void set(bool level) {
        if (level == level_) return;
        level_ = level;
        if (controller_) controller_->set_line(line_, level);
    }
    bool level() const { return level_; }

private:
    InterruptController* controller_ = nullptr;
    unsigned line_ = 0;
    bool level_ = false;
};

class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;
    // Bytes of register space from the device's base address.
    virtual uint32_t size() const = 0;
    // False for holes inside the window: the access is then unmapped.
    virtual bool decodes(uint32_t offset) const { return offset < size(); }
    // `offset` is 4-byte aligned.  A read returns the whole word; the bus
    // extracts the lanes that were asked for.
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value, uint32_t lanes) = 0;
};

// Stores the written lanes of `value` into `reg`.
inline void merge_lanes(uint32_t& reg, uint32_t value, uint32_t lanes) {
    reg = (reg & ~lanes) | (value & lanes);
}

}  // namespace wiisim
