// Public face of the Broadway (PowerPC 750CL) processor model.
//
// The machine owns one Cpu, hands it the bus and the clock, and drives it
// with run().  Everything else the machine needs of the processor is here:
// the external-interrupt level from the Flipper interrupt controller, the
// loader's register set-up, and a stop request (power-off, reset, escape key).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wiisim/bus.h"
#include "wiisim/clock.h"

namespace wiisim {

enum class StopReason {
    CycleLimit,     // reached the cycle given to run()
    Requested,      // request_stop() was called (device side effect, front end)
    Breakpoint,     // a debugger breakpoint or single step completed
    Checkstop,      // machine check with MSR[ME] clear: the processor stopped
    Stuck,          // an exception storm: see stuck()
};

// A processor that cannot go on by itself: exceptions one after the other
// with no instruction completing, or a branch to itself or a wait for an
// interrupt while interrupts are off (only a device could still change
// something, and it cannot interrupt).
struct Stuck {
    enum Kind { None, ExceptionStorm, SpinInterruptsOff, WaitInterruptsOff } kind = None;
    uint32_t pc = 0;        // the spin or wait, or the last exception's SRR0
    uint32_t vector = 0;    // the storm's vector
    uint64_t count = 0;     // exceptions in the storm
    uint32_t sp = 0;        // r1 of the spin or wait, which nothing can change any more
};

// Architected state the loader, the GDB stub and the tests read and write.
struct CpuState {
    uint32_t gpr[32];
    double   fpr[32];      // paired-single slot 0 (as a double)
    double   ps1[32];      // paired-single slot 1
    uint32_t pc, msr, cr, lr, ctr, xer, fpscr;
    uint32_t sr[16];
};

// What the decoded- and translated-code cache has done since reset.
struct CodeCacheStats {
    uint64_t write_drops = 0;             // writes over decoded code that threw a page's blocks away
    uint64_t blocks_dropped = 0;          // blocks thrown away so
    uint64_t translations_dropped = 0;    // of them translated
    uint64_t blocks_built = 0;
    uint64_t blocks_rebuilt = 0;          // built again on a page a write had cleared
    uint64_t blocks_translated = 0;
    uint64_t buffer_refills = 0;          // the translation buffer emptied when full
    std::vector<std::pair<uint32_t, uint64_t>> write_drops_by_page;  // physical page, times
};

// Sees each instruction the processor retires, with the MSR it ran under
// (the profiler).  While one is set the processor runs one instruction at
// a time; the counts stay what they are without it.
class InstructionObserver {
public:
    virtual ~InstructionObserver() = default;
    virtual void retired(uint32_t pc, uint32_t msr) = 0;
};

class Cpu {
public:
    Cpu(Bus& bus, Clock& clock);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Power-on reset: MSR = IP set (vectors at 0xfff00000), pc = 0xfff00100.
    void reset();
    // Where in a time-base tick the processor's clock stands at power-on
    // (0 to 11 cycles): moves the phase of the decrementer's interrupts.
    // Takes effect at the next reset; 0 by default.
    void set_timebase_phase(unsigned cycles);

    // Executes until the clock reaches `until_cycle` or something stops it.
    // While the processor waits for an interrupt (MSR[POW]) the clock jumps
    // straight to `until_cycle`.
    StopReason run(uint64_t until_cycle);

    // Level of the external interrupt input.
    void set_external_interrupt(bool asserted);
    void request_stop();

    CpuState& state();
    uint32_t spr(unsigned n) const;
    void set_spr(unsigned n, uint32_t value);
    // Called when HID0 is written with its bit 0x8 (drain the write-gather
    // pipe) set.
    void set_drain_hook(std::function<void()> hook);

    // Instructions retired since reset.
    uint64_t instructions() const;
    // Instructions retired plus attempts that ended in an exception: the
    // processor's progress, for limits.
    uint64_t attempts() const;
    // Whether the last run() found the processor stuck, and how.
    Stuck stuck() const;
    // While the processor waits for an interrupt: the cycle at which the
    // decrementer wakes it (UINT64_MAX when nothing it controls will);
    // 0 while it is not waiting.
    uint64_t wakeup() const;

    // Drops any decoded-instruction cache for the given physical range, for
    // when the loader or a device writes guest memory behind the processor.
    void invalidate_code(uint32_t paddr, uint32_t len);

    // Optional traces to stderr.
    void set_trace(bool exceptions, bool instructions);
    // Whether hot blocks run as translated host code (the default where the
    // host can run it), and after how many entries a block counts as hot
    // (1: at once, for tests); off, the interpreter runs everything, with the
    // same results.
    static constexpr uint32_t kDefaultHotBlock = 100;
    void set_translation(bool on, uint32_t hot_after = kDefaultHotBlock);
    // The host code buffer's size (at least 128 KiB; a small one, for tests,
    // fills sooner).  A full buffer is emptied between runs and every block
    // translated again when it is hot again; refills() counts those times.
    static constexpr size_t kDefaultCodeBuffer = size_t(64) << 20;
    void set_translation_buffer(size_t bytes);
    uint64_t translation_refills() const;
    CodeCacheStats code_cache_stats() const;
    // An observer of every retired instruction, or nullptr.
    void set_observer(InstructionObserver* observer);

    // Debugger support: breakpoints on effective addresses, single step.
    void add_breakpoint(uint32_t ea);
    void remove_breakpoint(uint32_t ea);
    void set_single_step(bool on);

    // Debugger memory access through the current data translation.
    bool debug_read(uint32_t ea, void* out, uint32_t len);
    bool debug_write(uint32_t ea, const void* in, uint32_t len);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wiisim
