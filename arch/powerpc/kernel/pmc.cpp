// The performance counters: one owner at a time, and the handler their
// exception runs while it holds them.
#include <asm/cputable.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/preempt.h>

extern "C" {

// Stops further counter exceptions: a counter that overflowed with nobody
// to take it would otherwise interrupt again at once.
void pmc_default_handler(register_frame*) {
    if (cur_cpu_spec && cur_cpu_spec->pmc_type == 1) mtspr(SPRN_MMCR0, mfspr(SPRN_MMCR0) & ~0x04000000ul);
}

void (*pmc_handler)(register_frame* regs) = pmc_default_handler;
static bool pmc_owned;

int pmc_reserve(void (*handler)(register_frame* regs)) {
    preempt_guard guard;
    if (pmc_owned) return -EBUSY;
    pmc_owned = true;
    pmc_handler = handler ? handler : pmc_default_handler;
    return 0;
}

void pmc_release() {
    preempt_guard guard;
    WARN_ON(!pmc_owned);
    pmc_owned = false;
    pmc_handler = pmc_default_handler;
}
}
