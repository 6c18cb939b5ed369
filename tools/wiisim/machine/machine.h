// The whole console: processor, memory map, devices and the virtual clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/ave.h"
#include "devices/control.h"
#include "devices/disc.h"
#include "devices/ehci.h"
#include "devices/ohci.h"
#include "devices/exi.h"
#include "devices/flipper_pic.h"
#include "devices/gpio.h"
#include "devices/gx.h"
#include "devices/hollywood_pic.h"
#include "devices/ipc_mini.h"
#include "devices/otp.h"
#include "devices/rtc_sram.h"
#include "devices/sd_spi.h"
#include "devices/sdhci.h"
#include "devices/serial_interface.h"
#include "devices/usb_gecko.h"
#include "devices/usb_hid.h"
#include "devices/usb_storage.h"
#include "devices/video.h"
#include "machine/memory_map.h"
#include "machine/timing_seed.h"
#include "wiisim/clock.h"
#include "wiisim/cpu.h"

namespace wiisim {

// A script step for a controller port.
struct SiStep {
    unsigned port = 0;  // 0-3
    uint64_t at = 0;
    std::string setting;  // SiPortState::apply
};

// A span of virtual time, in cycles.
struct TimeWindow {
    uint64_t from = 0, length = 0;
};

// A USB device plugged into (or pulled out of) an EHCI port at a virtual time.
struct UsbPlug {
    unsigned port = 1;
    unsigned hub_port = 0;  // a port of the hub on `port` (0: the root port itself)
    std::string kind;    // a kind of make_usb_device, or "storage" with `image`
    std::string image;
    StorageOptions storage;  // with "storage"
    uint64_t at = 0;     // cycle
    bool detach = false;
};

// A root port whose connection flickers for a while (cycles).
struct UsbBounce {
    unsigned port = 1;
    uint64_t at = 0, length = 0;
};

struct MachineConfig {
    GeckoHost* gecko = nullptr;        // nullptr: slot B is empty
    std::optional<Otp::Image> otp;     // default: the fixed image
    uint32_t rtc_counter = 789004800;  // 2025-01-01 with the default bias
    int32_t rtc_bias = 946684800;      // the counter's epoch is 2000-01-01
    uint32_t rtc_control0 = 0;          // the RTC's status bits (0x800, 0x200)
    AveEncoder::Standard tv = AveEncoder::Standard::Ntsc;
    std::vector<TimeWindow> ave_refuse;    // the encoder does not acknowledge its address
    std::vector<TimeWindow> ave_hold_scl;  // the encoder holds SCL low
    std::vector<SiStep> si_steps;          // controller ports
    bool trace_devices = false;
    bool trace_events = false;         // device events only (no register accesses)
    bool stop_on_unmapped = false;     // an unmapped access ends the run as a guest fault
    std::vector<UsbPlug> usb;          // in the order given
    std::vector<UsbBounce> usb_bounces;
    bool ehci_wedge = false;           // a host system error wedges the EHCI instead of halting it
    std::string ohci_periodic_log;     // where the OHCIs log the interrupt-table chains they serve
    std::vector<HidScriptStep> hid_script;  // timed input on the HID devices
    std::string disc;                  // disc image in the drive (empty: no disc)
    DiscOptions disc_options;
    std::string sd;                    // SD card image in the slot (empty: no card)
    bool sd_write_protect = false;     // the slot's write-protect switch
    bool sd_emmc = false;              // the slot's card is an eMMC device
    bool sd_emmc_4k = false;           // with 4 KiB data sectors
    size_t sd_write_cache = 0;         // bytes of the slot card's volatile write cache (0: none)
    bool sdio = false;                 // an SDIO card on the second controller
    bool sdio_uhs = false;             // with UHS-I, on a version 3.00 controller
    std::string sdio_combo;            // memory image of a combined card there instead
    bool sd_uhs = false;               // the slot's card and controller with UHS-I
    bool sd_ext = false;               // the slot's SD card has extension registers (CMD48/CMD49)
    SdFaults sd_faults;
    SdFaults sdio_faults;              // of the second controller's card
    std::string sd_spi;                // SD card in an SPI adapter in EXI slot A
    bool cable = false;                // a progressive-capable video cable
    uint64_t gx_hang = UINT64_MAX;     // the pixel engine stops signalling from then on
    std::vector<std::pair<uint64_t, std::string>> screenshots;  // PNG files written at virtual times
    uint64_t timing_seed = 0;          // moves device latencies and the time base's phase (0: none)
};

struct RunLimits {
    uint64_t max_cycles = 0;        // 0: no virtual-time limit
    uint64_t max_instructions = 0;  // 0: no instruction limit
};

// Debug: a breakpoint, a finished single step or the debugger's interrupt
// stopped the run; run() may be called again to go on.
// Left: the person at the console typed the escape key.
enum class RunOutcome { PowerOff, Restart, Limit, GuestFault, User, Debug, Left };

struct RunResult {
    RunOutcome outcome;
    std::string detail;
};

enum class Button { Power, Eject, Reset };

class Machine : private MachineServices {
public:
    explicit Machine(const MachineConfig& config);
    ~Machine() override;

