/*
 * Emulates a USB 2.0 host controller that works through descriptor lists in guest memory. Register
 * writes set the state, and kick schedules a tick at the end of the current microframe while there
 * is work. Each tick serves the periodic list, then the asynchronous ring, sharing one byte
 * budget. A failed memory access sets dma_fault_, which stops the walk and becomes a host system
 * error. Completions collect in latched_ until the interrupt threshold passes them to sts_, from
 * which update_irq derives the line. Ports own their devices and lend raw pointers to the
 * companion controller.
 */
#include "devices/ehci.h"
#include "devices/usb_hub.h"

#include <cstdio>
#include <cstring>

namespace wiisim {

namespace {
// Start of MEM2. copy_out refuses addresses below it, while copy_in has no such limit.
constexpr uint32_t kMem2 = 0x10000000;
// Bit 0 of a link pointer ends the list. In schedule links, bits 2-1 give the type of the next
// element, and the address starts at bit 5.
constexpr uint32_t kTerminate = 1;
// qTD token bits.
constexpr uint32_t kTokActive = 0x80, kTokHalted = 0x40, kTokBufErr = 0x20, kTokBabble = 0x10,
                   kTokXact = 0x08, kTokIoc = 0x8000, kTokToggle = 0x80000000u;
constexpr uint32_t kPidOut = 0, kPidIn = 1, kPidSetup = 2;
// The bits software writes one to clear.
constexpr uint32_t kPortW1c = Ehci::kPortCsc | Ehci::kPortPec | Ehci::kPortOcc;

const char* speed_name(UsbSpeed s) {
    switch (s) {
    case UsbSpeed::Low: return "low-speed";
    case UsbSpeed::Full: return "full-speed";
    default: return "high-speed";
    }
}
}  // namespace

Ehci::Ehci(MachineServices& machine) : machine_(machine) {}

bool Ehci::decodes(uint32_t offset) const {
    if (offset < 0x0c || (offset >= 0x10 && offset < 0x2c)) return true;
    if (offset == kConfigFlag || offset == kControlWord) return true;
    return offset >= kPortSc && offset < kPortSc + 4 * kPorts;
}

// The line is kept in log_ whether or not tracing is on.
void Ehci::note(const std::string& line) {
    log_.push_back(line);
    machine_.trace("ehci: " + line);
}

// While the controller runs, the index is not stored but derived from the clock: whole microframes
// since run_start_, added to the base and wrapped at 0x4000. A base of 0x3ffe with three
// microframes gone by reads as 1.
uint32_t Ehci::frindex() const {
    if (!running()) return frindex_base_ & 0x3fff;
    return uint32_t(frindex_base_ + (machine_.clock().now() - run_start_) / kMicroframe) & 0x3fff;
}

uint32_t Ehci::read32(uint32_t offset) {
    switch (offset) {
    // The low byte is the length of the capability registers, so the operational ones begin at
    // 0x10; the upper half is the interface version, 1.00.
    case kCapLength: return 0x01000010;
    case kHcsParams: return 0x00001410 | kPorts;
    case kHccParams: return 0;
    case kUsbCmd: return cmd_;
    case kUsbSts: return sts_;
    case kUsbIntr: return intr_;
    case kFrIndex: return frindex();
    case kCtrlDsSegment: return ctrldsseg_;
    case kPeriodicListBase: return periodic_;
    case kAsyncListAddr: return async_;
    case kConfigFlag: return configflag_;
    case kControlWord: return control_word_;
    default:
        if (offset >= kPortSc && offset < kPortSc + 4 * kPorts) {
            unsigned i = (offset - kPortSc) / 4;
            // Reading a port has a side effect while a bounce is simulated: the step must come
            // first because port_read shows the state it leaves behind.
            bounce_step(ports_[i], i + 1);
            return port_read(ports_[i]);
        }
        return 0;
    }
}

void Ehci::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    switch (offset) {
    case kUsbCmd: {
        uint32_t v = cmd_;
        merge_lanes(v, value, lanes);
        // A reset discards the other bits of the same store. It is also the way out of the wedged
        // state, which clearing the run bit does not end.
        if (v & kCmdReset) {
            wedged_ = false;
            hc_reset();
            return;
        }
        bool was_running = running();
        cmd_ = v;
        if (!was_running && running()) {
            // The microframe grid begins at this cycle; frindex and kick both count from it.
            run_start_ = machine_.clock().now();
            sts_ &= ~kStsHalted;
        } else if (was_running && !running() && !wedged_) {
            frindex_base_ = frindex();
            sts_ |= kStsHalted;  // a wedged controller never gets there
        }
        // No microframe will come to answer a doorbell on a stopped controller, so the request is
        // dropped.
        if (!running()) cmd_ &= ~kCmdIaad;
        // Both schedule status bits follow their enables at once and read as zero while the
        // controller is stopped.
        sts_ = (cmd_ & kCmdAse) && running() ? sts_ | kStsAss : sts_ & ~kStsAss;
        sts_ = (cmd_ & kCmdPse) && running() ? sts_ | kStsPss : sts_ & ~kStsPss;
        // The chain of ticks dies out when there is nothing to do, so a store that enables a
        // schedule has to start it again.
        kick();
        break;
    }
    case kUsbSts: {
        // Write one to clear, for the six interrupt bits alone. Masking with the lanes keeps a
        // narrow store from acknowledging bits in bytes it did not name.
        uint32_t clear = value & lanes & 0x3f;
        sts_ &= ~clear;
        break;
    }
    case kUsbIntr: merge_lanes(intr_, value, lanes); intr_ &= 0x3f; break;
    case kFrIndex:
        // Ignored while running, when the index comes from the clock.
        if (!running()) merge_lanes(frindex_base_, value, lanes);
        break;
    case kCtrlDsSegment: merge_lanes(ctrldsseg_, value, lanes); break;
    // The frame list has 1024 four-byte entries, which is 4 KB, and its address is aligned to that
    // size.
    case kPeriodicListBase: merge_lanes(periodic_, value, lanes); periodic_ &= ~0xfffu; break;
    case kAsyncListAddr: merge_lanes(async_, value, lanes); async_ &= ~0x1fu; break;
    case kControlWord:
        merge_lanes(control_word_, value, lanes);
        note("control word " + [&] { char b[16]; std::snprintf(b, sizeof b, "0x%08x", control_word_); return std::string(b); }());
        break;
    case kConfigFlag: {
        uint32_t old = configflag_;
        merge_lanes(configflag_, value, lanes);
        configflag_ &= 1;
        // Only a change of the flag reroutes the ports. Storing the value it already has leaves
        // alone a port that software handed over singly through its owner bit.
        if (old != configflag_)
            for (unsigned i = 0; i < kPorts; ++i) set_owner(i, configflag_ == 0);
        break;
    }
    default:
        if (offset >= kPortSc && offset < kPortSc + 4 * kPorts) {
            uint32_t v = port_read(ports_[(offset - kPortSc) / 4]);
            // Narrow stores keep the other lanes as read, without their
            // write-one-to-clear bits.
            v = (v & ~lanes & ~kPortW1c) | (value & lanes);
            port_write((offset - kPortSc) / 4, v);
        }
        break;
    }
    update_irq();
}

