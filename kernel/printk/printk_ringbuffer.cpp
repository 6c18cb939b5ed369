// The lockless log ring.  Writers keep interrupts off from reservation to
// commit; every shared word changes only by compare-and-swap, and readers
// check a descriptor again after copying from it.
#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/printk_ringbuffer.h>
#include <orvex/string.h>
#include <orvex/crash_info.h>


namespace {

// Stores log records in two rings that advance together: descriptors, which hold a record's state
// and text position, and a byte ring for the text. A writer takes a descriptor, then text space,
// pushing the tails past old finalised records when room runs out. Its record goes from reserved
// through committed and finalized to reusable, and the newest committed one can be reopened and
// grown. Readers turn a sequence number into a slot, copy, and keep the copy if the descriptor
// still matches. The rings need the starting values that ring_init sets before use.
enum desc_state : u32 { desc_reserved = 0, desc_committed = 1, desc_finalized = 2, desc_reusable = 3, desc_miss = 4 };

// Both markers are odd, so they cannot equal a real block position, which is a multiple of 4.
// FAILED_LPOS means the text could not be stored, EMPTY_LPOS that the record has none.
constexpr u32 FAILED_LPOS = 1;
constexpr u32 EMPTY_LPOS = 3;

// State and id share one word, so a single compare-and-swap changes the state only while the slot
// still belongs to the expected id. The state has the top two bits, so desc_miss (4) is never
// stored; it is only a result of desc_read.
constexpr u32 sv_make(u32 id, u32 state) { return (state << 30) | (id & DESC_ID_MASK); }
constexpr u32 sv_id(u32 sv) { return sv & DESC_ID_MASK; }
constexpr u32 sv_state(u32 sv) { return sv >> 30; }

u32 desc_count(const prb_desc_ring* d) { return 1u << d->count_bits; }
// The count is a power of two, so the low bits of an id pick the slot. With 8 slots, ids 5 and 13
// share slot 5, and the full id in the state word tells them apart.
u32 desc_index(const prb_desc_ring* d, u32 id) { return id & (desc_count(d) - 1); }
prb_desc* desc_of(prb_desc_ring* d, u32 id) { return &d->descs[desc_index(d, id)]; }
printk_info* info_of(prb_desc_ring* d, u32 id) { return &d->infos[desc_index(d, id)]; }

u32 data_size(const prb_data_ring* r) { return 1u << r->size_bits; }
u32 data_index(const prb_data_ring* r, u32 lpos) { return lpos & (data_size(r) - 1); }
// Positions keep counting up and are reduced only for access. In a 32-byte ring, position 40 is
// index 8 of lap 1.
u32 data_lap(const prb_data_ring* r, u32 lpos) { return lpos >> r->size_bits; }
// Four bytes for the id ahead of the text, rounded up to a multiple of 4: 5 bytes of text take 12,
// 10 bytes take 16.
u32 blk_size(u32 n) { return (n + 4 + 3) & ~3u; }
bool lpos_no_block(u32 lpos) { return lpos & 1; }

// A block that would cross the end of the ring skips the rest of the lap and sits at index 0. The
// skipped part is shorter than the block, so limiting blocks to half the ring keeps both together
// within one ring.
bool data_size_ok(const prb_data_ring* r, u32 n) { return n == 0 || blk_size(n) <= data_size(r) / 2; }

// Reads the descriptor of `id`: its state, a copy of its positions and,
// from the information record, its seq and caller id.
desc_state desc_read(prb_desc_ring* d, u32 id, prb_desc* out, u64* seq, u32* caller, u32* found_id = nullptr) {
    prb_desc* desc = desc_of(d, id);
    u32 sv = atomic_long_read(&desc->state_var);
    // After a miss, desc_push_tail uses the id found here to tell a slot still being taken over
    // from one already reused.
    if (found_id) *found_id = sv_id(sv);
    if (sv_id(sv) != id) return desc_miss;
    desc_state s = (desc_state)sv_state(sv);
    // A reserved record's contents are still being written.
    if (s == desc_reserved) return s;
    if (out) out->text_blk_lpos = desc->text_blk_lpos;
    if (seq) *seq = info_of(d, id)->seq;
    if (caller) *caller = info_of(d, id)->caller_id;
    // The slot may have changed hands during the copy. The later state is the one returned, and on
    // desc_miss, or if the record was reopened meanwhile, the copied values must not be used.
    u32 sv2 = atomic_long_read(&desc->state_var);
    if (found_id) *found_id = sv_id(sv2);
    if (sv_id(sv2) != id) return desc_miss;
    return (desc_state)sv_state(sv2);
}

void desc_make_reusable(prb_desc_ring* d, u32 id) {
    // The result can be ignored: if the exchange fails, another writer has already moved this
    // descriptor on.
    atomic_long_cmpxchg_ok(&desc_of(d, id)->state_var, sv_make(id, desc_finalized), sv_make(id, desc_reusable));
}

// Marks the finalised blocks from `begin` up to `limit` reusable; the
// position reached goes to *out.
bool data_make_reusable(printk_ringbuffer* rb, u32 begin, u32 limit, u32* out) {
    prb_data_ring* r = &rb->text_data_ring;
    prb_desc_ring* d = &rb->desc_ring;
    // Unsigned arithmetic makes this stop at or past the limit. In a 32-byte ring, begin 16 and
    // limit 48 give 31 and continue; begin equal to limit gives the largest u32 and ends the loop.
    while (limit - begin - 1 < data_size(r)) {
        u32 id;
        // These bytes may already belong to newer text, so the id is only a hint. It counts once
        // the descriptor it names points back to this same begin.
        memcpy(&id, r->data + data_index(r, begin), 4);
        prb_desc desc;
        switch (desc_read(d, id, &desc, nullptr, nullptr)) {
        // A block whose writer is not finished must not be dropped, and a miss means the id was
        // stale. Either way data_push_tail decides whether to retry.
        case desc_miss:
        case desc_reserved:
        case desc_committed: return false;
        case desc_finalized:
            if (desc.text_blk_lpos.begin != begin) return false;
            desc_make_reusable(d, id);
            break;
        case desc_reusable:
            if (desc.text_blk_lpos.begin != begin) return false;
            break;
        }
        // For a wrapped block, next also covers the bytes skipped at the end of the lap, so the
        // walk needs no special case.
        begin = desc.text_blk_lpos.next;
    }
    *out = begin;
    return true;
}

// Frees text until the tail reaches at least lpos. Descriptors are made reusable before the tail
// moves, so readers learn that the text is going before a writer can overwrite it.
bool data_push_tail(printk_ringbuffer* rb, u32 lpos) {
    prb_data_ring* r = &rb->text_data_ring;
    // The position came from a descriptor without a text block, so there are no bytes to free.
    if (lpos_no_block(lpos)) return true;
    unsigned long tail = atomic_long_read(&r->tail_lpos);
    while (lpos - (u32)tail - 1 < data_size(r)) {
        u32 next;
        if (data_make_reusable(rb, (u32)tail, lpos, &next)) {
            if (atomic_long_try_cmpxchg(&r->tail_lpos, &tail, next)) break;
            continue;  // tail now holds the winner's value
        }
        // The failure may only mean that another writer moved the tail and reused the bytes just
        // examined. A moved tail is worth another try; an unmoved one means an unfinished record
        // blocks the way.
        unsigned long now = atomic_long_read(&r->tail_lpos);
        if (now == tail) return false;
        tail = now;
    }
    return true;
}

// Moves the descriptor tail one step past tail_id, or returns true if another writer has done so.
// False means that an unfinished record is in the way and the new message cannot be stored.
bool desc_push_tail(printk_ringbuffer* rb, u32 tail_id) {
    prb_desc_ring* d = &rb->desc_ring;
    prb_desc desc;
    u32 found;
    switch (desc_read(d, tail_id, &desc, nullptr, nullptr, &found)) {
    case desc_miss:
        // The slot is being reserved for its next lap: the tail is busy.
        if (found == ((tail_id - desc_count(d)) & DESC_ID_MASK)) return false;
        return true;
    case desc_reserved:
    case desc_committed: return false;
    case desc_finalized: desc_make_reusable(d, tail_id); break;
    case desc_reusable: break;
    }
    // The text must go first. Once the tail has passed, the slot can be reused and the position of
    // its block would be lost.
    if (!data_push_tail(rb, desc.text_blk_lpos.next)) return false;
    u32 next_id = (tail_id + 1) & DESC_ID_MASK;
    // The tail may only rest on a finalised or reusable descriptor, because ring_first_seq loops
    // until it finds one there. If the next record is unfinished, the step is refused unless the
    // tail has already moved.
    desc_state s = desc_read(d, next_id, &desc, nullptr, nullptr);
    if (s == desc_finalized || s == desc_reusable) {
        atomic_long_cmpxchg_ok(&d->tail_id, tail_id, next_id);
    } else if (atomic_long_read(&d->tail_id) == tail_id) {
        return false;
    }
    return true;
}

bool desc_reserve(printk_ringbuffer* rb, u32* id_out) {
    prb_desc_ring* d = &rb->desc_ring;
    unsigned long head = atomic_long_read(&d->head_id);
    u32 id, prev;
    do {
        id = ((u32)head + 1) & DESC_ID_MASK;
        prev = (id - desc_count(d)) & DESC_ID_MASK;
        // The new id takes the slot used one lap earlier. With 8 slots, id 20 reuses the slot of
        // id 12, so if the tail is still at 12 it has to move first.
        if (prev == atomic_long_read(&d->tail_id) && !desc_push_tail(rb, prev)) return false;
    } while (!atomic_long_try_cmpxchg(&d->head_id, &head, id));
    prb_desc* desc = desc_of(d, id);
    // Zero marks a slot that has never been used. Otherwise the previous lap's descriptor must
    // have been made reusable before its slot is taken.
    unsigned long prev_sv = atomic_long_read(&desc->state_var);
    if (WARN_ON_ONCE(prev_sv && prev_sv != sv_make(prev, desc_reusable))) return false;
    if (WARN_ON_ONCE(!atomic_long_try_cmpxchg(&desc->state_var, &prev_sv, sv_make(id, desc_reserved))))
        return false;
    *id_out = id;
    return true;
}

// Returns 0, -EINVAL (not there) or -ENOENT (text lost) for `seq` in the
// descriptor of `id`.
int desc_read_finalized_seq(prb_desc_ring* d, u32 id, u64 seq, prb_desc* out) {
    u64 s = 0;
    desc_state st = desc_read(d, id, out, &s, nullptr);
    if (st == desc_miss || st == desc_reserved || st == desc_committed || s != seq) return -22;
    // The descriptor still names the right record here, but its text may be overwritten at any
    // moment or was never stored. Readers can therefore step over it instead of waiting.
    if (st == desc_reusable || (out->text_blk_lpos.begin == FAILED_LPOS && out->text_blk_lpos.next == FAILED_LPOS))
        return -2;
    return 0;
}

// The text of a block and its size, or null when it has none.
const char* get_data(prb_data_ring* r, const prb_data_blk_lpos* lp, u32* size) {
    // A record without text is valid, so it yields an empty string rather than the null used for
    // lost text.
    if (lp->begin == EMPTY_LPOS && lp->next == EMPTY_LPOS) {
        *size = 0;
        return "";
    }
    if (lpos_no_block(lp->begin) || lpos_no_block(lp->next)) return nullptr;
    const char* db;
    // The last byte is at next - 1, so a block ending exactly at the end of the ring is not
    // wrapped: in a 32-byte ring, begin 16 and next 32 both count as lap 0.
    if (data_lap(r, lp->begin) == data_lap(r, lp->next - 1)) {
        db = r->data + data_index(r, lp->begin);
        *size = lp->next - lp->begin;
    } else if (data_lap(r, lp->begin + data_size(r)) == data_lap(r, lp->next - 1)) {
        // The whole wrapped block lies at index 0. With begin 24 and next 48 in a 32-byte ring, it
        // is the 16 bytes up to index 16.
        db = r->data;
        *size = data_index(r, lp->next);
    } else {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    // Blocks are aligned to 4 and hold an id plus at least one byte of text, so anything of 4
    // bytes or less is corrupt.
    if (WARN_ON_ONCE((lp->begin & 3) || (lp->next & 3) || *size <= 4)) return nullptr;
    *size -= 4;
    if (WARN_ON_ONCE(!data_size_ok(r, *size))) return nullptr;
    return db + 4;
}

// Counts the bytes a record uses up, including those skipped by wrapping: begin 24 and next 48 in
// a 32-byte ring cost 24, though the block has 16.
u32 space_used(prb_data_ring* r, const prb_data_blk_lpos* lp) {
    if (lpos_no_block(lp->begin) || lpos_no_block(lp->next)) return 0;
    if (data_lap(r, lp->begin) == data_lap(r, lp->next - 1)) return lp->next - lp->begin;
    return data_index(r, lp->next) + data_size(r) - data_index(r, lp->begin);
}

// Returns null both for size 0 and for failure; the marker left in lp tells them apart, and
// callers check the size they asked for.
char* data_alloc(printk_ringbuffer* rb, u32 size, prb_data_blk_lpos* lp, u32 id) {
    prb_data_ring* r = &rb->text_data_ring;
    if (size == 0) {
        lp->begin = lp->next = EMPTY_LPOS;
        return nullptr;
    }
    u32 b = blk_size(size);
    unsigned long begin = atomic_long_read(&r->head_lpos);
    u32 next;
    bool wraps;
    do {
        next = (u32)begin + b;
        wraps = data_lap(r, (u32)begin) != data_lap(r, next - 1);
        // In a 32-byte ring, a 16-byte block at 24 would end at 40, in the next lap. It is moved
        // to the start of that lap, so next becomes 32 + 16 = 48.
        if (wraps) next = (next & ~(data_size(r) - 1)) + b;
        // Everything before next minus the ring size is about to be overwritten, so the tail must
        // get past it before the head may advance.
        if (WARN_ON_ONCE(next - (u32)begin > data_size(r)) || !data_push_tail(rb, next - data_size(r))) {
            lp->begin = lp->next = FAILED_LPOS;
            return nullptr;
        }
    } while (!atomic_long_try_cmpxchg(&r->head_lpos, &begin, next));
    char* blk = r->data + data_index(r, (u32)begin);
    // data_make_reusable looks for the id at the begin position, so it is written there even when
    // the text itself goes to index 0.
    memcpy(blk, &id, 4);
    if (wraps) {
        blk = r->data;
        memcpy(blk, &id, 4);
    }
    lp->begin = (u32)begin;
    lp->next = next;
    return blk + 4;
}

char* data_realloc(printk_ringbuffer* rb, u32 size, prb_data_blk_lpos* lp, u32 id) {
    prb_data_ring* r = &rb->text_data_ring;
    u32 old_size;
    if (!get_data(r, lp, &old_size)) return nullptr;
    // Only the block at the head can grow, since the bytes after any other block belong to a later
    // one.
    if (atomic_long_read(&r->head_lpos) != lp->next) return nullptr;
    u32 b = blk_size(size);
    u32 next = lp->begin + b;
    bool wraps = data_lap(r, lp->begin) != data_lap(r, next - 1);
    if (wraps) next = (next & ~(data_size(r) - 1)) + b;
    bool was_wrapped = data_lap(r, lp->begin) != data_lap(r, lp->next - 1);
    char* blk = wraps ? r->data : r->data + data_index(r, lp->begin);
    if ((s32)(next - lp->next) <= 0) return blk + 4;
    if (WARN_ON_ONCE(next - lp->begin > data_size(r))) return nullptr;
    if (!data_push_tail(rb, next - data_size(r))) return nullptr;
    // Another writer may have allocated since the check above. lp is still unchanged then, so the
    // record keeps its old block.
    if (!atomic_long_cmpxchg_ok(&r->head_lpos, lp->next, next)) return nullptr;
    if (wraps && !was_wrapped) {
        memcpy(r->data, &id, 4);
        // The larger block no longer fits before the end of the ring, so the text already written
        // follows it to index 0. The id at the old place stays for data_make_reusable.
        memmove(r->data + 4, r->data + data_index(r, lp->begin) + 4, lp->next - lp->begin - 4);
    }
    lp->next = next;
    return blk + 4;
}

bool copy_text(prb_data_ring* r, const prb_data_blk_lpos* lp, u16 len, char* buf, u32 buf_size,
               unsigned* line_count) {
    u32 size;
    const char* data = get_data(r, lp, &size);
    if (!data || size < len) return false;
    if (line_count) {
        // The count starts at 1 because the last line needs no newline: "a\nb" gives 2, and so
        // does "a\n". Empty text counts as one line.
        unsigned n = 1;
        for (u32 i = 0; i < len; i++)
            if (data[i] == '\n') n++;
        *line_count = n;
    }
    // Text longer than the buffer is cut off, and no terminating zero is added.
    if (buf && buf_size) memcpy(buf, data, len < buf_size ? len : buf_size);
    return true;
}

int ring_read(printk_ringbuffer* rb, u64 seq, ring_record* r, unsigned* line_count) {
    prb_desc_ring* d = &rb->desc_ring;
    // Sequence numbers and slots stay in step from ring_init on, so the low bits of seq give the
    // slot. The id found there may belong to another lap, which the seq comparison then catches.
    u32 id = sv_id(atomic_long_read(&d->descs[seq & (desc_count(d) - 1)].state_var));
    prb_desc desc;
    int err = desc_read_finalized_seq(d, id, seq, &desc);
    if (err || (!r && !line_count)) return err;
    printk_info* info = info_of(d, id);
    u16 text_len = info->text_len;
    if (r && r->info) memcpy(r->info, info, sizeof(*info));
    if ((r && r->text_buf_size) || line_count) {
        if (!copy_text(&rb->text_data_ring, &desc.text_blk_lpos, text_len, r ? r->text_buf : nullptr,
                       r ? r->text_buf_size : 0, line_count))
            return -2;
    }
    // If the record was recycled during the copy, this reports an error and the caller must
    // discard what was copied.
    return desc_read_finalized_seq(d, id, seq, &desc);
}

u64 last_finalized_seq(printk_ringbuffer* rb) {
    // Only the low 32 bits are stored, and the full number is rebuilt from its distance to the
    // first record. With first 0x100000002 and low 5 the difference is -3, giving 0x100000005; low
    // 0xffffffff gives 0xffffffff.
    u32 low = atomic_long_read(&rb->desc_ring.newest_final_seq);
    u64 first = ring_first_seq(rb);
    return first - (s32)((u32)first - low);
}

void desc_update_last_finalized(printk_ringbuffer* rb) {
    prb_desc_ring* d = &rb->desc_ring;
    u64 old = last_finalized_seq(rb);
    for (;;) {
        // Walks forward over readable records, stepping over those with lost text, and stops at
        // the first unfinished one. If the exchange fails, another CPU has advanced the value and
        // the walk restarts from there.
        u64 fin = old, s = old + 1;
        while (ring_read_valid(rb, &s, nullptr, nullptr)) fin = s++;
        if (fin == old) return;
        unsigned long expect = (u32)old;
        if (atomic_long_try_cmpxchg(&d->newest_final_seq, &expect, (u32)fin)) return;
        old = last_finalized_seq(rb);
    }
}

void desc_make_final(printk_ringbuffer* rb, u32 id) {
    // Does nothing if the record is still reserved; its own ring_commit then sees that it is no
    // longer the head and finalises it.
    if (atomic_long_cmpxchg_ok(&desc_of(&rb->desc_ring, id)->state_var, sv_make(id, desc_committed),
                               sv_make(id, desc_finalized)))
        desc_update_last_finalized(rb);
}

void record_clear(ring_record* r) {
    r->info = nullptr;
    r->text_buf = nullptr;
    r->text_buf_size = 0;
}

}  // namespace

bool ring_text_size_ok(const printk_ringbuffer* rb, u32 size) { return data_size_ok(&rb->text_data_ring, size); }

// On entry r->text_buf_size is the space wanted. On success interrupts stay off until ring_commit
// or ring_commit_final is called on e; on failure they are restored and r is cleared.
bool ring_reserve(ring_reservation* e, printk_ringbuffer* rb, ring_record* r) {
    prb_desc_ring* d = &rb->desc_ring;
    if (!data_size_ok(&rb->text_data_ring, r->text_buf_size)) {
        record_clear(r);
        return false;
    }
    local_irq_save(e->irqflags);
    u32 id;
    if (!desc_reserve(rb, &id)) {
        atomic_long_inc(&rb->fail);
        local_irq_restore(e->irqflags);
        record_clear(r);
        return false;
    }
    prb_desc* desc = desc_of(d, id);
    printk_info* info = info_of(d, id);
    u64 seq = info->seq;
    memset(info, 0, sizeof(*info));
    u32 index = desc_index(d, id);
    // The slot's old seq goes up by one lap. With 8 slots, slot 3 starts at 0 and gets 3, then 11.
    // Slot 0 starts at -8, so its first record gets 0 and the next 8.
    info->seq = (seq == 0 && index != 0) ? index : seq + desc_count(d);
    // A new record ends the chance to extend the one before it. Record 0 has no predecessor.
    if (info->seq != 0) desc_make_final(rb, (id - 1) & DESC_ID_MASK);
    // These are set before the allocation because the failure path below already passes e to
    // ring_commit.
    e->rb = rb;
    e->id = id;
    r->text_buf = data_alloc(rb, r->text_buf_size, &desc->text_blk_lpos, id);
    if (r->text_buf_size && !r->text_buf) {
        // The descriptor is taken and cannot be given back, so it is committed without text.
        // Readers get -2 for it and move on.
        ring_commit(e);
        record_clear(r);
        return false;
    }
    r->info = info;
    e->text_space = space_used(&rb->text_data_ring, &desc->text_blk_lpos);
    return true;
}

// Puts the newest committed record back to reserved so that text can be added. Here
// r->text_buf_size is the extra space wanted; on success it holds the total if the record already
// had a text block.
bool ring_reopen_last(ring_reservation* e, printk_ringbuffer* rb, ring_record* r, u32 caller_id, u32 max_size) {
    prb_desc_ring* d = &rb->desc_ring;
    local_irq_save(e->irqflags);
    u32 id = atomic_long_read(&d->head_id);
    prb_desc* desc = desc_of(d, id);
    printk_info* info = info_of(d, id);
    if (info->caller_id != caller_id ||
        !atomic_long_cmpxchg_ok(&desc->state_var, sv_make(id, desc_committed), sv_make(id, desc_reserved))) {
        local_irq_restore(e->irqflags);
        record_clear(r);
        return false;
    }
    e->rb = rb;
    e->id = id;
    prb_data_ring* tr = &rb->text_data_ring;
    if (lpos_no_block(desc->text_blk_lpos.begin)) {
        if (WARN_ON_ONCE(info->text_len != 0)) {
            pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
            info->text_len = 0;
        }
        if (!data_size_ok(tr, r->text_buf_size) || r->text_buf_size > max_size) goto fail;
        r->text_buf = data_alloc(rb, r->text_buf_size, &desc->text_blk_lpos, id);
    } else {
        u32 size;
        if (!get_data(tr, &desc->text_blk_lpos, &size)) goto fail;
        if (WARN_ON_ONCE(info->text_len > size)) {
            pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, size);
            info->text_len = (u16)size;
        }
        // The new size must cover the old text as well, because the block is resized as a whole
        // and max_size limits the total.
        r->text_buf_size += info->text_len;
        if (!data_size_ok(tr, r->text_buf_size) || r->text_buf_size > max_size) goto fail;
        r->text_buf = data_realloc(rb, r->text_buf_size, &desc->text_blk_lpos, id);
    }
    if (r->text_buf_size && !r->text_buf) goto fail;
    r->info = info;
    e->text_space = space_used(tr, &desc->text_blk_lpos);
    return true;
fail:
    // Returns the record to committed and restores interrupts, so a failed extension does not
    // leave it reserved and blocking the tail.
    ring_commit(e);
    record_clear(r);
    return false;
}

