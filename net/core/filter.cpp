// Classic filters: the checks a program must pass, and its conversion into
// a BPF program for the interpreter. The accumulator is R0, the index
// register R7, the scratch words sit below the frame pointer R10 and the
// context (the packet, or seccomp's call record) is in R6.
#include <orvex/bpf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/kernel.h>
#include <orvex/netdevice.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

constexpr unsigned REG_A = BPF_REG_0, REG_X = BPF_REG_7, REG_TMP = BPF_REG_2, REG_CTX = BPF_REG_6,
                   REG_FP = BPF_REG_10, REG_ARG1 = BPF_REG_1, REG_DATA = BPF_REG_8, REG_HLEN = BPF_REG_9;

// The accepted classic codes.
constexpr u8 kAccepted[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x0c, 0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x94, 0x9c, 0x44, 0x4c, 0x54,
    0x5c, 0xa4, 0xac, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80,
    0x81, 0xb1, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x06, 0x16, 0x07, 0x87,
};
static_assert(sizeof(kAccepted) == 49);

struct accepted_table {
    bool ok[0xb2] = {};
    constexpr accepted_table() {
        for (u8 c : kAccepted) ok[c] = true;
    }
};
constexpr accepted_table kAcceptedTable;

bool is_conditional_jump(u16 code) {
    switch (code) {
    case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d: return true;
    }
    return false;
}

// A scratch word counts as written only when every forward path to its
// load wrote it.
int check_scratch_initialised(const classic_insn* f, unsigned count) {
    u16* masks = static_cast<u16*>(kmalloc_array(count, sizeof(u16), GFP_KERNEL | __GFP_NOWARN));
    if (!masks) return -ENOMEM;
    memset(masks, 0xff, count * sizeof(u16));
    u16 running = 0;
    int err = 0;
    for (unsigned pc = 0; pc < count && !err; pc++) {
        running &= masks[pc];
        u16 code = f[pc].code;
        u32 k = f[pc].k;
        switch (code) {
        case 0x02: case 0x03: running |= 1u << k; break;
        case 0x60: case 0x61:
            if (!(running & (1u << k))) err = -EINVAL;
            break;
        case 0x05:
            masks[pc + 1 + k] &= running;
            running = 0xffff;
            break;
        default:
            if (is_conditional_jump(code)) {
                masks[pc + 1 + f[pc].jt] &= running;
                masks[pc + 1 + f[pc].jf] &= running;
                running = 0xffff;
            }
        }
    }
    kfree(masks);
    return err;
}

}  // namespace

int classic_prog_check(const classic_insn* f, unsigned count) {
    if (!count || count > CLASSIC_MAX_INSNS) return -EINVAL;
    for (unsigned pc = 0; pc < count; pc++) {
        u16 code = f[pc].code;
        u32 k = f[pc].k;
        if (code >= 0xb2 || !kAcceptedTable.ok[code]) return -EINVAL;
        switch (code) {
        case 0x34: case 0x94:
            if (!k) return -EINVAL;
            break;
        case 0x64: case 0x74:
            if (k >= 32) return -EINVAL;
            break;
        case 0x60: case 0x61: case 0x02: case 0x03:
            if (k >= CLASSIC_MEMWORDS) return -EINVAL;
            break;
        case 0x05:
            if (k >= count - pc - 1) return -EINVAL;
            break;
        case 0x20: case 0x28: case 0x30:
            if (k >= CLASSIC_ANCILLARY_BASE && ((k - CLASSIC_ANCILLARY_BASE) % 4 || k - CLASSIC_ANCILLARY_BASE >= 64))
                return -EINVAL;
            break;
        default:
            if (is_conditional_jump(code) && (pc + 1 + f[pc].jt >= count || pc + 1 + f[pc].jf >= count))
                return -EINVAL;
        }
    }
    u16 last = f[count - 1].code;
    if (last != 0x06 && last != 0x16) return -EINVAL;
    return check_scratch_initialised(f, count);
}

// ---- conversion ----

namespace {

struct converter {
    const classic_insn* f;
    unsigned count;
    bpf_insn* out;        // null: count only
    const u32* addrs;     // first internal index of each classic one (previous pass)
    u32* new_addrs;
    u32 stack_depth = 0;
    u32 len = 0;

    void emit(u8 code, unsigned dst, unsigned src, s16 off, s32 imm) {
        if (out) out[len] = bpf_make_insn(code, dst, src, off, imm);
        len++;
    }

