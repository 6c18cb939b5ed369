// The operation record of one decoded instruction.
#pragma once

#include <orvex/types.h>

struct register_frame;

// Kinds (type bits 0-4) and flags; the access size in bytes is type >> 12.
enum : unsigned {
    INSTR_COMPUTE = 0, INSTR_LOAD = 1, INSTR_LOAD_MULTI = 2, INSTR_LOAD_FP = 3,
    INSTR_STORE = 6, INSTR_STORE_MULTI = 7, INSTR_STORE_FP = 8, INSTR_LARX = 11, INSTR_STCX = 12,
    INSTR_BRANCH = 13, INSTR_MFSPR = 14, INSTR_MTSPR = 15, INSTR_CACHEOP = 16, INSTR_BARRIER = 17,
};
#define INSTR_SIGNEXT 0x20u
#define INSTR_UPDATE 0x40u
#define INSTR_BYTEREV 0x80u

struct instr_op {
    u32 type;
    u32 reg;
    u32 val;
    u32 ea;
    u32 update_reg;
    u32 update_val;
    u32 ccval;
    u32 xerval;
    u32 spr;
};

extern "C" {
// 1 computed into the record, 0 needs the executor, negative undecodable.
int instr_analyse(instr_op* op, const register_frame* regs, u32 word);
// 0, -22 unknown kind or size, -14 bad address, -13 misaligned atomic.
int instr_emulate_loadstore(register_frame* regs, const instr_op* op);
int instr_emulate_zero_block(register_frame* regs, unsigned long ea);
// 1 fixed, -5 not supported, -22 not decodable, -14 bad address.
int alignment_fixup(register_frame* regs);
}