// Leaves the record open to extension while it is the newest. If another was reserved meanwhile,
// that writer could not finalise this one, so it is done here.
void ring_commit(ring_reservation* e) {
    prb_desc_ring* d = &e->rb->desc_ring;
    WARN_ON_ONCE(!atomic_long_cmpxchg_ok(&desc_of(d, e->id)->state_var, sv_make(e->id, desc_reserved),
                                         sv_make(e->id, desc_committed)));
    local_irq_restore(e->irqflags);
    // Only the newest record may still be extended.
    if (atomic_long_read(&d->head_id) != e->id) desc_make_final(e->rb, e->id);
}

// Skips the committed state, so the record cannot be reopened and readers can have it at once.
void ring_commit_final(ring_reservation* e) {
    prb_desc_ring* d = &e->rb->desc_ring;
    WARN_ON_ONCE(!atomic_long_cmpxchg_ok(&desc_of(d, e->id)->state_var, sv_make(e->id, desc_reserved),
                                         sv_make(e->id, desc_finalized)));
    local_irq_restore(e->irqflags);
    desc_update_last_finalized(e->rb);
}

u32 ring_entry_text_space(const ring_reservation* e) { return e->text_space; }

// Finds the first readable record at or after *seq and stores its number there. Numbers older than
// the tail jump to it, and lost text is stepped over.
bool ring_read_valid(printk_ringbuffer* rb, u64* seq, ring_record* r, unsigned* line_count) {
    int err;
    while ((err = ring_read(rb, *seq, r, line_count))) {
        u64 tail = ring_first_seq(rb);
        if (*seq < tail) {
            *seq = tail;
        } else if (err == -2) {
            (*seq)++;
        } else if (panic_on_this_cpu_test() && *seq + 1 < ring_next_reserve_seq(rb)) {
            (*seq)++;
        } else {
            return false;
        }
    }
    return true;
}

