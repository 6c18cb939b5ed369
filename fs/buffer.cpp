// Buffer heads: a block of a block device (or of a file) cached in part
// of a page-cache folio; the ring of buffers over a folio, the per-CPU
// lookup cache, getting and reading blocks, one buffer as one bio, the
// completions, the buffer lock, dirtying, write-out and release.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/cpuhotplug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/irqflags.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/wait.h>
#include <orvex/writeback.h>

// Caches device and file blocks as buffer heads, linked in a ring over the folio that holds their
// bytes. A lookup tries the bh_lru array, then the ring of the folio in the device's mapping;
// bdev_getblk grows a ring when both miss. For I/O the submitter takes BS_LOCKED, bh_submit sends
// one bio, and the completion records the outcome in BS_UPTODATE and unlocks. A reference, the
// dirty bit or the lock bit keeps folio_release_buffers from freeing a ring. Locks nest in the
// order folio lock, bh_private_lock, mmb_lock.
#define CPUHP_FS_BUFF_DEAD 25
#define BH_LRU_SIZE 16

static kmem_cache* bh_cachep;
unsigned long max_buffer_heads;
static unsigned long buffer_heads_nr;
static unsigned long bh_ratelimit_count;
bool buffer_heads_over_limit;
// Guards attaching and detaching rings and the non-sleeping lookups (the
// mappings' private lock on this one-processor system).
static DEFINE_SPINLOCK(bh_private_lock);
static buffer_head* bh_lru[BH_LRU_SIZE];

// References left in the lookup cache would keep their buffers from being released, so the
// callback drops them.
static int buffer_exit_cpu_dead(unsigned) {
    bh_lru_invalidate_all();
    return 0;
}

void buffer_heads_init() {
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
    // The heads that fill a tenth of the pages buffers can live in (all
    // memory is directly mapped here).
    unsigned long pages = nr_free_pages() * 10 / 100;
    // The division is done per page, so a head that would straddle two pages is not counted:
    // 100000 free pages allow 10000 times the heads that fit in one.
    max_buffer_heads = pages * (PAGE_SIZE / sizeof(buffer_head));
    int ret = __cpuhp_setup_state(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", false, nullptr, buffer_exit_cpu_dead, false);
    WARN_ON(ret < 0);
}

// ---- records ----

static void recalc_bh_state() {
    // The limit is compared on one call in 4096, allocations and frees counted together, so
    // buffer_heads_over_limit can lag behind the real number.
    if (++bh_ratelimit_count < 4096) return;
    bh_ratelimit_count = 0;
    buffer_heads_over_limit = buffer_heads_nr > max_buffer_heads;
}

static buffer_head* alloc_buffer_head(gfp_t gfp) {
    auto* bh = (buffer_head*)kmem_cache_zalloc(bh_cachep, gfp);
    if (!bh) return nullptr;
    INIT_LIST_HEAD(&bh->b_meta_link);
    spin_lock_init(&bh->b_ring_lock);
    buffer_heads_nr++;
    recalc_bh_state();
    return bh;
}

static void free_buffer_head(buffer_head* bh) {
    // Freeing a head that is still linked would leave a metadata list pointing at freed memory;
    // bh_meta_unlink has to run first.
    BUG_ON(!list_empty(&bh->b_meta_link));
    kmem_cache_free(bh_cachep, bh);
    buffer_heads_nr--;
    recalc_bh_state();
}

static inline bool bh_test(const buffer_head* bh, unsigned long bit) { return READ_ONCE(bh->b_state) & bit; }
// Lock holders, completions and dirtiers change different bits of the same word, so each change is
// one atomic operation. A plain load and store could lose a bit set in between.
static inline void bh_set(buffer_head* bh, unsigned long bit) { __atomic_fetch_or(&bh->b_state, bit, __ATOMIC_SEQ_CST); }
static inline void bh_clear(buffer_head* bh, unsigned long bit) {
    __atomic_fetch_and(&bh->b_state, ~bit, __ATOMIC_SEQ_CST);
}
static inline bool bh_test_and_set(buffer_head* bh, unsigned long bit) {
    return __atomic_fetch_or(&bh->b_state, bit, __ATOMIC_SEQ_CST) & bit;
}
static inline bool bh_test_and_clear(buffer_head* bh, unsigned long bit) {
    return __atomic_fetch_and(&bh->b_state, ~bit, __ATOMIC_SEQ_CST) & bit;
}

buffer_head* folio_buffers(folio* f) {
    return folio_test_private(f) ? (buffer_head*)f->page_.private_ : nullptr;
}

static void folio_attach_ring(folio* f, buffer_head* head) {
    // The ring keeps its own folio reference, which folio_detach_ring drops. The pointer is stored
    // before the flag is set, because folio_buffers goes by the flag.
    folio_get(f);
    f->page_.private_ = (unsigned long)head;
    folio_set_private(f);
}

static void folio_detach_ring(folio* f) {
    folio_clear_private(f);
    f->page_.private_ = 0;
    folio_put(f);
}

// Builds the chain from the folio's end down, so the returned head covers offset 0: for 4096 bytes
// and size 1024 the offsets are 3072, 2048, 1024, 0. The chain ends in null; the caller closes it
// into a ring. If one allocation fails, the heads made so far are freed and null is returned.
buffer_head* bh_ring_alloc(folio* f, unsigned long size, gfp_t gfp) {
    buffer_head* head = nullptr;
    long offset = (long)folio_size(f);
    while ((offset -= (long)size) >= 0) {
        buffer_head* bh = alloc_buffer_head(gfp);
        if (!bh) {
            while (head) {
                buffer_head* next = head->b_ring_next;
                free_buffer_head(head);
                head = next;
            }
            return nullptr;
        }
        bh->b_ring_next = head;
        // An impossible block number until the buffer is mapped.
        bh->b_blocknr = ~0ull;
        bh->b_size = (u32)size;
        bh->b_host_folio = f;
        BUG_ON((size_t)offset >= folio_size(f));
        bh->b_bytes = (char*)folio_address(f) + offset;
        head = bh;
    }
    return head;
}

// ---- the lock ----

void __lock_buffer(buffer_head* bh) { wait_on_bit_lock(&bh->b_state, 2, TASK_UNINTERRUPTIBLE); }

bool bh_trylock(buffer_head* bh) { return !bh_test_and_set(bh, BS_LOCKED); }

void bh_lock(buffer_head* bh) {
    if (!bh_trylock(bh)) __lock_buffer(bh);
}

void unlock_buffer(buffer_head* bh) {
    bh_clear(bh, BS_LOCKED);
    // The wait and wake calls take a bit number where the other helpers take a mask, so 2 must
    // name the bit of BS_LOCKED. The bit is cleared first, as a waiter woken earlier would find it
    // set and sleep again.
    wake_up_bit(&bh->b_state, 2);
}

void __wait_on_buffer(buffer_head* bh) {
    if (bh_test(bh, BS_LOCKED)) wait_on_bit(&bh->b_state, 2, TASK_UNINTERRUPTIBLE);
}

// Returns 1 with the buffer unlocked when no read is needed, or 0 with the lock held for the
// caller's read. The second test catches a read that finished while this task waited for the lock.
int bh_uptodate_or_lock(buffer_head* bh) {
    if (bh_test(bh, BS_UPTODATE)) return 1;
    bh_lock(bh);
    if (bh_test(bh, BS_UPTODATE)) {
        unlock_buffer(bh);
        return 1;
    }
    return 0;
}

// ---- references and the lookup cache ----

void bh_get(buffer_head* bh) { atomic_inc(&bh->b_refs); }

// Dropping the last reference frees nothing; it merely allows folio_release_buffers to take the
// ring. A release too many is reported and leaves the count at 0.
void __brelse(buffer_head* bh) {
    if (atomic_read(&bh->b_refs)) {
        atomic_dec(&bh->b_refs);
        return;
    }
    WARN(1, "VFS: brelse: Trying to free free buffer\n");
}

void bh_release(buffer_head* bh) {
    if (bh) __brelse(bh);
}

static void bh_meta_unlink(buffer_head* bh);

// Gives up the pending write together with the caller's reference: the contents do not go out
// unless the buffer is dirtied again.
void __bforget(buffer_head* bh) {
    bh_clear(bh, BS_DIRTY);
    bh_meta_unlink(bh);
    __brelse(bh);
}

// Puts bh in front and shifts the others down until its old slot or the end is reached. With A, B,
// C cached, installing B gives B, A, C and returns early, as the cache already holds its
// reference. A new entry takes a reference, and whatever falls off the end loses its own.
static void bh_lru_install(buffer_head* bh) {
    preempt_guard pg;
    buffer_head* evictee = bh;
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head* tmp = bh_lru[i];
        bh_lru[i] = evictee;
        if (tmp == bh) return;
        evictee = tmp;
    }
    bh_get(bh);
    if (evictee && evictee != bh) __brelse(evictee);
}

