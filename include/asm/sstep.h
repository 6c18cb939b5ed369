// The operation record of one decoded instruction.
#pragma once

#include <orvex/types.h>

struct register_frame;

// Kinds (type bits 0-4) and flags; the access size in bytes is type >> 12.
enum : unsigned {
    INSTR_COMPUTE = 0, INSTR_LOAD = 1, INSTR_LOAD_MULTI = 2, INSTR_LOAD_FP = 3,
    INSTR_STORE = 6, INSTR_STORE_MULTI = 7, INSTR_STORE_FP = 8, INSTR_LARX = 11, INSTR_STCX = 12,
    INSTR_BRANCH = 13, INSTR_MFSPR = 14, INSTR_MTSPR = 15, INSTR_CACHEOP = 16, INSTR_BARRIER = 17,
    INSTR_SYSCALL = 18, INSTR_RFI = 19, INSTR_MFMSR = 20, INSTR_MTMSR = 21, INSTR_INTERRUPT = 23,
};
// Memory kinds.
#define INSTR_SIGNEXT 0x20u
#define INSTR_UPDATE 0x40u
#define INSTR_BYTEREV 0x80u
#define INSTR_SINGLE 0x100u
// Compute: which of the register, CR and XER the record writes.
#define INSTR_SETREG 0x20u
#define INSTR_SETCR 0x40u
#define INSTR_SETXER 0x80u
// Branch.
#define INSTR_SETLK 0x20u
#define INSTR_TAKEN 0x40u
#define INSTR_DECCTR 0x80u
// Barrier kinds (bits 0xe0).
#define INSTR_BARRIER_SYNC 0x00u
#define INSTR_BARRIER_ISYNC 0x20u
#define INSTR_BARRIER_EIEIO 0x40u
#define INSTR_PREFIXED 0x800u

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
// Applies a computed record and moves the instruction address on.
void instr_update_registers(register_frame* regs, const instr_op* op);
// 0, -22 unknown kind or size, -14 bad address, -13 misaligned atomic.
int instr_emulate_loadstore(register_frame* regs, const instr_op* op);
int instr_emulate_zero_block(register_frame* regs, unsigned long ea);
// 1 emulated, 0 not emulated, -1 an instruction that is never emulated.
int instr_emulate(register_frame* regs, u32 word);
// 1 fixed, -5 not supported, -22 not decodable, -14 bad address.
int alignment_fixup(register_frame* regs);
// Floating-point register n to and from 8 bytes, the FP unit on meanwhile.
void fpr_read(unsigned n, void* buf);
void fpr_write(unsigned n, const void* buf);
// Both halves of register n from the same 8 bytes (a single loaded with
// paired singles on).
void fpr_write_pair(unsigned n, const void* buf);
// The conversions of a single load and a single store: the load's in
// integer code (no FP register changes), the store's through f0, kept.
void fp_single_to_double(const void* single_src, void* double_dst);
void fp_double_to_single(const void* double_src, void* single_dst);
}
