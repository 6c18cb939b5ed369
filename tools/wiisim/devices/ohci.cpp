/*
 * Models an OHCI USB host controller one frame at a time: register writes change its state and
 * start a self-rearming timer, and each tick walks the guest's endpoint descriptors (EDs) and
 * transfer descriptors (TDs) and calls the attached devices. frame() serves the periodic chain
 * first, then the control and bulk lists, from one shared byte budget. Finished TDs gather on a
 * done list that frame() hands to the guest. Failed memory accesses set dma_fault_, on which the
 * serving loops back out and frame() stops the controller until a software reset. Code that
 * changes int_status_ must call update_irq() afterwards.
 */
#include "devices/ohci.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace wiisim {

namespace {
// Start of MEM2. copy_out() refuses addresses below it, while copy_in() has no such check, so the
// guest may keep data to be read in MEM1 but needs EDs, TDs and the HCCA, which are written back,
// in MEM2.
constexpr uint32_t kMem2 = 0x10000000;
// ED info bits.
constexpr uint32_t kEdLowSpeed = 0x2000, kEdSkip = 0x4000, kEdIso = 0x8000;
// These two sit in the low bits of the ED's head pointer word, not in its info word, which is why
// descriptor pointers are masked with ~0xf before use.
constexpr uint32_t kEdHalted = 0x1, kEdCarry = 0x2;
// TD info bits.
constexpr uint32_t kTdRounding = 0x40000, kTdToggleFromTd = 0x02000000;
constexpr unsigned kPidSetup = 0, kPidOut = 1, kPidIn = 2;
enum : unsigned { kCcNoError = 0, kCcStall = 4, kCcNotResponding = 5, kCcOverrun = 8, kCcUnderrun = 9 };
constexpr uint32_t kPortChangeBits = 0x1f0000;

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}
}  // namespace

// The port count is clamped in both places, so the count the guest reads in root hub descriptor A
// matches the number of ports that are modelled.
Ohci::Ohci(MachineServices& machine, const char* name, unsigned ports)
    : machine_(machine), name_(name), ports_n_(std::min(ports, kMaxPorts)),
      rh_desc_a_(0x02000100u | std::min(ports, kMaxPorts)) {}

void Ohci::note(const std::string& line) {
    log_.push_back(line);
    machine_.trace(std::string(name_) + ": " + line);
}

uint32_t Ohci::read32(uint32_t offset) {
    switch (offset) {
    case kRevision: return 0x10;
    case kControl: return control_;
    case kCommandStatus: return command_;
    case kIntStatus: return int_status_;
    case kIntEnable:
    case kIntDisable: return int_enable_;
    case kHcca: return hcca_;
    case kPeriodCurrent: return period_current_;
    case kControlHead: return control_head_;
    case kControlCurrent: return control_current_;
    case kBulkHead: return bulk_head_;
    case kBulkCurrent: return bulk_current_;
    case kDoneHead: return done_head_;
    case kFmInterval: return fm_interval_;
    case kFmRemaining: return 0;
    case kFmNumber: return fm_number_;
    case kPeriodicStart: return periodic_start_;
    case kLsThreshold: return ls_threshold_;
    case kRhDescA: return rh_desc_a_;
    case kRhDescB: return rh_desc_b_;
    case kRhStatus: return rh_status_;
    default:
        if (offset >= kRhPort && offset < kRhPort + 4 * ports_n_) return port_read((offset - kRhPort) / 4);
        return 0;
    }
}

