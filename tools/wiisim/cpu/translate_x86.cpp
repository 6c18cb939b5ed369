// Translation of hot blocks to x86-64 host code.
//
// A block that the dispatcher has entered often enough is translated once,
// operation by operation, from its decoded form; what the translation does
// not cover calls the instruction's handler, as the dispatcher does, so the
// interpreter stays the reference for everything.  Translated code keeps the
// dispatcher's timing exactly: the block's cycles are charged at its exit,
// the next block is entered only when it ends before the stop time, and an
// operation that calls out first sets the instruction address, the next
// address and the cycle count it would have had; after a call that asked
// for attention the run ends there.  Exceptions raised in a call out are
// caught at the call and rethrown by the dispatcher, so the processor state
// they leave is the handler's own.
//
// Guest registers the block uses most live in host registers inside it:
// loaded at their first read (at its entry when the block loops to itself),
// written back at each exit and before each call out, loaded again after.
// Memory accesses use the same fast translation tables as the dispatcher
// (read through the processor's current table pointers), so every change of
// translation, every code page and every watched page takes the slow path
// just as it does there; a run of accesses through a few base registers
// checks each base's span once (see BlockCode::plan_runs), and a block
// that loops through such a run keeps the check across its passes while
// the bases stay inside the pages checked (BlockCode::plan_kept).  A block's exit
// follows the block's own cached link into the next translated block; a
// block that branches to its own entry loops within its code while the stop
// time allows.
//
// Host registers: rbx the processor, r12 the cycle count before the current
// block, r15 the block's entry address; rax, rcx and rdx are scratch; r14
// and rbp hold the page pointers of checked runs in blocks that have them;
// the rest hold guest registers.  [rsp] is a spare slot, [rsp + 8] the stop
// time, [rsp + 16] the passes a kept check has left.
#include <sys/mman.h>

#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>

#include "ops.h"

