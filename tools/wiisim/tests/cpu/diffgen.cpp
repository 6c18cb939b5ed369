/*
 * Builds random PowerPC programs from a seed and compares the memory image that two runs of such a
 * program write out. make_diff_program lays out a scratch area, one record per sequence and then
 * the code, which for each sequence loads the registers from the record's first half, runs the
 * random words and stores the registers in the second half. Gen draws from one random stream, so
 * adding or moving a draw changes what follows it. compare_diff_outputs finds the fields by the
 * same offsets, so a change to the layout constants affects both sides.
 */
#include "diffgen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_machine.h"

namespace wiisim::test {

namespace {

constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kScratchSize = 4096;
// One half takes 30 * 4 = 120 bytes of general registers, 24 bytes up to kFpr and 32 * 8 = 256
// bytes of floating-point registers, 400 in all. The offsets of the doubles are multiples of 8, so
// they stay aligned.
constexpr uint32_t kIn = 0, kOut = 400, kRecord = 800;
// Record layout (both halves): gpr0-29, cr, xer, lr, ctr, fpscr (as a double), fpr0-31.
constexpr uint32_t kCr = 120, kXer = 124, kLr = 128, kCtr = 132, kFpscr = 136, kFpr = 144;

// The mask keeps a negative or oversized immediate out of the register fields: D(14, 3, 0,
// 0xffffffff) gives 0x3860ffff.
uint32_t D(unsigned op, unsigned rt, unsigned ra, uint32_t imm) { return op << 26 | rt << 21 | ra << 16 | (imm & 0xffff); }
uint32_t X(unsigned op, unsigned rt, unsigned ra, unsigned rb, unsigned xo, unsigned rc = 0) {
    return op << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}
uint32_t XO(unsigned rt, unsigned ra, unsigned rb, unsigned oe, unsigned xo, unsigned rc) {
    return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | oe << 10 | xo << 1 | rc;
}
uint32_t M(unsigned op, unsigned rs, unsigned ra, unsigned sh, unsigned mb, unsigned me, unsigned rc) {
    return op << 26 | rs << 21 | ra << 16 | sh << 11 | mb << 6 | me << 1 | rc;
}
uint32_t A(unsigned op, unsigned t, unsigned a, unsigned b, unsigned c, unsigned xo, unsigned rc) {
    return op << 26 | t << 21 | a << 16 | b << 11 | c << 6 | xo << 1 | rc;
}
uint32_t BC(unsigned bo, unsigned bi, int bd, unsigned lk = 0) {
    return 16u << 26 | bo << 21 | bi << 16 | (uint32_t(bd) & 0xfffc) | lk;
}
// The instruction holds the two five-bit halves of the SPR number swapped. LR, number 8, becomes 8
// << 5 = 256 in the field, so mfspr(0, 8) is 0x7c0802a6.
uint32_t SPR(unsigned xo, unsigned r, unsigned spr) {
    return 31u << 26 | r << 21 | ((spr & 31) << 5 | (spr >> 5)) << 11 | xo << 1;
}
uint32_t mtspr(unsigned spr, unsigned r) { return SPR(467, r, spr); }
uint32_t mfspr(unsigned r, unsigned spr) { return SPR(339, r, spr); }
// Takes the whole 32-bit value and encodes its upper half. ori then fills in the lower half
// without sign extension, so the pair builds any constant.
uint32_t lis(unsigned r, uint32_t v) { return D(15, r, 0, v >> 16); }
uint32_t ori(unsigned ra, unsigned rs, uint32_t v) { return D(24, rs, ra, v); }
// With ra = 0 the processor adds to zero and not to r0, so addi(28, 0, n) loads n, provided n fits
// a signed 16-bit field.
uint32_t addi(unsigned rt, unsigned ra, int v) { return D(14, rt, ra, uint32_t(v)); }

// Draws operands and appends encoded instructions to a word list. Registers r0 to r29 are free for
// random use, but r30 (scratch base) and r31 (current record) must hold their values at the end of
// a sequence, or the register dump goes to the wrong place. Instructions that need an address or a
// count set it up in r19 or r27 to r29 first, overwriting what was there.
class Gen {
public:
    Gen(uint32_t seed, DiffKind kind) : rng_(seed), kind_(kind) {}

    uint32_t rnd() { return uint32_t(rng_()); }
    unsigned below(unsigned n) { return unsigned(rng_() % n); }
    bool coin() { return rng_() & 1; }