// Works on its own copy of seq, so a caller learns which record was actually read only from
// r->info.
bool ring_read_record(printk_ringbuffer* rb, u64 seq, ring_record* r) { return ring_read_valid(rb, &seq, r, nullptr); }

bool ring_read_info(printk_ringbuffer* rb, u64 seq, printk_info* info, unsigned* line_count) {
    // With a text buffer size of 0, the text is looked at only if line_count is wanted.
    ring_record r = {info, nullptr, 0};
    return ring_read_valid(rb, &seq, &r, line_count);
}

u64 ring_first_seq(printk_ringbuffer* rb) {
    prb_desc_ring* d = &rb->desc_ring;
    // The tail can move on between the two reads, giving a miss; the next round reads the new
    // tail.
    for (;;) {
        u32 id = atomic_long_read(&d->tail_id);
        u64 seq = 0;
        prb_desc desc;
        desc_state s = desc_read(d, id, &desc, &seq, nullptr);
        if (s == desc_finalized || s == desc_reusable) return seq;
    }
}

// Counts ids from the last finalised record up to the head. If record 5 has id 20 and the head is
// 22, the next number is 5 + 2 + 1 = 8.
u64 ring_next_reserve_seq(printk_ringbuffer* rb) {
    prb_desc_ring* d = &rb->desc_ring;
    for (;;) {
        u64 s = last_finalized_seq(rb);
        u32 head = atomic_long_read(&d->head_id);
        u32 id = sv_id(atomic_long_read(&d->descs[s & (desc_count(d) - 1)].state_var));
        prb_desc desc;
        if (desc_read_finalized_seq(d, id, s, &desc) == -22) {
            // A nonzero number that no longer matches its slot was recycled meanwhile, so start
            // over. Zero may just mean that nothing is finalised yet: the result is 0 if the head
            // is untouched, otherwise counting starts from the first id.
            if (s != 0) continue;
            if (head == DESC_ID_MASK - desc_count(d)) return 0;
            id = (DESC_ID_MASK + 1 - desc_count(d)) & DESC_ID_MASK;
        }
        return s + ((head - id) & DESC_ID_MASK) + 1;
    }
}

