// The BPF interpreter: the 64-bit-register instruction set with the
// kernel's own additions (tail calls, subprogram calls, the speculation
// barrier, fault-tolerant loads), dispatched by opcode byte. All its state
// is the register file and the stack frame of the run routine.
#include <orvex/atomic64.h>
#include <orvex/bpf.h>
#include <orvex/bug.h>
#include <orvex/printk.h>
#include <orvex/string.h>

namespace {

// Copies bytes instead of dereferencing a T pointer, so the address needs no particular alignment
// and no aliasing rule is broken.
template <typename T> T load(u64 addr) {
    T v;
    __builtin_memcpy(&v, (const void*)(unsigned long)addr, sizeof(T));
    return v;
}

template <typename T> void store(u64 addr, T v) { __builtin_memcpy((void*)(unsigned long)addr, &v, sizeof(T)); }

// Division and remainder: off 0 unsigned, 1 signed; any other off leaves
// the destination alone. A zero divisor gives 0 for a quotient and keeps
// the dividend for a remainder; the most negative value divided by -1
// keeps the dividend (its remainder is 0).
template <typename U, typename S> bool divide(U& dst, U src, s16 off, bool mod) {
    if (off != 0 && off != 1) return false;
    // Must precede both divisions, as dividing by zero is undefined in C++.
    if (src == 0) {
        if (!mod) dst = 0;
        return true;
    }
    if (off == 0) {
        dst = mod ? dst % src : dst / src;
        return true;
    }
    S a = (S)dst, b = (S)src;
    // Handled apart because the most negative value divided by -1 overflows in signed arithmetic.
    // Unsigned negation wraps instead: for 32 bits, 0x80000000 stays 0x80000000.
    if (b == -1) {
        dst = mod ? 0 : (U)(-(U)a);
        return true;
    }
    dst = (U)(mod ? a % b : a / b);
    return true;
}

template <typename U, typename S> U alu(u8 op, U dst, U src, s16 off, bool* unknown) {
    // Limits shift counts to the operand's width, since larger shifts are undefined in C++: a
    // count of 33 shifts a 32-bit value by 1 and a 64-bit value by 33.
    constexpr unsigned mask = sizeof(U) * 8 - 1;
    switch (op) {
    case BPF_ADD: return dst + src;
    case BPF_SUB: return dst - src;
    case BPF_MUL: return dst * src;
    case BPF_DIV: divide<U, S>(dst, src, off, false); return dst;
    case BPF_MOD: divide<U, S>(dst, src, off, true); return dst;
    case BPF_OR: return dst | src;
    case BPF_AND: return dst & src;
    case BPF_XOR: return dst ^ src;
    case BPF_LSH: return dst << (src & mask);
    case BPF_RSH: return dst >> (src & mask);
    case BPF_ARSH: return (U)((S)dst >> (src & mask));
    case BPF_NEG: return (U)-dst;
    // off selects how many low bits are sign-extended, 0 meaning a plain copy. With off 8, a
    // source of 0x80 becomes 0xffffff80 in the 32-bit form. Any other off is reported as unknown.
    case BPF_MOV:
        switch (off) {
        case 0: return src;
        case 8: return (U)(S)(s8)src;
        case 16: return (U)(S)(s16)src;
        case 32: return (U)(S)(s32)src;
        }
        break;
    }
    *unknown = true;
    return dst;
}

// Operands arrive unsigned, and the signed comparisons cast them to S. For 32 bits, 0xffffffff
// against 1 is greater under JGT but not under JSGT, where it is -1. JSET is true when the
// operands share a set bit.
template <typename U, typename S> bool compare(u8 op, U a, U b, bool* unknown) {
    switch (op) {
    case BPF_JEQ: return a == b;
    case BPF_JNE: return a != b;
    case BPF_JGT: return a > b;
    case BPF_JGE: return a >= b;
    case BPF_JLT: return a < b;
    case BPF_JLE: return a <= b;
    case BPF_JSET: return a & b;
    case BPF_JSGT: return (S)a > (S)b;
    case BPF_JSGE: return (S)a >= (S)b;
    case BPF_JSLT: return (S)a < (S)b;
    case BPF_JSLE: return (S)a <= (S)b;
    }
    *unknown = true;
    return false;
}

// The narrower swaps also clear everything above them: 0x11223344 with 16 bits gives 0x4433.
// Widths other than 16 and 32 are treated as 64.
u64 swap_width(u64 v, s32 bits) {
    switch (bits) {
    case 16: return __builtin_bswap16((u16)v);
    case 32: return __builtin_bswap32((u32)v);
    default: return __builtin_bswap64(v);
    }
}

// Counterpart of swap_width for the byte order the machine already has: nothing is swapped, but
// the bits above the width are still cleared.
u64 truncate_width(u64 v, s32 bits) {
    switch (bits) {
    case 16: return (u16)v;
    case 32: return (u32)v;
    default: return v;
    }
}

// Returns the old memory value for fetching operations and src otherwise; the caller decides
// whether to write it back. Unrecognised operations set *unknown and leave memory untouched.
template <typename T> u64 atomic_rmw(u64 addr, s32 op, u64 src, u64* r0, bool* unknown) {
    T* p = (T*)(unsigned long)addr;
    T v = (T)src, old;
    // Dropping the low bit joins each plain operation with its fetching form. Exchange and
    // compare-exchange exist only with the bit set, so their cases check the exact number.
    switch (op & ~1) {
    case 0x00: old = __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); break;
    case 0x40: old = __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); break;
    case 0x50: old = __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); break;
    case 0xa0: old = __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); break;
    case 0xe0:
        if (op != 0xe1) goto bad;
        old = __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
        return old;
    case 0xf0: {
        if (op != 0xf1) goto bad;
        // On a mismatch the builtin stores the value found into expected; on success expected
        // already equals it. R0 thus receives the old value either way. With memory 5, R0 5 and
        // source 9, memory becomes 9 and R0 stays 5; with memory 7, memory stays and R0 becomes 7.
        T expected = (T)*r0;
        __atomic_compare_exchange_n(p, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        *r0 = expected;
        return src;
    }
    default: goto bad;
    }
    return (op & 1) ? (u64)old : src;