void Ohci::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    // Registers in which a 1 bit is a command use v, where bytes the store did not touch are zero
    // and so command nothing. Plain registers pass value and lanes to merge_lanes() instead.
    uint32_t v = value & lanes;
    switch (offset) {
    case kControl: {
        uint32_t c = control_;
        merge_lanes(c, value, lanes);
        set_state(c & 0x7ff);
        break;
    }
    case kCommandStatus:
        // The reset completes within this write and the bit is not stored, so a guest polling for
        // its end sees it clear on the first read. Other bits in the same write are dropped.
        if (v & kCmdHcr) {
            software_reset();
            break;
        }
        // These bits can be set but not cleared from here, since a written 0 has no effect.
        // run_list() clears the list-filled bits when it starts a list from its head.
        command_ |= v & (kCmdClf | kCmdBlf | kCmdOcr);
        break;
    case kIntStatus: int_status_ &= ~v; break;
    case kIntEnable: int_enable_ |= v; break;
    case kIntDisable: int_enable_ &= ~v; break;
    // The HCCA is aligned to 256 bytes and the descriptor pointers below to 16, so the low bits
    // are dropped and later address sums can rely on that.
    case kHcca: merge_lanes(hcca_, value, lanes); hcca_ &= ~0xffu; break;
    case kControlHead: merge_lanes(control_head_, value, lanes); control_head_ &= ~0xfu; break;
    case kControlCurrent: merge_lanes(control_current_, value, lanes); control_current_ &= ~0xfu; break;
    case kBulkHead: merge_lanes(bulk_head_, value, lanes); bulk_head_ &= ~0xfu; break;
    case kBulkCurrent: merge_lanes(bulk_current_, value, lanes); bulk_current_ &= ~0xfu; break;
    case kFmInterval: merge_lanes(fm_interval_, value, lanes); break;
    case kFmNumber: break;
    case kPeriodicStart: merge_lanes(periodic_start_, value, lanes); periodic_start_ &= 0x3fff; break;
    case kLsThreshold: merge_lanes(ls_threshold_, value, lanes); ls_threshold_ &= 0xfff; break;
    case kRhDescA: {
        uint32_t a = rh_desc_a_;
        merge_lanes(a, value, lanes);
        // Bits outside the mask are read-only to the guest, and the port count is put back on
        // every write.
        rh_desc_a_ = (a & 0xff001b00u) | ports_n_;
        break;
    }
    case kRhDescB: merge_lanes(rh_desc_b_, value, lanes); break;
    case kRhStatus:
        // With per-port power switching on (0x100), a port whose bit is set in descriptor B
        // ignores the global commands. For the second port, i = 1, that bit is 0x40000.
        if (v & 0x1) {  // ClearGlobalPower
            for (unsigned i = 0; i < ports_n_; ++i)
                if (!(rh_desc_a_ & 0x100) || !(rh_desc_b_ & (0x20000u << i))) ports_[i].status &= ~kPortPps;
        }
        if (v & 0x10000) {  // SetGlobalPower
            for (unsigned i = 0; i < ports_n_; ++i)
                if (!(rh_desc_a_ & 0x100) || !(rh_desc_b_ & (0x20000u << i))) {
                    bool was = ports_[i].status & kPortPps;
                    ports_[i].status |= kPortPps;
                    // A device plugged in before power came on becomes visible only now, so the
                    // connect change is reported here.
                    if (!was && ports_[i].device) ports_[i].status |= kPortCsc;
                }
        }
        if (v & 0x8000) rh_status_ |= 0x8000;
        if (v & 0x80000000u) rh_status_ &= ~0x8000u;
        rh_status_ &= ~(v & 0x20000);
        break;
    default:
        if (offset >= kRhPort && offset < kRhPort + 4 * ports_n_) port_write((offset - kRhPort) / 4, v);
        break;
    }
    // Any change bit still set on a port raises the root hub interrupt again after every register
    // write. Clearing it in the interrupt status register alone does not last; the port's change
    // bits have to be cleared first.
    for (unsigned i = 0; i < ports_n_; ++i)
        if (port_read(i) & kPortChangeBits) int_status_ |= kIntRhsc;
    update_irq();
    // A write may just have made the controller operational, so the frame timer is started here if
    // it is not running.
    kick();
}

// Puts the operational registers back to their defaults and leaves the controller suspended, so
// the guest must select the operational state before frames run again. Ports and attached devices
// are left alone. This is also the way out of the stop after a DMA fault.
void Ohci::software_reset() {
    control_ = kHcfsSuspend | (control_ & kCtlRwc);
    command_ = int_status_ = int_enable_ = hcca_ = 0;
    control_head_ = control_current_ = bulk_head_ = bulk_current_ = done_head_ = period_current_ = 0;
    fm_interval_ = 0x2edf;
    fm_number_ = 0;
    periodic_start_ = 0;
    ls_threshold_ = 0x628;
    done_delay_ = 7;
    stopped_ = false;
    dma_fault_ = false;
    note("controller reset");
}

void Ohci::set_state(uint32_t c) {
    uint32_t old = control_ & kCtlHcfs;
    control_ = c;
    uint32_t now = c & kCtlHcfs;
    // Guests rewrite the control register often, for instance to enable a list. Only a change of
    // the state field may reset the devices.
    if (now == old) return;
    if (now == kHcfsReset) {
        // Reset signalling on every port.
        for (unsigned i = 0; i < ports_n_; ++i) {
            ports_[i].status &= ~(kPortPes | kPortPss | kPortPrs);
            if (ports_[i].device) ports_[i].device->reset();
        }
    }
    note(now == kHcfsOperational ? "operational" : now == kHcfsReset ? "reset" : now == kHcfsSuspend ? "suspend" : "resume");
}

