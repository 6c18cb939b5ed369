/*
 * Builds the console out of its devices, wires their registers and interrupt lines together, and
 * drives processor and clock in turns. run() lets the processor go up to the next scheduled event
 * or limit, runs the events that are due, then looks at why it stopped. Devices affect that loop
 * through schedule_event(), halt() and break_to_debugger(), which can cut the current slice short.
 * Timed changes from the configuration, such as plugging, cover moves and screenshots, become
 * clock events while the machine is constructed.
 */
#include "devices/sdio_card.h"
#include "machine/machine.h"
#include "machine/elf_image.h"
#include "devices/usb_hub.h"

#include "devices/usb_uas.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wiisim {

namespace {
constexpr unsigned kExiFlipperLine = 4;
// Longest stretch the processor runs without the loop looking at the limits.
constexpr uint64_t kMaxSlice = 100'000'000;
}  // namespace

// The callbacks capture this and look at other members when called. The one given to flipper_ uses
// cpu_, which is created in the body, so the interrupt level must not change before then. The
// serial interface gets a field period in core cycles: 1/50 second for PAL, otherwise 1001/60000
// second, about 59.94 fields a second.
Machine::Machine(const MachineConfig& config)
    : config_(config),
      timing_(config.timing_seed),
      flipper_([this](bool level) { cpu_->set_external_interrupt(level); }),
      gpio_(services()),
      control_(services()),
      exi_(services(), [this] { return control_.exi_enabled(); }),
      otp_(config.otp ? Otp(*config.otp) : Otp()),
      video_(services()),
      ipc_(services()),
      rtc_(clock_, [this] { return control_.sram_open(); }),
      ehci_(services()),
      ohci0_(services(), "ohci0", 4),
      ohci1_(services(), "ohci1", 2),
      di_(services(), [this] { return control_.disc_in_reset(); }),
      sd_slot_(services(), "sdhci0"),
      sd_sdio_(services(), "sdhci1"),
      si_(services(), config.tv == AveEncoder::Standard::Pal ? kCoreHz / 50 : kCoreHz * 1001 / 60000),
      gx_(services()) {
    cpu_ = std::make_unique<Cpu>(map_, clock_);

    // Small blocks first: the control window spans the PIC and the GPIO block.
    map_.add(Video::kBase, video_);
    map_.add(Gx::kCpBase, gx_.cp_device());
    map_.add(Gx::kPeBase, gx_.pe_device());
    map_.add(Gx::kFifoBase, gx_.fifo_device());
    map_.add(FlipperPic::kBase, flipper_);
    map_.add(Gx::kPiBase, gx_.pi_device());
    map_.add(IpcMini::kBase, ipc_);
    map_.add(HollywoodPic::kBase, hollywood_);
    map_.add(Gpio::kBase, gpio_);
    map_.add(Otp::kBase, otp_);
    map_.add(Control::kBase, control_);
    map_.add(SerialInterface::kBase, si_);
    map_.add(Exi::kBase, exi_);
    map_.add(Ehci::kBase, ehci_);
    map_.add(Ohci::kBase0, ohci0_);
    map_.add(Ohci::kBase1, ohci1_);
    map_.add(DiscInterface::kBase, di_);
    map_.add(Sdhci::kSlotBase, sd_slot_);
    map_.add(Sdhci::kSdioBase, sd_sdio_);
    if (config.trace_devices) map_.set_trace([](const std::string& l) {
        std::fprintf(stderr, "[dev] %s\n", l.c_str());
    });

    if (config.stop_on_unmapped)
        map_.set_unmapped_hook([this](const std::string& what) {
            // The first unmapped access is the one reported. The text has to be stored before
            // halt() sets halt_, or this test would reject it.
            if (halt_ == HaltReason::None) fault_ = what;
            halt(HaltReason::Fault);
        });

    // The interrupt controllers are cascaded: GPIO, USB and SD raise lines on hollywood_, whose
    // output is one line of flipper_, and flipper_ drives the processor. EXI, serial, video and
    // graphics lines go to flipper_ directly.
    hollywood_.output().connect(&flipper_, FlipperPic::kHollywoodLine);
    gpio_.broadway_irq().connect(&hollywood_, HollywoodPic::kGpioBroadwayLine);
    gpio_.starlet_irq().connect(&hollywood_, HollywoodPic::kGpioStarletLine);
    exi_.irq().connect(&flipper_, kExiFlipperLine);
    ehci_.irq().connect(&hollywood_, Ehci::kHollywoodLine);
    ohci0_.irq().connect(&hollywood_, Ohci::kLine0);
    ohci1_.irq().connect(&hollywood_, Ohci::kLine1);
    ehci_.set_companion(&ohci0_);
    ehci_.set_wedge_on_error(config.ehci_wedge);
    if (!config.ohci_periodic_log.empty()) {
        ohci_periodic_log_.reset(std::fopen(config.ohci_periodic_log.c_str(), "w"));
        if (!ohci_periodic_log_)
            throw LoadError("cannot write the OHCI periodic log '" + config.ohci_periodic_log +
                            "': " + std::strerror(errno));
        // Both controllers write to the one open file, which the machine owns, so their entries
        // share a single log.
        ohci0_.set_periodic_log(ohci_periodic_log_.get());
        ohci1_.set_periodic_log(ohci_periodic_log_.get());
    }
    for (const UsbBounce& b : config.usb_bounces) ehci_.set_bounce(b.port, b.at, b.length);
    sd_slot_.irq().connect(&hollywood_, Sdhci::kSlotLine);
    sd_sdio_.irq().connect(&hollywood_, Sdhci::kSdioLine);
    sd_slot_.set_uhs(config.sd_uhs);
    if (!config.sd.empty()) {
        auto card = std::make_unique<SdCard>(config.sd, config.sd_write_protect,
                                             config.sd_emmc ? SdCard::Kind::Emmc : SdCard::Kind::Sd);
        card->set_uhs(config.sd_uhs);
        if (config.sd_emmc_4k) card->set_data_sector_4k(true);
        // The extension registers are set up for SD cards and left out for eMMC even when the
        // option is on. They must be enabled before ext_registers() is used to attach the trace.
        if (config.sd_ext && !config.sd_emmc) {
            card->set_ext_registers(true);
            card->ext_registers()->set_trace([this](const std::string& l) { trace(l); });
        }
        card->set_write_cache(config.sd_write_cache);
        sd_slot_.insert(std::move(card), config.sd_faults);
    }
    sd_sdio_.set_uhs(config.sdio_uhs);
    // A combo card takes the slot when both options are given.
    if (!config.sdio_combo.empty()) sd_sdio_.insert(std::make_unique<SdioCard>(config.sdio_combo), config.sdio_faults);
    else if (config.sdio) sd_sdio_.insert(std::make_unique<SdioCard>(config.sdio_uhs), config.sdio_faults);
    if (!config.disc.empty()) di_.insert(config.disc, config.disc_options.dvdr);
    gpio_.set_level_listener([this](uint32_t old, uint32_t now) {
        // The exclusive-or keeps the bits that changed, so other GPIO outputs moving do not reach
        // the drive. When the eject bit goes from 0 to 1 the drive gets true, and on the way back
        // false.
        if ((old ^ now) & (1u << Gpio::kDoEject)) di_.eject_line(now & (1u << Gpio::kDoEject));
    });
    for (const DiscCoverEvent& e : config.disc_options.cover) {
        // The event is captured by copy because it runs long after this loop. A new image goes in
        // before the cover is closed, so the closing already finds the new disc.
        schedule_event(e.at, [this, e] {
            if (!e.open && !e.image.empty()) di_.insert(e.image, config_.disc_options.dvdr);
            di_.set_cover(e.open);
        }, true);
    }
    si_.irq().connect(&flipper_, SerialInterface::kFlipperLine);
    video_.irq().connect(&flipper_, Video::kFlipperLine);
    gx_.pe_irq().connect(&flipper_, Gx::kPeFlipperLine);
    video_.set_cable(config.cable);
    video_.set_pal(config.tv == AveEncoder::Standard::Pal);
    gx_.set_trace([this](const std::string& l) { trace(l); });
    video_.set_trace([this](const std::string& l) { trace(l); });
    gx_.hang_from(config.gx_hang);
    cpu_->set_drain_hook([this] { gx_.drain(); });
    for (const auto& shot : config.screenshots) {
        std::string path = shot.second;
        // Marked as no device event: taking a picture changes nothing for the guest, so a pending
        // one must not count as hope for a stuck processor.
        schedule_event(shot.first, [this, path] {
            if (!save_screen(path)) std::fprintf(stderr, "wiisim: cannot write the picture to '%s'\n", path.c_str());
        }, false);
    }
    si_.start();
    for (const SiStep& step : config.si_steps) {
        schedule_event(step.at, [this, step] { si_.port(step.port).apply(step.setting, nullptr); }, true);
    }

    rtc_.set_counter(config.rtc_counter);
    // SRAM words are numbered from the first SRAM register, hence the subtraction.
    rtc_.set_sram_word(RtcSram::kBiasRegister - RtcSram::kSramFirst, uint32_t(config.rtc_bias));
    ave_.set_standard(config.tv);
    ave_.set_trace([this](const std::string& l) { trace(l); });
    gpio_.attach_encoder(&ave_);
    // Each window becomes two events. From 1000 with length 500, the encoder refuses from cycle
    // 1000 and accepts again from 1500.
    for (const TimeWindow& w : config.ave_refuse) {
        schedule_event(w.from, [this] { ave_.set_refuse(true); }, true);
        schedule_event(w.from + w.length, [this] { ave_.set_refuse(false); }, true);
    }
    for (const TimeWindow& w : config.ave_hold_scl) {
        // The encoder changes the bus line here without a GPIO access by the guest, so the GPIO
        // block is told to look at its lines again.
        schedule_event(w.from, [this] { ave_.set_hold_scl(true); gpio_.refresh(); }, true);
        schedule_event(w.from + w.length, [this] { ave_.set_hold_scl(false); gpio_.refresh(); }, true);
    }
    rtc_.set_control0(config.rtc_control0);
    rtc_.set_trace([this](const std::string& l) { trace(l); });
    exi_.attach(0, 1, &rtc_);
    if (!config.sd_spi.empty()) {
        sd_spi_ = std::make_unique<SdSpi>(std::make_unique<SdCard>(config.sd_spi, false));
        exi_.attach(0, 0, sd_spi_.get());
    }
    if (config.gecko) {
        gecko_ = std::make_unique<UsbGecko>(*config.gecko, [this] { return unseen_polls(Latency::GeckoReceive); });
        exi_.attach(1, 0, gecko_.get());
    }

    for (const UsbPlug& p : config.usb) {
        // Devices due at cycle 0 are attached at once and so are present before the processor is
        // reset. The others are attached by an event.
        if (p.at == 0) plug(p);
        else schedule(p.at, [this, p] { plug(p); });
    }
    for (const HidScriptStep& step : config.hid_script) {
        // Milliseconds become core cycles. The port is looked up when the step is due, so the
        // device may be plugged in after the machine is built; an empty port or a device of
        // another kind gives the message below.
        schedule_event(step.at_ms * (kCoreHz / 1000), [this, step] {
            auto* hid = dynamic_cast<UsbHidDevice*>(ehci_.device(step.port));
            std::string words;
            for (const std::string& w : step.words) words += (words.empty() ? "" : " ") + w;
            if (!hid || !hid->command(step.words))
                std::fprintf(stderr, "wiisim: HID script: port %u has no HID device that knows '%s'\n", step.port,
                             words.c_str());
            else
                trace("hid: port " + std::to_string(step.port) + " " + words);
        }, true);
    }

    // The phase takes effect at a reset, so it has to be set before the one on the next line.
    cpu_->set_timebase_phase(timing_.timebase_phase());
    cpu_->reset();
    ipc_.boot();
}