u64 ring_next_seq(printk_ringbuffer* rb) {
    u64 seq = last_finalized_seq(rb);
    // Zero can mean either that record 0 is the newest or that there is none, so the search starts
    // at 0 itself in that case.
    if (seq) seq++;
    while (ring_read_valid(rb, &seq, nullptr, nullptr)) seq++;
    return seq;
}

// Returns 0 both when record 0 is the first readable one and when nothing can be read.
u64 ring_first_valid_seq(printk_ringbuffer* rb) {
    u64 seq = 0;
    if (!ring_read_valid(rb, &seq, nullptr, nullptr)) return 0;
    return seq;
}

void ring_init(printk_ringbuffer* rb, char* text, u32 size_bits, prb_desc* descs, u32 count_bits,
               printk_info* infos) {
    u32 count = 1u << count_bits;
    memset(descs, 0, count * sizeof(*descs));
    memset(infos, 0, count * sizeof(*infos));
    // Its slot is the last one, so the first reservation lands in slot 0. With 8 slots, this id
    // maps to slot 7.
    u32 last = DESC_ID_MASK - count;  // the id just before the first one
    rb->desc_ring = {count_bits, descs, infos, {last}, {last}, {0}};
    // Starting one ring size below zero still maps to index 0, and makes the positions pass
    // through zero after the first lap.
    rb->text_data_ring = {size_bits, text, {-(1ul << size_bits)}, {-(1ul << size_bits)}};
    rb->fail = {0};
    // The tail needs a descriptor that looks finished even in an empty ring. This one is reusable,
    // has no text to free, and its seq of 0 makes ring_first_seq return 0.
    descs[count - 1].state_var.counter = sv_make(last, desc_reusable);
    descs[count - 1].text_blk_lpos = {FAILED_LPOS, FAILED_LPOS};
    // Adding one lap in ring_reserve turns this into 0 for the very first record.
    infos[0].seq = -(u64)count;
    infos[count - 1].seq = 0;
}