namespace wiisim::cpu {

namespace {

constexpr size_t kMaxBlockCode = size_t(64) << 10;   // the most one block can need

// Guest register slots: the GPRs, then CTR and LR.
constexpr unsigned kCtr = 32, kLr = 33, kSlots = 34;

// Calls out of translated code catch the exception that abandons an
// instruction (and any other, which the dispatcher throws on): no unwinding
// passes through host code without frame data.
uint32_t call_handler(Impl* c, Handler fn, uint32_t raw) {
    try {
        fn(*c, raw);
        return 0;
    } catch (const Abort&) {
        return 1;
    } catch (...) {
        c->jit_exception = std::current_exception();
        return 1;
    }
}

uint64_t call_read(Impl* c, uint32_t ea, uint32_t size) {
    try {
        return uint32_t(c->read_slow(ea, size));
    } catch (const Abort&) {
        return uint64_t(1) << 32;
    } catch (...) {
        c->jit_exception = std::current_exception();
        return uint64_t(1) << 32;
    }
}

uint32_t call_write(Impl* c, uint32_t ea, uint32_t size, uint32_t v) {
    try {
        c->write_slow(ea, size, size == 4 ? v : v & ((1u << (size * 8)) - 1));
        return 0;
    } catch (const Abort&) {
        return 1;
    } catch (...) {
        c->jit_exception = std::current_exception();
        return 1;
    }
}

// Offsets into the processor, taken from the live object.
struct Offsets {
    int32_t gpr, ctr, lr, cr, xer, pc, msr, sprs, ip, cycle, stop_at, epoch, cur_read, cur_write, cur_code, jit_pc, jit_exit,
        jit_cyc;
    explicit Offsets(Impl& c) {
        auto at = [&](const void* p) {
            return int32_t(reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(&c));
        };
        gpr = at(&c.st.gpr[0]);
        ctr = at(&c.st.ctr);
        lr = at(&c.st.lr);
        cr = at(&c.st.cr);
        xer = at(&c.st.xer);
        pc = at(&c.st.pc);
        msr = at(&c.st.msr);
        sprs = at(&c.sprs[0]);
        ip = at(&c.ip);
        cycle = at(&c.cycle);
        stop_at = at(&c.stop_at);
        epoch = at(&c.code_epoch);
        cur_read = at(&c.cur_read);
        cur_write = at(&c.cur_write);
        cur_code = at(&c.cur_code_tab);
        jit_pc = at(&c.jit_pc);
        jit_exit = at(&c.jit_exit);
        jit_cyc = at(&c.jit_cyc);
    }
    int32_t slot(unsigned s) const { return s < 32 ? gpr + int32_t(4 * s) : s == kCtr ? ctr : lr; }
};

struct BlockOffsets {
    int32_t n, code, page_entry, code_tab;
    BlockOffsets() {
        Block b{};
        n = int32_t(reinterpret_cast<char*>(&b.n) - reinterpret_cast<char*>(&b));
        code = int32_t(reinterpret_cast<char*>(&b.code) - reinterpret_cast<char*>(&b));
        auto page = std::make_unique<CodePage>();
        page_entry = int32_t(reinterpret_cast<char*>(&page->entry[0]) - reinterpret_cast<char*>(page.get()));
        static_assert(sizeof(FastCode) == 16 && kFastSize == 256 && sizeof(Block*) == 8);
    }
};

// Loads and stores the block cache leaves with their handler (update and
// indexed forms beyond its kinds, byte-reversed ones) that translated code
// runs itself when their form is valid and has a base register.
struct MemForm {
    Handler fn;
    unsigned size;
    bool store, sign, update, indexed, reversed;
};
const MemForm kMemForms[] = {
    {op_lhzu, 2, false, false, true, false, false},  {op_lhau, 2, false, true, true, false, false},
    {op_sthu, 2, true, false, true, false, false},   {op_lwzux, 4, false, false, true, true, false},
    {op_lbzux, 1, false, false, true, true, false},  {op_lhzux, 2, false, false, true, true, false},
    {op_lhax, 2, false, true, false, true, false},   {op_lhaux, 2, false, true, true, true, false},
    {op_stwux, 4, true, false, true, true, false},   {op_stbux, 1, true, false, true, true, false},
    {op_sthux, 2, true, false, true, true, false},   {op_lwbrx, 4, false, false, false, true, true},
    {op_lhbrx, 2, false, false, false, true, true},  {op_stwbrx, 4, true, false, false, true, true},
    {op_sthbrx, 2, true, false, false, true, true},
};
const MemForm* mem_form(const BlockOp& op) {
    if (op.kind != K_GENERIC || !op.a) return nullptr;
    for (const MemForm& m : kMemForms)
        if (m.fn == op.fn) return (m.update && !m.store && op.a == op.d) ? nullptr : &m;
    return nullptr;
}
// Handlers with nothing to do in this model (barriers, touch hints).
bool does_nothing(const BlockOp& op) {
    return op.kind == K_GENERIC &&
           (op.fn == op_sync || op.fn == op_isync || op.fn == op_eieio || op.fn == op_dcbt || op.fn == op_dcbtst);
}
// Cache-line stores and flushes: only their translation can fault.
bool is_line_flush(const BlockOp& op) { return op.kind == K_GENERIC && (op.fn == op_dcbst || op.fn == op_dcbf); }

// A load or store through a base register and a constant offset, which a
// run of page-checked accesses can hold (see BlockCode::plan_runs).
struct Direct {
    unsigned size;
    bool store, sign, update;
    int32_t offset;
};
bool direct_access(const BlockOp& op, Direct& d) {
    auto set = [&](unsigned size, bool store, bool sign, bool update) {
        d = {size, store, sign, update, int32_t(op.imm)};
        return true;
    };
    switch (op.kind) {
    case K_LWZ: return set(4, false, false, false);
    case K_LBZ: return set(1, false, false, false);
    case K_LHZ: return set(2, false, false, false);
    case K_LHA: return set(2, false, true, false);
    case K_LWZU: return set(4, false, false, true);
    case K_LBZU: return set(1, false, false, true);
    case K_STW: return set(4, true, false, false);
    case K_STB: return set(1, true, false, false);
    case K_STH: return set(2, true, false, false);
    case K_STWU: return set(4, true, false, true);
    case K_STBU: return set(1, true, false, true);
    default:
        if (const MemForm* m = mem_form(op); m && !m->indexed && !m->reversed) {
            d = {m->size, m->store, m->sign, m->update, simm(op.raw)};
            return true;
        }
        return false;
    }
}
// Operations on registers alone: they never call out, fault or leave the block.
bool register_only(const BlockOp& op) {
    switch (op.kind) {
    case K_LI: case K_ADDI: case K_ADD: case K_SUBF: case K_NEG: case K_MULLW: case K_MULLI:
    case K_ORI: case K_XORI: case K_ANDI: case K_AND: case K_OR: case K_XOR: case K_ANDC: case K_NOR:
    case K_RLWINM: case K_RLWIMI: case K_EXTSB: case K_EXTSH: case K_CNTLZW: case K_SLW: case K_SRW: case K_SRAWI:
    case K_CMPI: case K_CMPLI: case K_CMP: case K_CMPL:
    case K_MFLR: case K_MFCTR: case K_MTLR: case K_MTCTR: case K_MFCR: case K_CARRY: case K_CARRY_I:
    case K_CROP: case K_MCRF:
        return true;
    default:
        return does_nothing(op);
    }
}
// The general-purpose register a register-only operation writes, or -1.
int gpr_written(const BlockOp& op) {
    switch (op.kind) {
    case K_LI: case K_ADDI: case K_ADD: case K_SUBF: case K_NEG: case K_MULLW: case K_MULLI:
    case K_MFLR: case K_MFCTR: case K_MFCR: case K_CARRY: case K_CARRY_I:
        return op.d;
    case K_ORI: case K_XORI: case K_ANDI: case K_AND: case K_OR: case K_XOR: case K_ANDC: case K_NOR:
    case K_RLWINM: case K_RLWIMI: case K_EXTSB: case K_EXTSH: case K_CNTLZW: case K_SLW: case K_SRW: case K_SRAWI:
        return op.a;
    default:
        return -1;
    }
}

using Entry = uint32_t (*)(Impl*, const void* code, uint64_t cyc, uint64_t stop, uint32_t bea);

}  // namespace

struct Translator {
    uint8_t* mem = nullptr;
    size_t bytes = 0;
    size_t used = 0;
    size_t base = 0;                  // the trampoline's bytes
    bool full = false;
    Entry entry = nullptr;
    const uint8_t* leave = nullptr;   // ends translated code: status in eax
    Offsets off;
    explicit Translator(Impl& c) : off(c) {}
    ~Translator() {
        if (mem) munmap(mem, bytes);
    }
};

void TranslatorFree::operator()(Translator* t) const { delete t; }

namespace {

using namespace Xbyak;
using namespace Xbyak::util;

// The way into and out of translated code.
class Trampoline : public CodeGenerator {
public:
    Trampoline(void* at, const Offsets& o) : CodeGenerator(4096, at) {
        // Six pushes and the return address leave rsp 8 off alignment.
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        sub(rsp, 24);
        mov(rbx, rdi);
        mov(r12, rdx);
        mov(qword[rsp + 8], rcx);
        mov(r15d, r8d);
        jmp(rsi);
        align(16);
        leave_at = getCurr();
        mov(qword[rbx + o.jit_cyc], r12);
        add(rsp, 24);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
    }
    const uint8_t* leave_at;
};

class BlockCode : public CodeGenerator {
public:
    BlockCode(void* at, size_t room, const Offsets& o, const uint8_t* leave, Block& b)
        : CodeGenerator(room, at), o_(o), leave_(leave), b_(b) {
        static const Reg32 pool[] = {esi, edi, r8d, r9d, r10d, r11d, r13d, ebp, r14d};
        for (unsigned s = 0; s < kSlots; ++s) mem_.push_back(dword[rbx + o.slot(s)]);
        plan();
        plan_runs();
        plan_kept();
        unsigned uses_order[kSlots];
        for (unsigned s = 0; s < kSlots; ++s) uses_order[s] = s;
        std::stable_sort(uses_order, uses_order + kSlots, [&](unsigned x, unsigned y) { return uses_[x] > uses_[y]; });
        for (auto& h : host_) h = -1;
        unsigned next = 0;
        // The page pointers of checked runs take the pool's last registers.
        const unsigned pool_size = unsigned(std::size(pool)) - pointers_;
        for (unsigned i = 0; i < kSlots && next < pool_size; ++i) {
            unsigned s = uses_order[i];
            if (uses_[s] < 2) break;
            host_[s] = int(next);
            regs_.push_back(pool[next++]);
        }
        emit();
    }

private:
    const Offsets& o_;
    const uint8_t* leave_;
    Block& b_;
    std::vector<Address> mem_;
    std::vector<Reg32> regs_;
    int host_[kSlots];
    unsigned uses_[kSlots] = {};
    bool written_[kSlots] = {};
    std::array<bool, kSlots> valid_{};   // cached registers loaded or set by now
    Label head_, out_, stop_, abort_;
    std::vector<std::function<void()>> cold_;
    std::deque<Label> labels_;

    // Runs of page-checked accesses: loads and stores through base
    // registers with constant offsets, with only register operations
    // between them.  The accesses through one base register (loads apart
    // from stores) that fit in one page form a group; at the run's start
    // each group's whole span is looked up once in the fast table, and when
    // every group is there the run's accesses go straight to their host
    // pages.  Nothing in the run can call out, so the tables cannot change
    // inside it.  When a group is not there (another page, a device, a
    // fault, a watched or clean page) the run goes the ordinary way, one
    // lookup per access.
    static constexpr unsigned kMaxGroups = 2;
    static constexpr int64_t kMaxSpan = 1024;   // bytes a group covers (the one-compare check needs < 4096)
    struct Group {
        unsigned base;        // the register whose value at the run's start the offsets are from
        bool store;
        int64_t lo, hi;       // offsets of the bytes covered, [lo, hi)
        unsigned members;
    };
    struct Run {
        unsigned first, last;
        std::vector<Group> groups;
    };
    std::vector<Run> runs_;
    std::vector<int> group_of_;       // per operation: its group in its run, or -1
    std::vector<int64_t> offset_;     // per operation: its offset from its group's base
    unsigned pointers_ = 0;           // host registers the runs' page pointers need
    const Reg64& pointer(unsigned g) const { return g ? rbp : r14; }

