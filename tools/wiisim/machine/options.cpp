/*
 * Turns the command line into an Options value and reports what does not fit by throwing
 * LoadError. parse_options walks the arguments once, storing plain values and running the small
 * parsers as it goes, so that a bad value is reported at its own option. Checks that depend on
 * several options, such as the number of programs, the media files and --sd-ext, wait until the
 * walk is done, because the options may come in any order. Virtual times leave here as processor
 * cycles, whatever unit they were typed in.
 */
#include "machine/options.h"

#include <fstream>
#include <sstream>

#include "devices/sdhci.h"
#include "devices/usb_hub.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace wiisim {

namespace {
// `whole` is the text as given, for the message (the number may be part of it).
uint64_t parse_number(const std::string& text, const std::string& what, const std::string& whole = "") {
    // For the time 5xms, parse_time passes 5x as the number and 5xms as the whole, so the message
    // shows what was typed. A leading sign is refused below because strtoull would take it and
    // turn -1 into the largest 64-bit value.
    const std::string& shown = whole.empty() ? text : whole;
    if (text.empty() || text[0] == '-' || text[0] == '+')
        throw LoadError("bad " + what + " '" + shown + "'");
    // strtoull reports overflow through errno and does not clear it on success, so a value left by
    // an earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose: 0x800 is 2048, 800 is decimal and 010 is octal, that is 8.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // A character left at end means that the text was not wholly a number, as with 12k.
    if (errno || *end) throw LoadError("bad " + what + " '" + shown + "'");
    return v;
}

// Matches the exact lower-case names and throws for anything else, so a caller never has to deal
// with an unknown button.
Button parse_button(const std::string& name) {
    if (name == "power") return Button::Power;
    if (name == "eject") return Button::Eject;
    if (name == "reset") return Button::Reset;
    throw LoadError("unknown button '" + name + "' (power, eject or reset)");
}

// Turns caret notation into the control code that the key sends: ^] is 0x5d - 0x40 = 0x1d. The
// codes run from 0 to 31, so -1 is free to mean that there is no escape key.
int parse_escape(const std::string& text) {
    if (text == "none") return -1;
    if (text.size() == 2 && text[0] == '^') {
        char c = text[1];
        // Folds lower case first, so that ^a and ^A both give 1; without this the letter would
        // fall outside the range tested next.
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c >= '@' && c <= '_') return c - '@';
    }
    throw LoadError("bad escape key '" + text + "' (for example ^] or none)");
}
}  // namespace

// Gives a time in core cycles. A number with no suffix is already in cycles, the same as with the
// suffix c.
uint64_t parse_time(const std::string& text) {
    // One unit lasts num / den cycles. Keeping the two apart lets the division wait until after
    // the multiplication.
    struct Unit { const char* suffix; uint64_t num, den; };
    // The order matters: ms, us and ns all end in s, so with s first 250ms would be split into
    // 250m and s and then refused as a bad number.
    static const Unit units[] = {
        {"ms", kCoreHz, 1000}, {"us", kCoreHz, 1000000}, {"ns", kCoreHz, 1000000000},
        {"s", kCoreHz, 1}, {"c", 1, 1},
    };
    for (const Unit& u : units) {
        std::string s(u.suffix);
        // The text must be longer than the suffix, so a bare s matches no unit and fails as a
        // number at the end of the function.
        if (text.size() > s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
            std::string digits = text.substr(0, text.size() - s.size());
            uint64_t v = parse_number(digits, "time", text);
            // Tests the product before it is formed, since an unsigned overflow would silently
            // wrap to a small time. The limit is on v * num, before den divides it.
            if (v > UINT64_MAX / u.num) throw LoadError("time '" + text + "' is too large");
            // Multiplying first keeps the fraction that num / den would drop; what is left of a
            // cycle is rounded down.
            return v * u.num / u.den;
        }
    }
    return parse_number(text, "time");
}

// Checks an image before the machine is built, so that a wrong path or size ends in a message
// about the command line. `what` only words the message, and `block` is the unit that the size
// must be a multiple of. Nothing is opened or held here, only the file's status is read.
void check_media(const std::string& path, const std::string& what, uint32_t block) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw LoadError("cannot open " + what + " '" + path + "': " + std::strerror(errno));
    // stat follows symbolic links, so a link to a regular file passes while a directory or a
    // device node does not.
    if (!S_ISREG(st.st_mode)) throw LoadError(what + " '" + path + "' is not a regular file");
    // Zero needs its own test because 0 % block is 0. With 524288-byte blocks, a file of 1048576
    // bytes passes as two blocks, while one of 1000000 leaves a remainder of 475712 and is
    // refused.
    if (st.st_size == 0 || st.st_size % block)
        throw LoadError(what + " '" + path + "' is not a whole number of " + std::to_string(block) +
                        "-byte blocks");
}