// Connection and low-speed bits are worked out on each read from the device pointer and the port
// power, so the stored copies are masked out. With bit 0x200 of descriptor A set, ports count as
// powered all the time.
uint32_t Ohci::port_read(unsigned index) const {
    const Port& p = ports_[index];
    bool powered = (rh_desc_a_ & 0x200) || (p.status & kPortPps);
    uint32_t v = p.status & ~(kPortCcs | kPortLsda);
    if ((rh_desc_a_ & 0x200)) v |= kPortPps;
    if (p.device && powered) {
        v |= kPortCcs;
        if (p.device->speed() == UsbSpeed::Low) v |= kPortLsda;
    }
    return v;
}

void Ohci::port_write(unsigned index, uint32_t v) {
    Port& p = ports_[index];
    // Sampled before the commands below run, so a write that also switches the port's power is
    // judged by the state it found.
    bool connected = port_read(index) & kPortCcs;
    // Old change bits are cleared first, so a change caused by the same write survives.
    p.status &= ~(v & kPortChangeBits);
    if (v & 0x1) p.status &= ~kPortPes;  // ClearPortEnable
    if (v & 0x2) {                        // SetPortEnable
        if (connected) p.status |= kPortPes;
        else p.status |= kPortCsc;
    }
    if (v & 0x4) {  // SetPortSuspend
        if (connected) p.status |= kPortPss;
        else p.status |= kPortCsc;
    }
    // Resuming takes effect at once, and the suspend change bit reports it.
    if ((v & 0x8) && (p.status & kPortPss)) p.status = (p.status & ~kPortPss) | kPortPssc;
    if (v & 0x100) {  // SetPortPower
        bool was = p.status & kPortPps;
        p.status |= kPortPps;
        if (!was && p.device) p.status |= kPortCsc;
    }
    if (v & 0x200) {  // ClearPortPower
        p.status &= ~(kPortPps | kPortPes | kPortPss | kPortPrs);
        if (p.device) p.status |= kPortCsc;
    }
    if ((v & 0x10) && !(p.status & kPortPrs)) {  // SetPortReset
        if (!connected) {
            p.status |= kPortCsc;
        } else {
            p.status |= kPortPrs;
            uint64_t at = machine_.clock().now() + kResetTime;
            p.reset_event = at;
            // The reset ends at a later time, so the port may have changed by then. The saved time
            // ties the event to its own reset: if a newer one has started, or the reset bit has
            // been cleared by a power-off or a bus reset, the event does nothing.
            machine_.schedule(at, [this, index, at] {
                Port& q = ports_[index];
                if (q.reset_event != at || !(q.status & kPortPrs)) return;
                q.status = (q.status & ~kPortPrs) | kPortPrsc;
                if (q.device) {
                    q.device->reset();
                    q.status |= kPortPes;
                    note("port " + std::to_string(index + 1) + " reset: " +
                         (q.device->speed() == UsbSpeed::Low ? "low" : "full") + "-speed device, port enabled");
                }
                // This runs from the scheduler, outside write32(), so it has to raise the
                // interrupt itself.
                int_status_ |= kIntRhsc;
                update_irq();
            });
        }
    }
}

// Compares the visible connection before and after the swap. Plugging into an unpowered port
// therefore changes nothing the guest can see until power is switched on.
void Ohci::connect(unsigned index, UsbDevice* device) {
    Port& p = ports_[index];
    bool was = port_read(index) & kPortCcs;
    p.device = device;
    bool now = port_read(index) & kPortCcs;
    if (!device) p.status &= ~(kPortPes | kPortPss | kPortPrs);
    if (was != now) {
        p.status |= kPortCsc;
        int_status_ |= kIntRhsc;
    }
    update_irq();
}

void Ohci::companion_attach(unsigned port, UsbDevice* device) {
    if (port < 1 || port > ports_n_) return;
    ports_[port - 1].owned.reset();
    note("port " + std::to_string(port) + " handed over: " + device->kind());
    connect(port - 1, device);
}

void Ohci::companion_detach(unsigned port) {
    // A port with a device of its own is left alone, because that device did not come from the
    // companion.
    if (port < 1 || port > ports_n_ || ports_[port - 1].owned) return;
    note("port " + std::to_string(port) + " taken back");
    connect(port - 1, nullptr);
}

