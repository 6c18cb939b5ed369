// Paired singles: two single-precision slots per FPR, and the quantized
// loads and stores driven by GQR0-7.
#include <cmath>

#include "fpu.h"

namespace wiisim::cpu {

using namespace fp;

namespace {

inline void need_ps(Impl& c) {
    // The illegal test comes first, so with both paired mode and floating point off the
    // instruction is reported as illegal.
    if (!c.paired_enabled()) c.illegal();
    c.need_fp();
}

// Raw 64-bit patterns of both slots. p0 is the register's ordinary FPR value, p1 the second slot.
struct Pair {
    uint64_t p0, p1;
};
inline Pair get(Impl& c, unsigned r) { return {c.fpr_bits(r), c.ps1_bits(r)}; }
inline void put(Impl& c, unsigned r, Pair p) {
    c.set_fpr_bits(r, p.p0);
    c.set_ps1_bits(r, p.p1);
}

inline void finish(Impl& c, uint32_t i) {
    record_cr1(c, i);
    check_enabled(c);
}

// Both slots through one operation; slot operands chosen by the caller.
inline void two(Impl& c, uint32_t i, Op op, Pair a, Pair b, Pair cc, bool negate = false) {
    need_ps(c);
    Result r1 = arith(c, op, a.p1, b.p1, cc.p1, true, false, negate);
    Result r0 = arith(c, op, a.p0, b.p0, cc.p0, true, true, negate);
    // The old rD pair is the starting point because arith() can withhold a result: a slot without
    // write keeps its previous value while the other is still replaced.
    Pair d = get(c, rD(i));
    if (r0.write) d.p0 = r0.v;
    if (r1.write) d.p1 = r1.v;
    put(c, rD(i), d);
    finish(c, i);
}

inline Pair A(Impl& c, uint32_t i) { return get(c, rA(i)); }
inline Pair B(Impl& c, uint32_t i) { return get(c, rB(i)); }
inline Pair C(Impl& c, uint32_t i) { return get(c, rC(i)); }

}  // namespace

void op_ps_add(Impl& c, uint32_t i) { two(c, i, Op::Add, A(c, i), B(c, i), C(c, i)); }
void op_ps_sub(Impl& c, uint32_t i) { two(c, i, Op::Sub, A(c, i), B(c, i), C(c, i)); }
void op_ps_mul(Impl& c, uint32_t i) { two(c, i, Op::Mul, A(c, i), B(c, i), C(c, i)); }
void op_ps_div(Impl& c, uint32_t i) { two(c, i, Op::Div, A(c, i), B(c, i), C(c, i)); }
void op_ps_madd(Impl& c, uint32_t i) { two(c, i, Op::Madd, A(c, i), B(c, i), C(c, i)); }
void op_ps_msub(Impl& c, uint32_t i) { two(c, i, Op::Msub, A(c, i), B(c, i), C(c, i)); }
void op_ps_nmadd(Impl& c, uint32_t i) { two(c, i, Op::Madd, A(c, i), B(c, i), C(c, i), true); }
void op_ps_nmsub(Impl& c, uint32_t i) { two(c, i, Op::Msub, A(c, i), B(c, i), C(c, i), true); }
void op_ps_res(Impl& c, uint32_t i) { two(c, i, Op::Recip, A(c, i), B(c, i), C(c, i)); }
void op_ps_rsqrte(Impl& c, uint32_t i) { two(c, i, Op::Rsqrt, A(c, i), B(c, i), C(c, i)); }
void op_ps_muls0(Impl& c, uint32_t i) {
    Pair cc = C(c, i);
    two(c, i, Op::Mul, A(c, i), B(c, i), {cc.p0, cc.p0});
}
void op_ps_muls1(Impl& c, uint32_t i) {
    Pair cc = C(c, i);
    two(c, i, Op::Mul, A(c, i), B(c, i), {cc.p1, cc.p1});
}
void op_ps_madds0(Impl& c, uint32_t i) {
    // Each slot is a * c0 + b: a = {1, 2}, b = {10, 20} and c0 = 3 give {13, 26}.
    Pair cc = C(c, i);
    two(c, i, Op::Madd, A(c, i), B(c, i), {cc.p0, cc.p0});
}
void op_ps_madds1(Impl& c, uint32_t i) {
    Pair cc = C(c, i);
    two(c, i, Op::Madd, A(c, i), B(c, i), {cc.p1, cc.p1});
}

// ps_sum0: slot 0 = a0 + b1, slot 1 = c1; ps_sum1: slot 0 = c0, slot 1 = a0 + b1.
static void sum(Impl& c, uint32_t i, bool into1) {
    need_ps(c);
    Pair a = A(c, i), b = B(c, i), cc = C(c, i);
    Result r = arith(c, Op::Add, a.p0, b.p1, 0, true, true);
    Pair d = get(c, rD(i));
    // When the addition yields no result, rD is left whole, so the slot copied from C is not
    // written either. With a0 = 1, b1 = 2 and c1 = 9, ps_sum0 gives {3, 9}.
    if (r.write) {
        d = into1 ? Pair{cc.p0, r.v} : Pair{r.v, cc.p1};
    }
    put(c, rD(i), d);
    finish(c, i);
}
void op_ps_sum0(Impl& c, uint32_t i) { sum(c, i, false); }
void op_ps_sum1(Impl& c, uint32_t i) { sum(c, i, true); }

void op_ps_sel(Impl& c, uint32_t i) {
    need_ps(c);
    Pair a = A(c, i), b = B(c, i), cc = C(c, i);
    // The test works on bits: -0 counts as not negative and selects C, while a NaN of either sign
    // selects B. No arithmetic is done, so check_enabled is not called.
    auto ge = [](uint64_t x) { return !is_nan(x) && (is_zero(x) || !(x >> 63)); };
    put(c, rD(i), {ge(a.p0) ? cc.p0 : b.p0, ge(a.p1) ? cc.p1 : b.p1});
    record_cr1(c, i);
}

static void bitop(Impl& c, uint32_t i, uint64_t clear, uint64_t flip) {
    need_ps(c);
    Pair b = B(c, i);
    // clear is applied before flip, so giving the sign bit for both forces it on, as ps_nabs does;
    // flip alone inverts it.
    put(c, rD(i), {(b.p0 & ~clear) ^ flip, (b.p1 & ~clear) ^ flip});
    record_cr1(c, i);
}
constexpr uint64_t kSign = 1ull << 63;
void op_ps_mr(Impl& c, uint32_t i) { bitop(c, i, 0, 0); }
void op_ps_neg(Impl& c, uint32_t i) { bitop(c, i, 0, kSign); }
void op_ps_abs(Impl& c, uint32_t i) { bitop(c, i, kSign, 0); }
void op_ps_nabs(Impl& c, uint32_t i) { bitop(c, i, kSign, kSign); }

static void merge(Impl& c, uint32_t i, bool a1, bool b1) {
    need_ps(c);
    Pair a = A(c, i), b = B(c, i);
    // Slot 0 comes from A and slot 1 from B. With the same register for both, ps_merge10 swaps its
    // two slots.
    put(c, rD(i), {a1 ? a.p1 : a.p0, b1 ? b.p1 : b.p0});
    record_cr1(c, i);
}
void op_ps_merge00(Impl& c, uint32_t i) { merge(c, i, false, false); }
void op_ps_merge01(Impl& c, uint32_t i) { merge(c, i, false, true); }
void op_ps_merge10(Impl& c, uint32_t i) { merge(c, i, true, false); }
void op_ps_merge11(Impl& c, uint32_t i) { merge(c, i, true, true); }

static void ps_compare(Impl& c, uint32_t i, bool slot1, bool ordered) {
    need_ps(c);
    uint64_t a = slot1 ? c.ps1_bits(rA(i)) : c.fpr_bits(rA(i));
    uint64_t b = slot1 ? c.ps1_bits(rB(i)) : c.fpr_bits(rB(i));
    compare(c, a, b, rD(i) >> 2, ordered);
}
void op_ps_cmpu0(Impl& c, uint32_t i) { ps_compare(c, i, false, false); }
void op_ps_cmpo0(Impl& c, uint32_t i) { ps_compare(c, i, false, true); }
void op_ps_cmpu1(Impl& c, uint32_t i) { ps_compare(c, i, true, false); }
void op_ps_cmpo1(Impl& c, uint32_t i) { ps_compare(c, i, true, true); }

// --- quantized loads and stores ---

namespace {

inline unsigned type_size(unsigned type) {
    switch (type) {
    case 4: case 6: return 1;
    case 5: case 7: return 2;
    default: return 4;   // 0 = single float; 1-3 are reserved and act as float
    }
}
// Six-bit signed scale, -32 to 31: 0x3f becomes -1 and 0x20 becomes -32.
inline int scale_of(uint32_t s6) { return int32_t(s6 << 26) >> 26; }

uint64_t dequantize(Impl& c, uint32_t ea, unsigned type, int scale) {
    switch (type) {
    // Loading divides by 2 to the scale: an unsigned byte 0x80 with scale 7 gives 1.0, the signed
    // one -1.0. The float case ignores the scale.
    case 4: return bits(std::ldexp(double(c.read<uint8_t>(ea)), -scale));
    case 5: return bits(std::ldexp(double(c.read<uint16_t>(ea)), -scale));
    case 6: return bits(std::ldexp(double(int8_t(c.read<uint8_t>(ea))), -scale));
    case 7: return bits(std::ldexp(double(int16_t(c.read<uint16_t>(ea))), -scale));
    default: return single_to_double(c.read<uint32_t>(ea));
    }
}

// Scales, saturates to the type's range and truncates toward zero.
int64_t to_int(uint64_t v, int scale, int64_t lo, int64_t hi) {
    // NaN goes first because it fails both comparisons below and would reach the cast, which is
    // undefined for it. Its sign picks the limit.
    if (is_nan(v)) return (v >> 63) ? lo : hi;
    double d = std::ldexp(from_bits(v), scale);
    // Saturation happens on the double, since casting an out-of-range value to an integer is
    // undefined. For an unsigned byte with scale 7, 1.5 becomes 192 and 2.0 becomes 256, held at
    // 255.
    if (d <= double(lo)) return lo;
    if (d >= double(hi)) return hi;
    return int64_t(d);
}

void quantize(Impl& c, uint32_t ea, unsigned type, int scale, uint64_t v) {
    switch (type) {
    case 4: c.write<uint8_t>(ea, uint8_t(to_int(v, scale, 0, 255))); break;
    case 5: c.write<uint16_t>(ea, uint16_t(to_int(v, scale, 0, 65535))); break;
    case 6: c.write<uint8_t>(ea, uint8_t(to_int(v, scale, -128, 127))); break;
    case 7: c.write<uint16_t>(ea, uint16_t(to_int(v, scale, -32768, 32767))); break;
    default: c.write<uint32_t>(ea, double_to_single(v)); break;
    }
}

void psq_load(Impl& c, uint32_t i, uint32_t ea, bool w, unsigned q) {
    // Loads take type and scale from the upper half of the GQR, stores from the lower half, so one
    // register can describe a different format for each direction.
    uint32_t gqr = c.sprs[SPR_GQR0 + q];
    unsigned type = (gqr >> 16) & 7;
    int scale = scale_of((gqr >> 24) & 0x3f);
    uint64_t p0 = dequantize(c, ea, type, scale);
    // With w set one element is read and slot 1 becomes 1.0. Both elements are fetched before the
    // register is written, so a fault on the second leaves it as it was.
    uint64_t p1 = w ? bits(1.0) : dequantize(c, ea + type_size(type), type, scale);
    c.set_fpr_bits(rD(i), p0);
    c.set_ps1_bits(rD(i), p1);
}

void psq_store(Impl& c, uint32_t i, uint32_t ea, bool w, unsigned q) {
    uint32_t gqr = c.sprs[SPR_GQR0 + q];
    unsigned type = gqr & 7;
    int scale = scale_of((gqr >> 8) & 0x3f);
    quantize(c, ea, type, scale, c.fpr_bits(rD(i)));
    if (!w) quantize(c, ea + type_size(type), type, scale, c.ps1_bits(rD(i)));
}

inline void need_psq(Impl& c) {
    // Quantized accesses hang on the LSQE bit of HID2 and do not ask for paired_enabled().
    if (!(c.sprs[SPR_HID2] & HID2_LSQE)) c.illegal();
    c.need_fp();
}

// Only 12 bits of displacement are left, as bits 12 to 15 hold the GQR number and w: 0xff8 means
// -8.
inline int32_t d12(uint32_t i) { return int32_t(i << 20) >> 20; }

}  // namespace

void op_psq_l(Impl& c, uint32_t i) {
    need_psq(c);
    uint32_t ea = (rA(i) ? c.st.gpr[rA(i)] : 0) + d12(i);
    psq_load(c, i, ea, i & 0x8000, (i >> 12) & 7);
}
void op_psq_lu(Impl& c, uint32_t i) {
    need_psq(c);
    if (rA(i) == 0) c.illegal();
    uint32_t ea = c.st.gpr[rA(i)] + d12(i);
    psq_load(c, i, ea, i & 0x8000, (i >> 12) & 7);
    // rA moves only after the access has gone through, so a fault leaves the base ready for a
    // retry.
    c.st.gpr[rA(i)] = ea;
}
void op_psq_st(Impl& c, uint32_t i) {
    need_psq(c);
    uint32_t ea = (rA(i) ? c.st.gpr[rA(i)] : 0) + d12(i);
    psq_store(c, i, ea, i & 0x8000, (i >> 12) & 7);
}
void op_psq_stu(Impl& c, uint32_t i) {
    need_psq(c);
    if (rA(i) == 0) c.illegal();
    uint32_t ea = c.st.gpr[rA(i)] + d12(i);
    psq_store(c, i, ea, i & 0x8000, (i >> 12) & 7);
    c.st.gpr[rA(i)] = ea;
}
void op_psq_lx(Impl& c, uint32_t i) {
    need_psq(c);
    // The indexed forms carry w in bit 10 and the GQR number in bits 7 to 9, since rB and the
    // extended opcode take up the place of the displacement.
    psq_load(c, i, ea_x(c, i), i & 0x400, (i >> 7) & 7);
}
void op_psq_lux(Impl& c, uint32_t i) {
    need_psq(c);
    if (rA(i) == 0) c.illegal();
    uint32_t ea = c.st.gpr[rA(i)] + c.st.gpr[rB(i)];
    psq_load(c, i, ea, i & 0x400, (i >> 7) & 7);
    c.st.gpr[rA(i)] = ea;
}
void op_psq_stx(Impl& c, uint32_t i) {
    need_psq(c);
    psq_store(c, i, ea_x(c, i), i & 0x400, (i >> 7) & 7);
}
void op_psq_stux(Impl& c, uint32_t i) {
    need_psq(c);
    if (rA(i) == 0) c.illegal();
    uint32_t ea = c.st.gpr[rA(i)] + c.st.gpr[rB(i)];
    psq_store(c, i, ea, i & 0x400, (i >> 7) & 7);
    c.st.gpr[rA(i)] = ea;
}

}  // namespace wiisim::cpu
