// Command-line options of the wiisim front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine/elf_image.h"
#include "machine/loader.h"
#include "machine/slow_report.h"
#include "machine/machine.h"

namespace wiisim {

struct ButtonPress {
    Button button;
    uint64_t at;        // cycle of the press
    uint64_t duration;  // cycles until the release
};

enum class GeckoMode { Stdio, Tcp, None };

struct Options {
    bool help = false;
    LoaderOptions loader;
    std::string sd, usb, disc;  // media images
    bool sd_ro = false;         // --sd-ro: the slot's write-protect switch is set
    bool sd_emmc = false;       // --emmc: the slot holds an eMMC device
    bool sd_emmc_4k = false;    // --emmc-4k: that device has 4 KiB data sectors
    size_t sd_write_cache = 0;  // --sd-write-cache: bytes of its volatile write cache
    bool sdio = false;          // --sdio: an SDIO card on the second controller
    bool sdio_uhs = false;      // --sdio-uhs: that card and controller with UHS-I
    std::string sdio_combo;     // --sdio-combo: a combined card's memory image there
    bool sd_uhs = false;        // --sd-uhs: the slot's SD card and controller with UHS-I
    bool sd_ext = false;        // --sd-ext: the slot's SD card has extension registers
    std::string sd_spi;         // SD card in an SPI adapter in EXI slot A
    std::string sd_fault;       // --sd-fault LIST
    std::string sdio_fault;     // --sdio-fault LIST: the same for the second controller's card
    DiscOptions disc_options;   // --disc-dvdr, --disc-cover
    std::string otp;            // 128-byte OTP image
    StorageOptions usb_storage;     // --usb-wp, --usb-lun1, --usb-fault
    std::vector<UsbPlug> usb_plugs;  // --usb-device and --usb-detach, in order
    std::vector<UsbBounce> usb_bounces;  // --usb-bounce
    std::string ohci_periodic_log;  // --ohci-periodic-log: the interrupt-table chains the OHCIs serve
    bool ehci_wedge = false;    // --ehci-wedge: a host system error leaves the EHCI wedged, not halted
    std::string usb_describe;   // print this device kind's descriptors and exit
    std::string hid_script;     // --hid-script FILE: its text
    std::string input;          // bytes typed on the Gecko console from the start
    std::string input_prompt;   // each input line waits for this text in the output
    GeckoMode gecko = GeckoMode::Stdio;
    uint16_t gecko_port = 0;
    int escape = 0x1d;          // ^]; -1 for none
    uint64_t time_limit = 0;    // cycles; 0 for none
    uint64_t insn_limit = 0;    // 0 for none
    std::vector<ButtonPress> presses;
    std::optional<int64_t> rtc_unix_time;
    uint32_t rtc_control0 = 0;
    bool rtc_control0_given = false;
    std::string rtc_file;                // --rtc-file: the chip's battery-backed state
    std::optional<int64_t> host_clock;  // --host-clock: the host's time at power-on
    AveEncoder::Standard tv = AveEncoder::Standard::Ntsc;
    std::vector<TimeWindow> ave_refuse, ave_hold_scl;
    std::vector<SiStep> si_steps;
    bool trace_exceptions = false, trace_instructions = false, trace_devices = false, trace_events = false;
    bool quiet = false;
    bool translate = true;      // --no-translate: the interpreter runs everything
    uint64_t timing_seed = 0;   // --timing-seed: moves device latencies (0: today's timings)
    SlowReportOptions slow_report;  // --slow-report: off by default
    bool stop_on_unmapped = false;
    bool pace = true;           // keep virtual time from running ahead of the clock on the wall
    uint16_t gdb_port = 0;      // 0: no debugger
    bool cable = false;         // a progressive-capable video cable
    uint64_t gx_hang = UINT64_MAX;
    std::vector<std::pair<uint64_t, std::string>> screenshots;  // timed pictures
    std::vector<std::string> final_screenshots;                 // pictures at the end of the run
    std::string picture_dir = ".";
    std::string profile, profile_folded, profile_kernel;         // --profile and its symbols
    std::vector<std::string> profile_symbols;                              // pictures asked for at the console
};

// Throws LoadError with a one-line message on a bad option.
Options parse_options(const std::vector<std::string>& args);
std::string usage();

// "250ms", "2s", "100us", "5000c" (cycles); a bare number is cycles.
uint64_t parse_time(const std::string& text);

// Checks a media image: a non-empty regular file whose size is a multiple
// of `block`.
void check_media(const std::string& path, const std::string& what, uint32_t block);

}  // namespace wiisim