void Ehci::hc_reset() {
    // Bits 23-16 hold the interrupt threshold, so a reset sets it to 8 microframes.
    cmd_ = 0x00080000;
    sts_ = kStsHalted;
    intr_ = 0;
    frindex_base_ = 0;
    ctrldsseg_ = periodic_ = async_ = 0;
    latched_ = 0;
    dma_fault_ = false;
    // Goes through set_owner so that the companion is told of the devices it now gets, and comes
    // before the loop below, which preserves the owner and connect-change bits this sets.
    if (configflag_) {
        configflag_ = 0;
        for (unsigned i = 0; i < kPorts; ++i) set_owner(i, true);
    }
    for (Port& p : ports_) {
        // Port power is dropped as well: software has to switch it on again before port_read
        // reports a device.
        p.sc = (p.sc & (kPortOwner | kPortConnect | kPortCsc)) & ~kPortEnable;
        p.in_reset = false;
    }
    note("controller reset");
}

// Ports are numbered from 1 here and from 0 in ports_. The window excludes its last cycle, so a
// length of zero gives no bounce.
void Ehci::set_bounce(unsigned port, uint64_t from, uint64_t length) {
    if (port < 1 || port > kPorts) return;
    ports_[port - 1].bounce_from = from;
    ports_[port - 1].bounce_until = from + length;
}

// Inside the window each read flips the connect state that port_read shows and sets the change bit
// again, so a driver that polls sees it alternate. Time bounds the window, but the reads set the
// pace. The first read outside it restores a steady connection.
void Ehci::bounce_step(Port& p, unsigned port) {
    uint64_t now = machine_.clock().now();
    bool bouncing = p.device && now >= p.bounce_from && now < p.bounce_until;
    if (!bouncing) {
        p.bounce_low = false;
        return;
    }
    p.bounce_low = !p.bounce_low;
    p.sc |= kPortCsc;
    char b[96];
    std::snprintf(b, sizeof b, "port %u connect bounces (read %u at %.6f s)", port, ++p.bounce_reads,
                  double(now) / double(kCoreHz));
    note(b);
}

// Connect and line status are worked out afresh instead of taken from sc. A device shows up only
// on a powered port that this controller owns. The line status is given before the port is
// enabled: 0x400 marks a low-speed device, which lets a driver pass the port to the companion
// without trying a reset.
uint32_t Ehci::port_read(const Port& p) const {
    uint32_t v = p.sc & ~(kPortConnect | kPortLineStatus);
    bool present = p.device && (p.sc & kPortPower) && !(p.sc & kPortOwner) && !p.bounce_low;
    if (present) {
        v |= kPortConnect;
        if (!(p.sc & kPortEnable) && !p.in_reset)
            v |= p.device->speed() == UsbSpeed::Low ? 0x400 : 0x800;
    }
    if (p.in_reset) v |= kPortReset;
    return v;
}

// Moves a port between this controller and its companion. The port loses its enable bit on the
// way. If a device is plugged in, the change bit is set, and the companion is handed the device or
// told to let go of it before it is reset for use here.
void Ehci::set_owner(unsigned index, bool companion) {
    Port& p = ports_[index];
    bool was = p.sc & kPortOwner;
    if (was == companion) return;
    p.sc = companion ? p.sc | kPortOwner : p.sc & ~kPortOwner;
    p.sc &= ~kPortEnable;
    p.in_reset = false;
    if (p.device) {
        p.sc |= kPortCsc;
        char b[128];
        std::snprintf(b, sizeof b, "port %u OWNER -> %s (%s device)", index + 1, companion ? "companion" : "ehci",
                      speed_name(p.device->speed()));
        note(b);
        if (companion_) {
            if (companion) companion_->companion_attach(index + 1, p.device.get());
            else companion_->companion_detach(index + 1);
        }
        if (!companion) p.device->reset();
        sts_ |= kStsPcd;
    }
}