Machine::~Machine() = default;

bool Machine::save_screen(const std::string& path) { return write_png(path, video_.scan_out()); }

uint64_t Machine::schedule(uint64_t cycle, Clock::Callback cb) { return schedule_event(cycle, std::move(cb), true); }

uint64_t Machine::schedule_event(uint64_t cycle, Clock::Callback cb, bool device) {
    uint64_t id = clock_.schedule(cycle, std::move(cb), device);
    // The processor is running towards run_target_ and would pass an earlier event. If the target
    // is cycle 9000 and a device asks for 5000, the stop request ends the slice so that run() can
    // choose 5000 as the new target.
    if (running_ && cycle < run_target_) cpu_->request_stop();
    return id;
}

uint8_t* Machine::dma_pointer(uint32_t paddr, uint32_t len) { return map_.ram_pointer(paddr, len); }

// Device writes go straight to RAM, so instructions already decoded from that range must be
// dropped.
void Machine::dma_written(uint32_t paddr, uint32_t len) { cpu_->invalidate_code(paddr, len); }

void Machine::trace(const std::string& line) {
    if (config_.trace_devices || config_.trace_events) std::fprintf(stderr, "[dev] %s\n", line.c_str());
}

void Machine::halt(HaltReason reason) {
    // The first reason stands; a later one, such as a fault while powering off, does not replace
    // it.
    if (halt_ != HaltReason::None) return;
    halt_ = reason;
    if (running_) cpu_->request_stop();
}

