// User instructions this processor lacks or reserves to the supervisor,
// emulated from the program check: mfspr of the PVR and of the paired-single
// quantisation registers (and mtspr of those), dcba, mcrxr, the string
// loads and stores, popcntb, isel and sync.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <orvex/uaccess.h>
#include <orvex/errno.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>

extern "C" u32 gqr_live_read(unsigned n);
extern "C" void gqr_live_write(unsigned n, u32 v);

namespace {

constexpr unsigned GQR0_SPR = 912;

inline unsigned spr_of(u32 insn) { return ((insn >> 16) & 0x1f) | ((insn >> 6) & 0x3e0); }

// lswi, lswx, stswi, stswx: bytes through the registers from rT on,
// wrapping from r31 to r0.
int string_emulate(register_frame* regs, u32 insn, bool load, bool indexed) {
    unsigned rt = (insn >> 21) & 31, ra = (insn >> 16) & 31, nb_rb = (insn >> 11) & 31;
    unsigned long ea;
    unsigned n;
    if (indexed) {
        ea = regs->gpr[nb_rb];
        n = regs->xer & 0x7f;
    } else {
        ea = 0;
        n = nb_rb ? nb_rb : 32;
    }
    if (ra) ea += regs->gpr[ra];
    if (!user_range_ok((const void*)ea, n)) return -EFAULT;
    for (unsigned pos = 0; n--; ea++) {
        unsigned shift = 8 * (3 - (pos & 3));
        u8 v;
        if (load) {
            if (user_copy_raw(&v, (const void*)ea, 1)) return -EFAULT;
            if (pos == 0) regs->gpr[rt] = 0;
            regs->gpr[rt] |= (unsigned long)v << shift;
        } else {
            v = (u8)(regs->gpr[rt] >> shift);
            if (user_copy_raw((void*)ea, &v, 1)) return -EFAULT;
        }
        if (++pos == 4) {
            pos = 0;
            rt = (rt + 1) & 31;
        }
    }
    return 0;
}

unsigned long popcount_bytes(unsigned long v) {
    unsigned long r = 0;
    for (int b = 0; b < 4; b++) r |= (unsigned long)__builtin_popcount((v >> (8 * b)) & 0xff) << (8 * b);
    return r;
}

}  // namespace

// 0 when the instruction was emulated, -EFAULT for a bad user address,
// -EINVAL when it is not one of ours.
extern "C" int user_instruction_emulate(register_frame* regs, u32 insn) {
    unsigned rd = (insn >> 21) & 31, ra = (insn >> 16) & 31, rb = (insn >> 11) & 31;
    if ((insn >> 26) != 31) return -EINVAL;
    unsigned xo = (insn >> 1) & 0x3ff;
    switch (xo) {
    case 339: {  // mfspr
        unsigned spr = spr_of(insn);
        if (spr == SPRN_PVR) {
            unsigned long pvr;
            __asm__ __volatile__("mfpvr %0" : "=r"(pvr));
            regs->gpr[rd] = pvr;
            return 0;
        }
        if (spr >= GQR0_SPR && spr < GQR0_SPR + 8) {
            unsigned n = spr - GQR0_SPR;
            // A switch between the test and the access would give the unit
            // up: the live register would then be another task's.
            preempt_guard g;
            regs->gpr[rd] = (regs->msr & MSR_FP) ? gqr_live_read(n) : current->thread.gqr[n];
            return 0;
        }
        return -EINVAL;
    }
    case 467: {  // mtspr
        unsigned spr = spr_of(insn);
        if (spr < GQR0_SPR || spr >= GQR0_SPR + 8) return -EINVAL;
        unsigned n = spr - GQR0_SPR;
        preempt_guard g;  // as for mfspr: the write must reach this task's copy
        if (regs->msr & MSR_FP)
            gqr_live_write(n, (u32)regs->gpr[rd]);
        else
            current->thread.gqr[n] = (u32)regs->gpr[rd];
        return 0;
    }
    case 758: return 0;  // dcba: a hint
    case 512: {          // mcrxr: CR field crfD = XER[0:3]
        unsigned field = (insn >> 23) & 7, shift = 4 * (7 - field);
        regs->ccr = (regs->ccr & ~(0xful << shift)) | (((regs->xer >> 28) & 0xf) << shift);
        regs->xer &= 0x0ffffffful;
        return 0;
    }
    case 597: return string_emulate(regs, insn, true, false);   // lswi
    case 533: return string_emulate(regs, insn, true, true);    // lswx
    case 725: return string_emulate(regs, insn, false, false);  // stswi
    case 661: return string_emulate(regs, insn, false, true);   // stswx
    case 122:  // popcntb rA, rS
        regs->gpr[ra] = popcount_bytes(regs->gpr[rd]);
        return 0;
    case 598:  // sync (any L): a full barrier serves every form
        __asm__ __volatile__("sync" ::: "memory");
        return 0;
    }
    if ((insn & 0x3e) == 0x1e) {  // isel rT, rA, rB, BC
        unsigned bc = (insn >> 6) & 31;
        bool bit = (regs->ccr >> (31 - bc)) & 1;
        regs->gpr[rd] = bit ? (ra ? regs->gpr[ra] : 0) : regs->gpr[rb];
        return 0;
    }
    return -EINVAL;
}
