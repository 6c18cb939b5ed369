// The floating-point unit: FPSCR, arithmetic, conversions, loads and stores.
#include "fpu.h"

#include <cfenv>
#include <cmath>

namespace wiisim::cpu::fp {

// Executes the floating-point instructions on the raw 64-bit images of the registers, letting the
// host do the arithmetic while the FPSCR bits are worked out here. An arithmetic handler checks
// that the unit is enabled, passes its operands to arith, and write_result then stores the value,
// copies the status to CR1 and lastly raises an enabled exception. Code that changes FPSCR
// exception or enable bits must refresh the summary bits afterwards. arith changes the host
// rounding mode and puts it back to nearest, which the integer conversion relies on. Loads and
// stores change the base register only after the access has succeeded.
uint64_t single_to_double(uint32_t s) {
    uint64_t sign = uint64_t(s >> 31) << 63;
    uint32_t exp = (s >> 23) & 0xff, frac = s & 0x7fffff;
    // Infinities and NaNs keep their fraction, moved up by 29 bits. The quiet bit goes from 22 to
    // 51, so a signalling NaN stays signalling.
    if (exp == 0xff) return sign | (0x7ffull << 52) | (uint64_t(frac) << 29);
    if (exp == 0) {
        if (frac == 0) return sign;
        int e = -126;
        // Normalises a denormal; the zero test above guarantees that the loop ends. For frac = 1
        // it shifts 23 times, leaving e = -149 and a biased exponent of 874.
        while (!(frac & 0x800000)) {
            frac <<= 1;
            --e;
        }
        return sign | (uint64_t(e + 1023) << 52) | (uint64_t(frac & 0x7fffff) << 29);
    }
    return sign | (uint64_t(exp - 127 + 1023) << 52) | (uint64_t(frac) << 29);
}

uint32_t double_to_single(uint64_t d) {
    uint32_t exp = (d >> 52) & 0x7ff;
    // Exponents above 896 (1023 - 127) fit a normal single, so the bits are just picked out,
    // dropping three exponent bits and the low 29 of the fraction. 1.0 becomes 0x3f800000. Nothing
    // is rounded or range-checked: a value that is no exact single loses those bits.
    if (exp > 896 || (d & 0x7fffffffffffffffull) == 0)
        return uint32_t((d >> 32) & 0xc0000000) | uint32_t((d >> 29) & 0x3fffffff);
    // Below the single range: denormalise, no rounding.
    uint32_t sign = uint32_t(d >> 63) << 31;
    uint64_t frac = (d & 0xfffffffffffffull) | (1ull << 52);
    int e = int(exp) - 1023;
    // For exponent 874, e is -149 and shift is 23, which leaves 1 after the final shift by 29: the
    // smallest denormal. The test for 64 is needed because a shift by the full width or more is
    // undefined in C++, and a double denormal reaches 897.
    unsigned shift = unsigned(-126 - e);
    frac = shift < 64 ? frac >> shift : 0;
    return sign | uint32_t((frac >> 29) & 0x7fffff);
}

// Recomputes VX and FEX from the other bits, so both can go back to 0. VX has to be settled first
// because FEX depends on it.
void update_summary(Impl& c) {
    uint32_t& f = c.st.fpscr;
    f = (f & VX_ALL) ? f | VX : f & ~VX;
    bool fex = ((f & VX) && (f & VE)) || ((f & OX) && (f & OE)) || ((f & UX) && (f & UE)) ||
               ((f & ZX) && (f & ZE)) || ((f & XX) && (f & XE));
    f = fex ? f | FEX : f & ~FEX;
}

void set_flags(Impl& c, uint32_t b) {
    // FX is raised only when a bit goes from 0 to 1, so this test must come before the bits are
    // merged. Setting an XX that is already set leaves FX alone.
    if (b & ~c.st.fpscr) c.st.fpscr |= FX;
    c.st.fpscr |= b;
    update_summary(c);
}

// Returns the five-bit result class: 0x10 is the class bit, then 8, 4, 2 and 1 for less, greater,
// equal and unordered. Negative zero gives 0x12 and 1.0 gives 0x04.
uint32_t classify(uint64_t d, bool single) {
    bool neg = d >> 63;
    if (is_nan(d)) return 0x11;
    if (is_inf(d)) return neg ? 0x09 : 0x05;
    if (is_zero(d)) return neg ? 0x12 : 0x02;
    // A single result is held as a double, so a value below 2^-126 counts as denormal although its
    // double exponent is normal.
    bool denorm = single ? std::fabs(from_bits(d)) < 1.17549435082228750797e-38 : ((d >> 52) & 0x7ff) == 0;
    if (denorm) return neg ? 0x18 : 0x14;
    return neg ? 0x08 : 0x04;
}

void set_fprf(Impl& c, uint64_t d, bool single) {
    c.st.fpscr = (c.st.fpscr & ~FPRF) | (classify(d, single) << 12);
}

// CR1 gets the top four FPSCR bits (FX, FEX, VX, OX), so this must run after the instruction's
// flags are final.
void record_cr1(Impl& c, uint32_t i) {
    if (rc(i)) c.set_cr_field(1, c.st.fpscr >> 28);
}

// Either FE bit enables the exception; with both clear, FEX just stays set. program() does not
// return, so callers finish their register and CR1 updates first.
void check_enabled(Impl& c) {
    if ((c.st.fpscr & FEX) && (c.st.msr & (MSR_FE0 | MSR_FE1))) c.program(0x00100000);
}

namespace {

int host_mode(uint32_t fpscr) {
    switch (fpscr & 3) {
    case 0: return FE_TONEAREST;
    case 1: return FE_TOWARDZERO;
    case 2: return FE_UPWARD;
    default: return FE_DOWNWARD;
    }
}

double host_op(Op op, double a, double b, double c) {
    // The volatile copies keep the compiler from folding the operation or merging two calls made
    // under different rounding modes.
    volatile double va = a, vb = b, vc = c;
    switch (op) {
    case Op::Add: return va + vb;
    case Op::Sub: return va - vb;
    case Op::Mul: return va * vc;
    case Op::Div: return va / vb;
    case Op::Madd: return std::fma(va, vc, vb);
    case Op::Msub: return std::fma(va, vc, -vb);
    case Op::Sqrt: return std::sqrt(vb);
    case Op::Recip: return 1.0 / vb;
    case Op::Rsqrt: return 1.0 / std::sqrt(vb);
    case Op::Round: return vb;
    }
    return 0;
}

// Clears the 29 low fraction bits that a single cannot hold.
inline uint64_t round_nan_single(uint64_t v) { return v & 0xffffffffe0000000ull; }

}  // namespace

// Handles invalid operations and NaNs first, then division by zero, and only then computes on the
// host. A Result with write false means that an enabled exception suppressed the result and the
// target register must keep its value. With set_class false, FPRF is left as it was.
Result arith(Impl& c, Op op, uint64_t a, uint64_t b, uint64_t cc, bool single, bool set_class, bool negate) {
    uint32_t& fpscr = c.st.fpscr;
    uint64_t ops[3];
    int n = 0;
    // Only operands the operation uses are examined, so a NaN in a register named by an unused
    // field has no effect. The order also sets priority: the first NaN in the order a, b, c
    // supplies the result.
    switch (op) {
    case Op::Add: case Op::Sub: case Op::Div: ops[n++] = a; ops[n++] = b; break;
    case Op::Mul: ops[n++] = a; ops[n++] = cc; break;
    case Op::Madd: case Op::Msub: ops[n++] = a; ops[n++] = b; ops[n++] = cc; break;
    default: ops[n++] = b; break;
    }
    bool nan = false, snan = false;
    uint64_t nan_src = 0;
    for (int k = 0; k < n; ++k) {
        if (is_snan(ops[k])) snan = true;
        if (is_nan(ops[k]) && !nan) {
            nan = true;
            nan_src = ops[k];
        }
    }
    uint32_t inv = snan ? uint32_t(VXSNAN) : 0u;
    // An infinite times zero product is invalid even when the addend is a NaN.
    if ((op == Op::Madd || op == Op::Msub) && !is_nan(a) && !is_nan(cc) &&
        ((is_inf(a) && is_zero(cc)) || (is_zero(a) && is_inf(cc))))
        inv |= VXIMZ;
    if (!nan) {
        bool sa = a >> 63, sb = b >> 63, sc = cc >> 63;
        switch (op) {
        case Op::Add: if (is_inf(a) && is_inf(b) && sa != sb) inv |= VXISI; break;
        case Op::Sub: if (is_inf(a) && is_inf(b) && sa == sb) inv |= VXISI; break;
        case Op::Mul:
            if ((is_inf(a) && is_zero(cc)) || (is_zero(a) && is_inf(cc))) inv |= VXIMZ;
            break;
        case Op::Div:
            if (is_zero(a) && is_zero(b)) inv |= VXZDZ;
            if (is_inf(a) && is_inf(b)) inv |= VXIDI;
            break;
        case Op::Madd: case Op::Msub:
            // The product's sign is sa != sc. Madd is invalid when an infinite addend has the
            // opposite sign, Msub when it has the same: (+inf * 1) - (+inf) sets VXISI.
            if ((is_inf(a) && is_zero(cc)) || (is_zero(a) && is_inf(cc))) inv |= VXIMZ;
            else if ((is_inf(a) || is_inf(cc)) && is_inf(b) && ((sa != sc) != sb) == (op == Op::Madd))
                inv |= VXISI;
            break;
        case Op::Sqrt: case Op::Rsqrt:
            // Negative zero is not an invalid operand; for Rsqrt it goes on to the zero-divide
            // test below.
            if (sb && !is_zero(b)) inv |= VXSQRT;
            break;
        default: break;
        }
    }
    if (inv || nan) {
        fpscr &= ~(FR | FI);
        if (inv) set_flags(c, inv);
        if (inv && (fpscr & VE)) return {0, false};
        // An operand NaN takes precedence over the default NaN, even when inf * 0 was also
        // flagged. A quiet NaN alone sets no exception flag.
        uint64_t r = nan ? quiet(nan_src) : kDefaultNaN;
        if (single) r = round_nan_single(r);
        if (set_class) set_fprf(c, r, single);
        return {r, true};
    }
    // Infinity divided by zero is an exact infinity and raises no ZX; 0 / 0 has already returned
    // as invalid. With ZE clear, the code goes on and the host produces the infinity.
    if ((op == Op::Div || op == Op::Recip || op == Op::Rsqrt) && is_zero(b) && !(op == Op::Div && is_inf(a))) {
        set_flags(c, ZX);
        if (fpscr & ZE) {
            fpscr &= ~(FR | FI);
            return {0, false};
        }
    }
    double da = from_bits(a), db = from_bits(b), dc = from_bits(cc);
    int mode = host_mode(fpscr);
    double result;
    bool inexact, overflow, underflow, rounded_up;
    if (!single) {
        // Computes twice, in the guest's mode and toward zero. If the two differ, the magnitude
        // was rounded up and FR is set. In nearest mode 1/10 rounds up and sets FR, while 1/3
        // rounds down and sets FI alone.
        std::fesetround(mode);
        std::feclearexcept(FE_ALL_EXCEPT);
        result = host_op(op, da, db, dc);
        int fl = std::fetestexcept(FE_ALL_EXCEPT);
        std::fesetround(FE_TOWARDZERO);
        double rz = host_op(op, da, db, dc);
        inexact = fl & FE_INEXACT;
        overflow = fl & FE_OVERFLOW;
        underflow = fl & FE_UNDERFLOW;
        rounded_up = inexact && bits(result) != bits(rz);
    } else {
        // Round to odd in double, then once to single: no double rounding.
        std::fesetround(FE_TOWARDZERO);
        std::feclearexcept(FE_ALL_EXCEPT);
        double t = host_op(op, da, db, dc);
        int fl1 = std::fetestexcept(FE_ALL_EXCEPT);
        if (t == 0 && !(fl1 & FE_INEXACT)) {
            // An exact zero takes its sign from the rounding mode.
            std::fesetround(mode);
            t = host_op(op, da, db, dc);
        }
        uint64_t tb = bits(t);
        // The low bit records that something was cut off. For 1 + (2^-24 + 2^-60) truncation
        // leaves 1 + 2^-24, a tie that would round to 1; with the bit set it correctly rounds to 1
        // + 2^-23. An infinity is left out because setting a fraction bit would make it a NaN.
        if ((fl1 & FE_INEXACT) && !is_inf(tb)) tb |= 1;
        volatile double odd = from_bits(tb);
        std::fesetround(mode);
        std::feclearexcept(FE_ALL_EXCEPT);
        volatile float r = float(odd);
        int fl2 = std::fetestexcept(FE_ALL_EXCEPT);
        std::fesetround(FE_TOWARDZERO);
        volatile float rz = float(odd);
        result = double(r);
        inexact = (fl1 | fl2) & FE_INEXACT;
        overflow = fl2 & FE_OVERFLOW;
        underflow = (fl2 & FE_UNDERFLOW) || ((fl1 & FE_UNDERFLOW) && inexact);
        rounded_up = inexact && float(r) != float(rz);
    }
    // The rounding mode belongs to the whole host thread, so it must be back at nearest before any
    // other code computes.
    std::fesetround(FE_TONEAREST);
    uint32_t fl = 0;
    if (overflow) fl |= OX | XX, inexact = true;
    if (underflow) fl |= UX;
    if (inexact) fl |= XX;
    // FR and FI describe the latest operation and are replaced, unlike the exception flags, which
    // accumulate.
    fpscr &= ~(FR | FI);
    if (inexact) fpscr |= FI;
    if (rounded_up) fpscr |= FR;
    if (fl) set_flags(c, fl);
    uint64_t r = bits(result);
    // The sign is flipped after rounding, so the negated forms give -(rounded a * c + b), which
    // matters in the directed modes. A NaN returned earlier and keeps its sign.
    if (negate) r ^= 1ull << 63;
    if (set_class) set_fprf(c, r, single);
    return {r, true};
}

}  // namespace wiisim::cpu::fp

