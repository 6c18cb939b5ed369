// The VDSO text's fixed entry points: the signal-return trampolines that
// signal frames return through while a program has the VDSO mapped.
#pragma once

#define VDSO_SIGRETURN_OFFSET 0x424ul     // li r0, 119 (sigreturn); sc
#define VDSO_RT_SIGRETURN_OFFSET 0x430ul  // li r0, 172 (rt_sigreturn); sc
