// Run loop, exception entry, time base/decrementer and special registers.
#include <algorithm>
#include <cstdio>

#include "cpu_impl.h"

namespace wiisim::cpu {

void Impl::reset() {
    st = CpuState{};
    std::memset(sprs, 0, sizeof sprs);
    for (auto& b : ibat) b = Bat{};
    for (auto& b : dbat) b = Bat{};
    for (auto& s : itlb) s = TlbSet{};
    for (auto& s : dtlb) s = TlbSet{};
    reserve = false;
    dec_pending = false;
    waiting = false;
    spinning = false;
    checkstopped = false;
    stop_requested = false;
    breakpoint_hit = false;
    // Program counters are kept word-aligned, so the odd value 1 matches no address and means that
    // no breakpoint is to be skipped.
    resume_pc = 1;
    faults = 0;
    idle_cycles = 0;
    stuck_state = Stuck{};
    storm_retired = ~0ull;
    storm_count = 0;
    cycle = clock.now();
    reset_cycle = cycle;
    // Negating the current tick makes offset plus tick come to zero at the reset cycle.
    tb_offset = -int64_t(tick_of(cycle));
    set_dec(0xffffffff);
    dec_pending = false;
    // The flags to clear are found through code_pages, so this must run before the map is emptied.
    for (auto& [pa, page] : code_pages) has_code[pa >> 12] = 0;
    code_pages.clear();
    free_retired();
    drop_translations();
    flush_fast();
    st.msr = MSR_IP;
    st.pc = 0xfff00100;
    // All ones differs from the MSR just stored, which forces the sync below to rebuild the mode
    // tables and slow_mode.
    synced_msr = ~0u;
    sync_external_state();
}

// The machine, the loader and the debugger may change the state behind our
// back through state(); re-derive the cached views when they did.
void Impl::sync_external_state() {
    if (st.msr != synced_msr) {
        st.msr &= MSR_VALID;
        synced_msr = st.msr;
        update_mode_tables();
        update_slow_mode();
    }
    if (std::memcmp(st.sr, synced_sr, sizeof synced_sr) != 0) {
        std::memcpy(synced_sr, st.sr, sizeof synced_sr);
        flush_fast();
    }
    // Both loops index a page with (pc >> 2) & 1023 and advance by 4, so a misaligned pc from
    // outside must not get through.
    st.pc &= ~3u;
}

// run() reads slow_mode only when it picks a loop. A caller that needs the change while a loop is
// running must also call attention().
void Impl::update_slow_mode() {
    slow_mode = single_step || !breakpoints.empty() || (st.msr & (MSR_SE | MSR_BE)) ||
                (sprs[SPR_IABR] & 2) || trace_insn || observer;
}

void Impl::set_msr(uint32_t v) {
    v &= MSR_VALID;
    uint32_t old = st.msr;
    st.msr = v;
    // Recording the value here keeps sync_external_state() from treating this change as one made
    // from outside.
    synced_msr = v;
    if ((old ^ v) & (MSR_IR | MSR_DR | MSR_PR)) update_mode_tables();
    if ((old ^ v) & (MSR_SE | MSR_BE)) update_slow_mode();
    // Enabling interrupts matters to the run loop only when one is waiting.
    bool now_taken = (v & MSR_EE) && !(old & MSR_EE) && (ext_irq || dec_pending);
    if (now_taken || (v & MSR_POW) || ((old ^ v) & (MSR_SE | MSR_BE))) {
        // POW alone does not stop the processor; one of the three HID0 power modes must be
        // selected too. The wait itself happens in run(), and enter() ends it.
        if ((v & MSR_POW) && (sprs[SPR_HID0] & (HID0_DOZE | HID0_NAP | HID0_SLEEP))) waiting = true;
        attention();
    }
}

// Switches to the handler without unwinding, so run() can call it between instructions. Code in
// the middle of an instruction uses raise() instead.
void Impl::enter(uint32_t vector, uint32_t srr0, uint32_t srr1_flags) {
    if (trace_exc)
        std::fprintf(stderr, "wiisim: exception %#x at %08x msr %08x flags %08x dar %08x dsisr %08x\n",
                     vector, srr0, st.msr, srr1_flags, sprs[SPR_DAR], sprs[SPR_DSISR]);
    sprs[SPR_SRR0] = srr0;
    // SRR1 must be filled before set_msr() below replaces the interrupted MSR.
    sprs[SPR_SRR1] = (st.msr & SRR1_MSR_MASK) | srr1_flags;
    last_vector = vector;
    last_srr0 = srr0;
    // Only IP and ME survive, so the handler starts with interrupts, translation, user mode and
    // tracing off. A machine check drops ME as well, which turns a second one into a checkstop
    // until ME is set again.
    uint32_t m = st.msr & (MSR_IP | MSR_ME);
    if (vector == 0x200) m &= ~MSR_ME;
    set_msr(m);
    // With IP set, vector 0x500 gives 0xfff00500; with IP clear it gives 0x00000500.
    st.pc = ((m & MSR_IP) ? 0xfff00000 : 0) | vector;
    exception_taken = true;
    waiting = false;
}

// The throw abandons the rest of the instruction and lands in run(), which counts the fault and
// carries on from the vector already in st.pc.
void Impl::raise(uint32_t vector, uint32_t srr0, uint32_t srr1_flags) {
    enter(vector, srr0, srr1_flags);
    throw Abort{};
}

// Uses ip because st.pc has already moved past the executing instruction.
void Impl::program(uint32_t flags) { raise(0x700, ip, flags); }

void Impl::machine_check(uint32_t srr0) {
    if (!(st.msr & MSR_ME)) {
        if (trace_exc) std::fprintf(stderr, "wiisim: checkstop at %08x\n", srr0);
        checkstopped = true;
        attention();
        throw Abort{};
    }
    raise(0x200, srr0, 0);
}

bool Impl::take_interrupts() {
    if (!(st.msr & MSR_EE)) return false;
    // The external line is a level and goes first: it stays set until
    // set_external_interrupt(false). The decrementer is a latch, cleared on delivery. enter()
    // turns EE off, so one call delivers at most one of them.
    if (ext_irq) {
        enter(0x500, st.pc, 0);
        return true;
    }
    if (dec_pending) {
        dec_pending = false;
        enter(0x900, st.pc, 0);
        return true;
    }
    return false;
}

// A value of 0 fires one tick from now, and 0xffffffff fires after 2^32 ticks. The attention()
// call makes run() work out stop_at again, since the old limit came from the previous firing time.
void Impl::set_dec(uint32_t v) {
    dec_value = v;
    dec_tick = tick_of(cycle);
    // DEC raises its exception when it passes from 0 to -1.
    dec_fire_cycle = cycle_of_tick(dec_tick + uint64_t(v) + 1);
    attention();
}

void Impl::check_dec() {
    // A long skip can pass several firing times. They merge into one pending interrupt, and the
    // next firing is left strictly after the current cycle.
    while (cycle >= dec_fire_cycle) {
        dec_pending = true;
        dec_fire_cycle += (uint64_t(1) << 32) * kCyclesPerTick;
    }
}

// A device access may have scheduled an event earlier than the current limit. The limit only ever
// shrinks here, so run() can return CycleLimit before the cycle its caller asked for.
void Impl::after_io() {
    uint64_t ne = clock.next_event();
    if (ne < until) until = ne;
    attention();
}

uint32_t Impl::mfspr(unsigned n) {
    switch (n) {
    case SPR_XER: return st.xer;
    case SPR_LR: return st.lr;
    case SPR_CTR: return st.ctr;
    case SPR_DEC: return dec();
    case SPR_TBL_R: case SPR_TBL_W: return uint32_t(tb());
    case SPR_TBU_R: case SPR_TBU_W: return uint32_t(tb() >> 32);
    case SPR_PVR: return kPvr;
    // A global invalidate finishes at once: neither the invalidate bit nor
    // the in-progress bit is ever seen set.
    case SPR_L2CR: return sprs[n] & ~0x00200001u;
    case SPR_WPAR: return sprs[n] & ~1u;      // the gather pipe is always drained
    default: return sprs[n & 1023];
    }
}

void Impl::mtspr(unsigned n, uint32_t v) {
    n &= 1023;
    switch (n) {
    case SPR_XER: st.xer = v & 0xe000007f; return;
    case SPR_LR: st.lr = v; return;
    case SPR_CTR: st.ctr = v; return;
    case SPR_DEC: set_dec(v); return;
    // Each half is written on its own and the other half is kept as it reads now, so a carry
    // between two writes can show up in the result.
    case SPR_TBL_W: set_tb((tb() & 0xffffffff00000000ull) | v); return;
    case SPR_TBU_W: set_tb((tb() & 0xffffffffull) | (uint64_t(v) << 32)); return;
    case SPR_PVR: case SPR_TBL_R: case SPR_TBU_R: return;
    case SPR_SDR1: sprs[n] = v; return;
    case SPR_HID0: {
        uint32_t old = sprs[n];
        sprs[n] = v;
        // Only a change of ICFI from 0 to 1 invalidates. The bit stays stored, so the guest has to
        // clear it before it can trigger another invalidate.
        if ((v & HID0_ICFI) && !(old & HID0_ICFI)) invalidate_all_code();
        if ((v & 0x8) && drain_hook) drain_hook();
        return;
    }
    case SPR_HID4:
        sprs[n] = v;
        flush_fast();
        return;
    case SPR_IABR:
        sprs[n] = v;
        update_slow_mode();
        attention();
        return;
    case SPR_DABR:
        sprs[n] = v;
        dabr_active = (v & 3) != 0;
        flush_fast();
        return;
    default:
        sprs[n] = v;
        // The raw value is stored first because load_bat() is given only the register number.
        if ((n >= SPR_IBAT0U && n <= SPR_DBAT3L) || (n >= SPR_IBAT4U && n <= SPR_DBAT7L)) load_bat(n);
        return;
    }
}

// Handlers see st.pc already advanced to the next instruction and `ip` at
// the executing one; a branch or an exception overwrites st.pc.
//
// The fast loop walks straight-line code entry by entry.  Anything that
// changes the fetch translation (MSR, segments, BATs, tlbie) also asks for
// attention, which ends the loop, so the cached entry pointer stays valid.
void Impl::run_fast() {
    uint32_t pc = st.pc;
    uint64_t cyc = cycle;
    if (cyc >= stop_at) return;
    ip = pc;
    if ((pc & ~0xfffu) != ifetch_tag) refill_fetch(pc);
    Decoded* d = &ifetch_page->e[(pc >> 2) & 1023];
    for (;;) {
        ip = pc;
        // The cycle is written back before the call because handlers such as a DEC write read it.
        cycle = ++cyc;
        st.pc = pc + 4;
        d->fn(*this, d->raw);
        if (cyc >= stop_at) return;
        if (!d->may_branch) {
            // Straight on; the flag is read after the call because the
            // decoding stub sets it.
            pc += 4;
            // Still inside the 4 KiB page, so the next of its 1024 entries follows directly. After
            // offset 0xffc, entry 1023, the low bits become zero and the page has to be looked up
            // again.
            if (pc & 0xfff) {
                ++d;
                continue;
            }
        } else {
            pc = st.pc;
        }
        ip = pc;
        if ((pc & ~0xfffu) != ifetch_tag) refill_fetch(pc);
        d = &ifetch_page->e[(pc >> 2) & 1023];
    }
}

void Impl::run_checked() {
    uint32_t pc = st.pc;
    while (cycle < stop_at) {
        ip = pc;
        // After a stop, run() sets resume_pc to the stopped address, so the next run executes that
        // instruction instead of stopping on it again. The exemption is dropped just below, so a
        // loop back to the address stops as usual.
        if (resume_pc != pc && std::find(breakpoints.begin(), breakpoints.end(), pc) != breakpoints.end()) {
            breakpoint_hit = true;
            return;
        }
        resume_pc = 1;
        uint32_t iabr = sprs[SPR_IABR];
        // Bit 2 enables the match and bit 1 must agree with MSR_IR. The exception is raised before
        // the instruction executes or is charged a cycle.
        if ((iabr & 2) && (iabr & ~3u) == pc && bool(iabr & 1) == bool(st.msr & MSR_IR)) raise(0x1300, pc, 0);
        if ((pc & ~0xfffu) != ifetch_tag) refill_fetch(pc);
        Decoded& d = ifetch_page->e[(pc >> 2) & 1023];
        ++cycle;
        st.pc = pc + 4;
        // Tracing depends on the MSR in force when the instruction began, and the instruction may
        // change it.
        uint32_t msr_before = st.msr;
        exception_taken = false;
        branch_executed = false;
        if (trace_insn) {
            uint32_t word;
            std::memcpy(&word, ifetch_page->host + (pc & 0xfff), 4);
            std::fprintf(stderr, "wiisim: %08x: %08x\n", pc, __builtin_bswap32(word));
        }
        d.fn(*this, d.raw);
        if (observer) observer->retired(pc, msr_before);
        if (!exception_taken) {
            // An rfi is exempt from the single-step trace. A handler that throws never gets here,
            // and exception_taken covers those that call enter() and return.
            bool rfi = (d.raw & 0xfc0007fe) == 0x4c000064;
            if (((msr_before & MSR_SE) && !rfi) || ((msr_before & MSR_BE) && branch_executed))
                enter(0xd00, st.pc, 0);
        }
        pc = st.pc;
        if (single_step) {
            breakpoint_hit = true;
            return;
        }
    }
}

namespace {
// Exceptions in a row with no instruction completing before the processor
// counts as stuck: no guest gets anywhere like that.
constexpr uint64_t kStormLength = 10000;
}

// An attempted instruction ended in an exception.
void Impl::note_fault() {
    uint64_t done = retired();
    // The count goes on only while the vector is the same and no instruction has completed; a
    // change in either starts it again.
    if (done != storm_retired || storm_vector != last_vector) {
        storm_retired = done;
        storm_vector = last_vector;
        storm_count = 0;
    }
    if (++storm_count >= kStormLength) {
        stuck_state = Stuck{Stuck::ExceptionStorm, last_srr0, last_vector, storm_count};
        attention();
    }
}

StopReason Impl::run(uint64_t until_cycle) {
    catch_up();
    // Each run looks afresh (a debugger may have changed what the guest
    // does); a storm that goes on is seen again at its next exception.
    stuck_state = Stuck{};
    until = until_cycle;
    sync_external_state();
    StopReason why;
    for (;;) {
        if (checkstopped) { why = StopReason::Checkstop; break; }
        if (stuck_state.kind == Stuck::ExceptionStorm) { why = StopReason::Stuck; break; }
        if (stop_requested) { stop_requested = false; why = StopReason::Requested; break; }
        if (breakpoint_hit) {
            breakpoint_hit = false;
            resume_pc = st.pc;
            why = StopReason::Breakpoint;
            break;
        }
        // Must come before take_interrupts(), so that a decrementer that is just due is delivered
        // in this pass. Both precede the limit check, so run() may return with st.pc already at a
        // vector.
        check_dec();
        take_interrupts();
        if (cycle >= until) { why = StopReason::CycleLimit; break; }
        if (waiting) {
            // This is only a note for stuck(): the loop stops early for an exception storm alone,
            // so time still runs on to the limit.
            if (!(st.msr & MSR_EE)) stuck_state = Stuck{Stuck::WaitInterruptsOff, st.pc, 0, 0, st.gpr[1]};
            // Both bounds lie beyond the current cycle, thanks to the checks above, so the
            // subtraction cannot wrap. At cycle 1000 with a limit of 5000 and a firing at 3000,
            // 2000 idle cycles are added and the next pass finds the decrementer due.
            uint64_t to = std::min(until, dec_fire_cycle);
            idle_cycles += to - cycle;
            cycle = to;
            continue;
        }
        if (translations_full()) drop_translations();
        stop_at = std::min(until, dec_fire_cycle);
        // Done between loops, because a running loop holds pointers into decoded pages.
        if (!retired_blocks.empty() || !retired_pages.empty()) free_retired();
        try {
            if (slow_mode) run_checked();
            else run_blocks();
            if (spinning) {
                // Each skipped cycle would have executed the branch once more.
                spinning = false;
                if (!(st.msr & MSR_EE)) stuck_state = Stuck{Stuck::SpinInterruptsOff, st.pc, 0, 0, st.gpr[1]};
                // The outer max keeps time from going backwards when after_io() has pulled the
                // limit below the current cycle.
                cycle = std::max(cycle, std::min(until, dec_fire_cycle));
            }
        } catch (const Abort&) {
            ++faults;
            // The fetch fails before the loop charges a cycle for the instruction, so it is
            // charged here. Otherwise a fetch that keeps failing would hold time still.
            if (fetch_fault) {
                fetch_fault = false;
                ++cycle;
            }
            if (!checkstopped) note_fault();
        }
    }
    clock.advance_to(cycle);
    return why;
}

}  // namespace wiisim::cpu

