// The register frame: the saved state of an interrupted context, at the
// top of an exception stack frame.  Its word order is also the register
// numbering of signal frames and process tracing.
#pragma once

#include <asm/asm-offsets.h>
#include <orvex/types.h>

struct register_frame {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long msr;
    unsigned long syscall_r3;
    unsigned long ctr;
    unsigned long lr;
    unsigned long xer;
    unsigned long ccr;
    unsigned long reserved;
    unsigned long trap_number;
    unsigned long dar;
    unsigned long dsisr;
    unsigned long syscall_result;
};

// An exception stack frame: the header the stack walker recognises, then
// the register frame.
struct exception_frame {
    unsigned long back_chain;
    unsigned long lr_save;
    unsigned long marker;
    unsigned long spare;
    register_frame regs;
};

static_assert(sizeof(register_frame) == RF_SIZE && RF_SIZE == 44 * 4);
static_assert(__builtin_offsetof(register_frame, nip) == RF_NIP);
static_assert(__builtin_offsetof(register_frame, msr) == RF_MSR);
static_assert(__builtin_offsetof(register_frame, syscall_r3) == RF_SYSCALL_R3);
static_assert(__builtin_offsetof(register_frame, ctr) == RF_CTR);
static_assert(__builtin_offsetof(register_frame, lr) == RF_LR);
static_assert(__builtin_offsetof(register_frame, xer) == RF_XER);
static_assert(__builtin_offsetof(register_frame, ccr) == RF_CCR);
static_assert(__builtin_offsetof(register_frame, trap_number) == RF_TRAP);
static_assert(__builtin_offsetof(register_frame, dar) == RF_DAR);
static_assert(__builtin_offsetof(register_frame, dsisr) == RF_DSISR);
static_assert(__builtin_offsetof(register_frame, syscall_result) == RF_RESULT);
static_assert(sizeof(exception_frame) == INT_FRAME_SIZE);
static_assert(__builtin_offsetof(exception_frame, marker) == FRAME_MARKER);
static_assert(__builtin_offsetof(exception_frame, regs) == FRAME_REGS);

static inline bool user_mode(const register_frame* r) { return r->msr & MSR_PR; }
static inline unsigned long frame_trap(const register_frame* r) { return r->trap_number & ~0xful; }
static inline exception_frame* exception_frame_of(register_frame* r) {
    return (exception_frame*)((char*)r - FRAME_REGS);
}