// The help text is plain data with no link to parse_options, so an option added or changed there
// must be edited here by hand.
std::string usage() {
    // The raw string starts right after the parenthesis, which keeps an empty line from coming
    // first. It ends at the first closing parenthesis followed by a double quote, so the help text
    // must not contain that pair.
    return R"(usage: wiisim [options] PROGRAM.elf

Runs PROGRAM (normally bootpack) on the model of the console, started the way
the console's loader starts it. The USB Gecko in memory-card slot B is the
console: by default on this terminal (raw mode when it is one).

Loader:
  --dtb FILE           pass FILE as the loader's device tree (r3)
  --initrd FILE        load FILE as the initial ramdisk and name it in the
                       loader tree's /chosen (the program's own tree when no
                       --dtb is given)
  --cmdline TEXT       write TEXT into the program's built-in command-line area
Media and machine:
  --sd FILE            SD card image in the slot (a whole number of 512 KiB)
  --sd-ro FILE         the same with the write-protect switch set (the file
                       is never written)
  --emmc FILE          an eMMC device in the slot instead: FILE holds its user
                       area (a whole number of 512 KiB), then 512 KiB for
                       boot0, boot1 and the RPMB area (128 KiB each)
  --emmc-4k FILE       the same eMMC device with 4 KiB data sectors
                       (DATA_SECTOR_SIZE 1): its block commands move whole
                       4 KiB sectors, others answer ADDRESS_ERROR
  --sd-write-cache SIZE  the card in the slot has a volatile write cache of
                       SIZE (bytes, K or M), used while the host has turned
                       it on (eMMC: CACHE_CTRL; SD: the cache enable of its
                       extension registers, --sd-ext) and put on the medium
                       at its flush (eMMC: FLUSH_CACHE; SD: the cache flush)
                       or by reliable writes; what it holds when the machine
                       stops or the card's power goes is lost
  --sdio               an SDIO card with one loopback function on the second
                       SD host controller (the wireless module's slot)
  --sdio-combo FILE    a combined card there instead: the same I/O function
                       beside SD memory over the image FILE
  --sdio-fault LIST    faults of that slot's card, as --sd-fault
  --sd-uhs             the slot's SD card and its controller with UHS-I (1.8 V,
                       SDR50/SDR104/DDR50 with tuning; controller version 3.00)
  --sd-ext             the slot's SD card has extension registers (CMD48/CMD49,
                       offered in its SCR): power-off notification and a cache
                       that is enabled and flushed (devices/sd_ext_regs.h)
  --sdio-uhs           the same card with UHS-I (1.8 V, SDR104 with tuning) on
                       a version 3.00 controller
  --sd-spi FILE        SD card image in an SPI adapter in EXI slot A
  --sd-fault LIST      faults of the slot's card, comma-separated: crc@BLOCK[xN]
                       (data CRC error on a block), crc@FIRST-LAST[xN] (on
                       each block of a range), rcrc@... (the same on reads
                       only), timeout@CMD[xN] (no
                       answer to a command index), remove@TIME (pulled out),
                       rremove@BLOCK (pulled out as a read reaches the block)
  --usb FILE           USB disk image (EHCI port 2)
  --usb-wp             the USB disk is write protected (its image is opened read-only)
  --ehci-wedge         a host system error of the EHCI leaves it wedged: it stops
                       working but never reports that it halted
  --ohci-periodic-log FILE
                       write to FILE each interrupt-table chain of ED
                       addresses an OHCI serves in a frame slot when it differs
                       from the slot's chain before ("ohci0 frame F slot S:
                       ADDR(FA.EN) ...", each ED with its function address and
                       endpoint number)
  --usb-lun1 FILE      a second logical unit of the USB disk over FILE
  --usb-as KIND        the USB disk is another device whose driver sets it up
                       first: option (an Option ZeroCD modem, 05c6:1000),
                       sierra (a Sierra Wireless modem, 1199:0fff), ucr61s2b
                       (a Desknote card reader, 1019:0c55), longmai (a Longmai
                       USB key, 04b4:b708)
  --usb-uas MODE       the USB disk also offers USB Attached SCSI (alternate
                       setting 1): full (a full-speed device, behind the
                       companion controller), high (high speed), no-pipe-usage
                       (full speed, one pipe-usage descriptor missing),
                       hiksemi (full speed, as HIKSEMI MD202, 0bda:9210)
  --usb-pr KEYS[@TYPE] persistent reservations of other initiators on the USB
                       disk's first logical unit: their keys (hex, comma-
                       separated), the first holding a reservation of TYPE
                       (1, 3, 5-8) when given
  --usb-write-cache SIZE  the USB disk has a volatile write cache of SIZE
                       (bytes, K or M): writes stay there until SYNCHRONIZE
                       CACHE or a FUA write, the oldest go first when it is
                       full, and what it holds when the machine stops is lost
  --usb-fault FAULT    a fault of the USB disk, for the first READ/WRITE that
                       covers LBA: phase@LBA (phase error), stall-csw@LBA (its
                       status stalled once), hang@LBA (never completes until a
                       reset), removed@LBA (no medium from then on); medium@LBA
                       (every read of LBA fails with MEDIUM ERROR), removed (no
                       medium at all), ua-reset (a unit attention after each
                       reset), uas-sense-length@LBA (with --usb-uas: the first
                       READ that covers LBA fails with MEDIUM ERROR in a Sense
                       IU whose length field is 6 bytes too long),
                       unmap-refused@LBA (every UNMAP of an extent holding LBA
                       fails with ILLEGAL REQUEST 0x20/0x00),
                       uas-stray-status@LBA (with --usb-uas: a Sense IU of
                       tag 0 before the first READ that covers LBA, which
                       then waits for a status transfer that never comes);
                       may be repeated
  --usb-device KIND@PORT[.HUBPORT][@TIME]
                       plug a USB device into EHCI port PORT (1-4), or into
                       port HUBPORT (1-4) of the hub on PORT, at a virtual
                       time (default: from the start); KIND is storage=FILE
                       (a USB stick over the disk image FILE, whose name
                       holds no '@') or one of
                       test, test-fs, test-fs-hs, hub, hub-bus, dualconfig, many-configs, extra-endpoint,
                       interval0, ep0-9, intervals, hid-keyboard, hid-mouse, hid-gamepad,
                       hid-zero-desc, hid-big-desc, hid-count0, hid-two-desc,
                       hid-tablet, hid-touchpad; may be repeated
  --hid-script FILE    timed key presses, motions and faults of the HID
                       devices (lines of TIME PORT COMMAND; see usb_hid.h)
  --usb-bounce PORT@TIME/LENGTH
                       the connection of EHCI port PORT flickers from a virtual
                       time for a while: every read of its status in that time
                       finds the connect bit changed; may be repeated
  --usb-detach PORT[.HUBPORT]@TIME
                       pull the device out of PORT (or the hub's port) at a
                       virtual time
  --usb-describe KIND  print the device's descriptors in hex (the device
                       descriptor, then one line per configuration) and exit
  --disc FILE          disc image in the drive (a whole number of 2048 bytes)
  --disc-dvdr          the disc is a recordable DVD (only 0xD0 reads work)
  --disc-cover EVENT   open@TIME, close@TIME or close@TIME=FILE (a new disc);
                       may be repeated      --otp FILE   128-byte OTP image
  --rtc SECONDS|host   real-time clock, in seconds since 1970 (default: fixed,
                       or kept in --rtc-file)
  --rtc-file FILE      the clock's battery: its counter (as an offset from the
                       host's time, so it runs on while the model is off), its
                       control registers and its SRAM are read from FILE at
                       power-on and kept there (made when missing); --rtc and
                       --rtc-control0 override what FILE holds
  --host-clock SECONDS the host's time at power-on, in seconds since 1970, for
                       --rtc-file (default: the host's clock); with it the
                       host's time runs with virtual time, so runs repeat
  --press BUTTON@TIME[/HOLD]
                       press power, eject or reset at a virtual time, held for
                       HOLD (default 100ms); may be repeated
  --rtc-control0 BITS  the RTC's control 0 status: 0x800 power was unstable,
                       0x200 backup battery low (default 0)
  --tv ntsc|pal        the television standard the audio/video encoder reports
  --cable              a video cable that can carry progressive pictures
  --screenshot FILE[@TIME]
                       write the television's picture as a PNG file at a
                       virtual time, or when the run ends; may be repeated
  --gx-hang TIME       from this virtual time on the graphics engine never
                       signals that its drawing is done
  --si PORT@TIME:STEP  a controller port (1-4) at a virtual time: controller,
                       keyboard, device=ID, unplug, or the state
                       buttons=0xNNNN,sx=,sy=,cx=,cy=,l=,r=,keys=10/11
  --ave-refuse FROM/LEN, --ave-hold-scl FROM/LEN
                       the encoder does not acknowledge its address, or holds
                       SCL low, from a virtual time for a while; may be repeated
Console:
  --gecko MODE         stdio (default), tcp:PORT (127.0.0.1), or none
  --input FILE         bytes typed on the Gecko console from the start
  --input-prompt TEXT  type each line of the input only once TEXT has been
                       printed since the line before (a shell's prompt)
  --escape KEY         the model's prefix key, ^] by default, or none: then
                       q (or the key again) leaves the model (status 0), s
                       writes the television's picture as DIR/tv-N.png
  --picture-dir DIR    where the prefix key's pictures go (default: .)
  --no-pace            with an interactive console, virtual time is normally
                       kept from running ahead of real time while the guest
                       idles; this lets it run free
Limits and debugging:
  --time-limit TIME    stop after this much virtual time (250ms, 2s, 100us, 5000c)
  --insn-limit N       stop after N instructions
  --trace LIST         comma-separated: exceptions, instructions, devices,
                       events (device events such as RTC counter writes)
  --timing-seed N      move the devices' completion times (SD and MMC commands
                       and data, USB transfers, EXI transfers, the disc), the
                       phase of the decrementer and the Gecko's readiness,
                       the same way for the same N, within what the hardware
                       allows; 0 (the default) keeps the usual timings
  --no-translate       run every instruction in the interpreter, never as
                       translated host code (same results, slower: to tell
                       a fault of the translation from one of the guest)
  --stop-on-unmapped   end the run (status 4) at the first access to an
                       address where nothing answers; normally it is reported
                       and the processor takes a machine check
  --gdb PORT           wait for gdb-multiarch on 127.0.0.1:PORT before starting
  --slow-report FRACTION/TIME
                       when virtual time advances slower than FRACTION of the
                       run's usual rate for TIME of host time (s or ms, for
                       example 0.05/20s), print where the guest is (address,
                       back chain), what the code cache did since the last
                       report and the pending device events
  --profile FILE       count the instructions of each guest function and write
                       them, costliest first with their callers, to FILE at the
                       end (the processor then runs one instruction at a time)
  --profile-folded FILE  also the sampled call stacks, folded for flame graphs
  --profile-kernel ELF the kernel's symbols (default: orvimage beside PROGRAM)
  --profile-symbols ELF  symbols of a user program; may be repeated
  --quiet              no summary line on exit (a guest fault still says what
                       it was)
  -h, --help           this text