namespace wiisim::cpu {

using namespace fp;

namespace {

// CR1 and the exception check happen even when the result was suppressed. In paired mode a single
// result goes to both halves of the register. check_enabled stays last because it may throw.
inline void write_result(Impl& c, uint32_t i, const Result& r, bool single) {
    if (r.write) {
        uint64_t v = r.v;
        c.set_fpr_bits(rD(i), v);
        if (single && c.paired_enabled()) c.set_ps1_bits(rD(i), v);
    }
    record_cr1(c, i);
    check_enabled(c);
}

inline void arith_insn(Impl& c, uint32_t i, Op op, bool single, bool negate = false) {
    // Comes before any state changes, so a unit-unavailable exception leaves the instruction free
    // to be run again.
    c.need_fp();
    Result r = arith(c, op, c.fpr_bits(rA(i)), c.fpr_bits(rB(i)), c.fpr_bits(rC(i)), single, true, negate);
    write_result(c, i, r, single);
}

}  // namespace

void op_fadd(Impl& c, uint32_t i) { arith_insn(c, i, Op::Add, false); }
void op_fsub(Impl& c, uint32_t i) { arith_insn(c, i, Op::Sub, false); }
void op_fmul(Impl& c, uint32_t i) { arith_insn(c, i, Op::Mul, false); }
void op_fdiv(Impl& c, uint32_t i) { arith_insn(c, i, Op::Div, false); }
void op_fmadd(Impl& c, uint32_t i) { arith_insn(c, i, Op::Madd, false); }
void op_fmsub(Impl& c, uint32_t i) { arith_insn(c, i, Op::Msub, false); }
void op_fnmadd(Impl& c, uint32_t i) { arith_insn(c, i, Op::Madd, false, true); }
void op_fnmsub(Impl& c, uint32_t i) { arith_insn(c, i, Op::Msub, false, true); }
void op_fadds(Impl& c, uint32_t i) { arith_insn(c, i, Op::Add, true); }
void op_fsubs(Impl& c, uint32_t i) { arith_insn(c, i, Op::Sub, true); }
void op_fmuls(Impl& c, uint32_t i) { arith_insn(c, i, Op::Mul, true); }
void op_fdivs(Impl& c, uint32_t i) { arith_insn(c, i, Op::Div, true); }
void op_fmadds(Impl& c, uint32_t i) { arith_insn(c, i, Op::Madd, true); }
void op_fmsubs(Impl& c, uint32_t i) { arith_insn(c, i, Op::Msub, true); }
void op_fnmadds(Impl& c, uint32_t i) { arith_insn(c, i, Op::Madd, true, true); }
void op_fnmsubs(Impl& c, uint32_t i) { arith_insn(c, i, Op::Msub, true, true); }
void op_frsp(Impl& c, uint32_t i) { arith_insn(c, i, Op::Round, true); }
void op_fres(Impl& c, uint32_t i) { arith_insn(c, i, Op::Recip, true); }
void op_frsqrte(Impl& c, uint32_t i) { arith_insn(c, i, Op::Rsqrt, false); }

void op_fsel(Impl& c, uint32_t i) {
    c.need_fp();
    uint64_t a = c.fpr_bits(rA(i));
    // Negative zero counts as greater or equal and selects frC; a NaN selects frB. No FPSCR bit
    // changes.
    bool ge = !is_nan(a) && (is_zero(a) || !(a >> 63));
    c.set_fpr_bits(rD(i), ge ? c.fpr_bits(rC(i)) : c.fpr_bits(rB(i)));
    record_cr1(c, i);
}

// Moves raw bits, so a signalling NaN passes through unchanged and sets no flag. The record form
// copies the FPSCR status left by earlier instructions.
static void move(Impl& c, uint32_t i, uint64_t v) {
    c.need_fp();
    c.set_fpr_bits(rD(i), v);
    record_cr1(c, i);
}
void op_fmr(Impl& c, uint32_t i) { move(c, i, c.fpr_bits(rB(i))); }
void op_fneg(Impl& c, uint32_t i) { move(c, i, c.fpr_bits(rB(i)) ^ (1ull << 63)); }
void op_fabs(Impl& c, uint32_t i) { move(c, i, c.fpr_bits(rB(i)) & ~(1ull << 63)); }
void op_fnabs(Impl& c, uint32_t i) { move(c, i, c.fpr_bits(rB(i)) | (1ull << 63)); }

// The result is one bit of four: 8 less, 4 greater, 2 equal, 1 unordered. It goes to the CR field
// and to FPCC, while the class bit of FPRF is kept. Both are written before an enabled exception
// is raised.
void fp::compare(Impl& c, uint64_t a, uint64_t b, unsigned crf, bool ordered) {
    uint32_t r;
    if (is_nan(a) || is_nan(b)) {
        r = 1;
        uint32_t f = 0;
        if (is_snan(a) || is_snan(b)) {
            f |= VXSNAN;
            // For a signalling NaN, an ordered compare adds VXVC only while VE is clear; for a
            // quiet NaN it sets VXVC either way.
            if (ordered && !(c.st.fpscr & VE)) f |= VXVC;
        } else if (ordered) {
            f |= VXVC;
        }
        if (f) set_flags(c, f);
    } else {
        double x = from_bits(a), y = from_bits(b);
        r = x < y ? 8 : x > y ? 4 : 2;
    }
    c.st.fpscr = (c.st.fpscr & ~FPCC) | (r << 12);
    c.set_cr_field(crf, r);
    check_enabled(c);
}

static void scalar_compare(Impl& c, uint32_t i, bool ordered) {
    c.need_fp();
    compare(c, c.fpr_bits(rA(i)), c.fpr_bits(rB(i)), rD(i) >> 2, ordered);
}
void op_fcmpu(Impl& c, uint32_t i) { scalar_compare(c, i, false); }
void op_fcmpo(Impl& c, uint32_t i) { scalar_compare(c, i, true); }

static void convert_to_int(Impl& c, uint32_t i, bool toward_zero) {
    c.need_fp();
    uint64_t b = c.fpr_bits(rB(i));
    uint32_t& fpscr = c.st.fpscr;
    fpscr &= ~(FR | FI);
    int32_t v;
    bool invalid = false;
    if (is_nan(b)) {
        set_flags(c, VXCVI | (is_snan(b) ? uint32_t(VXSNAN) : 0u));
        v = INT32_MIN;
        invalid = true;
    } else {
        double d = from_bits(b), r;
        unsigned mode = toward_zero ? 1 : (fpscr & 3);
        switch (mode) {
        case 0: r = std::nearbyint(d); break;   // host default: nearest even
        case 1: r = std::trunc(d); break;
        case 2: r = std::ceil(d); break;
        default: r = std::floor(d); break;
        }
        // The range is tested after rounding, so the mode matters: 2147483647.5 is valid toward
        // zero, but becomes 2147483648 and is invalid in nearest mode. Invalid values saturate to
        // the limit on their side.
        if (r > 2147483647.0 || r < -2147483648.0) {
            set_flags(c, VXCVI);
            v = d > 0 ? int32_t(INT32_MAX) : int32_t(INT32_MIN);
            invalid = true;
        } else {
            v = int32_t(r);
            // In nearest mode 2.5 becomes 2 with FI alone, and 3.5 becomes 4 with FR as well.
            if (r != d) {
                fpscr |= FI;
                if (std::fabs(r) > std::fabs(d)) fpscr |= FR;
                set_flags(c, XX);
            }
        }
    }
    // The high word is undefined; like the reference, sign-extend a valid
    // result and zero-extend the value for a NaN.  An
    // invalid conversion leaves the class of a quiet NaN in FPRF.
    if (invalid) fpscr = (fpscr & ~FPRF) | (0x11u << 12);
    // An invalid conversion with VE set leaves the target register untouched. Otherwise -1 is
    // stored as 64 one bits, and a NaN as 0x80000000 with a zero high word.
    if (!(invalid && (fpscr & VE))) c.set_fpr_bits(rD(i), is_nan(b) ? uint32_t(v) : uint64_t(int64_t(v)));
    record_cr1(c, i);
    check_enabled(c);
}
void op_fctiw(Impl& c, uint32_t i) { convert_to_int(c, i, false); }
void op_fctiwz(Impl& c, uint32_t i) { convert_to_int(c, i, true); }

void op_mffs(Impl& c, uint32_t i) {
    c.need_fp();
    // The register receives the FPSCR as plain bits in its low word, not as a converted number.
    c.set_fpr_bits(rD(i), c.st.fpscr);
    record_cr1(c, i);
}

// Replaces the bits selected by mask. Because the summary is recomputed before the final check,
// setting an enable bit for an exception that is already flagged can raise the program exception
// at once.
static void write_fpscr(Impl& c, uint32_t i, uint32_t value, uint32_t mask, bool single_bit = false) {
    uint32_t& f = c.st.fpscr;
    uint32_t old = f;
    mask &= ~(FEX | VX | 0x800u);   // summaries are computed; bit 20 is reserved
    f = (f & ~mask) | (value & mask);
    // mtfsb1 sets FX with a new exception bit; mtfsf and mtfsfi write FX
    // only through field 0.
    uint32_t exc = (OX | UX | ZX | XX | VX_ALL) & f & ~old;
    if (exc && single_bit) f |= FX;
    update_summary(c);
    record_cr1(c, i);
    check_enabled(c);
}

void op_mtfsf(Impl& c, uint32_t i) {
    c.need_fp();
    unsigned fm = (i >> 17) & 0xff;
    uint32_t m = 0;
    // Expands the eight mask bits to four FPSCR bits apiece, the highest bit standing for field 0:
    // fm = 0x81 gives 0xf000000f.
    for (unsigned k = 0; k < 8; ++k)
        if (fm & (0x80 >> k)) m |= 0xf0000000u >> (k * 4);
    write_fpscr(c, i, uint32_t(c.fpr_bits(rB(i))), m);
}
void op_mtfsfi(Impl& c, uint32_t i) {
    c.need_fp();
    unsigned field = rD(i) >> 2, sh = (7 - field) * 4;
    write_fpscr(c, i, ((i >> 12) & 0xf) << sh, 0xfu << sh);
}
void op_mtfsb0(Impl& c, uint32_t i) {
    c.need_fp();
    // The rD field is a bit number counted from the most significant end, so 31 selects the lowest
    // bit.
    write_fpscr(c, i, 0, 0x80000000u >> rD(i));
}
void op_mtfsb1(Impl& c, uint32_t i) {
    c.need_fp();
    write_fpscr(c, i, 0xffffffffu, 0x80000000u >> rD(i), true);
}
void op_mcrfs(Impl& c, uint32_t i) {
    c.need_fp();
    unsigned src = rA(i) >> 2, sh = (7 - src) * 4;
    c.set_cr_field(rD(i) >> 2, c.st.fpscr >> sh);
    // Clears only exception bits within the copied field; enables, rounding mode and result class
    // survive. FEX and VX are not cleared directly but follow from the bits that remain.
    uint32_t clear = (FX | OX | UX | ZX | XX | VX_ALL) & (0xfu << sh);
    c.st.fpscr &= ~clear;
    update_summary(c);
}

// --- loads and stores ---

namespace {

inline uint32_t fp_ea(Impl& c, uint32_t i, bool indexed, bool update) {
    c.need_fp();
    // In the non-update forms rA = 0 means the value zero, not r0, and the update forms reject it
    // as illegal. The sum wraps at 32 bits: a base of 0 with displacement -4 gives 0xfffffffc.
    uint32_t base = (rA(i) || update) ? c.st.gpr[rA(i)] : 0;
    if (update && rA(i) == 0) c.illegal();
    uint32_t ea = base + (indexed ? c.st.gpr[rB(i)] : uint32_t(simm(i)));
    // Doubles need only word alignment too, so a double at an address ending in 4 is accepted.
    if (ea & 3) alignment(c, i, ea);
    return ea;
}

// Called after the memory access, which may throw Abort. The base register then still has its old
// value and the instruction can be restarted.
inline void finish_update(Impl& c, uint32_t i, bool update, uint32_t ea) {
    if (update) c.st.gpr[rA(i)] = ea;
}

inline void load_single(Impl& c, uint32_t i, bool indexed, bool update) {
    uint32_t ea = fp_ea(c, i, indexed, update);
    uint64_t v = single_to_double(c.read<uint32_t>(ea));
    c.set_fpr_bits(rD(i), v);
    // In paired mode the loaded single fills both halves; load_double leaves the second half
    // alone.
    if (c.paired_enabled()) c.set_ps1_bits(rD(i), v);
    finish_update(c, i, update, ea);
}
inline void load_double(Impl& c, uint32_t i, bool indexed, bool update) {
    uint32_t ea = fp_ea(c, i, indexed, update);
    c.set_fpr_bits(rD(i), c.read<uint64_t>(ea));
    finish_update(c, i, update, ea);
}
inline void store_single(Impl& c, uint32_t i, bool indexed, bool update) {
    uint32_t ea = fp_ea(c, i, indexed, update);
    // The value is narrowed without rounding or flags, so code that wants a rounded single has to
    // run frsp first.
    c.write<uint32_t>(ea, double_to_single(c.fpr_bits(rD(i))));
    finish_update(c, i, update, ea);
}
inline void store_double(Impl& c, uint32_t i, bool indexed, bool update) {
    uint32_t ea = fp_ea(c, i, indexed, update);
    c.write<uint64_t>(ea, c.fpr_bits(rD(i)));
    finish_update(c, i, update, ea);
}

}  // namespace

void op_lfs(Impl& c, uint32_t i) { load_single(c, i, false, false); }
void op_lfsu(Impl& c, uint32_t i) { load_single(c, i, false, true); }
void op_lfsx(Impl& c, uint32_t i) { load_single(c, i, true, false); }
void op_lfsux(Impl& c, uint32_t i) { load_single(c, i, true, true); }
void op_lfd(Impl& c, uint32_t i) { load_double(c, i, false, false); }
void op_lfdu(Impl& c, uint32_t i) { load_double(c, i, false, true); }
void op_lfdx(Impl& c, uint32_t i) { load_double(c, i, true, false); }
void op_lfdux(Impl& c, uint32_t i) { load_double(c, i, true, true); }
void op_stfs(Impl& c, uint32_t i) { store_single(c, i, false, false); }
void op_stfsu(Impl& c, uint32_t i) { store_single(c, i, false, true); }
void op_stfsx(Impl& c, uint32_t i) { store_single(c, i, true, false); }
void op_stfsux(Impl& c, uint32_t i) { store_single(c, i, true, true); }
void op_stfd(Impl& c, uint32_t i) { store_double(c, i, false, false); }
void op_stfdu(Impl& c, uint32_t i) { store_double(c, i, false, true); }
void op_stfdx(Impl& c, uint32_t i) { store_double(c, i, true, false); }
void op_stfdux(Impl& c, uint32_t i) { store_double(c, i, true, true); }
// Stores the low word of the register unconverted, which is where fctiw and fctiwz leave their
// integer.
void op_stfiwx(Impl& c, uint32_t i) {
    uint32_t ea = fp_ea(c, i, true, false);
    c.write<uint32_t>(ea, uint32_t(c.fpr_bits(rD(i))));
}

}  // namespace wiisim::cpu
