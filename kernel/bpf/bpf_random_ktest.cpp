// Seeded random programs over the interpreter's arithmetic, jumps, loads,
// stores and atomics. tests/harness/bpf_random_model.py makes the same
// programs from the same generator and runs them through an independent
// model of the instruction set; each program here must hash to what the
// model saw and end with the model's R0.
#include <orvex/bpf.h>
#include <orvex/ktest.h>
#include <bpf_random_expect.h>

namespace {

// Frame size in bytes, which must be a multiple of 32. The test picks its run routine with kStack
// / 32 - 1, so 64 gives entry 1, the routine with a 64-byte stack.
constexpr unsigned kStack = 64;
// Room for the longest program: 8 stores that fill the frame, up to 32 units of at most 2 slots,
// and 26 closing instructions (9 XORs, 8 load and add pairs, 1 exit). That makes 98, with 8 slots
// to spare; add() does no bounds check.
constexpr unsigned kMaxInsns = 8 + 32 * 2 + 26 + 8;

// Entries are picked by index with a draw modulo the count, so changing the order or length of
// this or the following tables changes the programs and their hashes.
const u64 kValues64[] = {0, 1, ~0ull, 0x80000000, 0x7fffffff, 0xffffffff, 0x8000000000000000ull,
                         0x7fffffffffffffffull, 0x100000000ull, 0xffffffff80000000ull};
const s32 kValues32[] = {0, 1, -1, (s32)0x80000000, 0x7fffffff, 0x7fff, -0x8000, 0xff};
const u8 kAluOps[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
// Conditional jumps only. Unconditional jumps have their own branch in generate(), because their
// 32-bit form keeps the distance in imm.
const u8 kJmpOps[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xa0, 0xb0, 0xc0, 0xd0};
const struct { u8 size; s16 width; } kSizes[] = {{BPF_W, 4}, {BPF_H, 2}, {BPF_B, 1}, {BPF_DW, 8}};
const s32 kAtomicOps[] = {0x00, 0x01, 0x40, 0x41, 0x50, 0x51, 0xa0, 0xa1, 0xe1, 0xf1};

template <typename T, unsigned N> constexpr unsigned count_of(const T (&)[N]) { return N; }

// xorshift64, step for step the model's generator.
struct rng {
    u64 x;
    // Zero must not be a starting state: the shifts and XORs in next() would then give 0 for ever.
    explicit rng(unsigned index) : x((0x9e3779b97f4a7c15ull * (index + 1)) ^ 0xd1b54a32d192ed03ull) {
        if (!x) x = 1;
    }
    u64 next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // Takes one step of the generator even when n is 1, so a draw with a single outcome still
    // shifts what follows. n must not be 0.
    u32 below(u32 n) { return (u32)(next() % n); }
    // Three cases in eight favour edge values: 0 to 15, 0 down to -15, or a table entry. The
    // remaining five give a full random word.
    u64 value64() {
        switch (below(8)) {
        case 1: return below(16);
        case 2: return -(u64)below(16);
        case 3: return kValues64[below(count_of(kValues64))];
        default: return next();
        }
    }
    s32 imm32() {
        switch (below(6)) {
        case 0: return (s32)below(32);
        case 1: return -(s32)below(32);
        case 2: return kValues32[below(count_of(kValues32))];
        default: return (s32)(u32)next();
        }
    }
};

struct program {
    u64 args[5];
    bpf_insn code[kMaxInsns];
    unsigned len = 0;
    void add(u8 c, unsigned d, unsigned s, s16 off, s32 imm) { code[len++] = bpf_make_insn(c, d, s, off, imm); }
};

void generate(unsigned index, program& p) {
    rng r(index);
    const unsigned body = 8 + r.below(25);
    for (u64& a : p.args) a = r.value64();
    // The run routine does not clear its stack, so each 8-byte slot from R10-8 down to R10-64 is
    // written first. Otherwise later loads and the final fold would read indeterminate bytes and
    // R0 would not be repeatable.
    for (unsigned j = 0; j < kStack / 8; j++) p.add(0x7a, 10, 0, (s16)(-8 * (j + 1)), r.imm32());

    // One generated step: the slot of its first instruction, the unit it branches to (-1 for
    // none), and whether the distance belongs in imm instead of off. Targets are units and not
    // slots, so no branch can land in the second half of a two-slot load.
    struct unit { unsigned pos; int target; bool in_imm; };
    // The extra entry holds the position just past the body, where a branch to unit number body
    // lands: the start of the fold.
    unit units[32 + 1];
    for (unsigned i = 0; i < body; i++) {
        unit& u = units[i];
        u = {p.len, -1, false};
        // Shares out of 100: arithmetic 30, byte swaps 5, 64-bit constants 5, conditional jumps
        // 20, plain jumps 5, loads 13, stores 10, atomics 12.
        const unsigned kind = r.below(100);
        if (kind < 30) {
            const bool alu64 = r.below(2);
            const u8 op = kAluOps[r.below(count_of(kAluOps))];
            // Negation has no register form in the interpreter. It also makes no draw here, so the
            // sequence of draws depends on the operation.
            const bool x = op == BPF_NEG ? false : r.below(2);
            s16 off = 0;
            if (op == BPF_DIV || op == BPF_MOD)
                off = (s16)r.below(2);
            else if (op == BPF_MOV && x) {
                static const s16 widths[] = {0, 8, 16, 32};
                off = widths[r.below(alu64 ? 4 : 3)];
            }
            // Registers stop at R9. R10 stays the frame pointer, and since it is never a data
            // source either, the stack's address cannot reach the result.
            const unsigned d = r.below(10);
            const unsigned s = x ? r.below(10) : 0;
            s32 imm = 0;
            // Shift counts run to 69, past both widths, to exercise the interpreter's masking: 69
            // acts as 5 in 32-bit and in 64-bit shifts.
            if (!x) imm = (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) ? (s32)r.below(70) : r.imm32();
            p.add((alu64 ? BPF_ALU64 : BPF_ALU) | op | (x ? BPF_X : BPF_K), d, s, off, imm);
        } else if (kind < 35) {
            static const u8 ends[] = {0xd4, 0xdc, 0xd7};
            static const s32 widths[] = {16, 32, 64};
            const u8 c = ends[r.below(3)];
            const unsigned d = r.below(10);
            p.add(c, d, 0, 0, widths[r.below(3)]);
        } else if (kind < 40) {
            const unsigned d = r.below(10);
            // Declarators are initialised left to right, so lo is drawn before hi. Two draws
            // inside one argument list would have no fixed order.
            const s32 lo = r.imm32(), hi = r.imm32();
            p.add(0x18, d, 0, 0, lo);
            p.add(0x00, 0, 0, 0, hi);
        } else if (kind < 60) {
            const u8 cls = r.below(2) ? BPF_JMP : BPF_JMP32;
            const u8 op = kJmpOps[r.below(count_of(kJmpOps))];
            const bool x = r.below(2);
            const unsigned d = r.below(10);
            const unsigned s = x ? r.below(10) : 0;
            const s32 imm = x ? 0 : r.imm32();
            // Targets lie from the next unit to at most 8 ahead, and never past body: with body 10
            // and i 7 they are 8 to 10. Jumps only go forward, so the program must reach its exit.
            u.target = (int)(i + 1 + r.below(body - i < 8 ? body - i : 8));
            p.add(cls | op | (x ? BPF_X : BPF_K), d, s, 0, imm);
        } else if (kind < 65) {
            const u8 cls = r.below(2) ? BPF_JMP : BPF_JMP32;
            u.in_imm = cls == BPF_JMP32;
            u.target = (int)(i + 1 + r.below(body - i < 8 ? body - i : 8));
            p.add(cls, 0, 0, 0, 0);
        } else if (kind < 78) {
            const auto sz = kSizes[r.below(4)];
            // The width test comes first, so an 8-byte load makes no draw for the mode.
            const u8 mode = (sz.width != 8 && r.below(3) == 0) ? BPF_MEMSX : BPF_MEM;
            const unsigned d = r.below(10);
            // Gives aligned offsets inside the frame: for width 4 the draw is 0 to 15, so off runs
            // from -4 to -64.
            const s16 off = (s16)(-(s16)(r.below(kStack / sz.width) + 1) * sz.width);
            p.add(BPF_LDX | mode | sz.size, d, 10, off, 0);
        } else if (kind < 88) {
            const auto sz = kSizes[r.below(4)];
            const s16 off = (s16)(-(s16)(r.below(kStack / sz.width) + 1) * sz.width);
            if (r.below(2)) {
                const unsigned s = r.below(10);
                p.add(BPF_STX | BPF_MEM | sz.size, 10, s, off, 0);
            } else {
                p.add(BPF_ST | BPF_MEM | sz.size, 10, 0, off, r.imm32());
            }
        } else {
            const bool wide = r.below(2);
            const s16 width = wide ? 8 : 4;
            const s32 op = kAtomicOps[r.below(count_of(kAtomicOps))];
            const unsigned s = r.below(10);
            const s16 off = (s16)(-(s16)(r.below(kStack / width) + 1) * width);
            p.add(wide ? 0xdb : 0xc3, 10, s, off, op);
        }
    }
    units[body].pos = p.len;
    for (unsigned i = 0; i < body; i++) {
        if (units[i].target < 0) continue;
        // Distances count from the instruction after the jump: a jump in slot 10 to a unit in slot
        // 13 gets 2. This waits until the whole body is placed, as later units vary in length.
        const s32 rel = (s32)(units[units[i].target].pos - units[i].pos - 1);
        if (units[i].in_imm)
            p.code[units[i].pos].imm = rel;
        else
            p.code[units[i].pos].off = (s16)rel;
    }
    // Fold every register and the frame into R0.
    for (unsigned k = 1; k < 10; k++) p.add(BPF_ALU64 | BPF_XOR | BPF_X, 0, k, 0, 0);
    // R1 can serve as scratch because the loop above has already folded its value into R0.
    for (unsigned j = 0; j < kStack / 8; j++) {
        p.add(BPF_LDX | BPF_MEM | BPF_DW, 1, 10, (s16)(-8 * (j + 1)), 0);
        p.add(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0);
    }
    p.add(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}

// Hashes nine bytes per instruction. Multi-byte fields go in by shifts, high byte first, so the
// result does not depend on the machine's byte order.
u32 insn_hash(const program& p) {
    u32 h = 0x811c9dc5;
    auto mix = [&h](u8 b) { h = (h ^ b) * 0x01000193; };
    for (unsigned i = 0; i < p.len; i++) {
        const bpf_insn& in = p.code[i];
        mix(in.code);
        mix((u8)in.dst());
        mix((u8)in.src());
        mix((u8)((u16)in.off >> 8));
        mix((u8)in.off);
        for (int shift = 24; shift >= 0; shift -= 8) mix((u8)((u32)in.imm >> shift));
    }
    return h;
}

}  // namespace

KTEST(bpf_random, seeded_programs_match_the_model) {
    static program p;
    unsigned failures = 0;
    for (unsigned i = 0; i < BPF_RANDOM_COUNT && failures < 8; i++) {
        // The program object is reused, and add() appends at len, so it must be reset before each
        // generation.
        p = program{};
        generate(i, p);
        const u32 hash = insn_hash(p);
        // With a different program the expected R0 means nothing, so the run is skipped.
        if (hash != bpf_random_expected[i].hash) {
            ktest_diag("program %u: generated differently from the model", i);
            KT_CHECK_EQ(hash, bpf_random_expected[i].hash);
            failures++;
            continue;
        }
        // The 64-bit run routine with a 64-byte frame: R0 whole.
        const u64 r0 = bpf_interpreters_args[kStack / 32 - 1](p.args[0], p.args[1], p.args[2], p.args[3],
                                                              p.args[4], p.code);
        if (r0 != bpf_random_expected[i].r0) {
            ktest_diag("program %u of %u instructions", i, p.len);
            KT_CHECK_EQ(r0, bpf_random_expected[i].r0);
            failures++;
        }
    }
    KT_CHECK_EQ(failures, 0u);
}