bad:
    *unknown = true;
    return src;
}

// The 64-bit counterpart, built on the kernel's atomic64 functions. It follows the same contract
// for the result, R0 and *unknown.
u64 atomic64_rmw(u64 addr, s32 op, u64 src, u64* r0, bool* unknown) {
    auto* v = (atomic64_t*)(unsigned long)addr;
    s64 s = (s64)src, old;
    switch (op) {
    case 0x00: case 0x01: old = generic_atomic64_fetch_add(s, v); break;
    case 0x40: case 0x41: old = generic_atomic64_fetch_bit_or(s, v); break;
    case 0x50: case 0x51: old = generic_atomic64_fetch_bit_and(s, v); break;
    case 0xa0: case 0xa1: old = generic_atomic64_fetch_bit_xor(s, v); break;
    case 0xe1: return (u64)atomic64_xchg(v, s);
    case 0xf1: *r0 = (u64)atomic64_cmpxchg(v, (s64)*r0, s); return src;
    default: *unknown = true; return src;
    }
    return (op & 1) ? (u64)old : src;
}

// Logs the opcode and immediate, then stops through BUG(). It never returns, so the interpreter
// cannot run on after an instruction it does not know.
[[noreturn]] void unknown_opcode(const bpf_insn* insn) {
    pr_warn("BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", insn->code, (unsigned)insn->imm);
    BUG();
    __builtin_unreachable();
}

}  // namespace

