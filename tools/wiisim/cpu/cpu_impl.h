// Internal state of the Broadway model, shared by the instruction handlers,
// the translation code and the run loop.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "wiisim/cpu.h"

namespace wiisim::cpu {

struct Impl;
using Handler = void (*)(Impl&, uint32_t);

// One decoded instruction: the handler, the raw word it reads its fields
// from, and whether it may write the program counter without raising an
// exception (branches, rfi, sc, and the not-yet-decoded stub).
struct Decoded {
    Handler fn;
    uint32_t raw;
    uint32_t may_branch;
};

// A block: code from an entry point up to its first unconditional or
// indirect branch (or the end of its page), conditional branches leaving it
// on the way, decoded once into operations with their operand fields
// extracted.  The common operations run inline in the
// dispatcher (cpu/blocks.cpp); the rest call their handler.
struct BlockOp {
    const void* run;       // the dispatcher's code for this operation
    uint8_t kind;
    uint8_t d, a, b;       // register fields (rD/rS, rA, rB; crf and BO/BI for compares and
                           // branches, whose b is the index of their exit's link)
    uint8_t flags;         // Rc; for branches LK (1) and AA (2)
    uint8_t mode;          // carry forms: invert rA (1), carry in 1 (2), carry in CA (4);
                           // branches on a CR bit: the value that takes the branch
    uint16_t k;            // index in the block: the instruction is at entry + 4k
    uint32_t imm;          // immediate, mask, or a relative branch's target less the block's entry
    uint32_t raw;          // instruction word, for the handler; for a branch, its link's distance below the block
    Handler fn;
};

// Kinds of block operations: the common ones run inline in the dispatcher
// and in translated code; K_GENERIC calls the instruction's handler.
enum Kind : uint8_t {
    K_GENERIC, K_END, K_END_GENERIC,
    K_LI, K_ADDI, K_ADD, K_SUBF, K_NEG, K_MULLW, K_MULLI,
    K_ORI, K_XORI, K_ANDI, K_AND, K_OR, K_XOR, K_ANDC, K_NOR,
    K_RLWINM, K_RLWIMI, K_EXTSB, K_EXTSH, K_CNTLZW, K_SLW, K_SRW, K_SRAWI,
    K_CMPI, K_CMPLI, K_CMP, K_CMPL,
    K_LWZ, K_LBZ, K_LHZ, K_LHA, K_LWZU, K_LBZU, K_LWZX, K_LBZX, K_LHZX,
    K_STW, K_STB, K_STH, K_STWU, K_STBU, K_STWX, K_STBX, K_STHX,
    K_MFLR, K_MFCTR, K_MTLR, K_MTCTR, K_MFCR,
    K_CARRY, K_CARRY_I, K_CROP, K_MCRF, K_MFMSR, K_MTMSR, K_LWARX, K_STWCX,
    K_MFTB, K_MFSPR_PLAIN, K_MTSPR_PLAIN,
    K_B, K_BC, K_BCCR, K_BDNZ, K_BCLR, K_BCCTR,   // the branches, last
    K_COUNT
};

struct Block;
// A cached exit: where the block went last time and in which fetch
// translation; valid while the epoch of the current fetch table is unchanged.
struct BlockLink {
    uint64_t key = 1;      // epoch << 32 | address; 1 is never an instruction address
    Block* to = nullptr;
};

// The block's links sit just below it in memory, link(0) (straight on past
// the end) nearest, then one per branch: an exit finds its link without a load.
struct Block {
    uint32_t n;            // instructions
    uint32_t off;          // page offset of the entry
    uint32_t links;
    uint32_t heat;         // entries while not translated
    const void* code;      // translated host code (cpu/translate_x86.cpp), or nullptr
    BlockOp op[1];         // n operations and an end marker
    BlockLink& link(unsigned i) { return reinterpret_cast<BlockLink*>(this)[-1 - int(i)]; }
    void* memory() { return reinterpret_cast<BlockLink*>(this) - links; }
};

// Decoded instructions of one 4 KiB physical page of RAM: one entry per
// word for single stepping, and the blocks that start in the page.
struct CodePage {
    Decoded e[1024];
    uint8_t* host;
    uint32_t pa;
    Block* entry[1024] = {};      // block starting at each word
    uint32_t covered[32] = {};    // words that some block holds
    std::vector<Block*> blocks;
    ~CodePage();
};

// Translated code: the host code buffer and its entry (translate_x86.cpp,
// or translate_none.cpp where the host cannot run it).
struct Translator;
struct TranslatorFree {
    void operator()(Translator* t) const;
};
// How translated code handed control back.
enum TranslatedExit : uint32_t {
    kLeftBlock = 0,   // left a block by `jit_exit` for `jit_pc` at cycle `jit_cyc`
    kStopRun = 1,     // after a call out, the run ends (state is in place)
    kAborted = 2,     // an instruction raised an exception (state is in place), or a
                      // call out threw something else (in jit_exception)
};

// Fast translation caches: effective page -> host page (RAM only).
struct FastData {
    uint32_t tag;      // effective page address, or 1 when empty
    uint32_t wimg;     // of the page's translation (reservations need W = I = 0)
    uintptr_t bias;    // host address of effective address 0 in this page's view
    void set(uint32_t page, uint8_t* host, uint32_t page_wimg) {
        tag = page;
        wimg = page_wimg;
        bias = reinterpret_cast<uintptr_t>(host) - page;
    }
};
struct FastCode {
    uint32_t tag;
    CodePage* page;
};
constexpr unsigned kFastSize = 256;
constexpr uint32_t kNoTag = 1;

enum : uint32_t {
    MSR_POW = 0x00040000, MSR_ILE = 0x00010000, MSR_EE = 0x00008000, MSR_PR = 0x00004000,
    MSR_FP = 0x00002000,  MSR_ME = 0x00001000,  MSR_FE0 = 0x00000800, MSR_SE = 0x00000400,
    MSR_BE = 0x00000200,  MSR_FE1 = 0x00000100, MSR_IP = 0x00000040,  MSR_IR = 0x00000020,
    MSR_DR = 0x00000010,  MSR_PM = 0x00000004,  MSR_RI = 0x00000002,  MSR_LE = 0x00000001,
    MSR_VALID = 0x0005ff77,
    SRR1_MSR_MASK = 0x0000ff73,   // MSR bits an exception copies into SRR1
    RFI_MSR_MASK = 0x0000ff73,
};

enum : uint32_t {
    XER_SO = 0x80000000, XER_OV = 0x40000000, XER_CA = 0x20000000,
};

// Special-purpose register numbers with behaviour.
enum Spr : unsigned {
    SPR_XER = 1, SPR_LR = 8, SPR_CTR = 9, SPR_DSISR = 18, SPR_DAR = 19, SPR_DEC = 22,
    SPR_SDR1 = 25, SPR_SRR0 = 26, SPR_SRR1 = 27, SPR_TBL_R = 268, SPR_TBU_R = 269,
    SPR_SPRG0 = 272, SPR_EAR = 282, SPR_TBL_W = 284, SPR_TBU_W = 285, SPR_PVR = 287,
    SPR_IBAT0U = 528, SPR_DBAT3L = 543, SPR_IBAT4U = 560, SPR_DBAT7L = 575,
    SPR_GQR0 = 912, SPR_HID2 = 920, SPR_WPAR = 921, SPR_HID0 = 1008, SPR_HID1 = 1009,
    SPR_IABR = 1010, SPR_HID4 = 1011, SPR_DABR = 1013, SPR_L2CR = 1017,
};

constexpr uint32_t kPvr = 0x00087102;
constexpr uint32_t HID0_DOZE = 0x00800000, HID0_NAP = 0x00400000, HID0_SLEEP = 0x00200000,
                   HID0_ICFI = 0x00000800;
constexpr uint32_t HID2_LSQE = 0x80000000, HID2_PSE = 0x20000000, HID2_LCE = 0x10000000;
constexpr uint32_t HID4_SBE = 0x02000000;

// Thrown after an exception has been entered, to abandon the instruction.
struct Abort {};

enum class Access { Read, Write, Fetch };

struct Bat {
    uint32_t bepi, mask, brpn, wimg, pp;
    bool vs, vp;
};

// Translation cache entry (the processor's TLB: 64 sets of 2 ways each for
// instructions and for data).  Entries stay until tlbie or replacement.
struct TlbEntry {
    bool valid = false;
    uint32_t vsid = 0, pindex = 0;
    uint32_t pte1 = 0;       // RPN, R, C, WIMG, PP as loaded (C tracked here)
};
struct TlbSet {
    TlbEntry way[2];
    uint8_t lru = 0;         // way to replace next
};

struct Translation {
    uint32_t pa;
    uint32_t wimg;
    bool fast_ok;            // may be cached in the fast tables
};

struct Impl {
    Impl(Bus& b, Clock& c) : bus(b), clock(c) {}