void Machine::break_to_debugger() {
    // Kept apart from halt_ because run() clears this flag as it returns, so the debugger can
    // continue. run() leaves halt_ set, and a halted machine returns at once with the same
    // outcome.
    debug_break_ = true;
    if (running_) cpu_->request_stop();
}

void Machine::set_button(Button button, bool pressed) {
    switch (button) {
    case Button::Power: gpio_.set_input(Gpio::kPower, pressed); break;
    case Button::Eject: gpio_.set_input(Gpio::kEjectButton, pressed); break;
    case Button::Reset: flipper_.set_reset_switch(pressed); break;
    }
}

void Machine::plug(const UsbPlug& p) {
    // A hub_port of 0 means the controller's own port. The hub is looked up at the time of
    // plugging, so it must have been attached earlier.
    auto* hub = p.hub_port ? dynamic_cast<UsbHubDevice*>(ehci_.device(p.port)) : nullptr;
    if (p.hub_port && !hub) {
        trace("usb: no hub on port " + std::to_string(p.port) + " for " + (p.detach ? "a detach" : p.kind));
        return;
    }
    if (p.detach) {
        if (hub) hub->detach(p.hub_port);
        else ehci_.detach(p.port);
        return;
    }
    std::unique_ptr<UsbDevice> d;
    if (p.kind == "storage" && p.storage.uas != UasMode::None)
        d = std::make_unique<UsbUasDevice>(p.image, p.storage);
    else if (p.kind == "storage")
        d = std::make_unique<UsbStorageDevice>(p.image, p.storage);
    else
        d = make_usb_device(p.kind);
    // An unknown kind may leave d null. The casts then give null too, and the function leaves
    // after them without attaching anything.
    if (auto* st = dynamic_cast<UsbStorageDevice*>(d.get())) st->set_trace([this](const std::string& l) { trace(l); });
    if (auto* hid = dynamic_cast<UsbHidDevice*>(d.get())) {
        hid->set_trace([this](const std::string& l) { trace("hid: " + l); });
        // Core cycles are divided down to milliseconds, the unit of the script's times.
        hid->set_clock([this] { return clock_.now() / (kCoreHz / 1000); });
    }
    if (auto* h = dynamic_cast<UsbHubDevice*>(d.get())) h->set_trace([this](const std::string& l) { trace(l); });
    if (!d) return;
    if (hub) hub->attach(p.hub_port, std::move(d));
    else ehci_.attach(p.port, std::move(d));
}