    // The offset of a jump being emitted now to classic instruction target.
    bool jump_offset(unsigned target, s16* off) {
        if (target >= count) return false;
        s64 v = addrs ? (s64)addrs[target] - len - 1 : 0;
        if (v < -32768 || v > 32767) return false;
        *off = (s16)v;
        return true;
    }

    int jump(u8 code, unsigned dst, unsigned src, s32 imm, unsigned target) {
        s16 off;
        if (!jump_offset(target, &off)) return -EINVAL;
        emit(code, dst, src, off, imm);
        return 0;
    }

    int one(unsigned pc) {
        const classic_insn& i = f[pc];
        u16 code = i.code;
        s32 k = (s32)i.k;
        switch (code) {
        case 0x3c: case 0x9c:
            // A division by X = 0 ends the program with 0.
            emit(BPF_ALU | BPF_MOV | BPF_X, REG_X, REG_X, 0, 0);
            emit(BPF_JMP | BPF_JNE | BPF_K, REG_X, 0, 2, 0);
            emit(BPF_ALU | BPF_XOR | BPF_X, REG_A, REG_A, 0, 0);
            emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
            [[fallthrough]];
        case 0x04: case 0x0c: case 0x14: case 0x1c: case 0x24: case 0x2c: case 0x34: case 0x94:
        case 0x44: case 0x4c: case 0x54: case 0x5c: case 0xa4: case 0xac: case 0x64: case 0x6c:
        case 0x74: case 0x7c: case 0x84:
            emit((u8)code, REG_A, (code & BPF_X) ? REG_X : 0, 0, (code & BPF_X) ? 0 : k);
            return 0;
        case 0x00: emit(BPF_ALU | BPF_MOV | BPF_K, REG_A, 0, 0, k); return 0;
        case 0x01: emit(BPF_ALU | BPF_MOV | BPF_K, REG_X, 0, 0, k); return 0;
        case 0x60: case 0x61:
            emit(BPF_LDX | BPF_MEM | BPF_W, code == 0x60 ? REG_A : REG_X, REG_FP, (s16)-(4 * k + 4), 0);
            return 0;
        case 0x02: case 0x03:
            emit(BPF_STX | BPF_MEM | BPF_W, REG_FP, code == 0x02 ? REG_A : REG_X, (s16)-(4 * k + 4), 0);
            stack_depth = max(stack_depth, 4 * (u32)k + 4);
            return 0;
        case 0x07: emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_X, REG_A, 0, 0); return 0;
        case 0x87: emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_A, REG_X, 0, 0); return 0;
        case 0x05: return jump(BPF_JMP | BPF_JA, 0, 0, 0, pc + 1 + i.k);
        case 0x16: emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); return 0;
        case 0x06:
            emit(BPF_ALU | BPF_MOV | BPF_K, REG_A, 0, 0, k);
            emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
            return 0;
        case 0x21:
            // Only from seccomp's check: a word of its call record.
            emit(BPF_LDX | BPF_MEM | BPF_W, REG_A, REG_CTX, (s16)k, 0);
            return 0;
        }
        if (is_conditional_jump(code)) return conditional(pc);
        switch (code) {
        case 0x20: case 0x28: case 0x30:
            if (i.k >= CLASSIC_ANCILLARY_BASE) return ancillary(i.k - CLASSIC_ANCILLARY_BASE);
            [[fallthrough]];
        case 0x40: case 0x48: case 0x50:
            packet_load(code, k);
            return 0;
        case 0xb1:
            // X = 4 * (byte at k & 0xf), A kept.
            emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_X, REG_A, 0, 0);
            packet_load(0x30, k);
            emit(BPF_ALU | BPF_AND | BPF_K, REG_A, 0, 0, 0x0f);
            emit(BPF_ALU | BPF_LSH | BPF_K, REG_A, 0, 0, 2);
            emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_TMP, REG_X, 0, 0);
            emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_X, REG_A, 0, 0);
            emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_A, REG_TMP, 0, 0);
            return 0;
        case 0x80: case 0x81:
            emit(BPF_LDX | BPF_MEM | BPF_W, code == 0x80 ? REG_A : REG_X, REG_CTX, (s16)offsetof(skbuff, len), 0);
            return 0;
        }
        return -EINVAL;
    }

    void call(u64 (*fn)(u64, u64, u64, u64, u64)) { emit(BPF_JMP | BPF_CALL, 0, 0, 0, bpf_call_imm(fn)); }

    // A = fn(buffer, A, X).
    void call_with_registers(u64 (*fn)(u64, u64, u64, u64, u64)) {
        emit(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, REG_CTX, 0, 0);
        emit(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, REG_A, 0, 0);
        emit(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_3, REG_X, 0, 0);
        call(fn);
    }

    // A packet load of 1, 2 or 4 bytes at k (ABS) or X + k (IND): a
    // constant offset inside the linear head is read directly, anything
    // else through the load function; a failed load ends with 0.
    void packet_load(u16 code, s32 k) {
        const unsigned size = (code & 0x18) == 0x00 ? 4 : (code & 0x18) == 0x08 ? 2 : 1;
        const u8 width = size == 4 ? BPF_W : size == 2 ? BPF_H : BPF_B;
        const bool absolute = (code & 0xe0) == 0x20;
        auto* fn = size == 4 ? filter_load_u32 : size == 2 ? filter_load_u16 : filter_load_u8;
        if (absolute && k >= 0) {
            const bool far = k > 32767;
            const s16 fast = (s16)((far ? 3 : 1) + (size > 1 ? 1 : 0) + 1);
            emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_TMP, REG_HLEN, 0, 0);
            if (k) emit(BPF_ALU64 | BPF_SUB | BPF_K, REG_TMP, 0, 0, k);
            emit(BPF_JMP | BPF_JSLT | BPF_K, REG_TMP, 0, fast, (s32)size);
            if (far) {
                emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_TMP, REG_DATA, 0, 0);
                emit(BPF_ALU64 | BPF_ADD | BPF_K, REG_TMP, 0, 0, k);
                emit(BPF_LDX | BPF_MEM | width, REG_A, REG_TMP, 0, 0);
            } else {
                emit(BPF_LDX | BPF_MEM | width, REG_A, REG_DATA, (s16)k, 0);
            }
            if (size > 1) emit(BPF_ALU | BPF_END | 0x08, REG_A, 0, 0, (s32)(8 * size));  // from big-endian
            emit(BPF_JMP | BPF_JA, 0, 0, 8, 0);
        }
        emit(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, REG_CTX, 0, 0);
        emit(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, REG_DATA, 0, 0);
        emit(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_3, REG_HLEN, 0, 0);
        if (absolute) {
            emit(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, k);
        } else {
            emit(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_4, REG_X, 0, 0);
            if (k) emit(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_4, 0, 0, k);
        }
        call(fn);
        emit(BPF_JMP | BPF_JSGE | BPF_K, REG_A, 0, 2, 0);
        emit(BPF_ALU | BPF_XOR | BPF_X, REG_A, REG_A, 0, 0);
        emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    }

    // A property of the buffer instead of its bytes.
    int ancillary(u32 offset) {
        switch (offset) {
        case 0: emit(BPF_LDX | BPF_MEM | BPF_H, REG_A, REG_CTX, (s16)offsetof(skbuff, proto), 0); return 0;
        case 8: case 28:
            // Without a device the program ends with A as it is.
            emit(BPF_LDX | BPF_MEM | BPF_W, REG_TMP, REG_CTX, (s16)offsetof(skbuff, dev), 0);
            emit(BPF_JMP | BPF_JNE | BPF_K, REG_TMP, 0, 1, 0);
            emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
            if (offset == 8)
                emit(BPF_LDX | BPF_MEM | BPF_W, REG_A, REG_TMP, (s16)offsetof(net_device, ifindex), 0);
            else
                emit(BPF_LDX | BPF_MEM | BPF_H, REG_A, REG_TMP, (s16)offsetof(net_device, type), 0);
            return 0;
        case 20: emit(BPF_LDX | BPF_MEM | BPF_W, REG_A, REG_CTX, (s16)offsetof(skbuff, mark), 0); return 0;
        case 24: emit(BPF_LDX | BPF_MEM | BPF_H, REG_A, REG_CTX, (s16)offsetof(skbuff, tx_queue), 0); return 0;
        case 32: emit(BPF_LDX | BPF_MEM | BPF_W, REG_A, REG_CTX, (s16)offsetof(skbuff, hash), 0); return 0;
        case 40: emit(BPF_ALU | BPF_XOR | BPF_X, REG_A, REG_X, 0, 0); return 0;
        case 4: call_with_registers(filter_skb_pkttype); return 0;
        case 12: call_with_registers(filter_find_nlattr); return 0;
        case 16: call_with_registers(filter_find_nested_nlattr); return 0;
        case 36: call_with_registers(bpf_get_processor_id); return 0;
        case 44: call_with_registers(filter_skb_vlan_tci); return 0;
        case 48: call_with_registers(filter_skb_vlan_present); return 0;
        case 52: call_with_registers(filter_skb_payload_offset); return 0;
        case 56:
            // The generator is seeded before the first program reads it.
            bpf_user_random_init_once();
            call_with_registers(bpf_user_random_u32);
            return 0;
        case 60: call_with_registers(filter_skb_vlan_proto); return 0;
        }
        return -EINVAL;
    }

    int conditional(unsigned pc) {
        const classic_insn& i = f[pc];
        u8 op = i.code & 0xf0;
        unsigned src = 0;
        s32 imm = 0;
        u8 form = BPF_K;
        if (i.code & BPF_X) {
            src = REG_X;
            form = BPF_X;
        } else if ((s32)i.k < 0) {
            // The constant compared unsigned, as its 32-bit value.
            emit(BPF_ALU | BPF_MOV | BPF_K, REG_TMP, 0, 0, (s32)i.k);
            src = REG_TMP;
            form = BPF_X;
        } else {
            imm = (s32)i.k;
        }
        unsigned t = pc + 1 + i.jt, e = pc + 1 + i.jf;
        if (!i.jf) return jump(BPF_JMP | op | form, REG_A, src, imm, t);
        if (!i.jt && (op == BPF_JEQ || op == BPF_JGT || op == BPF_JGE)) {
            u8 inverse = op == BPF_JEQ ? BPF_JNE : op == BPF_JGT ? BPF_JLE : BPF_JLT;
            return jump(BPF_JMP | inverse | form, REG_A, src, imm, e);
        }
        int err = jump(BPF_JMP | op | form, REG_A, src, imm, t);
        return err ? err : jump(BPF_JMP | BPF_JA, 0, 0, 0, e);
    }

    bool reads_packet() const {
        for (unsigned pc = 0; pc < count; pc++) {
            switch (f[pc].code) {
            case 0x20: case 0x28: case 0x30:
                if (f[pc].k < CLASSIC_ANCILLARY_BASE) return true;
                break;
            case 0x40: case 0x48: case 0x50: case 0xb1: return true;
            }
        }
        return false;
    }

    int run() {
        len = 0;
        stack_depth = 0;
        emit(BPF_ALU | BPF_XOR | BPF_X, REG_A, REG_A, 0, 0);
        emit(BPF_ALU | BPF_XOR | BPF_X, REG_X, REG_X, 0, 0);
        emit(BPF_ALU64 | BPF_MOV | BPF_X, REG_CTX, REG_ARG1, 0, 0);
        if (reads_packet()) {
            // The data pointer and the length of the linear head.
            emit(BPF_LDX | BPF_MEM | BPF_W, REG_DATA, REG_CTX, (s16)offsetof(skbuff, data), 0);
            emit(BPF_LDX | BPF_MEM | BPF_W, REG_HLEN, REG_CTX, (s16)offsetof(skbuff, len), 0);
            emit(BPF_LDX | BPF_MEM | BPF_W, REG_TMP, REG_CTX, (s16)offsetof(skbuff, data_len), 0);
            emit(BPF_ALU | BPF_SUB | BPF_X, REG_HLEN, REG_TMP, 0, 0);
        }
        for (unsigned pc = 0; pc < count; pc++) {
            if (new_addrs) new_addrs[pc] = len;
            int err = one(pc);
            if (err) return err;
        }
        return 0;
    }
};

}  // namespace