    // A block that loops to its own entry through one checked run and
    // register operations alone keeps the run's check across its passes:
    // each base moves by the same step every pass, so the check also
    // works out how many more passes stay inside the checked pages (the
    // budget, at [rsp + 16]), and until it is spent a pass only moves the
    // page pointers by the steps.  Nothing that could change the fast
    // tables happens without a call out, and every call out (and each
    // entry to the block) spends the budget, so the next pass checks
    // again.
    int kept_ = -1;                   // the run kept across passes, or -1
    std::vector<int64_t> step_;       // per group of that run: its base's step per pass
    static constexpr int32_t kBudgetSlot = 16;  // [rsp + 16]
    void plan_kept() {
        // The part that loops: up to the one branch to the entry.  What
        // follows it runs only once the loop is left.
        unsigned ends = 0, loop_end = 0;
        for (unsigned k = 0; k < b_.n; ++k)
            if (self_branch(b_.op[k])) ++ends, loop_end = k;
        if (ends != 1) return;
        int only = -1;
        for (size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].first >= loop_end) break;
            if (only >= 0 || runs_[i].last >= loop_end) return;
            only = int(i);
        }
        if (only < 0) return;
        const Run& run = runs_[size_t(only)];
        // Each register's value as a pass-start value (0-31) plus a step,
        // or one made in the pass (32 on).
        unsigned root[32];
        int64_t delta[32];
        for (unsigned r = 0; r < 32; ++r) root[r] = r, delta[r] = 0;
        unsigned fresh = 32;
        auto set_fresh = [&](int r) {
            if (r >= 0) root[r] = fresh++;
        };
        auto bases_unmoved = [&] {
            for (const Group& g : run.groups)
                if (root[g.base] != g.base || delta[g.base] != 0) return false;
            return true;
        };
        for (unsigned k = 0; k < loop_end; ++k) {
            if (k == run.first && !bases_unmoved()) return;
            const BlockOp& op = b_.op[k];
            Direct d;
            if (direct_access(op, d)) {
                if (d.update) delta[op.a] += d.offset;
                if (!d.store) set_fresh(op.d);
            } else if (!register_only(op)) {
                return;
            } else if (op.kind == K_ADDI) {
                root[op.d] = root[op.a];
                delta[op.d] = delta[op.a] + int32_t(op.imm);
            } else if ((op.kind == K_ORI && op.imm == 0) || (op.kind == K_OR && op.d == op.b && !op.flags)) {
                root[op.a] = root[op.d];
                delta[op.a] = delta[op.d];
            } else {
                set_fresh(gpr_written(op));
            }
            for (unsigned r = 0; r < 32; ++r)
                if (delta[r] > (1 << 24) || delta[r] < -(1 << 24)) set_fresh(int(r));
        }
        step_.clear();
        for (const Group& g : run.groups) {
            if (root[g.base] != g.base) return;
            int64_t step = delta[g.base];
            if (step > 2048 || step < -2048) return;
            step_.push_back(step);
        }
        kept_ = only;
    }

    // --- which guest registers the block uses ---
    void use(unsigned s, bool write = false) {
        uses_[s] += weight_;
        if (write) written_[s] = true;
    }
    // A use inside the part of the block that loops to its entry counts
    // as many.
    unsigned weight_ = 1;
    void plan() {
        unsigned loop_end = 0;
        for (unsigned k = 0; k < b_.n; ++k)
            if (self_branch(b_.op[k])) loop_end = k + 1;
        for (unsigned k = 0; k < b_.n; ++k) {
            weight_ = k < loop_end ? 8 : 1;
            const BlockOp& op = b_.op[k];
            switch (op.kind) {
            case K_LI: use(op.d, true); break;
            case K_ADDI: case K_NEG: case K_MULLI: case K_CARRY_I: use(op.a); use(op.d, true); break;
            case K_ADD: case K_SUBF: case K_MULLW: case K_CARRY: use(op.a); use(op.b); use(op.d, true); break;
            case K_ORI: case K_XORI: case K_ANDI: case K_EXTSB: case K_EXTSH: case K_CNTLZW: case K_SRAWI:
            case K_RLWINM:
                use(op.d); use(op.a, true); break;
            case K_RLWIMI: use(op.d); use(op.a); use(op.a, true); break;
            case K_AND: case K_OR: case K_XOR: case K_ANDC: case K_NOR: case K_SLW: case K_SRW:
                use(op.d); use(op.b); use(op.a, true); break;
            case K_CMPI: case K_CMPLI: use(op.a); break;
            case K_CMP: case K_CMPL: use(op.a); use(op.b); break;
            case K_LWZ: case K_LBZ: case K_LHZ: case K_LHA: use(op.a); use(op.d, true); break;
            case K_LWZU: case K_LBZU: use(op.a, true); use(op.d, true); break;
            case K_LWZX: case K_LBZX: case K_LHZX: use(op.a); use(op.b); use(op.d, true); break;
            case K_STW: case K_STB: case K_STH: use(op.a); use(op.d); break;
            case K_STWU: case K_STBU: use(op.a, true); use(op.d); break;
            case K_STWX: case K_STBX: case K_STHX: use(op.a); use(op.b); use(op.d); break;
            case K_MFLR: use(kLr); use(op.d, true); break;
            case K_MFCTR: use(kCtr); use(op.d, true); break;
            case K_MTLR: use(op.d); use(kLr, true); break;
            case K_MTCTR: use(op.d); use(kCtr, true); break;
            case K_MFCR: case K_MFMSR: case K_MFSPR_PLAIN: use(op.d, true); break;
            case K_MTSPR_PLAIN: use(op.d); break;
            case K_B: if (op.flags & 1) use(kLr, true); break;
            case K_BC:
                if (!(op.d & 4)) use(kCtr, true);
                if (op.flags & 1) use(kLr, true);
                break;
            case K_BDNZ: use(kCtr, true); use(kCtr); break;
            case K_BCLR:
                use(kLr, bool(op.flags & 1));
                if (!(op.d & 4)) use(kCtr, true);
                break;
            case K_BCCTR: use(kCtr); if (op.flags & 1) use(kLr, true); break;
            default:
                if (const MemForm* m = mem_form(op)) {
                    use(op.a, m->update);
                    if (m->indexed) use(op.b);
                    use(op.d, !m->store);
                } else if (is_line_flush(op)) {
                    use(op.b);
                    if (op.a) use(op.a);
                }
                break;
            }
        }
    }