    Bus& bus;
    Clock& clock;
    CpuState st{};
    // Address of the executing instruction; st.pc already holds the next one.
    uint32_t ip = 0;
    uint32_t sprs[1024]{};
    // Called when HID0 is written with the gather-pipe drain bit (0x8) set.
    std::function<void()> drain_hook;

    // Timing.
    uint64_t cycle = 0;          // authoritative cycle counter while running
    uint64_t stop_at = 0;        // inner loop runs while cycle < stop_at
    uint64_t until = 0;
    uint64_t faults = 0;         // attempted instructions that did not retire
    int64_t tb_offset = 0;       // time base = tick_of(cycle) + tb_offset
    uint32_t tb_phase = 0;       // cycles the time base's ticks run ahead of cycle / 12
    uint32_t dec_value = 0;      // DEC at dec_tick
    uint64_t dec_tick = 0;
    uint64_t dec_fire_cycle = UINT64_MAX;
    bool dec_pending = false;
    bool ext_irq = false;
    bool stop_requested = false;
    bool checkstopped = false;
    bool waiting = false;        // MSR[POW] with a power-saving mode
    bool spinning = false;       // executing a branch to itself
    bool breakpoint_hit = false;
    uint64_t idle_cycles = 0;    // cycles skipped while waiting
    uint64_t reset_cycle = 0;
    uint32_t synced_msr = ~0u;
    uint32_t synced_sr[16]{};
    uint32_t resume_pc = 1;      // breakpoint address to step over on resume
    bool exception_taken = false;
    uint32_t last_vector = 0, last_srr0 = 0;
    Stuck stuck_state;
    // The current run of faulting attempts: retired count when it began, its vector, its length.
    uint64_t storm_retired = ~0ull;
    uint32_t storm_vector = 0;
    uint64_t storm_count = 0;
    bool branch_executed = false;
    bool fetch_fault = false;    // the fault being handled came from a fetch