// Runs until an exit instruction and returns the whole of R0. The caller supplies the register
// file with R10 pointing just past the frame. Jump targets, register numbers and addresses are
// used as they come, so the program must be valid beforehand. Each round ends with insn++, which
// is why jumps add a distance counted from the following instruction.
u64 bpf_interpreter_run(u64* regs, const bpf_insn* insn) {
    unsigned tail_calls = 0;
    for (;; insn++) {
        const unsigned d = insn->dst(), s = insn->src();
        const u8 code = insn->code;
        // Sign-extended here, so an immediate of -1 is all ones in 64-bit operations; 32-bit ones
        // take its low half.
        const s64 imm = insn->imm;
        bool unknown = false;
        switch (code) {
        // 32-bit and 64-bit arithmetic.
        case 0x04: case 0x0c: case 0x14: case 0x1c: case 0x24: case 0x2c: case 0x34: case 0x3c:
        case 0x44: case 0x4c: case 0x54: case 0x5c: case 0x64: case 0x6c: case 0x74: case 0x7c:
        case 0x84: case 0x94: case 0x9c: case 0xa4: case 0xac: case 0xb4: case 0xbc: case 0xc4: case 0xcc: {
            // Both operands are cut to 32 bits, and storing the u32 result clears the upper half
            // of the register. Even a remainder by zero, which keeps the dividend, keeps only its
            // low 32 bits.
            u32 src = (code & BPF_X) ? (u32)regs[s] : (u32)imm;
            regs[d] = alu<u32, s32>(code & 0xf0, (u32)regs[d], src, insn->off, &unknown);
            break;
        }
        case 0x07: case 0x0f: case 0x17: case 0x1f: case 0x27: case 0x2f: case 0x37: case 0x3f:
        case 0x47: case 0x4f: case 0x57: case 0x5f: case 0x67: case 0x6f: case 0x77: case 0x7f:
        case 0x87: case 0x97: case 0x9f: case 0xa7: case 0xaf: case 0xb7: case 0xbf: case 0xc7: case 0xcf: {
            u64 src = (code & BPF_X) ? regs[s] : (u64)imm;
            regs[d] = alu<u64, s64>(code & 0xf0, regs[d], src, insn->off, &unknown);
            break;
        }
        // These three cases fit a big-endian machine: conversion to little-endian has to swap,
        // conversion to big-endian only truncates.
        case 0xd4: regs[d] = swap_width(regs[d], insn->imm); break;       // to little-endian
        case 0xdc: regs[d] = truncate_width(regs[d], insn->imm); break;   // to big-endian
        case 0xd7: regs[d] = swap_width(regs[d], insn->imm); break;       // unconditional swap

        // Jumps.
        case 0x05: insn += insn->off; break;
        case 0x06: insn += insn->imm; break;
        case 0x85:
            // The immediate is the function's distance from bpf_call_base, which serves as the
            // anchor. R1 to R5 are the arguments and R0 takes the result.
            regs[0] = ((u64(*)(u64, u64, u64, u64, u64))((unsigned long)bpf_call_base + insn->imm))(
                regs[1], regs[2], regs[3], regs[4], regs[5]);
            break;
        case 0x95: return regs[0];
        case BPF_CALL_ARGS_OP:
            // The subprogram gets its own registers and stack from the run routine, so the
            // caller's R1 to R9 survive and only R0 changes. off picks the stack size, 0 meaning
            // 32 bytes and 15 meaning 512, and imm is the distance to its first instruction.
            regs[0] = bpf_interpreters_args[insn->off & 15](regs[1], regs[2], regs[3], regs[4], regs[5],
                                                            insn + insn->imm + 1);
            break;
        case BPF_TAIL_CALL_OP: {
            auto* array = (const bpf_prog_array*)(unsigned long)regs[2];
            u32 index = (u32)regs[3];
            // A tail call that cannot be made is no error: execution goes on with the next
            // instruction. The limit counts jumps within this run of the interpreter.
            if (index >= array->size || tail_calls >= BPF_MAX_TAIL_CALLS || !array->progs[index]) break;
            tail_calls++;
            // One before the first instruction, because the loop's increment follows. Registers
            // and stack frame carry over to the new program, and control does not come back.
            insn = array->progs[index]->insns - 1;
            break;
        }
        case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d:
        case 0x55: case 0x5d: case 0x65: case 0x6d: case 0x75: case 0x7d: case 0xa5: case 0xad:
        case 0xb5: case 0xbd: case 0xc5: case 0xcd: case 0xd5: case 0xdd: {
            u64 b = (code & BPF_X) ? regs[s] : (u64)imm;
            if (compare<u64, s64>(code & 0xf0, regs[d], b, &unknown)) insn += insn->off;
            break;
        }
        case 0x16: case 0x1e: case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x46: case 0x4e:
        case 0x56: case 0x5e: case 0x66: case 0x6e: case 0x76: case 0x7e: case 0xa6: case 0xae:
        case 0xb6: case 0xbe: case 0xc6: case 0xce: case 0xd6: case 0xde: {
            // Only the low halves are compared, so whatever stands in the upper 32 bits of either
            // register has no influence.
            u32 b = (code & BPF_X) ? (u32)regs[s] : (u32)imm;
            if (compare<u32, s32>(code & 0xf0, (u32)regs[d], b, &unknown)) insn += insn->off;
            break;
        }

        // Loads and stores.
        case 0x18:
            // A 64-bit constant fills two slots, the low half first: immediates 1 and 2 give
            // 0x200000001. The u32 casts stop a negative low half from spilling into the upper
            // one, and the extra increment skips the second slot.
            regs[d] = (u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
            insn++;
            break;
        case 0x61: regs[d] = load<u32>(regs[s] + insn->off); break;
        case 0x69: regs[d] = load<u16>(regs[s] + insn->off); break;
        case 0x71: regs[d] = load<u8>(regs[s] + insn->off); break;
        case 0x79: regs[d] = load<u64>(regs[s] + insn->off); break;
        // Sign-extending loads widen through s64, so a stored 0xffffffff becomes 64 ones; the
        // loads above clear the upper bits instead.
        case 0x81: regs[d] = (u64)(s64)load<s32>(regs[s] + insn->off); break;
        case 0x89: regs[d] = (u64)(s64)load<s16>(regs[s] + insn->off); break;
        case 0x91: regs[d] = (u64)(s64)load<s8>(regs[s] + insn->off); break;
        case 0x62: store<u32>(regs[d] + insn->off, (u32)imm); break;
        case 0x6a: store<u16>(regs[d] + insn->off, (u16)imm); break;
        case 0x72: store<u8>(regs[d] + insn->off, (u8)imm); break;
        case 0x7a: store<u64>(regs[d] + insn->off, (u64)imm); break;
        case 0x63: store<u32>(regs[d] + insn->off, (u32)regs[s]); break;
        case 0x6b: store<u16>(regs[d] + insn->off, (u16)regs[s]); break;
        case 0x73: store<u8>(regs[d] + insn->off, (u8)regs[s]); break;
        case 0x7b: store<u64>(regs[d] + insn->off, regs[s]); break;
        // Probing kernel memory is not available: these loads give 0.
        case 0x21: case 0x29: case 0x31: case 0x39: case 0x41: case 0x49: case 0x51: regs[d] = 0; break;
        case BPF_NOSPEC_OP: break;

        // Atomic operations.
        case 0xc3: case 0xcb: case 0xd3: case 0xdb: {
            u64 addr = regs[d] + insn->off;
            // Only the fetching forms (but compare-exchange, which answers
            // in R0) give the old value back in the source register.
            bool fetch = (insn->imm & 1) && insn->imm != 0xf1;
            // Acquire loads and release stores exist here for 1, 2 and 4 bytes. The 8-byte opcode
            // goes on to atomic64_rmw, which does not know these numbers and reports them. The
            // load takes its address from the source register, unlike the other atomics.
            if (insn->imm == 0x100 && code != 0xdb) {  // load-acquire
                u64 a = regs[s] + insn->off;
                regs[d] = code == 0xc3 ? __atomic_load_n((u32*)(unsigned long)a, __ATOMIC_ACQUIRE)
                        : code == 0xcb ? __atomic_load_n((u16*)(unsigned long)a, __ATOMIC_ACQUIRE)
                                       : __atomic_load_n((u8*)(unsigned long)a, __ATOMIC_ACQUIRE);
            } else if (insn->imm == 0x110 && code != 0xdb) {  // store-release
                if (code == 0xc3) __atomic_store_n((u32*)(unsigned long)addr, (u32)regs[s], __ATOMIC_RELEASE);
                else if (code == 0xcb) __atomic_store_n((u16*)(unsigned long)addr, (u16)regs[s], __ATOMIC_RELEASE);
                else __atomic_store_n((u8*)(unsigned long)addr, (u8)regs[s], __ATOMIC_RELEASE);
            } else if (code == 0xc3) {
                // R0 is passed by address because compare-exchange both reads its expected value
                // there and leaves the old one in it. The 32-bit form clears the upper half of R0
                // or of the source register.
                u64 old = atomic_rmw<u32>(addr, insn->imm, (u32)regs[s], &regs[0], &unknown);
                if (fetch) regs[s] = (u32)old;
            } else if (code == 0xdb) {
                u64 old = atomic64_rmw(addr, insn->imm, regs[s], &regs[0], &unknown);
                if (fetch) regs[s] = old;
            } else {
                unknown = true;
            }
            break;
        }
        default:
            unknown = true;
        }
        // The single check for every case above; the flag is reset for each instruction.
        if (unknown) unknown_opcode(insn);
    }
}

// ---- run routines: one per stack size in 32-byte steps ----

namespace {

// Entry for a program run on a context: R1 holds ctx, the other registers start at 0, and R10
// points just past the frame because the stack is addressed with negative offsets. The frame is
// not cleared. Only the low 32 bits of R0 are returned.
template <unsigned Bytes> u32 run_with_stack(const void* ctx, const bpf_insn* insn) {
    u64 stack[Bytes / 8];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_REG_10] = (u64)(unsigned long)(stack + Bytes / 8);
    regs[BPF_REG_1] = (u64)(unsigned long)ctx;
    return (u32)bpf_interpreter_run(regs, insn);
}

// Entry for subprogram calls: five arguments in R1 to R5 and all 64 bits of R0 back. Each nested
// call takes another frame on the kernel stack.
template <unsigned Bytes> u64 run_args_with_stack(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn* insn) {
    u64 stack[Bytes / 8];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_REG_10] = (u64)(unsigned long)(stack + Bytes / 8);
    regs[BPF_REG_1] = r1;
    regs[BPF_REG_2] = r2;
    regs[BPF_REG_3] = r3;
    regs[BPF_REG_4] = r4;
    regs[BPF_REG_5] = r5;
    return bpf_interpreter_run(regs, insn);
}

}  // namespace