    uint32_t value() {
        static const uint32_t special[] = {0, 1, 0xffffffff, 0x80000000, 0x7fffffff, 2, 31, 32, 33, 0xffff8000, 0x8000};
        // A quarter of the draws are edge values, a quarter are 0 to 63, and half are uniform,
        // since cases 2 and 3 share the default.
        switch (below(4)) {
        case 0: return special[below(sizeof special / 4)];
        case 1: return below(64);
        default: return rnd();
        }
    }

    uint64_t fvalue() {
        static const uint64_t special[] = {
            0, 0x8000000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
            0x7ff8000000000000ull, 0x7ff4000000000000ull, 0xfff8000000000001ull, 0x0000000000000001ull,
            0x3ff0000000000000ull, 0xbff0000000000000ull, 0x000fffffffffffffull, 0x7fefffffffffffffull,
            0x41e0000000000000ull, 0xc1e0000000000000ull, 0x3fe0000000000000ull, 0x4330000000000000ull,
            0x36a0000000000000ull, 0x47efffffe0000000ull, 0x47f0000000000000ull};
        switch (below(6)) {
        case 0: return special[below(sizeof special / 8)];
        case 1: {   // a single-precision value
            // e runs from 107 to 146. For 107, e - 127 wraps in unsigned arithmetic and adding
            // 1023 brings it back to 1003, the same exponent in double format. The 23 fraction
            // bits move up by 52 - 23 = 29 and leave the low bits zero, so the value converts to
            // single precision without rounding.
            uint32_t e = 127 - 20 + below(40);
            uint64_t s = uint64_t(coin()) << 63;
            return s | (uint64_t(e - 127 + 1023) << 52) | (uint64_t(rnd() & 0x7fffff) << 29);
        }
        case 2: {   // a small integer
            // The divisor of 1 to 8 gives fractions too: 7 / 2 is exact in binary, 1 / 3 is not.
            double d = double(int(below(2001)) - 1000) / double(1 + below(8));
            uint64_t b;
            std::memcpy(&b, &d, 8);
            return b;
        }
        default: {   // moderate exponent, full fraction
            // The unbiased exponent lies between -30 and 29, so products and quotients of two such
            // values stay far from overflow and underflow.
            uint64_t e = 1023 - 30 + below(60);
            return (uint64_t(coin()) << 63) | (e << 52) | ((uint64_t(rnd()) << 32 | rnd()) & 0xfffffffffffffull);
        }
        }
    }

    unsigned reg() { return below(30); }          // r30, r31 are the harness pointers
    unsigned reg_nz() { return 1 + below(29); }

