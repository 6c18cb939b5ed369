// The processor-specific thread record of every task and the special
// register accessors.
#pragma once

#include <asm/asm-offsets.h>
#include <asm/ptrace.h>
#include <orvex/types.h>

#define mfspr(n)                                                                 \
    ({                                                                           \
        unsigned long v_;                                                        \
        __asm__ __volatile__("mfspr %0, %1" : "=r"(v_) : "i"(n));               \
        v_;                                                                      \
    })
#define mtspr(n, v) __asm__ __volatile__("mtspr %0, %1" ::"i"(n), "r"((unsigned long)(v)) : "memory")

static inline unsigned long mfmsr() {
    unsigned long v;
    __asm__ __volatile__("mfmsr %0" : "=r"(v));
    return v;
}
static inline void mtmsr(unsigned long v) { __asm__ __volatile__("mtmsr %0; isync" ::"r"(v) : "memory"); }
static inline void isync() { __asm__ __volatile__("isync" ::: "memory"); }
static inline void sync() { __asm__ __volatile__("sync" ::: "memory"); }
static inline void eieio() { __asm__ __volatile__("eieio" ::: "memory"); }

struct thread_struct {
    unsigned long ksp;               // saved stack pointer of a task not running
    register_frame* regs;            // user register frame (none for kernel threads)
    u64 fpr[32];
    u64 fpscr;
    u64* fp_save_area;               // alternative FP save area
    unsigned long fpexc_mode;        // MSR FE0/FE1 while the task owns the FPU
    u8 load_fp;                      // FP-use counter
    u8 pad0[3];
    u32 gqr[8];
    u32* gqr_save_area;
    unsigned long dabr;              // data-address breakpoint
    unsigned long dabr_type;
    unsigned long dabr_len;
    unsigned long align_ctl;
    unsigned long endian;
    unsigned long trap_nr;
    unsigned long idle_flags;        // 0x1 napping, 0x2 dozing
    // Scratch words of the exception vectors (reached physically).
    unsigned long vec_srr0;
    unsigned long vec_srr1;
    unsigned long vec_dar;
    unsigned long vec_dsisr;
    unsigned long hash_save[11];     // r0, r3-r6, r8, r9, r11, LR, CTR of the hash fill
    unsigned long pgdir_phys;        // page directory the hash fill walks
    unsigned long seg_base;          // segment base value of the address space
    // The second halves (ps1) of f0-f31, saved and loaded with the FP
    // state: paired-single code keeps values there.
    u64 fpr_ps1[32];
};

static_assert(__builtin_offsetof(thread_struct, ksp) == THR_KSP);
static_assert(__builtin_offsetof(thread_struct, regs) == THR_REGS);
static_assert(__builtin_offsetof(thread_struct, fpr) == THR_FPR);
static_assert(__builtin_offsetof(thread_struct, fpscr) == THR_FPSCR);
static_assert(__builtin_offsetof(thread_struct, fpexc_mode) == THR_FPEXC_MODE);
static_assert(__builtin_offsetof(thread_struct, load_fp) == THR_LOAD_FP);
static_assert(__builtin_offsetof(thread_struct, gqr) == THR_GQR);
static_assert(__builtin_offsetof(thread_struct, gqr_save_area) == THR_GQR_AREA);
static_assert(__builtin_offsetof(thread_struct, idle_flags) == THR_IDLE_FLAGS);
static_assert(__builtin_offsetof(thread_struct, vec_srr0) == THR_SRR0);
static_assert(__builtin_offsetof(thread_struct, vec_srr1) == THR_SRR1);
static_assert(__builtin_offsetof(thread_struct, vec_dar) == THR_DAR);
static_assert(__builtin_offsetof(thread_struct, vec_dsisr) == THR_DSISR);
static_assert(__builtin_offsetof(thread_struct, hash_save) == THR_HASH_SAVE);
static_assert(__builtin_offsetof(thread_struct, pgdir_phys) == THR_PGDIR);
static_assert(__builtin_offsetof(thread_struct, seg_base) == THR_SEG_BASE);
static_assert(__builtin_offsetof(thread_struct, fpr_ps1) == THR_PS1);

// Kernel stack of a task: 8 KiB at a 16 KiB boundary.
struct alignas(THREAD_ALIGN) kernel_stack {
    unsigned long words[THREAD_SIZE / sizeof(unsigned long)];
};

// The start of a new program's strings on its stack: lowered by up to a
// page under layout randomisation, 16-byte aligned.
extern "C" unsigned long stack_top_randomize_align(unsigned long sp);