void Machine::schedule_button(Button button, uint64_t cycle, bool pressed) {
    schedule(cycle, [this, button, pressed] { set_button(button, pressed); });
}

void Machine::add_periodic(uint64_t period, std::function<void()> fn) {
    // A fixed period is a variable one whose function returns the same number each time.
    add_periodic_variable(period, [period, fn = std::move(fn)] {
        fn();
        return period;
    });
}

void Machine::add_periodic_variable(uint64_t first, std::function<uint64_t()> fn) {
    periodic_.push_back(std::move(fn));
    // The event captures an index because a later push_back may move the functions in the vector.
    // These are marked as no device events, so periodic host work does not hide a stuck guest.
    size_t index = periodic_.size() - 1;
    schedule_event(clock_.now() + first, [this, index] { fire_periodic(index); }, false);
}

void Machine::fire_periodic(size_t index) {
    uint64_t next = periodic_[index]();
    // The next call is counted from the present clock, not from when this one was due, so a late
    // call shifts those after it.
    schedule_event(clock_.now() + next, [this, index] { fire_periodic(index); }, false);
}

void Machine::stop(HaltReason reason, const std::string& detail) {
    // The detail is stored only with the first halt and before halt() sets the reason, so reason
    // and text belong together.
    if (halt_ == HaltReason::None) stop_detail_ = detail;
    halt(reason);
}