static buffer_head* bh_lru_lookup(bdev* bd, u64 block, unsigned size) {
    preempt_guard pg;
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head* bh = bh_lru[i];
        if (bh && bh->b_blocknr == block && bh->b_device == bd && bh->b_size == size) {
            // The hit moves to the front and the entries before it slide down one slot. The
            // reference taken below is the caller's, in addition to the cache's.
            for (int k = i; k > 0; k--) bh_lru[k] = bh_lru[k - 1];
            bh_lru[0] = bh;
            bh_get(bh);
            return bh;
        }
    }
    return nullptr;
}

void bh_lru_invalidate_all() {
    // A task that shifts the cache while this one is preempted would leave
    // a slot emptied without its release.
    preempt_guard pg;
    for (auto& e : bh_lru) {
        if (e) __brelse(e);
        e = nullptr;
    }
}

// ---- lookup ----

static buffer_head* find_get_block_common(bdev* bd, u64 block, unsigned size, bool atomic) {
    page_cache_mapping* m = (page_cache_mapping*)bd->bd_mapping;
    inode* host = m->host;
    // The folio is found from the size asked for, as growing places it:
    // a size other than the device's block size does not loop for ever.
    unsigned long index = (unsigned long)((block * size) >> PAGE_SHIFT);
    folio* f = __filemap_get_folio(m, index, PCF_ACCESSED, 0);
    if (IS_ERR_OR_NULL(f)) return nullptr;
    buffer_head* ret = nullptr;
    // The non-sleeping lookup cannot wait for the folio lock, so bh_private_lock holds the ring in
    // place during the walk. The sleeping one uses the folio lock, which is also held where rings
    // are attached and released.
    if (atomic)
        spin_lock(&bh_private_lock);
    else
        folio_lock(f);
    buffer_head* head = folio_buffers(f);
    // A ring in migration counts as a miss. The non-sleeping lookup reports it silently, while
    // under the folio lock it is unexpected and draws a warning.
    if (head && !bh_test(head, BS_MIGRATING)) {
        buffer_head* bh = head;
        bool all_mapped = true;
        do {
            if (!bh_test(bh, BS_MAPPED))
                all_mapped = false;
            else if (bh->b_blocknr == block) {
                ret = bh;
                // Taken before the lock is dropped: from then on this reference is what keeps the
                // ring from being released.
                bh_get(bh);
                break;
            }
            bh = bh->b_ring_next;
        } while (bh != head);
        // When every buffer is mapped and none matches, the ring was probably built for another
        // block size, which is worth a message. An unmapped buffer makes the miss an ordinary one.
        if (!ret && all_mapped) {
            static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
            if (__ratelimit(&rs))
                printk(KERN_ERR "__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, "
                                "b_size=%zu, device %pg blocksize: %d\n",
                       (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state,
                       (size_t)head->b_size, bd, 1 << host->i_block_bits);
        }
    } else if (head && !atomic) {
        WARN(1, "buffer lookup of a migrating folio\n");
    }
    if (atomic)
        spin_unlock(&bh_private_lock);
    else
        folio_unlock(f);
    folio_put(f);
    return ret;
}

static buffer_head* lookup_cached(bdev* bd, u64 block, unsigned size, bool atomic) {
    // bh_lru is protected by disabling preemption alone, and the locks taken further down do not
    // disable interrupts either.
    BUG_ON(irqs_disabled());
    buffer_head* bh = bh_lru_lookup(bd, block, size);
    if (bh) {
        folio_mark_accessed(bh->b_host_folio);
        return bh;
    }
    bh = find_get_block_common(bd, block, size, atomic);
    if (bh) bh_lru_install(bh);
    return bh;
}

buffer_head* bh_lookup_cached(bdev* bd, u64 block, unsigned size) { return lookup_cached(bd, block, size, true); }
buffer_head* bh_lookup_cached_sleeping(bdev* bd, u64 block, unsigned size) {
    return lookup_cached(bd, block, size, false);
}

// ---- getting blocks ----

static u64 init_folio_buffers(folio* f, bdev* bd, unsigned size) {
    buffer_head* head = folio_buffers(f);
    buffer_head* bh = head;
    bool uptodate = folio_test_uptodate(f);
    // Folio index 3 with 1024-byte blocks starts at block 12288 / 1024 = 12. The shift below needs
    // size to be a power of two.
    u64 block = ((u64)folio_index(f) << PAGE_SHIFT) / size;
    u64 dev_size = bdev_nr_sectors(bd) << SECTOR_SHIFT;
    u64 end_block = dev_size ? dev_size >> __builtin_ctz(size) : ~0ull;
    do {
        if (!bh_test(bh, BS_MAPPED)) {
            bh->b_fs_private = nullptr;
            bh->b_device = bd;
            bh->b_blocknr = block;
            if (uptodate) bh_set(bh, BS_UPTODATE);
            // A block past the device's end gets its number but stays unmapped, so lookups pass
            // over it, and the returned end_block tells grow_buffers that it does not exist. A
            // device size of 0 sets no limit.
            if (block < end_block) bh_set(bh, BS_MAPPED);
        }
        block++;
        bh = bh->b_ring_next;
    } while (bh != head);
    return end_block;
}

// Gives the folio that covers the block a ring of this size. True means another lookup is worth
// trying, not that the buffer is certain to be there. False means the block is out of range or
// memory was short.
static bool grow_buffers(bdev* bd, u64 block, unsigned size, gfp_t gfp) {
    u64 pos;
    // The upper bound is the last page whose index fits in 32 bits: 0xFFFFFFFF000 >> 12 is
    // 0xFFFFFFFF. A larger position would be cut to the index of some other page.
    if (__builtin_mul_overflow(block, (u64)size, &pos) || (s64)pos < 0 || pos > 0xFFFFFFFF000ull) {
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
               (unsigned long long)block, bd);
        return false;
    }
    page_cache_mapping* m = (page_cache_mapping*)bd->bd_mapping;
    // The device mapping's mode adds what the cache may use, but a caller
    // that may not recurse into a file system or start I/O (the journal
    // thread, GFP_NOFS) keeps that restriction for the folio too.
    gfp_t mode = mapping_gfp_mask(m) | gfp;
    mode &= ~((__GFP_FS | __GFP_IO) & ~gfp);
    folio* f = __filemap_get_folio(m, (unsigned long)(pos >> PAGE_SHIFT), PCF_LOCK | PCF_ACCESSED | PCF_CREATE, mode);
    if (IS_ERR(f)) return false;
    u64 end_block = 0;
    buffer_head* bh = folio_buffers(f);
    if (bh) {
        if (bh->b_size == size) {
            end_block = init_folio_buffers(f, bd, size);
            goto unlock;
        }
        // A ring of another block size has to go first. If it is busy, ~0 makes the function
        // return true, and bdev_getblk tries again.
        if (!folio_release_buffers(f)) {
            end_block = ~0ull;
            goto unlock;
        }
    }
    bh = bh_ring_alloc(f, size, gfp);
    if (!bh) goto unlock;
    {
        spinlock_guard g(&bh_private_lock);
        // The chain is closed before it is attached, since walkers stop only when they meet the
        // head again; under the lock a non-sleeping lookup sees no ring or a complete one.
        buffer_head* tail = bh;
        while (tail->b_ring_next) tail = tail->b_ring_next;
        tail->b_ring_next = bh;
        folio_attach_ring(f, bh);
        end_block = init_folio_buffers(f, bd, size);
    }
unlock:
    folio_unlock(f);
    folio_put(f);
    return block < end_block;
}