// Entry n has a stack of (n + 1) * 32 bytes. bpf_select_runtime computes its index from that, so
// the order must hold.
const bpf_run_fn bpf_interpreters[16] = {
    run_with_stack<32>,  run_with_stack<64>,  run_with_stack<96>,  run_with_stack<128>,
    run_with_stack<160>, run_with_stack<192>, run_with_stack<224>, run_with_stack<256>,
    run_with_stack<288>, run_with_stack<320>, run_with_stack<352>, run_with_stack<384>,
    run_with_stack<416>, run_with_stack<448>, run_with_stack<480>, run_with_stack<512>,
};

// Same order and sizes as the table above. The 16 entries match the mask of 15 applied to off in
// subprogram calls.
const bpf_run_args_fn bpf_interpreters_args[16] = {
    run_args_with_stack<32>,  run_args_with_stack<64>,  run_args_with_stack<96>,  run_args_with_stack<128>,
    run_args_with_stack<160>, run_args_with_stack<192>, run_args_with_stack<224>, run_args_with_stack<256>,
    run_args_with_stack<288>, run_args_with_stack<320>, run_args_with_stack<352>, run_args_with_stack<384>,
    run_args_with_stack<416>, run_args_with_stack<448>, run_args_with_stack<480>, run_args_with_stack<512>,
};
