// The VDSO text's fixed entry points: the signal-return trampolines that
// signal frames return through while a program has the VDSO mapped.
#pragma once

#define VDSO_SIGRETURN_OFFSET 0x424ul     // li r0, 119 (sigreturn); sc
#define VDSO_RT_SIGRETURN_OFFSET 0x430ul  // li r0, 172 (rt_sigreturn); sc

#include <orvex/types.h>

// The processor's page of the VDSO data ("[vvar]" page 3).
struct vdso_arch_data {
    u64 tb_ticks_per_sec;  // time-base ticks per second
};
static_assert(sizeof(vdso_arch_data) <= 4096);
vdso_arch_data* vdso_arch_data_page();