void Ohci::attach(unsigned port, std::unique_ptr<UsbDevice> device) {
    if (port < 1 || port > ports_n_ || !device) return;
    device->reset();
    note("port " + std::to_string(port) + " attach " + device->kind());
    ports_[port - 1].owned = std::move(device);
    connect(port - 1, ports_[port - 1].owned.get());
}

void Ohci::detach(unsigned port) {
    if (port < 1 || port > ports_n_ || !ports_[port - 1].owned) return;
    note("port " + std::to_string(port) + " detach " + ports_[port - 1].owned->kind());
    // The pointer is cleared while the device still exists, since connect() calls port_read(),
    // which asks the device for its speed.
    connect(port - 1, nullptr);
    ports_[port - 1].owned.reset();
}

// The line is a level: it stays up while an enabled status bit is set and the master enable is on,
// and drops once the guest clears either.
void Ohci::update_irq() {
    irq_.set((int_enable_ & kIntMie) && (int_status_ & int_enable_ & 0x7fffffffu));
}

void Ohci::kick() {
    // tick_pending_ keeps a single timer event in flight however many register writes call this; a
    // second one would make frames run at double speed.
    if (tick_pending_ || !operational() || stopped_) return;
    tick_pending_ = true;
    machine_.schedule(machine_.clock().now() + kFrame, [this] {
        // Cleared before kick(), which would otherwise return early and end the chain of frames.
        tick_pending_ = false;
        frame();
        kick();
    });
}

