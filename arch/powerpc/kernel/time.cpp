// The time base: its rate, the processor clock and the busy wait.
#include <asm/time.h>
#include <orvex/delay.h>

extern "C" {
// The console's time base runs at 60.75 MHz, its core at 729 MHz.
unsigned long ppc_tb_freq = 60750000;
unsigned long ppc_proc_freq = 729000000;
unsigned long loops_per_jiffy;

void udelay(unsigned long us) {
    unsigned long start = get_tbl();
    unsigned long ticks = us * 243 / 4;
    while (get_tbl() - start < ticks) {
    }
}
}