    void plan_runs() {
        group_of_.assign(b_.n, -1);
        offset_.assign(b_.n, 0);
        // Each register's value as a run-start value (0-31) plus an offset,
        // or one made inside the run (32 on), which no group can use.
        unsigned root[32];
        int64_t delta[32];
        unsigned fresh = 32;
        Run cur{};
        bool open = false;
        auto close = [&] {
            if (!open) return;
            open = false;
            bool worth = false;
            for (const Group& g : cur.groups) worth |= g.members > 1;
            if (!worth) {
                for (unsigned k = cur.first; k <= cur.last; ++k) group_of_[k] = -1;
                return;
            }
            pointers_ = std::max(pointers_, unsigned(cur.groups.size()));
            runs_.push_back(cur);
        };
        auto set_fresh = [&](int r) {
            if (r >= 0) root[r] = fresh++;
        };
        for (unsigned k = 0; k < b_.n; ++k) {
            const BlockOp& op = b_.op[k];
            Direct d;
            if (direct_access(op, d)) {
                for (int attempt = 0; attempt < 2; ++attempt) {
                    if (!open) {
                        open = true;
                        cur = Run{k, k, {}};
                        for (unsigned r = 0; r < 32; ++r) root[r] = r, delta[r] = 0;
                    }
                    int g = -1;
                    int64_t at = delta[op.a] + d.offset;
                    if (root[op.a] < 32) {
                        for (size_t i = 0; i < cur.groups.size() && g < 0; ++i) {
                            const Group& x = cur.groups[i];
                            if (x.base == root[op.a] && x.store == d.store &&
                                std::max(x.hi, at + d.size) - std::min(x.lo, at) <= kMaxSpan)
                                g = int(i);
                        }
                        if (g < 0 && cur.groups.size() < kMaxGroups) {
                            cur.groups.push_back({root[op.a], d.store, at, at + d.size, 0});
                            g = int(cur.groups.size() - 1);
                        }
                    }
                    if (g < 0) {   // start a new run here
                        close();
                        continue;
                    }
                    Group& x = cur.groups[size_t(g)];
                    x.lo = std::min(x.lo, at);
                    x.hi = std::max(x.hi, at + d.size);
                    ++x.members;
                    group_of_[k] = g;
                    offset_[k] = at;
                    cur.last = k;
                    break;
                }
                if (d.update) delta[op.a] += d.offset;
                if (!d.store) set_fresh(op.d);
                if (delta[op.a] > (1 << 24) || delta[op.a] < -(1 << 24)) set_fresh(op.a);
            } else if (open && register_only(op)) {
                // Copies and constant additions keep the run-start value.
                if (op.kind == K_ADDI && root[op.a] < 32 && int64_t(int32_t(op.imm)) + delta[op.a] < (1 << 24) &&
                    int64_t(int32_t(op.imm)) + delta[op.a] > -(1 << 24)) {
                    root[op.d] = root[op.a];
                    delta[op.d] = delta[op.a] + int32_t(op.imm);
                } else if ((op.kind == K_ORI && op.imm == 0) || (op.kind == K_OR && op.d == op.b && !op.flags)) {
                    root[op.a] = root[op.d];
                    delta[op.a] = delta[op.d];
                } else {
                    set_fresh(gpr_written(op));
                }
            } else {
                close();
            }
        }
        close();
    }

    bool cached(unsigned s) const { return host_[s] >= 0; }
    // A guest register as a source: a cached one is loaded at its first
    // read.  Code inside a block runs straight on (its branches leave it),
    // so what the emitter has loaded so far is loaded on every path here.
    const Operand& G(unsigned s) {
        if (!cached(s)) return mem_[s];
        const Reg32& r = regs_[size_t(host_[s])];
        if (!valid_[s]) {
            mov(r, mem_[s]);
            valid_[s] = true;
        }
        return r;
    }
    void get(const Reg32& r, unsigned s) { mov(r, G(s)); }
    void put(unsigned s, const Reg32& r) {
        if (!cached(s)) {
            mov(mem_[s], r);
            return;
        }
        mov(regs_[size_t(host_[s])], r);
        valid_[s] = true;
    }
    void load_all() {
        for (unsigned s = 0; s < kSlots; ++s)
            if (cached(s)) {
                mov(regs_[size_t(host_[s])], mem_[s]);
                valid_[s] = true;
            }
    }
    // Registers the block writes, of those it holds by now.
    void write_back() {
        for (unsigned s = 0; s < kSlots; ++s)
            if (cached(s) && written_[s] && valid_[s]) mov(mem_[s], regs_[size_t(host_[s])]);
    }

    // The state one instruction at a time shows at operation k.
    // (rdx only: a slow access keeps its address in eax.)
    void prep(unsigned k) {
        if (kept_ >= 0) mov(dword[rsp + kBudgetSlot], 0);
        lea(edx, ptr[r15 + int(4 * k)]);
        mov(dword[rbx + o_.ip], edx);
        add(edx, 4);
        mov(dword[rbx + o_.pc], edx);
        lea(rdx, ptr[r12 + int(k + 1)]);
        mov(qword[rbx + o_.cycle], rdx);
    }
    void call_out(const void* fn) {
        mov(rax, reinterpret_cast<uintptr_t>(fn));
        call(rax);
    }
    // After a call out: the run ends when it asked for attention.
    void check_stop() {
        mov(rax, qword[rbx + o_.stop_at]);
        cmp(rax, qword[rbx + o_.cycle]);
        jbe(stop_, T_NEAR);
    }

    // Leaves the block for the address in eax by link `link` after `used`
    // instructions: straight into the next block when it is translated and
    // ends before the stop time, else back to the dispatcher.
    void leave_block(unsigned link, unsigned used) {
        write_back();
        add(r12, int(used));
        mov(rdi, reinterpret_cast<uintptr_t>(&b_.link(link)));
        mov(ecx, dword[rbx + o_.epoch]);
        shl(rcx, 32);
        or_(rcx, rax);
        cmp(rcx, qword[rdi]);
        jne(out_, T_NEAR);
        static const BlockOffsets bo;
        mov(rcx, qword[rdi + 8]);
        mov(rdx, qword[rcx + bo.code]);
        test(rdx, rdx);
        jz(out_, T_NEAR);
        mov(esi, dword[rcx + bo.n]);
        add(rsi, r12);
        cmp(rsi, qword[rsp + 8]);
        ja(out_, T_NEAR);
        mov(r15d, eax);
        jmp(rdx);
    }
    // A branch to the block's own entry goes round inside the block while
    // the next pass ends before the stop time; the link would lead back
    // here anyway.
    void branch_exit(const BlockOp& op, unsigned k) {
        bool self = !(op.flags & 2) && op.imm == 0;
        if (self) {
            Label far;
            lea(rax, ptr[r12 + int(k + 1 + b_.n)]);
            cmp(rax, qword[rsp + 8]);
            ja(far, T_NEAR);
            add(r12, int(k + 1));
            jmp(head_, T_NEAR);
            L(far);
        }
        if (op.flags & 2) mov(eax, op.imm);
        else lea(eax, ptr[r15 + int32_t(op.imm)]);
        leave_block(op.b, k + 1);
    }