void Ehci::port_write(unsigned index, uint32_t v) {
    Port& p = ports_[index];
    uint32_t old = p.sc;
    // Change bits: write one to clear.
    p.sc &= ~(v & kPortW1c);
    // A change of owner is handled alone: apart from the change bits cleared above, the rest of
    // the store is ignored.
    if ((v & kPortOwner) != (old & kPortOwner)) {
        set_owner(index, v & kPortOwner);
        return;
    }
    // While the companion owns the port, power, enable and reset cannot be changed from this side.
    if (p.sc & kPortOwner) return;
    // Power.
    if ((v & kPortPower) && !(old & kPortPower)) {
        p.sc |= kPortPower;
        if (p.device) {
            // Powering a port that already holds a device looks to software like plugging it in
            // now.
            p.sc |= kPortCsc;
            sts_ |= kStsPcd;
        }
    } else if (!(v & kPortPower) && (old & kPortPower)) {
        p.sc &= ~(kPortPower | kPortEnable);
        p.in_reset = false;
        if (p.device) p.sc |= kPortCsc;
    }
    // Software may disable a port, never enable one.
    if (!(v & kPortEnable)) p.sc &= ~kPortEnable;
    // Reset: held while the bit is one, finished when software clears it.
    if ((v & kPortReset) && !p.in_reset && (p.sc & kPortPower)) {
        p.in_reset = true;
        p.sc &= ~kPortEnable;
    } else if (!(v & kPortReset) && p.in_reset) {
        p.in_reset = false;
        if (p.device) {
            p.device->reset();
            // A reset enables the port only for a high-speed device. A slower one leaves it
            // disabled, the usual sign for a driver to hand the port to the companion.
            if (p.device->speed() == UsbSpeed::High) p.sc |= kPortEnable;
            char b[96];
            std::snprintf(b, sizeof b, "port %u reset: %s device, port %s", index + 1,
                          speed_name(p.device->speed()), (p.sc & kPortEnable) ? "enabled" : "disabled");
            note(b);
        }
    }
    // These bits are stored so that they read back as written; the transfer code does not look at
    // them.
    p.sc = (p.sc & ~(kPortSuspend | kPortResume | 0x700000)) | (v & (kPortSuspend | kPortResume | 0x700000));
}

// Takes ownership of the device. A port that is already occupied is detached first, so whoever
// holds the old device is told that it has gone. On an unpowered port no change is signalled yet;
// port_write does that when power comes on.
void Ehci::attach(unsigned port, std::unique_ptr<UsbDevice> device) {
    if (port < 1 || port > kPorts || !device) return;
    if (ports_[port - 1].device) detach(port);
    Port& p = ports_[port - 1];
    p.device = std::move(device);
    p.device->reset();
    char b[96];
    std::snprintf(b, sizeof b, "port %u attach %s (%s)", port, p.device->kind(), speed_name(p.device->speed()));
    note(b);
    if (p.sc & kPortOwner) {
        if (companion_) companion_->companion_attach(port, p.device.get());
    } else if (p.sc & kPortPower) {
        p.sc |= kPortCsc;
        sts_ |= kStsPcd;
        update_irq();
    }
}

// Hands the device back to the caller, or null when there was none. The companion is told before
// the pointer moves out, because it was lent a raw pointer to this device.
std::unique_ptr<UsbDevice> Ehci::detach(unsigned port) {
    if (port < 1 || port > kPorts) return nullptr;
    Port& p = ports_[port - 1];
    if (!p.device) return nullptr;
    char b[64];
    std::snprintf(b, sizeof b, "port %u detach %s", port, p.device->kind());
    note(b);
    if (p.sc & kPortOwner) {
        if (companion_) companion_->companion_detach(port);
    } else if (p.sc & kPortPower) {
        p.sc |= kPortCsc;
        // Losing an enabled port is reported as an enable change in addition to the connect
        // change.
        if (p.sc & kPortEnable) p.sc |= kPortPec;
        sts_ |= kStsPcd;
    }
    p.sc &= ~kPortEnable;
    p.in_reset = false;
    std::unique_ptr<UsbDevice> d = std::move(p.device);
    update_irq();
    return d;
}

UsbDevice* Ehci::device(unsigned port) const {
    return port >= 1 && port <= kPorts ? ports_[port - 1].device.get() : nullptr;
}

// The line is a level: it stays high until software clears the status bit or its enable.
void Ehci::update_irq() { irq_.set((sts_ & intr_ & 0x3f) != 0); }

// Completions wait in latched_ for the interrupt threshold. Port changes and host system errors go
// into sts_ directly and so are not held back.
void Ehci::raise(uint32_t bits) {
    latched_ |= bits;
}

void Ehci::kick() {
    // At most one tick is outstanding; without this test a second store to the command register
    // would start a second chain and serve microframes twice.
    if (tick_pending_ || !running()) return;
    if (!(cmd_ & (kCmdAse | kCmdPse | kCmdIaad)) && !latched_) return;
    tick_pending_ = true;
    // The end of the microframe now running: FRINDEX turns there.
    uint64_t now = machine_.clock().now();
    // Rounds up to the next boundary: 2.5 microframes after the start the tick falls at 3. Exactly
    // on a boundary it falls a whole microframe later, so a tick that re-arms itself does not
    // repeat at the same cycle.
    uint64_t at = run_start_ + ((now - run_start_) / kMicroframe + 1) * kMicroframe;
    machine_.schedule(at, [this] {
        // Cleared before the work so that the kick at the end can schedule the next tick.
        tick_pending_ = false;
        microframe();
        kick();
    });
}

