// The page cache: folios of a file indexed by page offset, their locks and
// waits, and the read, write, fault and truncation services built on it.
#pragma once

#include <asm/barrier.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/mm_types.h>
#include <orvex/uio.h>

// These types are named below just through pointers and one extern object, so incomplete
// declarations are enough and their headers need not be included here.
struct fault_record;
struct vm_area_struct;
struct zone;
struct vm_area_operations;
struct waitqueue_entry;

// Takes no lock, so the size can change right after the read. Code that compares a position with
// the size and then computes from it should keep one result in a local instead of calling twice.
static inline s64 i_size_read(const inode* i) { return READ_ONCE(i->i_size); }
static inline void i_size_write(inode* i, s64 size) { WRITE_ONCE(i->i_size, size); }

// ---- folio flags (atomic on the flags word) ----
static inline bool folio_test_flag(const folio* f, int bit) { return READ_ONCE(f->page_.flags) & (1ul << bit); }
// The atomic OR leaves the other bits of the word alone even when several processors change
// different flags at once. Release order makes the caller's earlier writes visible no later than
// the bit itself.
static inline void folio_set_flag(folio* f, int bit) { __atomic_fetch_or(&f->page_.flags, 1ul << bit, __ATOMIC_RELEASE); }
// Release order lets a clear act as an unlock: writes made while the bit was held are visible to
// whoever next takes it through the acquire in folio_test_set_flag.
static inline void folio_clear_flag(folio* f, int bit) {
    __atomic_fetch_and(&f->page_.flags, ~(1ul << bit), __ATOMIC_RELEASE);
}
// Returns the old state, so true means the bit was already set and the caller did not win it.
// folio_lock_try negates this result for that reason.
static inline bool folio_test_set_flag(folio* f, int bit) {
    return __atomic_fetch_or(&f->page_.flags, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit);
}
// Also returns the old state. When several callers race to clear a set bit, exactly one gets true,
// which lets that one do the follow-up work once.
static inline bool folio_test_clear_flag(folio* f, int bit) {
    return __atomic_fetch_and(&f->page_.flags, ~(1ul << bit), __ATOMIC_ACQ_REL) & (1ul << bit);
}
// Each use defines three functions, such as folio_test_locked, folio_set_locked and
// folio_clear_locked. The flag's name can differ from the bit's: readahead uses PG_reclaim and
// dcache_clean uses PG_arch_1, so code that touches those bits by their PG_ names changes the same
// state.
#define FOLIO_FLAG_FNS(name, bit)                                                        \
    static inline bool folio_test_##name(const folio* f) { return folio_test_flag(f, bit); } \
    static inline void folio_set_##name(folio* f) { folio_set_flag(f, bit); }              \
    static inline void folio_clear_##name(folio* f) { folio_clear_flag(f, bit); }
// folio_set_locked sets the bit without reporting whether it was set before, so it cannot serve to
// compete for the lock. Where others can reach the folio, folio_lock_try is the one that tells who
// won.
FOLIO_FLAG_FNS(locked, PG_locked)
FOLIO_FLAG_FNS(writeback, PG_writeback)
FOLIO_FLAG_FNS(referenced, PG_referenced)
FOLIO_FLAG_FNS(uptodate, PG_uptodate)
FOLIO_FLAG_FNS(dirty, PG_dirty)
FOLIO_FLAG_FNS(lru, PG_lru)
FOLIO_FLAG_FNS(waiters, PG_waiters)
FOLIO_FLAG_FNS(active, PG_active)
FOLIO_FLAG_FNS(workingset, PG_workingset)
FOLIO_FLAG_FNS(dcache_clean, PG_arch_1)
FOLIO_FLAG_FNS(private, PG_private)
FOLIO_FLAG_FNS(private_2, PG_private_2)
FOLIO_FLAG_FNS(readahead, PG_reclaim)
FOLIO_FLAG_FNS(swapbacked, PG_swapbacked)
FOLIO_FLAG_FNS(unevictable, PG_unevictable)
FOLIO_FLAG_FNS(dropbehind, PG_dropbehind)
#undef FOLIO_FLAG_FNS