    // Reservation.
    bool reserve = false;
    uint32_t reserve_addr = 0;

    // Translation.
    Bat ibat[8]{}, dbat[8]{};
    TlbSet itlb[64], dtlb[64];
    FastData fast_read[4][kFastSize], fast_write[4][kFastSize];
    FastCode fast_code[4][kFastSize];
    FastData* cur_read = fast_read[0];
    FastData* cur_write = fast_write[0];
    FastCode* cur_code_tab = fast_code[0];
    uint32_t ifetch_tag = kNoTag;
    CodePage* ifetch_page = nullptr;
    bool dabr_active = false;

    // Decoded code.
    std::unordered_map<uint32_t, std::unique_ptr<CodePage>> code_pages;
    std::vector<uint8_t> has_code = std::vector<uint8_t>(1u << 20, 0);
    // Dropped while the dispatcher may still hold them; freed between runs.
    std::vector<Block*> retired_blocks;
    std::vector<std::unique_ptr<CodePage>> retired_pages;
    // Fetch-translation epochs: one per fast code table, each a fresh value
    // whenever a translation or a decoded block may have changed.
    // (32 bits: they would run out after 2^32 translation changes, days of
    // a guest doing nothing else.)
    uint32_t code_epoch_of[4] = {1, 2, 3, 4};
    uint32_t code_epoch_source = 4;
    uint32_t code_epoch = 1;     // of the current table
    unsigned code_table = 0;

    // Translated code.
    bool translation = true;            // --no-translate clears it
    uint32_t hot_block = Cpu::kDefaultHotBlock;   // entries before a block is translated
    std::unique_ptr<Translator, TranslatorFree> translator;
    size_t code_bytes = Cpu::kDefaultCodeBuffer;   // of the next buffer made
    uint64_t translation_refills = 0;
    // What the code cache did, for the slowness report.
    uint64_t code_write_drops = 0;      // writes over a block's code that threw the page's blocks away
    uint64_t blocks_dropped_by_writes = 0;
    uint64_t translations_dropped_by_writes = 0;
    uint64_t blocks_built = 0;
    uint64_t blocks_rebuilt = 0;        // built on a page whose blocks a write threw away before
    uint64_t blocks_translated = 0;
    std::unordered_map<uint32_t, uint64_t> write_drops_on_page;
    uint32_t jit_pc = 0;                // a left block's exit
    BlockLink* jit_exit = nullptr;
    uint64_t jit_cyc = 0;
    std::exception_ptr jit_exception;   // thrown in a call out, other than Abort
    bool translate_block(Block& b);     // sets b.code; false when it cannot
    TranslatedExit run_translated(Block& b, uint32_t bea, uint64_t cyc, uint64_t stop);
    bool translations_full() const;
    void drop_translations();           // only between runs

