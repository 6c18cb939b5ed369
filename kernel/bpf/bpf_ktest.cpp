// The BPF interpreter and program records: run routines by stack need,
// arithmetic corner cases, tail-call limits, patching and its branch
// adjustment, and seccomp's allow cache.
#include <orvex/bpf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/seccomp.h>
#include <orvex/string.h>
#include "../../tests/ktest/user_program.h"

namespace {

constexpr bpf_insn ins(u8 code, unsigned dst, unsigned src, s16 off, s32 imm) {
    return bpf_make_insn(code, dst, src, off, imm);
}
constexpr bpf_insn exit_insn() { return ins(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

bpf_program* make(const bpf_insn* code, unsigned n, u32 depth = 0) {
    bpf_program* p = bpf_program_alloc(bpf_program_size(n), 0);
    if (!p) return nullptr;
    memcpy(p->insns, code, n * sizeof(bpf_insn));
    p->len = n;
    p->aux->stack_depth = depth;
    return p;
}

// R0 of a run of the instructions with the given stack need.
u64 run(const bpf_insn* code, unsigned n, const void* ctx = nullptr) {
    bpf_program* p = make(code, n);
    if (!p) return ~0ull;
    int err;
    bpf_select_runtime(p, &err);
    u64 r = err ? ~0ull : bpf_program_run(p, ctx);
    bpf_program_free_now(p);
    return r;
}

}  // namespace

KTEST(bpf, run_routine_follows_the_stack_need) {
    const bpf_insn code[] = {ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 5), exit_insn()};
    const struct {
        u32 depth;
        int routine;  // -1: refused
    } cases[] = {{0, 0}, {32, 0}, {33, 1}, {64, 1}, {512, 15}, {513, -1}};
    for (auto& c : cases) {
        bpf_program* p = make(code, 2, c.depth);
        KT_ASSERT(p);
        int err = 1;
        p = bpf_select_runtime(p, &err);
        if (c.routine < 0) {
            KT_CHECK_EQ(err, -ENOTSUPP);
        } else {
            KT_CHECK_EQ(err, 0);
            KT_CHECK(p->run == bpf_interpreters[c.routine]);
            KT_CHECK_EQ(bpf_program_run(p, nullptr), 5u);
            KT_CHECK(p->flags & BPF_PROG_READ_ONLY);
        }
        bpf_program_free_now(p);
    }
}

KTEST(bpf, arithmetic_corners) {
    // -7 / 2 signed is -3; off 2 leaves the destination alone.
    const bpf_insn sdiv[] = {ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -7), ins(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 1, 2),
                             exit_insn()};
    KT_CHECK_EQ((s32)run(sdiv, 3), -3);  // run routines answer R0's low word
    const bpf_insn odd[] = {ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -7), ins(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 2, 2),
                            exit_insn()};
    KT_CHECK_EQ((s32)run(odd, 3), -7);
    // Register shift counts are masked to the operand width.
    const bpf_insn lsh32[] = {ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 3), ins(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 33),
                              ins(BPF_ALU | BPF_LSH | BPF_X, 0, 1, 0, 0), exit_insn()};
    KT_CHECK_EQ(run(lsh32, 4), 6ull);
    const bpf_insn lsh64[] = {ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 3), ins(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 65),
                              ins(BPF_ALU64 | BPF_LSH | BPF_X, 0, 1, 0, 0), exit_insn()};
    KT_CHECK_EQ(run(lsh64, 4), 6ull);
    // A 64-bit immediate, a stack round trip and a byte swap.
    const bpf_insn wide[] = {ins(BPF_LD | BPF_IMM | BPF_DW, 1, 0, 0, 0x55667788), ins(0, 0, 0, 0, 0x11223344),
                             ins(BPF_STX | BPF_MEM | BPF_DW, 10, 1, -8, 0), ins(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -8, 0),
                             ins(BPF_ALU | BPF_END | BPF_K, 0, 0, 0, 32), exit_insn()};
    KT_CHECK_EQ(run(wide, 6), 0x44332211ull);
}

namespace {
u64 tail_counter;
bpf_prog_array* tail_array;
}  // namespace

