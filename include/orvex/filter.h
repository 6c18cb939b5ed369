// Classic filter programs (the BSD packet filter encoding) and their
// conversion into BPF programs that the interpreter runs. Socket filters
// and seccomp filters are built here.
#pragma once

#include <orvex/bpf.h>
#include <orvex/types.h>

// One classic instruction, in host byte order.
struct classic_insn {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(classic_insn) == 8);

// What user space passes: the count and a pointer to the instructions.
struct classic_prog_desc {
    u16 len;
    u16 pad;
    u32 filter;  // user address of classic_insn[len]
};
static_assert(sizeof(classic_prog_desc) == 8);

// The saved classic program, kept for read-back and seccomp's cache.
struct classic_prog_copy {
    u16 len;
    classic_insn* filter;
};

constexpr unsigned CLASSIC_MAX_INSNS = 4096;
constexpr unsigned CLASSIC_MEMWORDS = 16;
constexpr u32 CLASSIC_ANCILLARY_BASE = 0xfffff000u;

// An extra check of a program's instructions (seccomp's), which may
// rewrite them; 0 or a negative error.
using classic_check_fn = int (*)(classic_insn* insns, unsigned count);

int classic_prog_check(const classic_insn* insns, unsigned count);
int bpf_prog_build_from_user(bpf_program** out, const classic_prog_desc* desc, classic_check_fn check,
                             bool keep_copy);
void bpf_prog_destroy(bpf_program* p);
void filter_prog_release(bpf_program* p);