void Ehci::microframe() {
    // A wedged controller still has its run bit set and goes on ticking, but nothing is served.
    if (!running() || wedged_) return;
    ++uframes_;
    // One budget covers both schedules, so periodic traffic reduces what the asynchronous ring may
    // move.
    size_t budget = kBytesPerMicroframe;
    // Periodic transfers come first in a microframe.
    if (cmd_ & kCmdPse) run_periodic(budget);
    // A microframe in which every asynchronous endpoint answers NAK.
    if ((cmd_ & kCmdAse) && !dma_fault_ && !machine_.defer(Latency::UsbAsync)) run_async(budget);
    // The wedged variant reports the error but leaves the run bit set and the halted bit clear.
    // Software that stops the controller and waits for the halted bit has to resort to a
    // controller reset.
    if (dma_fault_ && wedge_on_error_) {
        dma_fault_ = false;
        wedged_ = true;
        sts_ |= kStsHse;
        note("host system error: refused DMA write, controller wedged");
        update_irq();
        return;
    }
    if (dma_fault_) {
        // A host system error halts the controller.
        dma_fault_ = false;
        cmd_ &= ~kCmdRun;
        frindex_base_ = frindex();
        sts_ = (sts_ | kStsHse | kStsHalted) & ~(kStsAss | kStsPss);
        note("host system error: refused DMA write");
        update_irq();
        return;
    }
    // Answered after the asynchronous walk of this microframe. The walk keeps no queue head from
    // one tick to the next, so software may then reuse one it has unlinked.
    if (cmd_ & kCmdIaad) {
        cmd_ &= ~kCmdIaad;
        sts_ |= kStsIaa;
    }
    uint32_t threshold = (cmd_ >> 16) & 0xff;
    // A zero threshold counts as 1, which also avoids a division by zero below.
    if (!threshold) threshold = 1;
    // With a threshold of 8, latched bits move on when uframes_ is a multiple of 8, up to a
    // millisecond after the transfer ended. uframes_ counts microframes served, not the frame
    // index.
    if (latched_ && uframes_ % threshold == 0) {
        sts_ |= latched_;
        latched_ = 0;
    }
    update_irq();
}