// A folio of the page cache keeps its mapping in the page record; anonymous
// folios mark theirs with bit 0.
static inline page_cache_mapping* folio_mapping(const folio* f) {
    // One load feeds both the test and the result, so they cannot disagree if the field changes in
    // between. Null comes back for an anonymous folio as well as for one with no mapping;
    // folio_test_anon tells the two apart.
    unsigned long m = (unsigned long)READ_ONCE(f->page_.mapping);
    return (m & 1) ? nullptr : (page_cache_mapping*)m;
}
// A null mapping has bit 0 clear, so a folio that belongs to no mapping is not reported as
// anonymous.
static inline bool folio_test_anon(const folio* f) { return (unsigned long)f->page_.mapping & 1; }
static inline unsigned long folio_index(const folio* f) { return f->page_.index; }
// The first index behind the folio: four pages at index 8 give 12. For a folio that ends at the
// top of the 32-bit index range the sum wraps to 0, so loops that step with it need their own end
// test.
static inline unsigned long folio_next_index(const folio* f) { return f->page_.index + folio_nr_pages(f); }
static inline size_t folio_size(const folio* f) { return PAGE_SIZE << folio_order(f); }
// The cast comes before the shift because the byte position can need more than 32 bits: with 4 KiB
// pages, index 0x100000 is already at 4 GiB.
static inline s64 folio_pos(const folio* f) { return (s64)f->page_.index << PAGE_SHIFT; }

