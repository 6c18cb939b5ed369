// wiisim: the console model's front end.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "devices/rtc_state.h"
#include "gdb/gdbstub.h"
#include "machine/host_console.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "machine/options.h"
#include "machine/profile.h"
#include "machine/slow_report.h"

using namespace wiisim;

namespace {

constexpr int kExitBadInput = 1;
constexpr uint64_t kPollPeriod = kCoreHz / 1000;  // host console: every virtual ms

// The profiler with its symbols: the program's own for real mode, the
// kernel's (orvimage beside the program unless named) and the user
// programs named.  A kernel that cannot be read is reported, not fatal.
std::unique_ptr<Profiler> start_profiler(Machine& machine, const Options& o) {
    auto p = std::make_unique<Profiler>(machine.cpu());
    std::string error;
    size_t base = o.loader.program.rfind('/');
    std::string program = o.loader.program.substr(base == std::string::npos ? 0 : base + 1);
    if (!p->symbols(ProfileSpace::Real).add_file(o.loader.program, error, " [" + program + "]"))
        std::fprintf(stderr, "wiisim: profile: %s\n", error.c_str());
    std::string kernel = o.profile_kernel;
    if (kernel.empty()) kernel = o.loader.program.substr(0, base == std::string::npos ? 0 : base + 1) + "orvimage";
    if (!p->symbols(ProfileSpace::Kernel).add_file(kernel, error))
        std::fprintf(stderr, "wiisim: profile: %s: kernel functions are shown by address\n", error.c_str());
    for (const std::string& elf : o.profile_symbols)
        if (!p->symbols(ProfileSpace::User).add_file(elf, error)) throw LoadError("profile: " + error);
    machine.cpu().set_observer(p.get());
    return p;
}

// The picture asked for at the console goes to the first free DIR/tv-N.png.
void save_console_picture(Machine& machine, const std::string& dir) {
    for (int n = 1; n < 100000; n++) {
        std::string path = dir + "/tv-" + std::to_string(n) + ".png";
        if (access(path.c_str(), F_OK) == 0) continue;
        if (machine.save_screen(path))
            std::fprintf(stderr, "\r\nwiisim: the television's picture is in %s\r\n", path.c_str());
        else
            std::fprintf(stderr, "\r\nwiisim: cannot write the picture to '%s'\r\n", path.c_str());
        return;
    }
}
constexpr uint64_t kMaxNap = kCoreHz / 10;        // longest step while the guest naps

// The Gecko's host end, connected once the program has loaded: bad input is
// reported before the front end waits for a console connection.
struct LateHost : GeckoHost {
    GeckoHost* host = nullptr;
    void put(uint8_t byte) override {
        if (host) host->put(byte);
    }
    int peek() override { return host ? host->peek() : -1; }
    void pop() override {
        if (host) host->pop();
    }
};

int exit_status(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::PowerOff: return 0;
    case RunOutcome::Restart: return 2;
    case RunOutcome::Limit: return 3;
    case RunOutcome::GuestFault: return 4;
    case RunOutcome::User: return 5;
    case RunOutcome::Left: return 0;
    case RunOutcome::Debug: return 5;
    }
    return kExitBadInput;
}

// The RTC's battery (--rtc-file): the chip's state is read at power-on and
// written back after each change the guest makes and when the run ends.
class RtcBattery {
public:
    RtcBattery(const Options& o, Machine& machine) : o_(o), machine_(machine) {}

    // Before the machine runs: reads the file (refusing a damaged one),
    // applies what the options override, and writes it (made when missing).
    void power_on() {
        std::optional<RtcFileState> saved;
        try {
            saved = load_rtc_state(o_.rtc_file);
        } catch (const std::exception& e) {
            throw LoadError("RTC state file '" + o_.rtc_file + "' is refused: " + e.what());
        }
        if (saved) {
            RtcSram::Persistent chip = saved->chip;
            chip.counter = uint32_t(host_now() + saved->offset);  // the counter wraps modulo 2^32
            if (o_.rtc_unix_time) chip.counter = machine_.rtc().counter();
            if (o_.rtc_control0_given) chip.control0 = o_.rtc_control0;
            machine_.rtc().restore(chip);
        } else if (!o_.rtc_unix_time) {
            // A new battery starts from the host's time, as a console set
            // once by its owner would; the fixed clock is for runs without
            // a file.
            int64_t bias = int32_t(machine_.rtc().persistent().sram[RtcSram::kBiasRegister - RtcSram::kSramFirst]);
            machine_.rtc().set_counter(uint32_t(host_now() - bias));
        }
        std::string error;
        if (!save(error)) throw LoadError("RTC state file: " + error);
        machine_.rtc().set_changed([this] { keep(); });
    }

    // Writes the state; reports a failure once per run.
    void keep() {
        std::string error;
        if (!save(error) && !warned_) {
            std::fprintf(stderr, "wiisim: the RTC state is not kept: %s\n", error.c_str());
            warned_ = true;
        }
    }

private:
    int64_t host_now() const {
        if (o_.host_clock) return *o_.host_clock + int64_t(machine_.clock().now() / kCoreHz);
        return int64_t(std::time(nullptr));
    }
    bool save(std::string& error) {
        RtcFileState s;
        s.chip = machine_.rtc().persistent();
        s.offset = int64_t(s.chip.counter) - host_now();
        return save_rtc_state(o_.rtc_file, s, error);
    }