    // CR field at shift `sh` from the flags of a compare (signed or not), with SO.
    void set_cr_from_flags(unsigned sh, bool is_signed) {
        mov(ecx, 2);
        mov(edx, 4);
        if (is_signed) cmovg(ecx, edx); else cmova(ecx, edx);
        mov(edx, 8);
        if (is_signed) cmovl(ecx, edx); else cmovb(ecx, edx);
        mov(edx, dword[rbx + o_.xer]);
        shr(edx, 31);
        or_(ecx, edx);
        if (sh) shl(ecx, int(sh));
        mov(edx, dword[rbx + o_.cr]);
        and_(edx, ~(0xfu << sh));
        or_(edx, ecx);
        mov(dword[rbx + o_.cr], edx);
    }
    void record(const BlockOp& op) {   // CR0 from eax
        if (!op.flags) return;
        test(eax, eax);
        set_cr_from_flags(28, true);
    }
    void set_ca_from(const Reg32& bit) {   // bit: 0 or 1
        shl(bit, 29);
        mov(edx, dword[rbx + o_.xer]);
        and_(edx, ~XER_CA);
        or_(edx, bit);
        mov(dword[rbx + o_.xer], edx);
    }

    // Branch condition: jumps to `no` when the branch is not taken.
    void condition(unsigned bo, unsigned bi, bool use_ctr, Label& no) {
        if (use_ctr && !(bo & 4)) {
            sub(G(kCtr), 1);
            if (bo & 2) jnz(no, T_NEAR);
            else jz(no, T_NEAR);
        }
        if (!(bo & 16)) {
            test(dword[rbx + o_.cr], 1u << (31 - bi));
            if (bo & 8) jz(no, T_NEAR);
            else jnz(no, T_NEAR);
        }
    }
    void set_link(unsigned k) {
        lea(ecx, ptr[r15 + int(4 * k + 4)]);
        put(kLr, ecx);
    }

    void generic(const BlockOp& op, unsigned k) {
        prep(k);
        write_back();
        mov(rdi, rbx);
        mov(rsi, reinterpret_cast<uintptr_t>(op.fn));
        mov(edx, op.raw);
        call_out(reinterpret_cast<const void*>(&call_handler));
        test(eax, eax);
        jnz(abort_, T_NEAR);
        load_all();
        check_stop();
    }

    // Effective address into eax.
    void ea_d(const BlockOp& op) {
        get(eax, op.a);
        if (op.imm) add(eax, op.imm);
    }
    void ea_x(const BlockOp& op) {
        get(eax, op.a);
        add(eax, G(op.b));
    }
    // The fast table entry of eax's page into rcx; jumps to `slow` unless it maps the access.
    void lookup(int32_t table, unsigned size, Label& slow) {
        mov(ecx, eax);
        shr(ecx, 8);
        and_(ecx, 0xff0);
        add(rcx, qword[rbx + table]);
        if (size > 1) lea(edx, ptr[rax + int(size - 1)]);
        else mov(edx, eax);
        and_(edx, 0xfffff000u);
        cmp(edx, dword[rcx]);
        jne(slow, T_NEAR);
        mov(rdx, qword[rcx + 8]);
    }
    void extend(unsigned size, bool is_signed) {   // ecx from the loaded width
        if (size == 1) movzx(ecx, cl);
        else if (size == 2) {
            if (is_signed) movsx(ecx, cx);
            else movzx(ecx, cx);
        }
    }
    void load(const BlockOp& op, unsigned k, unsigned size, bool is_signed, bool update, bool reversed = false) {
        Label slow, done;
        auto held = valid_;
        lookup(o_.cur_read, size, slow);
        if (size == 4) {
            mov(ecx, dword[rdx + rax]);
            if (!reversed) bswap(ecx);
        } else if (size == 2) {
            movzx(ecx, word[rdx + rax]);
            if (!reversed) rol(cx, 8);
            if (is_signed) movsx(ecx, cx);
        } else {
            movzx(ecx, byte[rdx + rax]);
        }
        put(op.d, ecx);
        if (update) put(op.a, eax);
        L(done);
        cold_.push_back([this, op, k, size, is_signed, update, reversed, slow, done, held]() mutable {
            valid_ = held;
            L(slow);
            prep(k);
            write_back();
            mov(dword[rsp], eax);
            mov(rdi, rbx);
            mov(esi, eax);
            mov(edx, size);
            call_out(reinterpret_cast<const void*>(&call_read));
            bt(rax, 32);
            jc(abort_, T_NEAR);
            mov(ecx, eax);
            load_all();
            if (reversed && size == 4) bswap(ecx);
            if (reversed && size == 2) rol(cx, 8);
            extend(size, is_signed);
            put(op.d, ecx);
            if (update) {
                mov(eax, dword[rsp]);
                put(op.a, eax);
            }
            check_stop();
            jmp(done, T_NEAR);
        });
    }
    void store(const BlockOp& op, unsigned k, unsigned size, bool update, bool reversed = false) {
        Label slow, done;
        auto held = valid_;
        lookup(o_.cur_write, size, slow);
        get(ecx, op.d);
        if (size == 4) {
            if (!reversed) bswap(ecx);
            mov(dword[rdx + rax], ecx);
        } else if (size == 2) {
            if (!reversed) rol(cx, 8);
            mov(word[rdx + rax], cx);
        } else {
            mov(byte[rdx + rax], cl);
        }
        if (update) put(op.a, eax);
        L(done);
        cold_.push_back([this, op, k, size, update, reversed, slow, done, held]() mutable {
            valid_ = held;
            L(slow);
            prep(k);
            write_back();
            mov(dword[rsp], eax);
            get(ecx, op.d);
            if (reversed && size == 4) bswap(ecx);
            if (reversed && size == 2) rol(cx, 8);
            mov(esi, eax);
            mov(edx, size);
            mov(rdi, rbx);
            call_out(reinterpret_cast<const void*>(&call_write));
            test(eax, eax);
            jnz(abort_, T_NEAR);
            load_all();
            if (update) {
                mov(eax, dword[rsp]);
                put(op.a, eax);
            }
            check_stop();
            jmp(done, T_NEAR);
        });
    }

