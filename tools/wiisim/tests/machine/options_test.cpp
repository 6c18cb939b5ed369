/*
 * Feeds argument lists and time strings to parse_options and parse_time, then checks the Options
 * that come back or the LoadError thrown for refused input. The lists hold arguments only, without
 * the simulator's own name in front. Times are expected in core cycles, so they are written as
 * multiples or fractions of kCoreHz. Tests whose options name a disk image first create it under
 * /tmp, because a missing image makes the parse itself fail, and they remove it at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "machine/options.h"

namespace wiisim {
namespace {

TEST(Options, Times) {
    // A number without a unit counts cycles, like the c suffix, and hexadecimal is accepted. The
    // literal 72900 for 100us pins the core clock itself: 729 cycles a microsecond, or 729 MHz.
    struct { const char* text; uint64_t cycles; } cases[] = {
        {"1s", kCoreHz}, {"2ms", 2 * kCoreHz / 1000}, {"100us", 72900}, {"5000c", 5000}, {"42", 42},
        {"0x10", 16},
    };
    for (auto& c : cases) EXPECT_EQ(parse_time(c.text), c.cycles) << c.text;
    // Refused are a unit without a number, a sign, an unknown unit, a fraction, and a count beyond
    // 64 bits (the last is about 10^20, while uint64_t ends near 1.8 * 10^19).
    for (const char* bad : {"", "ms", "-1s", "1h", "1.5s", "99999999999999999999s"})
        EXPECT_THROW(parse_time(bad), LoadError) << bad;
}

TEST(Options, AFullCommandLine) {
    // Mixes both spellings, "--name value" and "--name=value". The equals sign inside the
    // --cmdline value must survive, since that value is an argument of its own.
    Options o = parse_options({"--time-limit", "2s", "--insn-limit=1000", "--press", "power@5ms/1ms",
                               "--gecko", "tcp:4321", "--escape", "^a", "--trace", "exceptions,devices",
                               "--cmdline", "console=usbgeckocon1", "prog.elf"});
    EXPECT_EQ(o.loader.program, "prog.elf");
    EXPECT_EQ(o.time_limit, 2 * kCoreHz);
    EXPECT_EQ(o.insn_limit, 1000u);
    ASSERT_EQ(o.presses.size(), 1u);
    EXPECT_EQ(o.presses[0].button, Button::Power);
    // In power@5ms/1ms the time after the @ is when the press starts and the one after the slash
    // is how long it lasts.
    EXPECT_EQ(o.presses[0].at, 5 * kCoreHz / 1000);
    EXPECT_EQ(o.presses[0].duration, kCoreHz / 1000);
    EXPECT_EQ(o.gecko, GeckoMode::Tcp);
    EXPECT_EQ(o.gecko_port, 4321);
    // ^a means Control-A, which is character code 1.
    EXPECT_EQ(o.escape, 1);
    EXPECT_TRUE(o.trace_exceptions && o.trace_devices && !o.trace_instructions);
    EXPECT_EQ(*o.loader.cmdline, "console=usbgeckocon1");
    // --help parses without a program, although an empty command line is refused further down.
    EXPECT_TRUE(parse_options({"--help"}).help);
    EXPECT_TRUE(o.translate);
    EXPECT_FALSE(parse_options({"--no-translate", "prog.elf"}).translate);
}

TEST(Options, RtcStatusAndEventTrace) {
    Options o = parse_options({"--rtc-control0", "0xa00", "--trace", "events", "a.elf"});
    EXPECT_EQ(o.rtc_control0, 0xa00u);
    EXPECT_TRUE(o.trace_events && !o.trace_devices);
    // The value is checked and not just stored: 0xa00 passes and 0x1 does not.
    EXPECT_THROW(parse_options({"--rtc-control0", "0x1", "a.elf"}), LoadError);
}

TEST(Options, RtcFileAndHostClock) {
    Options o = parse_options({"--rtc-file", "rtc.state", "--host-clock", "1800000000", "a.elf"});
    EXPECT_EQ(o.rtc_file, "rtc.state");
    EXPECT_EQ(*o.host_clock, 1800000000);
    EXPECT_FALSE(o.rtc_control0_given);
    // An explicit 0 still sets the flag, so code that looks at rtc_control0_given can tell it from
    // an option that was left out.
    EXPECT_TRUE(parse_options({"--rtc-control0", "0", "a.elf"}).rtc_control0_given);
    EXPECT_THROW(parse_options({"--rtc-file", "", "a.elf"}), LoadError);
    EXPECT_THROW(parse_options({"--host-clock", "-5", "a.elf"}), LoadError);
}

TEST(Options, OhciPeriodicLog) {
    EXPECT_EQ(parse_options({"--ohci-periodic-log", "tree.log", "a.elf"}).ohci_periodic_log, "tree.log");
    EXPECT_EQ(parse_options({"a.elf"}).ohci_periodic_log, "");
    EXPECT_THROW(parse_options({"--ohci-periodic-log", "", "a.elf"}), LoadError);
}

TEST(Options, UsbStickPluggedAndPulledAtTimes) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/wiisim-stick-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string image = std::string(dir) + "/stick.img";
    {
        // The inner scope closes the stream, which puts the 4096 bytes on disk before
        // parse_options opens the image.
        std::ofstream f(image, std::ios::binary);
        f << std::string(4096, '\0');
    }
    // The storage value reads IMAGE@PORT@TIME and the detach value PORT@TIME. Both options append
    // to usb_plugs in command-line order, and the detach flag tells the entries apart.
    Options o = parse_options({"--usb-device", "storage=" + image + "@3@2s", "--usb-detach", "3@5s", "a.elf"});
    ASSERT_EQ(o.usb_plugs.size(), 2u);
    EXPECT_EQ(o.usb_plugs[0].kind, "storage");
    EXPECT_EQ(o.usb_plugs[0].image, image);
    EXPECT_EQ(o.usb_plugs[0].port, 3u);
    EXPECT_EQ(o.usb_plugs[0].at, 2 * kCoreHz);
    EXPECT_FALSE(o.usb_plugs[0].storage.write_protect);
    EXPECT_TRUE(o.usb_plugs[1].detach);
    EXPECT_EQ(o.usb_plugs[1].at, 5 * kCoreHz);
    // The digit after the dot goes to hub_port, and without a second @ the stick is there from
    // cycle 0.
    o = parse_options({"--usb-device", "storage=" + image + "@1.4", "a.elf"});
    EXPECT_EQ(o.usb_plugs[0].hub_port, 4u);
    EXPECT_EQ(o.usb_plugs[0].at, 0u);
    struct { std::vector<std::string> args; std::string message; } cases[] = {
        {{"--usb-device", "storage=@3", "a.elf"}, "bad --usb-device 'storage=@3'"},
        {{"--usb-device", "storage=" + std::string(dir) + "/none.img@3", "a.elf"}, "cannot open USB stick image"},
        {{"--usb-device", "storage=" + image + "@5", "a.elf"}, "bad USB port"},
    };
    for (auto& c : cases) {
        try {
            parse_options(c.args);
            // ADD_FAILURE records the failure and carries on, so the remaining cases and the
            // clean-up below still run.
            ADD_FAILURE() << "accepted " << c.args[1];
        } catch (const LoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // rmdir only removes an empty directory, so the image has to go first.
    std::remove(image.c_str());
    rmdir(dir);
}

TEST(Options, UsbBounce) {
    // The form is PORT@TIME/LENGTH: port 3, starting at two seconds, for 80 ms.
    Options o = parse_options({"--usb-bounce", "3@2s/80ms", "a.elf"});
    ASSERT_EQ(o.usb_bounces.size(), 1u);
    EXPECT_EQ(o.usb_bounces[0].port, 3u);
    EXPECT_EQ(o.usb_bounces[0].at, 2 * kCoreHz);
    EXPECT_EQ(o.usb_bounces[0].length, 80 * kCoreHz / 1000);
    // In turn: no length, a port that is out of range, a port that is not a number, and the length
    // placed before the time.
    for (const char* bad : {"3@2s", "5@1s/1s", "x@1s/1s", "3/1s@2s"})
        EXPECT_THROW(parse_options({"--usb-bounce", bad, "a.elf"}), LoadError) << bad;
}

// The extension registers are the slot's SD card's: with no card there,
// or an eMMC device, the option is refused rather than ignored.
TEST(Options, SdExtNeedsAnSdCardInTheSlot) {
    char dir[] = "/tmp/wiisim-sdext-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string image = std::string(dir) + "/card.img";
    {
        std::ofstream f(image, std::ios::binary);
        f << std::string(512 * 1024, '\0');
    }
    EXPECT_TRUE(parse_options({"--sd", image, "--sd-ext", "a.elf"}).sd_ext);
    // --sd-ext comes before the card here and is still accepted, so the check has to wait until
    // the whole command line is read.
    EXPECT_TRUE(parse_options({"--sd-ext", "--sd-ro", image, "a.elf"}).sd_ext);
    // --emmc-4k is the eMMC device with 4 KiB data sectors; a later --sd
    // or --emmc replaces it.
    Options four = parse_options({"--emmc-4k", image, "a.elf"});
    // The SD and eMMC options share the one path field, sd; the two flags say what kind of device
    // the image is.
    EXPECT_TRUE(four.sd_emmc && four.sd_emmc_4k && four.sd == image);
    EXPECT_FALSE(parse_options({"--emmc-4k", image, "--emmc", image, "a.elf"}).sd_emmc_4k);
    EXPECT_FALSE(parse_options({"--emmc-4k", image, "--sd", image, "a.elf"}).sd_emmc);
    // In the third list --emmc replaces the earlier --sd, so the slot ends up with an eMMC device
    // and --sd-ext is refused. The first list spells out its type because a nested brace list
    // alone gives the loop nothing to deduce from.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--sd-ext", "a.elf"}, {"--emmc", image, "--sd-ext", "a.elf"},
          {"--sd", image, "--emmc", image, "--sd-ext", "a.elf"}}) {
        try {
            parse_options(args);
            ADD_FAILURE() << args[0] << " " << args[1] << " was accepted";
        } catch (const LoadError& e) {
            EXPECT_STREQ(e.what(), "--sd-ext needs an SD card in the slot (--sd or --sd-ro)");
        }
    }
    std::remove(image.c_str());
    rmdir(dir);
}

TEST(Options, BadOptionsAreRefused) {
    // Each list breaks one rule, among them no program, two programs, an option at the end without
    // its value, TCP ports outside 1 to 65535, an instruction limit of zero, and a value given to
    // a plain flag (--quiet=1).
    std::vector<std::vector<std::string>> cases = {
        {}, {"a.elf", "b.elf"}, {"--bogus", "a.elf"}, {"a.elf", "--dtb"}, {"--gecko", "serial", "a.elf"},
        {"--gecko", "tcp:0", "a.elf"}, {"--gecko", "tcp:70000", "a.elf"}, {"--press", "power", "a.elf"},
        {"--press", "jump@1s", "a.elf"}, {"--escape", "x", "a.elf"}, {"--trace", "bogus", "a.elf"},
        {"--insn-limit", "0", "a.elf"}, {"--sd", "/nonexistent.img", "a.elf"}, {"--quiet=1", "a.elf"},
    };
    // The conditional keeps args[0] from being evaluated for the empty list.
    for (auto& args : cases) EXPECT_THROW(parse_options(args), LoadError) << (args.empty() ? "" : args[0]);
}

TEST(Options, MessagesNameWhatIsWrong) {
    // With "--time-limit a.elf" the program name sits where the value belongs and nothing is left
    // to run. The message must say so instead of calling a.elf a bad time.
    struct { std::vector<std::string> args; const char* message; } cases[] = {
        {{"--time-limit", "abc", "a.elf"}, "bad time 'abc'"},
        {{"--time-limit", "5xc", "a.elf"}, "bad time '5xc'"},
        {{"--time-limit", "a.elf"}, "option --time-limit needs a value before the program ('a.elf'"},
        {{"--dtb", "a.elf"}, "option --dtb needs a value before the program"},
        {{"--sd", "/nonexistent.img", "a.elf"}, "cannot open SD card image '/nonexistent.img': No such file"},
    };
    for (auto& c : cases) {
        try {
            parse_options(c.args);
            ADD_FAILURE() << c.args[0] << " was accepted";
        } catch (const LoadError& e) {
            // Looks for a substring, so the text around the expected part, such as the rest of the
            // system's error message, may vary.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace wiisim