// Returns the block's buffer with a reference for the caller, or null. The contents need not have
// been read, so BS_UPTODATE must be tested before use.
buffer_head* bdev_getblk(bdev* bd, u64 block, unsigned size, gfp_t gfp) {
    buffer_head* bh = gfpflags_allow_blocking(gfp) ? bh_lookup_cached_sleeping(bd, block, size)
                                                   : bh_lookup_cached(bd, block, size);
    if (bh) return bh;
    unsigned lbs = bdev_logical_block_size(bd);
    if (size % lbs) {
        WARN_ON_ONCE(1);
        printk(KERN_ERR "getblk(): block size %d not aligned to logical block size %d\n", (int)size, (int)lbs);
        return nullptr;
    }
    // The new ring can be released or replaced between growing and looking up, so both repeat
    // until the buffer is found or growing fails.
    for (;;) {
        if (!grow_buffers(bd, block, size, gfp)) return nullptr;
        bh = gfpflags_allow_blocking(gfp) ? bh_lookup_cached_sleeping(bd, block, size)
                                          : bh_lookup_cached(bd, block, size);
        if (bh) return bh;
    }
}

// ---- submission and completion ----

// One limiter for every buffer's I/O error report (the ktests restart it).
DEFINE_RATELIMIT_STATE(buffer_io_error_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static void buffer_io_error(buffer_head* bh, const char* msg) {
    if (bh_test(bh, BS_QUIET)) return;
    if (__ratelimit(&buffer_io_error_ratelimit))
        printk(KERN_ERR "Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_device,
               (unsigned long long)bh->b_blocknr, msg);
}

// The shared first step of the completions. The bio is given up here, so its flags and status are
// read before bio_put and callers must not touch it afterwards.
static buffer_head* bh_bio_end_io(bio* b, bool* ok) {
    auto* bh = (buffer_head*)b->bi_private;
    if (bio_flagged(b, BIO_QUIET)) bh_set(bh, BS_QUIET);
    *ok = !b->bi_status;
    bio_put(b);
    return bh;
}

// A write error of a mapping: its write-back error sequence and its super
// block's, and the error flag (ENOSPC for -28, EIO otherwise).
void mapping_record_error(page_cache_mapping* m, int err) {
    // Accepts a null mapping, as a folio may have lost its mapping by the time the write fails.
    if (!m || !err) return;
    __filemap_set_wb_err(m, err);
    mapping_set_flag(m, err == -ENOSPC ? AS_ENOSPC : AS_EIO);
}

static void bh_mark_write_io_error(buffer_head* bh) {
    bh_set(bh, BS_WRITE_EIO);
    mapping_record_error(folio_mapping(bh->b_host_folio), -EIO);
    // The inode that owns the buffer as metadata hears of it at fsync.
    if (mmb* owner = READ_ONCE(bh->b_meta_owner)) mapping_record_error(owner->error_mapping, -EIO);
}

void bh_end_read_sync(bio* b) {
    bool ok;
    buffer_head* bh = bh_bio_end_io(b, &ok);
    if (ok)
        bh_set(bh, BS_UPTODATE);
    else
        bh_clear(bh, BS_UPTODATE);
    // The unlock comes last: it wakes the waiter in __bh_read, which takes BS_UPTODATE as the
    // result of the read.
    unlock_buffer(bh);
}

void bh_end_write_sync(bio* b) {
    bool ok;
    buffer_head* bh = bh_bio_end_io(b, &ok);
    if (ok) {
        bh_set(bh, BS_UPTODATE);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        bh_mark_write_io_error(bh);
        // Waiters such as __sync_dirty_buffer learn of the failure from this bit, so it goes off
        // although the bytes in memory are unchanged.
        bh_clear(bh, BS_UPTODATE);
    }
    unlock_buffer(bh);
}

void bh_end_async_write(bio* b) {
    bool ok;
    buffer_head* bh = bh_bio_end_io(b, &ok);
    BUG_ON(!bh_test(bh, BS_ASYNC_WRITE));
    if (ok) {
        bh_set(bh, BS_UPTODATE);
    } else {
        buffer_io_error(bh, ", lost async page write");
        bh_mark_write_io_error(bh);
        bh_clear(bh, BS_UPTODATE);
    }
    folio* f = bh->b_host_folio;
    buffer_head* first = folio_buffers(f);
    bool done = true;
    {
        // All completions of a folio meet on the first buffer's lock. Clearing the mark and
        // scanning for others under it ensures that exactly one finds none left and ends the
        // write-back. With two buffers, the first to finish sees the other's mark and leaves done
        // false.
        spinlock_irqsave_guard g(&first->b_ring_lock);
        bh_clear(bh, BS_ASYNC_WRITE);
        unlock_buffer(bh);
        for (buffer_head* t = bh->b_ring_next; t != bh; t = t->b_ring_next) {
            if (bh_test(t, BS_ASYNC_WRITE)) {
                BUG_ON(!bh_test(t, BS_LOCKED));
                done = false;
                break;
            }
        }
    }
    if (done) folio_end_writeback(f);
}

void bh_end_async_read(bio* b) {
    bool ok;
    buffer_head* bh = bh_bio_end_io(b, &ok);
    BUG_ON(!bh_test(bh, BS_ASYNC_READ));
    if (ok) {
        bh_set(bh, BS_UPTODATE);
    } else {
        bh_clear(bh, BS_UPTODATE);
        buffer_io_error(bh, ", async page read");
    }
    folio* f = bh->b_host_folio;
    buffer_head* first = folio_buffers(f);
    bool all_uptodate = true, done = true;
    {
        spinlock_irqsave_guard g(&first->b_ring_lock);
        bh_clear(bh, BS_ASYNC_READ);
        unlock_buffer(bh);
        buffer_head* t = bh;
        // Starts with this buffer, whose own read may have failed. The scan may stop early at a
        // read in flight, because the last completion goes round the whole ring and alone uses
        // all_uptodate.
        do {
            if (!bh_test(t, BS_UPTODATE)) all_uptodate = false;
            if (bh_test(t, BS_ASYNC_READ)) {
                BUG_ON(!bh_test(t, BS_LOCKED));
                done = false;
                break;
            }
            t = t->b_ring_next;
        } while (t != bh);
    }
    if (done) folio_end_read(f, all_uptodate);
}

// Needs a locked, mapped buffer whose disk block holds valid data or is being written. The lock
// passes to end_io, which has to release it, so a submitter must not unlock after this call.
void bh_submit(buffer_head* bh, u32 opf, bio_end_io_t* end_io) {
    BUG_ON(!bh_test(bh, BS_LOCKED));
    BUG_ON(!bh_test(bh, BS_MAPPED));
    BUG_ON(bh_test(bh, BS_DELAYED));
    BUG_ON(bh_test(bh, BS_UNWRITTEN));
    // The error mark of an earlier write is dropped when a buffer that has been submitted before
    // is written again.
    if (bh_test_and_set(bh, BS_SUBMITTED) && req_op(opf) == REQ_OP_WRITE) bh_clear(bh, BS_WRITE_EIO);
    if (bh_test(bh, BS_META)) opf |= REQ_META;
    if (bh_test(bh, BS_PRIO)) opf |= 0x2000u;
    bio* b = bio_alloc(bh->b_device, 1, opf, GFP_NOIO);
    // Blocks become 512-byte sectors: block 100 of 4096 bytes starts at sector 100 * 8 = 800.
    b->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> SECTOR_SHIFT);
    folio* f = bh->b_host_folio;
    size_t off = (size_t)(bh->b_bytes - (char*)folio_address(f)) % folio_size(f);
    bio_add_folio_nofail(b, f, bh->b_size, off);
    b->bi_end_io = end_io;
    b->bi_private = bh;
    bio_trim_at_device_end(b);
    submit_bio(b);
}

// Expects the buffer locked and leaves the unlocking to the completion. Without wait it returns 0
// as soon as the read is submitted, and the lock bit then keeps the ring from being released until
// the read ends.
int __bh_read(buffer_head* bh, u32 opf, bool wait) {
    BUG_ON(!bh_test(bh, BS_LOCKED));
    bh_get(bh);
    bh_submit(bh, REQ_OP_READ | opf, bh_end_read_sync);
    int ret = 0;
    if (wait) {
        __wait_on_buffer(bh);
        if (!bh_test(bh, BS_UPTODATE)) ret = -EIO;
    }
    __brelse(bh);
    return ret;
}

void __bh_read_batch(int nr, buffer_head* bhs[], u32 opf, bool force_lock) {
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (bh_test(bh, BS_UPTODATE)) continue;
        // Without force_lock a buffer someone else has locked is skipped, so the caller cannot
        // assume that each one has been read.
        if (force_lock)
            bh_lock(bh);
        else if (!bh_trylock(bh))
            continue;
        // Tested again under the lock, since the previous holder may just have finished reading
        // it.
        if (bh_test(bh, BS_UPTODATE)) {
            unlock_buffer(bh);
            continue;
        }
        bh_get(bh);
        bh_submit(bh, REQ_OP_READ | opf, bh_end_read_sync);
        __brelse(bh);
    }
}