    // Debugging.
    std::vector<uint32_t> breakpoints;
    bool single_step = false;
    bool trace_exc = false, trace_insn = false;
    InstructionObserver* observer = nullptr;
    bool slow_mode = false;      // per-instruction checks needed

    // --- run loop and exceptions (cpu.cpp) ---
    void reset();
    void sync_external_state();
    void after_io();
    void run_fast();      // one instruction at a time, up to stop_at
    void run_blocks();    // whole blocks, chained
    Block* find_block(uint32_t pc);
    Block* build_block(CodePage& page, uint32_t off);
    void drop_blocks(CodePage& page);
    void new_code_epoch();
    void free_retired();
    void run_checked();   // breakpoints, single step, trace, IABR
    bool debug_access(uint32_t ea, void* buf, uint32_t len, bool write);
    void invalidate_all_code();
    StopReason run(uint64_t until_cycle);
    void attention() { stop_at = 0; }
    void catch_up() {   // time that passed outside run() executed nothing
        if (clock.now() > cycle) {
            idle_cycles += clock.now() - cycle;
            cycle = clock.now();
        }
    }
    void update_slow_mode();
    uint64_t retired() const { return cycle - reset_cycle - idle_cycles - faults; }
    void note_fault();
    [[noreturn]] void raise(uint32_t vector, uint32_t srr0, uint32_t srr1_flags);
    void enter(uint32_t vector, uint32_t srr0, uint32_t srr1_flags);
    [[noreturn]] void program(uint32_t flags);   // at the current instruction
    [[noreturn]] void illegal() { program(0x00080000); }
    [[noreturn]] void privileged() { program(0x00040000); }
    [[noreturn]] void machine_check(uint32_t srr0);
    bool take_interrupts();
    void set_msr(uint32_t v);

    // Time base and decrementer.
    uint64_t tb() const { return tb_at(cycle); }
    uint64_t tick_of(uint64_t c) const { return (c + tb_phase) / kCyclesPerTick; }
    // The first cycle of tick t (t >= 1).
    uint64_t cycle_of_tick(uint64_t t) const { return t * kCyclesPerTick - tb_phase; }
    uint64_t tb_at(uint64_t c) const { return tick_of(c) + tb_offset; }
    void set_tb(uint64_t v) { tb_offset = int64_t(v) - int64_t(tick_of(cycle)); }
    uint32_t dec() const { return dec_value - uint32_t(tick_of(cycle) - dec_tick); }
    void set_dec(uint32_t v);
    void check_dec();

    uint32_t mfspr(unsigned n);
    void mtspr(unsigned n, uint32_t v);

    // --- translation (mmu.cpp) ---
    // Fills `t`; on a fault raises DSI/ISI when `fault`, else returns false
    // (a probe: no side effects).
    bool translate(uint32_t ea, Access acc, Translation& t, bool fault);
    void flush_fast();
    void flush_fast_write();
    void update_mode_tables();
    void load_bat(unsigned spr);
    void tlbie(uint32_t ea);
    void flush_segment(unsigned sr);
    void refill_fetch(uint32_t pc);
    CodePage* code_page(uint32_t pa, uint8_t* host);
    void invalidate_code(uint32_t pa, uint32_t len);
    void code_write(uint32_t pa, uint32_t len);

    // Memory access (slow paths in mmu.cpp).
    uint64_t read_slow(uint32_t ea, unsigned size);
    // The RAM page of a read translation, entered in the fast read table
    // when it may be; nullptr when it is not RAM.
    uint8_t* cache_read_page(uint32_t ea, const Translation& t);
    void write_slow(uint32_t ea, unsigned size, uint64_t v);
    uint64_t phys_read(uint32_t pa, unsigned size, const Translation& t);
    void phys_write(uint32_t pa, unsigned size, uint64_t v, const Translation& t);
    void check_dabr(uint32_t ea, unsigned size, bool write);

