// Instruction analysis and emulation of the processor's integer loads and
// stores, and the alignment fix-up that completes a misaligned access in
// software.
#include <asm/ptrace.h>
#include <asm/sstep.h>
#include <asm/uaccess.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

constexpr unsigned long kUserTop = 0xafc00000ul;

inline unsigned rd_of(u32 w) { return (w >> 21) & 31; }
inline unsigned ra_of(u32 w) { return (w >> 16) & 31; }
inline unsigned rb_of(u32 w) { return (w >> 11) & 31; }

unsigned long base_of(const register_frame* regs, unsigned ra) { return ra ? regs->gpr[ra] : 0; }

void set_mem(instr_op* op, unsigned kind, unsigned size, unsigned flags, unsigned reg, unsigned long ea) {
    op->type = kind | flags | (size << 12);
    op->reg = reg;
    op->ea = ea;
}

// Primary opcodes 32-47: lwz ... stmw, in order.
struct dform {
    u8 kind, size, flags;
};
constexpr dform dforms[16] = {
    {INSTR_LOAD, 4, 0},  {INSTR_LOAD, 4, INSTR_UPDATE},  {INSTR_LOAD, 1, 0},  {INSTR_LOAD, 1, INSTR_UPDATE},
    {INSTR_STORE, 4, 0}, {INSTR_STORE, 4, INSTR_UPDATE}, {INSTR_STORE, 1, 0}, {INSTR_STORE, 1, INSTR_UPDATE},
    {INSTR_LOAD, 2, 0},  {INSTR_LOAD, 2, INSTR_UPDATE},  {INSTR_LOAD, 2, INSTR_SIGNEXT},
    {INSTR_LOAD, 2, INSTR_SIGNEXT | INSTR_UPDATE},       {INSTR_STORE, 2, 0}, {INSTR_STORE, 2, INSTR_UPDATE},
    {INSTR_LOAD_MULTI, 0, 0}, {INSTR_STORE_MULTI, 0, 0},
};

// Access check of the executor: user accesses stay below the user top.
int access_check(register_frame* regs, unsigned long ea, unsigned long size) {
    if (!user_mode(regs)) return 0;
    if (ea >= kUserTop || size > kUserTop - ea) {
        regs->dar = ea >= kUserTop ? ea : kUserTop - 1;
        return -EFAULT;
    }
    return 0;
}

int mem_read(register_frame* regs, void* dst, unsigned long ea, unsigned long n) {
    if (!user_mode(regs)) {
        memcpy(dst, (const void*)ea, n);
        return 0;
    }
    if (copy_from_user(dst, (const void*)ea, n)) {
        regs->dar = ea;
        return -EFAULT;
    }
    return 0;
}

int mem_write(register_frame* regs, unsigned long ea, const void* src, unsigned long n) {
    if (!user_mode(regs)) {
        memcpy((void*)ea, src, n);
        return 0;
    }
    if (copy_to_user((void*)ea, src, n)) {
        regs->dar = ea;
        return -EFAULT;
    }
    return 0;
}

u32 byte_reverse(u32 v, unsigned size) {
    return size == 2 ? (u32)__builtin_bswap16((u16)v) : size == 4 ? __builtin_bswap32(v) : v;
}

}  // namespace

extern "C" int instr_analyse(instr_op* op, const register_frame* regs, u32 w) {
    *op = instr_op{};
    unsigned opcode = w >> 26, rd = rd_of(w), ra = ra_of(w);
    unsigned long dform_ea = base_of(regs, ra) + (unsigned long)(long)(s16)(w & 0xffff);
    if (opcode >= 32 && opcode <= 47) {
        const dform& f = dforms[opcode - 32];
        unsigned size = f.size ? f.size : (32 - rd) * 4;
        set_mem(op, f.kind, size, f.flags, rd, dform_ea);
        if (f.flags & INSTR_UPDATE) op->update_reg = ra;
        return 0;
    }
    if (opcode != 31) return -1;
    unsigned long xea = base_of(regs, ra) + regs->gpr[rb_of(w)];
    switch ((w >> 1) & 0x3ff) {
    case 20: set_mem(op, INSTR_LARX, 4, 0, rd, xea); return 0;                 // lwarx
    case 150: set_mem(op, INSTR_STCX, 4, 0, rd, xea); return 0;                // stwcx.
    case 23: set_mem(op, INSTR_LOAD, 4, 0, rd, xea); return 0;                 // lwzx
    case 55: set_mem(op, INSTR_LOAD, 4, INSTR_UPDATE, rd, xea); break;         // lwzux
    case 87: set_mem(op, INSTR_LOAD, 1, 0, rd, xea); return 0;                 // lbzx
    case 119: set_mem(op, INSTR_LOAD, 1, INSTR_UPDATE, rd, xea); break;        // lbzux
    case 151: set_mem(op, INSTR_STORE, 4, 0, rd, xea); return 0;               // stwx
    case 183: set_mem(op, INSTR_STORE, 4, INSTR_UPDATE, rd, xea); break;       // stwux
    case 215: set_mem(op, INSTR_STORE, 1, 0, rd, xea); return 0;               // stbx
    case 247: set_mem(op, INSTR_STORE, 1, INSTR_UPDATE, rd, xea); break;       // stbux
    case 279: set_mem(op, INSTR_LOAD, 2, 0, rd, xea); return 0;                // lhzx
    case 311: set_mem(op, INSTR_LOAD, 2, INSTR_UPDATE, rd, xea); break;        // lhzux
    case 343: set_mem(op, INSTR_LOAD, 2, INSTR_SIGNEXT, rd, xea); return 0;    // lhax
    case 375: set_mem(op, INSTR_LOAD, 2, INSTR_SIGNEXT | INSTR_UPDATE, rd, xea); break;
    case 407: set_mem(op, INSTR_STORE, 2, 0, rd, xea); return 0;               // sthx
    case 439: set_mem(op, INSTR_STORE, 2, INSTR_UPDATE, rd, xea); break;       // sthux
    case 534: set_mem(op, INSTR_LOAD, 4, INSTR_BYTEREV, rd, xea); return 0;    // lwbrx
    case 662: set_mem(op, INSTR_STORE, 4, INSTR_BYTEREV, rd, xea); return 0;   // stwbrx
    case 790: set_mem(op, INSTR_LOAD, 2, INSTR_BYTEREV, rd, xea); return 0;    // lhbrx
    case 918: set_mem(op, INSTR_STORE, 2, INSTR_BYTEREV, rd, xea); return 0;   // sthbrx
    case 1014: set_mem(op, INSTR_CACHEOP, 32, 0x500, 0, xea & ~31ul); return 0;  // dcbz
    default: return -1;
    }
    op->update_reg = ra;
    return 0;
}

