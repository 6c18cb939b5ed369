// Integer arithmetic, logic, rotates, compares and traps.
#include "ops.h"

namespace wiisim::cpu {

namespace {

inline uint32_t ca(Impl& c) { return (c.st.xer >> 29) & 1; }
inline void set_ca(Impl& c, bool v) { c.st.xer = v ? c.st.xer | XER_CA : c.st.xer & ~XER_CA; }
// SO is sticky: an overflow sets it together with OV, and clearing OV leaves SO alone.
inline void set_ov(Impl& c, bool v) { c.st.xer = v ? c.st.xer | XER_OV | XER_SO : c.st.xer & ~XER_OV; }

// Common tail of the XO-form arithmetic: result, optional CA, OE and Rc.
inline void finish(Impl& c, uint32_t i, const Sum& s, bool with_ca) {
    // The sum was computed before the call, so rD may be one of the sources. OV and SO are settled
    // before record(), because CR0 takes a copy of SO.
    c.st.gpr[rD(i)] = s.v;
    if (with_ca) set_ca(c, s.ca);
    if (oe(i)) set_ov(c, s.ov);
    if (rc(i)) c.record(s.v);
}

// Logical, shift and rotate forms have source and destination swapped against arithmetic ones: the
// source register sits in the rD field and the result goes to rA.
inline void logical(Impl& c, uint32_t i, uint32_t v) {
    c.st.gpr[rA(i)] = v;
    if (rc(i)) c.record(v);
}

// Any one selected condition is enough. With a = 0xffffffff and b = 1, bit 16 traps because -1 < 1
// and bit 1 traps because the unsigned value is larger, while bit 8 does not. With to = 31 the
// trap is unconditional; with 0 it never fires.
inline void trap_if(Impl& c, unsigned to, uint32_t a, uint32_t b) {
    int32_t sa = int32_t(a), sb = int32_t(b);
    if (((to & 16) && sa < sb) || ((to & 8) && sa > sb) || ((to & 4) && a == b) ||
        ((to & 2) && a < b) || ((to & 1) && a > b))
        c.program(0x00020000);
}

}  // namespace

void op_illegal(Impl& c, uint32_t) { c.illegal(); }

void op_twi(Impl& c, uint32_t i) { trap_if(c, rD(i), c.st.gpr[rA(i)], uint32_t(simm(i))); }
void op_tw(Impl& c, uint32_t i) { trap_if(c, rD(i), c.st.gpr[rA(i)], c.st.gpr[rB(i)]); }

void op_mulli(Impl& c, uint32_t i) {
    c.st.gpr[rD(i)] = c.st.gpr[rA(i)] * uint32_t(simm(i));
}
void op_subfic(Impl& c, uint32_t i) {
    // Subtraction is ~a + b + 1, so CA means no borrow. For 5 - 3 the sum carries out and CA is 1;
    // for 3 - 5 the result is 0xfffffffe and CA is 0.
    Sum s = add3(~c.st.gpr[rA(i)], uint32_t(simm(i)), 1);
    c.st.gpr[rD(i)] = s.v;
    set_ca(c, s.ca);
}
void op_addic(Impl& c, uint32_t i) {
    Sum s = add3(c.st.gpr[rA(i)], uint32_t(simm(i)), 0);
    c.st.gpr[rD(i)] = s.v;
    set_ca(c, s.ca);
}
void op_addic_rc(Impl& c, uint32_t i) {
    Sum s = add3(c.st.gpr[rA(i)], uint32_t(simm(i)), 0);
    c.st.gpr[rD(i)] = s.v;
    set_ca(c, s.ca);
    c.record(s.v);
}
void op_addi(Impl& c, uint32_t i) {
    // A zero rA field means the constant 0, not register 0, which is how small constants are
    // loaded.
    c.st.gpr[rD(i)] = (rA(i) ? c.st.gpr[rA(i)] : 0) + simm(i);
}
void op_addis(Impl& c, uint32_t i) {
    c.st.gpr[rD(i)] = (rA(i) ? c.st.gpr[rA(i)] : 0) + (i << 16);
}

void op_cmpi(Impl& c, uint32_t i) {
    // The result goes to the field picked by the upper three bits of rD, and SO from XER fills its
    // lowest bit.
    c.set_cr_field(rD(i) >> 2, compare(int32_t(c.st.gpr[rA(i)]), simm(i)) | (c.st.xer >> 31));
}
void op_cmpli(Impl& c, uint32_t i) {
    c.set_cr_field(rD(i) >> 2, compare_u(c.st.gpr[rA(i)], uimm(i)) | (c.st.xer >> 31));
}
void op_cmp(Impl& c, uint32_t i) {
    c.set_cr_field(rD(i) >> 2, compare(int32_t(c.st.gpr[rA(i)]), int32_t(c.st.gpr[rB(i)])) | (c.st.xer >> 31));
}
void op_cmpl(Impl& c, uint32_t i) {
    c.set_cr_field(rD(i) >> 2, compare_u(c.st.gpr[rA(i)], c.st.gpr[rB(i)]) | (c.st.xer >> 31));
}

void op_rlwimi(Impl& c, uint32_t i) {
    // Bits inside the mask come from the rotated source, the rest stay as they were in rA. With a
    // rotate of 8 and mask bits 16 to 23, source 0x000000ab and old 0x11223344 give 0x1122ab44.
    uint32_t m = mask((i >> 6) & 31, (i >> 1) & 31);
    uint32_t r = rotl(c.st.gpr[rD(i)], rB(i));
    logical(c, i, (r & m) | (c.st.gpr[rA(i)] & ~m));
}
void op_rlwinm(Impl& c, uint32_t i) {
    logical(c, i, rotl(c.st.gpr[rD(i)], rB(i)) & mask((i >> 6) & 31, (i >> 1) & 31));
}
void op_rlwnm(Impl& c, uint32_t i) {
    logical(c, i, rotl(c.st.gpr[rD(i)], c.st.gpr[rB(i)] & 31) & mask((i >> 6) & 31, (i >> 1) & 31));
}

void op_ori(Impl& c, uint32_t i) { c.st.gpr[rA(i)] = c.st.gpr[rD(i)] | uimm(i); }
void op_oris(Impl& c, uint32_t i) { c.st.gpr[rA(i)] = c.st.gpr[rD(i)] | (i << 16); }
void op_xori(Impl& c, uint32_t i) { c.st.gpr[rA(i)] = c.st.gpr[rD(i)] ^ uimm(i); }
void op_xoris(Impl& c, uint32_t i) { c.st.gpr[rA(i)] = c.st.gpr[rD(i)] ^ (i << 16); }
void op_andi_rc(Impl& c, uint32_t i) {
    uint32_t v = c.st.gpr[rD(i)] & uimm(i);
    c.st.gpr[rA(i)] = v;
    c.record(v);
}
void op_andis_rc(Impl& c, uint32_t i) {
    uint32_t v = c.st.gpr[rD(i)] & (i << 16);
    c.st.gpr[rA(i)] = v;
    c.record(v);
}

void op_add(Impl& c, uint32_t i) { finish(c, i, add3(c.st.gpr[rA(i)], c.st.gpr[rB(i)], 0), false); }
void op_addc(Impl& c, uint32_t i) { finish(c, i, add3(c.st.gpr[rA(i)], c.st.gpr[rB(i)], 0), true); }
void op_adde(Impl& c, uint32_t i) { finish(c, i, add3(c.st.gpr[rA(i)], c.st.gpr[rB(i)], ca(c)), true); }
void op_addme(Impl& c, uint32_t i) { finish(c, i, add3(c.st.gpr[rA(i)], 0xffffffffu, ca(c)), true); }
void op_addze(Impl& c, uint32_t i) { finish(c, i, add3(c.st.gpr[rA(i)], 0, ca(c)), true); }
void op_subf(Impl& c, uint32_t i) { finish(c, i, add3(~c.st.gpr[rA(i)], c.st.gpr[rB(i)], 1), false); }
void op_subfc(Impl& c, uint32_t i) { finish(c, i, add3(~c.st.gpr[rA(i)], c.st.gpr[rB(i)], 1), true); }
void op_subfe(Impl& c, uint32_t i) { finish(c, i, add3(~c.st.gpr[rA(i)], c.st.gpr[rB(i)], ca(c)), true); }
void op_subfme(Impl& c, uint32_t i) { finish(c, i, add3(~c.st.gpr[rA(i)], 0xffffffffu, ca(c)), true); }
void op_subfze(Impl& c, uint32_t i) { finish(c, i, add3(~c.st.gpr[rA(i)], 0, ca(c)), true); }
void op_neg(Impl& c, uint32_t i) {
    uint32_t a = c.st.gpr[rA(i)];
    finish(c, i, Sum{uint32_t(0) - a, false, a == 0x80000000}, false);
}

void op_mullw(Impl& c, uint32_t i) {
    int64_t p = int64_t(int32_t(c.st.gpr[rA(i)])) * int32_t(c.st.gpr[rB(i)]);
    // Overflow means the full product does not fit in 32 signed bits: 0x10000 squared leaves 0 in
    // rD, with OV set if OE asks for it.
    finish(c, i, Sum{uint32_t(p), false, p != int64_t(int32_t(p))}, false);
}
void op_mulhw(Impl& c, uint32_t i) {
    int64_t p = int64_t(int32_t(c.st.gpr[rA(i)])) * int32_t(c.st.gpr[rB(i)]);
    c.st.gpr[rD(i)] = uint32_t(uint64_t(p) >> 32);
    if (rc(i)) c.record(c.st.gpr[rD(i)]);
}
void op_mulhwu(Impl& c, uint32_t i) {
    uint64_t p = uint64_t(c.st.gpr[rA(i)]) * c.st.gpr[rB(i)];
    c.st.gpr[rD(i)] = uint32_t(p >> 32);
    if (rc(i)) c.record(c.st.gpr[rD(i)]);
}
void op_divw(Impl& c, uint32_t i) {
    int32_t a = int32_t(c.st.gpr[rA(i)]), b = int32_t(c.st.gpr[rB(i)]);
    // Both cases are undefined for the C++ division below, so they must be caught first. 7 / 0
    // leaves 0, and INT32_MIN / -1 leaves 0xffffffff.
    if (b == 0 || (a == INT32_MIN && b == -1)) {
        // Undefined quotient: what the processor leaves is the sign fill.
        finish(c, i, Sum{a < 0 ? 0xffffffffu : 0u, false, true}, false);
        return;
    }
    finish(c, i, Sum{uint32_t(a / b), false, false}, false);
}
void op_divwu(Impl& c, uint32_t i) {
    uint32_t a = c.st.gpr[rA(i)], b = c.st.gpr[rB(i)];
    if (b == 0) {
        finish(c, i, Sum{0, false, true}, false);
        return;
    }
    finish(c, i, Sum{a / b, false, false}, false);
}

void op_and_(Impl& c, uint32_t i) { logical(c, i, c.st.gpr[rD(i)] & c.st.gpr[rB(i)]); }
void op_andc(Impl& c, uint32_t i) { logical(c, i, c.st.gpr[rD(i)] & ~c.st.gpr[rB(i)]); }
void op_or_(Impl& c, uint32_t i) { logical(c, i, c.st.gpr[rD(i)] | c.st.gpr[rB(i)]); }
void op_orc(Impl& c, uint32_t i) { logical(c, i, c.st.gpr[rD(i)] | ~c.st.gpr[rB(i)]); }
void op_xor_(Impl& c, uint32_t i) { logical(c, i, c.st.gpr[rD(i)] ^ c.st.gpr[rB(i)]); }
void op_nor(Impl& c, uint32_t i) { logical(c, i, ~(c.st.gpr[rD(i)] | c.st.gpr[rB(i)])); }
void op_nand(Impl& c, uint32_t i) { logical(c, i, ~(c.st.gpr[rD(i)] & c.st.gpr[rB(i)])); }
void op_eqv(Impl& c, uint32_t i) { logical(c, i, ~(c.st.gpr[rD(i)] ^ c.st.gpr[rB(i)])); }
void op_extsb(Impl& c, uint32_t i) { logical(c, i, uint32_t(int32_t(int8_t(c.st.gpr[rD(i)])))); }
void op_extsh(Impl& c, uint32_t i) { logical(c, i, uint32_t(int32_t(int16_t(c.st.gpr[rD(i)])))); }
void op_cntlzw(Impl& c, uint32_t i) {
    uint32_t v = c.st.gpr[rD(i)];
    // __builtin_clz is undefined for 0, where the answer has to be 32.
    logical(c, i, v ? __builtin_clz(v) : 32);
}

void op_slw(Impl& c, uint32_t i) {
    // Six bits of the count matter: 33 clears the result, while 64 masks to 0 and leaves the value
    // as is. The test also avoids a C++ shift by 32 or more, which is undefined.
    uint32_t n = c.st.gpr[rB(i)] & 63;
    logical(c, i, n >= 32 ? 0 : c.st.gpr[rD(i)] << n);
}
void op_srw(Impl& c, uint32_t i) {
    uint32_t n = c.st.gpr[rB(i)] & 63;
    logical(c, i, n >= 32 ? 0 : c.st.gpr[rD(i)] >> n);
}
static void shift_right_algebraic(Impl& c, uint32_t i, uint32_t n) {
    int32_t v = int32_t(c.st.gpr[rD(i)]);
    if (n >= 32) {
        set_ca(c, v < 0);
        logical(c, i, v < 0 ? 0xffffffffu : 0);
        return;
    }
    // CA records that a negative value lost one bits, so that adding it rounds the quotient toward
    // zero. -5 >> 1 is -3 with CA set, and -3 + 1 = -2; -4 >> 1 is -2 exactly and CA stays clear.
    set_ca(c, v < 0 && n && (uint32_t(v) & ((1u << n) - 1)));
    logical(c, i, uint32_t(v >> n));
}
void op_sraw(Impl& c, uint32_t i) { shift_right_algebraic(c, i, c.st.gpr[rB(i)] & 63); }
void op_srawi(Impl& c, uint32_t i) { shift_right_algebraic(c, i, rB(i)); }

}  // namespace wiisim::cpu