    void sequence(std::vector<uint32_t>& out, unsigned length) {
        // length is a minimum. An operation is appended whole, so 11 words grow to 17 when the
        // six-word computed branch comes next. This also keeps its branch target inside the
        // sequence or right at its end.
        while (out.size() < length) {
            if (kind_ == DiffKind::Float && below(4) != 0) float_op(out);
            else int_op(out);
        }
    }

private:
    void int_op(std::vector<uint32_t>& o) {
        switch (below(17)) {
        case 0: case 1: {
            static const unsigned xo[] = {266, 10, 138, 234, 202, 40, 8, 136, 232, 200, 104, 235, 75, 11, 491, 459};
            unsigned x = xo[below(16)];
            // The unary forms have no rB operand and the high-word multiplies (75 and 11) no OE
            // bit, so those fields stay 0.
            bool unary = x == 234 || x == 202 || x == 232 || x == 200 || x == 104;
            unsigned oe = (x == 75 || x == 11) ? 0 : coin();
            unsigned rb = unary ? 0 : reg();
            if (x == 491 || x == 459) {
                // The quotient of a division by zero (or of INT_MIN by -1)
                // is undefined: keep the divisor positive and nonzero.
                o.push_back(M(21, rb, rb, 0, 1, 31, 0));
                // 0x80000000 is masked to 0 and becomes 1 here, and 0xffffffff becomes 0x7fffffff.
                o.push_back(ori(rb, rb, 1));
            }
            o.push_back(XO(reg(), reg(), rb, oe, x, coin()));
            break;
        }
        case 2: {
            static const unsigned op[] = {14, 15, 12, 13, 8, 7, 24, 25, 26, 27, 28, 29};
            // D keeps the low 16 bits of value(). Both fields come from reg(), because the logical
            // opcodes have their destination in the ra field and the arithmetic ones in the rt
            // field, and neither may hit r30 or r31.
            o.push_back(D(op[below(12)], reg(), reg(), value()));
            break;
        }
        case 3: {
            // The CR field number sits in the top three bits of the rt slot, so crf << 2 leaves
            // the two bits below it zero.
            unsigned crf = below(8);
            switch (below(4)) {
            case 0: o.push_back(D(11, crf << 2, reg(), value())); break;
            case 1: o.push_back(D(10, crf << 2, reg(), value())); break;
            case 2: o.push_back(X(31, crf << 2, reg(), reg(), 0)); break;
            default: o.push_back(X(31, crf << 2, reg(), reg(), 32)); break;
            }
            break;
        }
        case 4: case 5: {
            static const unsigned xo[] = {28, 60, 444, 412, 316, 124, 476, 284, 24, 536, 792, 26, 954, 922, 824};
            unsigned x = xo[below(15)];
            unsigned rb = (x == 26 || x == 954 || x == 922) ? 0 : x == 824 ? below(32) : reg();
            o.push_back(X(31, reg(), reg(), rb, x, coin()));
            break;
        }
        case 6: {
            static const unsigned op[] = {21, 20, 23};
            unsigned p = op[below(3)];
            // Opcode 23 takes its rotate count from a register, the other two from the
            // instruction. Mask start and end are drawn separately, so a mask may wrap: start 30
            // and end 1 select bits 30, 31, 0 and 1.
            o.push_back(M(p, reg(), reg(), p == 23 ? reg() : below(32), below(32), below(32), coin()));
            break;
        }
        case 7: {
            static const unsigned xo[] = {257, 129, 289, 225, 33, 449, 417, 193};
            switch (below(5)) {
            case 0: case 1: o.push_back(X(19, below(32), below(32), below(32), xo[below(8)])); break;
            case 2: o.push_back(19u << 26 | below(8) << 23 | below(8) << 18); break;            // mcrf
            case 3: o.push_back(31u << 26 | below(8) << 23 | 512 << 1); break;                 // mcrxr
            default: o.push_back(31u << 26 | reg() << 21 | below(256) << 12 | 144 << 1); break; // mtcrf
            }
            break;
        }
        case 8: {
            static const unsigned spr[] = {1, 8, 9};
            if (coin()) {
                unsigned n = spr[below(3)], r = reg();
                if (n == 1) {   // XER: only the defined bits (SO, OV, CA, byte count)
                    // The mask from bit 25 round to bit 2 is 0xe000007f, the same bits that
                    // make_diff_program keeps in a starting XER.
                    o.push_back(M(21, r, 28, 0, 25, 2, 0));
                    r = 28;
                }
                o.push_back(mtspr(n, r));
            }
            else if (coin()) o.push_back(mfspr(reg(), spr[below(3)]));
            else o.push_back(X(31, reg(), 0, 0, 19));   // mfcr
            break;
        }
        case 9: {   // conditional branch over one instruction
            static const unsigned bo[] = {4, 5, 12, 13, 20, 0, 2, 8, 10, 16, 18};
            // A displacement of 8 passes over the next word, so both outcomes meet at the word
            // after it. The forms that count down also leave their mark in CTR.
            o.push_back(BC(bo[below(11)], below(32), 8, coin()));
            o.push_back(D(14, reg(), reg(), value()));
            break;
        }
        case 10: {  // bclr / bcctr to a computed target over one instruction
            // These BO values leave CTR alone, since bcctr takes its target from CTR and has no
            // valid form that decrements it.
            static const unsigned bo[] = {20, 12, 4};
            bool ctr = coin();
            o.push_back(BC(20, 31, 4, 1));            // bcl 20,31,+4: LR = next
            o.push_back(mfspr(29, 8));
            // LR holds the address of the mfspr above. Twenty bytes on is five words: past this
            // addi, the mtspr, the branch and the skipped addi to the word behind them. Adding a
            // word to the group means changing the 20.
            o.push_back(addi(29, 29, 20));
            o.push_back(mtspr(ctr ? 9 : 8, 29));
            o.push_back(X(19, bo[below(3)], below(32), 0, ctr ? 528 : 16, coin()));
            o.push_back(D(14, reg(), reg(), value()));
            break;
        }
        case 11: case 12: load_store(o); break;
        case 13: multiple_string(o); break;
        case 14: {  // reservation pair
            // lwarx and stwcx. need a word-aligned address. The registers written between here and
            // the store are below r28, so the index survives and both instructions use the same
            // address.
            unsigned off = below(kScratchSize / 4) * 4;
            o.push_back(addi(28, 0, int(off)));
            unsigned rt = below(28);
            o.push_back(X(31, rt, 30, 28, 20));
            o.push_back(D(14, below(28), reg(), value()));
            o.push_back(X(31, below(28), 30, 28, 150, 1));
            break;
        }
        case 15: {  // cache and ordering instructions on the scratch area
            static const unsigned xo[] = {1014, 54, 86, 278, 246, 982};   // dcbz dcbst dcbf dcbt dcbtst icbi
            o.push_back(addi(28, 0, int(below(kScratchSize))));
            if (below(4)) o.push_back(X(31, 0, 30, 28, xo[below(6)]));
            else o.push_back(below(2) ? 0x7c0004ac /* sync */ : 0x7c0006ac /* eieio */);
            break;
        }
        default: {
            // The branch is always taken, so the addi behind it must leave no trace in the
            // registers.
            o.push_back(18u << 26 | 8 | (coin() ? 1 : 0));   // b/bl +8
            o.push_back(D(14, reg(), reg(), value()));
            break;
        }
        }
    }

