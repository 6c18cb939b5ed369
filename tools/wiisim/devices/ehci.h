// Hollywood EHCI controller (0x0d040000, 0x100 bytes, Hollywood line 4).
//
// Registers are big-endian words (the bus hands them over as values):
//   0x00 CAPLENGTH 0x10, HCIVERSION 0x0100    0x04 HCSPARAMS: 4 ports, port
//   power control, one companion with all four ports    0x08 HCCPARAMS 0
//   (1024-entry frame list, no park, no per-port change events)
//   0x10 USBCMD  0x14 USBSTS  0x18 USBINTR  0x1c FRINDEX  0x20 CTRLDSSEGMENT
//   0x24 PERIODICLISTBASE  0x28 ASYNCLISTADDR  0x50 CONFIGFLAG
//   0x54 + 4 (n - 1) PORTSC of port n    0xcc the Hollywood USB control word
// The structures in memory (QH, qTD, frame list) are little-endian, as the
// EHCI standard has them.  The asynchronous schedule runs once per
// microframe (125 us of virtual time) while it is enabled: queue heads in
// the ring are served in order, each with a budget of bytes per microframe,
// with data toggles (from the qTD or kept in the QH), short packets and the
// alternate next pointer, NAK retries, and halts on stall, babble and
// transaction errors (three tries).  The interrupt-on-async-advance doorbell
// answers at the end of the next microframe; USBINT and USBERRINT wait for
// the interrupt threshold.  The periodic schedule is walked at the start of
// each microframe: the frame list entry of the current frame, interrupt QHs
// whose S-mask names the microframe, and high-speed isochronous transfer
// descriptors (iTDs) whose transaction word for the microframe is active:
// up to "mult" packets of the endpoint's maximum size, IN data written
// across the descriptor's page pointers with the received length written
// back, OUT data sent; a device that does not answer is a transaction
// error, IN data beyond the transaction's length babble; the word's
// interrupt-on-complete raises USBINT, an error USBERRINT as well.
//
// Full- and low-speed devices behind a high-speed hub ("hub", usb_hub.h)
// are reached by split transactions through its transaction translator:
// a QH whose speed is not high names the hub's address and port in info
// 2; asynchronous split QHs move one packet per microframe; interrupt
// split QHs start in their S-mask microframe and complete in a C-mask
// microframe two to eight microframes later; siTDs send OUT packets with
// their last start split (no more than 188 bytes per start split) and take
// IN packets in their first complete split after the start.  A split to a
// hub or port with no such device is a transaction error.  FSTNs are
// followed but not served.  Microframes are served
// on their boundaries, so FRINDEX never names a microframe whose periodic
// work has not been done yet.
//
// DMA reads reach MEM1 and MEM2; writes reach MEM2 only.  A write below
// 0x10000000 is refused, reported on stderr and raises a host system error:
// it means the driver gave the controller a buffer it should have bounced.
//
// Ports: a device is attached to a port (1-4) at a virtual time and can be
// detached again.  While CONFIGFLAG is 0, or after the driver sets OWNER, a
// port belongs to the companion OHCI controller (0x0d050000, the same port
// number); full- and low-speed devices are meant to go there: after a reset
// such a port stays disabled, and a low-speed device shows the K state on
// the line-status bits before any reset.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/usb_dev.h"

namespace wiisim {

// The controller that takes the ports that EHCI gives away.
class UsbCompanion {
public:
    virtual ~UsbCompanion() = default;
    virtual void companion_attach(unsigned port, UsbDevice* device) = 0;
    virtual void companion_detach(unsigned port) = 0;
};

class Ehci : public Device {
public:
    static constexpr uint32_t kBase = 0x0d040000;
    static constexpr unsigned kHollywoodLine = 4;
    static constexpr unsigned kPorts = 4;
    static constexpr uint64_t kMicroframe = kCoreHz / 8000;  // 125 us
    static constexpr size_t kBytesPerMicroframe = 13 * 512;

    // Register offsets.
    enum : uint32_t {
        kCapLength = 0x00, kHcsParams = 0x04, kHccParams = 0x08,
        kUsbCmd = 0x10, kUsbSts = 0x14, kUsbIntr = 0x18, kFrIndex = 0x1c, kCtrlDsSegment = 0x20,
        kPeriodicListBase = 0x24, kAsyncListAddr = 0x28, kConfigFlag = 0x50, kPortSc = 0x54,
        kControlWord = 0xcc,
    };
    // USBCMD, USBSTS and PORTSC bits.
    enum : uint32_t {
        kCmdRun = 0x1, kCmdReset = 0x2, kCmdPse = 0x10, kCmdAse = 0x20, kCmdIaad = 0x40,
        kStsInt = 0x1, kStsErr = 0x2, kStsPcd = 0x4, kStsFlr = 0x8, kStsHse = 0x10, kStsIaa = 0x20,
        kStsHalted = 0x1000, kStsPss = 0x4000, kStsAss = 0x8000,
        kPortConnect = 0x1, kPortCsc = 0x2, kPortEnable = 0x4, kPortPec = 0x8, kPortOc = 0x10,
        kPortOcc = 0x20, kPortResume = 0x40, kPortSuspend = 0x80, kPortReset = 0x100,
        kPortLineStatus = 0xc00, kPortPower = 0x1000, kPortOwner = 0x2000,
    };