Exit status: 0 the guest powered off or the escape key was typed, 2 the guest
reset the system, 3 a limit was reached, 4 guest fault (checkstop, an exception
storm, a spin or a wait with interrupts off and no device event to come, or an
unmapped access with --stop-on-unmapped), 5 stopped by a signal, 1 bad input.
)";
}

// Expects the arguments without the name of the running command, since a word that is not an
// option counts as the program. When a single-valued option is repeated, the last one wins;
// options that fill a list add to it in the order given. Any error leaves by exception, so the
// caller never gets a half-filled Options.
Options parse_options(const std::vector<std::string>& args) {
    Options o;
    std::vector<std::string> positional;
    std::vector<std::string> usb_stick_images;  // of --usb-device storage=FILE, checked with the other media
    for (size_t i = 0; i < args.size(); ++i) {
        // A copy, because it is cut down to the bare name below when the value is attached with an
        // equals sign. The comparisons that follow then work for both spellings.
        std::string a = args[i];
        std::string value;
        bool has_inline = false;
        // Only words that begin with two dashes are split, so a program path that contains an
        // equals sign stays whole.
        if (a.rfind("--", 0) == 0) {
            // Splits at the first equals sign, so the value may hold more of them:
            // --usb-device=storage=disk.img@1 gives the value storage=disk.img@1.
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                // Kept apart from the value itself, because --cmdline= gives a value that is
                // present but empty.
                has_inline = true;
            }
        }
        // Fetches the value of the current option, either the attached one or the next argument.
        // In the second case it moves i on, so that the loop does not read the value as an option;
        // a branch must therefore call it only once. For --dtb prog.elf alone, i is 0 and there
        // are two arguments, so it refuses and names prog.elf instead of taking the program as a
        // device tree. An attached value skips that test, as does a command line whose program
        // came earlier.
        auto next = [&]() -> std::string {
            if (has_inline) return value;
            if (i + 1 >= args.size()) throw LoadError("option " + a + " needs a value");
            // The last argument with no program before it is the program.
            if (i + 2 == args.size() && positional.empty())
                throw LoadError("option " + a + " needs a value before the program ('" + args[i + 1] +
                                "' would be its value)");
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            // The walk goes on after this, so a bad option later on the line is still reported
            // instead of the help.
            o.help = true;
        } else if (a == "--dtb") {
            o.loader.dtb = next();
        } else if (a == "--initrd") {
            o.loader.initrd = next();
        } else if (a == "--cmdline") {
            o.loader.cmdline = next();
        } else if (a == "--sd" || a == "--sd-ro") {
            o.sd = next();
            o.sd_ro = a == "--sd-ro";
            // --sd, --sd-ro, --emmc and --emmc-4k all describe the one slot, so each sets the path
            // and all three flags. With --emmc-4k a.img --sd b.img the slot ends up as a plain SD
            // card over b.img, with nothing left of the first option.
            o.sd_emmc = false;
            o.sd_emmc_4k = false;
        } else if (a == "--emmc" || a == "--emmc-4k") {
            o.sd = next();
            // Undoes an earlier --sd-ro, whose write protection would otherwise carry over to this
            // device.
            o.sd_ro = false;
            o.sd_emmc = true;
            o.sd_emmc_4k = a == "--emmc-4k";
        } else if (a == "--sd-write-cache") {
            std::string v = next();
            if (!parse_cache_size(v, o.sd_write_cache))
                throw LoadError("bad --sd-write-cache '" + v + "' (bytes, K or M: a multiple of 512, not 0)");
        } else if (a == "--sdio") {
            o.sdio = true;
        } else if (a == "--sd-uhs") {
            o.sd_uhs = true;
        } else if (a == "--sd-ext") {
            o.sd_ext = true;
        } else if (a == "--sdio-uhs") {
            // Turns on the card as well, so that the option works without --sdio.
            o.sdio = o.sdio_uhs = true;
        } else if (a == "--sdio-combo") {
            o.sdio_combo = next();
        } else if (a == "--sdio-fault") {
            o.sdio_fault = next();
            try {
                // Run only for its errors: the result is dropped and the text itself is what
                // Options keeps. parse_time is passed in so that times inside the list take the
                // same suffixes as everywhere else.
                parse_sd_faults(o.sdio_fault, parse_time);
            } catch (const std::exception&) {
                // Replaces whatever message the list parser gave with one that names the option
                // and shows a form that works.
                throw LoadError("bad --sdio-fault '" + o.sdio_fault + "' (for example timeout@51x100)");
            }
        } else if (a == "--sd-spi") {
            o.sd_spi = next();
        } else if (a == "--sd-fault") {
            o.sd_fault = next();
            try {
                // The same trial parse as for --sdio-fault, so that a mistake shows up now and not
                // once the machine is being set up.
                parse_sd_faults(o.sd_fault, parse_time);
            } catch (const std::exception&) {
                throw LoadError("bad --sd-fault '" + o.sd_fault + "' (for example crc@2048x1,timeout@2,remove@3s)");
            }
        } else if (a == "--disc-dvdr") {
            o.disc_options.dvdr = true;
        } else if (a == "--disc-cover") {
            std::string v = next();
            try {
                // Unlike the fault lists, the parsed event itself is stored. If the parser throws,
                // nothing is added, and the handler below words the error.
                o.disc_options.cover.push_back(parse_disc_cover(v, parse_time));
            } catch (const std::exception&) {
                throw LoadError("bad --disc-cover '" + v + "' (open@TIME, close@TIME or close@TIME=FILE)");
            }
        } else if (a == "--usb") {
            o.usb = next();
        } else if (a == "--ehci-wedge") {
            o.ehci_wedge = true;
        } else if (a == "--ohci-periodic-log") {
            o.ohci_periodic_log = next();
            // An attached but empty value, --ohci-periodic-log=, gets past next() and is stopped
            // here.
            if (o.ohci_periodic_log.empty()) throw LoadError("--ohci-periodic-log needs a file name");
        } else if (a == "--usb-wp") {
            // The options that describe the USB disk write to the same usb_storage whether or not
            // --usb has been seen, so they may come before or after it.
            o.usb_storage.write_protect = true;
        } else if (a == "--usb-uas") {
            std::string v = next();
            if (v == "full")
                o.usb_storage.uas = UasMode::Full;
            else if (v == "high")
                o.usb_storage.uas = UasMode::High;
            else if (v == "no-pipe-usage")
                o.usb_storage.uas = UasMode::NoPipeUsage;
            else if (v == "hiksemi")
                o.usb_storage.uas = UasMode::Hiksemi;
            else
                throw LoadError("bad --usb-uas '" + v + "' (full, high, no-pipe-usage, hiksemi)");
        } else if (a == "--usb-as") {
            std::string v = next();
            if (v == "option")
                o.usb_storage.identity = StorageIdentity::OptionZeroCd;
            else if (v == "sierra")
                o.usb_storage.identity = StorageIdentity::Sierra;
            else if (v == "ucr61s2b")
                o.usb_storage.identity = StorageIdentity::Ucr61s2b;
            else if (v == "longmai")
                o.usb_storage.identity = StorageIdentity::Longmai;
            else
                throw LoadError("bad --usb-as '" + v + "' (option, sierra, ucr61s2b, longmai)");
        } else if (a == "--usb-pr") {
            std::string v = next();
            // The reservations go straight into usb_storage. If the text is bad, the exception
            // discards the whole local Options, so a partly filled list cannot get out.
            if (!parse_storage_reservations(v, o.usb_storage))
                throw LoadError("bad --usb-pr '" + v + "' (KEY[,KEY...][@TYPE], keys in hex, TYPE 1, 3, 5-8)");
        } else if (a == "--usb-lun1") {
            o.usb_storage.second_image = next();
        } else if (a == "--usb-write-cache") {
            std::string v = next();
            if (!parse_cache_size(v, o.usb_storage.write_cache))
                throw LoadError("bad --usb-write-cache '" + v + "' (bytes, K or M: a multiple of 512, not 0)");
        } else if (a == "--usb-fault") {
            std::string v = next();
            StorageFault f{};
            if (!parse_storage_fault(v, f))
                throw LoadError("bad --usb-fault '" + v + "' (phase@LBA, stall-csw@LBA, hang@LBA, medium@LBA, removed[@LBA], ua-reset, uas-sense-length@LBA, unmap-refused@LBA)");
            // Each use adds one fault, so several can be set on the disk.
            o.usb_storage.faults.push_back(f);
        } else if (a == "--usb-device" || a == "--usb-detach") {
            std::string v = next();
            // Plugging and pulling share one branch since their texts differ little:
            // KIND@PORT[.HUBPORT][@TIME] against PORT[.HUBPORT]@TIME.
            bool detach = a == "--usb-detach";
            std::vector<std::string> parts;
            // Cuts the value at each @: storage=disk.img@1@2s gives storage=disk.img, 1 and 2s.
            // This is why the image's name cannot hold that character. There is at least one part
            // even for an empty value, so parts[0] exists.
            for (size_t s0 = 0;;) {
                size_t e = v.find('@', s0);
                parts.push_back(v.substr(s0, e == std::string::npos ? std::string::npos : e - s0));
                if (e == std::string::npos) break;
                s0 = e + 1;
            }
            UsbPlug plug;
            plug.detach = detach;
            // Index of the part that holds the port: 0 when pulling a device out, 1 when a kind
            // comes before it.
            size_t first = 0;
            if (!detach) {
                if (parts.size() < 2 || parts.size() > 3)
                    throw LoadError("bad --usb-device '" + v + "' (for example test@1, test@1@2s or storage=disk.img@1@2s)");
                plug.kind = parts[0];
                // The kind carries the image's path after the prefix. The eight characters of the
                // prefix are cut off, and the kind is then reduced to the word storage, the form
                // that UsbPlug describes.
                if (plug.kind.rfind("storage=", 0) == 0) {
                    // A USB stick over a host image, a plain read-write disk.
                    plug.image = plug.kind.substr(8);
                    plug.kind = "storage";
                    if (plug.image.empty()) throw LoadError("bad --usb-device '" + v + "' (storage=FILE@PORT[@TIME])");
                    // Only remembered here; the file is checked after the walk, together with the
                    // other images.
                    usb_stick_images.push_back(plug.image);
                } else if (!make_usb_device(plug.kind)) {
                    // make_usb_device serves only as a test of the name here, which keeps the list
                    // of kinds in one place.
                    throw LoadError("unknown USB device kind '" + plug.kind + "'");
                }
                first = 1;
            } else if (parts.size() != 2) {
                // Pulling out needs exactly a port and a time; there is no default time as there
                // is for plugging in.
                throw LoadError("bad --usb-detach '" + v + "' (for example 1@3s)");
            }
            std::string where = parts[first];
            size_t dot = where.find('.');
            // With no dot, dot is npos and substr returns the whole text, so 2 and 2.3 both give
            // port 2 here.
            uint64_t port = parse_number(where.substr(0, dot), "USB port", v);
            // The range is tested on the 64-bit number, before the cast: 4294967297 would
            // otherwise shrink to port 1.
            if (port < 1 || port > Ehci::kPorts) throw LoadError("bad USB port in '" + v + "' (1-4)");
            plug.port = unsigned(port);
            if (dot != std::string::npos) {
                uint64_t hp = parse_number(where.substr(dot + 1), "USB hub port", v);
                // Zero is refused because in UsbPlug a hub_port of 0 means the root port itself;
                // that case is written by leaving the dot out.
                if (hp < 1 || hp > UsbHubDevice::kPorts) throw LoadError("bad USB hub port in '" + v + "' (1-4)");
                plug.hub_port = unsigned(hp);
            }
            // True when a time follows the port: the third part when plugging, the second when
            // pulling. Otherwise `at` stays 0, the start of the run.
            if (parts.size() > first + 1) plug.at = parse_time(parts[first + 1]);
            o.usb_plugs.push_back(plug);
        } else if (a == "--usb-bounce") {
            std::string v = next();
            size_t at = v.find('@'), slash = v.find('/');
            // The order is tested as well as the presence, because the length slash - at - 1 below
            // would wrap around if the slash came first.
            if (at == std::string::npos || slash == std::string::npos || slash < at)
                throw LoadError("bad --usb-bounce '" + v + "' (for example 3@2s/80ms)");
            uint64_t port = parse_number(v.substr(0, at), "USB port", v);
            if (port < 1 || port > Ehci::kPorts) throw LoadError("bad USB port in '" + v + "' (1-4)");
            // For 3@2s/80ms the @ is at 1 and the slash at 4, which gives port 3, a start of 2s
            // and a length of 80ms. Both times are stored in cycles.
            o.usb_bounces.push_back({unsigned(port), parse_time(v.substr(at + 1, slash - at - 1)),
                                     parse_time(v.substr(slash + 1))});
        } else if (a == "--hid-script") {
            std::string path = next();
            std::ifstream f(path);
            if (!f) throw LoadError("cannot read the HID script '" + path + "'");
            std::stringstream text;
            text << f.rdbuf();
            // The script's text is kept, so the file is not needed again after this. The parse
            // that follows is a trial run whose result is dropped.
            o.hid_script = text.str();
            try {
                hid_script_parse(o.hid_script);
            } catch (const std::exception& e) {
                // Here the parser's own message is kept, with the path put in front, since a
                // script has many lines and a general example would not help to find the wrong
                // one.
                throw LoadError("HID script '" + path + "': " + e.what());
            }
        } else if (a == "--usb-describe") {
            // Takes no program, so its value may be the last argument.
            if (!has_inline && i + 1 >= args.size()) throw LoadError("option " + a + " needs a value");
            o.usb_describe = has_inline ? value : args[++i];
            // Checked at once, because this option makes the function return before the final
            // checks.
            if (!make_usb_device(o.usb_describe))
                throw LoadError("unknown USB device kind '" + o.usb_describe + "'");
        } else if (a == "--disc") {
            o.disc = next();
        } else if (a == "--otp") {
            o.otp = next();
        } else if (a == "--input") {
            o.input = next();
        } else if (a == "--input-prompt") {
            o.input_prompt = next();
            if (o.input_prompt.empty()) throw LoadError("--input-prompt needs a text");
        } else if (a == "--rtc") {
            std::string v = next();
            // The host's time is read once, at this point of the parsing; from then on the word
            // host is no different from a typed number of seconds.
            o.rtc_unix_time = v == "host" ? int64_t(std::time(nullptr)) : int64_t(parse_number(v, "RTC time"));
        } else if (a == "--rtc-file") {
            o.rtc_file = next();
            if (o.rtc_file.empty()) throw LoadError("--rtc-file needs a file name");
        } else if (a == "--host-clock") {
            o.host_clock = int64_t(parse_number(next(), "host clock"));
        } else if (a == "--screenshot") {
            std::string v = next();
            size_t at = v.rfind('@');
            // Pictures without a time go to a separate list, as the moment they are due, the end
            // of the run, is not known yet.
            if (at == std::string::npos) o.final_screenshots.push_back(v);
            else o.screenshots.push_back({parse_time(v.substr(at + 1)), v.substr(0, at)});
        } else if (a == "--cable") {
            o.cable = true;
        } else if (a == "--gx-hang") {
            o.gx_hang = parse_time(next());
        } else if (a == "--tv") {
            std::string v = next();
            if (v == "ntsc") o.tv = AveEncoder::Standard::Ntsc;
            else if (v == "pal") o.tv = AveEncoder::Standard::Pal;
            else throw LoadError("bad --tv '" + v + "' (ntsc or pal)");
        } else if (a == "--ave-refuse" || a == "--ave-hold-scl") {
            std::string v = next();
            size_t slash = v.find('/');
            if (slash == std::string::npos) throw LoadError("bad " + a + " '" + v + "' (for example 600ms/300ms)");
            // Holds a start and a length, not an end: 600ms/300ms lasts until 900ms. Both encoder
            // options are read the same way and differ only in the list that receives the window.
            TimeWindow w{parse_time(v.substr(0, slash)), parse_time(v.substr(slash + 1))};
            (a == "--ave-refuse" ? o.ave_refuse : o.ave_hold_scl).push_back(w);
        } else if (a == "--si") {
            std::string v = next();
            size_t at = v.find('@'), colon = v.find(':');
            // The colon must come after the @, or the length of the time text below would wrap
            // around.
            if (at == std::string::npos || colon == std::string::npos || colon < at)
                throw LoadError("bad --si '" + v + "' (for example 1@2s:controller)");
            uint64_t port = parse_number(v.substr(0, at), "port", v);
            if (port < 1 || port > 4) throw LoadError("bad --si '" + v + "': ports are 1 to 4");
            // Ports are typed as 1 to 4 and stored as 0 to 3: 1@2s:controller becomes port 0, the
            // cycle of 2s and the setting controller.
            SiStep step{unsigned(port - 1), parse_time(v.substr(at + 1, colon - at - 1)), v.substr(colon + 1)};
            // Applies the setting to a throwaway port, so that a bad one is refused before the run
            // starts. The trial begins from a fresh state, not from what earlier steps for the
            // same port would leave behind.
            SiPortState check;
            std::string error;
            if (!check.apply(step.setting, &error)) throw LoadError("bad --si '" + v + "': " + error);
            o.si_steps.push_back(step);
        } else if (a == "--rtc-control0") {
            uint64_t v = parse_number(next(), "RTC control word");
            // The mask is 0x800 | 0x200, so 0, 0x200, 0x800 and 0xa00 pass, while a value with
            // another bit set, such as 0x100, is refused and not trimmed.
            if (v & ~uint64_t(0xa00)) throw LoadError("--rtc-control0 takes the bits 0x800 and 0x200 only");
            o.rtc_control0 = uint32_t(v);
            // Tells a typed 0 from an absent option. The value alone cannot, and the help promises
            // that the option overrides what --rtc-file holds.
            o.rtc_control0_given = true;
        } else if (a == "--press") {
            std::string v = next();
            size_t at = v.find('@');
            if (at == std::string::npos) throw LoadError("bad --press '" + v + "' (for example power@5ms)");
            // Looks only behind the @, so a slash found here belongs to the hold time.
            size_t slash = v.find('/', at);
            // power@5ms/20ms has its @ at 5 and its slash at 9, which gives the time 5ms and a
            // hold of 20ms. Without a slash the time runs to the end of the text and the hold is
            // 100ms.
            ButtonPress p{parse_button(v.substr(0, at)),
                          parse_time(v.substr(at + 1, slash == std::string::npos ? std::string::npos : slash - at - 1)),
                          slash == std::string::npos ? parse_time("100ms") : parse_time(v.substr(slash + 1))};
            // Tested in cycles, after parse_time has rounded down. A hold of zero would leave no
            // time between the press and the release.
            if (p.duration == 0) throw LoadError("bad --press '" + v + "': the hold time is zero");
            o.presses.push_back(p);
        } else if (a == "--gecko") {
            std::string v = next();
            if (v == "stdio") {
                o.gecko = GeckoMode::Stdio;
            } else if (v == "none") {
                o.gecko = GeckoMode::None;
            } else if (v.rfind("tcp:", 0) == 0) {
                uint64_t port = parse_number(v.substr(4), "TCP port");
                // The limit comes before the cast to 16 bits, which would turn 65537 into port 1.
                if (port == 0 || port > 65535) throw LoadError("bad TCP port in '" + v + "'");
                o.gecko = GeckoMode::Tcp;
                o.gecko_port = uint16_t(port);
            } else {
                throw LoadError("bad --gecko '" + v + "' (stdio, tcp:PORT or none)");
            }
        } else if (a == "--escape") {
            o.escape = parse_escape(next());
        } else if (a == "--profile") {
            o.profile = next();
        } else if (a == "--profile-folded") {
            o.profile_folded = next();
        } else if (a == "--profile-kernel") {
            o.profile_kernel = next();
        } else if (a == "--profile-symbols") {
            o.profile_symbols.push_back(next());
        } else if (a == "--picture-dir") {
            o.picture_dir = next();
        } else if (a == "--time-limit") {
            o.time_limit = parse_time(next());
            // RunLimits reads 0 as no limit, so a typed zero would do the opposite of what it
            // says.
            if (!o.time_limit) throw LoadError("the time limit must not be zero");
        } else if (a == "--timing-seed") {
            o.timing_seed = parse_number(next(), "timing seed");
        } else if (a == "--slow-report") {
            std::string v = next();
            if (!parse_slow_report(v, o.slow_report))
                throw LoadError("bad --slow-report '" + v + "' (FRACTION/TIME, for example 0.05/20s)");
        } else if (a == "--no-translate") {
            o.translate = false;
        } else if (a == "--insn-limit") {
            o.insn_limit = parse_number(next(), "instruction limit");
            // Refused for the same reason as a zero time limit: 0 stands for no limit.
            if (!o.insn_limit) throw LoadError("the instruction limit must not be zero");
        } else if (a == "--trace") {
            // The added comma gives the last name an end like the others, so the loop needs no
            // extra step for the tail.
            std::string list = next() + ",";
            // Takes one name per comma: devices,events, yields devices and then events. An empty
            // item, as in devices,,events, matches no name and is reported as unknown.
            for (size_t s = 0, e; (e = list.find(',', s)) != std::string::npos; s = e + 1) {
                std::string t = list.substr(s, e - s);
                // The flags are only ever switched on, so repeated --trace options add up.
                if (t == "exceptions") o.trace_exceptions = true;
                else if (t == "instructions") o.trace_instructions = true;
                else if (t == "devices") o.trace_devices = true;
                else if (t == "events") o.trace_events = true;
                else throw LoadError("unknown trace '" + t + "' (exceptions, instructions, devices, events)");
            }
        } else if (a == "--gdb") {
            std::string v = next();
            uint64_t port = parse_number(v, "GDB port");
            if (port == 0 || port > 65535) throw LoadError("bad GDB port '" + v + "'");
            // The cast loses nothing, since the test above has limited the port to 65535.
            o.gdb_port = uint16_t(port);
        } else if (a == "--stop-on-unmapped") {
            o.stop_on_unmapped = true;
        } else if (a == "--no-pace") {
            o.pace = false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Comes after all the known names, so whatever still begins with a dash is a mistake.
            // A lone dash is too short for this test and is taken as a program name.
            throw LoadError("unknown option '" + a + "' (see --help)");
        } else {
            // Collected without judging the number, which is checked after the walk; next() also
            // looks at this list to see whether a program has been given yet.
            positional.push_back(a);
        }
        // A branch that takes no value does not call next(), so an attached one would pass
        // unnoticed; the options named here refuse it, as in --quiet=yes. The test stands after
        // the branches, where the name is already known to be valid.
        if (has_inline && (a == "-h" || a == "--help" || a == "--quiet" || a == "--no-pace" || a == "--usb-wp" || a == "--ehci-wedge" || a == "--disc-dvdr" || a == "--sdio" || a == "--sdio-uhs" || a == "--sd-uhs" || a == "--sd-ext" ||
                           a == "--stop-on-unmapped"))
            throw LoadError("option " + a + " takes no value");
    }
    // Help and --usb-describe start no machine, so they return before a program or any image is
    // asked for.
    if (o.help || !o.usb_describe.empty()) return o;
    if (positional.empty()) throw LoadError("no program given (see --help)");
    // Names the second word, which is often the stray one, for example a value typed after an
    // option that takes none.
    if (positional.size() > 1) throw LoadError("more than one program given: '" + positional[1] + "'");
    o.loader.program = positional[0];
    // An eMMC image is held to the same 512 KiB unit as an SD card; the device kind changes only
    // the message. An empty path means that the option was not given, so there is nothing to
    // check.
    if (!o.sd.empty()) check_media(o.sd, o.sd_emmc ? "eMMC image" : "SD card image", 512 * 1024);
    // The extension registers belong to the slot's SD card: without one
    // (no card, or an eMMC device there) the option would do nothing.
    if (o.sd_ext && (o.sd.empty() || o.sd_emmc)) throw LoadError("--sd-ext needs an SD card in the slot (--sd or --sd-ro)");
    if (!o.sd_spi.empty()) check_media(o.sd_spi, "SD card image", 512 * 1024);
    // USB disks need only whole 512-byte sectors, a much finer unit than the 512 KiB of the SD
    // images: a file of 1536 bytes passes as three sectors.
    if (!o.usb.empty()) check_media(o.usb, "USB disk image", 512);
    if (!o.usb_storage.second_image.empty()) check_media(o.usb_storage.second_image, "USB disk image", 512);
    // The sticks are checked in the order they were given, and the first bad one ends the parsing.
    for (const std::string& image : usb_stick_images) check_media(image, "USB stick image", 512);
    // 2048 bytes is the unit that the help states for --disc. The path is the disc present at the
    // start; discs named in --disc-cover events are not part of this check.
    if (!o.disc.empty()) check_media(o.disc, "disc image", 2048);
    return o;
}

}  // namespace wiisim
