// Retargeting static-call trampolines and sites.
#include <asm/code-patching.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/static_call.h>

// Points static calls at a new function by rewriting either the shared trampoline or one call
// site, under a mutex. This function is also a marker: its address selects a special patch instead
// of a branch to it.
extern "C" long __static_call_return0() { return 0; }

namespace {
DEFINE_MUTEX(text_patching_mutex);

// A direct branch needs a word-aligned distance from -0x2000000 to 0x1fffffc; 0x2000000 is already
// too far.
bool reachable(unsigned long from, unsigned long to) {
    long d = (long)(to - from);
    return !(d & 3) && d + 0x2000000 >= 0 && (unsigned long)(d + 0x2000000) < 0x3fffffd;
}
}  // namespace

extern "C" void arch_static_call_transform(void* site, void* tramp, void* func, bool tail) {
    mutex_lock(&text_patching_mutex);
    u32* t = (u32*)tramp;
    int err = 0;
    unsigned long target = (unsigned long)func;
    if (!site) {
        if (!func) {
            err = text_patch_word(t, 0x4e800020);
        } else if (func == (void*)__static_call_return0) {
            err = text_patch_branch(t, (unsigned long)tramp + 0x14, 0);
        } else if (reachable((unsigned long)t, target)) {
            err = text_patch_branch(t, target, 0);
        } else {
            u32 lit = (u32)target;
            // The target is stored before the first word changes, so a failed store leaves that
            // word as it was.
            err = text_patch_bytes((char*)tramp + 0x1c, &lit, 4);
            if (!err) err = text_patch_word(t, PPC_NOP);
        }
    } else {
        u32* s = (u32*)site;
        if (!func)
            err = text_patch_word(s, tail ? 0x4e800020 : PPC_NOP);
        else if (func == (void*)__static_call_return0)
            err = text_patch_word(s, 0x38600000);
        else
            err = text_patch_branch(s, reachable((unsigned long)s, target) ? target : (unsigned long)tramp,
                                    tail ? 0 : BRANCH_SET_LINK);
    }
    mutex_unlock(&text_patching_mutex);
    if (err) panic("%s: patching failed %pS at %pS\n", "arch_static_call_transform", func, tramp);
}
