// ID maps on the radix tree (idr) and bitmap-packed IDs in an XArray (ida).
#include <orvex/bitmap.h>
#include <orvex/idr.h>
#include <orvex/slab.h>

#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/preempt.h>

// Hands out integer IDs in two ways. The idr functions map an ID to a pointer in a radix tree,
// where the IDR_FREE tag marks unused slots and idr_base is subtracted from an ID to get its
// index. The ida functions only record which IDs are taken, in chunks of IDA_BITMAP_BITS per
// XArray entry, with XA_FREE_MARK on chunks that still have room. The ida functions take the
// array's lock themselves; the idr functions take none here.
#define ID_MAX 0x7fffffffu

int idr_alloc_from(idr* map, void* ptr, u32* nextid, u32 max, gfp_t gfp) {
    u32 base = map->idr_base;
    if (WARN_ON_ONCE(!(map->idr_rt.flags & ROOT_IS_IDR))) map->idr_rt.flags |= IDR_RT_MARKER;
    // Without this test max - base below would wrap to a huge limit.
    if (max < base) return -ENOSPC;
    // With base 1 and *nextid 5 the search starts at index 4, and a hit there is reported as ID 5.
    // On failure *nextid is left alone, which idr_alloc_cyclic relies on.
    u32 id = *nextid < base ? 0 : *nextid - base;
    radix_iter iter;
    radix_tree_iter_init(&iter, id);
    void** slot = idr_find_free_slot(&map->idr_rt, &iter, gfp, max - base);
    if (IS_ERR(slot)) return (int)PTR_ERR(slot);
    *nextid = iter.index + base;
    // The ID is written before the pointer is published, so an object that holds its own ID has it
    // by the time a lookup can find it.
    radix_iter_replace_slot(&map->idr_rt, &iter, slot, ptr);
    radix_iter_clear_tag(&map->idr_rt, &iter, IDR_FREE);
    return 0;
}

// The end is exclusive, and zero or less means no limit but ID_MAX: start 1 and end 10 give IDs 1
// to 9.
int idr_alloc(idr* map, void* ptr, int start, int end, gfp_t gfp) {
    if (WARN_ON_ONCE(start < 0)) return -EINVAL;
    u32 id = (u32)start;
    int err = idr_alloc_from(map, ptr, &id, end > 0 ? (u32)end - 1 : ID_MAX, gfp);
    if (err) return err;
    return (int)id;
}

int idr_alloc_cyclic(idr* map, void* ptr, int start, int end, gfp_t gfp) {
    u32 id = map->idr_next;
    u32 max = end > 0 ? (u32)end - 1 : ID_MAX;
    // The signed comparison also handles the wrap past ID_MAX: after ID 0x7fffffff, idr_next is
    // 0x80000000, negative as an int, so the search begins at start again.
    if ((int)id < start) id = (u32)start;
    int err = idr_alloc_from(map, ptr, &id, max, gfp);
    // Nothing was free from the cursor up, so the IDs between start and the cursor get a second
    // search. If the first one already began at start, a repeat would find nothing new.
    if (err == -ENOSPC && (int)id > start) {
        id = (u32)start;
        err = idr_alloc_from(map, ptr, &id, max, gfp);
    }
    if (err) return err;
    map->idr_next = id + 1;
    return (int)id;
}

void* idr_find(const idr* map, u32 id) { return radix_tree_lookup(&map->idr_rt, id - map->idr_base); }

void* idr_remove(idr* map, u32 id) { return radix_tree_delete_item(&map->idr_rt, id - map->idr_base, nullptr); }

// Swaps the pointer of an ID already in use and returns the old one. The tag decides whether the
// ID is in use, as an allocated ID may hold a null pointer.
void* idr_replace(idr* map, void* ptr, u32 id) {
    id -= map->idr_base;
    radix_tree_node* node = nullptr;
    void** slot = nullptr;
    void* entry = __radix_tree_lookup(&map->idr_rt, id, &node, &slot);
    if (!slot || radix_tree_tag_get(&map->idr_rt, id, IDR_FREE)) return ERR_PTR(-ENOENT);
    __radix_tree_replace(&map->idr_rt, node, slot, ptr);
    return entry;
}

// Finds the first non-null entry at or above *nextid and stores its ID there. IDs allocated with a
// null pointer are passed over. To go on, the caller must add one to *nextid, or it gets the same
// entry again.
void* idr_next_entry(const idr* map, u32* nextid) {
    u32 base = map->idr_base;
    u32 id = *nextid < base ? 0 : *nextid - base;
    radix_iter iter;
    void** slot;
    void* entry = nullptr;
    radix_tree_for_each_slot(slot, &map->idr_rt, &iter, id) {
        entry = READ_ONCE(*slot);
        if (!entry) continue;
        if (!xa_is_internal(entry)) break;
        // An internal entry in the root's head, or a retry entry, means the tree changed during
        // the walk, so the lookup is repeated. Other values that merely look internal are returned
        // as they are.
        if (slot != &map->idr_rt.head && !xa_is_retry(entry)) break;
        slot = radix_tree_iter_retry(&iter);
    }
    if (!slot) return nullptr;
    *nextid = iter.index + base;
    return entry;
}