// Returns a buffer with valid contents and a reference, or null when the block cannot be had or
// its read fails; the reference is dropped in that case.
buffer_head* __bread_gfp(bdev* bd, u64 block, unsigned size, gfp_t gfp) {
    buffer_head* bh = bdev_getblk(bd, block, size, gfp | __GFP_NOFAIL);
    if (!bh || bh_test(bh, BS_UPTODATE)) return bh;
    bh_lock(bh);
    if (bh_test(bh, BS_UPTODATE)) {
        unlock_buffer(bh);
        return bh;
    }
    if (__bh_read(bh, 0, true)) {
        __brelse(bh);
        return nullptr;
    }
    return bh;
}

void __breadahead(bdev* bd, u64 block, unsigned size) {
    // Read-ahead is a hint: it neither waits for memory nor for a locked buffer, and it reports
    // nothing.
    buffer_head* bh = bdev_getblk(bd, block, size, GFP_NOWAIT | __GFP_NOWARN);
    if (!bh) return;
    if (!bh_test(bh, BS_UPTODATE) && bh_trylock(bh)) {
        if (bh_test(bh, BS_UPTODATE))
            unlock_buffer(bh);
        else
            __bh_read(bh, REQ_RAHEAD, false);
    }
    __brelse(bh);
}

// ---- dirtying and write-out ----

void mark_buffer_dirty(buffer_head* bh) {
    WARN_ON_ONCE(!bh_test(bh, BS_UPTODATE));
    // A cheap test first, as a buffer is often dirtied repeatedly. Whoever sets the bit carries it
    // up to the folio, the mapping and the inode, where write-back looks for work.
    if (bh_test(bh, BS_DIRTY)) return;
    if (!bh_test_and_set(bh, BS_DIRTY)) {
        folio* f = bh->b_host_folio;
        if (!folio_test_dirty(f)) {
            page_cache_mapping* m = folio_mapping(f);
            if (m) {
                folio_set_dirty(f);
                folio_mark_dirty_in_mapping(m, f, false);
                __mark_inode_dirty(m->host, INODE_DIRTY_PAGES);
            } else {
                folio_set_dirty(f);
            }
        }
    }
}

// Dirties the whole folio, so every buffer becomes dirty. The lock keeps the ring from being
// attached or released between marking the buffers and marking the folio. Returns whether the
// folio was clean before.
bool block_dirty_folio(page_cache_mapping* m, folio* f) {
    bool newly_dirty;
    {
        spinlock_guard g(&bh_private_lock);
        if (buffer_head* head = folio_buffers(f)) {
            buffer_head* bh = head;
            do {
                bh_set(bh, BS_DIRTY);
                bh = bh->b_ring_next;
            } while (bh != head);
        }
        newly_dirty = !folio_test_dirty(f);
        folio_set_dirty(f);
    }
    if (newly_dirty) {
        folio_mark_dirty_in_mapping(m, f, true);
        __mark_inode_dirty(m->host, INODE_DIRTY_PAGES);
    }
    return newly_dirty;
}

// Starts the write and returns without waiting for it. The lock is waited for first, so a write
// already in flight ends before the newer contents go out.
void write_dirty_buffer(buffer_head* bh, u32 opf) {
    bh_lock(bh);
    // The dirty bit is cleared before submission, so that a store made during the write marks the
    // buffer dirty again.
    if (!bh_test_and_clear(bh, BS_DIRTY)) {
        unlock_buffer(bh);
        return;
    }
    bh_get(bh);
    bh_submit(bh, REQ_OP_WRITE | opf, bh_end_write_sync);
    __brelse(bh);
}

// Writes the buffer if it is dirty and waits for the result. A clean buffer gives 0 after the lock
// has been waited for. The caller must hold a reference.
int __sync_dirty_buffer(buffer_head* bh, u32 opf) {
    WARN_ON(atomic_read(&bh->b_refs) < 1);
    bh_lock(bh);
    if (bh_test_and_clear(bh, BS_DIRTY)) {
        if (!bh_test(bh, BS_MAPPED)) {
            unlock_buffer(bh);
            return -EIO;
        }
        bh_get(bh);
        bh_submit(bh, REQ_OP_WRITE | opf, bh_end_write_sync);
        __wait_on_buffer(bh);
        int ret = bh_test(bh, BS_UPTODATE) ? 0 : -EIO;
        __brelse(bh);
        return ret;
    }
    unlock_buffer(bh);
    return 0;
}

int sync_dirty_buffer(buffer_head* bh) { return __sync_dirty_buffer(bh, REQ_SYNC); }

// ---- writing a folio back through its buffers ----

// Only the dirty buffers of the folio go out, each as its own bio: a clean
// buffer may hold contents that must not reach the disk yet (a journal's
// running transaction) or that were never read.
static int block_write_folio_buffers(inode* host, folio* f, block_map_callback cb, wb_control* wbc) {
    // Enters with the folio locked and returns with it unlocked. Three passes go round the ring:
    // give blocks to dirty buffers, lock and mark what is to be written, then submit.
    u32 opf = REQ_OP_WRITE;
    if (wbc->sync_mode == WB_SYNC_ALL)
        opf |= REQ_SYNC;
    else if (wbc->periodic || wbc->background)
        opf |= 0x100000u;
    buffer_head* head = folio_get_or_create_buffers(f, host, BS_DIRTY | BS_UPTODATE);
    unsigned size = head->b_size;
    s64 isize = i_size_read(host);
    u64 last = isize > 0 ? (u64)(isize - 1) / size : 0;
    u64 block = (u64)folio_pos(f) / size;
    int err = 0;
    buffer_head* bh = head;
    do {
        // Blocks past the end of the file may have been dirtied through a mapping and are not
        // written. With 5000 bytes and 1024-byte blocks last is 4999 / 1024 = 4.
        if (isize <= 0 || block > last) {
            bh_clear(bh, BS_DIRTY);
            bh_set(bh, BS_UPTODATE);
        } else if ((!bh_test(bh, BS_MAPPED) || bh_test(bh, BS_DELAYED)) && bh_test(bh, BS_DIRTY)) {
            WARN_ON(bh->b_size != size);
            err = cb ? cb(host, block, bh, 1) : -EIO;
            if (err) break;
            bh_clear(bh, BS_DELAYED);
            // A freshly allocated block may still be cached under the device with old contents,
            // whose write would overwrite the file's data.
            if (bh_test_and_clear(bh, BS_NEW)) clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1);
        }
        block++;
        bh = bh->b_ring_next;
    } while (bh != head);
    bh = head;
    do {
        bool mark;
        if (err) {
            // After a mapping error the buffers that are dirty and have a disk block still go out.
            // The others lose their dirty bit, and the error is recorded in the mapping below.
            mark = bh_test(bh, BS_MAPPED) && bh_test(bh, BS_DIRTY) && !bh_test(bh, BS_DELAYED);
            if (mark)
                bh_lock(bh);
            else
                bh_clear(bh, BS_DIRTY);
        } else {
            mark = bh_test(bh, BS_MAPPED);
            if (mark) {
                if (wbc->sync_mode != WB_SYNC_NONE) {
                    bh_lock(bh);
                } else if (!bh_trylock(bh)) {
                    // Background write-back does not wait for a locked buffer; the folio is
                    // dirtied again so that a later pass picks it up.
                    folio_redirty_for_writepage(wbc, f);
                    mark = false;
                }
            }
        }
        if (mark) {
            // A dirty buffer keeps its lock until bh_end_async_write; a clean one gives it back
            // here.
            if (bh_test_and_clear(bh, BS_DIRTY))
                bh_set(bh, BS_ASYNC_WRITE);
            else
                unlock_buffer(bh);
        }
        bh = bh->b_ring_next;
    } while (bh != head);
    if (err) mapping_record_error(folio_mapping(f), err);
    BUG_ON(folio_test_writeback(f));
    // Comes after every mark is set and before the first submission: a completion may run at once,
    // and it ends the write-back when it finds no marks left.
    folio_start_writeback(f);
    bool submitted = false;
    bh = head;
    do {
        buffer_head* next = bh->b_ring_next;
        if (bh_test(bh, BS_ASYNC_WRITE)) {
            bh_submit(bh, opf, bh_end_async_write);
            submitted = true;
        }
        bh = next;
    } while (bh != head);
    folio_unlock(f);
    // With no bio there is no completion to end the write-back.
    if (!submitted) folio_end_writeback(f);
    return err;
}