// Page indices are 32 bits wide: a byte range's first page past the largest
// index holds nothing, and a last page past it means "to the end".
constexpr unsigned long PAGE_INDEX_MAX = 0xfffffffful;
// The comparison is made in 64 bits, before any narrowing. With 4 KiB pages the first position
// past the limit is 1 << 44, whose page number 1 << 32 would become 0 if it were cut to 32 bits
// first.
static inline bool pos_past_page_index(u64 pos) { return (pos >> PAGE_SHIFT) > PAGE_INDEX_MAX; }
// A position past the limit is clamped instead of wrapped. A signed end of -1 arrives here as the
// largest u64 and so also gives PAGE_INDEX_MAX, which covers the rest of the file.
static inline unsigned long pos_to_last_index(u64 pos) {
    return pos_past_page_index(pos) ? PAGE_INDEX_MAX : (unsigned long)(pos >> PAGE_SHIFT);
}
static inline int folio_ref_count(const folio* f) { return page_ref_count(&f->page_); }
static inline void folio_get(folio* f) { get_page(&f->page_); }
void __folio_put(folio* f);
// The last reference takes the folio off its LRU list and frees it.
static inline void folio_put(folio* f) {
    // Only the caller whose put brings the count to zero enters __folio_put. After this call the
    // folio may be gone, so it must not be touched unless another reference is known to be held.
    if (put_page_testzero(&f->page_)) __folio_put(f);
}
static inline void folio_ref_add(folio* f, int n) { page_ref_add(&f->page_, n); }
// Freezing: the count drops from exactly `count` to 0, so no new reference
// can be taken while the folio's identity changes; false when others hold it.
static inline bool folio_ref_freeze(folio* f, int count) {
    // The strong form of compare-and-exchange is used, so false means the count really differed
    // and is not a chance failure. With count 3 and an actual count of 4 nothing is changed. The
    // exchange writes the value it found into the local parameter, where it is dropped.
    return __atomic_compare_exchange_n(&f->page_._refcount, &count, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}
static inline void folio_ref_unfreeze(folio* f, int count) {
    // A plain store is enough because a frozen count stays at 0 until its owner restores it.
    // Release order publishes the changes made while frozen before anyone can take a new
    // reference. This may be called only after folio_ref_freeze succeeded.
    __atomic_store_n(&f->page_._refcount, count, __ATOMIC_RELEASE);
}
// The stored count is offset by one: -1 means not mapped and 0 means one mapping. Hence the test
// is >= 0 here, and folio_mapcount adds 1.
static inline bool folio_mapped(const folio* f) { return READ_ONCE(f->page_._mapcount) >= 0; }
static inline int folio_mapcount(const folio* f) { return READ_ONCE(f->page_._mapcount) + 1; }
// Masking finds the page because a folio's page count is a power of two and its index is a
// multiple of that count. In a four-page folio at index 8, index 10 gives 10 & 3 = 2, the third
// page. An index outside the folio is not detected and yields some page inside it.
static inline page* folio_file_page(folio* f, unsigned long index) {
    return folio_page(f, index & (folio_nr_pages(f) - 1));
}
static inline void folio_mark_uptodate(folio* f) {
    // The folio's contents must become visible before the flag, or a reader on another processor
    // could see it marked up to date and still read old bytes. Fill the folio first, then call
    // this.
    smp_wmb();
    folio_set_uptodate(f);
}
bool folio_ref_try_get(folio* f);
folio* filemap_new_folio(gfp_t gfp, unsigned int order);

// ---- mapping flags and marks ----
#define AS_EIO 0
// These are bit numbers, not masks: mapping_flag and its companions do the shift. AS_UNEVICTABLE,
// for example, stands for the mask 0x200. Or-ing the names themselves together would select the
// wrong bit.
#define AS_ENOSPC 1
#define AS_EXITING 4
#define AS_NO_WRITEBACK_TAGS 5
#define AS_RELEASE_ALWAYS 6
#define AS_STABLE_WRITES 7
#define AS_INACCESSIBLE 8
#define AS_UNEVICTABLE 9
#define AS_KERNEL_FILE 10
// The marks sit on entries of the mapping's index, apart from the PG_dirty and PG_writeback bits
// of the folio. This lets filemap_get_folios_tag search by state, and it means a change of a
// folio's state has two places to keep in step.
#define CACHE_MARK_DIRTY XA_MARK_0
#define CACHE_MARK_WRITEBACK XA_MARK_1
#define CACHE_MARK_TOWRITE XA_MARK_2
static inline bool mapping_flag(const page_cache_mapping* m, int bit) { return m->flags & (1ul << bit); }
// The operation is atomic so that concurrent changes to other bits are not lost. Being relaxed, it
// orders no other memory access, so it cannot be used to publish data to a reader that sees the
// bit.
static inline void mapping_set_flag(page_cache_mapping* m, int bit) {
    __atomic_fetch_or(&m->flags, 1ul << bit, __ATOMIC_RELAXED);
}
static inline void mapping_clear_flag(page_cache_mapping* m, int bit) {
    __atomic_fetch_and(&m->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
static inline bool mapping_empty(const page_cache_mapping* m) { return xa_empty(&m->pages); }
// A count rather than a flag, so several writable mappings can come and go independently. The
// answer is a snapshot and may change at once unless the caller keeps new mappings out.
static inline bool mapping_writably_mapped(const page_cache_mapping* m) { return READ_ONCE(m->i_mmap_writable) > 0; }
static inline gfp_t mapping_gfp_mask(const page_cache_mapping* m) { return m->gfp_mask; }
// The order of the tests matters: a_ops may be null and is checked before write_pages is read from
// it. An operations table without write_pages also gives false.
static inline bool mapping_can_writeback(const page_cache_mapping* m) {
    return !mapping_flag(m, AS_NO_WRITEBACK_TAGS) && m->a_ops && m->a_ops->write_pages;
}
bool mapping_may_reclaim_inode(page_cache_mapping* m);

// Results of the page-cache Parts inside the kernel.
#define CACHE_RETRY_LOOKUP 0x80001
#define EIOCBQUEUED 529

// ---- lookups ----
#define PCF_ACCESSED 0x001u
// The PCF_ values are single-bit masks to be or-ed together, unlike the AS_ bit numbers above.
#define PCF_LOCK 0x002u
#define PCF_CREATE 0x004u
#define PCF_WRITE 0x008u
#define PCF_NOFS 0x010u
#define PCF_NOWAIT 0x020u
#define PCF_FOR_MMAP 0x040u
#define PCF_STABLE 0x080u
#define PCF_DONTCACHE 0x100u
// The four bits combine to 0x08e. PCF_NOFS and PCF_NOWAIT are not part of it, so a caller that
// needs them has to add them.
#define PCF_WRITEBEGIN (PCF_LOCK | PCF_WRITE | PCF_CREATE | PCF_STABLE)

// Up to 31 folio references (the LRU code's batch).
#define FOLIO_BATCH_SIZE 31
// nr counts the filled slots of folios. With 4-byte pointers the three small fields are padded to
// 4 bytes and the array takes 31 * 4 = 124, so the whole batch is 128 bytes.
struct folio_batch {
    unsigned char nr;
    unsigned char i;
    bool percpu_pvec_drained;
    folio* folios[FOLIO_BATCH_SIZE];
};
// The array is left as it was, so slots from nr upwards hold no valid pointers. A batch on the
// stack must pass through here before its first add.
static inline void folio_batch_init(folio_batch* b) {
    b->nr = 0;
    b->i = 0;
    b->percpu_pvec_drained = false;
}
static inline unsigned folio_batch_count(const folio_batch* b) { return b->nr; }
static inline unsigned folio_batch_space(const folio_batch* b) { return FOLIO_BATCH_SIZE - b->nr; }
// Returns the room left after the add, so 0 means the batch is now full: the 31st folio gives 31 -
// 31 = 0. The caller must empty it before adding again, since no bound is checked here. The
// pointer is stored as given and no reference is taken.
static inline unsigned folio_batch_add(folio_batch* b, folio* f) {
    b->folios[b->nr++] = f;
    return folio_batch_space(b);
}
void __folio_batch_release(folio_batch* b);
// An empty batch costs no call, so this can be used on exit paths whether or not anything was
// gathered.
static inline void folio_batch_release(folio_batch* b) {
    if (b->nr) __folio_batch_release(b);
}
void folio_batch_drop_refs(folio_batch* b, const int* refs);
void release_pages(void* const* encoded, int n);

int filemap_add_folio(page_cache_mapping* m, folio* f, unsigned long index, gfp_t gfp);
int filemap_insert_folio(page_cache_mapping* m, folio* f, unsigned long index, gfp_t gfp, void** shadow_out);
void filemap_drop_folio(folio* f);
void filemap_unlink_folio(page_cache_mapping* m, folio* f, void* shadow);
void filemap_folio_stats_drop(page_cache_mapping* m, folio* f);
void filemap_folio_free(page_cache_mapping* m, folio* f);
void filemap_remove_folio_batch(page_cache_mapping* m, folio_batch* b);
void replace_page_cache_folio(folio* old, folio* nw);
void* filemap_lookup_entry(page_cache_mapping* m, unsigned long index);
folio* __filemap_get_folio_mpol(page_cache_mapping* m, unsigned long index, unsigned flags, gfp_t gfp, void* policy);
static inline folio* __filemap_get_folio(page_cache_mapping* m, unsigned long index, unsigned flags, gfp_t gfp) {
    return __filemap_get_folio_mpol(m, index, flags, gfp, nullptr);
}
// Passes no flags, so it asks neither for the lock nor for creation, and gfp can be 0. Callers
// that need the folio's state to hold still use filemap_lock_folio instead.
static inline folio* filemap_get_folio(page_cache_mapping* m, unsigned long index) {
    return __filemap_get_folio(m, index, 0, 0);
}
// Asks for the lock but not for creation. The lock has to be given back with folio_unlock, apart
// from dropping the reference.
static inline folio* filemap_lock_folio(page_cache_mapping* m, unsigned long index) {
    return __filemap_get_folio(m, index, PCF_LOCK, 0);
}
page* pagecache_get_page(page_cache_mapping* m, unsigned long index, unsigned flags, gfp_t gfp);
unsigned filemap_get_folios(page_cache_mapping* m, unsigned long* start, unsigned long end, folio_batch* b);
unsigned filemap_get_folios_tag(page_cache_mapping* m, unsigned long* start, unsigned long end, xa_mark_t mark,
                                folio_batch* b);
unsigned filemap_get_folios_contig(page_cache_mapping* m, unsigned long* start, unsigned long end, folio_batch* b);
unsigned filemap_get_folios_unclean(page_cache_mapping* m, unsigned long* start, unsigned long end, folio_batch* b);
unsigned filemap_collect_entries(page_cache_mapping* m, unsigned long* start, unsigned long end, folio_batch* b,
                                 unsigned long* indices);
unsigned filemap_collect_locked_entries(page_cache_mapping* m, unsigned long* start, unsigned long end,
                                        folio_batch* b, unsigned long* indices);
unsigned long page_cache_gap_after(page_cache_mapping* m, unsigned long index, unsigned long max_scan);
unsigned long page_cache_gap_before(page_cache_mapping* m, unsigned long index, unsigned long max_scan);
bool filemap_range_has_page(page_cache_mapping* m, s64 start, s64 end);
bool filemap_range_has_writeback(page_cache_mapping* m, s64 start, s64 end);
s64 mapping_find_hole_or_data(page_cache_mapping* m, s64 start, s64 end, int whence);
bool filemap_release_folio(folio* f, gfp_t gfp);
void filemap_invalidate_lock_two(page_cache_mapping* a, page_cache_mapping* b);
void filemap_invalidate_unlock_two(page_cache_mapping* a, page_cache_mapping* b);
// Exclusive side of the lock: it waits for all holders of the shared side and keeps new ones out
// until filemap_invalidate_unlock. Each side has its own unlock function, and mixing the two
// corrupts the semaphore's state.
static inline void filemap_invalidate_lock(page_cache_mapping* m) { down_write(&m->invalidate_lock); }
static inline void filemap_invalidate_unlock(page_cache_mapping* m) { up_write(&m->invalidate_lock); }
// Shared holders may run side by side but not together with an exclusive holder. A task that holds
// this side must not call filemap_invalidate_lock on the same mapping, as it would wait for
// itself.
static inline void filemap_invalidate_lock_shared(page_cache_mapping* m) { down_read(&m->invalidate_lock); }
static inline void filemap_invalidate_unlock_shared(page_cache_mapping* m) { up_read(&m->invalidate_lock); }
void filemap_end_dropbehind(folio* f);

// ---- folio locks and waits ----
extern int page_lock_unfairness;
void __folio_lock(folio* f);
int __folio_lock_killable(folio* f);
// One atomic step and no sleep: true means the caller now owns the lock, false that someone else
// holds it. The acquire order inside makes the previous owner's changes visible to the new one.
static inline bool folio_lock_try(folio* f) { return !folio_test_set_flag(f, PG_locked); }
void folio_lock_or_sleep(folio* f);
static inline void folio_lock(folio* f) { folio_lock_or_sleep(f); }
// Tries the cheap atomic step first and enters the sleeping path only when the lock is taken.
// Unlike folio_lock it can fail, so the result has to be tested before the folio is used as
// locked.
static inline int folio_lock_killable(folio* f) { return folio_lock_try(f) ? 0 : __folio_lock_killable(f); }
void folio_unlock(folio* f);
void folio_end_read(folio* f, bool success);
void folio_wait_bit(folio* f, int bit);
int folio_wait_bit_killable(folio* f, int bit);
// Waits for the folio named by a migration entry, releasing the page-table
// lock once the wait is queued.
void migration_entry_wait_unlocked_folio(unsigned long entry, spinlock_t* ptl);
void folio_wait_writeback(folio* f);
int folio_wait_writeback_killable(folio* f);
void folio_wait_stable(folio* f);
void folio_wait_private_2(folio* f);
int folio_wait_private_2_killable(folio* f);
void folio_end_private_2(folio* f);
void folio_end_writeback(folio* f);
void folio_end_writeback_no_dropbehind(folio* f);
void folio_end_dropbehind(folio* f);
int folio_wait_unlocked_noref(folio* f, unsigned task_state);
unsigned folio_lock_for_fault(folio* f, fault_record* rec);
int folio_lock_queued(folio* f, waitqueue_entry* wait);
int kiocb_write_and_wait(io_cb* cb, size_t count);
// Waits without taking the lock, so another task may have locked the folio again by the time this
// returns. Use folio_lock if the folio must then stay unchanged.
static inline void folio_wait_locked(folio* f) {
    if (folio_test_locked(f)) folio_wait_bit(f, PG_locked);
}

// ---- buffered read, write and faults ----
// The readahead state of an open file (in the file record's space for it).
struct file_ra_state {
    u32 start;
    u32 size;
    u32 async_size;
    u32 ra_pages;
    u16 mmap_miss;
    u16 order;
    // The 64-bit field makes the layout sensitive to alignment: the members above take 20 bytes,
    // and with 8-byte alignment 4 bytes of padding follow, giving 32 in total.
    s64 prev_pos;
};
// The file record reserves raw space for this state, so growing the struct past that space would
// overwrite the record's neighbouring fields. The check turns this into a build error.
static_assert(sizeof(file_ra_state) <= sizeof(((file*)nullptr)->ra_state), "readahead state fits the file record");
static inline file_ra_state* file_ra(file* f) { return (file_ra_state*)f->ra_state; }
// With 4 KiB pages this is 128 KiB.
#define VM_READAHEAD_PAGES 32u
void file_ra_state_init(file_ra_state* ra, page_cache_mapping* m);

#define IOCB_DSYNC 0x2u
#define IOCB_SYNC 0x4u
#define IOCB_NOWAIT 0x8u
#define IOCB_DONTCACHE 0x80u
#define IOCB_DIRECT 0x20000u
#define IOCB_WAITQ 0x80000u
#define IOCB_NOIO 0x100000u

// A filler gets the file first and the folio second. simple_page_read has this shape and can be
// passed as one.
typedef int (*folio_filler_t)(file* f, folio* fo);
long filemap_read(io_cb* cb, iov_iter* to, long already_read);
int filemap_fill_folio_sync(file* f, folio_filler_t filler, folio* fo);
folio* read_cache_folio(page_cache_mapping* m, unsigned long index, folio_filler_t filler, file* f);
folio* read_cache_folio_gfp(page_cache_mapping* m, unsigned long index, folio_filler_t filler, file* f, gfp_t gfp);
page* read_cache_page(page_cache_mapping* m, unsigned long index, folio_filler_t filler, file* f);
page* read_cache_page_gfp(page_cache_mapping* m, unsigned long index, gfp_t gfp);
void file_note_access(file* f);
long generic_perform_write(io_cb* cb, iov_iter* from);
long __generic_file_write_iter(io_cb* cb, iov_iter* from);
long generic_cache_write_iter(io_cb* cb, iov_iter* from);
long generic_file_direct_write(io_cb* cb, iov_iter* from);
size_t folio_copy_to_iter(folio* f, size_t offset, size_t bytes, iov_iter* i);

extern const vm_area_operations generic_file_vm_ops;
unsigned filemap_fault(fault_record* rec);
unsigned filemap_map_pages(fault_record* rec, unsigned long start_index, unsigned long end_index);
unsigned filemap_page_mkwrite(fault_record* rec);
int generic_file_mmap(file* f, vm_area_struct* area);
int generic_file_readonly_mmap(file* f, vm_area_struct* area);

// The areas that map a file (for unmapping on truncation).
void mapping_area_link(vm_area_struct* area);
void mapping_area_unlink(vm_area_struct* area);
void unmap_mapping_range(page_cache_mapping* m, s64 holebegin, s64 holelen, bool even_cows);
void mapping_drop_folio_maps(folio* f);

// ---- dirty state ----
bool folio_mark_dirty(folio* f);
bool filemap_dirty_folio(page_cache_mapping* m, folio* f);
bool noop_dirty_folio(page_cache_mapping* m, folio* f);
void __folio_cancel_dirty(folio* f);
void folio_mark_accessed(folio* f);

// ---- truncation and invalidation ----
void truncate_inode_pages_range(page_cache_mapping* m, s64 start, s64 end);
void truncate_inode_pages_final(page_cache_mapping* m);
void truncate_pagecache(inode* i, s64 new_size);
void truncate_pagecache_range(inode* i, s64 start, s64 end);
void pagecache_isize_extended(inode* i, s64 old_size, s64 new_size);
unsigned long invalidate_mapping_pages(page_cache_mapping* m, unsigned long start, unsigned long end);
unsigned long mapping_invalidate_clean(page_cache_mapping* m, unsigned long start, unsigned long end,
                                       unsigned long* failed);
int invalidate_inode_pages2_range(page_cache_mapping* m, unsigned long start, unsigned long end);
int invalidate_inode_pages2(page_cache_mapping* m);
int folio_unmap_and_drop(page_cache_mapping* m, folio* f, gfp_t gfp);
void folio_invalidate(folio* f, size_t offset, size_t length);
int generic_error_remove_folio(page_cache_mapping* m, folio* f);
int truncate_one_folio(page_cache_mapping* m, folio* f);
void truncate_folio_prepare(folio* f);
bool truncate_partial_folio(folio* f, s64 start, s64 end);
void folio_zero_segment_clean(folio* f, size_t from, size_t to);
long mapping_try_evict_folio(page_cache_mapping* m, folio* f);

void folio_account_cleaned(folio* f, page_cache_mapping* m);
void bdi_dropbehind_dirty_sub(page_cache_mapping* m, long pages);
void workingset_refault(folio* f, void* shadow);

long filemap_write_and_wait_range(page_cache_mapping* m, s64 start, s64 end);
int filemap_writeback_range(page_cache_mapping* m, s64 start, s64 end, int sync_mode, long* pages_io);
int filemap_fdatawrite_range(page_cache_mapping* m, s64 start, s64 end);
int filemap_fdatawrite(page_cache_mapping* m);
int filemap_start_writeback_range(page_cache_mapping* m, s64 start, s64 end);
int filemap_flush(page_cache_mapping* m);
int filemap_flush_nr(page_cache_mapping* m, long* pages_io);
void filemap_wait_range_writeback(page_cache_mapping* m, s64 start, s64 end);
int filemap_fdatawait_range(page_cache_mapping* m, s64 start, s64 end);
int filemap_wait_range_keep_errors(page_cache_mapping* m, s64 start, s64 end);
int filemap_fdatawait_keep_errors(page_cache_mapping* m);
int filemap_check_errors(page_cache_mapping* m);
int filemap_peek_errors(page_cache_mapping* m);
void __filemap_set_wb_err(page_cache_mapping* m, int err);
int file_check_and_advance_wb_err(file* f);
int file_wait_writeback_range(file* f, s64 start, s64 end);
int file_write_and_wait_range(file* f, s64 start, s64 end);
int filemap_invalidate_inode(inode* i, bool flush, s64 start, s64 end);
void balance_dirty_pages_ratelimited(page_cache_mapping* m);
void filemap_dontcache_kick_writeback(page_cache_mapping* m);
bool folio_writeback_clear(folio* f);
// Write-protects the folio in every shared mapping; the entries cleaned.
int folio_mkclean(folio* f);
int kiocb_drop_cached_range(io_cb* cb, size_t count);
void kiocb_invalidate_after_direct_write(io_cb* cb, size_t count);
int filemap_invalidate_pages(page_cache_mapping* m, s64 start, s64 end, bool nowait);
void dio_warn_stale_pagecache(file* f);
int filemap_gather_read_folios(io_cb* cb, size_t count, folio_batch* b, bool need_uptodate);
void invalidate_shadow_entries(page_cache_mapping* m, unsigned long first, unsigned long last);

// ---- readahead ----
// One readahead call: the file (or none), its mapping and window, the
// next index, the pages added and not yet handed to the file system, the
// pages of the folio handed out last, and the drop-behind and working-set
// notes.
struct readahead_request {
    file* f;
    page_cache_mapping* mapping;
    file_ra_state* ra;
    unsigned long index;
    unsigned long nr_pages;
    unsigned long batch_count;
    bool dropbehind;
    bool workingset;
};
// Open files marked for random access read only what is asked for.
#define FMODE_RANDOM_ACCESS 0x1000u
// The initializer is positional and follows the field order of readahead_request, so reordering
// the fields there means changing it here too. The file is dereferenced for its mapping and
// readahead state, so a request without a file has to be filled in by hand. It starts with no
// pages added and none handed out.
static inline readahead_request readahead_request_of(file* f, unsigned long index) {
    return readahead_request{f, f->mapping, file_ra(f), index, 0, 0, false, false};
}
void page_cache_sync_ra(readahead_request* rq, unsigned long count);
void page_cache_async_ra(readahead_request* rq, folio* fo, unsigned long count);
void readahead_window_read(readahead_request* rq, file_ra_state* ra);
void readahead_clamped(readahead_request* rq, unsigned long count, unsigned long lookahead);
void readahead_forced(readahead_request* rq, unsigned long count);
void readahead_fill_range(readahead_request* rq, unsigned long count, unsigned long lookahead);
void readahead_submit(readahead_request* rq);
folio* readahead_next_folio(readahead_request* rq);
void readahead_expand(readahead_request* rq, s64 new_start, size_t new_len);
unsigned long readahead_initial_size(unsigned long count, unsigned long max);
unsigned long readahead_next_size(unsigned long size, unsigned long max);
unsigned long readahead_max_pages(readahead_request* rq, unsigned long count);

// ---- reclaim's side ----
void folio_rotate_to_tail(folio* f);
void reclaim_writeback_throttle_note(folio* f);
bool folio_detach_from_mapping(page_cache_mapping* m, folio* f, bool reclaimed);
unsigned long mapping_release_unused_folio(page_cache_mapping* m, folio* f);
bool mapping_is_shmem(const page_cache_mapping* m);
// Keeps the list of shadow-only index nodes in step (mm/workingset.cpp);
// set on every index change of a page cache whose value entries are
// shadows (not shared memory's swap entries).
void workingset_node_update(xa_node* node);
// The callback is attached to the cursor, not to the mapping, so each new cursor needs this call
// before it changes the index. For shared memory the cursor is left as it was.
static inline void mapping_set_update(xa_cursor* xas, const page_cache_mapping* m) {
    if (!mapping_is_shmem(m)) xas_set_update(xas, workingset_node_update);
}

// Installs a read-only (or, for a write to a shared area, writable) entry
// for a cached page at addr under the fault's area: 1 installed (the
// caller's reference becomes the mapping's), 0 an entry was there, -1 no
// page table.
int fault_install_ptes(fault_record* rec, page* p, unsigned long addr);

// ---- shared-memory files (mm/shmem.cpp) ----
file* shmem_file_create(mount* mnt, const char* name, s64 size, unsigned long area_flags, unsigned inode_flags);
file* shmem_kernel_file_setup(const char* name, s64 size, unsigned long flags);
file* shmem_file_setup(const char* name, s64 size, unsigned long flags);
int shmem_zero_setup(vm_area_struct* a);
void shmem_init();

// ---- file access advice (mm/fadvise.cpp) ----
int generic_fadvise(file* f, s64 offset, s64 len, int advice);
int vfs_fadvise(file* f, s64 offset, s64 len, int advice);
int fadvise_by_fd(int fd, s64 offset, s64 len, int advice);

// ---- memfd (mm/memfd.cpp) ----
u32* memfd_seals_of(file* f);
int memfd_check_mmap(file* f, unsigned long* vm_flags);
long memfd_fcntl(file* f, unsigned cmd, unsigned long arg);

// ---- committed memory (mm/util.cpp) ----
struct mm_struct;
int vm_commit_charge(mm_struct* mm, long pages);
int __vm_enough_memory(mm_struct* mm, long pages, bool is_admin);
void vm_commit_uncharge(long pages);
// Returns pages charged to committed memory by areas now gone.
static inline void vm_unacct_pages(long pages) { vm_commit_uncharge(pages); }
unsigned long vm_commit_limit();
long vm_memory_committed();

// ---- LRU ----
enum lru_list { LRU_INACTIVE_ANON, LRU_ACTIVE_ANON, LRU_INACTIVE_FILE, LRU_ACTIVE_FILE, LRU_UNEVICTABLE, NR_LRU_LISTS };
#define MAX_NR_GENS 4
#define MAX_NR_TIERS 4
#define LRU_TYPES 2  // 0 anonymous, 1 file
#define LRU_ZONES 2
// Generational state in the folio's flag word: the access count (bits
// 26-27) and the generation slot plus one (bits 28-30).
#define LRU_REFS_SHIFT 26
// Two bits, so the stored count runs from 0 to 3. Together with the referenced flag,
// folio_lru_refs turns this into five levels, 0 to 4.
#define LRU_REFS_MASK 0x0c000000ul
#define LRU_GEN_SHIFT 28
// Three bits are needed because the field holds the slot plus one: 0 stands for no generation and
// 1 to 4 for the MAX_NR_GENS slots. Raising MAX_NR_GENS above 7 would overflow the field.
#define LRU_GEN_MASK 0x70000000ul
#define LRU_NODE_CONGESTED 1
// Holds two sets of lists side by side: the plain ones indexed by lru_list, and the generational
// ones below. lru_lock must be held while folios are placed on or taken off them through
// lru_place_locked and lru_remove_locked.
struct node_lru {
    spinlock_t lru_lock;
    list_head lists[NR_LRU_LISTS];
    unsigned long nr[NR_LRU_LISTS];
    unsigned long flags;
    unsigned long anon_cost, file_cost;
    long nonresident_age;
    unsigned long refaults[LRU_TYPES];  // activation counters at the last snapshot
    // Generations.
    u32 max_seq;
    // The newest generation number is shared by both types, while the oldest is kept for each, so
    // anonymous and file folios can have different spans of generations.
    u32 min_seq[LRU_TYPES];
    u32 birth[MAX_NR_GENS];
    // 4 generations by 2 types by 2 zones make 16 lists. gen_pages uses the same three indices, so
    // a count and its list are reached alike.
    list_head gen_lists[MAX_NR_GENS][LRU_TYPES][LRU_ZONES];
    int gen_pages[MAX_NR_GENS][LRU_TYPES][LRU_ZONES];
    // These tier tables are indexed by type first and then tier, whereas the generation arrays
    // above put the generation first and the type second. Swapped indices would still compile.
    u32 avg_refaulted[LRU_TYPES][MAX_NR_TIERS];
    u32 avg_total[LRU_TYPES][MAX_NR_TIERS];
    u32 protected_pages[LRU_TYPES][MAX_NR_TIERS];
    int evicted[LRU_TYPES][MAX_NR_TIERS];
    int refaulted[LRU_TYPES][MAX_NR_TIERS];
    u8 gen_enabled;
    bool ready;
};
extern node_lru node_lru_lists;
// The choice rests on the swap-backed flag, not on folio_test_anon. A folio that has a file
// mapping but is swap-backed therefore counts as type 0.
static inline int folio_lru_type(const folio* f) { return folio_test_swapbacked(f) ? 0 : 1; }
// Subtracting 1 undoes the stored offset: flags with 0x30000000 in the field give 3 - 1 = 2. An
// empty field gives -1, meaning no generation, so test for that before using the result as an
// index into gen_lists or gen_pages.
static inline int folio_lru_gen(const folio* f) {
    return (int)((READ_ONCE(f->page_.flags) & LRU_GEN_MASK) >> LRU_GEN_SHIFT) - 1;
}
// The referenced flag is the first level and the two-bit field adds to it: flag clear gives 0,
// flag set with an empty field gives 1, and flag set with 0x08000000 gives 2 + 1 = 3. The word is
// read twice, so without a lock the result is an estimate.
static inline int folio_lru_refs(const folio* f) {
    return folio_test_referenced(f) ? (int)((READ_ONCE(f->page_.flags) & LRU_REFS_MASK) >> LRU_REFS_SHIFT) + 1 : 0;
}
void node_lru_init(node_lru* lru);
void folio_add_lru(folio* f);
void folio_add_lru_for_vma(folio* f, vm_area_struct* area);
void folio_lru_del(folio* f);
void folio_activate_now(folio* f);
void folio_queue_deactivate_file(folio* f);
void folio_queue_deactivate(folio* f);
void folio_queue_lazyfree(folio* f);
bool lru_gen_forget_refs(folio* f);
void lru_batches_drain_cpu(int cpu);
void lru_flush_local_batches();
void lru_flush_all_batches();
void lru_flush_local_batches_zone(zone* z);
void lru_cost_note(node_lru* lru, bool file, unsigned long io, unsigned long rotated);
void lru_cost_note_refault(folio* f);
// Placement on the lists, with the LRU lock held.
void lru_place_locked(folio* f, bool to_tail, bool reclaiming);
void lru_remove_locked(folio* f);
// The generational lists (mm/vmscan_mglru.cpp).
bool gen_list_add_folio(node_lru* lru, folio* f, bool reclaiming = false);
// reclaiming has no default here, in contrast to gen_list_add_folio, so a removal has to state
// whether it is done for reclaim.
bool gen_list_del_folio(node_lru* lru, folio* f, bool reclaiming);
void gen_init_node_lru(node_lru* lru);
bool lru_gen_on();
// Working set (mm/workingset.cpp).
void workingset_activation(folio* f);
void workingset_age_nonresident(node_lru* lru, unsigned long pages);
void* workingset_eviction_value(folio* f);

// ---- the in-memory helpers' page-cache operations ----
int simple_page_write_begin(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void** fsdata);
// Second half of a write begun with simple_page_write_begin: f and fsdata are what that call
// stored through out and fsdata. copied can be smaller than len when the copy of the caller's data
// stopped early.
int simple_page_write_end(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f,
                     void* fsdata);
int simple_page_read(file* f, folio* fo);
