// BPF programs: the in-kernel program record, its allocation, growth and
// patching, the choice of run routine and the interpreter. Programs come
// only from classic filters (socket filters and seccomp filters), which
// net/core/filter.cpp converts; they are always interpreted.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>
#include <orvex/workqueue.h>

struct mutex;

// One 8-byte instruction, big-endian as the processor stores it: the
// destination register in the register byte's high nibble, the source in
// its low nibble.
struct bpf_insn {
    u8 code;
    u8 regs;
    s16 off;
    s32 imm;

    constexpr unsigned dst() const { return regs >> 4; }
    constexpr unsigned src() const { return regs & 0xf; }
};
static_assert(sizeof(bpf_insn) == 8);

constexpr bpf_insn bpf_make_insn(u8 code, unsigned dst, unsigned src, s16 off, s32 imm) {
    return bpf_insn{code, (u8)((dst << 4) | (src & 0xf)), off, imm};
}

// Instruction classes and fields of the 64-bit-register instruction set.
enum : u8 {
    BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03,
    BPF_ALU = 0x04, BPF_JMP = 0x05, BPF_JMP32 = 0x06, BPF_ALU64 = 0x07,
    BPF_K = 0x00, BPF_X = 0x08,
    BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18,
    BPF_IMM = 0x00, BPF_MEM = 0x60, BPF_MEMSX = 0x80, BPF_ATOMIC = 0xc0, BPF_PROBE_MEM = 0x20,
    BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
    BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0, BPF_MOV = 0xb0,
    BPF_ARSH = 0xc0, BPF_END = 0xd0,
    BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40, BPF_JNE = 0x50,
    BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90, BPF_JLT = 0xa0, BPF_JLE = 0xb0,
    BPF_JSLT = 0xc0, BPF_JSLE = 0xd0,
};

// Registers: R0 result, R1-R5 arguments, R6-R9 kept across calls, R10 the
// frame pointer (read-only), and an auxiliary register.
enum : unsigned { BPF_REG_0 = 0, BPF_REG_1, BPF_REG_2, BPF_REG_3, BPF_REG_4, BPF_REG_5, BPF_REG_6,
                  BPF_REG_7, BPF_REG_8, BPF_REG_9, BPF_REG_10, BPF_REG_AX, BPF_REG_COUNT };

// Source-register values that mark special forms.
constexpr unsigned BPF_PSEUDO_CALL = 1;       // call: a subprogram
constexpr unsigned BPF_PSEUDO_FUNC = 4;       // 64-bit immediate: a function
constexpr u8 BPF_TAIL_CALL_OP = 0xf5;         // kernel-internal tail call
constexpr u8 BPF_CALL_ARGS_OP = 0xe5;         // kernel-internal subprogram call
constexpr u8 BPF_NOSPEC_OP = 0xc2;            // speculation barrier
constexpr unsigned BPF_MAX_TAIL_CALLS = 33;
constexpr unsigned BPF_MAX_STACK = 512;
constexpr unsigned BPF_MAX_INSNS_PATCHED = 32767;

struct bpf_program;
struct classic_prog_copy;

struct bpf_program_aux {
    bpf_program* prog;          // back pointer
    u32 stack_depth;            // bytes of stack the program needs
    mutex* used_maps_mutex;     // the maps it uses: none on this system
    unsigned used_map_count;
    void* line_info;            // none filled on this system
    bpf_program** subprograms;
    unsigned subprogram_count;
    work_struct free_work;      // deferred freeing on the system work queue
    list_head symbol_link;
};

enum : u8 {
    BPF_PROG_JITED = 0x01,        // never set: there is no compiler
    BPF_PROG_JIT_REQUESTED = 0x02,
    BPF_PROG_BLINDING = 0x04,
    BPF_PROG_CB_ACCESS = 0x08,    // uses the packet's control block
    BPF_PROG_READ_ONLY = 0x10,    // its pages were made read-only
};

using bpf_run_fn = u32 (*)(const void* ctx, const bpf_insn* insn);
using bpf_run_args_fn = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn* insn);

struct bpf_program_stats {
    u64 cnt;
    u64 nsecs;
};

struct bpf_program {
    u16 pages;
    u8 flags;
    u8 type;                     // 0: built from classic code
    u32 len;                     // instructions
    bpf_run_fn run;
    bpf_program_aux* aux;
    bpf_program_stats* stats;
    u64* active;                 // activity counter
    classic_prog_copy* orig_prog;  // the classic program kept for read-back
    u32 id;
    bpf_insn insns[];
};

// A program array that tail calls index (R2 of the tail-call opcode).
struct bpf_prog_array {
    u32 size;
    bpf_program* progs[];
};

static inline unsigned bpf_program_size(unsigned insns) {
    unsigned size = sizeof(bpf_program) + insns * sizeof(bpf_insn);
    return size;
}

bpf_program* bpf_program_alloc_no_stats(unsigned size, gfp_t extra);
bpf_program* bpf_program_alloc(unsigned size, gfp_t extra);
bpf_program* bpf_program_realloc(bpf_program* p, unsigned size, gfp_t extra);
void bpf_program_free_now(bpf_program* p);
void bpf_program_free(bpf_program* p);
bpf_program* bpf_patch_insns(bpf_program* p, u32 pos, const bpf_insn* patch, u32 count);
int bpf_remove_insns(bpf_program* p, u32 pos, u32 count);
int bpf_adjust_branches(bpf_program* p, u32 start, u32 old_end, u32 new_end, bool trial);
bpf_program* bpf_select_runtime(bpf_program* p, int* err);
int bpf_program_array_copy_to_user(const bpf_prog_array* array, user_ptr<u32> ubuf, u32 count);

// The interpreter over a register file (R0-R10 and the auxiliary
// register) from the first instruction; R0 at the exit.
u64 bpf_interpreter_run(u64* regs, const bpf_insn* insn);
// Run routines by stack size (32, 64, ... 512 bytes), index size / 32 - 1.
extern const bpf_run_fn bpf_interpreters[16];
extern const bpf_run_args_fn bpf_interpreters_args[16];

// Functions programs call (call opcode: the base plus the immediate).
extern "C" u64 bpf_call_base(u64, u64, u64, u64, u64);
u64 bpf_user_random_u32(u64, u64, u64, u64, u64);
u64 bpf_get_processor_id(u64, u64, u64, u64, u64);
void bpf_user_random_init_once();
static inline s32 bpf_call_imm(u64 (*fn)(u64, u64, u64, u64, u64)) {
    return (s32)((unsigned long)fn - (unsigned long)bpf_call_base);
}

static inline u32 bpf_program_run(const bpf_program* p, const void* ctx) { return p->run(ctx, p->insns); }