namespace {
std::string stuck_message(const Stuck& s) {
    char buf[160];
    switch (s.kind) {
    case Stuck::ExceptionStorm:
        std::snprintf(buf, sizeof buf,
                      "exception storm: %llu exceptions at vector 0x%x (last from 0x%08x) with no instruction "
                      "completing", static_cast<unsigned long long>(s.count), s.vector, s.pc);
        break;
    case Stuck::SpinInterruptsOff:
        std::snprintf(buf, sizeof buf,
                      "the processor spins at 0x%08x (stack pointer 0x%08x) with interrupts off and no device "
                      "event to come", s.pc, s.sp);
        break;
    case Stuck::WaitInterruptsOff:
        std::snprintf(buf, sizeof buf,
                      "the processor waits for an interrupt at 0x%08x (stack pointer 0x%08x) with interrupts off "
                      "and no device event to come", s.pc, s.sp);
        break;
    default: return "";
    }
    return buf;
}
}  // namespace

RunResult Machine::run(const RunLimits& limits) {
    running_ = true;
    RunResult result{RunOutcome::Limit, ""};
    for (;;) {
        // Tested at the top of the loop, so a halt raised before run(), by the processor's slice,
        // by a due event or by the hook is reported before more guest code runs.
        if (halt_ != HaltReason::None) {
            switch (halt_) {
            case HaltReason::PowerOff: result = {RunOutcome::PowerOff, "the guest powered off"}; break;
            case HaltReason::Restart: result = {RunOutcome::Restart, "the guest reset the system"}; break;
            case HaltReason::Fault: result = {RunOutcome::GuestFault, fault_}; break;
            case HaltReason::Leave: result = {RunOutcome::Left, stop_detail_}; break;
            default: result = {RunOutcome::User, stop_detail_.empty() ? "stopped by the user" : stop_detail_}; break;
            }
            break;
        }
        if (debug_break_) {
            debug_break_ = false;
            result = {RunOutcome::Debug, "stopped for the debugger"};
            break;
        }
        uint64_t now = clock_.now();
        // A limit of zero means none, here and for the instructions below.
        if (limits.max_cycles && now >= limits.max_cycles) {
            result = {RunOutcome::Limit, "virtual-time limit reached"};
            break;
        }
        // An exception is progress too: a guest that only takes exceptions
        // still meets the limit.
        uint64_t executed = cpu_->attempts();
        if (limits.max_instructions && executed >= limits.max_instructions) {
            result = {RunOutcome::Limit, "instruction limit reached"};
            break;
        }
        // The slice ends at the nearest of the next event, kMaxSlice and the limits. At cycle 1000
        // with an event at 5000 and 300 instructions left, the target is 1300. If those 300 cycles
        // complete just 200 instructions, the next turn aims for the 100 that remain.
        uint64_t target = std::min(clock_.next_event(), now + kMaxSlice);
        if (limits.max_cycles) target = std::min(target, limits.max_cycles);
        // One instruction takes at least one cycle, so this never overshoots.
        if (limits.max_instructions) target = std::min(target, now + (limits.max_instructions - executed));
        run_target_ = target;
        StopReason why = cpu_->run(target);
        // Events due now run before the stop reason is examined, so a halt they raise counts in
        // the stuck test below.
        clock_.run_due();
        if (slice_hook_) slice_hook_();
        if (why == StopReason::Checkstop) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "processor checkstop (pc 0x%08x)", cpu_->state().pc);
            result = {RunOutcome::GuestFault, buf};
            break;
        }
        if (why == StopReason::Breakpoint) {
            result = {RunOutcome::Debug, "breakpoint"};
            break;
        }
        // An exception storm ends the run at once. A spin or wait with interrupts off ends it only
        // when no device event is pending, since such an event could still change what the guest
        // is looking at. If something has halted the machine, the loop goes round and reports that
        // instead.
        Stuck stuck = cpu_->stuck();
        if (why == StopReason::Stuck ||
            (stuck.kind != Stuck::None && !clock_.device_event_pending() && halt_ == HaltReason::None)) {
            result = {RunOutcome::GuestFault, stuck_message(stuck)};
            break;
        }
    }
    // Outside a run there is no slice to cut short, so the scheduling and halting methods look at
    // this before asking the processor to stop.
    running_ = false;
    return result;
}

const char* outcome_name(RunOutcome outcome) {
    // With no default case, a compiler can warn when an outcome is added without a name. The last
    // return covers a value outside the enumeration.
    switch (outcome) {
    case RunOutcome::PowerOff: return "power-off";
    case RunOutcome::Restart: return "restart";
    case RunOutcome::Limit: return "limit";
    case RunOutcome::GuestFault: return "guest-fault";
    case RunOutcome::User: return "user";
    case RunOutcome::Left: return "left";
    case RunOutcome::Debug: return "debug";
    }
    return "?";
}

}  // namespace wiisim
