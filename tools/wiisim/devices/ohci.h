// Hollywood OHCI controllers: OHCI 1.0a host controllers at 0x0d050000
// (Hollywood line 5, four root ports: the companions of the EHCI ports) and
// 0x0d060000 (line 6, two root ports), 0x100 bytes each.
//
// Registers are big-endian words (the bus hands them over as values):
//   0x00 HcRevision 0x10      0x04 HcControl       0x08 HcCommandStatus
//   0x0c HcInterruptStatus    0x10 HcInterruptEnable   0x14 HcInterruptDisable
//   0x18 HcHCCA  0x1c HcPeriodCurrentED  0x20 HcControlHeadED  0x24 HcControlCurrentED
//   0x28 HcBulkHeadED  0x2c HcBulkCurrentED  0x30 HcDoneHead  0x34 HcFmInterval
//   0x38 HcFmRemaining  0x3c HcFmNumber  0x40 HcPeriodicStart  0x44 HcLSThreshold
//   0x48 HcRhDescriptorA  0x4c HcRhDescriptorB  0x50 HcRhStatus
//   0x54 + 4 (n - 1) HcRhPortStatus of port n
// The HCCA, endpoint descriptors (ED) and general transfer descriptors (TD)
// are little-endian in memory, as the OHCI standard has them.
//
// While operational the controller runs one frame per millisecond of
// virtual time: the frame number goes to the HCCA, start-of-frame is
// signalled, the interrupt-table ED chain of the frame (HCCA entry
// frame % 32) is served, one transaction per ED, then the control and bulk
// lists with the ControlListFilled/BulkListFilled rules and a byte budget
// per frame; a list whose budget ran out keeps its current-ED register at
// the ED where the next frame goes on.  Retired TDs go onto the done queue,
// which is written back to the HCCA when the smallest delay-interrupt count
// of its TDs runs out (and WritebackDoneHead is clear).  Condition codes:
// stall 4, no device 5 after three tries, babble 8, short packet 9 without
// buffer rounding; a halted ED keeps its toggle carry.  Isochronous EDs
// in the interrupt table are served while IsochronousEnable is set: the
// packet of the head TD that the frame number names (R = frame - starting
// frame), sized by the status words' offsets and the buffer end, IN data
// with its size and condition (9 for a short packet, 5 without a device,
// 8 beyond the packet) written into its status word, OUT data sent without
// handshake; the TD retires after its last packet, or unserved with
// condition 8 when its frames have passed.
//
// DMA reads reach MEM1 and MEM2; writes reach MEM2 only.  A write below
// 0x10000000 is refused, reported on stderr and stops the controller with
// UnrecoverableError, as on the EHCI controller.
//
// Periodic log (set_periodic_log): each time the controller serves a
// frame slot's interrupt-table chain and the chain of ED addresses differs
// from what it met at that slot before (empty at first), one line
// "NAME frame F slot S: ADDR(FA.EN) ADDR(FA.EN) ..." (hexadecimal ED
// addresses in the order visited, each with the function address and
// endpoint number its ED names; nothing after the colon for an empty chain).
//
// Ports: the EHCI controller hands a port's device over when the port's
// OWNER bit goes to the companion (UsbCompanion); devices can also be
// plugged in directly.  Port reset takes 10 ms; low-speed devices show
// LowSpeedDeviceAttached.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/ehci.h"
#include "devices/usb_dev.h"

namespace wiisim {

class Ohci : public Device, public UsbCompanion {
public:
    static constexpr uint32_t kBase0 = 0x0d050000, kBase1 = 0x0d060000;
    static constexpr unsigned kLine0 = 5, kLine1 = 6;
    static constexpr unsigned kMaxPorts = 4;
    static constexpr uint64_t kFrame = kCoreHz / 1000;  // 1 ms
    static constexpr uint64_t kResetTime = kCoreHz / 100;  // 10 ms
    static constexpr size_t kBytesPerFrame = 1200;