// The lines a crash-dump reader needs to find and decode the log ring.
void printk_crash_info() {
    extern printk_ringbuffer* prb;
    extern printk_ringbuffer printk_rb_static;
    extern latched_seq clear_seq;
    // This is the address of the pointer variable, not of the ring, so a dump reader must follow
    // it to find the ring in use.
    vmcoreinfo_add_text("SYMBOL(%s)=%lx\n", "prb", (unsigned long)&prb);
    vmcoreinfo_add_text("SYMBOL(%s)=%lx\n", "printk_rb_static", (unsigned long)&printk_rb_static);
    vmcoreinfo_add_text("SYMBOL(%s)=%lx\n", "clear_seq", (unsigned long)&clear_seq);
    // Rows with a member name in b give an offset; rows without one print their own kind, SIZE or
    // LENGTH. The compiler checks the sizeof and offsetof operands but not the strings, so a
    // renamed field needs both changed.
    static const struct {
        const char* kind;
        const char* a;
        const char* b;
        unsigned long v;
    } lines[] = {
        {"SIZE", "printk_ringbuffer", nullptr, sizeof(printk_ringbuffer)},
        {"OFFSET", "printk_ringbuffer", "desc_ring", __builtin_offsetof(printk_ringbuffer, desc_ring)},
        {"OFFSET", "printk_ringbuffer", "text_data_ring", __builtin_offsetof(printk_ringbuffer, text_data_ring)},
        {"OFFSET", "printk_ringbuffer", "fail", __builtin_offsetof(printk_ringbuffer, fail)},
        {"SIZE", "prb_desc_ring", nullptr, sizeof(prb_desc_ring)},
        {"OFFSET", "prb_desc_ring", "count_bits", __builtin_offsetof(prb_desc_ring, count_bits)},
        {"OFFSET", "prb_desc_ring", "descs", __builtin_offsetof(prb_desc_ring, descs)},
        {"OFFSET", "prb_desc_ring", "infos", __builtin_offsetof(prb_desc_ring, infos)},
        {"OFFSET", "prb_desc_ring", "head_id", __builtin_offsetof(prb_desc_ring, head_id)},
        {"OFFSET", "prb_desc_ring", "tail_id", __builtin_offsetof(prb_desc_ring, tail_id)},
        {"SIZE", "prb_desc", nullptr, sizeof(prb_desc)},
        {"OFFSET", "prb_desc", "state_var", __builtin_offsetof(prb_desc, state_var)},
        {"OFFSET", "prb_desc", "text_blk_lpos", __builtin_offsetof(prb_desc, text_blk_lpos)},
        {"SIZE", "prb_data_blk_lpos", nullptr, sizeof(prb_data_blk_lpos)},
        {"OFFSET", "prb_data_blk_lpos", "begin", __builtin_offsetof(prb_data_blk_lpos, begin)},
        {"OFFSET", "prb_data_blk_lpos", "next", __builtin_offsetof(prb_data_blk_lpos, next)},
        {"SIZE", "printk_info", nullptr, sizeof(printk_info)},
        {"OFFSET", "printk_info", "seq", __builtin_offsetof(printk_info, seq)},
        {"OFFSET", "printk_info", "ts_nsec", __builtin_offsetof(printk_info, ts_nsec)},
        {"OFFSET", "printk_info", "text_len", __builtin_offsetof(printk_info, text_len)},
        {"OFFSET", "printk_info", "caller_id", __builtin_offsetof(printk_info, caller_id)},
        {"OFFSET", "printk_info", "dev_info", __builtin_offsetof(printk_info, dev_info)},
        {"SIZE", "dev_printk_info", nullptr, sizeof(dev_printk_info)},
        {"OFFSET", "dev_printk_info", "subsystem", __builtin_offsetof(dev_printk_info, subsystem)},
        {"LENGTH", "printk_info_subsystem", nullptr, sizeof(((dev_printk_info*)nullptr)->subsystem)},
        {"OFFSET", "dev_printk_info", "device", __builtin_offsetof(dev_printk_info, device)},
        {"LENGTH", "printk_info_device", nullptr, sizeof(((dev_printk_info*)nullptr)->device)},
        {"SIZE", "prb_data_ring", nullptr, sizeof(prb_data_ring)},
        {"OFFSET", "prb_data_ring", "size_bits", __builtin_offsetof(prb_data_ring, size_bits)},
        {"OFFSET", "prb_data_ring", "data", __builtin_offsetof(prb_data_ring, data)},
        {"OFFSET", "prb_data_ring", "head_lpos", __builtin_offsetof(prb_data_ring, head_lpos)},
        {"OFFSET", "prb_data_ring", "tail_lpos", __builtin_offsetof(prb_data_ring, tail_lpos)},
        {"SIZE", "atomic_long_t", nullptr, sizeof(atomic_long_t)},
        {"OFFSET", "atomic_long_t", "counter", __builtin_offsetof(atomic_long_t, counter)},
        {"SIZE", "latched_seq", nullptr, sizeof(latched_seq)},
        {"OFFSET", "latched_seq", "val", __builtin_offsetof(latched_seq, val)},
    };
    for (auto& l : lines) {
        if (l.b)
            vmcoreinfo_add_text("OFFSET(%s.%s)=%lu\n", l.a, l.b, l.v);
        else
            vmcoreinfo_add_text("%s(%s)=%lu\n", l.kind, l.a, l.v);
    }
}