    explicit Ehci(MachineServices& machine);

    const char* name() const override { return "ehci"; }
    uint32_t size() const override { return 0x100; }
    bool decodes(uint32_t offset) const override;
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    IrqLine& irq() { return irq_; }
    void set_companion(UsbCompanion* companion) { companion_ = companion; }
    // A host system error then wedges the controller: HSE is reported, but it
    // neither halts (not even when told to stop) nor serves its schedules;
    // only a reset brings it back.
    void set_wedge_on_error(bool wedge) { wedge_on_error_ = wedge; }

    // Plugs a device into port 1..kPorts (a device already there is
    // unplugged first); unplugging returns the device.
    void attach(unsigned port, std::unique_ptr<UsbDevice> device);
    // A connection that flickers: from `from` for `length` cycles every
    // read of the port's status finds the connect bit changed (and the
    // connect change set), as a contact that bounces; each such read is
    // traced with its virtual time.
    void set_bounce(unsigned port, uint64_t from, uint64_t length);
    std::unique_ptr<UsbDevice> detach(unsigned port);
    UsbDevice* device(unsigned port) const;

    uint32_t control_word() const { return control_word_; }
    uint64_t refused_writes() const { return refused_writes_; }
    // Start splits of interrupt QHs that no complete split followed.
    uint64_t missed_splits() const { return missed_splits_; }
    // Events of the ports and schedules, as the device trace shows them.
    const std::vector<std::string>& log() const { return log_; }

private:
    struct Port {
        uint32_t sc = kPortOwner;  // the companion owns every port until CONFIGFLAG
        std::unique_ptr<UsbDevice> device;
        bool in_reset = false;
        uint64_t bounce_from = 0, bounce_until = 0;  // cycles: the connection flickers
        bool bounce_low = false;                     // reported disconnected now
        unsigned bounce_reads = 0;
    };
    void bounce_step(Port& p, unsigned port);
    uint32_t port_read(const Port& p) const;
    void port_write(unsigned index, uint32_t value);
    void set_owner(unsigned index, bool companion);
    void hc_reset();
    void update_irq();
    void note(const std::string& line);
    void kick();
    void microframe();
    void run_async(size_t& budget);
    void run_periodic(size_t& budget);
    // One queue head; returns the address of the next one in the ring.
    // max_packets 0: as many as the budget allows (the asynchronous schedule).
    void serve_qh(uint32_t qh, size_t& budget, unsigned max_packets = 0);
    void serve_itd(uint32_t itd, uint32_t uframe, size_t& budget);
    void serve_sitd(uint32_t sitd, uint32_t uframe);
    void serve_split_intr(uint32_t qh, uint32_t info2, uint32_t uframe, size_t& budget);
    UsbDevice* device_at(uint8_t address);
    // The full- or low-speed device a split transaction reaches: the QH's
    // address behind the hub and port of its info words.
    UsbDevice* split_target(uint32_t info1, uint32_t info2);
    void raise(uint32_t status_bits);

    bool running() const { return cmd_ & kCmdRun; }
    uint32_t rd(uint32_t paddr);
    void wr(uint32_t paddr, uint32_t value);
    bool copy_in(uint32_t paddr, uint8_t* dst, size_t len);
    bool copy_out(uint32_t paddr, const uint8_t* src, size_t len);
    uint32_t frindex() const;

    MachineServices& machine_;
    IrqLine irq_;
    UsbCompanion* companion_ = nullptr;
    std::array<Port, kPorts> ports_;
    uint32_t cmd_ = 0, sts_ = kStsHalted, intr_ = 0, ctrldsseg_ = 0, periodic_ = 0, async_ = 0, configflag_ = 0;
    uint32_t control_word_ = 0;
    uint32_t frindex_base_ = 0;
    uint64_t run_start_ = 0;
    uint64_t uframes_ = 0;
    uint32_t latched_ = 0;  // USBINT/USBERRINT waiting for the threshold
    bool tick_pending_ = false;
    bool dma_fault_ = false;
    bool wedge_on_error_ = false, wedged_ = false;
    uint64_t refused_writes_ = 0;
    uint64_t missed_splits_ = 0;
    std::map<uint32_t, uint32_t> split_start_;  // QH or siTD -> microframe of its start split
    std::vector<std::string> log_;
};

}  // namespace wiisim
