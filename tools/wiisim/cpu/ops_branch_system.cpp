// Branches, condition-register operations and the supervisor instructions.
#include "ops.h"

namespace wiisim::cpu {

namespace {

// Handlers call this before touching any state and carry straight on afterwards, so they count on
// privileged() not returning here.
inline void supervisor(Impl& c) {
    if (c.st.msr & MSR_PR) c.privileged();
}

// The instruction holds the register number as two five-bit halves in swapped order, the low half
// in the higher bits. With 12 in the field at bit 16 and 8 in the field at bit 11 the result is 12
// | 8 << 5 = 268.
inline unsigned spr_number(uint32_t i) { return ((i >> 16) & 31) | (((i >> 11) & 31) << 5); }

}  // namespace

void op_b(Impl& c, uint32_t i) {
    // The shift runs before the mask: shifting up by 6 drops the opcode, and the signed shift back
    // extends the sign. For 0x4bfffffc this gives -4, a branch one instruction back.
    int32_t li = int32_t(i << 6) >> 6 & ~3;
    uint32_t target = (i & 2) ? uint32_t(li) : c.ip + li;
    if (i & 1) c.st.lr = c.ip + 4;
    c.st.pc = target;
    c.branch_executed = true;
    // "b ." can only be left through an interrupt: the run loop lets it
    // spin to the next event at once (same instruction count and timing).
    if (target == c.ip && !(i & 1) && !c.slow_mode) {
        c.spinning = true;
        c.attention();
    }
}

void op_bc(Impl& c, uint32_t i) {
    bool take = branch_condition(c, rD(i), rA(i), true);
    uint32_t target = (i & 2) ? uint32_t(int16_t(i & 0xfffc)) : c.ip + int16_t(i & 0xfffc);
    // LR is written whether or not the branch is taken. When it is not, st.pc keeps the value it
    // had on entry.
    if (i & 1) c.st.lr = c.ip + 4;
    if (take) c.st.pc = target;
    c.branch_executed = true;
}

void op_bclr(Impl& c, uint32_t i) {
    // The target is taken before LR is overwritten below; otherwise the linking form would jump to
    // its own return address.
    uint32_t target = c.st.lr & ~3u;
    bool take = branch_condition(c, rD(i), rA(i), true);
    if (i & 1) c.st.lr = c.ip + 4;
    if (take) c.st.pc = target;
    c.branch_executed = true;
}

void op_bcctr(Impl& c, uint32_t i) {
    if (!(rD(i) & 4)) c.illegal();   // decrementing CTR while branching to it is invalid
    bool take = branch_condition(c, rD(i), rA(i), false);
    uint32_t target = c.st.ctr & ~3u;
    if (i & 1) c.st.lr = c.ip + 4;
    if (take) c.st.pc = target;
    c.branch_executed = true;
}

void op_sc(Impl& c, uint32_t) { c.enter(0xc00, c.st.pc, 0); }

void op_rfi(Impl& c, uint32_t) {
    supervisor(c);
    uint32_t srr1 = c.sprs[SPR_SRR1];
    c.set_msr((c.st.msr & ~RFI_MSR_MASK) | (srr1 & RFI_MSR_MASK));
    c.st.pc = c.sprs[SPR_SRR0] & ~3u;
    c.branch_executed = true;
}

void op_isync(Impl&, uint32_t) {}
void op_sync(Impl&, uint32_t) {}
void op_eieio(Impl&, uint32_t) {}

void op_crop(Impl& c, uint32_t i) {
    bool a = cr_bit(c, rA(i)), b = cr_bit(c, rB(i)), r;
    switch ((i >> 1) & 0x3ff) {
    case 257: r = a && b; break;      // crand
    case 129: r = a && !b; break;     // crandc
    case 289: r = a == b; break;      // creqv
    case 225: r = !(a && b); break;   // crnand
    case 33: r = !(a || b); break;    // crnor
    case 449: r = a || b; break;      // cror
    case 417: r = a || !b; break;     // crorc
    default: r = a != b; break;       // crxor
    }
    // Condition bits are numbered from the most significant end, so bit 2 is cleared and set
    // through 1 << 29.
    unsigned d = 31 - rD(i);
    c.st.cr = (c.st.cr & ~(1u << d)) | (uint32_t(r) << d);
}

void op_mcrf(Impl& c, uint32_t i) {
    // Field 0 is the top nibble: source field 2 is shifted down by 20. Higher fields stay above
    // the low four bits, so set_cr_field has to use only those four.
    c.set_cr_field(rD(i) >> 2, c.st.cr >> ((7 - (rA(i) >> 2)) * 4));
}

void op_mfcr(Impl& c, uint32_t i) {
    c.st.gpr[rD(i)] = c.st.cr;
}

void op_mtcrf(Impl& c, uint32_t i) {
    unsigned fxm = (i >> 12) & 0xff;
    uint32_t m = 0;
    for (unsigned f = 0; f < 8; ++f)
        if (fxm & (0x80 >> f)) m |= 0xf0000000u >> (f * 4);
    c.st.cr = (c.st.cr & ~m) | (c.st.gpr[rD(i)] & m);
}

void op_mcrxr(Impl& c, uint32_t i) {
    c.set_cr_field(rD(i) >> 2, c.st.xer >> 28);
    c.st.xer &= 0x0fffffff;
}

void op_mfmsr(Impl& c, uint32_t i) {
    supervisor(c);
    c.st.gpr[rD(i)] = c.st.msr;
}

void op_mtmsr(Impl& c, uint32_t i) {
    supervisor(c);
    c.set_msr(c.st.gpr[rD(i)]);
}

// Both copies must match before the flush is skipped. If st.sr already holds v but synced_sr does
// not, flush_segment still runs.
static void set_sr(Impl& c, unsigned n, uint32_t v) {
    // Rewriting the value a segment has changes no translation.
    if (c.st.sr[n] == v && c.synced_sr[n] == v) return;
    c.st.sr[n] = v;
    c.synced_sr[n] = v;
    c.flush_segment(n);
}

void op_mtsr(Impl& c, uint32_t i) {
    supervisor(c);
    set_sr(c, rA(i) & 15, c.st.gpr[rD(i)]);
}
void op_mtsrin(Impl& c, uint32_t i) {
    supervisor(c);
    set_sr(c, c.st.gpr[rB(i)] >> 28, c.st.gpr[rD(i)]);
}
void op_mfsr(Impl& c, uint32_t i) {
    supervisor(c);
    c.st.gpr[rD(i)] = c.st.sr[rA(i) & 15];
}
void op_mfsrin(Impl& c, uint32_t i) {
    supervisor(c);
    c.st.gpr[rD(i)] = c.st.sr[c.st.gpr[rB(i)] >> 28];
}

// User mode reaches XER, LR, CTR, the time base and the user performance
// monitor views; every other number with the high bit of its low half clear
// is undefined.
static bool user_spr(unsigned n, bool write) {
    if (n == SPR_XER || n == SPR_LR || n == SPR_CTR) return true;
    if (write) return false;
    return n == SPR_TBL_R || n == SPR_TBU_R || (n >= 936 && n <= 943);
}

void op_mfspr(Impl& c, uint32_t i) {
    unsigned n = spr_number(i);
    // In user mode bit 0x10 of the number decides which exception comes: 26 has it set and is
    // privileged, while 2 lacks it, is not in user_spr and is illegal. Outside user mode the
    // number goes to c.mfspr unchecked.
    if (c.st.msr & MSR_PR) {
        if (n & 0x10) c.privileged();
        if (!user_spr(n, false)) c.illegal();
    }
    c.st.gpr[rD(i)] = c.mfspr(n);
}

void op_mtspr(Impl& c, uint32_t i) {
    unsigned n = spr_number(i);
    if (c.st.msr & MSR_PR) {
        if (n & 0x10) c.privileged();
        if (!user_spr(n, true)) c.illegal();
    }
    c.mtspr(n, c.st.gpr[rD(i)]);
}

void op_mftb(Impl& c, uint32_t i) {
    unsigned n = spr_number(i);
    if (n != SPR_TBL_R && n != SPR_TBU_R) c.illegal();
    c.st.gpr[rD(i)] = c.mfspr(n);
}

void op_tlbie(Impl& c, uint32_t i) {
    supervisor(c);
    c.tlbie(c.st.gpr[rB(i)]);
}

void op_tlbsync(Impl& c, uint32_t) {
    supervisor(c);
}

}  // namespace wiisim::cpu