    // Fast paths only: false when the slow path must do the access.
    template <typename T> bool try_read(uint32_t ea, T& out) {
        // One compare: an access running into the next page has the wrong tag.
        const FastData& f = fast_entry(cur_read, ea);
        if (f.tag != ((ea + sizeof(T) - 1) & ~0xfffu)) return false;
        std::memcpy(&out, reinterpret_cast<const uint8_t*>(f.bias + ea), sizeof(T));
        out = bswap(out);
        return true;
    }
    template <typename T> bool try_write(uint32_t ea, T v) {
        const FastData& f = fast_entry(cur_write, ea);
        if (f.tag != ((ea + sizeof(T) - 1) & ~0xfffu)) return false;
        v = bswap(v);
        std::memcpy(reinterpret_cast<uint8_t*>(f.bias + ea), &v, sizeof(T));
        return true;
    }
    // The slot of `ea`'s page, (ea >> 12) % kFastSize, as a byte offset.
    static const FastData& fast_entry(const FastData* table, uint32_t ea) {
        static_assert(sizeof(FastData) == 16 && kFastSize == 256);
        return *reinterpret_cast<const FastData*>(reinterpret_cast<const char*>(table) + ((ea >> 8) & 0xff0));
    }
    // lwarx and stwcx. on write-through or cache-inhibited memory: a data
    // storage exception with DSISR bit 5 (and the store bit for stwcx.),
    // before any access.  The fast table answers for the pages it holds.
    void reservation_check(uint32_t ea, bool store) {
        const FastData& f = fast_entry(store ? cur_write : cur_read, ea);
        uint32_t wimg;
        if (f.tag == (ea & ~0xfffu)) {
            wimg = f.wimg;
        } else {
            Translation t;
            translate(ea, store ? Access::Write : Access::Read, t, true);
            wimg = t.wimg;
        }
        if (wimg & 0xc) {
            sprs[SPR_DAR] = ea;
            sprs[SPR_DSISR] = 0x04000000 | (store ? 0x02000000 : 0);
            raise(0x300, ip, 0);
        }
    }
    template <typename T> T read(uint32_t ea) {
        T v;
        if (__builtin_expect(try_read<T>(ea, v), 1)) return v;
        return T(read_slow(ea, sizeof(T)));
    }
    template <typename T> void write(uint32_t ea, T v) {
        if (__builtin_expect(try_write<T>(ea, v), 1)) return;
        write_slow(ea, sizeof(T), uint64_t(v));
    }
    static uint8_t bswap(uint8_t v) { return v; }
    static uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
    static uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
    static uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

    // Helpers for handlers.
    uint32_t& gpr(unsigned n) { return st.gpr[n]; }
    void set_cr_field(unsigned f, uint32_t v) {
        unsigned sh = (7 - f) * 4;
        st.cr = (st.cr & ~(0xfu << sh)) | ((v & 0xf) << sh);
    }
    void record(uint32_t v) {   // CR0 from a result
        uint32_t c = int32_t(v) < 0 ? 8 : int32_t(v) > 0 ? 4 : 2;
        set_cr_field(0, c | (st.xer >> 31));
    }
    uint64_t fpr_bits(unsigned n) const { uint64_t b; std::memcpy(&b, &st.fpr[n], 8); return b; }
    void set_fpr_bits(unsigned n, uint64_t b) { std::memcpy(&st.fpr[n], &b, 8); }
    uint64_t ps1_bits(unsigned n) const { uint64_t b; std::memcpy(&b, &st.ps1[n], 8); return b; }
    void set_ps1_bits(unsigned n, uint64_t b) { std::memcpy(&st.ps1[n], &b, 8); }
    void need_fp() {
        if (!(st.msr & MSR_FP)) raise(0x800, ip, 0);
    }
    bool paired_enabled() const { return sprs[SPR_HID2] & HID2_PSE; }
};

// Decoder: the handler for an instruction word.
Handler decode(uint32_t insn);
bool may_branch(Handler h);
void op_decode_stub(Impl& c, uint32_t);
constexpr Decoded kUndecoded{op_decode_stub, 0, 1};

}  // namespace wiisim::cpu
