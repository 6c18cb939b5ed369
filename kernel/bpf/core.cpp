// BPF program records: allocation in whole pages, growth, patching with
// branch adjustment, deferred freeing and the choice of run routine.
#include <orvex/bpf.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/once.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>
#include <asm/mmu.h>

namespace {

u32 next_program_id;

// Rounds up to whole pages: one byte more than a page takes two.
unsigned pages_for(unsigned size) { return (unsigned)(ALIGN((unsigned long)size, PAGE_SIZE) >> PAGE_SHIFT); }

// The record's memory is read-only once its run routine is chosen; it is
// made writable again before it goes back to the allocator.
void program_memory_release(bpf_program* p) {
    if (p->flags & BPF_PROG_READ_ONLY) page_attrs_change((unsigned long)p, p->pages, 1);
    vfree(p);
}

}  // namespace

// Returns a zeroed record whose statistics pointer is still null, or null with everything released
// if one of its three allocations fails. Sizes below the record itself are raised to it, so the
// header always fits.
bpf_program* bpf_program_alloc_no_stats(unsigned size, gfp_t extra) {
    unsigned pages = pages_for(max(size, (unsigned)sizeof(bpf_program)));
    auto* p = static_cast<bpf_program*>(__vmalloc_noprof(pages << PAGE_SHIFT, GFP_KERNEL | __GFP_ZERO | extra));
    if (!p) return nullptr;
    p->aux = static_cast<bpf_program_aux*>(kzalloc(sizeof(bpf_program_aux), GFP_KERNEL | extra));
    p->active = static_cast<u64*>(kzalloc(sizeof(u64), GFP_KERNEL | extra));
    // One test covers both allocations: kfree accepts null, so whichever succeeded is released.
    if (!p->aux || !p->active) {
        kfree(p->aux);
        kfree(p->active);
        vfree(p);
        return nullptr;
    }
    p->pages = (u16)pages;
    // The back pointer lets deferred freeing get from the auxiliary state to the record. It has to
    // follow the record whenever that moves.
    p->aux->prog = p;
    INIT_LIST_HEAD(&p->aux->symbol_link);
    // The counter starts at 0 and is advanced before use, so the first record gets id 1. Relaxed
    // order is enough for handing out distinct numbers.
    p->id = __atomic_add_fetch(&next_program_id, 1, __ATOMIC_RELAXED);
    return p;
}

bpf_program* bpf_program_alloc(unsigned size, gfp_t extra) {
    bpf_program* p = bpf_program_alloc_no_stats(size, extra);
    if (!p) return nullptr;
    p->stats = static_cast<bpf_program_stats*>(kzalloc(sizeof(bpf_program_stats), GFP_KERNEL | extra));
    if (!p->stats) {
        // The record is complete except for its statistics, which are null here, and kfree ignores
        // null.
        bpf_program_free_now(p);
        return nullptr;
    }
    return p;
}

// Returns p itself if its pages already suffice. Otherwise the contents move to a new record and p
// is gone, so callers must go on with the returned pointer. On failure it returns null and p
// remains valid and owned by the caller.
bpf_program* bpf_program_realloc(bpf_program* p, unsigned size, gfp_t extra) {
    unsigned pages = pages_for(size);
    if (p->pages >= pages) return p;
    auto* fp = static_cast<bpf_program*>(__vmalloc_noprof(pages << PAGE_SHIFT, GFP_KERNEL | __GFP_ZERO | extra));
    if (!fp) return nullptr;
    // Copies all old pages, instructions included; the pages beyond them stay zero from the
    // allocation.
    memcpy(fp, p, (size_t)p->pages << PAGE_SHIFT);
    fp->pages = (u16)pages;
    fp->flags &= ~BPF_PROG_READ_ONLY;
    fp->aux->prog = fp;
    // The old record gives its auxiliary state, statistics and counters
    // to the new one and goes.
    p->aux = nullptr;
    p->stats = nullptr;
    p->active = nullptr;
    program_memory_release(p);
    return fp;
}

// Frees at once, in the caller's context. Realloc relies on none of this: it hands the side
// allocations over and releases only the record's own pages.
void bpf_program_free_now(bpf_program* p) {
    if (p->aux) {
        kfree(p->aux->subprograms);
        kfree(p->aux);
    }
    kfree(p->stats);
    kfree(p->active);
    program_memory_release(p);
}

namespace {
// The work item lives inside the auxiliary state, which this call frees along with the record, so
// neither may be touched afterwards.
void program_free_deferred(work_struct* w) {
    bpf_program_aux* aux = container_of(w, bpf_program_aux, free_work);
    // Maps and subprograms would be released here; programs on this
    // system have neither.
    bpf_program_free_now(aux->prog);
}
}  // namespace