    // A run of page-checked accesses (see plan_runs).
    void checked_run(size_t index) {
        const Run& run = runs_[index];
        // (Labels that cold code shares live in labels_: a copy of a label
        // not yet used is another label.)
        Label join;
        Label& ordinary = labels_.emplace_back();
        Label& body = labels_.emplace_back();
        Label& full = labels_.emplace_back();
        const bool kept = int(index) == kept_;
        // Every base is loaded before the first check, so that each check
        // leaves for the ordinary way with the same registers held.
        for (const Group& g : run.groups) G(g.base);
        if (kept) {
            sub(dword[rsp + kBudgetSlot], 1);
            jb(full, T_NEAR);
            for (size_t i = 0; i < run.groups.size(); ++i)
                if (step_[i]) add(pointer(unsigned(i)), int32_t(step_[i]));
            auto checked = valid_;
            cold_.push_back([this, index, &ordinary, &body, &full, checked]() mutable {
                valid_ = checked;
                L(full);
                check_groups(runs_[index], ordinary);
                budget(runs_[index]);
                jmp(body, T_NEAR);
            });
        } else {
            check_groups(run, ordinary);
        }
        L(body);
        auto held = valid_;
        for (unsigned k = run.first; k <= run.last; ++k) {
            const BlockOp& op = b_.op[k];
            if (group_of_[k] < 0) {
                operation(op, k);
                continue;
            }
            const Group& g = run.groups[size_t(group_of_[k])];
            Direct d;
            direct_access(op, d);
            direct(op, d, pointer(unsigned(group_of_[k])), int(offset_[k] - g.lo));
        }
        L(join);
        cold_.push_back([this, index, &ordinary, join, held, kept]() mutable {
            const Run& run = runs_[index];
            valid_ = held;
            L(ordinary);
            if (kept) mov(dword[rsp + kBudgetSlot], 0);
            for (unsigned k = run.first; k <= run.last; ++k) operation(b_.op[k], k);
            jmp(join, T_NEAR);
        });
    }
    // eax = the first address of a group's span.
    void span_start(const Group& g) {
        if (cached(g.base)) lea(eax, ptr[regs_[size_t(host_[g.base])].cvt64() + int32_t(g.lo)]);
        else {
            get(eax, g.base);
            if (g.lo) add(eax, uint32_t(g.lo));
        }
    }
    // Each group's span looked up in the fast tables: its page pointer set,
    // or on to `ordinary`.
    void check_groups(const Run& run, Label& ordinary) {
        for (size_t i = 0; i < run.groups.size(); ++i) {
            const Group& g = run.groups[i];
            span_start(g);
            mov(ecx, eax);
            shr(ecx, 8);
            and_(ecx, 0xff0);
            add(rcx, qword[rbx + (g.store ? o_.cur_write : o_.cur_read)]);
            lea(edx, ptr[rax + int(g.hi - g.lo - 1)]);
            and_(edx, 0xfffff000u);
            cmp(edx, dword[rcx]);
            jne(ordinary, T_NEAR);
            mov(pointer(unsigned(i)), qword[rcx + 8]);
            add(pointer(unsigned(i)), rax);
        }
    }
    // After a check that found every group: the passes after this one
    // whose spans, each moved by its step, stay in the pages checked.
    void budget(const Run& run) {
        mov(dword[rsp + kBudgetSlot], 0x7fffffff);
        for (size_t i = 0; i < run.groups.size(); ++i) {
            const Group& g = run.groups[i];
            int64_t step = step_[i];
            if (!step) continue;
            Label more;
            span_start(g);
            if (step > 0) {   // room above the span
                not_(eax);
                and_(eax, 0xfff);
                if (g.hi - g.lo > 1) sub(eax, int32_t(g.hi - g.lo - 1));
            } else {          // room below it
                and_(eax, 0xfff);
            }
            xor_(edx, edx);
            mov(ecx, uint32_t(step > 0 ? step : -step));
            div(ecx);
            cmp(eax, dword[rsp + kBudgetSlot]);
            jae(more);
            mov(dword[rsp + kBudgetSlot], eax);
            L(more);
        }
    }
    // One access of a checked run, at host address p + disp.
    void direct(const BlockOp& op, const Direct& d, const Reg64& p, int disp) {
        static const bool movbe_ok = Xbyak::util::Cpu().has(Xbyak::util::Cpu::tMOVBE);
        if (d.store) {
            if (d.size == 4 && movbe_ok && cached(op.d)) {
                G(op.d);
                movbe(dword[p + disp], regs_[size_t(host_[op.d])]);
            } else {
                get(ecx, op.d);
                if (d.size == 4) {
                    if (movbe_ok) movbe(dword[p + disp], ecx);
                    else {
                        bswap(ecx);
                        mov(dword[p + disp], ecx);
                    }
                } else if (d.size == 2) {
                    rol(cx, 8);
                    mov(word[p + disp], cx);
                } else {
                    mov(byte[p + disp], cl);
                }
            }
        } else {
            if (d.size == 4 && movbe_ok && cached(op.d)) {
                movbe(regs_[size_t(host_[op.d])], dword[p + disp]);
                valid_[op.d] = true;
            } else {
                if (d.size == 4) {
                    if (movbe_ok) movbe(ecx, dword[p + disp]);
                    else {
                        mov(ecx, dword[p + disp]);
                        bswap(ecx);
                    }
                } else if (d.size == 2) {
                    movzx(ecx, word[p + disp]);
                    rol(cx, 8);
                    if (d.sign) movsx(ecx, cx);
                } else {
                    movzx(ecx, byte[p + disp]);
                }
                put(op.d, ecx);
            }
        }
        if (d.update) {
            if (cached(op.a)) {
                G(op.a);
                add(regs_[size_t(host_[op.a])], uint32_t(d.offset));
            } else {
                get(eax, op.a);
                add(eax, uint32_t(d.offset));
                put(op.a, eax);
            }
        }
    }