    enum : uint32_t {
        kRevision = 0x00, kControl = 0x04, kCommandStatus = 0x08, kIntStatus = 0x0c, kIntEnable = 0x10,
        kIntDisable = 0x14, kHcca = 0x18, kPeriodCurrent = 0x1c, kControlHead = 0x20, kControlCurrent = 0x24,
        kBulkHead = 0x28, kBulkCurrent = 0x2c, kDoneHead = 0x30, kFmInterval = 0x34, kFmRemaining = 0x38,
        kFmNumber = 0x3c, kPeriodicStart = 0x40, kLsThreshold = 0x44, kRhDescA = 0x48, kRhDescB = 0x4c,
        kRhStatus = 0x50, kRhPort = 0x54,
    };
    enum : uint32_t {
        // HcControl
        kCtlPle = 0x4, kCtlIe = 0x8, kCtlCle = 0x10, kCtlBle = 0x20, kCtlHcfs = 0xc0, kCtlIr = 0x100,
        kCtlRwc = 0x200, kHcfsReset = 0x00, kHcfsResume = 0x40, kHcfsOperational = 0x80, kHcfsSuspend = 0xc0,
        // HcCommandStatus
        kCmdHcr = 0x1, kCmdClf = 0x2, kCmdBlf = 0x4, kCmdOcr = 0x8,
        // interrupts
        kIntSo = 0x1, kIntWdh = 0x2, kIntSf = 0x4, kIntRd = 0x8, kIntUe = 0x10, kIntFno = 0x20,
        kIntRhsc = 0x40, kIntOc = 0x40000000, kIntMie = 0x80000000,
        // HcRhPortStatus
        kPortCcs = 0x1, kPortPes = 0x2, kPortPss = 0x4, kPortPoci = 0x8, kPortPrs = 0x10, kPortPps = 0x100,
        kPortLsda = 0x200, kPortCsc = 0x10000, kPortPesc = 0x20000, kPortPssc = 0x40000, kPortOcic = 0x80000,
        kPortPrsc = 0x100000,
    };

    Ohci(MachineServices& machine, const char* name, unsigned ports);

    const char* name() const override { return name_; }
    uint32_t size() const override { return 0x100; }
    bool decodes(uint32_t offset) const override { return offset < kRhPort + 4 * ports_n_; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    IrqLine& irq() { return irq_; }

    // The EHCI controller's hand-over (the device stays EHCI's).
    void companion_attach(unsigned port, UsbDevice* device) override;
    void companion_detach(unsigned port) override;
    // Plugging a device in directly (this controller owns it).
    void attach(unsigned port, std::unique_ptr<UsbDevice> device);
    void detach(unsigned port);

    uint64_t refused_writes() const { return refused_writes_; }
    uint32_t frame_number() const { return fm_number_; }
    const std::vector<std::string>& log() const { return log_; }
    // How many of the 32 interrupt-table slots lead to the ED at `ed`.
    unsigned interrupt_slots(uint32_t ed);
    // Where the periodic log goes (null: nowhere).
    void set_periodic_log(std::FILE* out) { periodic_log_ = out; }

private:
    struct Port {
        uint32_t status = 0;  // PES, PSS, PPS, PRS and the change bits
        UsbDevice* device = nullptr;
        std::unique_ptr<UsbDevice> owned;
        uint64_t reset_event = 0;
    };
    enum class Served { Idle, Progress, Nak };

    uint32_t port_read(unsigned index) const;
    void port_write(unsigned index, uint32_t value);
    void connect(unsigned index, UsbDevice* device);
    void software_reset();
    void set_state(uint32_t control);
    void update_irq();
    void note(const std::string& line);
    void kick();
    void frame();
    // Serves one ED: up to `max_packets` transactions (0: as many as the budget allows).
    Served serve_ed(uint32_t ed, size_t& budget, unsigned max_packets);
    // An isochronous ED in this frame: the packet of its head TD that the frame number names.
    void serve_iso_ed(uint32_t ed, size_t& budget);
    // Walks a control or bulk list from its current ED.
    void run_list(uint32_t head_reg, uint32_t& current, uint32_t filled_bit, size_t& budget);
    void retire(uint32_t ed, uint32_t td, uint32_t info, uint32_t cbp, bool toggle, unsigned cc);
    UsbDevice* device_at(uint8_t address);

    bool operational() const { return (control_ & kCtlHcfs) == kHcfsOperational; }
    uint32_t rd(uint32_t paddr);
    void wr(uint32_t paddr, uint32_t value);
    bool copy_in(uint32_t paddr, uint8_t* dst, size_t len);
    bool copy_out(uint32_t paddr, const uint8_t* src, size_t len);

    MachineServices& machine_;
    const char* name_;
    unsigned ports_n_;
    IrqLine irq_;
    std::array<Port, kMaxPorts> ports_;
    uint32_t control_ = 0, command_ = 0, int_status_ = 0, int_enable_ = 0, hcca_ = 0;
    uint32_t control_head_ = 0, control_current_ = 0, bulk_head_ = 0, bulk_current_ = 0, done_head_ = 0;
    uint32_t period_current_ = 0;
    uint32_t fm_interval_ = 0x2edf, fm_number_ = 0, periodic_start_ = 0, ls_threshold_ = 0x628;
    uint32_t rh_desc_a_, rh_desc_b_ = 0, rh_status_ = 0;
    unsigned done_delay_ = 7;  // frames until the done queue is written back (7: none pending)
    bool tick_pending_ = false;
    bool dma_fault_ = false;
    bool stopped_ = false;  // after an unrecoverable error, until a reset
    uint64_t refused_writes_ = 0;
    std::vector<std::string> log_;
    std::FILE* periodic_log_ = nullptr;
    std::array<std::vector<uint32_t>, 32> periodic_seen_;  // the chain last met per slot
    void log_periodic(unsigned slot, const std::vector<uint32_t>& chain);
};

}  // namespace wiisim