// Queues the release and returns. The record must have its auxiliary state, since the work item is
// embedded there, and the caller must not use p again.
void bpf_program_free(bpf_program* p) {
    INIT_WORK(&p->aux->free_work, program_free_deferred);
    queue_work(system_percpu_wq, &p->aux->free_work);
}

// ---- patching ----

namespace {

// One branch field seen from instruction i: moved by the growth when it
// crosses the patched range; -ERANGE when it no longer fits.
int adjust_field(s64 i, s64 value, u32 pos, u32 old_end, u32 new_end, s64 lo, s64 hi, s64* out) {
    // Negative when instructions are removed; the same two cases then shrink the distances.
    s64 delta = (s64)new_end - old_end;
    // Here i is already the new number, while value is still the old distance. Take pos 5, old_end
    // 6, new_end 8: a jump at 2 with distance 4 aimed at 7 and gets 6, reaching 9. A jump now at
    // 12 with distance -8 aimed at 3 and gets -10. Branches that stay on one side, or sit inside
    // the patch, are left alone.
    if (i < pos && i + value + 1 >= old_end)
        value += delta;
    else if (i >= new_end && i + value + 1 < new_end)
        value -= delta;
    if (value < lo || value > hi) return -ERANGE;
    *out = value;
    return 0;
}

}  // namespace

// With trial set nothing is written: p is still unpatched, and the pass only reports whether each
// distance would fit. Without it, p must already have its new layout and length.
int bpf_adjust_branches(bpf_program* p, u32 pos, u32 old_end, u32 new_end, bool trial) {
    // The trial counts in new numbers, so its limit includes the growth, while insn walks the old
    // array.
    u32 len = p->len + (trial ? new_end - old_end : 0);
    const bpf_insn* insn = p->insns;
    for (u32 i = 0; i < len; i++, insn++) {
        if (trial && i == pos) {
            // The unpatched program: the patched range is skipped and the
            // instructions after it take their new numbers.
            i = new_end;
            insn = p->insns + old_end;
            if (i >= len) break;
        }
        u8 code = insn->code;
        s64 value;
        bool imm_field;
        // Function references and subprogram calls keep a relative distance in imm, so they move
        // like branches. Other calls hold no distance and are skipped below.
        if ((code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src() == BPF_PSEUDO_FUNC) ||
            (code == (BPF_JMP | BPF_CALL) && insn->src() == BPF_PSEUDO_CALL)) {
            imm_field = true;
        } else {
            u8 cls = code & 7, op = code & 0xf0;
            if (cls != BPF_JMP && cls != BPF_JMP32) continue;
            if (op == BPF_EXIT || op == BPF_CALL) continue;
            if (code == BPF_TAIL_CALL_OP || code == BPF_CALL_ARGS_OP) continue;
            imm_field = code == (BPF_JMP32 | BPF_JA);
        }
        int err = imm_field ? adjust_field(i, insn->imm, pos, old_end, new_end, -0x80000000ll, 0x7fffffffll, &value)
                            : adjust_field(i, insn->off, pos, old_end, new_end, -32768, 32767, &value);
        // Stops at the first distance that does not fit. In a writing pass the branches before it
        // are already changed.
        if (err) return err;
        if (trial) continue;
        auto* w = const_cast<bpf_insn*>(insn);
        if (imm_field)
            w->imm = (s32)value;
        else
            w->off = (s16)value;
    }
    return 0;
}

// Replaces the instruction at pos by count others. The program may move, so callers must use the
// returned pointer; on an error pointer the old program is unchanged and still theirs.
bpf_program* bpf_patch_insns(bpf_program* p, u32 pos, const bpf_insn* patch, u32 count) {
    if (count == 1) {
        p->insns[pos] = patch[0];
        return p;
    }
    u32 new_len = p->len + count - 1;
    if (new_len > BPF_MAX_INSNS_PATCHED) {
        // Runs before anything is moved, so a branch out of range can still be refused without
        // undoing work.
        int err = bpf_adjust_branches(p, pos, pos + 1, pos + count, true);
        if (err) return static_cast<bpf_program*>(ERR_PTR(err));
    }
    bpf_program* fp = bpf_program_realloc(p, bpf_program_size(new_len), 0);
    if (!fp) return static_cast<bpf_program*>(ERR_PTR(-ENOMEM));
    // Taken before len is overwritten. With len 10, pos 3 and count 4, new_len is 13 and the 6
    // instructions from slot 4 move to slot 7. The ranges can overlap, hence memmove.
    u32 rest = fp->len - pos - 1;
    fp->len = new_len;
    memmove(fp->insns + pos + count, fp->insns + pos + 1, rest * sizeof(bpf_insn));
    memcpy(fp->insns + pos, patch, count * sizeof(bpf_insn));
    // Checked above where the growth could overflow a branch.
    WARN_ON_ONCE(bpf_adjust_branches(fp, pos, pos + 1, pos + count, false));
    return fp;
}