int block_write_folio(folio* f, wb_control* wbc, block_map_callback cb) {
    inode* host = folio_mapping(f)->host;
    s64 isize = i_size_read(host);
    s64 pos = folio_pos(f);
    if (pos >= isize) {
        folio_unlock(f);
        return 0;
    }
    // The part behind the end of the file is zeroed so that stray stores do not reach the disk:
    // with 5000 bytes, the folio at 4096 is cleared from offset 904.
    if (pos + (s64)folio_size(f) > isize) folio_zero_segment_clean(f, (size_t)(isize - pos), folio_size(f));
    return block_write_folio_buffers(host, f, cb, wbc);
}

// ---- metadata lists and freeing ----

static DEFINE_SPINLOCK(mmb_lock);

static void bh_meta_unlink(buffer_head* bh) {
    // An early way out without the lock. If someone else unlinks the buffer in between,
    // list_del_init on an already emptied link does no harm.
    if (!READ_ONCE(bh->b_meta_owner)) return;
    spinlock_guard g(&mmb_lock);
    list_del_init(&bh->b_meta_link);
    bh->b_meta_owner = nullptr;
}

// Frees the folio's ring and returns true, or returns false and leaves it alone when write-back
// runs or a buffer is in use. The folio must be locked.
bool folio_release_buffers(folio* f) {
    BUG_ON(!folio_test_locked(f));
    if (folio_test_writeback(f)) return false;
    buffer_head* head = folio_buffers(f);
    if (!head) {
        WARN_ON_ONCE(1);
        return true;
    }
    {
        spinlock_guard g(&bh_private_lock);
        buffer_head* bh = head;
        do {
            // Each buffer is checked before the first is unlinked. The lock keeps a non-sleeping
            // lookup from taking a reference between this check and the detach.
            if (atomic_read(&bh->b_refs) || bh_test(bh, BS_DIRTY) || bh_test(bh, BS_LOCKED)) return false;
            bh = bh->b_ring_next;
        } while (bh != head);
        bh = head;
        do {
            bh_meta_unlink(bh);
            bh = bh->b_ring_next;
        } while (bh != head);
        folio_detach_ring(f);
        // The buffers were all found clean above, so a dirty flag left on the folio has nothing to
        // write.
        if (folio_test_dirty(f)) __folio_cancel_dirty(f);
    }
    buffer_head* bh = head;
    do {
        buffer_head* next = bh->b_ring_next;
        free_buffer_head(bh);
        bh = next;
    } while (bh != head);
    return true;
}

// Cancels pending writes of these blocks in the device's own cache and waits for those in flight,
// so that they cannot land on top of data the blocks' new owner writes.
void clean_bdev_aliases(bdev* bd, u64 block, u64 count) {
    page_cache_mapping* m = (page_cache_mapping*)bd->bd_mapping;
    unsigned bits = m->host->i_block_bits;
    u64 end = block + count;
    for (u64 b = block; b < end;) {
        unsigned long index = (unsigned long)((b << bits) >> PAGE_SHIFT);
        folio* f = __filemap_get_folio(m, index, 0, 0);
        if (IS_ERR_OR_NULL(f)) {
            // Continues with the first block of the next page: with 1024-byte blocks, block 5 lies
            // in page 1, and the next step begins at 8.
            b = (((u64)(index + 1)) << PAGE_SHIFT) >> bits;
            continue;
        }
        folio_lock(f);
        if (buffer_head* head = folio_buffers(f)) {
            buffer_head* bh = head;
            do {
                if (bh_test(bh, BS_MAPPED) && bh->b_blocknr >= block && bh->b_blocknr < end) {
                    bh_clear(bh, BS_DIRTY);
                    __wait_on_buffer(bh);
                    bh_clear(bh, BS_SUBMITTED);
                }
                bh = bh->b_ring_next;
            } while (bh != head);
        }
        folio_unlock(f);
        folio_put(f);
        b = (((u64)(index + 1)) << PAGE_SHIFT) >> bits;
    }
}

// Starts the write of the following block when it is cached and dirty; the caller's block itself
// is not touched.
void bh_write_boundary_block(bdev* bd, u64 block, unsigned size) {
    buffer_head* bh = bh_lookup_cached_sleeping(bd, block + 1, size);
    if (bh) {
        if (bh_test(bh, BS_DIRTY)) write_dirty_buffer(bh, 0);
        __brelse(bh);
    }
}

// ---- buffers of file folios ----

// Every block of the folio has a disk block.
#define PG_mappedtodisk PG_owner_2

// Builds, closes and attaches a ring for a folio that has none. The new buffers take over the
// folio's dirty and up-to-date state under bh_private_lock, so that a concurrent block_dirty_folio
// is not missed.
buffer_head* block_prepare_folio_range(folio* f, unsigned long blocksize, unsigned long b_state) {
    buffer_head* head = bh_ring_alloc(f, blocksize, GFP_NOFS | __GFP_NOFAIL);
    buffer_head* tail = head;
    for (;;) {
        tail->b_state |= b_state;
        if (!tail->b_ring_next) break;
        tail = tail->b_ring_next;
    }
    tail->b_ring_next = head;
    spinlock_guard g(&bh_private_lock);
    if (folio_test_uptodate(f) || folio_test_dirty(f)) {
        buffer_head* bh = head;
        do {
            if (folio_test_dirty(f)) bh_set(bh, BS_DIRTY);
            if (folio_test_uptodate(f)) bh_set(bh, BS_UPTODATE);
            bh = bh->b_ring_next;
        } while (bh != head);
    }
    folio_attach_ring(f, head);
    return head;
}

buffer_head* folio_get_or_create_buffers(folio* f, inode* i, unsigned long b_state) {
    BUG_ON(!folio_test_locked(f));
    buffer_head* head = folio_buffers(f);
    // b_state matters for a new ring only; an existing one keeps its bits.
    if (!head) head = block_prepare_folio_range(f, 1ul << i->i_block_bits, b_state);
    return head;
}

static void warn_size_mismatch(const buffer_head* bh, unsigned size, const char* where) {
    if (bh->b_size != size) WARN(1, "%s: buffer of %u bytes, block size %u\n", where, bh->b_size, size);
}

// Fills a locked folio and arranges for its unlocking, here or in the last completion. Errors show
// as a folio that is not up to date, while the return value stays 0.
int block_read_folio_buffers(folio* f, block_map_callback cb) {
    inode* i = folio_mapping(f)->host;
    buffer_head* head = folio_get_or_create_buffers(f, i, 0);
    unsigned bs = head->b_size, bbits = i->i_block_bits;
    u64 iblock = (u64)folio_pos(f) >> bbits;
    // Counts the blocks the file reaches into: 5000 bytes with 1024-byte blocks give 6023 >> 10 =
    // 5, so blocks 0 to 4 are looked up.
    u64 lblock = (u64)(i_size_read(i) + bs - 1) >> bbits;
    bool fully_mapped = true, failed = false;
    buffer_head* held = nullptr;
    buffer_head* bh = head;
    do {
        buffer_head* cur = bh;
        u64 block = iblock++;
        // Advanced at once, because continue jumps straight to the loop test.
        bh = bh->b_ring_next;
        if (bh_test(cur, BS_UPTODATE)) continue;
        if (!bh_test(cur, BS_MAPPED)) {
            int err = 0;
            fully_mapped = false;
            if (block < lblock) {
                warn_size_mismatch(cur, bs, "block_read_folio_buffers");
                err = cb(i, block, cur, 0);
                if (err) failed = true;
            }
            if (!bh_test(cur, BS_MAPPED)) {
                // Holes and blocks past the end read as zeroes. After a mapping error the bytes
                // are zeroed too, but the buffer is not marked up to date, so the folio does not
                // pass as read.
                memset(cur->b_bytes, 0, bs);
                folio_clear_dcache_clean(f);
                if (!err) bh_set(cur, BS_UPTODATE);
                continue;
            }
            if (bh_test(cur, BS_UPTODATE)) continue;
        }
        bh_lock(cur);
        if (bh_test(cur, BS_UPTODATE)) {
            unlock_buffer(cur);
            continue;
        }
        bh_set(cur, BS_ASYNC_READ);
        // One buffer is held back so the folio cannot complete before
        // every buffer of it is marked.
        if (held) bh_submit(held, REQ_OP_READ, bh_end_async_read);
        held = cur;
    } while (bh != head);
    if (fully_mapped) folio_set_flag(f, PG_mappedtodisk);
    // With nothing to read the folio is finished here. Otherwise submitting the held buffer allows
    // the last completion to finish it.
    if (held)
        bh_submit(held, REQ_OP_READ, bh_end_async_read);
    else
        folio_end_read(f, !failed);
    return 0;
}