// Descriptors are little-endian in guest memory. A failed read yields zero, which has the
// terminate bit clear, so a list walk has to watch dma_fault_ or the link type and not rely on the
// terminate bit.
uint32_t Ehci::rd(uint32_t paddr) {
    uint8_t b[4] = {};
    copy_in(paddr, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void Ehci::wr(uint32_t paddr, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    copy_out(paddr, b, 4);
}

bool Ehci::copy_in(uint32_t paddr, uint8_t* dst, size_t len) {
    uint8_t* p = machine_.dma_pointer(paddr, uint32_t(len));
    if (!p) {
        // The buffer is cleared so that callers do not work on uninitialised bytes before they
        // notice the fault.
        std::memset(dst, 0, len);
        dma_fault_ = true;
        return false;
    }
    std::memcpy(dst, p, len);
    return true;
}

// Descriptor updates through wr pass this test too, so queue heads and transfer descriptors have
// to lie in MEM2, not just the data buffers.
bool Ehci::copy_out(uint32_t paddr, const uint8_t* src, size_t len) {
    if (paddr < kMem2) {
        ++refused_writes_;
        std::fprintf(stderr, "wiisim: ehci: DMA write of %zu bytes to 0x%08x refused: MEM1 is out of the "
                     "controller's reach (a buffer that was not bounced)\n", len, paddr);
        char b[96];
        std::snprintf(b, sizeof b, "refused DMA write to 0x%08x", paddr);
        note(b);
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

// Looks at enabled ports that this controller owns, since others carry no traffic of its own.
// Behind a hub, the hub decides which of its devices the address reaches.
UsbDevice* Ehci::device_at(uint8_t address) {
    for (Port& p : ports_) {
        if (!p.device || (p.sc & kPortOwner) || !(p.sc & kPortEnable)) continue;
        if (p.device->address() == address) return p.device.get();
        if (auto* h = dynamic_cast<UsbHubDevice*>(p.device.get()))
            if (UsbDevice* d = h->routed(address)) return d;
    }
    return nullptr;
}

// Finds a slower device through the hub whose translator the endpoint names: bits 22-16 of info2
// are the hub's address and bits 29-23 its port. For example, 0x01030000 is port 2 of the hub at
// address 3.
UsbDevice* Ehci::split_target(uint32_t info1, uint32_t info2) {
    uint8_t address = info1 & 0x7f, hub_address = (info2 >> 16) & 0x7f;
    unsigned hub_port = (info2 >> 23) & 0x7f;
    for (Port& p : ports_) {
        if (!p.device || (p.sc & kPortOwner) || !(p.sc & kPortEnable)) continue;
        auto* root = dynamic_cast<UsbHubDevice*>(p.device.get());
        if (!root) continue;
        if (UsbHubDevice* h = root->hub_at(hub_address)) return h->translated(hub_port, address);
    }
    return nullptr;
}

void Ehci::run_periodic(size_t& budget) {
    // The microframe that just went by.
    uint32_t index = (frindex() + 0x3fff) & 0x3fff;
    // Bits 2-0 of the index are the microframe and the bits above them the frame, wrapped to the
    // list's 1024 entries. Index 0x2345 is frame 1128, so entry 104, microframe 5.
    uint32_t frame = (index >> 3) % 1024, uframe = index & 7;
    uint32_t link = rd(periodic_ + 4 * frame);
    // The count bounds the walk when the guest has linked its list into a loop.
    for (unsigned n = 0; n < 64 && !(link & kTerminate) && !dma_fault_; ++n) {
        uint32_t type = (link >> 1) & 3;
        uint32_t addr = link & ~0x1fu;
        if (type == 0) serve_itd(addr, uframe, budget);
        if (type == 2) serve_sitd(addr, uframe);
        if (type != 1) {
            // FSTNs are followed, not served.
            link = rd(addr);
            continue;
        }
        uint32_t info1 = rd(addr + 4), info2 = rd(addr + 8);
        // Speed code 2 is high speed. Such a queue runs in the microframes its S-mask names: a
        // mask of 0x22 means microframes 1 and 5. Other speeds need the split sequence, which also
        // looks at the C-mask.
        if (((info1 >> 12) & 3) != 2) {
            serve_split_intr(addr, info2, uframe, budget);
        } else if ((info2 & 0xff) & (1u << uframe)) {
            // One service opportunity: up to "mult" packets.
            serve_qh(addr, budget, std::max(1u, info2 >> 30));
        }
        link = rd(addr);
    }
}

void Ehci::serve_itd(uint32_t itd, uint32_t uframe, size_t& budget) {
    constexpr uint32_t kActive = 0x80000000u, kBufErr = 0x40000000u, kBabbleErr = 0x20000000u,
                       kXactErr = 0x10000000u, kIoc = 0x8000;
    // Eight transaction words follow the link, one for each microframe: microframe 3 uses the word
    // at 0x10.
    uint32_t word = itd + 4 + 4 * uframe;
    uint32_t t = rd(word);
    if (!(t & kActive) || dma_fault_) return;
    // The first three buffer pointers double as endpoint fields: their low 12 bits carry the
    // address and endpoint, the direction and packet size, and the packets per microframe.
    uint32_t b0 = rd(itd + 0x24), b1 = rd(itd + 0x28), b2 = rd(itd + 0x2c);
    uint8_t address = b0 & 0x7f, endpoint = (b0 >> 8) & 0xf;
    bool in = b1 & 0x800;
    uint32_t maxp = b1 & 0x7ff, mult = b2 & 3;
    uint32_t length = (t >> 16) & 0xfff, page = (t >> 12) & 7, offset = t & 0xfff;
    UsbDevice* dev = device_at(address);
    uint32_t status = 0, done = 0;
    // Moves n bytes at `done` into or out of the transaction's buffer: the
    // page the word selects, continued on the next page pointer.
    auto move = [&](uint8_t* data, uint32_t n, bool to_memory) {
        uint32_t pg = page, off = offset + done;
        // Offset and progress together may run past a page: page 1, offset 0xf00 and 0x200 bytes
        // done make 0x1100, which is page 2, offset 0x100.
        pg += off >> 12;
        off &= 0xfff;
        while (n) {
            // The descriptor has seven page pointers, 0 to 6; data that would need an eighth is a
            // buffer error.
            if (pg > 6) {
                status |= kBufErr;
                return false;
            }
            uint32_t chunk = std::min<uint32_t>(n, 0x1000 - off);
            uint32_t a = (rd(itd + 0x24 + 4 * pg) & ~0xfffu) + off;
            if (!(to_memory ? copy_out(a, data, chunk) : copy_in(a, data, chunk))) return false;
            data += chunk;
            n -= chunk;
            off = 0;
            ++pg;
        }
        return true;
    };
    // A missing device is an error for IN only, because an isochronous OUT gets no handshake that
    // could be missed.
    if (!maxp || !mult || (in && !dev)) {
        status |= kXactErr;
    } else if (in) {
        for (uint32_t k = 0; k < mult; ++k) {
            std::vector<uint8_t> data;
            if (dev->iso_in(endpoint, data, maxp) != UsbResult::Ack) {
                status |= kXactErr;
                break;
            }
            uint32_t n = uint32_t(data.size());
            // Checked before the copy, so an oversized packet does not reach guest memory; packets
            // moved earlier stay counted in done.
            if (n > maxp || done + n > length) {
                status |= kBabbleErr;
                break;
            }
            if (!move(data.data(), n, true)) break;
            done += n;
            // The budget is unsigned, so it stops at zero instead of wrapping. Isochronous data is
            // not held back by it; it just leaves less for the rest of the microframe.
            budget = budget > n ? budget - n : 0;
            if (n < maxp) break;  // a short packet ends the microframe's data
        }
    } else {
        uint32_t left = std::min(length, mult * maxp);
        // The first pass runs even with nothing left, so a zero-length transaction still sends one
        // empty packet.
        for (uint32_t k = 0; k < mult && (left || k == 0); ++k) {
            uint8_t pkt[0x800];
            uint32_t n = std::min(left, maxp);
            if (!move(pkt, n, false)) break;
            // No handshake: what the device (if any) made of it is not seen.
            if (dev) dev->iso_out(endpoint, pkt, n);
            done += n;
            left -= n;
            budget = budget > n ? budget - n : 0;
        }
        done = length;  // the word keeps the length it was given
    }
    // On a fault the word is not written back and stays active.
    if (dma_fault_) return;
    t = (t & ~(kActive | 0xfff0000u)) | (done & 0xfff) << 16 | status;
    wr(word, t);
    if (status) raise(uint32_t(kStsErr) | ((t & kIoc) ? uint32_t(kStsInt) : 0u));
    else if (t & kIoc) raise(kStsInt);
}

// An interrupt QH of a full- or low-speed device: the start split goes
// out in the microframe of the S-mask, the complete split in a C-mask
// microframe at least two microframes later (the translator answers NYET
// before that); the full- or low-speed transaction happens there.
void Ehci::serve_split_intr(uint32_t qh, uint32_t info2, uint32_t uframe, size_t& budget) {
    // With an S-mask of 0x01 and a C-mask of 0x1c, the start split is noted in microframe 0 and
    // the transfer runs in microframe 2, the first C-mask microframe far enough away. split_start_
    // carries the start index between the two visits, keyed by the queue head's address.
    uint32_t smask = info2 & 0xff, cmask = (info2 >> 8) & 0xff;
    uint32_t index = (frindex() + 0x3fff) & 0x3fff;
    auto it = split_start_.find(qh);
    if (it != split_start_.end() && (cmask & (1u << uframe))) {
        // The subtraction wraps with the index: a start at 0x3fff and a complete split at 1 are
        // two microframes apart.
        uint32_t delta = (index - it->second) & 0x3fff;
        if (delta >= 2 && delta <= 8) {
            split_start_.erase(it);
            serve_qh(qh, budget, 1);
            return;
        }
    }
    if (!(smask & (1u << uframe))) return;
    // An entry still present at the next start split means that the previous one was not
    // completed; it is counted and replaced.
    if (it != split_start_.end()) {
        ++missed_splits_;
        char b[80];
        std::snprintf(b, sizeof b, "qh 0x%08x: start split without a complete split", qh);
        note(b);
        split_start_.erase(it);
    }
    uint32_t token = rd(qh + 0x18);
    // A start split is noted only when there is something to move: an active overlay, or an active
    // qTD that the queue can advance to. A halted queue counts as having none.
    bool work = token & kTokActive;
    if (!work && !(token & kTokHalted)) {
        uint32_t next = rd(qh + 0x10);
        work = !(next & kTerminate) && (rd((next & ~0x1fu) + 8) & kTokActive);
    }
    if (work) split_start_[qh] = index;
}

// A full-speed isochronous transfer descriptor: OUT data leaves in the
// start splits of its S-mask (up to 188 bytes each), the device gets the
// packet with the last of them; IN data comes back in the first complete
// split of its C-mask at least two microframes after the start split.
void Ehci::serve_sitd(uint32_t sitd, uint32_t uframe) {
    constexpr uint32_t kActive = 0x80, kBufErr = 0x20, kBabbleErr = 0x10, kXactErr = 0x08, kMissed = 0x04,
                       kIoc = 0x80000000u;
    uint32_t chars = rd(sitd + 4), masks = rd(sitd + 8), state = rd(sitd + 0x0c);
    if (!(state & kActive) || dma_fault_) return;
    bool in = chars & 0x80000000u;
    // Repacks the descriptor's fields in the layout of a queue head, so that split_target serves
    // both. Characteristics of 0x02030105 become 0x105 and 0x01030000: address 5, endpoint 1,
    // behind port 2 of hub 3.
    uint32_t info1 = (chars & 0x7f) | ((chars >> 8) & 0xf) << 8;
    uint32_t info2 = ((chars >> 16) & 0x7f) << 16 | ((chars >> 24) & 0x7f) << 23;
    uint8_t endpoint = (chars >> 8) & 0xf;
    uint32_t smask = masks & 0xff, cmask = (masks >> 8) & 0xff;
    uint32_t total = (state >> 16) & 0x3ff;
    uint32_t index = (frindex() + 0x3fff) & 0x3fff;
    uint32_t b0 = rd(sitd + 0x10), b1 = rd(sitd + 0x14);
    uint32_t status = 0;
    // The length field has ten bits, so a packet crosses at most one page boundary and two
    // pointers suffice. The low bits of the second pointer are not address bits and are masked
    // off.
    auto move = [&](uint8_t* data, uint32_t n, bool to_memory) {
        uint32_t off = b0 & 0xfff;
        uint32_t first = std::min<uint32_t>(n, 0x1000 - off);
        bool ok = to_memory ? copy_out(b0, data, first) : copy_in(b0, data, first);
        if (ok && n > first) {
            uint32_t a = b1 & ~0xfffu;
            ok = to_memory ? copy_out(a, data + first, n - first) : copy_in(a, data + first, n - first);
        }
        return ok;
    };
    auto finish = [&](uint32_t left) {
        if (dma_fault_) return;
        state = (state & ~(kActive | 0x3ff0000u | 0xffu)) | (left & 0x3ff) << 16 | status;
        wr(sitd + 0x0c, state);
        // Forgets the start split, so that software can queue a descriptor at the same address
        // again without it looking half done.
        split_start_.erase(sitd);
        // A missed start alone is recorded in the descriptor but raises no error interrupt.
        if (status & ~kMissed) raise(uint32_t(kStsErr) | ((state & kIoc) ? uint32_t(kStsInt) : 0u));
        else if (state & kIoc) raise(kStsInt);
    };
    UsbDevice* dev = split_target(info1, info2);
    if (!in) {
        if (!(smask & (1u << uframe))) return;
        // The last start split carries the end of the packet.
        if (smask >> (uframe + 1)) return;
        unsigned splits = unsigned(__builtin_popcount(smask));
        uint8_t pkt[1024];
        // Rounds up: 400 bytes need three start splits, so an S-mask with two bits is refused.
        if (total > sizeof pkt || (total + 187) / 188 > splits) {
            status |= kBabbleErr;  // more than the start splits can carry
            finish(total);
            return;
        }
        if (!move(pkt, total, false)) return;
        if (dev) dev->iso_out(endpoint, pkt, total);
        else status |= kXactErr;
        finish(0);
        return;
    }
    auto it = split_start_.find(sitd);
    if (it != split_start_.end() && (cmask & (1u << uframe))) {
        uint32_t delta = (index - it->second) & 0x3fff;
        // Outside the window the start split stays on record, and a later C-mask microframe may
        // still complete it.
        if (delta < 2 || delta > 8) return;
        std::vector<uint8_t> data;
        if (!dev || dev->iso_in(endpoint, data, total) != UsbResult::Ack) {
            status |= kXactErr;
            finish(total);
        } else if (data.size() > total) {
            status |= kBabbleErr;
            finish(total);
        } else {
            if (!data.empty() && !move(data.data(), uint32_t(data.size()), true)) {
                status |= kBufErr;
                if (dma_fault_) return;
            }
            // A shorter packet is no error; the descriptor reports what is missing, 12 for 180
            // bytes out of 192.
            finish(total - uint32_t(data.size()));
        }
        return;
    }
    if (!(smask & (1u << uframe))) return;
    if (it != split_start_.end()) {
        // The C-mask had no microframe for it: missed.
        status |= kMissed;
        finish(total);
        return;
    }
    split_start_[sitd] = index;
}

void Ehci::run_async(size_t& budget) {
    // Each microframe begins again at the list address, so queues near it have first call on the
    // budget. The walk ends when the ring closes, at a link that is not a queue head, or after 256
    // elements if the ring does not lead back to its start.
    uint32_t start = async_;
    uint32_t qh = start;
    for (unsigned n = 0; n < 256 && qh; ++n) {
        serve_qh(qh, budget);
        if (dma_fault_) return;
        uint32_t link = rd(qh);
        if ((link & kTerminate) || ((link >> 1) & 3) != 1) return;
        qh = link & ~0x1fu;
        if (qh == start) return;
    }
}

// Each turn of the loop either loads the next qTD into the queue head's overlay or runs the
// overlay. Progress is written back to the overlay, so a transfer cut short by the budget or a NAK
// resumes at the next visit. Zero for max_packets sets no packet limit.
void Ehci::serve_qh(uint32_t qh, size_t& budget, unsigned max_packets) {
    unsigned packets = 0;
    uint32_t info1 = rd(qh + 4);
    if (info1 & 0x8000 && (rd(qh + 0x18) & kTokHalted) && (rd(qh + 0x10) & kTerminate)) return;  // ring head
    uint8_t address = info1 & 0x7f;
    uint8_t endpoint = (info1 >> 8) & 0xf;
    bool dtc = info1 & (1u << 14);
    uint32_t maxp = (info1 >> 16) & 0x7ff;
    // With a packet size of zero, an acknowledged OUT would not bring the total down and the
    // packet loop could spin.
    if (!maxp) return;
    // A full- or low-speed endpoint: split transactions through the
    // transaction translator the QH names, one packet per visit.
    bool split = ((info1 >> 12) & 3) != 2;
    if (split && !max_packets) max_packets = 1;
    // Loading and running take a turn each, so one visit completes at most 32 qTDs.
    for (unsigned guard = 0; guard < 64 && budget; ++guard) {
        uint32_t token = rd(qh + 0x18);
        if (!(token & kTokActive)) {
            if (token & kTokHalted) return;
            // Advance the queue.
            uint32_t next = rd(qh + 0x10);
            if (next & kTerminate) return;
            uint32_t qtd = next & ~0x1fu;
            uint32_t qt = rd(qtd + 8);
            // A qTD that software has not activated yet leaves the queue where it is; the next
            // visit looks again.
            if (!(qt & kTokActive)) return;
            wr(qh + 0x0c, qtd);
            wr(qh + 0x10, rd(qtd));
            wr(qh + 0x14, rd(qtd + 4));
            // Without toggle control in the qTD, the queue head's own toggle carries on from one
            // qTD to the next.
            if (!dtc) qt = (qt & ~kTokToggle) | (token & kTokToggle);
            for (unsigned i = 0; i < 5; ++i) wr(qh + 0x1c + 4 * i, rd(qtd + 0x0c + 4 * i));
            wr(qh + 0x18, qt);
            // A partly loaded overlay must not be run.
            if (dma_fault_) return;
            continue;
        }
        // Execute the overlay's transfer.
        uint32_t qtd = rd(qh + 0x0c);
        // A token of 0x80120d80 reads as an active IN of 18 bytes with the toggle at 1, starting
        // in page 0 with three tries left.
        uint32_t pid = (token >> 8) & 3;
        uint32_t total = (token >> 16) & 0x7fff;
        uint32_t cpage = (token >> 12) & 7;
        uint32_t offset = rd(qh + 0x1c) & 0xfff;
        bool toggle = token & kTokToggle;
        UsbDevice* dev = split ? split_target(info1, rd(qh + 8)) : device_at(address);
        // A queue declared high-speed does not reach a slower device, even when the address
        // matches.
        if (dev && !split && dev->speed() != UsbSpeed::High) dev = nullptr;
        bool done = false, short_packet = false;
        uint32_t status = 0;
        auto buffer_addr = [&](uint32_t page, uint32_t off) {
            return (rd(qh + 0x1c + 4 * page) & ~0xfffu) + off;
        };
        auto move = [&](uint8_t* data, uint32_t n, bool to_memory) {
            while (n) {
                // A qTD has five page pointers, 0 to 4. Running past them halts the queue.
                if (cpage > 4) {
                    status |= kTokBufErr | kTokHalted;
                    return false;
                }
                uint32_t chunk = std::min<uint32_t>(n, 0x1000 - offset);
                uint32_t a = buffer_addr(cpage, offset);
                bool ok = to_memory ? copy_out(a, data, chunk) : copy_in(a, data, chunk);
                if (!ok) return false;
                data += chunk;
                n -= chunk;
                offset += chunk;
                // Moves on as soon as a page is full: 512 bytes from offset 0xe00 end at offset 0
                // of the next page, which is how the position is written back.
                if (offset == 0x1000) {
                    offset = 0;
                    ++cpage;
                }
            }
            return true;
        };
        if (!dev) {
            // Nobody answers: a transaction error, retried while the
            // error counter lasts.
            uint32_t cerr = (token >> 10) & 3;
            // A counter of 3 allows two retries, each on a later visit; the third failure halts
            // the queue.
            if (cerr) --cerr;
            token = (token & ~(3u << 10)) | cerr << 10 | kTokXact;
            if (!cerr) {
                status |= kTokHalted;
                // Also keeps the packet loop below, which uses dev, from being entered.
                done = true;
            } else {
                wr(qh + 0x18, token);
                return;
            }
        }
        bool nak = false;
        // No answer to the token: a transaction error, retried while the
        // error counter lasts.
        auto silent = [&] {
            uint32_t cerr = (token >> 10) & 3;
            if (cerr) --cerr;
            token = (token & ~(3u << 10)) | cerr << 10 | kTokXact;
            if (!cerr) {
                status |= kTokHalted;
                done = true;
            } else {
                nak = true;
            }
        };
        // Two flags end the loop: done retires the qTD, while nak leaves it active with its
        // progress saved. An exhausted budget acts like nak.
        while (!done && !nak && budget) {
            if (max_packets && packets >= max_packets) {
                nak = true;  // the rest waits for the next opportunity
                break;
            }
            ++packets;
            uint8_t pkt[1024];
            if (pid == kPidSetup) {
                if (!move(pkt, 8, false)) { done = true; break; }
                dev->setup(pkt);
                total = total >= 8 ? total - 8 : 0;
                // The setup packet goes out with toggle 0, so the stage after it begins with 1.
                toggle = !toggle;
                budget = budget > 8 ? budget - 8 : 0;
                done = true;
            } else if (pid == kPidOut) {
                uint32_t n = std::min(maxp, total);
                // The copy advances the position before the device has answered. If the packet is
                // not accepted, the position goes back so that the same bytes are sent again.
                uint32_t save_page = cpage, save_off = offset;
                if (!move(pkt, n, false)) { done = true; break; }
                UsbResult r = dev->out(endpoint, pkt, n, toggle);
                if (r == UsbResult::Silent) {
                    cpage = save_page;
                    offset = save_off;
                    silent();
                } else if (r == UsbResult::Nak) {
                    cpage = save_page;
                    offset = save_off;
                    nak = true;
                } else if (r == UsbResult::Stall) {
                    cpage = save_page;
                    offset = save_off;
                    status |= kTokHalted;
                    done = true;
                } else {
                    total -= n;
                    toggle = !toggle;
                    budget = budget > n ? budget - n : 0;
                    if (!total) done = true;
                }
            } else if (pid == kPidIn) {
                std::vector<uint8_t> data;
                bool dtoggle = false;
                UsbResult r = dev->in(endpoint, data, maxp, dtoggle);
                if (r == UsbResult::Silent) {
                    silent();
                } else if (r == UsbResult::Nak) {
                    nak = true;
                } else if (r == UsbResult::Stall) {
                    status |= kTokHalted;
                    done = true;
                } else if (data.size() > maxp || data.size() > total) {
                    // Tested before the copy, so excess data halts the queue without touching the
                    // buffer.
                    status |= kTokHalted | kTokBabble;
                    done = true;
                } else if (dtoggle != toggle) {
                    // A repeat of a packet already taken: acknowledged, dropped.
                } else {
                    uint32_t n = uint32_t(data.size());
                    if (!move(data.data(), n, true)) { done = true; break; }
                    total -= n;
                    toggle = !toggle;
                    budget = budget > n ? budget - n : 0;
                    // Short only when it leaves bytes of the qTD untaken: a
                    // packet that ends the transfer exactly is not.
                    if (n < maxp && total) short_packet = true;
                    // For 1024 bytes in packets of 512, receiving 512 and then 100 leaves 412 and
                    // ends the qTD as short; 512 twice leaves none and ends it normally.
                    if (!total || short_packet) done = true;
                }
            } else {
                status |= kTokHalted;
                done = true;
            }
        }
        // Nothing is written back after a fault, so the token in guest memory stays as it was
        // before this turn.
        if (dma_fault_) return;
        token = (token & ~(0x7fffu << 16) & ~(7u << 12) & ~kTokToggle) | total << 16 | cpage << 12 |
                (toggle ? kTokToggle : 0);
        // The offset lives in the low bits of the first pointer whichever page is current; the
        // page number is in the token.
        wr(qh + 0x1c, (rd(qh + 0x1c) & ~0xfffu) | offset);
        // Still active: the saved token and offset are where the next visit carries on.
        if (!done) {
            wr(qh + 0x18, token);
            return;
        }
        token = (token & ~kTokActive) | status;
        wr(qh + 0x18, token);
        // Software looks for the result in the qTD, while the overlay's copy decides whether the
        // queue goes on. A halt in the overlay stops later visits until software clears it.
        wr(qtd + 8, token);
        if (status & kTokHalted) {
            raise(uint32_t(kStsErr) | ((token & kTokIoc) ? uint32_t(kStsInt) : 0u));
            return;
        }
        if (max_packets && packets >= max_packets) {
            // Done with this opportunity: a later qTD waits for the next one.
            if (short_packet) {
                uint32_t alt = rd(qh + 0x14);
                if (!(alt & kTerminate)) wr(qh + 0x10, alt);
            }
            raise(kStsInt);
            return;
        }
        if (short_packet) {
            // After a short packet the queue takes the alternate link, which lets a control read
            // skip its unused data qTDs and go to the status stage. A terminated alternate leaves
            // the ordinary next link in force.
            uint32_t alt = rd(qh + 0x14);
            if (!(alt & kTerminate)) wr(qh + 0x10, alt);
            raise(kStsInt);
        } else if (token & kTokIoc) {
            raise(kStsInt);
        }
    }
}

}  // namespace wiisim
