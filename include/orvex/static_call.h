// Static calls: a call through a trampoline whose first instruction is
// rewritten to branch straight to the current target.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

struct static_call_record {
    void* func;
    unsigned long type;  // the kernel's first site with bit 0, or the owner list
};

// A call site: the call instruction and the key (bit 0: a tail call, bit
// 1: in init text), each relative to the field that holds it.
struct static_call_site {
    s32 addr;
    s32 key;
};
extern "C" static_call_site __start_static_call_sites[], __stop_static_call_sites[];
// Points the kernel's own sites at their targets and follows modules'.
void static_call_init();

extern "C" long __static_call_return0();
void __static_call_update(static_call_record* key, void* tramp, void* func);
extern "C" void arch_static_call_transform(void* site, void* tramp, void* func, bool tail);
bool static_call_text_overlaps(void* start, void* end);
void static_call_ready_raise();

#define STATIC_CALL_KEY(name) __SCK__##name
#define STATIC_CALL_TRAMP(name) __SCT__##name
#define STATIC_CALL_TRAMP_STR(name) "__SCT__" #name

// The 32-byte trampoline: the patched word, a long jump through the
// literal at 0x1c, and a "return 0" stub at 0x14.
#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, inst)                                                                \
    asm(".pushsection .text, \"ax\"\n"                                                                           \
        ".balign 32\n"                                                                                           \
        ".globl " STATIC_CALL_TRAMP_STR(name) "\n" STATIC_CALL_TRAMP_STR(name) ":\n" inst "\n"                  \
        "lis 12, 2f@ha\n"                                                                                        \
        "lwz 12, 2f@l(12)\n"                                                                                     \
        "mtctr 12\n"                                                                                             \
        "bctr\n"                                                                                                 \
        "1: li 3, 0\n"                                                                                           \
        "blr\n"                                                                                                  \
        "2: .long 0\n"                                                                                           \
        ".popsection\n")

#define DECLARE_STATIC_CALL(name, func)                                                                          \
    extern static_call_record STATIC_CALL_KEY(name);                                                             \
    extern "C" __typeof__(func) STATIC_CALL_TRAMP(name)

#define DEFINE_STATIC_CALL(name, func)                                                                           \
    DECLARE_STATIC_CALL(name, func);                                                                             \
    static_call_record STATIC_CALL_KEY(name) = {(void*)func, 1};                                                 \
    ARCH_DEFINE_STATIC_CALL_TRAMP(name, "b " #func)

#define static_call(name) (&STATIC_CALL_TRAMP(name))
#define static_call_update(name, func)                                                                           \
    __static_call_update(&STATIC_CALL_KEY(name), (void*)&STATIC_CALL_TRAMP(name), (void*)(func))
