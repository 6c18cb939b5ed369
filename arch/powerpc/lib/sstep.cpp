// Instruction analysis and emulation: one decoder turns an instruction
// word into an operation record, one executor applies a record to the
// register frame and memory.  The alignment fix-up completes a misaligned
// load or store in software through them; single-step emulation runs one
// instruction without the processor executing it.
#include <asm/asm-offsets.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sstep.h>
#include <asm/uaccess.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// The load's widening as the processor does it: exact, with no rounding
// and no FPSCR change; a denormal single becomes a normal double, and an
// infinity or NaN keeps its fraction.
extern "C" void fp_single_to_double(const void* single_src, void* double_dst) {
    u32 w;
    memcpy(&w, single_src, 4);
    u64 sign = (u64)(w >> 31) << 63, frac = w & 0x7fffffu;
    u32 exp = (w >> 23) & 0xff;
    u64 d;
    if (exp == 0xff) {
        // The fraction moves up by 29, the difference between 52 and 23 fraction bits, so a NaN
        // keeps its quiet bit and payload.
        d = sign | (0x7ffull << 52) | (frac << 29);
    } else if (exp) {
        // Just the exponent bias changes: 1.0 has exponent 127, which becomes 1023 and gives
        // 0x3ff0000000000000.
        d = sign | ((u64)(exp - 127 + 1023) << 52) | (frac << 29);
    } else if (!frac) {
        d = sign;
    } else {
        // The smallest denormal, frac = 1, has 63 leading zeros, so shift is 23. The leading one
        // is then masked off as the implied bit, and the exponent becomes 1023 - 126 - 23 = 874,
        // which stands for 2^-149.
        int shift = __builtin_clzll(frac) - 40;  // to bring the leading one to bit 23
        frac = (frac << shift) & 0x7fffffu;
        d = sign | ((u64)(1023 - 126 - shift) << 52) | (frac << 29);
    }
    memcpy(double_dst, &d, 8);
}

