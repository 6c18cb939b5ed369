// Instruction handlers and the field extractors they share.
#pragma once

#include "cpu_impl.h"

namespace wiisim::cpu {

// PowerPC counts bits from the most significant end, so the field at bits 6-10 is reached with a
// shift of 21.
inline unsigned rD(uint32_t i) { return (i >> 21) & 31; }
inline unsigned rA(uint32_t i) { return (i >> 16) & 31; }
inline unsigned rB(uint32_t i) { return (i >> 11) & 31; }
inline unsigned rC(uint32_t i) { return (i >> 6) & 31; }
// The cast to int16_t sign-extends: 0xffff becomes -1.
inline int32_t simm(uint32_t i) { return int16_t(i & 0xffff); }
inline uint32_t uimm(uint32_t i) { return i & 0xffff; }
inline bool rc(uint32_t i) { return i & 1; }
inline bool oe(uint32_t i) { return i & 0x400; }

struct Sum {
    uint32_t v;
    bool ca, ov;
};

// a + b + cin with carry out and signed overflow.
inline Sum add3(uint32_t a, uint32_t b, uint32_t cin) {
    // The 64-bit sum keeps the carry in bit 32. Overflow means both operands have a sign that
    // differs from the result's: 0x7fffffff + 1 gives ov without ca, while 0xffffffff + 1 gives ca
    // without ov.
    uint64_t s = uint64_t(a) + b + cin;
    uint32_t r = uint32_t(s);
    return {r, bool(s >> 32), bool(((a ^ r) & (b ^ r)) >> 31)};
}

// `n` must be below 32; 0 is split off because v >> 32 would be undefined.
inline uint32_t rotl(uint32_t v, unsigned n) { return n ? (v << n) | (v >> (32 - n)) : v; }

// Bits mb to me, counted from the most significant, both at most 31. mb 24, me 31 gives 0xff. When
// mb is greater than me the mask wraps round: mb 28, me 3 gives 0xf000000f.
inline uint32_t mask(unsigned mb, unsigned me) {
    uint32_t a = 0xffffffffu >> mb, b = 0xffffffffu << (31 - me);
    return mb <= me ? a & b : a | b;
}

// Result in CR field layout: 8 is less, 4 greater, 2 equal. The lowest bit, summary overflow, is
// left 0 here.
inline uint32_t compare(int32_t a, int32_t b) { return a < b ? 8 : a > b ? 4 : 2; }
inline uint32_t compare_u(uint32_t a, uint32_t b) { return a < b ? 8 : a > b ? 4 : 2; }

inline bool cr_bit(Impl& c, unsigned b) { return (c.st.cr >> (31 - b)) & 1; }

// BO rules: decrement CTR unless BO[2], test CTR, test the CR bit unless BO[0].
inline bool branch_condition(Impl& c, unsigned bo, unsigned bi, bool use_ctr) {
    // CTR is decremented even when the CR test then fails, so this must run once per executed
    // branch. For bo 16 a CTR of 1 drops to 0 and the branch is not taken; a CTR of 0 wraps to
    // 0xffffffff and it is. With bo 18 the CTR test is reversed.
    bool ctr_ok = true;
    if (use_ctr && !(bo & 4)) {
        --c.st.ctr;
        ctr_ok = (c.st.ctr != 0) != bool(bo & 2);
    }
    bool cond_ok = (bo & 16) || cr_bit(c, bi) == bool(bo & 8);
    return ctr_ok && cond_ok;
}

// The single list of handler names. Expanding it with another macro yields matching code for each
// entry, as the declarations below do, so a name added here also needs an op_ function defined.
#define WIISIM_OPS(X)                                                                              \
    X(illegal) X(twi) X(tw) X(mulli) X(subfic) X(cmpli) X(cmpi) X(addic) X(addic_rc) X(addi)        \
    X(addis) X(bc) X(sc) X(b) X(mcrf) X(bclr) X(bcctr) X(rfi) X(isync) X(crop)                      \
    X(rlwimi) X(rlwinm) X(rlwnm) X(ori) X(oris) X(xori) X(xoris) X(andi_rc) X(andis_rc)            \
    X(cmp) X(cmpl) X(subfc) X(addc) X(mulhwu) X(mulhw) X(mfcr) X(slw) X(cntlzw) X(and_) X(subf)   \
    X(andc) X(mfmsr) X(neg) X(nor) X(subfe) X(adde) X(mtcrf) X(mtmsr) X(subfze) X(addze)         \
    X(mtsr) X(subfme) X(addme) X(mullw) X(mtsrin) X(add) X(eqv) X(tlbie) X(xor_) X(mfspr)         \
    X(mftb) X(orc) X(or_) X(divwu) X(mtspr) X(nand) X(divw) X(mcrxr) X(srw) X(tlbsync) X(mfsr)    \
    X(sync) X(mfsrin) X(sraw) X(srawi) X(eieio) X(extsh) X(extsb)                                  \
    X(lwz) X(lwzu) X(lbz) X(lbzu) X(stw) X(stwu) X(stb) X(stbu) X(lhz) X(lhzu) X(lha) X(lhau)      \
    X(sth) X(sthu) X(lmw) X(stmw) X(lwzx) X(lwzux) X(lbzx) X(lbzux) X(stwx) X(stwux) X(stbx)       \
    X(stbux) X(lhzx) X(lhzux) X(lhax) X(lhaux) X(sthx) X(sthux) X(lwarx) X(stwcx) X(lwbrx)         \
    X(stwbrx) X(lhbrx) X(sthbrx) X(lswi) X(lswx) X(stswi) X(stswx) X(eciwx) X(ecowx)               \
    X(dcbst) X(dcbf) X(dcbt) X(dcbtst) X(dcbi) X(icbi) X(dcbz) X(dcbz_l)                          \
    X(lfs) X(lfsu) X(lfd) X(lfdu) X(stfs) X(stfsu) X(stfd) X(stfdu) X(lfsx) X(lfsux) X(lfdx)       \
    X(lfdux) X(stfsx) X(stfsux) X(stfdx) X(stfdux) X(stfiwx)                                       \
    X(fcmpu) X(fcmpo) X(frsp) X(fctiw) X(fctiwz) X(fdiv) X(fsub) X(fadd) X(fsel) X(fmul)           \
    X(frsqrte) X(fmsub) X(fmadd) X(fnmsub) X(fnmadd) X(mtfsb1) X(mtfsb0) X(fneg) X(mcrfs) X(fmr)   \
    X(mtfsfi) X(fnabs) X(fabs) X(mffs) X(mtfsf) X(fdivs) X(fsubs) X(fadds) X(fres) X(fmuls)        \
    X(fmsubs) X(fmadds) X(fnmsubs) X(fnmadds)                                                      \
    X(psq_l) X(psq_lu) X(psq_st) X(psq_stu) X(psq_lx) X(psq_lux) X(psq_stx) X(psq_stux)            \
    X(ps_sum0) X(ps_sum1) X(ps_muls0) X(ps_muls1) X(ps_madds0) X(ps_madds1) X(ps_div) X(ps_sub)    \
    X(ps_add) X(ps_sel) X(ps_res) X(ps_mul) X(ps_rsqrte) X(ps_msub) X(ps_madd) X(ps_nmsub)         \
    X(ps_nmadd) X(ps_cmpu0) X(ps_cmpo0) X(ps_cmpu1) X(ps_cmpo1) X(ps_neg) X(ps_mr) X(ps_nabs)      \
    X(ps_abs) X(ps_merge00) X(ps_merge01) X(ps_merge10) X(ps_merge11)

#define WIISIM_DECLARE_OP(name) void op_##name(Impl& c, uint32_t i);
WIISIM_OPS(WIISIM_DECLARE_OP)
#undef WIISIM_DECLARE_OP

// Effective address of a D-form and an X-form access.
inline uint32_t ea_d(Impl& c, uint32_t i) { return (rA(i) ? c.st.gpr[rA(i)] : 0) + simm(i); }
// An rA field of 0 means the value zero, not the contents of r0; rB has no such exception. The sum
// wraps at 32 bits.
inline uint32_t ea_x(Impl& c, uint32_t i) { return (rA(i) ? c.st.gpr[rA(i)] : 0) + c.st.gpr[rB(i)]; }

// Alignment exception for the instruction `i` at effective address `ea`.
[[noreturn]] void alignment(Impl& c, uint32_t i, uint32_t ea);

}  // namespace wiisim::cpu