// Descriptors are little-endian. A failed read gives 0, which ends a list walk like a null
// pointer, and leaves dma_fault_ set.
uint32_t Ohci::rd(uint32_t paddr) {
    uint8_t b[4] = {};
    copy_in(paddr, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void Ohci::wr(uint32_t paddr, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    copy_out(paddr, b, 4);
}

bool Ohci::copy_in(uint32_t paddr, uint8_t* dst, size_t len) {
    uint8_t* p = machine_.dma_pointer(paddr, uint32_t(len));
    if (!p) {
        std::memset(dst, 0, len);
        dma_fault_ = true;
        return false;
    }
    std::memcpy(dst, p, len);
    return true;
}

bool Ohci::copy_out(uint32_t paddr, const uint8_t* src, size_t len) {
    if (paddr < kMem2) {
        ++refused_writes_;
        std::fprintf(stderr, "wiisim: %s: DMA write of %zu bytes to 0x%08x refused: MEM1 is out of the "
                     "controller's reach (a buffer that was not bounced)\n", name_, len, paddr);
        note("refused DMA write to " + hex(paddr));
        dma_fault_ = true;
        return false;
    }
    uint8_t* p = machine_.dma_pointer(paddr, uint32_t(len));
    if (!p) {
        dma_fault_ = true;
        return false;
    }
    std::memcpy(p, src, len);
    machine_.dma_written(paddr, uint32_t(len));
    return true;
}

UsbDevice* Ohci::device_at(uint8_t address) {
    for (unsigned i = 0; i < ports_n_; ++i) {
        Port& p = ports_[i];
        // A port must be enabled and not suspended for its device to take part on the bus. When
        // two devices share an address, the lower port wins.
        if (!p.device || !(p.status & kPortPes) || (p.status & kPortPss)) continue;
        if (p.device->address() == address) return p.device;
    }
    return nullptr;
}

// Counts in how many of the 32 frame slots the periodic chain reaches this ED: 32 means it is
// polled every frame, 4 that it is polled every eighth frame if the slots are evenly spread. The
// guard ends the walk of a looped chain.
unsigned Ohci::interrupt_slots(uint32_t ed) {
    unsigned n = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t e = rd(hcca_ + 4 * i) & ~0xfu;
        for (unsigned guard = 0; e && guard < 64; ++guard) {
            if (e == ed) {
                ++n;
                break;
            }
            e = rd(e + 12) & ~0xfu;
        }
    }
    return n;
}

// Finishes a TD: stores its result, moves it from the ED's queue to the front of the done list,
// and makes its successor the new head. The link must be read first because the same word then
// holds the done list link. The list therefore runs from newest to oldest.
void Ohci::retire(uint32_t ed, uint32_t td, uint32_t info, uint32_t cbp, bool toggle, unsigned cc) {
    uint32_t next = rd(td + 8) & ~0xfu;
    info = (info & ~(0xfu << 28) & ~(3u << 26) & ~(3u << 24)) | uint32_t(cc) << 28 | kTdToggleFromTd |
           (toggle ? 1u << 24 : 0);
    wr(td, info);
    wr(td + 4, cbp);
    wr(td + 8, done_head_);
    done_head_ = td;
    unsigned di = (info >> 21) & 7;
    // The most urgent TD sets the delay for the whole list. The value 7 asks for no interrupt, so
    // such a TD waits for another one to trigger delivery.
    if (di < done_delay_) done_delay_ = di;
    // An error halts the ED, and serve_ed() then skips it until the guest clears the bit. The
    // toggle is carried over for the next TD.
    wr(ed + 8, next | (toggle ? kEdCarry : 0) | (cc != kCcNoError ? kEdHalted : 0));
}

// Serves the TDs at the head of one ED until the queue is empty, a TD ends in error, a device does
// not deliver, or the budget runs out. A max_packets of 0 means no limit; the periodic list passes
// 1. Idle means there was nothing to do, Nak that the device had no answer ready, and Progress
// that the ED is worth another visit.
Ohci::Served Ohci::serve_ed(uint32_t ed, size_t& budget, unsigned max_packets) {
    uint32_t info = rd(ed);
    if (info & (kEdSkip | kEdIso)) return Served::Idle;
    unsigned packets = 0;
    Served result = Served::Idle;
    for (unsigned guard = 0; guard < 64; ++guard) {
        uint32_t tail = rd(ed + 4) & ~0xfu;
        uint32_t headw = rd(ed + 8);
        uint32_t td = headw & ~0xfu;
        // The tail points at an unused TD, so head equal to tail means an empty queue.
        if ((headw & kEdHalted) || td == tail || dma_fault_) return result;
        if (!budget || (max_packets && packets >= max_packets)) return Served::Progress;
        result = Served::Progress;
        uint8_t address = info & 0x7f, endpoint = (info >> 7) & 0xf;
        unsigned dir = (info >> 11) & 3;
        uint32_t maxp = (info >> 16) & 0x7ff;
        uint32_t tinfo = rd(td), cbp = rd(td + 4), be = rd(td + 12);
        // Direction values 0 and 3 leave the choice to the TD, as control endpoints need, whose
        // setup, data and status stages differ in direction.
        unsigned pid = dir == 1 ? kPidOut : dir == 2 ? kPidIn : (tinfo >> 19) & 3;
        bool toggle = (tinfo & kTdToggleFromTd) ? (tinfo >> 24) & 1 : (headw & kEdCarry) != 0;
        // The buffer: CBP to BE, crossing at most one page boundary.
        uint32_t first = 0, length = 0;
        // A CBP of 0 means an empty packet. For CBP 0x10000ff0 and BE 0x1000200f, first is 0x10
        // and length 0x20, so offset 0x10 lands at 0x10002000.
        if (cbp) {
            if ((cbp & ~0xfffu) == (be & ~0xfffu)) {
                length = be >= cbp ? be - cbp + 1 : 0;
                first = length;
            } else {
                first = 0x1000 - (cbp & 0xfff);
                length = first + (be & 0xfff) + 1;
            }
        }
        auto addr = [&](uint32_t off) { return off < first ? cbp + off : (be & ~0xfffu) + (off - first); };
        auto move = [&](uint8_t* data, uint32_t off, uint32_t n, bool to_memory) {
            while (n) {
                uint32_t chunk = off < first ? std::min(n, first - off) : n;
                bool ok = to_memory ? copy_out(addr(off), data, chunk) : copy_in(addr(off), data, chunk);
                if (!ok) return false;
                data += chunk;
                off += chunk;
                n -= chunk;
            }
            return true;
        };
        UsbDevice* dev = device_at(address);
        // Nobody answered: the error count grows; the third time the TD retires.
        auto no_answer = [&](uint32_t done_bytes) {
            // The count is kept in the TD, so the attempts may be spread over several frames.
            // Values 0 and 1 are stored back as 1 and 2, and at 2 the TD retires and the ED halts.
            unsigned ec = ((tinfo >> 26) & 3) + 1;
            budget = budget > 16 ? budget - 16 : 0;
            if (ec >= 3) {
                retire(ed, td, tinfo, done_bytes ? addr(done_bytes) : cbp, toggle, kCcNotResponding);
                return;
            }
            if (done_bytes) wr(td + 4, addr(done_bytes));
            wr(td, (tinfo & ~(3u << 26) & ~(3u << 24)) | ec << 26 | kTdToggleFromTd | (toggle ? 1u << 24 : 0));
        };
        if (!dev) {
            ++packets;
            no_answer(0);
            return result;
        }
        if (!maxp) maxp = 8;
        uint32_t done = 0;
        bool finished = false, nak = false;
        unsigned cc = kCcNoError;
        while (!finished && !nak && budget && !(max_packets && packets >= max_packets)) {
            ++packets;
            uint8_t pkt[1024];
            if (pid == kPidSetup) {
                if (!move(pkt, 0, 8, false)) return result;
                UsbResult r = dev->setup(pkt);
                if (r == UsbResult::Stall) cc = kCcStall;
                else toggle = true;
                done = length;
                finished = true;
                budget = budget > 8 ? budget - 8 : 0;
            } else if (pid == kPidOut) {
                uint32_t n = std::min(maxp, length - done);
                if (!move(pkt, done, n, false)) return result;
                UsbResult r = dev->out(endpoint, pkt, n, toggle);
                // Even an empty packet costs 8 bytes of budget, so that polling cannot go on
                // without end within a frame.
                budget = budget > std::max(n, 8u) ? budget - std::max(n, 8u) : 0;
                if (r == UsbResult::Silent) {
                    no_answer(done);
                    return result;
                }
                if (r == UsbResult::Nak) {
                    nak = true;
                } else if (r == UsbResult::Stall) {
                    cc = kCcStall;
                    finished = true;
                } else {
                    done += n;
                    toggle = !toggle;
                    if (done == length) finished = true;
                }
            } else if (pid == kPidIn) {
                std::vector<uint8_t> data;
                bool dtoggle = false;
                UsbResult r = dev->in(endpoint, data, maxp, dtoggle);
                budget = budget > std::max<size_t>(data.size(), 8) ? budget - std::max<size_t>(data.size(), 8) : 0;
                if (r == UsbResult::Silent) {
                    no_answer(done);
                    return result;
                }
                if (r == UsbResult::Nak) {
                    nak = true;
                } else if (r == UsbResult::Stall) {
                    cc = kCcStall;
                    finished = true;
                } else if (data.size() > maxp || data.size() > length - done) {
                    cc = kCcOverrun;
                    finished = true;
                } else if (dtoggle != toggle) {
                    // A repeat of a packet already taken: acknowledged, dropped.
                } else {
                    uint32_t n = uint32_t(data.size());
                    if (!move(data.data(), done, n, true)) return result;
                    done += n;
                    toggle = !toggle;
                    if (done == length) {
                        finished = true;
                    } else if (n < maxp) {
                        // A short packet ends the transfer. Without the rounding bit it counts as
                        // an error; with it, CBP shows how much arrived: 18 bytes into a 64-byte
                        // buffer leave CBP at the start plus 18.
                        finished = true;
                        if (!(tinfo & kTdRounding)) cc = kCcUnderrun;
                    }
                }
            } else {
                cc = kCcStall;
                finished = true;
            }
        }
        if (dma_fault_) return result;
        if (!finished) {
            // Where the next opportunity goes on.
            if (done) wr(td + 4, done == length ? 0 : addr(done));
            // Progress goes back into the TD itself, because the ED's carry bit is only updated
            // when a TD retires. The error count starts again at 0, since the device did answer.
            wr(td, (tinfo & ~(3u << 26) & ~(3u << 24)) | kTdToggleFromTd | (toggle ? 1u << 24 : 0));
            return nak ? (packets > 1 ? Served::Progress : Served::Nak) : Served::Progress;
        }
        retire(ed, td, tinfo, done >= length ? 0 : addr(done), toggle, cc);
        if (cc != kCcNoError) return result;
    }
    return result;
}

// Handles at most one packet of an isochronous stream per frame. The TD names its starting frame
// and holds up to eight packets, and the current frame number picks the one to send. Nothing is
// retried: a missed packet is lost.
void Ohci::serve_iso_ed(uint32_t ed, size_t& budget) {
    uint32_t info = rd(ed);
    if (info & kEdSkip) return;
    uint8_t address = info & 0x7f, endpoint = (info >> 7) & 0xf;
    bool in = ((info >> 11) & 3) == 2;
    uint32_t maxp = (info >> 16) & 0x7ff;
    UsbDevice* dev = device_at(address);
    for (unsigned guard = 0; guard < 16 && !dma_fault_; ++guard) {
        uint32_t tail = rd(ed + 4) & ~0xfu, headw = rd(ed + 8);
        uint32_t td = headw & ~0xfu;
        if ((headw & kEdHalted) || td == tail) return;
        uint32_t tinfo = rd(td);
        unsigned fc = (tinfo >> 24) & 7;
        // The signed 16-bit difference survives the wrap of the frame number: frame 0x0002 with
        // start 0xfffe gives packet 4.
        int16_t r = int16_t(uint16_t(fm_number_ - (tinfo & 0xffff)));
        if (r < 0) return;  // its first frame is still ahead
        auto retire_iso = [&](unsigned cc) {
            uint32_t next = rd(td + 8) & ~0xfu;
            wr(td, (tinfo & ~(0xfu << 28)) | uint32_t(cc) << 28);
            wr(td + 8, done_head_);
            done_head_ = td;
            unsigned di = (tinfo >> 21) & 7;
            if (di < done_delay_) done_delay_ = di;
            // Unlike retire(), this never halts the ED, so the stream goes on after an error.
            wr(ed + 8, next | (headw & kEdCarry));
        };
        if (unsigned(r) > fc) {
            retire_iso(kCcOverrun);  // its frames have passed: the TD goes back unserved
            continue;
        }
        // Packet r: its offset from the status word, its size up to the next
        // packet's offset or the buffer end.
        uint32_t bp0 = rd(td + 4) & ~0xfffu, be = rd(td + 12);
        auto psw_addr = [&](unsigned k) { return td + 16 + 2 * k; };
        // Status words are 16 bits, two to a 32-bit word, with the odd-numbered packets in the
        // upper half.
        auto psw = [&](unsigned k) {
            uint32_t w = rd(psw_addr(k) & ~3u);
            return uint16_t((psw_addr(k) & 2) ? w >> 16 : w);
        };
        // Bit 12 of an offset selects the page, CBP's or BE's. Offsets 0x0fc0 and 0x1080 give 0xc0
        // bytes, which move() splits into 0x40 in the first page and 0x80 in the second.
        uint32_t off = psw(unsigned(r)) & 0x1fff;
        uint32_t end = unsigned(r) < fc ? (psw(unsigned(r) + 1) & 0x1fff)
                                        : (((be & ~0xfffu) != bp0 ? 0x1000u : 0u) | (be & 0xfff)) + 1;
        uint32_t size = end > off ? end - off : 0;
        auto addr = [&](uint32_t o) { return (o & 0x1000 ? be & ~0xfffu : bp0) + (o & 0xfff); };
        auto move = [&](uint8_t* data, uint32_t o, uint32_t n, bool to_memory) {
            while (n) {
                uint32_t chunk = std::min(n, 0x1000 - (o & 0xfff));
                if (!(to_memory ? copy_out(addr(o), data, chunk) : copy_in(addr(o), data, chunk))) return false;
                data += chunk;
                o += chunk;
                n -= chunk;
            }
            return true;
        };
        unsigned cc = kCcNoError;
        uint32_t got = 0;
        if (in) {
            std::vector<uint8_t> data;
            if (!dev || dev->iso_in(endpoint, data, std::min(maxp, size)) != UsbResult::Ack) {
                cc = kCcNotResponding;
            } else if (data.size() > size) {
                cc = kCcOverrun;
            } else {
                got = uint32_t(data.size());
                if (!move(data.data(), off, got, true)) return;
                if (got < size) cc = kCcUnderrun;
            }
        } else {
            uint8_t pkt[1024];
            uint32_t n = std::min<uint32_t>(size, sizeof pkt);
            if (!move(pkt, off, n, false)) return;
            if (dev) dev->iso_out(endpoint, pkt, n);  // no handshake
        }
        budget = budget > std::max<uint32_t>(size, 8) ? budget - std::max<uint32_t>(size, 8) : 0;
        uint32_t wa = psw_addr(unsigned(r)) & ~3u, w = rd(wa);
        // The result replaces the packet's offset: 180 bytes received into a 192-byte slot give
        // code 9 and size 0xb4, so 0x90b4. The other half of the word belongs to a neighbouring
        // packet and is kept.
        uint32_t v = uint32_t(cc) << 12 | got;
        w = (psw_addr(unsigned(r)) & 2) ? (w & 0xffffu) | v << 16 : (w & 0xffff0000u) | v;
        wr(wa, w);
        if (unsigned(r) == fc) retire_iso(kCcNoError);
        return;  // one packet of the stream per frame
    }
}

// Walks a control or bulk list from where the last frame stopped. At the end it starts again from
// the head, at most once per frame, and only if some ED made progress. A list of endpoints that
// all answer NAK is thus not polled twice, but its filled bit stays set for the next frame.
void Ohci::run_list(uint32_t head, uint32_t& current, uint32_t filled_bit, size_t& budget) {
    for (unsigned pass = 0; pass < 2; ++pass) {
        if (!current) {
            if (!(command_ & filled_bit)) return;
            command_ &= ~filled_bit;
            current = head;
        }
        bool progress = false;
        for (unsigned guard = 0; current && guard < 256; ++guard) {
            Served s = serve_ed(current, budget, 0);
            if (dma_fault_) return;
            // The bit was cleared when the walk started. Setting it again records that work
            // remains; if every ED is idle it stays clear and the list rests until the guest sets
            // it.
            if (s != Served::Idle) command_ |= filled_bit;
            if (s == Served::Progress) progress = true;
            if (!budget) return;  // the next frame goes on from this ED
            current = rd(current + 12) & ~0xfu;
        }
        if (!progress) return;
    }
}

void Ohci::log_periodic(unsigned slot, const std::vector<uint32_t>& chain) {
    // A slot is logged only when its chain differs from the one last seen there, or the log would
    // grow with every frame.
    if (chain == periodic_seen_[slot]) return;
    periodic_seen_[slot] = chain;
    std::fprintf(periodic_log_, "%s frame %u slot %u:", name_, unsigned(fm_number_), slot);
    for (uint32_t ed : chain) {
        uint32_t info = rd(ed);
        std::fprintf(periodic_log_, " 0x%08x(%u.%u)", unsigned(ed), unsigned(info & 0x7f), unsigned(info >> 7 & 0xf));
    }
    std::fputc('\n', periodic_log_);
    std::fflush(periodic_log_);
}

void Ohci::frame() {
    if (!operational() || stopped_) return;
    uint32_t old = fm_number_;
    fm_number_ = (fm_number_ + 1) & 0xffff;
    // The overflow interrupt follows bit 15 of the frame number, so it comes twice per full count:
    // at 0x8000 and at the wrap to 0.
    if ((old ^ fm_number_) & 0x8000) int_status_ |= kIntFno;
    wr(hcca_ + 0x80, fm_number_);
    int_status_ |= kIntSf;
    size_t budget = kBytesPerFrame;
    if ((control_ & kCtlPle) && !dma_fault_) {
        // The low five bits of the frame number pick one of the 32 chain heads at the start of the
        // HCCA.
        unsigned slot = fm_number_ % 32;
        uint32_t ed = rd(hcca_ + 4 * slot) & ~0xfu;
        std::vector<uint32_t> chain;
        for (unsigned n = 0; ed && n < 64 && !dma_fault_; ++n) {
            if (periodic_log_) chain.push_back(ed);
            period_current_ = ed;
            // Interrupt EDs get one packet per frame, however many TDs are queued.
            if (!(rd(ed) & kEdIso)) serve_ed(ed, budget, 1);
            else if (control_ & kCtlIe) serve_iso_ed(ed, budget);
            ed = rd(ed + 12) & ~0xfu;
        }
        period_current_ = 0;
        if (periodic_log_) log_periodic(slot, chain);
    }
    // A frame in which the control and bulk endpoints answer NAK.
    bool lists = !machine_.defer(Latency::UsbList);
    if (lists && (control_ & kCtlCle) && !dma_fault_) run_list(control_head_, control_current_, kCmdClf, budget);
    if (lists && (control_ & kCtlBle) && !dma_fault_) run_list(bulk_head_, bulk_current_, kCmdBlf, budget);
    if (dma_fault_) {
        dma_fault_ = false;
        // No further frame is scheduled after this, because kick() checks stopped_.
        stopped_ = true;
        int_status_ |= kIntUe;
        note("unrecoverable error: refused DMA write");
        update_irq();
        return;
    }
    // The done queue.
    if (done_delay_ == 0 && done_head_ && !(int_status_ & kIntWdh)) {
        bool others = int_status_ & int_enable_ & ~kIntWdh & 0x7fffffffu;
        // Bit 0 of the stored pointer tells the guest's handler that other enabled interrupts are
        // pending too, so it must also read the status register.
        wr(hcca_ + 0x84, done_head_ | (others ? 1 : 0));
        done_head_ = 0;
        done_delay_ = 7;
        int_status_ |= kIntWdh;
    } else if (done_delay_ != 7 && done_delay_ > 0) {
        --done_delay_;
    }
    update_irq();
}

}  // namespace wiisim