    void load_store(std::vector<uint32_t>& o) {
        static const unsigned dload[] = {32, 34, 40, 42};            // lwz lbz lhz lha
        static const unsigned dstore[] = {36, 38, 44};               // stw stb sth
        static const unsigned xload[] = {23, 87, 279, 343, 534, 790}; // lwzx lbzx lhzx lhax lwbrx lhbrx
        static const unsigned xstore[] = {151, 215, 407, 662, 918};   // stwx stbx sthx stwbrx sthbrx
        // The largest offset is 4087, so a four-byte access still ends inside the 4096-byte area.
        // One time in three the offset is not rounded down, which lets unaligned accesses occur.
        unsigned off = below(kScratchSize - 8);
        if (below(3)) off &= ~3u;
        switch (below(6)) {
        case 0: o.push_back(D(dload[below(4)], reg(), 30, off)); break;
        case 1: o.push_back(D(dstore[below(3)], reg(), 30, off)); break;
        case 2: {
            // The offset is split between base and displacement: 0x7a3 becomes r29 = r30 + 0x700
            // with displacement 0xa3, and the update form writes the full address back to r29. A
            // load with update must not target its own base, hence rt below 29. A store may have
            // r29 as its source.
            o.push_back(addi(29, 30, int(off & ~0xffu)));
            unsigned rt = below(29);
            if (coin()) o.push_back(D(dload[below(4)] + 1, rt, 29, off & 0xff));
            else o.push_back(D(dstore[below(3)] + 1, reg(), 29, off & 0xff));
            break;
        }
        case 3: {
            o.push_back(addi(28, 0, int(off)));
            o.push_back(X(31, reg(), 30, 28, xload[below(6)]));
            break;
        }
        case 4: {
            o.push_back(addi(28, 0, int(off)));
            o.push_back(X(31, reg(), 30, 28, xstore[below(5)]));
            break;
        }
        default: {   // update-indexed forms
            static const unsigned xu[] = {55, 119, 311, 375, 183, 247, 439};
            unsigned x = xu[below(7)];
            // The update writes the base register, so it works on a copy and r30 stays on the
            // scratch area. The data register is below 28 and cannot clash with base or index.
            o.push_back(addi(29, 30, 0));
            o.push_back(addi(28, 0, int(off)));
            o.push_back(X(31, below(28), 29, 28, x));
            break;
        }
        }
    }

