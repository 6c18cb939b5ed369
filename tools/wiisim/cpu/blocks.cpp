// The block cache and its dispatcher.
//
// A block is decoded once, when first entered, into operations with their
// fields extracted; the dispatcher runs it with a computed goto per
// operation, charges its cycles and tests the stop time once for the whole
// block, and follows the cached exit to the next block.  Timing stays that
// of one instruction per cycle: an operation that can fault, read the time
// or touch a device first sets the instruction address, the next address
// and the cycle count it would have had, so exceptions, the time base and
// device side effects see exactly what the one-at-a-time loop showed them;
// a stop time inside a block runs that block one instruction at a time.
//
// Everything that can change what a block means (a store into decoded
// code, icbi, DMA, a change of fetch translation) asks for attention, which
// ends the dispatcher after the current operation; blocks dropped then are
// kept until the run loop frees them between runs.
#include <bit>
#include <new>
#include <utility>

#include "ops.h"

namespace wiisim::cpu {

namespace {

constexpr unsigned kMaxBlock = 64;

// The dispatcher's code address for each kind of operation, known once it
// has run (blocks are built only from inside it).
const void* const* g_op_code = nullptr;


inline unsigned spr_field(uint32_t i) { return ((i >> 16) & 31) | (((i >> 11) & 31) << 5); }

// Supervisor registers that read and write as plain storage (the exception
// registers and SPRG0-3).
bool plain_spr(unsigned n) {
    return n == SPR_DSISR || n == SPR_DAR || n == SPR_SRR0 || n == SPR_SRR1 || (n >= SPR_SPRG0 && n < SPR_SPRG0 + 4);
}

// The result of a condition-register logical operation for each pair of
// input bits, indexed by 2a + b.
uint32_t crop_table(unsigned xo) {
    switch (xo) {
    case 257: return 0b1000;   // crand
    case 129: return 0b0100;   // crandc
    case 289: return 0b1001;   // creqv
    case 225: return 0b0111;   // crnand
    case 33: return 0b0001;    // crnor
    case 449: return 0b1110;   // cror
    case 417: return 0b1101;   // crorc
    default: return 0b0110;    // crxor
    }
}

// Shift of CR field crf (from the crfD bits of a compare's rD field).
uint8_t cr_shift(unsigned rd_field) { return uint8_t((7 - (rd_field >> 2)) * 4); }

bool is_memory(Handler h) {
    for (Handler m : {op_lwz, op_lbz, op_lhz, op_lha, op_lwzx, op_lbzx, op_lhzx, op_stw, op_stb, op_sth,
                      op_stwx, op_stbx, op_sthx, op_lwarx, op_stwcx})
        if (h == m) return true;
    return false;
}

// The operation for one instruction word at index k of its block.
BlockOp decode_op(uint32_t w, unsigned k) {
    Handler h = decode(w);
    BlockOp o{};
    o.kind = K_GENERIC;
    o.k = uint16_t(k);
    o.raw = w;
    o.fn = h;
    o.d = uint8_t(rD(w));
    o.a = uint8_t(rA(w));
    o.b = uint8_t(rB(w));
    o.flags = uint8_t(w & 1);
    auto set = [&](Kind kind, uint32_t imm = 0) {
        o.kind = kind;
        o.imm = imm;
    };
    bool xo_plain = !oe(w);
    // Carrying arithmetic: rA, maybe inverted, plus rB or a constant, plus a carry in.
    auto carry = [&](Kind kind, uint8_t mode, uint32_t imm = 0) {
        set(kind, imm);
        o.mode = mode;
    };
    enum : uint8_t { kInvert = 1, kCarryOne = 2, kCarryCa = 4 };
    // Loads and stores with rA = 0 (absolute addresses) are rare: they keep their handler.
    if (!o.a && is_memory(h)) {}
    else if (h == op_addi) set(o.a ? K_ADDI : K_LI, uint32_t(simm(w)));
    else if (h == op_addis) set(o.a ? K_ADDI : K_LI, w << 16);
    else if (h == op_add && xo_plain) set(K_ADD);
    else if (h == op_subf && xo_plain) set(K_SUBF);
    else if (h == op_neg && xo_plain) set(K_NEG);
    else if (h == op_mullw && xo_plain) set(K_MULLW);
    else if (h == op_mulli) set(K_MULLI, uint32_t(simm(w)));
    else if (h == op_ori) set(K_ORI, uimm(w));
    else if (h == op_oris) set(K_ORI, w << 16);
    else if (h == op_xori) set(K_XORI, uimm(w));
    else if (h == op_xoris) set(K_XORI, w << 16);
    else if (h == op_andi_rc) set(K_ANDI, uimm(w));
    else if (h == op_andis_rc) set(K_ANDI, w << 16);
    else if (h == op_and_) set(K_AND);
    else if (h == op_or_) set(K_OR);
    else if (h == op_xor_) set(K_XOR);
    else if (h == op_andc) set(K_ANDC);
    else if (h == op_nor) set(K_NOR);
    else if (h == op_addc && xo_plain) carry(K_CARRY, 0);
    else if (h == op_adde && xo_plain) carry(K_CARRY, kCarryCa);
    else if (h == op_subfc && xo_plain) carry(K_CARRY, kInvert | kCarryOne);
    else if (h == op_subfe && xo_plain) carry(K_CARRY, kInvert | kCarryCa);
    else if (h == op_addze && xo_plain) carry(K_CARRY_I, kCarryCa, 0);
    else if (h == op_addme && xo_plain) carry(K_CARRY_I, kCarryCa, 0xffffffffu);
    else if (h == op_subfze && xo_plain) carry(K_CARRY_I, kInvert | kCarryCa, 0);
    else if (h == op_subfme && xo_plain) carry(K_CARRY_I, kInvert | kCarryCa, 0xffffffffu);
    else if (h == op_addic) { carry(K_CARRY_I, 0, uint32_t(simm(w))); o.flags = 0; }
    else if (h == op_addic_rc) { carry(K_CARRY_I, 0, uint32_t(simm(w))); o.flags = 1; }
    else if (h == op_subfic) { carry(K_CARRY_I, kInvert | kCarryOne, uint32_t(simm(w))); o.flags = 0; }
    else if (h == op_crop) set(K_CROP, crop_table((w >> 1) & 0x3ff));
    else if (h == op_mcrf) set(K_MCRF);
    else if (h == op_mfmsr) set(K_MFMSR);
    else if (h == op_mtmsr) set(K_MTMSR);
    else if (h == op_lwarx) set(K_LWARX);
    else if (h == op_stwcx) set(K_STWCX);
    else if (h == op_rlwinm) set(K_RLWINM, mask((w >> 6) & 31, (w >> 1) & 31));
    else if (h == op_rlwimi) set(K_RLWIMI, mask((w >> 6) & 31, (w >> 1) & 31));
    else if (h == op_extsb) set(K_EXTSB);
    else if (h == op_extsh) set(K_EXTSH);
    else if (h == op_cntlzw) set(K_CNTLZW);
    else if (h == op_slw) set(K_SLW);
    else if (h == op_srw) set(K_SRW);
    else if (h == op_srawi) set(K_SRAWI);
    // Compares keep the shift of their CR field in d.
    else if (h == op_cmpi) { set(K_CMPI, uint32_t(simm(w))); o.d = cr_shift(o.d); }
    else if (h == op_cmpli) { set(K_CMPLI, uimm(w)); o.d = cr_shift(o.d); }
    else if (h == op_cmp) { set(K_CMP); o.d = cr_shift(o.d); }
    else if (h == op_cmpl) { set(K_CMPL); o.d = cr_shift(o.d); }
    else if (h == op_lwz) set(K_LWZ, uint32_t(simm(w)));
    else if (h == op_lbz) set(K_LBZ, uint32_t(simm(w)));
    else if (h == op_lhz) set(K_LHZ, uint32_t(simm(w)));
    else if (h == op_lha) set(K_LHA, uint32_t(simm(w)));
    // Invalid update forms stay with their handler, which raises the program exception.
    else if (h == op_lwzu && o.a && o.a != o.d) set(K_LWZU, uint32_t(simm(w)));
    else if (h == op_lbzu && o.a && o.a != o.d) set(K_LBZU, uint32_t(simm(w)));
    else if (h == op_lwzx) set(K_LWZX);
    else if (h == op_lbzx) set(K_LBZX);
    else if (h == op_lhzx) set(K_LHZX);
    else if (h == op_stw) set(K_STW, uint32_t(simm(w)));
    else if (h == op_stb) set(K_STB, uint32_t(simm(w)));
    else if (h == op_sth) set(K_STH, uint32_t(simm(w)));
    else if (h == op_stwu && o.a) set(K_STWU, uint32_t(simm(w)));
    else if (h == op_stbu && o.a) set(K_STBU, uint32_t(simm(w)));
    else if (h == op_stwx) set(K_STWX);
    else if (h == op_stbx) set(K_STBX);
    else if (h == op_sthx) set(K_STHX);
    else if (h == op_mfspr && spr_field(w) == SPR_LR) set(K_MFLR);
    else if (h == op_mfspr && spr_field(w) == SPR_CTR) set(K_MFCTR);
    else if (h == op_mtspr && spr_field(w) == SPR_LR) set(K_MTLR);
    else if (h == op_mtspr && spr_field(w) == SPR_CTR) set(K_MTCTR);
    else if (h == op_mfcr) set(K_MFCR);
    else if ((h == op_mfspr || h == op_mftb) && (spr_field(w) == SPR_TBL_R || spr_field(w) == SPR_TBU_R))
        set(K_MFTB, spr_field(w) == SPR_TBU_R ? 32 : 0);
    else if (h == op_mfspr && plain_spr(spr_field(w))) set(K_MFSPR_PLAIN, spr_field(w));
    else if (h == op_mtspr && plain_spr(spr_field(w))) set(K_MTSPR_PLAIN, spr_field(w));
    else if (h == op_b) {
        int32_t li = int32_t(w << 6) >> 6 & ~3;
        o.flags = uint8_t(w & 3);
        // "b ." stays with its handler, which lets the run loop skip the spin.
        if (li != 0 || (w & 3)) set(K_B, uint32_t(li));
    } else if (h == op_bc) {
        o.flags = uint8_t(w & 3);
        unsigned bo = o.d;
        Kind kind = K_BC;
        if (!o.flags && (bo & 0x14) == 0x04) {                     // on a CR bit only:
            kind = K_BCCR;
            o.a = uint8_t(31 - o.a);                                // the bit's shift
        }
        else if (!o.flags && (bo & 0x16) == 0x10) kind = K_BDNZ;   // bdnz: on CTR only, while not zero
        set(kind, uint32_t(int32_t(int16_t(w & 0xfffc))));
        o.mode = uint8_t((bo >> 3) & 1);
    } else if (h == op_bclr) {
        set(K_BCLR);
    } else if (h == op_bcctr && (o.d & 4)) {
        set(K_BCCTR);
    }
    return o;
}

template <typename T, bool Signed>
inline uint32_t extend(uint64_t v) {
    return Signed ? uint32_t(int32_t(std::make_signed_t<T>(T(v)))) : uint32_t(T(v));
}

}  // namespace

CodePage::~CodePage() {
    for (Block* b : blocks) ::operator delete(b->memory());
}

Block* Impl::build_block(CodePage& page, uint32_t off) {
    BlockOp ops[kMaxBlock + 1];
    unsigned n = 0, links = 1;
    for (uint32_t at = off; at < 4096 && n < kMaxBlock; at += 4) {
        uint32_t w;
        std::memcpy(&w, page.host + at, 4);
        BlockOp& o = ops[n] = decode_op(__builtin_bswap32(w), n);
        ++n;
        bool branch = o.kind >= K_B;   // the branch kinds come last
        if (branch) {
            // Relative targets from the block's entry; the exit's link by its distance.
            if (o.kind != K_BCLR && o.kind != K_BCCTR && !(o.flags & 2)) o.imm += 4 * (n - 1);
            o.b = uint8_t(links);
            o.raw = uint32_t((1 + links) * sizeof(BlockLink));
            ++links;
        }
        // A conditional direct branch leaves the block only when taken.
        bool conditional = (o.kind == K_BC || o.kind == K_BCCR || o.kind == K_BDNZ) && (o.d & 0x14) != 0x14;
        if (may_branch(o.fn) && !conditional) break;
    }
    BlockOp& end = ops[n] = BlockOp{};
    end.kind = ops[n - 1].kind == K_GENERIC ? K_END_GENERIC : K_END;
    end.k = uint16_t(n);
    if (end.kind == K_END_GENERIC) end.b = uint8_t(links++);   // where the handler sent it
    size_t link_bytes = links * sizeof(BlockLink);
    char* mem = static_cast<char*>(::operator new(link_bytes + sizeof(Block) + n * sizeof(BlockOp)));
    for (unsigned i = 0; i < links; ++i) new (mem + i * sizeof(BlockLink)) BlockLink{};
    Block* b = new (mem + link_bytes) Block{};
    b->n = n;
    b->off = off;
    b->links = links;
    for (unsigned k = 0; k <= n; ++k) {
        b->op[k] = ops[k];
        b->op[k].run = g_op_code[ops[k].kind];
    }
    page.blocks.push_back(b);
    page.entry[off >> 2] = b;
    ++blocks_built;
    if (!write_drops_on_page.empty() && write_drops_on_page.count(page.pa)) ++blocks_rebuilt;
    for (uint32_t w = off >> 2; w < (off >> 2) + n; ++w) page.covered[w >> 5] |= 1u << (w & 31);
    return b;
}

Block* Impl::find_block(uint32_t pc) {
    ip = pc;
    FastCode& f = cur_code_tab[(pc >> 12) & (kFastSize - 1)];
    CodePage* p;
    if (__builtin_expect(f.tag == (pc & ~0xfffu), 1)) {
        p = f.page;
    } else {
        refill_fetch(pc);
        p = ifetch_page;
    }
    Block* b = p->entry[(pc & 0xfff) >> 2];
    return b ? b : build_block(*p, pc & 0xfff);
}

void Impl::drop_blocks(CodePage& page) {
    if (page.blocks.empty()) return;
    retired_blocks.insert(retired_blocks.end(), page.blocks.begin(), page.blocks.end());
    page.blocks.clear();
    std::memset(page.entry, 0, sizeof page.entry);
    std::memset(page.covered, 0, sizeof page.covered);
    new_code_epoch();
}

void Impl::new_code_epoch() {
    for (auto& e : code_epoch_of) e = ++code_epoch_source;
    code_epoch = code_epoch_of[code_table];
    attention();
}

void Impl::free_retired() {
    for (Block* b : retired_blocks) ::operator delete(b->memory());
    retired_blocks.clear();
    retired_pages.clear();
}

void Impl::run_blocks() {
    static const void* const labels[K_COUNT] = {
        &&L_GENERIC, &&L_END, &&L_END_GENERIC,
        &&L_LI, &&L_ADDI, &&L_ADD, &&L_SUBF, &&L_NEG, &&L_MULLW, &&L_MULLI,
        &&L_ORI, &&L_XORI, &&L_ANDI, &&L_AND, &&L_OR, &&L_XOR, &&L_ANDC, &&L_NOR,
        &&L_RLWINM, &&L_RLWIMI, &&L_EXTSB, &&L_EXTSH, &&L_CNTLZW, &&L_SLW, &&L_SRW, &&L_SRAWI,
        &&L_CMPI, &&L_CMPLI, &&L_CMP, &&L_CMPL,
        &&L_LWZ, &&L_LBZ, &&L_LHZ, &&L_LHA, &&L_LWZU, &&L_LBZU, &&L_LWZX, &&L_LBZX, &&L_LHZX,
        &&L_STW, &&L_STB, &&L_STH, &&L_STWU, &&L_STBU, &&L_STWX, &&L_STBX, &&L_STHX,
        &&L_MFLR, &&L_MFCTR, &&L_MTLR, &&L_MTCTR, &&L_MFCR,
        &&L_CARRY, &&L_CARRY_I, &&L_CROP, &&L_MCRF, &&L_MFMSR, &&L_MTMSR, &&L_LWARX, &&L_STWCX,
        &&L_MFTB, &&L_MFSPR_PLAIN, &&L_MTSPR_PLAIN,
        &&L_B, &&L_BC, &&L_BCCR, &&L_BDNZ, &&L_BCLR, &&L_BCCTR,
    };
    g_op_code = labels;
    uint32_t pc = st.pc;
    uint64_t cyc = cycle;          // cycles before the current block
    const uint64_t stop = stop_at;
    if (cyc >= stop) return;
    const uint64_t epoch = uint64_t(code_epoch) << 32;
    uint32_t* const gpr = st.gpr;
    Block* blk = find_block(pc);
    if (stop_at <= cyc) return;
    uint32_t bea;                  // effective address of the block's entry
    const BlockOp* op;
    BlockLink* exit;               // the link of the exit taken
    uint32_t used;                 // instructions of the block run up to it

// The state one instruction at a time would show at the current operation.
#define PREP()                                  \
    do {                                        \
        ip = bea + 4u * op->k;                  \
        st.pc = ip + 4;                         \
        cycle = cyc + op->k + 1;                \
    } while (0)
#define DISPATCH() goto* op->run
#define NEXT()   \
    do {         \
        ++op;    \
        DISPATCH(); \
    } while (0)
// After anything out of line: attention ends the run after this instruction.
#define AFTER_CALL()                  \
    do {                              \
        if (stop_at <= cycle) return; \
        NEXT();                       \
    } while (0)
#define RECORD(v) \
    if (op->flags) record(v)

enter:
    if (__builtin_expect(cyc + blk->n > stop, 0)) {
        // The stop time falls at the start of this block or inside it.
        cycle = cyc;
        st.pc = pc;
        if (cyc < stop) run_fast();
        return;
    }
    bea = pc;
    // A hot block runs as host code, which follows the links between
    // translated blocks itself and comes back here at any other.
    if (blk->code || (translation && ++blk->heat >= hot_block && translate_block(*blk))) {
        switch (run_translated(*blk, pc, cyc, stop)) {
        case kLeftBlock:
            pc = jit_pc;
            cyc = jit_cyc;
            exit = jit_exit;
            goto follow;
        case kStopRun: return;
        case kAborted:
            if (jit_exception) std::rethrow_exception(std::exchange(jit_exception, nullptr));
            throw Abort{};
        }
    }
    op = blk->op;
    DISPATCH();

L_GENERIC:
    PREP();
    op->fn(*this, op->raw);
    AFTER_CALL();

// Every exit sets the next address, its link and how much of the block ran.
#define EXIT(target)                                                               \
    do {                                                                           \
        pc = target;                                                               \
        exit = reinterpret_cast<BlockLink*>(reinterpret_cast<char*>(blk) - op->raw); \
        used = op->k + 1u;                                                         \
        goto block_end;                                                            \
    } while (0)

L_END:
    pc = bea + 4u * blk->n;
    exit = &blk->link(0);
    used = blk->n;
    goto block_end;

L_END_GENERIC:
    pc = st.pc;
    exit = &blk->link(pc == bea + 4u * blk->n ? 0 : op->b);
    used = blk->n;
    goto block_end;

L_LI: gpr[op->d] = op->imm; NEXT();
L_ADDI: gpr[op->d] = gpr[op->a] + op->imm; NEXT();
L_ADD: { uint32_t v = gpr[op->a] + gpr[op->b]; gpr[op->d] = v; RECORD(v); NEXT(); }
L_SUBF: { uint32_t v = gpr[op->b] - gpr[op->a]; gpr[op->d] = v; RECORD(v); NEXT(); }
L_NEG: { uint32_t v = 0u - gpr[op->a]; gpr[op->d] = v; RECORD(v); NEXT(); }
L_MULLW: { uint32_t v = gpr[op->a] * gpr[op->b]; gpr[op->d] = v; RECORD(v); NEXT(); }
L_MULLI: gpr[op->d] = gpr[op->a] * op->imm; NEXT();
L_ORI: gpr[op->a] = gpr[op->d] | op->imm; NEXT();
L_XORI: gpr[op->a] = gpr[op->d] ^ op->imm; NEXT();
L_ANDI: { uint32_t v = gpr[op->d] & op->imm; gpr[op->a] = v; record(v); NEXT(); }
L_AND: { uint32_t v = gpr[op->d] & gpr[op->b]; gpr[op->a] = v; RECORD(v); NEXT(); }
L_OR: { uint32_t v = gpr[op->d] | gpr[op->b]; gpr[op->a] = v; RECORD(v); NEXT(); }
L_XOR: { uint32_t v = gpr[op->d] ^ gpr[op->b]; gpr[op->a] = v; RECORD(v); NEXT(); }
L_ANDC: { uint32_t v = gpr[op->d] & ~gpr[op->b]; gpr[op->a] = v; RECORD(v); NEXT(); }
L_NOR: { uint32_t v = ~(gpr[op->d] | gpr[op->b]); gpr[op->a] = v; RECORD(v); NEXT(); }
L_RLWINM: { uint32_t v = std::rotl(gpr[op->d], op->b) & op->imm; gpr[op->a] = v; RECORD(v); NEXT(); }
L_RLWIMI: {
    uint32_t v = (std::rotl(gpr[op->d], op->b) & op->imm) | (gpr[op->a] & ~op->imm);
    gpr[op->a] = v;
    RECORD(v);
    NEXT();
}
L_EXTSB: { uint32_t v = uint32_t(int32_t(int8_t(gpr[op->d]))); gpr[op->a] = v; RECORD(v); NEXT(); }
L_EXTSH: { uint32_t v = uint32_t(int32_t(int16_t(gpr[op->d]))); gpr[op->a] = v; RECORD(v); NEXT(); }
L_CNTLZW: { uint32_t s = gpr[op->d]; uint32_t v = s ? __builtin_clz(s) : 32; gpr[op->a] = v; RECORD(v); NEXT(); }
L_SLW: { uint32_t n = gpr[op->b] & 63; uint32_t v = n >= 32 ? 0 : gpr[op->d] << n; gpr[op->a] = v; RECORD(v); NEXT(); }
L_SRW: { uint32_t n = gpr[op->b] & 63; uint32_t v = n >= 32 ? 0 : gpr[op->d] >> n; gpr[op->a] = v; RECORD(v); NEXT(); }
L_SRAWI: {
    int32_t s = int32_t(gpr[op->d]);
    unsigned n = op->b;
    bool ca = s < 0 && n && (uint32_t(s) & ((1u << n) - 1));
    st.xer = ca ? st.xer | XER_CA : st.xer & ~XER_CA;
    uint32_t v = uint32_t(s >> n);
    gpr[op->a] = v;
    RECORD(v);
    NEXT();
}
#define SET_CR(value) st.cr = (st.cr & ~(0xfu << op->d)) | (((value) | (st.xer >> 31)) << op->d)
L_CMPI: SET_CR(compare(int32_t(gpr[op->a]), int32_t(op->imm))); NEXT();
L_CMPLI: SET_CR(compare_u(gpr[op->a], op->imm)); NEXT();
L_CMP: SET_CR(compare(int32_t(gpr[op->a]), int32_t(gpr[op->b]))); NEXT();
L_CMPL: SET_CR(compare_u(gpr[op->a], gpr[op->b])); NEXT();
#undef SET_CR

// Loads and stores: the fast tables inline; a miss goes the slow way with
// the instruction's own state set up (it may fault or reach a device).
#define LOAD(T, SIGNED, EA, UPDATE)                                        \
    {                                                                      \
        uint32_t ea = EA;                                                  \
        T v;                                                               \
        if (__builtin_expect(try_read<T>(ea, v), 1)) {                     \
            gpr[op->d] = extend<T, SIGNED>(v);                             \
            if (UPDATE) gpr[op->a] = ea;                                   \
            NEXT();                                                        \
        }                                                                  \
        PREP();                                                            \
        gpr[op->d] = extend<T, SIGNED>(read_slow(ea, sizeof(T)));          \
        if (UPDATE) gpr[op->a] = ea;                                       \
        AFTER_CALL();                                                      \
    }
#define STORE(T, EA, UPDATE)                                               \
    {                                                                      \
        uint32_t ea = EA;                                                  \
        if (__builtin_expect(try_write<T>(ea, T(gpr[op->d])), 1)) {        \
            if (UPDATE) gpr[op->a] = ea;                                   \
            NEXT();                                                        \
        }                                                                  \
        PREP();                                                            \
        write_slow(ea, sizeof(T), T(gpr[op->d]));                          \
        if (UPDATE) gpr[op->a] = ea;                                       \
        AFTER_CALL();                                                      \
    }
L_LWZ: LOAD(uint32_t, false, gpr[op->a] + op->imm, false)
L_LBZ: LOAD(uint8_t, false, gpr[op->a] + op->imm, false)
L_LHZ: LOAD(uint16_t, false, gpr[op->a] + op->imm, false)
L_LHA: LOAD(uint16_t, true, gpr[op->a] + op->imm, false)
L_LWZU: LOAD(uint32_t, false, gpr[op->a] + op->imm, true)
L_LBZU: LOAD(uint8_t, false, gpr[op->a] + op->imm, true)
L_LWZX: LOAD(uint32_t, false, gpr[op->a] + gpr[op->b], false)
L_LBZX: LOAD(uint8_t, false, gpr[op->a] + gpr[op->b], false)
L_LHZX: LOAD(uint16_t, false, gpr[op->a] + gpr[op->b], false)
L_STW: STORE(uint32_t, gpr[op->a] + op->imm, false)
L_STB: STORE(uint8_t, gpr[op->a] + op->imm, false)
L_STH: STORE(uint16_t, gpr[op->a] + op->imm, false)
L_STWU: STORE(uint32_t, gpr[op->a] + op->imm, true)
L_STBU: STORE(uint8_t, gpr[op->a] + op->imm, true)
L_STWX: STORE(uint32_t, gpr[op->a] + gpr[op->b], false)
L_STBX: STORE(uint8_t, gpr[op->a] + gpr[op->b], false)
L_STHX: STORE(uint16_t, gpr[op->a] + gpr[op->b], false)

L_CARRY:
L_CARRY_I: {
    uint32_t a = gpr[op->a] ^ (0u - (op->mode & 1));
    uint32_t b = op->kind == K_CARRY ? gpr[op->b] : op->imm;
    uint32_t cin = ((op->mode >> 1) & 1) | ((op->mode >> 2) & (st.xer >> 29) & 1);
    Sum r = add3(a, b, cin);
    gpr[op->d] = r.v;
    st.xer = r.ca ? st.xer | XER_CA : st.xer & ~XER_CA;
    RECORD(r.v);
    NEXT();
}
L_CROP: {
    unsigned bit = cr_bit(*this, op->a) * 2 + cr_bit(*this, op->b);
    unsigned sh = 31 - op->d;
    st.cr = (st.cr & ~(1u << sh)) | (((op->imm >> bit) & 1) << sh);
    NEXT();
}

L_MCRF: set_cr_field(op->d >> 2, st.cr >> ((7 - (op->a >> 2)) * 4)); NEXT();

// The common cases inline; anything unusual (user mode, a change beyond
// MSR[EE], an interrupt now taken, a fault) goes to the handler, which
// starts the instruction over.
L_MFMSR:
    if (st.msr & MSR_PR) goto L_GENERIC;
    gpr[op->d] = st.msr;
    NEXT();
L_MTMSR: {
    uint32_t v = gpr[op->d] & MSR_VALID, old = st.msr;
    if ((old & MSR_PR) || ((v ^ old) & ~MSR_EE) || (v & MSR_POW) ||
        ((v & ~old & MSR_EE) && (ext_irq || dec_pending)))
        goto L_GENERIC;
    st.msr = v;
    synced_msr = v;
    NEXT();
}
L_LWARX: {
    uint32_t ea = gpr[op->a] + gpr[op->b], v;
    if ((ea & 3) || (fast_entry(cur_read, ea).wimg & 0xc) || !try_read<uint32_t>(ea, v)) goto L_GENERIC;
    gpr[op->d] = v;
    reserve = true;
    reserve_addr = ea & ~31u;
    NEXT();
}
L_STWCX: {
    uint32_t ea = gpr[op->a] + gpr[op->b];
    if (ea & 3) goto L_GENERIC;
    uint32_t cr0 = st.xer >> 31;
    if (reserve && reserve_addr == (ea & ~31u)) {
        if ((fast_entry(cur_write, ea).wimg & 0xc) || !try_write<uint32_t>(ea, gpr[op->d])) goto L_GENERIC;
        cr0 |= 2;
    }
    reserve = false;
    set_cr_field(0, cr0);
    NEXT();
}

// The time base as this instruction's own cycle shows it.
L_MFTB: gpr[op->d] = uint32_t(tb_at(cyc + op->k + 1) >> op->imm); NEXT();
L_MFSPR_PLAIN:
    if (st.msr & MSR_PR) goto L_GENERIC;
    gpr[op->d] = sprs[op->imm];
    NEXT();
L_MTSPR_PLAIN:
    if (st.msr & MSR_PR) goto L_GENERIC;
    sprs[op->imm] = gpr[op->d];
    NEXT();

L_MFLR: gpr[op->d] = st.lr; NEXT();
L_MFCTR: gpr[op->d] = st.ctr; NEXT();
L_MTLR: st.lr = gpr[op->d]; NEXT();
L_MTCTR: st.ctr = gpr[op->d]; NEXT();
L_MFCR: gpr[op->d] = st.cr; NEXT();

L_B:
    if (op->flags & 1) st.lr = bea + 4u * op->k + 4;
    EXIT((op->flags & 2) ? op->imm : bea + op->imm);
// Not taken, a conditional branch goes on to the next operation (the end
// marker after the last).
L_BC: {
    bool take = branch_condition(*this, op->d, op->a, true);
    if (op->flags & 1) st.lr = bea + 4u * op->k + 4;
    if (take) EXIT((op->flags & 2) ? op->imm : bea + op->imm);
    NEXT();
}
L_BCCR:
    if (((st.cr >> op->a) & 1) == op->mode) EXIT(bea + op->imm);
    NEXT();
L_BDNZ:
    if (--st.ctr != 0) EXIT(bea + op->imm);
    NEXT();
L_BCLR: {
    uint32_t at = bea + 4u * op->k;
    uint32_t target = st.lr & ~3u;
    bool take = branch_condition(*this, op->d, op->a, true);
    if (op->flags & 1) st.lr = at + 4;
    if (take) EXIT(target);
    NEXT();
}
L_BCCTR: {
    uint32_t at = bea + 4u * op->k;
    bool take = branch_condition(*this, op->d, op->a, false);
    uint32_t target = st.ctr & ~3u;
    if (op->flags & 1) st.lr = at + 4;
    if (take) EXIT(target);
    NEXT();
}

block_end:
    cyc += used;
follow:
    {
        BlockLink& l = *exit;
        if (__builtin_expect(l.key == (epoch | pc), 1)) {
            blk = l.to;
        } else {
            // Nothing is fetched past the stop time.
            cycle = cyc;
            st.pc = pc;
            if (cyc >= stop) return;
            Block* next = find_block(pc);
            if (stop_at <= cyc) return;
            l.key = epoch | pc;
            l.to = next;
            blk = next;
        }
    }
    goto enter;

#undef PREP
#undef DISPATCH
#undef NEXT
#undef AFTER_CALL
#undef RECORD
#undef EXIT
#undef LOAD
#undef STORE
}

}  // namespace wiisim::cpu