// Closes the gap in place without shrinking the allocation. pos + count must not exceed len, or
// the unsigned length of the move wraps. Branches into the removed range are not retargeted.
int bpf_remove_insns(bpf_program* p, u32 pos, u32 count) {
    memmove(p->insns + pos, p->insns + pos + count, (p->len - pos - count) * sizeof(bpf_insn));
    p->len -= count;
    int err = bpf_adjust_branches(p, pos, pos + count, pos, false);
    WARN_ON_ONCE(err);
    return err;
}

// ---- run routines ----

namespace {

// Placeholder for programs whose stack exceeds every run routine; it warns once and returns 0.
u32 run_too_deep(const void*, const bpf_insn*) {
    WARN_ON_ONCE(1);
    return 0;
}

}  // namespace

u32 bpf_run_returns_zero(const void*, const bpf_insn*) { return 0; }
u32 bpf_run_returns_one(const void*, const bpf_insn*) { return 1; }

// Stands for an empty program array.
bpf_program bpf_dummy_program = {0, 0, 0, 0, bpf_run_returns_one, nullptr, nullptr, nullptr, nullptr, 0};

// Returns p on every path; the outcome is in *err.
bpf_program* bpf_select_runtime(bpf_program* p, int* err) {
    if (!p->run) {
        // A program without stack counts as depth 1, as 0 would give index -1 below. Depth 40
        // rounds up to 64 and takes entry 1; 512 takes entry 15.
        u32 depth = max(p->aux->stack_depth, 1u);
        if (depth > BPF_MAX_STACK) {
            p->run = run_too_deep;
            p->flags |= BPF_PROG_JIT_REQUESTED;
        } else {
            p->run = bpf_interpreters[ALIGN(depth, 32u) / 32 - 1];
        }
        // No compiler exists: a program only an compiler could run is
        // refused.
        if (p->flags & BPF_PROG_JIT_REQUESTED) {
            *err = -ENOTSUPP;
            return p;
        }
    }
    int e = page_attrs_change((unsigned long)p, p->pages, 0);
    if (e) {
        *err = e;
        return p;
    }
    p->flags |= BPF_PROG_READ_ONLY;
    *err = 0;
    return p;
}

int bpf_program_array_copy_to_user(const bpf_prog_array* array, user_ptr<u32> ubuf, u32 count) {
    // Keeps count * sizeof(u32) within 32 bits: 0x3fffffff * 4 is 0xfffffffc, one more would wrap
    // to 0.
    if (count > 0x3fffffffu) return -ENOMEM;
    // Zeroed, because all count entries are copied out even when fewer programs are found; the
    // rest reads as 0.
    u32* ids = static_cast<u32*>(kcalloc(count ? count : 1, sizeof(u32), GFP_USER));
    if (!ids) return -ENOMEM;
    u32 n = 0;
    bool more = false;
    for (u32 i = 0; i < array->size; i++) {
        const bpf_program* p = array->progs[i];
        if (!p || p == &bpf_dummy_program) continue;
        // Checked only on meeting a further real program, so an array that fits exactly is no
        // error. With count 0, one program is enough to set more.
        if (n == count) {
            more = true;
            break;
        }
        ids[n++] = p->id;
    }
    // The ids that fit are delivered even if there are more; a failed copy takes precedence over
    // -ENOSPC.
    int err = copy_to_user(ubuf, ids, count * sizeof(u32)) ? -EFAULT : 0;
    kfree(ids);
    if (err) return err;
    return more ? -ENOSPC : 0;
}

// ---- functions programs call ----

extern "C" u64 bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

namespace {
u32 user_random_state;
}

void bpf_user_random_init_once() {
    static bool seeded;
    if (!seeded) {
        // The low bit keeps the seed from being 0, a state the xorshift below never leaves.
        // Seeding must therefore come before the first draw.
        user_random_state = get_random_u32() | 1;
        seeded = true;
    }
}

// A 32-bit pseudo-random number (xorshift), for programs only.
u64 bpf_user_random_u32(u64, u64, u64, u64, u64) {
    u32 x = user_random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    user_random_state = x;
    return x;
}

u64 bpf_get_processor_id(u64, u64, u64, u64, u64) { return 0; }