    void multiple_string(std::vector<uint32_t>& o) {
        switch (below(4)) {
        case 0: {
            // stmw stores rs to r31, at most 32 * 4 = 128 bytes from offset 2044 or less, so it
            // stays in the scratch area. r30 and r31 may be among them, and hold the same
            // addresses in both runs.
            unsigned rs = below(32), off = below(512) * 4;
            o.push_back(D(47, rs, 30, off));   // stmw
            break;
        }
        case 1: {
            // lmw loads rt up to r31 and so overwrites both harness pointers. Its base must not be
            // among the loaded registers, and r19 lies just below the lowest rt. The two lis words
            // with 0 are placeholders, as the record address is not known here; make_diff_program
            // recognizes and replaces them.
            unsigned rt = 20 + below(12), off = below(512) * 4;
            o.push_back(addi(19, 30, int(off)));
            o.push_back(D(46, rt, 19, 0));     // lmw, then restore the harness pointers
            o.push_back(lis(30, 0));
            o.push_back(lis(31, 0));
            restore_marker_ = true;
            break;
        }
        case 2: {
            // nb bytes fill (nb + 3) / 4 registers, and the last must stay below the base r29. For
            // nb = 32 that is 8 registers, so rt is at most 20 and the last is r27. The five-bit
            // count field encodes 32 as 0, hence nb & 31.
            unsigned nb = 1 + below(32), rt = below(29 - (nb + 3) / 4);
            o.push_back(addi(29, 30, int(below(2048))));
            if (coin()) o.push_back(X(31, rt, 29, nb & 31, 597));          // lswi
            else o.push_back(X(31, below(32), 29, nb & 31, 725));          // stswi
            break;
        }
        default: {
            // The index is r27 here, so the limit is lower: n = 39 fills 10 registers, rt is at
            // most 16 and the last is r25.
            unsigned n = below(40), rt = below(27 - (n + 3) / 4 > 0 ? 27 - (n + 3) / 4 : 1);
            o.push_back(addi(28, 0, int(n)));
            // The indexed string forms take their length from the low bits of XER. As n is below
            // 40, this also clears SO, OV and CA.
            o.push_back(mtspr(1, 28));
            o.push_back(addi(27, 0, int(below(2048))));
            if (coin()) o.push_back(X(31, rt, 30, 27, 533));               // lswx
            else o.push_back(X(31, below(32), 30, 27, 661));               // stswx
            break;
        }
        }
    }