// Maps a buffer from an extent of the iomap walk (its buffer-head mode).
static int bh_map_from_extent(inode* i, u64 block, buffer_head* bh, const iomap_extent* map) {
    s64 offset = (s64)(block << i->i_block_bits);
    bh->b_device = map->device;
    if (offset >= map->offset + (s64)map->length) return -EIO;
    switch (map->type) {
    case MAP_HOLE:
        // A hole gives no disk block and the buffer stays unmapped; BS_NEW has the bytes around
        // the copy zeroed instead of read.
        if (!bh_test(bh, BS_UPTODATE) || offset >= i_size_read(i)) bh_set(bh, BS_NEW);
        return 0;
    case MAP_DELALLOC:
        if (!bh_test(bh, BS_UPTODATE) || offset >= i_size_read(i)) bh_set(bh, BS_NEW);
        // Space is promised but no block chosen yet. BS_DELAYED makes write-out ask for one, and
        // bh_submit refuses the buffer until then.
        bh_set(bh, BS_UPTODATE | BS_MAPPED | BS_DELAYED);
        return 0;
    case MAP_UNWRITTEN:
        // The disk block exists but its contents do not count, so the buffer is treated as new and
        // then mapped like any other.
        bh_set(bh, BS_NEW | BS_UNWRITTEN);
        [[fallthrough]];
    case MAP_MAPPED:
        if ((map->flags & MAP_F_NEW) || offset >= i_size_read(i)) {
            if (S_ISBLK(i->i_mode)) return -EIO;
            bh_set(bh, BS_NEW);
        }
        // With addr 1048576, extent offset 8192, file offset 12288 and 4096-byte blocks: (1048576
        // + 4096) >> 12 = 257.
        bh->b_blocknr = (map->addr + (u64)(offset - map->offset)) >> i->i_block_bits;
        bh_set(bh, BS_MAPPED);
        return 0;
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

// Finishes new buffers that the writer did not fill. Their disk blocks may hold old contents, so
// the part inside [from, to) is zeroed and the buffer dirtied; block_write_begin_common has
// already zeroed what lies outside the range.
void bh_zero_new_in_range(folio* f, size_t from, size_t to) {
    BUG_ON(!folio_test_locked(f));
    buffer_head* head = folio_buffers(f);
    if (!head) return;
    size_t start = 0;
    buffer_head* bh = head;
    do {
        size_t end = start + bh->b_size;
        if (bh_test(bh, BS_NEW) && end > from && start < to) {
            if (!folio_test_uptodate(f)) {
                size_t a = max(start, from), b = min(end, to);
                memset((char*)folio_address(f) + a, 0, b - a);
                folio_clear_dcache_clean(f);
                bh_set(bh, BS_UPTODATE);
            }
            bh_clear(bh, BS_NEW);
            mark_buffer_dirty(bh);
        }
        start = end;
        bh = bh->b_ring_next;
    } while (bh != head && start < to);
}

// Readies the buffers under a copy: maps them through cb or from map, exactly one of which is
// given, and reads old bytes the copy will not replace. BS_NEW stays set on fresh blocks until
// block_commit_write or bh_zero_new_in_range finishes them.
int block_write_begin_common(folio* f, s64 pos, unsigned len, block_map_callback cb, const iomap_extent* map) {
    inode* i = folio_mapping(f)->host;
    size_t from = (size_t)(pos & (s64)(folio_size(f) - 1)), to = from + len;
    BUG_ON(!folio_test_locked(f));
    BUG_ON(to > folio_size(f));
    BUG_ON((cb != nullptr) == (map != nullptr));
    buffer_head* head = folio_get_or_create_buffers(f, i, 0);
    unsigned bs = head->b_size;
    u64 block = (u64)folio_pos(f) >> i->i_block_bits;
    // One slot for each block of a page at the smallest size, 512 bytes.
    buffer_head* wait[PAGE_SIZE / 512];
    int nr_wait = 0, err = 0;
    size_t start = 0;
    buffer_head* bh = head;
    do {
        size_t end = start + bs;
        buffer_head* cur = bh;
        bh = bh->b_ring_next;
        if (end <= from || start >= to) {
            if (folio_test_uptodate(f)) bh_set(cur, BS_UPTODATE);
            goto next;
        }
        bh_clear(cur, BS_NEW);
        if (!bh_test(cur, BS_MAPPED)) {
            warn_size_mismatch(cur, bs, "block_write_begin_common");
            err = cb ? cb(i, block, cur, 1) : bh_map_from_extent(i, block, cur, map);
            if (err) break;
            if (bh_test(cur, BS_NEW)) {
                clean_bdev_aliases(cur->b_device, cur->b_blocknr, 1);
                if (folio_test_uptodate(f)) {
                    bh_clear(cur, BS_NEW);
                    bh_set(cur, BS_UPTODATE);
                    mark_buffer_dirty(cur);
                    goto next;
                }
                // A new block has nothing worth reading, so the bytes on either side of the copy
                // are zeroed instead.
                if (end > to) memset(cur->b_bytes + (to - start), 0, end - to);
                if (start < from) memset(cur->b_bytes, 0, from - start);
                folio_clear_dcache_clean(f);
                goto next;
            }
        }
        if (folio_test_uptodate(f)) {
            bh_set(cur, BS_UPTODATE);
            goto next;
        }
        // Only a partly overwritten block needs its old contents. For a copy from 1024 to 2100
        // with 1024-byte blocks, the block at 1024 is not read and the one at 2048 is.
        if (!bh_test(cur, BS_UPTODATE) && !bh_test(cur, BS_DELAYED) && !bh_test(cur, BS_UNWRITTEN) &&
            (start < from || end > to)) {
            if (!bh_uptodate_or_lock(cur)) __bh_read(cur, 0, false);
            wait[nr_wait++] = cur;
        }
    next:
        block++;
        start = end;
    } while (bh != head);
    // Runs after a mapping error as well, since a read still in flight would write into the folio
    // after the zeroing below.
    while (nr_wait-- > 0) {
        __wait_on_buffer(wait[nr_wait]);
        if (!bh_test(wait[nr_wait], BS_UPTODATE)) err = -EIO;
    }
    if (err) bh_zero_new_in_range(f, from, to);
    return err;
}

int __block_write_begin(folio* f, s64 pos, unsigned len, block_map_callback cb) {
    return block_write_begin_common(f, pos, len, cb, nullptr);
}

// On success the folio comes back locked and referenced, to be released by the write's end. On
// error both are undone and the out pointer is null.
int block_write_begin(page_cache_mapping* m, s64 pos, unsigned len, folio** out, block_map_callback cb) {
    folio* f = __filemap_get_folio(m, (unsigned long)(pos >> PAGE_SHIFT), PCF_WRITEBEGIN, mapping_gfp_mask(m));
    if (IS_ERR(f)) {
        *out = nullptr;
        return (int)PTR_ERR(f);
    }
    int err = __block_write_begin(f, pos, len, cb);
    if (err) {
        folio_unlock(f);
        folio_put(f);
        f = nullptr;
    }
    *out = f;
    return err;
}

// Marks the copied buffers up to date and dirty. The folio becomes up to date when the buffers
// outside the range already were, which spares a later read.
void block_commit_write(folio* f, size_t from, size_t to) {
    buffer_head* head = folio_buffers(f);
    if (!head) return;
    bool partial = false;
    size_t start = 0;
    buffer_head* bh = head;
    do {
        size_t end = start + bh->b_size;
        if (end <= from || start >= to) {
            if (!bh_test(bh, BS_UPTODATE)) partial = true;
        } else {
            bh_set(bh, BS_UPTODATE);
            mark_buffer_dirty(bh);
        }
        bh_clear(bh, BS_NEW);
        start = end;
        bh = bh->b_ring_next;
    } while (bh != head);
    if (!partial) folio_mark_uptodate(f);
}

unsigned block_finish_write(s64 pos, unsigned len, unsigned copied, folio* f) {
    size_t start = (size_t)(pos - folio_pos(f));
    if (copied < len) {
        // The copy met a fault: a folio not read in keeps nothing of it.
        if (!folio_test_uptodate(f)) copied = 0;
        // Fresh blocks the copy did not reach must not show old disk contents.
        bh_zero_new_in_range(f, start + copied, start + len);
    }
    folio_clear_dcache_clean(f);
    block_commit_write(f, start, start + copied);
    return copied;
}

int generic_write_end(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f, void*) {
    inode* i = m->host;
    s64 old_size = i_size_read(i);
    bool changed = false;
    copied = block_finish_write(pos, len, copied, f);
    // The size grows while the folio is still locked: write-back zeroes everything behind the
    // file's size and would otherwise clear the new bytes.
    if (pos + (s64)copied > i_size_read(i)) {
        i_size_write(i, pos + (s64)copied);
        changed = true;
    }
    folio_unlock(f);
    folio_put(f);
    if (old_size < pos) pagecache_isize_extended(i, old_size, pos);
    if (changed) __mark_inode_dirty(i, INODE_DIRTY);
    return (int)copied;
}

// Zeroes the rest of the block a file is cut in, so that old bytes do not reappear when it grows
// again. A size of 5000 with 1024-byte blocks clears offsets 904 to 1023 of its folio.
int block_truncate_page(page_cache_mapping* m, s64 size, block_map_callback cb) {
    inode* i = m->host;
    unsigned bs = 1u << i->i_block_bits;
    size_t offset = (size_t)(size & (bs - 1));
    if (!offset) return 0;
    folio* f = __filemap_get_folio(m, (unsigned long)(size >> PAGE_SHIFT), PCF_LOCK | PCF_CREATE,
                                   mapping_gfp_mask(m));
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    buffer_head* bh = folio_get_or_create_buffers(f, i, 0);
    size_t in = (size_t)(size - folio_pos(f));
    u64 block = (u64)folio_pos(f) >> i->i_block_bits;
    for (size_t pos = bs; pos <= in; pos += bs) {
        bh = bh->b_ring_next;
        block++;
    }
    int err = 0;
    if (!bh_test(bh, BS_MAPPED)) {
        warn_size_mismatch(bh, bs, "block_truncate_page");
        err = cb(i, block, bh, 0);
        // A hole already reads as zeroes and needs no work.
        if (err || !bh_test(bh, BS_MAPPED)) goto out;
    }
    if (folio_test_uptodate(f)) bh_set(bh, BS_UPTODATE);
    if (!bh_test(bh, BS_UPTODATE) && !bh_test(bh, BS_DELAYED) && !bh_test(bh, BS_UNWRITTEN)) {
        bh_lock(bh);
        // The lock may have been won after another task's read; otherwise it goes to __bh_read,
        // whose completion releases it.
        if (bh_test(bh, BS_UPTODATE))
            unlock_buffer(bh);
        else if ((err = __bh_read(bh, 0, true)))
            goto out;
    }
    memset(bh->b_bytes + offset, 0, bs - offset);
    folio_clear_dcache_clean(f);
    mark_buffer_dirty(bh);
out:
    folio_unlock(f);
    folio_put(f);
    return err;
}

// Writes zeroes through the mapping's own write slots over [from, to).
static int write_zeroes_through(page_cache_mapping* m, s64 from, s64 to) {
    // The range must lie within one folio, as a single write_begin and write_end pair serves it.
    unsigned len = (unsigned)(to - from);
    folio* f;
    void* fsdata = nullptr;
    int err = m->a_ops->write_begin(nullptr, m, from, len, &f, &fsdata);
    if (err) return err;
    size_t off = (size_t)(from - folio_pos(f));
    memset((char*)folio_address(f) + off, 0, len);
    folio_clear_dcache_clean(f);
    int done = m->a_ops->write_end(nullptr, m, from, len, len, f, fsdata);
    BUG_ON(done != (int)len);
    return 0;
}

int block_cont_write_begin(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void**,
                           block_map_callback cb, s64* init_size) {
    inode* i = m->host;
    unsigned bs = 1u << i->i_block_bits;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    // Between the end of the file and the initialised size (the rest of
    // the last block) lie stores made through a mapping; a write past them
    // makes them part of the file, which must read zeroes there.
    s64 size = i_size_read(i);
    if (pos > size && size < *init_size) {
        // Stops at the page's end, as one call covers one folio. With size 5000, initialised size
        // 5120 and pos 9000, bytes 5000 to 5119 are zeroed.
        s64 stop = min(min(pos, *init_size), (size | (s64)(PAGE_SIZE - 1)) + 1);
        int err = write_zeroes_through(m, size, stop);
        if (err) return err;
    }
    // Zeroes the gap one page at a time. Besides the rounding to a block nothing here moves
    // *init_size, so the loop relies on the mapping's write slots to advance it. From 8192 to a
    // write at 20000, the rounds cover the pages at 8192 and 12288, and the step after the loop
    // covers 16384 to 20000.
    while (index > (unsigned long)(*init_size >> PAGE_SHIFT)) {
        s64 cur = *init_size;
        // The end of the page holding the initialised size: a block rounded
        // up onto it leaves nothing to zero in that page.
        s64 stop = (cur | (s64)(PAGE_SIZE - 1)) + 1;
        if (cur & (bs - 1)) *init_size = cur = (cur | (bs - 1)) + 1;
        if (stop > cur) {
            int err = write_zeroes_through(m, cur, stop);
            if (err) return err;
        }
        balance_dirty_pages_ratelimited(m);
        // A large gap can take long, so a killed task may leave between pages.
        if (fatal_signal_pending(current)) return -EINTR;
    }
    if (pos > *init_size && index == (unsigned long)(*init_size >> PAGE_SHIFT)) {
        // From the initialised size itself, not its block's end: after a
        // cut, stores through a mapping may lie in the rest of that block.
        int err = write_zeroes_through(m, *init_size, pos);
        if (err) return err;
    }
    // When the write passes the initialised size, that size first moves to its block's end: 5000
    // becomes 5120 with 1024-byte blocks.
    if (pos + (s64)len > *init_size && (*init_size & (bs - 1))) *init_size = (*init_size | (bs - 1)) + 1;
    return block_write_begin(m, pos, len, out, cb);
}

// Grows a file through a write of length 0 at the new end, which leaves the filling of the gap to
// the mapping's write_begin.
int inode_extend_by_empty_write(inode* i, s64 size) {
    int err = inode_newsize_ok(i, size);
    if (err) return err;
    page_cache_mapping* m = i->i_mapping;
    folio* f;
    void* fsdata = nullptr;
    err = m->a_ops->write_begin(nullptr, m, size, 0, &f, &fsdata);
    if (err) return err;
    int done = m->a_ops->write_end(nullptr, m, size, 0, 0, f, fsdata);
    BUG_ON(done > 0);
    return done < 0 ? done : 0;
}

// Makes a mapped folio ready for stores by giving its blocks disk space first. Returns 0 with the
// folio still locked; on error it is unlocked.
int block_mkwrite_folio(vm_area_struct* area, fault_record* rec, block_map_callback cb) {
    inode* i = area->vm_file->inode;
    folio* f = page_folio(rec->page_);
    folio_lock(f);
    s64 size = i_size_read(i);
    // The file may have been cut while the lock was awaited, so the folio's owner and position are
    // checked again under it.
    if (folio_mapping(f) != i->i_mapping || folio_pos(f) >= size) {
        folio_unlock(f);
        return -EFAULT;
    }
    size_t end = folio_size(f);
    // The blocks behind the end of the file are not allocated: with 5000 bytes, the folio at 4096
    // is prepared up to offset 904.
    if (folio_pos(f) + (s64)end > size) end = (size_t)(size - folio_pos(f));
    int err = __block_write_begin(f, folio_pos(f), (unsigned)end, cb);
    if (err) {
        folio_unlock(f);
        return err;
    }
    block_commit_write(f, 0, end);
    folio_mark_dirty(f);
    folio_wait_stable(f);
    return 0;
}

u64 generic_block_bmap(page_cache_mapping* m, u64 block, block_map_callback cb) {
    inode* i = m->host;
    // Starts as zero, so when cb leaves the record alone, as for a hole, the answer is 0.
    buffer_head tmp = {};
    tmp.b_size = 1u << i->i_block_bits;
    cb(i, block, &tmp, 0);
    return tmp.b_blocknr;
}

bool block_range_uptodate(folio* f, size_t from, size_t count) {
    buffer_head* head = folio_buffers(f);
    if (!head) return false;
    size_t to = from + min(count, folio_size(f) - from);
    unsigned bs = head->b_size;
    // A range that reaches into both the first and the last buffer spans the whole folio; it is
    // answered with false, without a walk.
    if (from < bs && to > folio_size(f) - bs) return false;
    size_t start = 0;
    buffer_head* bh = head;
    do {
        size_t end = start + bh->b_size;
        if (end > from && start < to && !bh_test(bh, BS_UPTODATE)) return false;
        start = end;
        bh = bh->b_ring_next;
    } while (bh != head && start < to);
    return true;
}

void block_folio_dirty_writeback_state(folio* f, bool* dirty, bool* writeback) {
    BUG_ON(!folio_test_locked(f));
    *dirty = false;
    *writeback = false;
    buffer_head* head = folio_buffers(f);
    if (!head) return;
    *writeback = folio_test_writeback(f);
    buffer_head* bh = head;
    do {
        // A locked buffer may be under I/O that the folio's own write-back flag does not show, so
        // it counts as write-back.
        if (bh_test(bh, BS_LOCKED)) *writeback = true;
        if (bh_test(bh, BS_DIRTY)) *dirty = true;
        bh = bh->b_ring_next;
    } while (bh != head);
}

// Forgets the buffers that lie wholly inside the range; one cut by either edge keeps its state.
// With 1024-byte blocks and a range from 1500 to 4096, the buffers from 2048 on are dropped.
void block_invalidate_folio(folio* f, size_t offset, size_t length) {
    BUG_ON(!folio_test_locked(f));
    size_t stop = offset + length;
    BUG_ON(stop > folio_size(f) || stop < offset);
    buffer_head* head = folio_buffers(f);
    if (head) {
        size_t start = 0;
        buffer_head* bh = head;
        do {
            size_t end = start + bh->b_size;
            buffer_head* next = bh->b_ring_next;
            if (end > stop) break;
            if (start >= offset) {
                // Taking the lock waits for I/O under way before the mapping is forgotten.
                bh_lock(bh);
                bh_clear(bh, BS_DIRTY);
                bh->b_device = nullptr;
                bh_clear(bh, BS_SUBMITTED | BS_MAPPED | BS_NEW | BS_DELAYED | BS_UNWRITTEN);
                unlock_buffer(bh);
            }
            start = end;
            bh = next;
        } while (bh != head);
        // The ring itself can go only when the whole folio is invalidated.
        if (length == folio_size(f)) filemap_release_folio(f, 0);
    }
    folio_clear_flag(f, PG_mappedtodisk);
}

// ---- metadata buffers of an inode ----

void mmb_init(mmb* rec, page_cache_mapping* m) {
    rec->error_mapping = m;
    INIT_LIST_HEAD(&rec->buffers);
    mutex_init(&rec->sync_lock);
    rec->failed_syncs = 0;
}

bool mmb_has_buffers(mmb* rec) { return !list_empty(&rec->buffers); }

void mmb_mark_buffer_dirty(buffer_head* bh, mmb* rec) {
    // Dirtied before it is linked, because a sync that met it clean on the list would drop it
    // unwritten.
    mark_buffer_dirty(bh);
    if (READ_ONCE(bh->b_meta_owner)) return;
    spinlock_guard g(&mmb_lock);
    // Checked again under the lock, as another task may have linked it meanwhile; the first owner
    // keeps the buffer.
    if (!bh->b_meta_owner) {
        bh->b_meta_owner = rec;
        list_move_tail(&bh->b_meta_link, &rec->buffers);
    }
}

// Unlinks the buffers without cleaning or writing them; their dirty bits stay for the device's own
// write-back.
void mmb_invalidate(mmb* rec) {
    if (list_empty(&rec->buffers)) return;
    spinlock_guard g(&mmb_lock);
    while (!list_empty(&rec->buffers)) {
        buffer_head* bh = list_first_entry(&rec->buffers, buffer_head, b_meta_link);
        BUG_ON(!bh->b_meta_owner);
        list_del_init(&bh->b_meta_link);
        bh->b_meta_owner = nullptr;
    }
}

// Works in two steps: start all writes while moving the buffers to tmp, then wait for each. The
// spinlock is dropped around anything that may sleep, so the list is read afresh from its end each
// time.
static int mmb_write_and_wait(mmb* rec) {
    if (list_empty(&rec->buffers)) return 0;
    LIST_HEAD(tmp);
    int err = 0;
    blk_plug_record plug;
    blk_start_plug(&plug);
    spin_lock(&mmb_lock);
    while (!list_empty(&rec->buffers)) {
        buffer_head* bh = list_first_entry(&rec->buffers, buffer_head, b_meta_link);
        WARN_ON_ONCE(bh->b_meta_owner != rec);
        list_del_init(&bh->b_meta_link);
        bh->b_meta_owner = nullptr;
        // A buffer neither dirty nor locked simply leaves the list. A locked one may be in the
        // middle of a write and has to be waited for.
        if (bh_test(bh, BS_DIRTY) || bh_test(bh, BS_LOCKED)) {
            list_add(&bh->b_meta_link, &tmp);
            // Still owned while on tmp, so a new dirtying does not move it and a write error
            // reaches the owner's mapping.
            bh->b_meta_owner = rec;
            if (bh_test(bh, BS_DIRTY)) {
                // The list holds no reference, so without this one the buffer could be freed once
                // the lock is dropped.
                bh_get(bh);
                spin_unlock(&mmb_lock);
                write_dirty_buffer(bh, REQ_SYNC);
                __brelse(bh);
                spin_lock(&mmb_lock);
            }
        }
    }
    spin_unlock(&mmb_lock);
    blk_finish_plug(&plug);
    spin_lock(&mmb_lock);
    while (!list_empty(&tmp)) {
        // list_add puts new entries in front, so the last entry is the write that was started
        // first.
        buffer_head* bh = list_last_entry(&tmp, buffer_head, b_meta_link);
        bh_get(bh);
        list_del_init(&bh->b_meta_link);
        bh->b_meta_owner = nullptr;
        // Dirtied again during the sync: it goes back to the owner's list for the next one.
        if (bh_test(bh, BS_DIRTY)) {
            list_add(&bh->b_meta_link, &rec->buffers);
            bh->b_meta_owner = rec;
        }
        spin_unlock(&mmb_lock);
        __wait_on_buffer(bh);
        if (!bh_test(bh, BS_UPTODATE)) err = -EIO;
        __brelse(bh);
        spin_lock(&mmb_lock);
    }
    spin_unlock(&mmb_lock);
    return err;
}

// A buffer another sync took off the list is on that sync's own list until
// its write ends; waiting for that sync covers it, and a write of it that
// failed fails this sync too.
int mmb_sync(mmb* rec) {
    // Read before waiting for the mutex, so that a failure of the sync waited for shows as a
    // difference: 3 here and 4 afterwards gives -EIO even if this run found nothing to write.
    unsigned failed = READ_ONCE(rec->failed_syncs);
    mutex_guard g(&rec->sync_lock);
    int err = mmb_write_and_wait(rec);
    if (err)
        rec->failed_syncs++;
    else if (rec->failed_syncs != failed)
        err = -EIO;
    return err;
}

// File data goes first, then the metadata buffers, then the inode. A data error ends it at once;
// after that the later steps still run and the first error is returned.
int mmb_fsync_without_flush(file* fl, mmb* rec, s64 start, s64 end, int datasync) {
    inode* i = fl->mapping->host;
    int err = file_write_and_wait_range(fl, start, end);
    if (err) return err;
    if (rec) err = mmb_sync(rec);
    // A datasync skips the inode unless the change is one that INODE_DIRTY_DATASYNC marks as
    // needed.
    if ((i->i_state_bits & INODE_DIRTY_ALL) && (!datasync || (i->i_state_bits & INODE_DIRTY_DATASYNC))) {
        int e = sync_inode_metadata(i, 1);
        if (!err) err = e;
    }
    int e = file_check_and_advance_wb_err(fl);
    if (!err) err = e;
    return err;
}

// The flush follows the finished writes, as a device may still hold them in its volatile cache.
// After an error it is not issued.
int mmb_fsync(file* fl, mmb* rec, s64 start, s64 end, int datasync) {
    int err = mmb_fsync_without_flush(fl, rec, start, end, datasync);
    if (err) return err;
    return blkdev_issue_flush((bdev*)fl->mapping->host->i_sb->s_bdev);
}