    void operation(const BlockOp& op, unsigned k) {
        switch (op.kind) {
        case K_LI: mov(eax, op.imm); put(op.d, eax); break;
        case K_ADDI: get(eax, op.a); add(eax, op.imm); put(op.d, eax); break;
        case K_ADD: get(eax, op.a); add(eax, G(op.b)); put(op.d, eax); record(op); break;
        case K_SUBF: get(eax, op.b); sub(eax, G(op.a)); put(op.d, eax); record(op); break;
        case K_NEG: get(eax, op.a); neg(eax); put(op.d, eax); record(op); break;
        case K_MULLW: get(eax, op.a); imul(eax, G(op.b)); put(op.d, eax); record(op); break;
        case K_MULLI: get(ecx, op.a); imul(eax, ecx, int(op.imm)); put(op.d, eax); break;
        case K_ORI: get(eax, op.d); or_(eax, op.imm); put(op.a, eax); break;
        case K_XORI: get(eax, op.d); xor_(eax, op.imm); put(op.a, eax); break;
        case K_ANDI:
            get(eax, op.d);
            and_(eax, op.imm);
            put(op.a, eax);
            test(eax, eax);
            set_cr_from_flags(28, true);
            break;
        case K_AND: get(eax, op.d); and_(eax, G(op.b)); put(op.a, eax); record(op); break;
        case K_OR: get(eax, op.d); or_(eax, G(op.b)); put(op.a, eax); record(op); break;
        case K_XOR: get(eax, op.d); xor_(eax, G(op.b)); put(op.a, eax); record(op); break;
        case K_ANDC: get(eax, op.b); not_(eax); and_(eax, G(op.d)); put(op.a, eax); record(op); break;
        case K_NOR: get(eax, op.d); or_(eax, G(op.b)); not_(eax); put(op.a, eax); record(op); break;
        case K_RLWINM:
            get(eax, op.d);
            if (op.b & 31) rol(eax, op.b & 31);
            if (op.imm != 0xffffffffu) and_(eax, op.imm);
            put(op.a, eax);
            record(op);
            break;
        case K_RLWIMI:
            get(eax, op.d);
            if (op.b & 31) rol(eax, op.b & 31);
            and_(eax, op.imm);
            get(ecx, op.a);
            and_(ecx, ~op.imm);
            or_(eax, ecx);
            put(op.a, eax);
            record(op);
            break;
        case K_EXTSB: get(eax, op.d); movsx(eax, al); put(op.a, eax); record(op); break;
        case K_EXTSH: get(eax, op.d); movsx(eax, ax); put(op.a, eax); record(op); break;
        case K_CNTLZW:
            get(eax, op.d);
            mov(edx, 63);
            bsr(eax, eax);
            cmovz(eax, edx);
            xor_(eax, 31);
            put(op.a, eax);
            record(op);
            break;
        case K_SLW: case K_SRW:
            // A 64-bit shift by 0-63 gives 0 from 32 on, as the instructions do.
            get(ecx, op.b);
            get(eax, op.d);
            and_(ecx, 63);
            if (op.kind == K_SLW) shl(rax, cl); else shr(rax, cl);
            mov(eax, eax);
            put(op.a, eax);
            record(op);
            break;
        case K_SRAWI: {
            unsigned n = op.b & 31;
            get(eax, op.d);
            mov(ecx, eax);
            shr(ecx, 31);
            xor_(edx, edx);
            test(eax, n ? (1u << n) - 1 : 0u);
            setnz(dl);
            and_(ecx, edx);
            set_ca_from(ecx);
            if (n) sar(eax, int(n));
            put(op.a, eax);
            record(op);
            break;
        }
        case K_CMPI: case K_CMPLI:
            get(eax, op.a);
            cmp(eax, op.imm);
            set_cr_from_flags(op.d, op.kind == K_CMPI);
            break;
        case K_CMP: case K_CMPL:
            get(eax, op.a);
            cmp(eax, G(op.b));
            set_cr_from_flags(op.d, op.kind == K_CMP);
            break;
        case K_LWZ: ea_d(op); load(op, k, 4, false, false); break;
        case K_LBZ: ea_d(op); load(op, k, 1, false, false); break;
        case K_LHZ: ea_d(op); load(op, k, 2, false, false); break;
        case K_LHA: ea_d(op); load(op, k, 2, true, false); break;
        case K_LWZU: ea_d(op); load(op, k, 4, false, true); break;
        case K_LBZU: ea_d(op); load(op, k, 1, false, true); break;
        case K_LWZX: ea_x(op); load(op, k, 4, false, false); break;
        case K_LBZX: ea_x(op); load(op, k, 1, false, false); break;
        case K_LHZX: ea_x(op); load(op, k, 2, false, false); break;
        case K_STW: ea_d(op); store(op, k, 4, false); break;
        case K_STB: ea_d(op); store(op, k, 1, false); break;
        case K_STH: ea_d(op); store(op, k, 2, false); break;
        case K_STWU: ea_d(op); store(op, k, 4, true); break;
        case K_STBU: ea_d(op); store(op, k, 1, true); break;
        case K_STWX: ea_x(op); store(op, k, 4, false); break;
        case K_STBX: ea_x(op); store(op, k, 1, false); break;
        case K_STHX: ea_x(op); store(op, k, 2, false); break;
        case K_MFLR: get(eax, kLr); put(op.d, eax); break;
        case K_MFCTR: get(eax, kCtr); put(op.d, eax); break;
        case K_MTLR: get(eax, op.d); put(kLr, eax); break;
        case K_MTCTR: get(eax, op.d); put(kCtr, eax); break;
        case K_MFCR: mov(eax, dword[rbx + o_.cr]); put(op.d, eax); break;
        case K_CROP:
            mov(eax, dword[rbx + o_.cr]);
            mov(ecx, eax);
            shr(ecx, int(31 - op.a));
            and_(ecx, 1);
            add(ecx, ecx);
            mov(edx, eax);
            shr(edx, int(31 - op.b));
            and_(edx, 1);
            or_(ecx, edx);
            mov(edx, op.imm);
            shr(edx, cl);
            and_(edx, 1);
            shl(edx, int(31 - op.d));
            and_(eax, ~(1u << (31 - op.d)));
            or_(eax, edx);
            mov(dword[rbx + o_.cr], eax);
            break;
        case K_MCRF: {
            unsigned from = (7 - (op.a >> 2)) * 4, to = (7 - (op.d >> 2)) * 4;
            mov(eax, dword[rbx + o_.cr]);
            mov(ecx, eax);
            if (from) shr(ecx, int(from));
            and_(ecx, 0xf);
            if (to) shl(ecx, int(to));
            and_(eax, ~(0xfu << to));
            or_(eax, ecx);
            mov(dword[rbx + o_.cr], eax);
            break;
        }
        // Supervisor reads and writes of plain registers inline; in user
        // mode the handler raises the exception.
        case K_MFMSR: case K_MFSPR_PLAIN: case K_MTSPR_PLAIN: {
            Label user, done;
            auto held = valid_;
            test(dword[rbx + o_.msr], MSR_PR);
            jnz(user, T_NEAR);
            if (op.kind == K_MFMSR) {
                mov(eax, dword[rbx + o_.msr]);
                put(op.d, eax);
            } else if (op.kind == K_MFSPR_PLAIN) {
                mov(eax, dword[rbx + o_.sprs + int32_t(4 * op.imm)]);
                put(op.d, eax);
            } else {
                get(eax, op.d);
                mov(dword[rbx + o_.sprs + int32_t(4 * op.imm)], eax);
            }
            L(done);
            cold_.push_back([this, op, k, user, done, held]() mutable {
                valid_ = held;
                L(user);
                generic(op, k);
                jmp(done, T_NEAR);
            });
            break;
        }
        case K_CARRY: case K_CARRY_I: {
            get(eax, op.a);
            if (op.mode & 1) not_(eax);
            if (op.mode & 4) {
                mov(edx, dword[rbx + o_.xer]);
                bt(edx, 29);
            } else if (op.mode & 2) {
                stc();
            }
            bool cin = op.mode & 6;
            if (op.kind == K_CARRY) {
                if (cin) adc(eax, G(op.b)); else add(eax, G(op.b));
            } else {
                if (cin) adc(eax, op.imm); else add(eax, op.imm);
            }
            setc(cl);
            movzx(ecx, cl);
            set_ca_from(ecx);
            put(op.d, eax);
            record(op);
            break;
        }
        case K_B:
            if (op.flags & 1) set_link(k);
            branch_exit(op, k);
            break;
        case K_BC: {
            Label no;
            if (op.flags & 1) set_link(k);
            condition(op.d, op.a, true, no);
            branch_exit(op, k);
            L(no);
            break;
        }
        case K_BCCR: {
            Label no;
            test(dword[rbx + o_.cr], 1u << op.a);
            if (op.mode) jz(no, T_NEAR); else jnz(no, T_NEAR);
            branch_exit(op, k);
            L(no);
            break;
        }
        case K_BDNZ: {
            Label no;
            sub(G(kCtr), 1);
            jz(no, T_NEAR);
            branch_exit(op, k);
            L(no);
            break;
        }
        case K_BCLR: case K_BCCTR: {
            Label no;
            bool lr = op.kind == K_BCLR;
            get(eax, lr ? kLr : kCtr);
            and_(eax, ~3u);
            condition(op.d, op.a, lr, no);
            if (op.flags & 1) set_link(k);
            leave_block(op.b, k + 1);
            L(no);
            if (op.flags & 1) set_link(k);
            break;
        }
        default:
            if (does_nothing(op)) break;
            if (const MemForm* m = mem_form(op)) {
                get(eax, op.a);
                if (m->indexed) add(eax, G(op.b));
                else add(eax, uint32_t(simm(op.raw)));
                if (m->store) store(op, k, m->size, m->update, m->reversed);
                else load(op, k, m->size, m->sign, m->update, m->reversed);
                break;
            }
            if (is_line_flush(op)) {
                Label miss, done;
                if (op.a) get(eax, op.a);
                else xor_(eax, eax);
                add(eax, G(op.b));
                mov(ecx, eax);
                shr(ecx, 8);
                and_(ecx, 0xff0);
                add(rcx, qword[rbx + o_.cur_read]);
                and_(eax, 0xfffff000u);
                cmp(eax, dword[rcx]);
                jne(miss, T_NEAR);
                L(done);
                auto held = valid_;
                cold_.push_back([this, op, k, miss, done, held]() mutable {
                    valid_ = held;
                    L(miss);
                    generic(op, k);
                    jmp(done, T_NEAR);
                });
                break;
            }
            generic(op, k);
            break;
        }
    }