extern "C" int instr_emulate_zero_block(register_frame* regs, unsigned long ea) {
    ea &= ~31ul;
    int err = access_check(regs, ea, 32);
    if (err) return err;
    static const u32 zero[8] = {};
    return mem_write(regs, ea, zero, sizeof(zero));
}

extern "C" int instr_emulate_loadstore(register_frame* regs, const instr_op* op) {
    unsigned kind = op->type & 0x1f, size = op->type >> 12;
    unsigned long ea = op->ea;
    int err = access_check(regs, ea, size);
    if (err) return err;
    bool reverse = !!(op->type & INSTR_BYTEREV) != !!(regs->msr & MSR_LE);
    switch (kind) {
    case INSTR_LARX:
    case INSTR_STCX:
        if (ea & 3) return -EACCES;
        return -EINVAL;
    case INSTR_LOAD: {
        if (size != 1 && size != 2 && size != 4) return -EINVAL;
        u8 b[4];
        if ((err = mem_read(regs, b, ea, size))) return err;
        u32 v = 0;
        for (unsigned i = 0; i < size; i++) v = v << 8 | b[i];
        if (reverse) v = byte_reverse(v, size);
        if ((op->type & INSTR_SIGNEXT) && size == 2) v = (u32)(s32)(s16)v;
        regs->gpr[op->reg] = v;
        break;
    }
    case INSTR_STORE: {
        if (size != 1 && size != 2 && size != 4) return -EINVAL;
        u32 v = regs->gpr[op->reg];
        if (reverse) v = byte_reverse(v, size);
        u8 b[4];
        for (unsigned i = 0; i < size; i++) b[i] = (u8)(v >> (8 * (size - 1 - i)));
        if ((err = mem_write(regs, ea, b, size))) return err;
        break;
    }
    case INSTR_LOAD_MULTI:
    case INSTR_STORE_MULTI: {
        u32 words[32];
        unsigned n = size / 4;
        if (kind == INSTR_LOAD_MULTI) {
            if ((err = mem_read(regs, words, ea, size))) return err;
            for (unsigned i = 0; i < n; i++) regs->gpr[(op->reg + i) & 31] = words[i];
        } else {
            for (unsigned i = 0; i < n; i++) words[i] = (u32)regs->gpr[(op->reg + i) & 31];
            if ((err = mem_write(regs, ea, words, size))) return err;
        }
        break;
    }
    default: return -EINVAL;
    }
    if (op->type & INSTR_UPDATE) regs->gpr[op->update_reg] = ea;
    return 0;
}

extern "C" int alignment_fixup(register_frame* regs) {
    if (regs->msr & MSR_LE) return -EIO;
    u32 w;
    if (user_mode(regs)) {
        if (copy_from_user(&w, (const void*)regs->nip, 4)) return -EFAULT;
    } else {
        w = *(const u32*)regs->nip;
    }
    if ((w & 0xfc0006fe) == 0x7c00060c) return -EIO;  // copy/paste
    instr_op op;
    if (instr_analyse(&op, regs, w) < 0) return -EINVAL;
    unsigned kind = op.type & 0x1f;
    if (kind == INSTR_LARX || kind == INSTR_STCX) return -EIO;
    if (kind == INSTR_CACHEOP && (op.type & 0x700) == 0x500) {
        BUG_ON(!user_mode(regs));
        int err = instr_emulate_zero_block(regs, op.ea);
        return err ? err : 1;
    }
    if (kind < 1 || kind > 12) return -EINVAL;
    int err = instr_emulate_loadstore(regs, &op);
    return err ? err : 1;
}