namespace {

// First address beyond user space; a user access has to end at or below it.
constexpr unsigned long kUserTop = 0xafc00000ul;
constexpr u32 kCA = 0x20000000u;
// The MSR bits that an emulated mfmsr shows; the others read as 0.
constexpr u32 kMsrReadMask = 0x87c0ffffu;
enum : unsigned { kSprXer = 1, kSprLr = 8, kSprCtr = 9 };

inline unsigned rd_of(u32 w) { return (w >> 21) & 31; }
inline unsigned ra_of(u32 w) { return (w >> 16) & 31; }
inline unsigned rb_of(u32 w) { return (w >> 11) & 31; }

// In address and addi forms a register number of 0 means the value zero, not the contents of r0.
unsigned long base_of(const register_frame* regs, unsigned ra) { return ra ? regs->gpr[ra] : 0; }

// Packs the record's type word: the kind in the low five bits, flags above it, and the size from
// bit 12 up. The executor takes everything from bit 12 as the size, so a flag must stay below
// 0x1000.
void set_mem(instr_op* op, unsigned kind, unsigned size, unsigned flags, unsigned reg, unsigned long ea) {
    op->type = kind | flags | (size << 12);
    op->reg = reg;
    op->ea = ea;
}

// Primary opcodes 32-55: lwz ... stmw, then lfs ... stfdu, in order.
struct dform {
    // A size of 0 marks lmw and stmw, whose length depends on the first register and is worked out
    // by instr_analyse.
    u8 kind, size;
    u16 flags;
};
// Indexed by opcode - 32, so the order and the full 24 entries matter: lha, opcode 42, has to be
// entry 10.
constexpr dform dforms[24] = {
    {INSTR_LOAD, 4, 0},  {INSTR_LOAD, 4, INSTR_UPDATE},  {INSTR_LOAD, 1, 0},  {INSTR_LOAD, 1, INSTR_UPDATE},
    {INSTR_STORE, 4, 0}, {INSTR_STORE, 4, INSTR_UPDATE}, {INSTR_STORE, 1, 0}, {INSTR_STORE, 1, INSTR_UPDATE},
    {INSTR_LOAD, 2, 0},  {INSTR_LOAD, 2, INSTR_UPDATE},  {INSTR_LOAD, 2, INSTR_SIGNEXT},
    {INSTR_LOAD, 2, INSTR_SIGNEXT | INSTR_UPDATE},       {INSTR_STORE, 2, 0}, {INSTR_STORE, 2, INSTR_UPDATE},
    {INSTR_LOAD_MULTI, 0, 0}, {INSTR_STORE_MULTI, 0, 0},
    {INSTR_LOAD_FP, 4, INSTR_SINGLE},  {INSTR_LOAD_FP, 4, INSTR_SINGLE | INSTR_UPDATE},
    {INSTR_LOAD_FP, 8, 0},             {INSTR_LOAD_FP, 8, INSTR_UPDATE},
    {INSTR_STORE_FP, 4, INSTR_SINGLE}, {INSTR_STORE_FP, 4, INSTR_SINGLE | INSTR_UPDATE},
    {INSTR_STORE_FP, 8, 0},            {INSTR_STORE_FP, 8, INSTR_UPDATE},
};

// The indexed loads and stores of primary opcode 31, by extended code.
struct xform {
    u16 xo;
    u8 kind, size;
    u16 flags;
};
// Searched by xo from the front, so the order is free but a code may appear once only. An entry
// here wins over the later switches in analyse_31.
constexpr xform xforms[] = {
    {20, INSTR_LARX, 4, 0},           {150, INSTR_STCX, 4, 0},
    {23, INSTR_LOAD, 4, 0},           {55, INSTR_LOAD, 4, INSTR_UPDATE},
    {87, INSTR_LOAD, 1, 0},           {119, INSTR_LOAD, 1, INSTR_UPDATE},
    {151, INSTR_STORE, 4, 0},         {183, INSTR_STORE, 4, INSTR_UPDATE},
    {215, INSTR_STORE, 1, 0},         {247, INSTR_STORE, 1, INSTR_UPDATE},
    {279, INSTR_LOAD, 2, 0},          {311, INSTR_LOAD, 2, INSTR_UPDATE},
    {343, INSTR_LOAD, 2, INSTR_SIGNEXT}, {375, INSTR_LOAD, 2, INSTR_SIGNEXT | INSTR_UPDATE},
    {407, INSTR_STORE, 2, 0},         {439, INSTR_STORE, 2, INSTR_UPDATE},
    {534, INSTR_LOAD, 4, INSTR_BYTEREV}, {662, INSTR_STORE, 4, INSTR_BYTEREV},
    {790, INSTR_LOAD, 2, INSTR_BYTEREV}, {918, INSTR_STORE, 2, INSTR_BYTEREV},
    {535, INSTR_LOAD_FP, 4, INSTR_SINGLE},  {567, INSTR_LOAD_FP, 4, INSTR_SINGLE | INSTR_UPDATE},
    {599, INSTR_LOAD_FP, 8, 0},             {631, INSTR_LOAD_FP, 8, INSTR_UPDATE},
    {663, INSTR_STORE_FP, 4, INSTR_SINGLE}, {695, INSTR_STORE_FP, 4, INSTR_SINGLE | INSTR_UPDATE},
    {727, INSTR_STORE_FP, 8, 0},            {759, INSTR_STORE_FP, 8, INSTR_UPDATE},
};

// A rotation by 0 returns early because shifting a 32-bit value by 32 is undefined in C++.
u32 rotl(u32 v, unsigned n) { return n & 31 ? (v << (n & 31)) | (v >> (32 - (n & 31))) : v; }

// Bits mb..me, bit 0 the most significant; mb > me wraps around.
u32 mask_of(unsigned mb, unsigned me) {
    // mb = 24, me = 31 gives 0xff & 0xffffffff = 0xff. The wrapped mb = 30, me = 1 gives 0x3 |
    // 0xc0000000 = 0xc0000003.
    u32 lo = 0xffffffffu >> mb, hi = 0xffffffffu << (31 - me);
    return mb <= me ? lo & hi : lo | hi;
}

u32 so_bit(const register_frame* regs) { return ((u32)regs->xer >> 31) & 1; }

// Field 0 is the most significant four bits; field 2 sits at shift 20. The other seven fields keep
// their values.
u32 cr_set_field(u32 cr, unsigned field, u32 v) {
    unsigned sh = 28 - 4 * field;
    return (cr & ~(0xfu << sh)) | ((v & 0xf) << sh);
}

// Exactly one of less (8), greater (4) and equal (2) is set, with the summary-overflow bit of XER
// below them.
u32 compare(const register_frame* regs, bool is_signed, u32 a, u32 b) {
    bool lt = is_signed ? (s32)a < (s32)b : a < b;
    bool gt = is_signed ? (s32)a > (s32)b : a > b;
    return (lt ? 8u : gt ? 4u : 2u) | so_bit(regs);
}

// Assigns type afresh, so it has to run before record_cr0 and record_carry, which add their flags
// to it. record_cr0 also reads the val stored here.
void compute(instr_op* op, unsigned reg, u32 v) {
    op->type = INSTR_COMPUTE | INSTR_SETREG;
    op->reg = reg;
    op->val = v;
}

// Rc: CR0 from the result as a signed word, with SO from XER.
void record_cr0(instr_op* op, const register_frame* regs, bool rc) {
    if (!rc) return;
    op->type |= INSTR_SETCR;
    op->ccval = cr_set_field((u32)regs->ccr, 0, compare(regs, true, op->val, 0));
}

// Changes the carry bit alone; the rest of XER is taken over from the frame.
void record_carry(instr_op* op, const register_frame* regs, bool carry) {
    op->type |= INSTR_SETXER;
    op->xerval = ((u32)regs->xer & ~kCA) | (carry ? kCA : 0);
}

// TO bits: signed less 0x10, greater 0x8, equal 0x4, unsigned less 0x2, greater 0x1.
bool trap_condition(unsigned to, u32 a, u32 b) {
    return ((to & 0x10) && (s32)a < (s32)b) || ((to & 0x8) && (s32)a > (s32)b) || ((to & 0x4) && a == b) ||
           ((to & 0x2) && a < b) || ((to & 0x1) && a > b);
}

// A trap that fires becomes an interrupt record, which instr_emulate refuses. One that does not
// fire is a compute record without flags, so applying it just moves nip on.
void trap_or_nothing(instr_op* op, bool trap) {
    if (trap) {
        op->type = INSTR_INTERRUPT | 0x700;
        op->val = 0x20000;
    } else {
        op->type = INSTR_COMPUTE;
    }
}

// A conditional branch's BO/BI test; a decrement of CTR is noted in flags.
bool branch_condition(const register_frame* regs, u32 w, unsigned* flags) {
    bool ok = true;
    // A clear bit here means that CTR counts. The decrement itself happens in
    // instr_update_registers, so the test for zero afterwards is made as a test for 1 now; bit
    // 0x00400000 chooses between branching on zero and on nonzero.
    if (!(w & 0x00800000)) {
        *flags |= INSTR_DECCTR;
        bool one = (u32)regs->ctr == 1;
        ok = (w & 0x00400000) ? one : !one;
    }
    // A clear bit here makes the branch depend on a condition bit too, numbered from the most
    // significant end, and both tests must hold.
    if (!(w & 0x02000000)) {
        unsigned bi = ra_of(w);
        bool bit = ((u32)regs->ccr >> (31 - bi)) & 1;
        ok = ok && bit == !!(w & 0x01000000);
    }
    return ok;
}

// The target is stored even for a branch not taken; INSTR_TAKEN decides whether it is used.
void branch(instr_op* op, unsigned flags, bool taken, u32 target, bool link) {
    op->type = INSTR_BRANCH | flags | (taken ? INSTR_TAKEN : 0) | (link ? INSTR_SETLK : 0);
    op->val = target;
}

// The instruction holds the register number with its five-bit halves swapped: 0x3f2 is encoded as
// 0x12 in the upper field and 0x1f in the lower, and comes back as 0x3e0 | 0x12.
unsigned spr_of(u32 w) { return ((w >> 16) & 0x1f) | ((w >> 6) & 0x3e0); }

// The three special registers that are emulated from the frame; moves to or from others are
// rejected.
bool spr_known(unsigned spr) { return spr == kSprXer || spr == kSprLr || spr == kSprCtr; }

int analyse_19(instr_op* op, const register_frame* regs, u32 w) {
    unsigned xo = (w >> 1) & 0x3ff;
    unsigned flags = 0;
    switch (xo) {
    case 16:  // bclr
    case 528: {  // bcctr
        bool taken = branch_condition(regs, w, &flags);
        // Read while decoding, before the link address is written, so a bclr that also links jumps
        // to the old LR.
        u32 target = (u32)(xo == 16 ? regs->lr : regs->ctr) & ~3u;
        // The form of bcctr that would decrement the register it jumps through is not emulated.
        if (xo == 528 && (flags & INSTR_DECCTR)) return -1;
        branch(op, flags, taken, target, w & 1);
        return 1;
    }
    case 150: op->type = INSTR_BARRIER | INSTR_BARRIER_ISYNC; return 1;
    case 50: op->type = INSTR_RFI; return 0;
    case 0: {  // mcrf
        // The field number is the upper three bits of the five-bit operand, hence the shift by 2.
        u32 v = ((u32)regs->ccr >> (28 - 4 * (ra_of(w) >> 2))) & 0xf;
        op->type = INSTR_COMPUTE | INSTR_SETCR;
        op->ccval = cr_set_field((u32)regs->ccr, rd_of(w) >> 2, v);
        return 1;
    }
    }
    // The condition-register logical operations on bits bt, ba, bb.
    unsigned bt = rd_of(w), ba = ra_of(w), bb = rb_of(w);
    u32 cr = (u32)regs->ccr;
    bool a = (cr >> (31 - ba)) & 1, b = (cr >> (31 - bb)) & 1, r;
    switch (xo) {
    case 257: r = a && b; break;    // crand
    case 449: r = a || b; break;    // cror
    case 193: r = a != b; break;    // crxor
    case 225: r = !(a && b); break; // crnand
    case 33: r = !(a || b); break;  // crnor
    case 289: r = a == b; break;    // creqv
    case 129: r = a && !b; break;   // crandc
    case 417: r = a || !b; break;   // crorc
    default: return -1;
    }
    op->type = INSTR_COMPUTE | INSTR_SETCR;
    // Clears the target bit, then inserts the result; bit 0 is the most significant.
    op->ccval = (cr & ~(1u << (31 - bt))) | ((u32)r << (31 - bt));
    return 1;
}

// Tries the load and store table first, then isel, then the arithmetic forms, then the full
// ten-bit code. Returns 1, 0 or -1 in the same sense as instr_analyse.
int analyse_31(instr_op* op, const register_frame* regs, u32 w) {
    unsigned rd = rd_of(w), ra = ra_of(w), rb = rb_of(w), xo = (w >> 1) & 0x3ff;
    bool rc = w & 1;
    unsigned long xea = base_of(regs, ra) + regs->gpr[rb];
    for (const xform& x : xforms) {
        if (x.xo != xo) continue;
        set_mem(op, x.kind, x.size, x.flags, rd, xea);
        // The executor writes the effective address back to this register after a successful
        // access.
        if (x.flags & INSTR_UPDATE) op->update_reg = ra;
        return 0;
    }
    // The logical and shift forms take their source from the rd field and put the result in ra,
    // the reverse of the arithmetic forms.
    u32 a = (u32)regs->gpr[ra], b = (u32)regs->gpr[rb], s = (u32)regs->gpr[rd];
    // Just five bits of the code identify isel; the five above them number the condition bit. A
    // set bit picks ra, where register 0 reads as zero.
    if (((w >> 1) & 0x1f) == 15) {  // isel
        unsigned bc = (w >> 6) & 0x1f;
        compute(op, rd, ((u32)regs->ccr >> (31 - bc)) & 1 ? (u32)base_of(regs, ra) : b);
        return 1;
    }
    // Arithmetic with an overflow-enable bit is left to the processor.
    switch (xo & 0x1ff) {
    case 266: if (!(xo & 0x200)) { compute(op, rd, a + b); record_cr0(op, regs, rc); return 1; } return -1;
    // Subtract-from: the first operand is taken away from the second.
    case 40: if (!(xo & 0x200)) { compute(op, rd, b - a); record_cr0(op, regs, rc); return 1; } return -1;
    case 104: if (!(xo & 0x200)) { compute(op, rd, -a); record_cr0(op, regs, rc); return 1; } return -1;
    case 235: if (!(xo & 0x200)) { compute(op, rd, a * b); record_cr0(op, regs, rc); return 1; } return -1;
    }
    switch (xo) {
    case 0:   // cmp
    case 32:  // cmpl
        op->type = INSTR_COMPUTE | INSTR_SETCR;
        op->ccval = cr_set_field((u32)regs->ccr, rd >> 2, compare(regs, xo == 0, a, b));
        return 1;
    case 4: trap_or_nothing(op, trap_condition(rd, a, b)); return 1;  // tw
    case 28: compute(op, ra, s & b); break;        // and
    case 60: compute(op, ra, s & ~b); break;       // andc
    case 444: compute(op, ra, s | b); break;       // or
    case 124: compute(op, ra, ~(s | b)); break;    // nor
    case 316: compute(op, ra, s ^ b); break;       // xor
    case 284: compute(op, ra, ~(s ^ b)); break;    // eqv
    case 412: compute(op, ra, s | ~b); break;      // orc
    case 476: compute(op, ra, ~(s & b)); break;    // nand
    // Amounts 32 to 63 give 0. They are tested apart because C++ leaves shifts of that size
    // undefined.
    case 24: compute(op, ra, (b & 0x20) ? 0 : s << (b & 31)); break;  // slw
    case 536: compute(op, ra, (b & 0x20) ? 0 : s >> (b & 31)); break; // srw
    case 792:   // sraw
    case 824: { // srawi
        // srawi has its amount in the instruction's rb field; sraw takes six bits of the register,
        // so 32 to 63 are possible.
        unsigned n = xo == 824 ? rb : (b & 0x3f);
        s32 v = (s32)s;
        u32 r = n > 31 ? (u32)(v >> 31) : (u32)(v >> n);
        // Carry reports ones shifted out of a negative value. -5 shifted by 1 gives -3 with a one
        // lost, so carry is set, and adding it yields -2, the quotient rounded toward zero.
        bool lost = n > 31 ? s != 0 : n && (s & ((1u << n) - 1));
        compute(op, ra, r);
        record_carry(op, regs, v < 0 && lost);
        break;
    }
    // __builtin_clz is undefined for 0, where the instruction gives 32.
    case 26: compute(op, ra, s ? (u32)__builtin_clz(s) : 32); break;  // cntlzw
    case 954: compute(op, ra, (u32)(s32)(s8)s); break;                // extsb
    case 922: compute(op, ra, (u32)(s32)(s16)s); break;               // extsh
    case 19: compute(op, rd, (u32)regs->ccr); return 1;               // mfcr
    case 144: {  // mtcrf
        unsigned fxm = (w >> 12) & 0xff;
        u32 m = 0;
        // Each mask bit selects one four-bit field, 0x80 being field 0: an fxm of 0x81 makes m
        // 0xf000000f.
        for (unsigned i = 0; i < 8; i++)
            if (fxm & (0x80 >> i)) m |= 0xf0000000u >> (4 * i);
        op->type = INSTR_COMPUTE | INSTR_SETCR;
        op->ccval = ((u32)regs->ccr & ~m) | (s & m);
        return 1;
    }
    case 339:  // mfspr
    case 467:  // mtspr
        op->spr = spr_of(w);
        if (!spr_known(op->spr)) return -1;
        op->type = xo == 339 ? INSTR_MFSPR : INSTR_MTSPR;
        op->reg = rd;
        op->val = s;
        return 1;
    case 83: op->type = INSTR_MFMSR; op->reg = rd; return 0;
    case 146:  // mtmsr: machine-check enable and byte order stay
        op->type = INSTR_MTMSR;
        op->reg = rd;
        // Here val is a mask of the bits that may change, not a new value; instr_emulate reads the
        // register itself and merges through the mask.
        op->val = ~(u32)(MSR_ME | MSR_LE);
        return 0;
    case 598: op->type = INSTR_BARRIER | INSTR_BARRIER_SYNC; return 1;
    case 854: op->type = INSTR_BARRIER | INSTR_BARRIER_EIEIO; return 1;
    // The four cache operations are told apart by the number in the flag bits, which instr_emulate
    // and alignment_fixup compare under 0x700. Addresses are rounded down to the 32-byte line.
    case 54: set_mem(op, INSTR_CACHEOP, 32, 0x000, 0, xea & ~31ul); return 0;   // dcbst
    case 86: set_mem(op, INSTR_CACHEOP, 32, 0x100, 0, xea & ~31ul); return 0;   // dcbf
    case 982: set_mem(op, INSTR_CACHEOP, 32, 0x400, 0, xea & ~31ul); return 0;  // icbi
    case 1014: set_mem(op, INSTR_CACHEOP, 32, 0x500, 0, xea & ~31ul); return 0; // dcbz
    case 597:  // lswi
    case 725:  // stswi
        // A byte count of 0 in the instruction stands for 32.
        set_mem(op, xo == 597 ? INSTR_LOAD_MULTI : INSTR_STORE_MULTI, rb ? rb : 32, 0, rd, base_of(regs, ra));
        return 0;
    case 533:  // lswx
    case 661:  // stswx
        // The count is the low seven bits of XER, at most 127, so it fits the 128-byte buffer of
        // emulate_multi.
        set_mem(op, xo == 533 ? INSTR_LOAD_MULTI : INSTR_STORE_MULTI, (u32)regs->xer & 0x7f, 0, rd, xea);
        return 0;
    default: return -1;
    }
    // Reached by the cases that break out of the switch, the logical, shift and extend forms,
    // which can record into CR0.
    record_cr0(op, regs, rc);
    return 1;
}

// Access check of the executor: user accesses stay below the user top.
int access_check(register_frame* regs, unsigned long ea, unsigned long size) {
    // Kernel frames may access addresses on either side of the limit.
    if (!user_mode(regs)) return 0;
    // Written as a subtraction so that ea + size cannot wrap around. Four bytes at 0xafbffffe
    // leave room for two and fail, with dar set to the last user byte, 0xafbfffff.
    if (ea >= kUserTop || size > kUserTop - ea) {
        regs->dar = ea >= kUserTop ? ea : kUserTop - 1;
        return -EFAULT;
    }
    return 0;
}

// Kernel frames use a plain memcpy, which has no error to return. For user frames a failed copy
// puts the start of the access in dar, not the exact byte that faulted.
int mem_read(register_frame* regs, void* dst, unsigned long ea, unsigned long n) {
    if (!user_mode(regs)) {
        memcpy(dst, (const void*)ea, n);
        return 0;
    }
    if (copy_from_user(dst, user_ptr_from_addr<const void>(ea), n)) {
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
    if (copy_to_user(user_ptr_from_addr<void>(ea), src, n)) {
        regs->dar = ea;
        return -EFAULT;
    }
    return 0;
}

// Other sizes come back unchanged. A halfword comes back zero-extended, so sign extension has to
// follow the swap.
u32 byte_reverse(u32 v, unsigned size) {
    return size == 2 ? (u32)__builtin_bswap16((u16)v) : size == 4 ? __builtin_bswap32(v) : v;
}

// A floating-point register of the task: live while the frame has the FP
// unit, else the thread's saved copy.
u64 fp_reg_get(const register_frame* regs, unsigned n) {
    u64 v;
    if (regs->msr & MSR_FP) {
        // The live registers hold this task's values just as long as it is not switched out, so
        // preemption stays off around the access.
        preempt_guard g;
        fpr_read(n, &v);
    } else {
        v = current->thread.fpr[n];
    }
    return v;
}

void fp_reg_set(const register_frame* regs, unsigned n, u64 v) {
    if (regs->msr & MSR_FP) {
        preempt_guard g;
        fpr_write(n, &v);
    } else {
        current->thread.fpr[n] = v;
    }
}

// A single load with paired singles on sets both halves of its register.
void fp_reg_set_both(const register_frame* regs, unsigned n, u64 v) {
    if (regs->msr & MSR_FP) {
        preempt_guard g;
        fpr_write_pair(n, &v);
    } else {
        current->thread.fpr[n] = v;
        // The second half has its own saved array; both are written so that the pair matches when
        // it is loaded into the unit.
        current->thread.fpr_ps1[n] = v;
    }
}

bool paired_singles_on() { return mfspr(SPRN_HID2) & HID2_PSE; }

int emulate_fp(register_frame* regs, const instr_op* op, unsigned kind, unsigned size) {
    // With the FP unit off, the saved registers in the thread are used for user frames alone; a
    // kernel frame is refused.
    if (!(regs->msr & MSR_FP) && !user_mode(regs)) return -EINVAL;
    if (size != 4 && size != 8) return -EINVAL;
    bool single = op->type & INSTR_SINGLE;
    u8 buf[8];
    u64 d;
    if (kind == INSTR_LOAD_FP) {
        // Memory is read before a register changes, so a fault leaves the target as it was.
        if (int err = mem_read(regs, buf, op->ea, size)) return err;
        if (!single) {
            memcpy(&d, buf, 8);
            fp_reg_set(regs, op->reg, d);
            return 0;
        }
        fp_single_to_double(buf, &d);
        if (paired_singles_on()) fp_reg_set_both(regs, op->reg, d);
        else fp_reg_set(regs, op->reg, d);
        return 0;
    }
    d = fp_reg_get(regs, op->reg);
    if (single)
        fp_double_to_single(&d, buf);
    else
        memcpy(buf, &d, 8);
    return mem_write(regs, op->ea, buf, size);
}

// Multiple and string accesses: four bytes a register from the named
// one upwards, wrapping from r31 to r0; a last partial register is filled
// from its high byte and zero below.
int emulate_multi(register_frame* regs, const instr_op* op, bool load, unsigned size) {
    // Room for 32 registers. There is no check here: instr_emulate_loadstore refuses sizes above
    // 128 before the call.
    u8 bytes[128];
    if (load) {
        if (int err = mem_read(regs, bytes, op->ea, size)) return err;
        for (unsigned i = 0; i < size; i++) {
            // Six bytes from r31 on: the first four fill r31, the next two land in the upper half
            // of r0, whose lower half stays zero.
            unsigned r = (op->reg + i / 4) & 31, sh = 24 - 8 * (i % 4);
            // Cleared at the first byte of each register, because the bytes are then merged in by
            // OR.
            if (!(i % 4)) regs->gpr[r] = 0;
            regs->gpr[r] |= (unsigned long)bytes[i] << sh;
        }
        return 0;
    }
    for (unsigned i = 0; i < size; i++) {
        unsigned r = (op->reg + i / 4) & 31, sh = 24 - 8 * (i % 4);
        bytes[i] = (u8)(regs->gpr[r] >> sh);
    }
    return mem_write(regs, op->ea, bytes, size);
}

}  // namespace

// Decodes w against the frame without changing it. Returns 1 when the record holds the complete
// outcome and instr_update_registers can apply it, 0 when memory, the MSR or a system call is
// involved and the caller has to act on the kind, and -1 for an instruction it does not handle.
// Since results are computed from the current registers, a record is stale once the frame changes.
extern "C" int instr_analyse(instr_op* op, const register_frame* regs, u32 w) {
    *op = instr_op{};
    unsigned opcode = w >> 26, rd = rd_of(w), ra = ra_of(w);
    u32 a = (u32)regs->gpr[ra], s = (u32)regs->gpr[rd];
    // The immediate is sign-extended and then kept unsigned, so negative displacements work by
    // 32-bit wraparound: -4 becomes 0xfffffffc.
    u32 simm = (u32)(s32)(s16)(w & 0xffff), uimm = w & 0xffff;
    unsigned long dform_ea = base_of(regs, ra) + simm;
    if (opcode >= 32 && opcode <= 55) {
        const dform& f = dforms[opcode - 32];
        // lmw and stmw run from rd to r31: rd = 29 gives (32 - 29) * 4 = 12 bytes.
        unsigned size = f.size ? f.size : (32 - rd) * 4;
        set_mem(op, f.kind, size, f.flags, rd, dform_ea);
        if (f.flags & INSTR_UPDATE) op->update_reg = ra;
        return 0;
    }
    unsigned flags = 0;
    switch (opcode) {
    case 18: {  // b
        u32 off = w & 0x03fffffc;
        // Bit 0x02000000 is the sign of the 26-bit displacement: 0x03fffffc becomes 0xfffffffc,
        // which is -4.
        if (off & 0x02000000) off |= 0xfc000000;
        branch(op, 0, true, (w & 2) ? off : (u32)regs->nip + off, w & 1);
        return 1;
    }
    case 16: {  // bc
        bool taken = branch_condition(regs, w, &flags);
        u32 off = (u32)(s32)(s16)(w & 0xfffc);
        branch(op, flags, taken, (w & 2) ? off : (u32)regs->nip + off, w & 1);
        return 1;
    }
    case 19: return analyse_19(op, regs, w);
    case 31: return analyse_31(op, regs, w);
    case 17: op->type = INSTR_SYSCALL; return 0;
    case 3: trap_or_nothing(op, trap_condition(rd, a, simm)); return 1;  // twi
    case 7: compute(op, rd, a * simm); return 1;                          // mulli
    case 8:                                                               // subfic
        compute(op, rd, simm - a);
        // Subtraction is ~a + simm + 1, summed in 64 bits to see the carry, which is set when
        // there is no borrow. With a = 3 and simm = 5 the sum is 0x100000002, so carry is set.
        record_carry(op, regs, (u64)(u32)~a + simm + 1 > 0xffffffffull);
        return 1;
    case 10:  // cmpli
    case 11:  // cmpi
        op->type = INSTR_COMPUTE | INSTR_SETCR;
        // cmpi compares signed with a sign-extended immediate, cmpli unsigned with a zero-extended
        // one.
        op->ccval = cr_set_field((u32)regs->ccr, rd >> 2, compare(regs, opcode == 11, a, opcode == 11 ? simm : uimm));
        return 1;
    case 12:  // addic
    case 13:  // addic.
        compute(op, rd, a + simm);
        // A 32-bit sum that wrapped is smaller than either operand: 0xffffffff + 1 gives 0, so
        // carry is set.
        record_carry(op, regs, op->val < a);
        record_cr0(op, regs, opcode == 13);
        return 1;
    case 14: compute(op, rd, (u32)base_of(regs, ra) + simm); return 1;          // addi
    case 15: compute(op, rd, (u32)base_of(regs, ra) + (uimm << 16)); return 1;  // addis
    case 20:  // rlwimi
    case 21:  // rlwinm
    case 23: {  // rlwnm
        // rlwnm takes the amount from the low five bits of a register; in the other two the same
        // field is the amount itself.
        unsigned sh = opcode == 23 ? (u32)regs->gpr[rb_of(w)] & 31 : rb_of(w);
        u32 m = mask_of((w >> 6) & 31, (w >> 1) & 31);
        u32 r = rotl(s, sh) & m;
        // rlwimi inserts: bits of ra outside the mask survive, where the other two forms clear
        // them.
        if (opcode == 20) r |= a & ~m;
        compute(op, ra, r);
        record_cr0(op, regs, w & 1);
        return 1;
    }
    case 24: compute(op, ra, s | uimm); return 1;          // ori
    case 25: compute(op, ra, s | (uimm << 16)); return 1;  // oris
    case 26: compute(op, ra, s ^ uimm); return 1;          // xori
    case 27: compute(op, ra, s ^ (uimm << 16)); return 1;  // xoris
    case 28:                                               // andi.
    case 29:                                               // andis.
        compute(op, ra, s & (opcode == 28 ? uimm : uimm << 16));
        // These two forms have no record bit and set CR0 unconditionally.
        record_cr0(op, regs, true);
        return 1;
    default: return -1;
    }
}

// Applies a record for which instr_analyse returned 1 and moves nip on. It cannot fail and does
// not touch memory; other kinds would just have nip advanced.
extern "C" void instr_update_registers(register_frame* regs, const instr_op* op) {
    unsigned long next = regs->nip + ((op->type & INSTR_PREFIXED) ? 8 : 4);
    switch (op->type & 0x1f) {
    case INSTR_COMPUTE:
        if (op->type & INSTR_SETREG) regs->gpr[op->reg] = op->val;
        if (op->type & INSTR_SETCR) regs->ccr = op->ccval;
        if (op->type & INSTR_SETXER) regs->xer = op->xerval;
        break;
    case INSTR_BRANCH:
        if (op->type & INSTR_DECCTR) regs->ctr = (u32)(regs->ctr - 1);
        // The link is stored before next turns into the target, so LR gets the address after the
        // branch, and it gets it even when the branch is not taken.
        if (op->type & INSTR_SETLK) regs->lr = next;
        if (op->type & INSTR_TAKEN) next = op->val;
        break;
    case INSTR_MFSPR:
        // What is neither XER nor LR is taken for CTR, which holds because spr_known has let
        // through just these three.
        regs->gpr[op->reg] = op->spr == kSprXer ? regs->xer : op->spr == kSprLr ? regs->lr : regs->ctr;
        break;
    case INSTR_MTSPR:
        (op->spr == kSprXer ? regs->xer : op->spr == kSprLr ? regs->lr : regs->ctr) = op->val;
        break;
    case INSTR_BARRIER:
        // The sync and eieio records both end in the full barrier.
        if ((op->type & 0xe0) == INSTR_BARRIER_ISYNC)
            isync();
        else
            mb();
        break;
    }
    regs->nip = next;
}

// Accepts an address anywhere in the 32-byte line. Returns 0 or a negative error and leaves nip
// alone.
extern "C" int instr_emulate_zero_block(register_frame* regs, unsigned long ea) {
    ea &= ~31ul;
    int err = access_check(regs, ea, 32);
    if (err) return err;
    static const u32 zero[8] = {};
    return mem_write(regs, ea, zero, sizeof(zero));
}

// Carries out one memory record and the base update. nip is not advanced: instr_emulate does that
// itself, and alignment_fixup leaves it unchanged.
extern "C" int instr_emulate_loadstore(register_frame* regs, const instr_op* op) {
    unsigned kind = op->type & 0x1f, size = op->type >> 12;
    unsigned long ea = op->ea;
    int err = access_check(regs, ea, size);
    if (err) return err;
    // A byte-reversed instruction in a little-endian frame cancels out, so the bytes are swapped
    // when exactly one of the two holds.
    bool reverse = !!(op->type & INSTR_BYTEREV) != !!(regs->msr & MSR_LE);
    switch (kind) {
    case INSTR_LARX:
    case INSTR_STCX:
        // A reservation is not imitated with ordinary accesses, so both kinds end in an error,
        // with a separate code for a misaligned address.
        if (ea & 3) return -EACCES;
        return -EINVAL;
    case INSTR_LOAD: {
        if (size != 1 && size != 2 && size != 4) return -EINVAL;
        u8 b[4];
        if ((err = mem_read(regs, b, ea, size))) return err;
        u32 v = 0;
        // Puts the value together from its most significant byte down, right-aligned whatever the
        // size: bytes 12 34 give 0x1234.
        for (unsigned i = 0; i < size; i++) v = v << 8 | b[i];
        if (reverse) v = byte_reverse(v, size);
        // Follows the byte swap, since the sign is known once the bytes are in order: 0xff80
        // becomes 0xffffff80.
        if ((op->type & INSTR_SIGNEXT) && size == 2) v = (u32)(s32)(s16)v;
        regs->gpr[op->reg] = v;
        break;
    }
    case INSTR_STORE: {
        if (size != 1 && size != 2 && size != 4) return -EINVAL;
        u32 v = regs->gpr[op->reg];
        if (reverse) v = byte_reverse(v, size);
        u8 b[4];
        // The mirror of the load: a halfword store takes bits 8 to 15 of the register first, then
        // the low eight.
        for (unsigned i = 0; i < size; i++) b[i] = (u8)(v >> (8 * (size - 1 - i)));
        if ((err = mem_write(regs, ea, b, size))) return err;
        break;
    }
    case INSTR_LOAD_MULTI:
    case INSTR_STORE_MULTI:
        // Bounds the stack buffer in emulate_multi; lmw from r0 reaches exactly 128.
        if (size > 128) return -EINVAL;
        if ((err = emulate_multi(regs, op, kind == INSTR_LOAD_MULTI, size))) return err;
        break;
    case INSTR_LOAD_FP:
    case INSTR_STORE_FP:
        if ((err = emulate_fp(regs, op, kind, size))) return err;
        break;
    default: return -EINVAL;
    }
    // Comes last, so a failed access leaves the base register unchanged and the instruction can be
    // run again.
    if (op->type & INSTR_UPDATE) regs->gpr[op->update_reg] = ea;
    return 0;
}

// Returns 1 when the instruction was carried out and nip moved on, 0 when it was not emulated, and
// -1 for kinds such as system calls and rfi. Access errors from the executor also turn into 0,
// with nip still at the instruction.
extern "C" int instr_emulate(register_frame* regs, u32 word) {
    instr_op op;
    int r = instr_analyse(&op, regs, word);
    if (r < 0) return 0;
    unsigned kind = op.type & 0x1f;
    if (r == 1) {
        // Applying this record would step over a trap that should fire.
        if (kind == INSTR_INTERRUPT) return 0;
        instr_update_registers(regs, &op);
        return 1;
    }
    switch (kind) {
    case INSTR_SYSCALL:
    case INSTR_RFI:
    case 22:
        return -1;
    case INSTR_MFMSR:
        regs->gpr[op.reg] = regs->msr & kMsrReadMask;
        break;
    case INSTR_MTMSR: {
        unsigned long v = regs->gpr[op.reg];
        // A stepped instruction may not make the frame unrecoverable.
        if (!(v & MSR_RI)) return 0;
        // Bits outside the mask, machine-check enable and byte order, keep the frame's values.
        regs->msr = (regs->msr & ~(unsigned long)op.val) | (v & op.val);
        break;
    }
    case INSTR_CACHEOP: {
        if (access_check(regs, op.ea, 32)) return 0;
        unsigned which = op.type & 0x700;
        // Zeroing is done with ordinary stores through the executor, so the dcbz instruction
        // itself is not run.
        if (which == 0x500) {
            if (instr_emulate_zero_block(regs, op.ea)) return 0;
            break;
        }
        // The line must be reachable before the real operation runs on it.
        u8 probe;
        if (mem_read(regs, &probe, op.ea, 1)) return 0;
        if (which == 0x000)
            __asm__ __volatile__("dcbst 0,%0" ::"r"(op.ea) : "memory");
        else if (which == 0x100)
            __asm__ __volatile__("dcbf 0,%0" ::"r"(op.ea) : "memory");
        else
            __asm__ __volatile__("icbi 0,%0" ::"r"(op.ea) : "memory");
        break;
    }
    default:
        // Relies on the memory kinds being numbered without a break from INSTR_LOAD to INSTR_STCX.
        if (kind < INSTR_LOAD || kind > INSTR_STCX) return 0;
        if (instr_emulate_loadstore(regs, &op)) return 0;
        break;
    }
    regs->nip += 4;
    return 1;
}

// Returns 1 once the access has been completed in software, or a negative error with the access
// not completed. It shares decoder and executor with instr_emulate but passes the error code on
// instead of reducing it to 0.
extern "C" int alignment_fixup(register_frame* regs) {
    if (regs->msr & MSR_LE) return -EIO;
    u32 w;
    if (user_mode(regs)) {
        // The instruction is fetched from user memory, which may have gone since the fault, so the
        // copy can fail.
        if (copy_from_user(&w, user_ptr_from_addr<const u32>(regs->nip), 4)) return -EFAULT;
    } else {
        w = *(const u32*)regs->nip;
    }
    if ((w & 0xfc0006fe) == 0x7c00060c) return -EIO;  // copy/paste
    instr_op op;
    if (instr_analyse(&op, regs, w) < 0) return -EINVAL;
    unsigned kind = op.type & 0x1f;
    // Splitting these into smaller accesses would lose the reservation, so they are refused before
    // the executor is reached.
    if (kind == INSTR_LARX || kind == INSTR_STCX) return -EIO;
    if (kind == INSTR_CACHEOP && (op.type & 0x700) == 0x500) {
        if (!user_mode(regs)) {
            // The kernel's line zeroing keeps to cacheable memory; one that
            // strayed onto uncached memory is a fault of its own to report,
            // not a reason to stop the machine: the line is cleared with
            // stores that may fault (a user address here is still one).
            WARN_ONCE(1, "dcbz on uncached memory at %lx\n", (unsigned long)regs->dar);
            static const u32 zero[8] = {};
            return user_copy_raw((void*)(op.ea & ~31ul), zero, sizeof(zero)) ? -EFAULT : 1;
        }
        int err = instr_emulate_zero_block(regs, op.ea);
        return err ? err : 1;
    }
    // Turns away what decoded well but is no load or store, such as a compute or branch record.
    if (kind < INSTR_LOAD || kind > INSTR_STCX) return -EINVAL;
    int err = instr_emulate_loadstore(regs, &op);
    return err ? err : 1;
}