KTEST(bpf, tail_calls_stop_after_33) {
    // Counts itself in *R1, then tail-calls slot 0 (itself); once the
    // limit is reached the call falls through and the count is returned.
    tail_array = static_cast<bpf_prog_array*>(kzalloc(sizeof(bpf_prog_array) + sizeof(bpf_program*), GFP_KERNEL));
    KT_ASSERT(tail_array);
    tail_array->size = 1;
    unsigned long a = (unsigned long)tail_array;
    const bpf_insn code[] = {
        ins(BPF_LDX | BPF_MEM | BPF_DW, 3, 1, 0, 0), ins(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, 1),
        ins(BPF_STX | BPF_MEM | BPF_DW, 1, 3, 0, 0), ins(BPF_LD | BPF_IMM | BPF_DW, 2, 0, 0, (s32)a), ins(0, 0, 0, 0, 0),
        ins(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0), ins(BPF_TAIL_CALL_OP, 0, 0, 0, 0),
        ins(BPF_LDX | BPF_MEM | BPF_DW, 0, 1, 0, 0), exit_insn()};
    bpf_program* p = make(code, ARRAY_SIZE(code));
    KT_ASSERT(p);
    int err;
    bpf_select_runtime(p, &err);
    tail_array->progs[0] = p;
    tail_counter = 0;
    KT_CHECK_EQ(bpf_program_run(p, &tail_counter), 34u);
    // An index past the array falls through at once.
    tail_array->size = 0;
    tail_counter = 0;
    KT_CHECK_EQ(bpf_program_run(p, &tail_counter), 1u);
    bpf_program_free_now(p);
    kfree(tail_array);
}

KTEST(bpf, patching_moves_branches) {
    // 0: if r1 == 0 goto 3; 1: r0 = 1; 2: exit; 3: r0 = 2; 4: exit
    const bpf_insn code[] = {ins(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2, 0), ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
                             exit_insn(), ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 2), exit_insn()};
    bpf_program* p = make(code, 5);
    KT_ASSERT(p);
    const bpf_insn patch[] = {ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), ins(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 10),
                              ins(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 100)};
    p = bpf_patch_insns(p, 1, patch, 3);
    KT_ASSERT(!IS_ERR(p));
    KT_CHECK_EQ(p->len, 7u);
    KT_CHECK_EQ(p->insns[0].off, 4);  // still lands on "r0 = 2"
    int err;
    bpf_select_runtime(p, &err);
    KT_CHECK_EQ(bpf_program_run(p, nullptr), 2u);
    bpf_program_free_now(p);

    // A branch over the whole of a 32767-instruction program cannot grow.
    const unsigned n = BPF_MAX_INSNS_PATCHED;
    p = bpf_program_alloc(bpf_program_size(n), 0);
    KT_ASSERT(p);
    p->len = n;
    for (unsigned i = 0; i < n; i++) p->insns[i] = ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    p->insns[0] = ins(BPF_JMP | BPF_JA, 0, 0, (s16)(n - 2), 0);
    p->insns[n - 1] = exit_insn();
    const bpf_insn patch4[] = {patch[0], patch[1], patch[2], patch[2]};
    bpf_program* r = bpf_patch_insns(p, 1, patch4, 4);
    KT_CHECK(IS_ERR(r) && PTR_ERR(r) == -ERANGE);
    KT_CHECK_EQ(p->len, n);
    KT_CHECK_EQ(p->insns[0].off, (s16)(n - 2));
    bpf_program_free_now(p);
}

// Seccomp's cache: a filter that decides by the number alone answers
// getpid without running; one that looks at an argument clears it all.
KTEST(bpf, seccomp_allow_cache) {
    classic_insn* code = static_cast<classic_insn*>(ktest_user::map_data_for_kernel());
    classic_prog_desc* desc = reinterpret_cast<classic_prog_desc*>(code + 8);
    seccomp_state saved = current->seccomp;
    unsigned long saved_work = current->syscall_work, saved_atomic = current->atomic_flags;
    current->atomic_flags |= 1;  // no new privileges
    // if nr == 20 allow, else errno 1
    code[0] = {0x20, 0, 0, 0};
    code[1] = {0x15, 0, 1, 20};
    code[2] = {0x06, 0, 0, 0x7fff0000u};
    code[3] = {0x06, 0, 0, 0x00050001u};
    *desc = {4, 0, (u32)(unsigned long)code};
    current->seccomp = seccomp_state{};
    KT_CHECK_EQ(seccomp_call(1, 0, as_user_ptr<void>(desc)), 0l);
    KT_CHECK(seccomp_cache_allows(current, 20));
    KT_CHECK(!seccomp_cache_allows(current, 21));
    // A test of the first argument: nothing is known any more.
    code[0] = {0x20, 0, 0, 16};
    code[1] = {0x15, 0, 1, 0};
    KT_CHECK_EQ(seccomp_call(1, 0, as_user_ptr<void>(desc)), 0l);
    KT_CHECK(!seccomp_cache_allows(current, 20));
    current->process_flags |= PF_EXITING;
    seccomp_release_on_exit(current);
    current->process_flags &= ~PF_EXITING;
    current->seccomp = saved;
    current->syscall_work = saved_work;
    current->atomic_flags = saved_atomic;
    ktest_user::unmap_data_for_kernel();
}
