/*
 * Models a serial bus controller whose register writes drive chip selects and exchange bytes with
 * the attached peripherals. Setting the start bit in a channel's control register moves the whole
 * transfer at once, by DMA or through the data register, and then completes it immediately or from
 * a scheduled callback. Interrupt state lives in each channel's parameter word, and all channels
 * share one interrupt line, so code that changes that word must recompute the line afterwards.
 */
#include "devices/exi.h"

#include <algorithm>

namespace wiisim {

namespace {
constexpr uint32_t kExiIntEnable = 0x1, kExiInt = 0x2, kTcIntEnable = 0x4, kTcInt = 0x8;
constexpr uint32_t kClockMask = 0x70, kCsMask = 0x380, kCsShift = 7;
constexpr uint32_t kExtIntEnable = 0x400, kExtInt = 0x800, kAttached = 0x1000;
constexpr uint32_t kRomDisable = 0x2000;
constexpr uint32_t kStatusBits = kExiInt | kTcInt | kExtInt;
constexpr uint32_t kWritableBits = kExiIntEnable | kTcIntEnable | kClockMask | kCsMask | kExtIntEnable;

constexpr uint32_t kStart = 0x1, kDma = 0x2;
}  // namespace

Exi::Exi(MachineServices& machine, std::function<bool()> enabled)
    : machine_(machine), enabled_(std::move(enabled)) {}

void Exi::attach(unsigned channel, unsigned cs, ExiPeripheral* peripheral, bool hotplug) {
    Channel& ch = ch_.at(channel);
    ch.dev.at(cs) = peripheral;
    if (cs == 0 && channel < 2) {
        ch.param = peripheral ? ch.param | kAttached : ch.param & ~kAttached;
        // Removal counts as a hotplug event too: a null peripheral clears the attached bit but
        // still raises the external interrupt.
        if (hotplug) ch.param |= kExtInt;
    }
    update_irq();
}

uint32_t Exi::read32(uint32_t offset) {
    const Channel& ch = ch_[offset / kChannelStride];
    switch (offset % kChannelStride) {
    case 0x00: return ch.param;
    case 0x04: return ch.dma_addr;
    case 0x08: return ch.dma_len;
    case 0x0c: return ch.control;
    default:   return ch.data;
    }
}

void Exi::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    unsigned index = offset / kChannelStride;
    Channel& ch = ch_[index];
    switch (offset % kChannelStride) {
    case 0x00: write_param(ch, value, lanes); break;
    case 0x04: merge_lanes(ch.dma_addr, value & ~0x1fu, lanes); break;
    case 0x08: merge_lanes(ch.dma_len, value & 0x03ffffe0u, lanes); break;
    case 0x0c:
        merge_lanes(ch.control, value & 0x3f, lanes);
        if (ch.busy) {
            // Clearing the start bit stops a transfer still under way.
            if (!(ch.control & kStart)) {
                // The scheduled completion is not withdrawn; it finds busy clear or a newer
                // generation and does nothing. Bytes already exchanged stay exchanged, and no
                // transfer-complete interrupt is raised.
                ch.busy = false;
                ++ch.generation;
            }
        } else if (ch.control & kStart) {
            start(index);
        }
        break;
    default: merge_lanes(ch.data, value, lanes); break;
    }
    update_irq();
}

void Exi::write_param(Channel& ch, uint32_t value, uint32_t lanes) {
    uint32_t old_cs = (ch.param & kCsMask) >> kCsShift;
    uint32_t next = ch.param;
    // With 0x1008 stored, writing 0x8c in all lanes gives 0x1084: the enable and select bits are
    // taken over, the pending 0x8 is acknowledged and the attached bit survives.
    merge_lanes(next, value, lanes & kWritableBits);
    next &= ~(value & lanes & kStatusBits);           // write 1 to clear
    if (&ch == &ch_[0]) next |= value & lanes & kRomDisable;  // sticks once set
    ch.param = next;
    uint32_t new_cs = (next & kCsMask) >> kCsShift;
    for (unsigned cs = 0; cs < kChipSelects; ++cs) {
        uint32_t b = 1u << cs;
        ExiPeripheral* dev = ch.dev[cs];
        // Only select lines that change reach a device, so rewriting the same value does not
        // restart its command.
        if (!dev || ((old_cs ^ new_cs) & b) == 0) continue;
        if (new_cs & b)
            dev->select();
        else
            dev->deselect();
    }
}