    Cpu& cpu() { return *cpu_; }
    Clock& clock() override { return clock_; }
    MemoryMap& memory() { return map_; }
    Gpio& gpio() { return gpio_; }
    AveEncoder& encoder() { return ave_; }
    FlipperPic& flipper_pic() { return flipper_; }
    HollywoodPic& hollywood_pic() { return hollywood_; }
    IpcMini& ipc() { return ipc_; }
    Ehci& ehci() { return ehci_; }
    Ohci& ohci(unsigned n) { return n ? ohci1_ : ohci0_; }
    DiscInterface& disc() { return di_; }
    Sdhci& sd_slot() { return sd_slot_; }
    Video& video() { return video_; }
    Gx& gx() { return gx_; }
    RtcSram& rtc() { return rtc_; }
    // Writes the picture on the television now; false on a host error.
    bool save_screen(const std::string& path);

    // Presses (true) or releases a button at a virtual time.
    void schedule_button(Button button, uint64_t cycle, bool pressed);
    // Calls `fn` every `period` cycles of virtual time (host console polling).
    void add_periodic(uint64_t period, std::function<void()> fn);
    // The same, with `fn` returning the cycles until its next call.
    void add_periodic_variable(uint64_t first, std::function<uint64_t()> fn);
    // Called after each slice the processor runs (the slowness report):
    // it must not change what the guest sees.
    void set_slice_hook(std::function<void()> hook) { slice_hook_ = std::move(hook); }

    void halt(HaltReason reason) override;
    // Ends the run for the front end (escape key, signal), saying why.
    void stop(HaltReason reason, const std::string& detail);
    // Stops the current run with RunOutcome::Debug (the debugger's interrupt).
    void break_to_debugger();
    RunResult run(const RunLimits& limits);

    MachineServices& services() { return *this; }

private:
    uint64_t schedule(uint64_t cycle, Clock::Callback cb) override;
    uint64_t schedule_event(uint64_t cycle, Clock::Callback cb, bool device);
    uint8_t* dma_pointer(uint32_t paddr, uint32_t len) override;
    void dma_written(uint32_t paddr, uint32_t len) override;
    void trace(const std::string& line) override;
    uint64_t latency(Latency kind, uint64_t nominal) override { return timing_.stretch(kind, nominal); }
    bool defer(Latency kind) override { return timing_.defer(kind); }
    unsigned unseen_polls(Latency kind) override { return timing_.unseen_polls(kind); }
    void set_button(Button button, bool pressed);
    void plug(const UsbPlug& plug);
    void fire_periodic(size_t index);

    MachineConfig config_;
    TimingSeed timing_;
    Clock clock_;
    MemoryMap map_;
    std::unique_ptr<Cpu> cpu_;
    FlipperPic flipper_;
    HollywoodPic hollywood_;
    Gpio gpio_;
    Control control_;
    Exi exi_;
    Otp otp_;
    Video video_;
    IpcMini ipc_;
    RtcSram rtc_;
    AveEncoder ave_;
    Ehci ehci_;
    Ohci ohci0_, ohci1_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> ohci_periodic_log_{nullptr, std::fclose};
    DiscInterface di_;
    Sdhci sd_slot_, sd_sdio_;
    SerialInterface si_;
    Gx gx_;
    std::unique_ptr<UsbGecko> gecko_;
    std::unique_ptr<SdSpi> sd_spi_;

    std::vector<std::function<uint64_t()>> periodic_;
    std::function<void()> slice_hook_;
    HaltReason halt_ = HaltReason::None;
    bool debug_break_ = false;
    std::string fault_;
    std::string stop_detail_;
    uint64_t run_target_ = 0;
    bool running_ = false;
};

const char* outcome_name(RunOutcome outcome);

}  // namespace wiisim