void* idr_get_next(const idr* map, int* nextid) {
    u32 id = (u32)*nextid;
    void* entry = idr_next_entry(map, &id);
    if (!entry) return nullptr;
    // A larger ID would turn negative in the caller's int.
    if (WARN_ON_ONCE(id > ID_MAX)) return nullptr;
    *nextid = (int)id;
    return entry;
}

// Stops at the first non-zero result of fn and returns it. fn may be given a null pointer, for an
// ID allocated with one.
int idr_for_each(const idr* map, int (*fn)(int id, void* p, void* data), void* data) {
    radix_iter iter;
    void** slot;
    u32 base = map->idr_base;
    radix_tree_for_each_slot(slot, &map->idr_rt, &iter, 0) {
        u32 id = iter.index + base;
        if (WARN_ON_ONCE(id > ID_MAX)) break;
        int ret = fn((int)id, READ_ONCE(*slot), data);
        if (ret) return ret;
    }
    return 0;
}

void idr_destroy(idr* map) { idr_destroy_tree(&map->idr_rt); }

// ---- IDA ----

namespace {

inline void ida_lock(xarray* xa, unsigned long* flags) {
    // Interrupts go off before the lock is taken; otherwise a handler on this processor could spin
    // on a lock its own processor holds.
    local_irq_save(*flags);
    xa_lock(xa);
}
inline void ida_unlock(xarray* xa, unsigned long flags) {
    xa_unlock(xa);
    local_irq_restore(flags);
}

}  // namespace

// A chunk whose IDs all lie in its first 31 bits is held in the slot
// itself, as a value entry, instead of a separate bitmap.
static inline void* ida_value_entry(unsigned long bits) { return xa_mk_value(bits); }

// Takes the lowest free ID in min to max, both included. Memory is first tried without sleeping
// under the lock; if that fails, the lock is dropped, memory is obtained with the caller's gfp and
// the search starts afresh, since the chunk may have changed meanwhile.
int ida_alloc_range(ida* a, unsigned int min, unsigned int max, gfp_t gfp) {
    XA_CURSOR(xas, &a->xa, min / IDA_BITMAP_BITS);
    unsigned int bit = min % IDA_BITMAP_BITS;
    unsigned long flags;
    ida_bitmap* bitmap;
    ida_bitmap* spare = nullptr;
    void* entry;

    if ((int)min < 0) return -ENOSPC;
    // A max such as ~0u is negative as an int and so means no limit.
    if ((int)max < 0) max = ID_MAX;
retry:
    ida_lock(&a->xa, &flags);
next:
    entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
    if (xas.node == XAS_RESTART) goto nospc;
    // The offset of min counts only in min's own chunk; later chunks are searched from their first
    // bit.
    if (xas.index > min / IDA_BITMAP_BITS) bit = 0;
    if ((u64)xas.index * IDA_BITMAP_BITS + bit > max) goto nospc;

    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        if (bit < BITS_PER_XA_VALUE) {
            // With bits 0 to 2 taken, v is 7, bit becomes 3 and v is stored as 15. If all 31 are
            // taken, bit becomes 31 and the chunk goes on as a bitmap, provided that ID is within
            // max.
            bit = (unsigned int)find_next_zero_bit(&v, BITS_PER_XA_VALUE, bit);
            if ((u64)xas.index * IDA_BITMAP_BITS + bit > max) goto nospc;
            if (bit < BITS_PER_XA_VALUE) {
                v |= 1ul << bit;
                xas_store(&xas, ida_value_entry(v));
                bitmap = nullptr;
                goto out;
            }
        }
        // The chunk outgrows a value entry: it becomes a bitmap.
        bitmap = spare;
        if (!bitmap) bitmap = (ida_bitmap*)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
        if (!bitmap) goto alloc;
        bitmap->bitmap[0] = v;
        xas_store(&xas, bitmap);
        if (xas_error(&xas)) {
            bitmap->bitmap[0] = 0;
            goto out;
        }
        entry = bitmap;
    }

    if (entry) {
        bitmap = (ida_bitmap*)entry;
        bit = (unsigned int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
        if ((u64)xas.index * IDA_BITMAP_BITS + bit > max) goto nospc;
        // The chunk has room only below min, so the search moves on to the next marked chunk.
        if (bit == IDA_BITMAP_BITS) goto next;
        __set_bit(bit, bitmap->bitmap);
        // Only a full bitmap loses the mark. A value entry keeps it even with all its bits set, as
        // the chunk still has IDs beyond them.
        if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS)) xas_clear_mark(&xas, XA_FREE_MARK);
    } else {
        if (bit < BITS_PER_XA_VALUE) {
            bitmap = nullptr;
            xas_store(&xas, ida_value_entry(1ul << bit));
        } else {
            bitmap = spare;
            if (!bitmap) bitmap = (ida_bitmap*)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
            if (!bitmap) goto alloc;
            __set_bit(bit, bitmap->bitmap);
            xas_store(&xas, bitmap);
        }
    }