    const Options& o_;
    Machine& machine_;
    bool warned_ = false;
};

int run(const Options& o) {
    MachineConfig config;
    if (!o.otp.empty()) {
        std::vector<uint8_t> image = read_file(o.otp, "OTP image");
        if (image.size() != Otp::kBytes)
            throw LoadError("OTP image '" + o.otp + "' is " + std::to_string(image.size()) +
                            " bytes, not " + std::to_string(Otp::kBytes));
        Otp::Image otp;
        std::copy(image.begin(), image.end(), otp.begin());
        config.otp = otp;
    }
    if (o.rtc_unix_time) {
        int64_t counter = *o.rtc_unix_time - config.rtc_bias;
        if (counter < 0 || counter > int64_t(UINT32_MAX))
            throw LoadError("RTC time is outside the clock's range");
        config.rtc_counter = uint32_t(counter);
    }
    config.trace_devices = o.trace_devices;
    config.trace_events = o.trace_events;
    config.rtc_control0 = o.rtc_control0;
    config.tv = o.tv;
    config.ave_refuse = o.ave_refuse;
    config.ave_hold_scl = o.ave_hold_scl;
    config.si_steps = o.si_steps;
    config.stop_on_unmapped = o.stop_on_unmapped;
    config.cable = o.cable;
    config.gx_hang = o.gx_hang;
    config.screenshots = o.screenshots;
    config.timing_seed = o.timing_seed;
    std::vector<uint8_t> typed;
    if (!o.input.empty()) typed = read_file(o.input, "console input");
    if (!o.usb.empty()) {
        UsbPlug disk;
        disk.port = 2;
        disk.kind = "storage";
        disk.image = o.usb;
        disk.storage = o.usb_storage;
        config.usb.push_back(disk);
    }
    config.usb.insert(config.usb.end(), o.usb_plugs.begin(), o.usb_plugs.end());
    config.ehci_wedge = o.ehci_wedge;
    config.ohci_periodic_log = o.ohci_periodic_log;
    config.usb_bounces = o.usb_bounces;
    if (!o.hid_script.empty()) config.hid_script = hid_script_parse(o.hid_script);
    config.sd = o.sd;
    config.sd_write_protect = o.sd_ro;
    config.sd_emmc = o.sd_emmc;
    config.sd_emmc_4k = o.sd_emmc_4k;
    config.sd_write_cache = o.sd_write_cache;
    config.sdio = o.sdio;
    config.sdio_uhs = o.sdio_uhs;
    config.sdio_combo = o.sdio_combo;
    config.sd_uhs = o.sd_uhs;
    config.sd_ext = o.sd_ext;
    config.sd_spi = o.sd_spi;
    if (!o.sd_fault.empty()) config.sd_faults = parse_sd_faults(o.sd_fault, parse_time);
    if (!o.sdio_fault.empty()) config.sdio_faults = parse_sd_faults(o.sdio_fault, parse_time);
    config.disc = o.disc;
    config.disc_options = o.disc_options;

    LateHost gecko;
    if (o.gecko != GeckoMode::None) config.gecko = &gecko;
    Machine machine(config);
    load_program(machine, o.loader);
    // After the program is loaded: a run refused for its program makes no
    // state file.
    std::optional<RtcBattery> battery;
    if (!o.rtc_file.empty()) {
        battery.emplace(o, machine);
        battery->power_on();
    }
    std::unique_ptr<Profiler> profiler;
    if (!o.profile.empty()) profiler = start_profiler(machine, o);

    install_stop_signals();
    std::unique_ptr<HostConsole> console;
    if (o.gecko == GeckoMode::Tcp)
        console = HostConsole::open_tcp(o.gecko_port, o.escape);
    else
        console = HostConsole::open_stdio(o.escape);  // the escape key works without a Gecko too
    console->queue_input(typed);
    if (!o.input_prompt.empty()) console->gate_input(o.input_prompt);
    gecko.host = console.get();
    machine.cpu().set_trace(o.trace_exceptions, o.trace_instructions);
    machine.cpu().set_translation(o.translate);
    std::unique_ptr<SlowReporter> slow;
    if (o.slow_report.host_seconds > 0) {
        slow = std::make_unique<SlowReporter>(o.slow_report, machine.cpu(), machine.clock());
        machine.set_slice_hook([&slow] { slow->poll(); });
    }
    for (const ButtonPress& p : o.presses) {
        machine.schedule_button(p.button, p.at, true);
        machine.schedule_button(p.button, p.at + p.duration, false);
    }
    HostConsole* host = console.get();
    if (host->interactive() && o.escape >= 0 && !o.quiet) {
        std::string key = escape_key_name(o.escape);
        std::fprintf(stderr, "wiisim: %s then q leaves the console model, %s then s writes the television's picture\n",
                     key.c_str(), key.c_str());
    }
    std::unique_ptr<GdbStub> gdb;
    // With a person at the console, an idle guest should not make virtual
    // time race ahead (and the host spin): wait for the clock on the wall.
    bool pace = o.pace && host->interactive();
    auto started = std::chrono::steady_clock::now();
    const std::string& picture_dir = o.picture_dir;
    machine.add_periodic_variable(kPollPeriod, [&machine, host, &gdb, pace, started, &picture_dir]() -> uint64_t {
        if (host->poll()) {
            // The escape key is the normal way out; a signal is a stop from outside.
            machine.stop(host->signalled() ? HaltReason::User : HaltReason::Leave, host->stop_reason());
        }
        while (host->take_picture_request()) save_console_picture(machine, picture_dir);
        if (pace) {
            // Sleep off the lead over the wall clock, in steps short enough
            // for the debugger's interrupt; typed input ends the sleep.
            for (;;) {
                double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                double ahead = double(machine.clock().now()) / double(kCoreHz) - wall;
                if (ahead <= 0.002 || host->wait_for_input(int(std::min(ahead, 0.05) * 1000))) break;
                if (gdb) break;
            }
        }
        if (gdb && gdb->poll_interrupt()) machine.break_to_debugger();
        if (pace) {
            // While the processor naps nothing needs the console before it
            // wakes (typed input waits for the guest to look): the next poll
            // is then, and the host sleeps until the wall clock gets there.
            uint64_t now = machine.clock().now(), wake = machine.cpu().wakeup();
            if (wake > now) {
                uint64_t until = std::min({wake, machine.clock().next_event(), now + kMaxNap});
                if (until > now + kPollPeriod) return until - now;
            }
        }
        return kPollPeriod;
    });

    RunLimits limits{o.time_limit, o.insn_limit};
    RunResult result{RunOutcome::Debug, ""};
    if (o.gdb_port) {
        gdb = std::make_unique<GdbStub>(machine.cpu(), [&](bool) {
            result = machine.run(limits);
            StopInfo why;
            switch (result.outcome) {
            case RunOutcome::Debug: break;
            // What would end a run without a debugger stops under one, so
            // the state that led there can be read.
            case RunOutcome::Limit: why = {StopInfo::Halted, 24 /* SIGXCPU */, result.detail}; break;
            case RunOutcome::GuestFault: why = {StopInfo::Halted, 6 /* SIGABRT */, result.detail}; break;
            default: why = {StopInfo::Ended, 0, result.detail}; break;
            }
            return why;
        });
        std::string error;
        if (!gdb->listen_and_accept(o.gdb_port, error)) throw LoadError(error);
        gdb->serve();
        gdb.reset();
    }
    // Without a debugger, or after it detached: run to the end.
    while (result.outcome == RunOutcome::Debug) result = machine.run(limits);
    if (profiler) {
        machine.cpu().set_observer(nullptr);
        std::string error;
        if (!profiler->write(o.profile, o.profile_folded, error)) std::fprintf(stderr, "wiisim: %s\n", error.c_str());
    }
    if (battery) battery->keep();
    for (const std::string& path : o.final_screenshots)
        if (!machine.save_screen(path)) std::fprintf(stderr, "wiisim: cannot write the picture to '%s'\n", path.c_str());
    console->flush();
    console.reset();  // restores the terminal before the summary
    if (!o.quiet) {
        uint64_t cycles = machine.clock().now();
        std::fprintf(stderr, "\nwiisim: %s (%s) after %llu instructions, %.6f s of virtual time\n",
                     result.detail.c_str(), outcome_name(result.outcome),
                     static_cast<unsigned long long>(machine.cpu().instructions()),
                     double(cycles) / double(kCoreHz));
    } else if (result.outcome == RunOutcome::GuestFault) {
        // Even a quiet run says what went wrong with the guest.
        std::fprintf(stderr, "wiisim: %s\n", result.detail.c_str());
    }
    return exit_status(result.outcome);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o = parse_options(std::vector<std::string>(argv + 1, argv + argc));
        if (o.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (!o.usb_describe.empty()) {
            std::unique_ptr<UsbDevice> d = make_usb_device(o.usb_describe);
            auto hex = [](const std::vector<uint8_t>& v) {
                for (uint8_t b : v) std::printf("%02x", b);
                std::printf("\n");
            };
            hex(d->definition().device_descriptor());
            for (size_t i = 0; i < d->definition().configs.size(); ++i) hex(d->definition().config_descriptor(i));
            for (uint8_t i = 1; i <= 3; ++i) std::printf("string %u %s\n", i, d->definition().string_at(i).c_str());
            if (auto* hid = dynamic_cast<UsbHidDevice*>(d.get())) {
                std::printf("report ");
                hex(hid->report_descriptor());
            }
            return 0;
        }
        return run(o);
    } catch (const LoadError& e) {
        std::fprintf(stderr, "wiisim: %s\n", e.what());
        return kExitBadInput;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wiisim: internal error: %s\n", e.what());
        return kExitBadInput;
    }
}