    static bool self_branch(const BlockOp& op) {
        bool direct = op.kind == K_B || op.kind == K_BC || op.kind == K_BCCR || op.kind == K_BDNZ;
        return direct && !(op.flags & 2) && op.imm == 0;
    }
    void emit() {
        // A block that loops to its own entry holds its registers from the
        // start, so that each pass finds them as the first did.
        bool loops = false;
        for (unsigned k = 0; k < b_.n; ++k) loops |= self_branch(b_.op[k]);
        if (kept_ >= 0) mov(dword[rsp + kBudgetSlot], 0);
        if (loops) load_all();
        L(head_);
        size_t next_run = 0;
        for (unsigned k = 0; k < b_.n; ++k) {
            if (next_run < runs_.size() && runs_[next_run].first == k) {
                k = runs_[next_run].last;
                checked_run(next_run++);
                continue;
            }
            operation(b_.op[k], k);
        }
        const BlockOp& end = b_.op[b_.n];
        const BlockOp& last = b_.op[b_.n - 1];
        // A last instruction run here without its handler goes straight on.
        if (end.kind == K_END || does_nothing(last) || mem_form(last) || is_line_flush(last)) {
            lea(eax, ptr[r15 + int(4 * b_.n)]);
            leave_block(0, b_.n);
        } else {
            // Where the last instruction's handler sent it.
            Label straight;
            mov(eax, dword[rbx + o_.pc]);
            lea(ecx, ptr[r15 + int(4 * b_.n)]);
            cmp(eax, ecx);
            je(straight, T_NEAR);
            leave_block(end.b, b_.n);
            L(straight);
            leave_block(0, b_.n);
        }
        // (Cold code may add more cold code.)
        for (size_t i = 0; i < cold_.size(); ++i) {
            auto f = std::move(cold_[i]);
            f();
        }
        // The link does not lead on (an indirect branch to another place,
        // or the first time): the block at the address, when the fast
        // fetch table knows its page and it is translated.  (Link in rdi,
        // address in eax, cycles in r12.)
        static const BlockOffsets bo;
        Label back;
        L(out_);
        mov(ecx, eax);
        shr(ecx, 8);
        and_(ecx, 0xff0);
        add(rcx, qword[rbx + o_.cur_code]);
        mov(edx, eax);
        and_(edx, 0xfffff000u);
        cmp(edx, dword[rcx]);
        jne(back, T_NEAR);
        mov(rcx, qword[rcx + 8]);
        mov(edx, eax);
        and_(edx, 0xffc);
        mov(rcx, qword[rcx + rdx * 2 + bo.page_entry]);
        test(rcx, rcx);
        jz(back, T_NEAR);
        mov(rdx, qword[rcx + bo.code]);
        test(rdx, rdx);
        jz(back, T_NEAR);
        mov(esi, dword[rcx + bo.n]);
        add(rsi, r12);
        cmp(rsi, qword[rsp + 8]);
        ja(back, T_NEAR);
        mov(r15d, eax);
        jmp(rdx);
        // Back to the dispatcher.
        L(back);
        mov(dword[rbx + o_.jit_pc], eax);
        mov(qword[rbx + o_.jit_exit], rdi);
        mov(eax, uint32_t(kLeftBlock));
        jmp(leave_, T_NEAR);
        // Reached only after a call out, which reloads every register.
        L(stop_);
        for (unsigned s = 0; s < kSlots; ++s) valid_[s] = cached(s);
        write_back();
        mov(eax, uint32_t(kStopRun));
        jmp(leave_, T_NEAR);
        L(abort_);
        mov(eax, uint32_t(kAborted));
        jmp(leave_, T_NEAR);
    }
};

}  // namespace

namespace {

// The buffer is never writable and executable at once: the pages a new
// block's code goes to are made writable (and not executable) while it is
// emitted, then executable again, so no stray host write can plant code.
constexpr size_t kHostPage = 4096;
bool protect(Translator& t, size_t from, size_t len, bool writing) {
    size_t lo = from & ~(kHostPage - 1), hi = std::min(t.bytes, (from + len + kHostPage - 1) & ~(kHostPage - 1));
    return mprotect(t.mem + lo, hi - lo, writing ? PROT_READ | PROT_WRITE : PROT_READ | PROT_EXEC) == 0;
}

}  // namespace

bool Impl::translate_block(Block& b) {
    if (!translator) {
        auto t = std::unique_ptr<Translator, TranslatorFree>(new Translator(*this));
        size_t bytes = (code_bytes + kHostPage - 1) & ~(kHostPage - 1);
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            translation = false;
            return false;
        }
        t->mem = static_cast<uint8_t*>(m);
        t->bytes = bytes;
        Trampoline tr(t->mem, t->off);
        t->entry = reinterpret_cast<Entry>(t->mem);
        t->leave = tr.leave_at;
        t->base = t->used = (tr.getSize() + 63) & ~size_t(63);
        if (!protect(*t, 0, t->bytes, false)) {
            translation = false;
            return false;
        }
        translator = std::move(t);
    }
    Translator& t = *translator;
    if (t.full) return false;
    if (t.bytes - t.used < kMaxBlockCode) {
        t.full = true;
        return false;
    }
    const size_t at = t.used;
    if (!protect(t, at, kMaxBlockCode, true)) return false;
    bool made = true;
    try {
        BlockCode code(t.mem + at, kMaxBlockCode, t.off, t.leave, b);
        b.code = t.mem + at;
        t.used += (code.getSize() + 15) & ~size_t(15);
    } catch (const Xbyak::Error&) {
        b.heat = 0;
        made = false;
    }
    if (!protect(t, at, kMaxBlockCode, false)) {
        // Pages shared with earlier blocks may now not run: no translated
        // code is entered again.
        translation = false;
        invalidate_all_code();
        return false;
    }
    blocks_translated += made;
    return made;
}

TranslatedExit Impl::run_translated(Block& b, uint32_t bea, uint64_t cyc, uint64_t stop) {
    return TranslatedExit(translator->entry(this, b.code, cyc, stop, bea));
}

bool Impl::translations_full() const { return translator && translator->full; }

// Every block goes (their translations with them) and the buffer starts over.
void Impl::drop_translations() {
    if (!translator) return;
    if (translator->full) ++translation_refills;
    for (auto& [pa, page] : code_pages) drop_blocks(*page);
    free_retired();
    translator->used = translator->base;
    translator->full = false;
}

}  // namespace wiisim::cpu