out:
    ida_unlock(&a->xa, flags);
    // True when the store lacked memory for a tree node and some has now been obtained, which must
    // happen outside the lock.
    if (xas_nomem(&xas, gfp)) {
        // A bitmap the failed store could not link is kept, cleared, for the retry.
        if (bitmap) {
            spare = bitmap;
            memset(spare, 0, sizeof(*spare));
        }
        xas.index = min / IDA_BITMAP_BITS;
        bit = min % IDA_BITMAP_BITS;
        goto retry;
    }
    if (xas_error(&xas)) {
        // The store that failed did not link the bitmap it was given.
        if (bitmap != spare) kfree(bitmap);
        kfree(spare);
        return xas_error(&xas);
    }
    // A spare that was linked into the array now belongs to it; an unused one is freed.
    if (bitmap != spare) kfree(spare);
    return (int)(xas.index * IDA_BITMAP_BITS + bit);
alloc:
    // Reached only with no spare in hand, so the assignment below overwrites nothing.
    ida_unlock(&a->xa, flags);
    spare = (ida_bitmap*)kzalloc(sizeof(*bitmap), gfp);
    if (!spare) return -ENOMEM;
    xas_set(&xas, min / IDA_BITMAP_BITS);
    bit = min % IDA_BITMAP_BITS;
    goto retry;
nospc:
    ida_unlock(&a->xa, flags);
    kfree(spare);
    return -ENOSPC;
}

void ida_free(ida* a, unsigned int id) {
    XA_CURSOR(xas, &a->xa, id / IDA_BITMAP_BITS);
    unsigned int bit = id % IDA_BITMAP_BITS;
    unsigned long flags;
    if ((int)id < 0) return;
    ida_lock(&a->xa, &flags);
    void* entry = xas_load(&xas);
    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        if (bit >= BITS_PER_XA_VALUE || !(v & (1ul << bit))) goto err;
        v &= ~(1ul << bit);
        // A chunk without IDs is removed instead of being kept as a zero value.
        xas_store(&xas, v ? ida_value_entry(v) : nullptr);
    } else {
        ida_bitmap* bitmap = (ida_bitmap*)entry;
        if (!bitmap || !test_bit(bit, bitmap->bitmap)) goto err;
        __clear_bit(bit, bitmap->bitmap);
        // The chunk may have been full and unmarked; with a bit free it must be found by
        // allocations again.
        xas_set_mark(&xas, XA_FREE_MARK);
        if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
            kfree(bitmap);
            xas_store(&xas, nullptr);
        }
    }
    ida_unlock(&a->xa, flags);
    return;
err:
    ida_unlock(&a->xa, flags);
    WARN(true, "ida_free called for id=%d which is not allocated.\n", (int)id);
}

int ida_find_first_range(ida* a, unsigned int min, unsigned int max) {
    u32 index = min / IDA_BITMAP_BITS;
    unsigned int offset = min % IDA_BITMAP_BITS;
    unsigned long flags;
    unsigned long tmp;
    const unsigned long* addr;
    unsigned long size;
    if ((int)min < 0) return -EINVAL;
    if ((int)max < 0) max = ID_MAX;
    ida_lock(&a->xa, &flags);
    void* entry = xa_find(&a->xa, &index, max / IDA_BITMAP_BITS, XA_PRESENT);
    if (!entry) goto enoent;
    if (index > min / IDA_BITMAP_BITS) offset = 0;
    if ((u64)index * IDA_BITMAP_BITS + offset > max) goto enoent;
    if (xa_is_value(entry)) {
        // The bit search needs an address, so the value's bits are copied to a local word.
        tmp = xa_to_value(entry);
        addr = &tmp;
        size = BITS_PER_XA_VALUE;
    } else {
        addr = ((ida_bitmap*)entry)->bitmap;
        size = IDA_BITMAP_BITS;
    }
    {
        // The bitmap is read before the lock is dropped, since ida_free may free it afterwards.
        unsigned long bit = find_next_bit(addr, size, offset);
        ida_unlock(&a->xa, flags);
        if (bit == size || (u64)index * IDA_BITMAP_BITS + bit > max) return -ENOENT;
        return (int)(index * IDA_BITMAP_BITS + bit);
    }
enoent:
    ida_unlock(&a->xa, flags);
    return -ENOENT;
}

void ida_destroy(ida* a) {
    unsigned long flags;
    ida_lock(&a->xa, &flags);
    for (;;) {
        // Storing NULL may shrink the tree, so each step walks from the top.
        XA_CURSOR(xas, &a->xa, 0);
        void* entry = xas_find(&xas, 0xffffffffu);
        if (!entry) break;
        // Value entries are bits held in the slot, not memory to free.
        if (!xa_is_value(entry)) kfree(entry);
        xas_store(&xas, nullptr);
    }
    ida_unlock(&a->xa, flags);
}
