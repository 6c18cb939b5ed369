// Instruction decoding: primary opcode, then the extended opcode tables.
#include <array>

#include "ops.h"

namespace wiisim::cpu {

namespace {

// Maps an instruction word to the handler that executes it. The top six bits pick a handler
// directly or, for five primary opcodes, a second table indexed by the ten bits above the lowest
// one. The tables are built on first use and are read-only afterwards, with op_illegal in the
// slots that no instruction claims. op_decode_stub is the lazy side: run for a word that is not
// yet decoded, it looks the word up, stores the result in the fetch page's entry and then executes
// it, so a later run of that entry reaches the handler directly.
struct Tables {
    std::array<Handler, 64> primary{};
    std::array<Handler, 1024> op19{}, op31{}, op59{}, op63{}, op4{};

    Tables() {
        primary.fill(op_illegal);
        op19.fill(op_illegal);
        op31.fill(op_illegal);
        op59.fill(op_illegal);
        op63.fill(op_illegal);
        op4.fill(op_illegal);
        // Primary opcodes 4, 19, 31, 59 and 63 stay op_illegal here; decode() sends them to their
        // own tables before it would read these slots.
        auto p = [&](unsigned o, Handler h) { primary[o] = h; };
        p(3, op_twi); p(7, op_mulli); p(8, op_subfic); p(10, op_cmpli); p(11, op_cmpi);
        p(12, op_addic); p(13, op_addic_rc); p(14, op_addi); p(15, op_addis); p(16, op_bc);
        p(17, op_sc); p(18, op_b); p(20, op_rlwimi); p(21, op_rlwinm); p(23, op_rlwnm);
        p(24, op_ori); p(25, op_oris); p(26, op_xori); p(27, op_xoris); p(28, op_andi_rc);
        p(29, op_andis_rc); p(32, op_lwz); p(33, op_lwzu); p(34, op_lbz); p(35, op_lbzu);
        p(36, op_stw); p(37, op_stwu); p(38, op_stb); p(39, op_stbu); p(40, op_lhz);
        p(41, op_lhzu); p(42, op_lha); p(43, op_lhau); p(44, op_sth); p(45, op_sthu);
        p(46, op_lmw); p(47, op_stmw); p(48, op_lfs); p(49, op_lfsu); p(50, op_lfd);
        p(51, op_lfdu); p(52, op_stfs); p(53, op_stfsu); p(54, op_stfd); p(55, op_stfdu);
        p(56, op_psq_l); p(57, op_psq_lu); p(60, op_psq_st); p(61, op_psq_stu);

        auto x19 = [&](unsigned o, Handler h) { op19[o] = h; };
        x19(0, op_mcrf); x19(16, op_bclr); x19(50, op_rfi); x19(150, op_isync); x19(528, op_bcctr);
        // One handler serves eight opcodes. It receives the whole word, so the operation can still
        // be told apart there.
        for (unsigned o : {33u, 129u, 193u, 225u, 257u, 289u, 417u, 449u}) x19(o, op_crop);

        auto x31 = [&](unsigned o, Handler h) { op31[o] = h; };
        // Arithmetic with an OE bit answers at both extended opcodes.
        auto xo = [&](unsigned o, Handler h) { op31[o] = h; op31[o | 512] = h; };
        // With xo, op_subfc lands at 8 and at 8 | 512 = 520. The mulh forms go through x31 and
        // have one slot, so setting bit 512 on them decodes as illegal.
        x31(0, op_cmp); x31(4, op_tw); xo(8, op_subfc); xo(10, op_addc); x31(11, op_mulhwu);
        x31(19, op_mfcr); x31(20, op_lwarx); x31(23, op_lwzx); x31(24, op_slw); x31(26, op_cntlzw);
        x31(28, op_and_); x31(32, op_cmpl); xo(40, op_subf); x31(54, op_dcbst); x31(55, op_lwzux);
        x31(60, op_andc); x31(75, op_mulhw); x31(83, op_mfmsr); x31(86, op_dcbf); x31(87, op_lbzx);
        xo(104, op_neg); x31(119, op_lbzux); x31(124, op_nor); xo(136, op_subfe); xo(138, op_adde);
        x31(144, op_mtcrf); x31(146, op_mtmsr); x31(150, op_stwcx); x31(151, op_stwx);
        x31(183, op_stwux); xo(200, op_subfze); xo(202, op_addze); x31(210, op_mtsr);
        x31(215, op_stbx); xo(232, op_subfme); xo(234, op_addme); xo(235, op_mullw);
        x31(242, op_mtsrin); x31(246, op_dcbtst); x31(247, op_stbux); xo(266, op_add);
        x31(278, op_dcbt); x31(279, op_lhzx); x31(284, op_eqv); x31(306, op_tlbie);
        x31(310, op_eciwx); x31(311, op_lhzux); x31(316, op_xor_); x31(339, op_mfspr);
        x31(343, op_lhax); x31(371, op_mftb); x31(375, op_lhaux); x31(407, op_sthx);
        x31(412, op_orc); x31(438, op_ecowx); x31(439, op_sthux); x31(444, op_or_);
        xo(459, op_divwu); x31(467, op_mtspr); x31(470, op_dcbi); x31(476, op_nand);
        xo(491, op_divw); x31(512, op_mcrxr); x31(533, op_lswx); x31(534, op_lwbrx);
        x31(535, op_lfsx); x31(536, op_srw); x31(566, op_tlbsync); x31(567, op_lfsux);
        x31(595, op_mfsr); x31(597, op_lswi); x31(598, op_sync); x31(599, op_lfdx);
        x31(631, op_lfdux); x31(659, op_mfsrin); x31(661, op_stswx); x31(662, op_stwbrx);
        x31(663, op_stfsx); x31(695, op_stfsux); x31(725, op_stswi); x31(727, op_stfdx);
        x31(759, op_stfdux); x31(790, op_lhbrx); x31(792, op_sraw); x31(824, op_srawi);
        x31(854, op_eieio); x31(918, op_sthbrx); x31(922, op_extsh); x31(954, op_extsb);
        x31(982, op_icbi); x31(983, op_stfiwx); x31(1014, op_dcbz);

        // A-form: the five-bit opcode in bits 26-30 whatever frC holds.
        auto a59 = [&](unsigned o, Handler h) { for (unsigned k = 0; k < 32; ++k) op59[(k << 5) | o] = h; };
        // The ten-bit index is frC above the opcode. For op_fadds with frC = 3 it is (3 << 5) | 21
        // = 117, so 32 slots must hold the same handler.
        a59(18, op_fdivs); a59(20, op_fsubs); a59(21, op_fadds); a59(24, op_fres); a59(25, op_fmuls);
        a59(28, op_fmsubs); a59(29, op_fmadds); a59(30, op_fnmsubs); a59(31, op_fnmadds);

        auto a63 = [&](unsigned o, Handler h) { for (unsigned k = 0; k < 32; ++k) op63[(k << 5) | o] = h; };
        a63(18, op_fdiv); a63(20, op_fsub); a63(21, op_fadd); a63(23, op_fsel); a63(25, op_fmul);
        a63(26, op_frsqrte); a63(28, op_fmsub); a63(29, op_fmadd); a63(30, op_fnmsub); a63(31, op_fnmadd);
        // These opcodes use the full ten bits. Their low five bits (72 gives 8, 583 gives 7) match
        // none of the A-form opcodes above, so neither group overwrites the other. Check this when
        // adding an entry.
        auto x63 = [&](unsigned o, Handler h) { op63[o] = h; };
        x63(0, op_fcmpu); x63(12, op_frsp); x63(14, op_fctiw); x63(15, op_fctiwz); x63(32, op_fcmpo);
        x63(38, op_mtfsb1); x63(40, op_fneg); x63(64, op_mcrfs); x63(70, op_mtfsb0); x63(72, op_fmr);
        x63(134, op_mtfsfi); x63(136, op_fnabs); x63(264, op_fabs); x63(583, op_mffs); x63(711, op_mtfsf);

        auto a4 = [&](unsigned o, Handler h) { for (unsigned k = 0; k < 32; ++k) op4[(k << 5) | o] = h; };
        a4(10, op_ps_sum0); a4(11, op_ps_sum1); a4(12, op_ps_muls0); a4(13, op_ps_muls1);
        a4(14, op_ps_madds0); a4(15, op_ps_madds1); a4(18, op_ps_div); a4(20, op_ps_sub);
        a4(21, op_ps_add); a4(23, op_ps_sel); a4(24, op_ps_res); a4(25, op_ps_mul);
        a4(26, op_ps_rsqrte); a4(28, op_ps_msub); a4(29, op_ps_madd); a4(30, op_ps_nmsub);
        a4(31, op_ps_nmadd);
        // Indexed quantized forms: six-bit opcode, W and I above it.
        auto q4 = [&](unsigned o, Handler h) { for (unsigned k = 0; k < 16; ++k) op4[(k << 6) | o] = h; };
        // Opcode 38 fills 38, 102 and so on up to 998, in steps of 64. The low five bits are 6 or
        // 7, which the A-form entries leave free.
        q4(6, op_psq_lx); q4(7, op_psq_stx); q4(38, op_psq_lux); q4(39, op_psq_stux);
        auto x4 = [&](unsigned o, Handler h) { op4[o] = h; };
        x4(0, op_ps_cmpu0); x4(32, op_ps_cmpo0); x4(40, op_ps_neg); x4(64, op_ps_cmpu1);
        x4(72, op_ps_mr); x4(96, op_ps_cmpo1); x4(136, op_ps_nabs); x4(264, op_ps_abs);
        x4(528, op_ps_merge00); x4(560, op_ps_merge01); x4(592, op_ps_merge10);
        x4(624, op_ps_merge11); x4(1014, op_dcbz_l);
    }
};

// A function-local static is constructed once, at the first call, even if several threads arrive
// together.
const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

Handler decode(uint32_t insn) {
    const Tables& t = tables();
    // The shift drops the lowest bit, so a record form shares its handler with the plain form and
    // the handler must test Rc itself. For 0x7c632214 the primary opcode is 31 and xo is 266,
    // which gives op_add.
    unsigned xo = (insn >> 1) & 0x3ff;
    switch (insn >> 26) {
    case 4: return t.op4[xo];
    case 19: return t.op19[xo];
    case 31: return t.op31[xo];
    case 59: return t.op59[xo];
    case 63: return t.op63[xo];
    default: return t.primary[insn >> 26];
    }
}

// Compares handler addresses. A new handler that writes the program counter without raising an
// exception has to be added here, or its entries will carry a wrong may_branch flag. The stub is
// not listed because kUndecoded sets the flag itself.
bool may_branch(Handler h) {
    return h == op_b || h == op_bc || h == op_bclr || h == op_bcctr || h == op_rfi || h == op_sc;
}

// Needs ifetch_page to be the page that holds ip, since only the offset within the page is used:
// ip 0x80003104 gives offset 0x104 and entry 65. The word argument is ignored, as an undecoded
// entry holds 0 there.
void op_decode_stub(Impl& c, uint32_t) {
    uint32_t off = c.ip & 0xfff;
    uint32_t insn;
    std::memcpy(&insn, c.ifetch_page->host + off, 4);
    // Guest code is big-endian in RAM, so the word is swapped before its fields are read.
    insn = __builtin_bswap32(insn);
    Decoded& d = c.ifetch_page->e[off >> 2];
    d.raw = insn;
    d.fn = decode(insn);
    d.may_branch = may_branch(d.fn);
    // Runs last, with the entry already complete: the handler may leave by throwing Abort, and the
    // decoding is then kept for the next attempt.
    d.fn(c, insn);
}

}  // namespace wiisim::cpu