uint8_t Exi::exchange(Channel& ch, uint8_t out) {
    if (!enabled_()) return 0;
    uint32_t cs = (ch.param & kCsMask) >> kCsShift;
    uint8_t in = 0;
    // Replies of several selected devices are ORed together; with none selected the byte reads as
    // 0.
    for (unsigned i = 0; i < kChipSelects; ++i)
        if ((cs & (1u << i)) && ch.dev[i]) in |= ch.dev[i]->exchange(out);
    return in;
}

void Exi::start(unsigned index) {
    Channel& ch = ch_[index];
    unsigned direction = (ch.control >> 2) & 3;  // 0 read, 1 write, 2 both
    if (ch.control & kDma) {
        uint32_t len = ch.dma_len;
        uint8_t* mem = machine_.dma_pointer(ch.dma_addr, len);
        if (!mem) {
            // The transfer still completes below, so a driver waiting for the end is not left
            // hanging.
            machine_.trace("exi: DMA outside guest RAM ignored");
        } else {
            for (uint32_t i = 0; i < len; ++i) {
                // A read sends what the driver primed the data register with.
                uint8_t primed = uint8_t(ch.data >> (24 - 8 * (i % 4)));
                uint8_t in = exchange(ch, direction == 0 ? primed : mem[i]);
                if (direction != 1) mem[i] = in;
            }
            if (direction != 1) machine_.dma_written(ch.dma_addr, len);
        }
    } else {
        unsigned len = ((ch.control >> 4) & 3) + 1;
        uint32_t received = 0;
        for (unsigned i = 0; i < len; ++i) {
            // Bytes go most significant first: a two-byte write of 0xaabb0000 sends 0xaa, then
            // 0xbb. Received bytes fill the same positions and the unused low ones become 0.
            unsigned shift = 24 - 8 * i;
            uint8_t out = direction == 0 ? 0 : uint8_t(ch.data >> shift);
            received |= uint32_t(exchange(ch, out)) << shift;
        }
        if (direction != 1) ch.data = received;
    }
    // The bytes move at once; a timing seed may make the channel report the
    // end later, as the bus clock would (never sooner than now).
    uint64_t bytes = (ch.control & kDma) ? ch.dma_len : ((ch.control >> 4) & 3) + 1;
    // The clock is 1 MHz shifted by the clock field, capped at 32 MHz: 4 bytes at field value 3
    // take 32 bits at 8 MHz, or 4 us.
    uint64_t time = bytes * 8 * kCoreHz / (uint64_t(1000000) << std::min<uint32_t>((ch.param & kClockMask) >> 4, 5));
    // The subtraction is unsigned, so latency() must not return less than the time passed in.
    uint64_t late = machine_.latency(Latency::Exi, time) - time;
    if (!late) {
        ch.control &= ~kStart;
        ch.param |= kTcInt;
        return;
    }
    ch.busy = true;
    uint64_t gen = ++ch.generation;
    machine_.schedule(machine_.clock().now() + late, [this, index, gen] {
        Channel& c = ch_[index];
        if (!c.busy || c.generation != gen) return;
        c.busy = false;
        c.control &= ~kStart;
        c.param |= kTcInt;
        // The register write that began the transfer has long since updated the line, so the
        // callback must do it again.
        update_irq();
    });
}

void Exi::update_irq() {
    bool level = false;
    for (const Channel& ch : ch_) {
        uint32_t p = ch.param;
        level |= ((p & kExiInt) && (p & kExiIntEnable)) || ((p & kTcInt) && (p & kTcIntEnable)) ||
                 ((p & kExtInt) && (p & kExtIntEnable));
    }
    irq_.set(level);
}

}  // namespace wiisim