// Converts count classic instructions; with out null only the internal
// length (and stack need) is computed.
int classic_prog_convert(const classic_insn* f, unsigned count, bpf_insn* out, u32* out_len, u32* stack_depth) {
    converter c{f, count, nullptr, nullptr, nullptr};
    if (!out) {
        int err = c.run();
        *out_len = c.len;
        *stack_depth = c.stack_depth;
        return err;
    }
    u32* addrs = static_cast<u32*>(kcalloc(count, sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    u32* next = static_cast<u32*>(kcalloc(count, sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    int err = -ENOMEM;
    if (addrs && next) {
        err = -EINVAL;
        u32 previous = 0;
        // Offsets come from the previous pass's positions; the length is
        // final when two passes agree.
        for (int pass = 0; pass < 3; pass++) {
            c = converter{f, count, pass ? out : nullptr, pass ? addrs : nullptr, next};
            err = c.run();
            if (err) break;
            memcpy(addrs, next, count * sizeof(u32));
            if (pass && c.len == previous) {
                err = c.len == *out_len ? 0 : -EINVAL;
                *stack_depth = c.stack_depth;
                break;
            }
            previous = c.len;
            err = -EINVAL;
        }
    }
    kfree(addrs);
    kfree(next);
    return err;
}

void filter_prog_release(bpf_program* p) {
    if (p->type == 0 && p->orig_prog) {
        kfree(p->orig_prog->filter);
        kfree(p->orig_prog);
        p->orig_prog = nullptr;
    }
    if (p->type == 0) bpf_program_free(p);
}

void bpf_prog_destroy(bpf_program* p) { filter_prog_release(p); }

namespace {

// The classic instructions stay at the start of the program's instruction
// area until the conversion replaces them.
classic_insn* classic_of(bpf_program* p) { return reinterpret_cast<classic_insn*>(p->insns); }

int classic_prog_save_copy(bpf_program* p) {
    auto* copy = static_cast<classic_prog_copy*>(kmalloc(sizeof(classic_prog_copy), GFP_KERNEL | __GFP_NOWARN));
    if (!copy) return -ENOMEM;
    copy->len = (u16)p->len;
    copy->filter = static_cast<classic_insn*>(kmemdup(classic_of(p), p->len * sizeof(classic_insn),
                                                      GFP_KERNEL | __GFP_NOWARN));
    if (!copy->filter) {
        kfree(copy);
        return -ENOMEM;
    }
    p->orig_prog = copy;
    return 0;
}

int classic_prog_migrate(bpf_program** pp) {
    bpf_program* p = *pp;
    unsigned count = p->len;
    auto* dup = static_cast<classic_insn*>(kmemdup(classic_of(p), count * sizeof(classic_insn),
                                                   GFP_KERNEL | __GFP_NOWARN));
    if (!dup) return -ENOMEM;
    u32 len = 0, depth = 0;
    int err = classic_prog_convert(dup, count, nullptr, &len, &depth);
    if (!err) {
        bpf_program* grown = bpf_program_realloc(p, bpf_program_size(len), 0);
        if (!grown) {
            err = -ENOMEM;
        } else {
            *pp = p = grown;
            p->len = len;
            err = classic_prog_convert(dup, count, p->insns, &len, &depth);
            if (!err) {
                p->aux->stack_depth = depth;
                bpf_select_runtime(p, &err);
            }
        }
    }
    kfree(dup);
    return err;
}

int classic_prog_prepare(bpf_program** pp, classic_check_fn check) {
    bpf_program* p = *pp;
    p->run = nullptr;
    p->flags &= ~BPF_PROG_JITED;
    int err = classic_prog_check(classic_of(p), p->len);
    if (!err && check) err = check(classic_of(p), p->len);
    if (!err) err = classic_prog_migrate(pp);
    if (err) filter_prog_release(*pp);
    return err;
}

}  // namespace

int bpf_prog_build_from_user(bpf_program** out, const classic_prog_desc* desc, classic_check_fn check,
                             bool keep_copy) {
    if (!desc->filter || !desc->len || desc->len > CLASSIC_MAX_INSNS) return -EINVAL;
    unsigned size = desc->len * sizeof(classic_insn);
    bpf_program* p = bpf_program_alloc(bpf_program_size(desc->len), 0);
    if (!p) return -ENOMEM;
    if (copy_from_user(p->insns, user_ptr_from_addr<const classic_insn>(desc->filter), size)) {
        bpf_program_free_now(p);
        return -EFAULT;
    }
    p->len = desc->len;
    if (keep_copy && classic_prog_save_copy(p)) {
        bpf_program_free_now(p);
        return -ENOMEM;
    }
    int err = classic_prog_prepare(&p, check);
    if (err) return err;
    *out = p;
    return 0;
}

int bpf_prog_build_kernel(bpf_program** out, const classic_insn* insns, unsigned count) {
    if (!count || count > CLASSIC_MAX_INSNS) return -EINVAL;
    bpf_program* p = bpf_program_alloc(bpf_program_size(count), 0);
    if (!p) return -ENOMEM;
    memcpy(p->insns, insns, count * sizeof(classic_insn));
    p->len = count;
    int err = classic_prog_prepare(&p, nullptr);
    if (err) return err;
    *out = p;
    return 0;
}
