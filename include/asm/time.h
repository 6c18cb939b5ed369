// The time base.
#pragma once

extern "C" {
extern unsigned long ppc_tb_freq;
extern unsigned long ppc_proc_freq;
extern unsigned long loops_per_jiffy;
}

// The lower word of the time base.
static inline unsigned long get_tbl() {
    unsigned long t;
    __asm__ __volatile__("mftb %0" : "=r"(t));
    return t;
}
