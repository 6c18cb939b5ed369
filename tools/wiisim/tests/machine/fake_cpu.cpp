// A stand-in processor for the machine's own tests: it executes nothing and
// lets virtual time pass as if the processor waited for an interrupt, so the
// run loop, the loader and the devices can be tested on their own.
#include <cstring>

#include "fake_cpu.h"

namespace wiisim {

struct Cpu::Impl {
    Bus& bus;
    Clock& clock;
    CpuState state{};
    uint32_t spr[1024]{};
    bool stop = false;
};

FakeCpuProbe* g_fake_cpu = nullptr;

Cpu::Cpu(Bus& bus, Clock& clock) : impl_(std::make_unique<Impl>(Impl{bus, clock})) {}
Cpu::~Cpu() = default;
void Cpu::set_timebase_phase(unsigned) {}
CodeCacheStats Cpu::code_cache_stats() const { return {}; }
void Cpu::reset() {
    std::memset(&impl_->state, 0, sizeof impl_->state);
    impl_->state.pc = 0xfff00100;
    impl_->state.msr = 0x40;
}
StopReason Cpu::run(uint64_t until) {
    if (g_fake_cpu && g_fake_cpu->on_run) g_fake_cpu->on_run(until);
    if (impl_->stop) {
        impl_->stop = false;
        return StopReason::Requested;
    }
    impl_->clock.advance_to(until);
    return StopReason::CycleLimit;
}
void Cpu::set_external_interrupt(bool asserted) {
    if (g_fake_cpu) g_fake_cpu->external_interrupt = asserted;
}
void Cpu::request_stop() { impl_->stop = true; }
CpuState& Cpu::state() { return impl_->state; }
uint32_t Cpu::spr(unsigned n) const { return impl_->spr[n & 1023]; }
void Cpu::set_spr(unsigned n, uint32_t value) { impl_->spr[n & 1023] = value; }
void Cpu::set_drain_hook(std::function<void()>) {}
uint64_t Cpu::instructions() const { return 0; }
uint64_t Cpu::attempts() const { return 0; }
Stuck Cpu::stuck() const { return Stuck{}; }
uint64_t Cpu::wakeup() const { return 0; }
void Cpu::invalidate_code(uint32_t, uint32_t) {}
void Cpu::set_trace(bool, bool) {}
void Cpu::add_breakpoint(uint32_t) {}
void Cpu::remove_breakpoint(uint32_t) {}
void Cpu::set_single_step(bool) {}
bool Cpu::debug_read(uint32_t, void*, uint32_t) { return false; }
bool Cpu::debug_write(uint32_t, const void*, uint32_t) { return false; }

}  // namespace wiisim