    void float_op(std::vector<uint32_t>& o) {
        unsigned t = below(32), a = below(32), b = below(32), c = below(32);
        switch (below(10)) {
        case 0: case 1: case 2: {
            static const unsigned xo[] = {21, 20, 25, 18, 29, 28, 31, 30, 23};
            unsigned x = xo[below(9)];
            // Extended opcode 23 has no single-precision form.
            bool single = x != 23 && coin();
            // fnmadd/fnmsub negate after rounding; the reference negates
            // before, which differs when rounding toward +/- infinity.
            if (x == 31 || x == 30) o.push_back(63u << 26 | 7u << 23 | below(2) << 12 | 134 << 1);
            // Multiplication takes its second factor from the c field and leaves b zero. Addition,
            // subtraction and division use b and leave c zero, and the remaining forms use all
            // three.
            o.push_back(A(single ? 59 : 63, t, x == 25 ? a : a, x == 25 ? 0 : b, (x == 21 || x == 20 || x == 18) ? 0 : c, x, coin()));
            break;
        }
        case 3: {
            // (fres and frsqrte are estimates: the reference and the model
            // both return the exact value, the processor a 12-bit one.)
            static const unsigned xo[] = {12, 14, 15, 72, 40, 264, 136};
            o.push_back(X(63, t, 0, b, xo[below(7)], coin()));
            break;
        }
        case 4:
            o.push_back(X(63, below(8) << 2, a, b, coin() ? 32 : 0));
            // The reference clears FI on a compare, the processor leaves it:
            // make it defined.
            o.push_back(X(63, 14, 0, 0, 70));   // mtfsb0 FI
            o.push_back(X(63, 15, 0, 0, 70));   // mtfsb0 C, which an unordered fcmpo sets there
            break;
        case 5: {
            switch (below(5)) {
            case 0:   // mffs, with FR and C cleared (see compare_diff_outputs)
                // The status lands in a register that is compared bit for bit, so the bits that
                // the comparison masks in the FPSCR must be cleared beforehand. Bits count from
                // the left: 13 is 0x00040000 and 15 is 0x00010000.
                o.push_back(X(63, 13, 0, 0, 70));
                o.push_back(X(63, 15, 0, 0, 70));
                o.push_back(X(63, t, 0, 0, 583, coin()));
                break;
            // The mask 0x7c admits FPSCR fields 1 to 5. Field 0 holds FX, and fields 6 and 7 hold
            // the enables and the rounding mode.
            case 1: o.push_back(63u << 26 | (below(256) & 0x7c) << 17 | b << 11 | 711 << 1); break; // mtfsf, no FX, no enables
            case 2: o.push_back(63u << 26 | 7u << 23 | below(4) << 12 | 134 << 1); break;   // mtfsfi RN
            case 3: {
                // mtfsb0 on any status bit; mtfsb1 only outside the exception
                // bits (whether it also sets FX differs from the reference).
                unsigned bit = below(24);
                // Drawing below 24 leaves the enables and the rounding mode alone. Bits 0 to 2 and
                // 20 are redirected to 3, and a set uses 13 to 19 instead.
                if (bit <= 2 || bit == 20) bit = 3;
                bool set = coin();
                if (set) bit = 13 + below(7);
                o.push_back(X(63, bit, 0, 0, set ? 38 : 70));
                break;
            }
            default:  // mcrfs, FR and C cleared as for mffs
                o.push_back(X(63, 13, 0, 0, 70));
                o.push_back(X(63, 15, 0, 0, 70));
                o.push_back(63u << 26 | below(8) << 23 | (1 + below(7)) << 18 | 64 << 1);
                break;
            }
            break;
        }
        default: {
            // The index is at most 510, so the offset is at most 4080 and a double ends at 4088,
            // inside the area.
            unsigned off = below(kScratchSize / 8 - 1) * 8;
            static const unsigned dform[] = {48, 50, 52, 54};
            static const unsigned xform[] = {535, 599, 663, 727, 983};
            static const unsigned xuform[] = {567, 631, 695, 759};   // lfsux lfdux stfsux stfdux
            switch (below(4)) {
            case 0: o.push_back(D(dform[below(4)], t, 30, off)); break;
            case 1:
                o.push_back(addi(28, 0, int(off)));
                o.push_back(X(31, t, 30, 28, xform[below(5)]));
                break;
            case 2:
                o.push_back(addi(29, 30, 0));
                o.push_back(addi(28, 0, int(off)));
                o.push_back(X(31, t, 29, 28, xuform[below(4)]));
                break;
            default:
                o.push_back(addi(29, 30, 0));
                o.push_back(D(dform[below(4)] + 1, t, 29, off));
                break;
            }
            break;
        }
        }
    }

public:
    bool restore_marker_ = false;

private:
    std::mt19937 rng_;
    DiffKind kind_;
};

// Stores the most significant byte first, the PowerPC order: 0x12345678 becomes 12 34 56 78.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    put32(v, at, uint32_t(x >> 32));
    put32(v, at + 4, uint32_t(x));
}
uint32_t get32(const std::string& s, size_t at) {
    // The cast to uint8_t stops a char above 0x7f from sign-extending into the higher bytes. The
    // length is not checked here, so the caller must do it.
    auto u = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

}  // namespace

// Emits for each sequence a state load, the random words and a state save, then one write of the
// data area and an exit. Scratch memory is not reset between sequences, so a store in one can
// affect loads in later ones. Arguments such as reg(), reg() are evaluated in an order the
// compiler chooses, so a seed is sure to give the same program only within one build.
DiffProgram make_diff_program(uint32_t seed, unsigned nseq, unsigned length, DiffKind kind) {
    Gen g(seed, kind);
    DiffProgram p;
    const uint32_t scratch = kBase;
    const uint32_t records = kBase + kScratchSize;
    const uint32_t data_size = kScratchSize + nseq * kRecord;
    // Code starts on the next 4096-byte boundary after the data. With 250 sequences the data takes
    // 4096 + 250 * 800 = 204096 bytes (0x31d40), which puts the code at 0x10032000.
    const uint32_t code = (kBase + data_size + 0xfff) & ~0xfffu;
    std::vector<uint8_t> data(data_size, 0);
    for (uint32_t i = 0; i < kScratchSize; i += 4) put32(data, i, g.value());
    std::vector<uint32_t> w;
    // Always two words, even when the low half is zero. For the record at 0x10008080 they load
    // 0x1000 and then or in 0x8080.
    auto li32 = [&](unsigned r, uint32_t v) {
        w.push_back(lis(r, v));
        w.push_back(ori(r, r, v));
    };
    for (unsigned s = 0; s < nseq; ++s) {
        uint32_t rec = records + s * kRecord;
        size_t in = kScratchSize + s * kRecord + kIn;
        for (unsigned r = 0; r < 30; ++r) put32(data, in + r * 4, g.value());
        put32(data, in + kCr, g.rnd());
        put32(data, in + kXer, g.rnd() & 0xe000007f);
        put32(data, in + kLr, g.rnd());
        // Small counts let branches that decrement CTR reach zero within a short sequence.
        put32(data, in + kCtr, g.coin() ? g.below(4) : g.rnd());
        // A consistent FPSCR: FX set whenever an exception bit is (the
        // reference sets FX on every exception, the processor only on new ones).
        uint32_t fpscr = (g.rnd() & 0x1ffff700) | g.below(4);
        // A drawn 0x00080000, for example, becomes 0x80080000.
        if (fpscr & 0x1ff80700) fpscr |= 0x80000000;
        if (kind == DiffKind::Integer) fpscr = 0;
        put64(data, in + kFpscr, fpscr);
        for (unsigned f = 0; f < 32; ++f) put64(data, in + kFpr + f * 8, g.fvalue());

        li32(31, rec);
        li32(30, scratch);
        // The special registers are loaded by way of r0 and f0, so this has to come before those
        // two receive their own starting values in the loops below. r31 is the base for every load
        // and is not reloaded.
        w.push_back(D(32, 0, 31, kCr));
        w.push_back(31u << 26 | 0 << 21 | 0xff << 12 | 144 << 1);   // mtcrf 0xff, r0
        w.push_back(D(32, 0, 31, kXer));
        w.push_back(mtspr(1, 0));
        w.push_back(D(32, 0, 31, kLr));
        w.push_back(mtspr(8, 0));
        w.push_back(D(32, 0, 31, kCtr));
        w.push_back(mtspr(9, 0));
        w.push_back(D(50, 0, 31, kFpscr));
        w.push_back(63u << 26 | 0xff << 17 | 0 << 11 | 711 << 1);  // mtfsf 0xff, f0
        for (unsigned f = 0; f < 32; ++f) w.push_back(D(50, f, 31, kFpr + f * 8));
        for (unsigned r = 0; r < 30; ++r) w.push_back(D(32, r, 31, r * 4));

        std::vector<uint32_t> seq;
        g.restore_marker_ = false;
        g.sequence(seq, length);
        // Patch the harness-pointer restores after lmw with the real addresses.
        for (size_t k = 0; k < seq.size(); ++k) {
            // The placeholders cannot be confused with random words, because random immediate
            // instructions never target r30 or r31.
            if ((seq[k] >> 26) == 46 && k + 2 < seq.size() && seq[k + 1] == lis(30, 0) && seq[k + 2] == lis(31, 0)) {
                seq[k + 1] = lis(30, scratch);
                seq[k + 2] = lis(31, rec);
                // Both insertions use the same position, so the second ends up first: lis r30, lis
                // r31, ori r30, ori r31. Branches skip just one word of their own group, so the
                // longer sequence does not upset a displacement.
                seq.insert(seq.begin() + long(k) + 3, ori(31, 31, rec));
                seq.insert(seq.begin() + long(k) + 3, ori(30, 30, scratch));
            }
        }
        p.sequences.push_back(seq);
        w.insert(w.end(), seq.begin(), seq.end());

        uint32_t out = kOut;
        // The order matters: the general registers are saved before r0 carries the special
        // registers, and the floating-point registers before mffs overwrites f0.
        for (unsigned r = 0; r < 30; ++r) w.push_back(D(36, r, 31, out + r * 4));
        w.push_back(X(31, 0, 0, 0, 19));            // mfcr r0
        w.push_back(D(36, 0, 31, out + kCr));
        w.push_back(mfspr(0, 1));
        w.push_back(D(36, 0, 31, out + kXer));
        w.push_back(mfspr(0, 8));
        w.push_back(D(36, 0, 31, out + kLr));
        w.push_back(mfspr(0, 9));
        w.push_back(D(36, 0, 31, out + kCtr));
        for (unsigned f = 0; f < 32; ++f) w.push_back(D(54, f, 31, out + kFpr + f * 8));
        w.push_back(X(63, 0, 0, 0, 583));           // mffs f0
        w.push_back(D(54, 0, 31, out + kFpscr));
    }
    // write(1, data, size); exit(0)
    w.push_back(addi(0, 0, 4));
    w.push_back(addi(3, 0, 1));
    // The write starts at kBase, so an offset in the output is the same as an offset in the data
    // vector.
    li32(4, kBase);
    li32(5, data_size);
    w.push_back(0x44000002);
    w.push_back(addi(0, 0, 1));
    w.push_back(addi(3, 0, 0));
    w.push_back(0x44000002);

    // Zero padding up to the code address makes each byte's place in the image match its address
    // minus kBase.
    std::vector<uint8_t> image(code - kBase, 0);
    std::memcpy(image.data(), data.data(), data.size());
    auto cb = words_to_bytes(w);
    image.insert(image.end(), cb.begin(), cb.end());
    p.elf = make_elf(kBase, image, code);
    // This is the size of the whole output, scratch area included, not of one record.
    p.record_bytes = data_size;
    return p;
}

std::string compare_diff_outputs(const DiffProgram& p, const std::string& ref, const std::string& model) {
    // WIISIM_DIFF_ALL=1 reports every differing sequence, for investigation.
    bool report_all = std::getenv("WIISIM_DIFF_ALL") != nullptr;
    std::string all;
    // get32 indexes without a check, so both sizes must be right before anything is read. A short
    // model output is appended, as it may be a message and not a dump.
    if (ref.size() != p.record_bytes || model.size() != p.record_bytes) {
        char b[160];
        std::snprintf(b, sizeof b, "output sizes differ: reference %zu, model %zu, expected %zu",
                      ref.size(), model.size(), p.record_bytes);
        return std::string(b) + (model.size() < 200 ? "\nmodel: " + model : "");
    }
    for (size_t s = 0; s < p.sequences.size(); ++s) {
        size_t base = kScratchSize + s * kRecord + kOut;
        for (uint32_t off = 0; off < kRecord - kOut; off += 4) {
            uint32_t a = get32(ref, base + off), b = get32(model, base + off);
            if (off == kFpscr + 4) {
                // Known reference deviations: it does not compute FR
                // (fraction rounded); it classifies single-precision
                // denormal results as normal doubles and an unordered
                // fcmpo also sets the class bit C, so C is not compared
                // after either.
                a &= ~0x00040000u;
                b &= ~0x00040000u;
                bool fcmpo = false, single = false;
                // The flags cover the whole sequence, including words that a branch may have
                // skipped, since the report data holds no trace of what ran.
                for (uint32_t w : p.sequences[s]) {
                    fcmpo |= (w >> 26) == 63 && ((w >> 1) & 0x3ff) == 32;
                    single |= (w >> 26) == 59 || ((w >> 26) == 63 && ((w >> 1) & 0x3ff) == 12);
                }
                if (fcmpo || single) {
                    a &= ~0x00010000u;
                    b &= ~0x00010000u;
                }
            }
            if (a == b) continue;
            std::string what;
            char name[32];
            // At offset 300, for example, (300 - 144) / 8 = 19 and the word number is 39 & 1 = 1,
            // the low half of f19.
            if (off < 120) std::snprintf(name, sizeof name, "r%u", off / 4);
            else if (off == kCr) std::snprintf(name, sizeof name, "cr");
            else if (off == kXer) std::snprintf(name, sizeof name, "xer");
            else if (off == kLr) std::snprintf(name, sizeof name, "lr");
            else if (off == kCtr) std::snprintf(name, sizeof name, "ctr");
            else if (off < kFpr) std::snprintf(name, sizeof name, "fpscr word %u", (off - kFpscr) / 4);
            else std::snprintf(name, sizeof name, "f%u word %u", (off - kFpr) / 8, ((off - kFpr) / 4) & 1);
            char line[160];
            std::snprintf(line, sizeof line, "sequence %zu: %s reference %08x model %08x\nwords:", s, name, a, b);
            std::string r = line;
            for (uint32_t word : p.sequences[s]) {
                std::snprintf(line, sizeof line, " %08x", word);
                r += line;
            }
            if (!report_all) return r;
            all += r + "\n";
            // One differing word stands for the sequence, and the search goes on with the next
            // one.
            break;
        }
    }
    // Scratch memory is compared only when all register records agree. It is shared by all
    // sequences, so a difference there cannot be tied to one of them.
    if (!all.empty()) return all;
    // The scratch area (stores).
    for (uint32_t off = 0; off < kScratchSize; off += 4)
        if (get32(ref, off) != get32(model, off)) {
            char line[120];
            std::snprintf(line, sizeof line, "scratch memory differs at +%#x: reference %08x model %08x", off,
                          get32(ref, off), get32(model, off));
            return line;
        }
    return "";
}

}  // namespace wiisim::test