namespace wiisim {

struct Cpu::Impl : cpu::Impl {
    using cpu::Impl::Impl;
};

Cpu::Cpu(Bus& bus, Clock& clock) : impl_(std::make_unique<Impl>(bus, clock)) { impl_->reset(); }
// Defined here because unique_ptr needs the complete Impl to destroy it.
Cpu::~Cpu() = default;
void Cpu::reset() { impl_->reset(); }
void Cpu::set_timebase_phase(unsigned cycles) { impl_->tb_phase = cycles % kCyclesPerTick; }
StopReason Cpu::run(uint64_t until_cycle) { return impl_->run(until_cycle); }
void Cpu::set_external_interrupt(bool asserted) {
    impl_->ext_irq = asserted;
    if (asserted) impl_->attention();
}
// The request is held until run() consumes it, so one made between runs ends the next run before
// it executes anything, unless a checkstop is reported first.
void Cpu::request_stop() {
    impl_->stop_requested = true;
    impl_->attention();
}
CpuState& Cpu::state() { return impl_->st; }
// Between runs the clock may have moved on (the machine skips idle time):
// the time base and the decrementer follow it.
uint32_t Cpu::spr(unsigned n) const {
    impl_->catch_up();
    return impl_->mfspr(n & 1023);
}
void Cpu::set_drain_hook(std::function<void()> hook) { impl_->drain_hook = std::move(hook); }
void Cpu::set_spr(unsigned n, uint32_t value) {
    impl_->catch_up();
    impl_->mtspr(n, value);
}
uint64_t Cpu::instructions() const { return impl_->retired(); }
uint64_t Cpu::attempts() const { return impl_->retired() + impl_->faults; }
Stuck Cpu::stuck() const { return impl_->stuck_state; }
// Gives 0 when not waiting, the decrementer's firing cycle when interrupts are on, and UINT64_MAX
// when they are off and the decrementer cannot end the wait.
uint64_t Cpu::wakeup() const {
    if (!impl_->waiting) return 0;
    return (impl_->st.msr & cpu::MSR_EE) ? impl_->dec_fire_cycle : UINT64_MAX;
}
void Cpu::invalidate_code(uint32_t paddr, uint32_t len) { impl_->invalidate_code(paddr, len); }
void Cpu::set_trace(bool exceptions, bool instructions) {
    impl_->trace_exc = exceptions;
    impl_->trace_insn = instructions;
    impl_->update_slow_mode();
}
void Cpu::set_translation(bool on, uint32_t hot_after) {
    impl_->translation = on;
    impl_->hot_block = std::max<uint32_t>(hot_after, 1);
    if (!on) {
        // Blocks translated so far are decoded again, for the dispatcher alone.
        impl_->invalidate_all_code();
        impl_->attention();
    }
}
void Cpu::set_translation_buffer(size_t bytes) {
    impl_->drop_translations();
    impl_->translator.reset();
    // Sizes below 128 KiB are raised to it: a request for 4096 bytes gives 131072.
    impl_->code_bytes = std::max(bytes, size_t(128) << 10);
}
uint64_t Cpu::translation_refills() const { return impl_->translation_refills; }
CodeCacheStats Cpu::code_cache_stats() const {
    const Impl& i = *impl_;
    CodeCacheStats s;
    s.write_drops = i.code_write_drops;
    s.blocks_dropped = i.blocks_dropped_by_writes;
    s.translations_dropped = i.translations_dropped_by_writes;
    s.blocks_built = i.blocks_built;
    s.blocks_rebuilt = i.blocks_rebuilt;
    s.blocks_translated = i.blocks_translated;
    s.buffer_refills = i.translation_refills;
    s.write_drops_by_page.assign(i.write_drops_on_page.begin(), i.write_drops_on_page.end());
    return s;
}
void Cpu::set_observer(InstructionObserver* observer) {
    // The pointer is kept without taking ownership, so the observer must outlive its use here;
    // null detaches it.
    impl_->observer = observer;
    impl_->update_slow_mode();
    impl_->attention();
}
void Cpu::add_breakpoint(uint32_t ea) {
    impl_->breakpoints.push_back(ea & ~3u);
    impl_->update_slow_mode();
    impl_->attention();
}
void Cpu::remove_breakpoint(uint32_t ea) {
    auto& b = impl_->breakpoints;
    // Adding an address twice stores it twice, and this removes all its copies.
    b.erase(std::remove(b.begin(), b.end(), ea & ~3u), b.end());
    impl_->update_slow_mode();
}
void Cpu::set_single_step(bool on) {
    impl_->single_step = on;
    impl_->update_slow_mode();
    impl_->attention();
}
bool Cpu::debug_read(uint32_t ea, void* out, uint32_t len) { return impl_->debug_access(ea, out, len, false); }
bool Cpu::debug_write(uint32_t ea, const void* in, uint32_t len) {
    return impl_->debug_access(ea, const_cast<void*>(in), len, true);
}

}  // namespace wiisim
