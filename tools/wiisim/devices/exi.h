// The EXI controller (0x0d006800): three serial channels of 0x14 bytes.
//
//   0x00 parameter  0x1/0x2 EXI int enable/status, 0x4/0x8 transfer-complete
//                   int enable/status, bits 4-6 clock, bits 7-9 chip selects,
//                   0x400/0x800 attach int enable/status, 0x1000 attached
//                   (read only), 0x2000 (channel 0 only, set once)
//                   Status bits are cleared by writing 1.
//   0x04 DMA address (32-byte aligned)   0x08 DMA length (multiple of 32)
//   0x0c control    0x1 start (reads 1 while busy), 0x2 DMA, bits 2-3
//                   direction (0 read, 1 write, 2 read-write), bits 4-5
//                   immediate length - 1
//   0x10 data       immediate bytes, first byte in bits 24-31; a DMA read
//                   sends its bytes over and over
// Transfers complete at once.  The chip-select lines reach the peripherals,
// which exchange one byte for another.  Nothing answers while the chipset's
// EXI enable bit is clear.  Interrupts of all channels share Flipper line 4.
#pragma once

#include <array>
#include <functional>

#include "devices/device.h"

namespace wiisim {

// A peripheral behind one chip select of a channel.
class ExiPeripheral {
public:
    virtual ~ExiPeripheral() = default;
    virtual void select() {}
    virtual void deselect() {}
    // One full-duplex byte: `out` is what the controller sends.
    virtual uint8_t exchange(uint8_t out) = 0;
};

class Exi : public Device {
public:
    static constexpr uint32_t kBase = 0x0d006800;
    static constexpr unsigned kChannels = 3;
    static constexpr unsigned kChipSelects = 3;
    static constexpr uint32_t kChannelStride = 0x14;

    Exi(MachineServices& machine, std::function<bool()> enabled);

    const char* name() const override { return "exi"; }
    uint32_t size() const override { return kChannels * kChannelStride; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    // A peripheral at chip select 0 of channels 0 and 1 sits in a card slot
    // and shows as attached in the parameter register; `hotplug` also raises
    // the attach/detach status, as inserting or pulling a card does.
    // nullptr empties the place.
    void attach(unsigned channel, unsigned cs, ExiPeripheral* peripheral, bool hotplug = false);
    IrqLine& irq() { return irq_; }

private:
    struct Channel {
        uint32_t param = 0, dma_addr = 0, dma_len = 0, control = 0, data = 0;
        bool busy = false;        // a transfer whose end is still to come
        uint64_t generation = 0;  // of the transfer that end belongs to
        std::array<ExiPeripheral*, kChipSelects> dev{};
    };
    void write_param(Channel& ch, uint32_t value, uint32_t lanes);
    void start(unsigned index);
    uint8_t exchange(Channel& ch, uint8_t out);
    void update_irq();

    MachineServices& machine_;
    std::function<bool()> enabled_;
    std::array<Channel, kChannels> ch_;
    IrqLine irq_;
};

}  // namespace wiisim
