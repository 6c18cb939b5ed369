// Bios: one block operation on a run of sectors of one block device, with a
// table of page segments for its data and a completion callback; the bio
// sets that allocate them with a guaranteed reserve.
#pragma once

#include <orvex/atomic.h>
#include <orvex/gfp.h>
#include <orvex/mempool.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/uio.h>
#include <orvex/workqueue.h>

// Describes one block operation as a bio: an operation word, a target device, a table of data
// segments and a cursor into that table. The table stays as it was filled while the cursor moves,
// so the helpers that ask for size, end sector or current segment answer for what is left, not for
// what was first submitted. Bios queue up through their single bi_next link, which lets a bio sit
// in one such list at a time. An operation ends by storing a status in the bio and then calling
// bio_endio, in that order.
struct page;
struct folio;
struct bdev;
struct bio;
struct bioset;
struct iov_iter;
struct kmem_cache;
struct workqueue_struct;

#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512u
typedef u64 sector_t;

// Block status codes.
typedef u8 blk_status_t;
// The numbers skip 18, so a table indexed by status needs an empty slot there. Codes must fit the
// eight bits of bi_status.
enum : u8 {
    BLK_STS_OK = 0,
    BLK_STS_NOTSUPP = 1,
    BLK_STS_TIMEOUT = 2,
    BLK_STS_NOSPC = 3,
    BLK_STS_TRANSPORT = 4,
    BLK_STS_TARGET = 5,
    BLK_STS_RESV_CONFLICT = 6,
    BLK_STS_MEDIUM = 7,
    BLK_STS_PROTECTION = 8,
    BLK_STS_RESOURCE = 9,
    BLK_STS_IOERR = 10,
    BLK_STS_DM_REQUEUE = 11,
    BLK_STS_AGAIN = 12,
    BLK_STS_DEV_RESOURCE = 13,
    BLK_STS_ZONE_OPEN_RESOURCE = 14,
    BLK_STS_ZONE_ACTIVE_RESOURCE = 15,
    BLK_STS_OFFLINE = 16,
    BLK_STS_DURATION_LIMIT = 17,
    BLK_STS_INVAL = 19,
};
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int err);
const char* blk_status_name(blk_status_t status);
const char* blk_status_desc(blk_status_t status);

// Operations (low byte of the operation word; odd ones write).
enum : u32 {
    // Bit 0 alone decides the direction, so a new operation must take a number of the right
    // parity. Discard (3) and the zone operations (11 to 19) therefore count as writes although
    // they bring no data from the caller, while a flush (2) does not.
    REQ_OP_READ = 0,
    REQ_OP_WRITE = 1,
    REQ_OP_FLUSH = 2,
    REQ_OP_DISCARD = 3,
    REQ_OP_SECURE_ERASE = 5,
    REQ_OP_ZONE_APPEND = 7,
    REQ_OP_WRITE_ZEROES = 9,
    REQ_OP_ZONE_OPEN = 11,
    REQ_OP_ZONE_CLOSE = 13,
    REQ_OP_ZONE_FINISH = 15,
    REQ_OP_ZONE_RESET = 17,
    REQ_OP_ZONE_RESET_ALL = 19,
    REQ_OP_DRV_IN = 34,
    REQ_OP_DRV_OUT = 35,
};
// The operation takes the low eight bits and the flags start at 0x100, so the two combine with a
// plain OR: REQ_OP_WRITE | REQ_SYNC is 0x801, and masking gives 1 back.
#define REQ_OP_MASK 0xffu
const char* blk_op_name(u32 op);

// Flags of the operation word.
#define REQ_FAILFAST_DEV 0x100u
#define REQ_FAILFAST_TRANSPORT 0x200u
#define REQ_FAILFAST_DRIVER 0x400u
#define REQ_FAILFAST_MASK 0x700u
#define REQ_SYNC 0x800u
#define REQ_META 0x1000u
#define REQ_NOMERGE 0x4000u
#define REQ_FUA 0x20000u
#define REQ_PREFLUSH 0x40000u
#define REQ_RAHEAD 0x80000u
#define REQ_NOWAIT 0x200000u
#define REQ_POLLED 0x400000u
#define REQ_ALLOC_CACHE 0x800000u
#define REQ_SWAP 0x1000000u
#define REQ_DRV 0x2000000u
#define REQ_ATOMIC 0x8000000u
#define REQ_NOUNMAP 0x10000000u
#define REQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_PREFLUSH | REQ_FUA)

static inline u32 req_op(u32 opf) { return opf & REQ_OP_MASK; }
// Works on the whole operation word without masking, because no flag lies below bit 8.
static inline bool op_is_write(u32 opf) { return opf & 1; }
// Synchronous: reads and writes marked sync, pre-flush or forced.
static inline bool op_is_sync(u32 opf) {
    // A read needs no flag to count as synchronous, while other operations need one of the three.
    // A plain write gives false, a write with REQ_FUA gives true, and a bare REQ_OP_FLUSH without
    // flags gives false.
    return req_op(opf) == REQ_OP_READ || (opf & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
static inline bool op_is_discard(u32 opf) { return req_op(opf) == REQ_OP_DISCARD; }
// Driver-private operations.
static inline bool blk_op_is_passthrough(u32 opf) {
    u32 op = req_op(opf);
    return op == REQ_OP_DRV_IN || op == REQ_OP_DRV_OUT;
}

// Flags of the bio's 16-bit flags word.
#define BIO_PAGE_PINNED 0x1u
#define BIO_CLONED 0x2u
#define BIO_QUIET 0x4u
#define BIO_CHAIN 0x8u
#define BIO_REFFED 0x10u
#define BIO_QUEUE_ENTERED 0x40u
#define BIO_QOS_THROTTLED 0x100u
#define BIO_QOS_MERGED 0x200u
#define BIO_REMAPPED 0x400u

// One data segment (page, length, offset); it may run over several
// physically contiguous pages.  The I/O iterators' segment record.
using bvec = bio_vec;
static_assert(sizeof(bvec) == 12);

// A position in a segment table.
struct __attribute__((packed, aligned(4))) bvec_cursor {
    sector_t bi_sector;
    u32 bi_size;       // bytes left
    u32 bi_idx;        // current segment
    // Progress inside a segment is kept here instead of in the segment itself, so the table can be
    // walked again from a saved cursor.
    u32 bi_bvec_done;  // bytes consumed of the current segment
};
// Eight bytes of sector and three 32-bit words. Without the packing, an ABI that aligns u64 to
// eight bytes would pad the cursor to 24 and shift the fields behind it in struct bio.
static_assert(sizeof(bvec_cursor) == 20);

typedef void bio_end_io_t(bio* b);

struct bio {
    bio* bi_next;
    bdev* bi_bdev;
    u32 bi_opf;
    u16 bi_flags;
    u16 bi_ioprio;
    u8 bi_write_hint;
    u8 bi_write_stream;
    u8 bi_status;
    u8 bi_gap_pos;
    atomic_t __bi_remaining;
    bvec* bi_io_vec;
    bvec_cursor bi_iter;
    u32 bi_cookie;  // polling cookie, -1 none; plugged writes keep a segment count here
    bio_end_io_t* bi_end_io;
    void* bi_private;
    // Entries filled in the table. The walk over all segments counts by this and ignores the
    // cursor, so it still works after the cursor has run to the end.
    u16 bi_vcnt;
    u16 bi_max_vecs;
    atomic_t __bi_cnt;
    bioset* bi_pool;
    // Segments stored directly behind the struct. This member must stay last, and sizeof(bio)
    // leaves it out, so an allocation has to add room for the entries it wants.
    bvec bi_inline_vecs[];
};
static_assert(sizeof(bio) == 72);

#define BIO_INLINE_VECS 4
#define BIO_MAX_VECS 256u
#define BIO_COOKIE_NONE 0xffffffffu

static inline u32 bio_op(const bio* b) { return req_op(b->bi_opf); }
static inline bool bio_flagged(const bio* b, unsigned f) { return b->bi_flags & f; }
// The flags word has 16 bits, and the cast silently drops a flag above 0x8000. The update is a
// plain read and write, not an atomic one.
static inline void bio_set_flag(bio* b, unsigned f) { b->bi_flags |= (u16)f; }
static inline void bio_clear_flag(bio* b, unsigned f) { b->bi_flags &= (u16)~f; }
static inline u32 bio_sectors(const bio* b) { return b->bi_iter.bi_size >> SECTOR_SHIFT; }
// The end is exclusive: 4096 bytes left at sector 100 are 8 sectors and give 108, which is where
// an adjacent bio would start.
static inline sector_t bio_end_sector(const bio* b) { return b->bi_iter.bi_sector + bio_sectors(b); }
static inline bool bio_data_dir_write(const bio* b) { return op_is_write(b->bi_opf); }
// Operations that carry no data segments.
static inline bool bio_no_data_op(u32 op) {
    return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES;
}
static inline bool bio_has_data(const bio* b) {
    // Accepts null and answers false. A non-zero size is not enough, since a discard uses bi_size
    // for the length of its range; flush is tested apart because bio_no_data_op does not list it.
    return b && b->bi_iter.bi_size && !bio_no_data_op(bio_op(b)) && bio_op(b) != REQ_OP_FLUSH;
}
static inline bool bio_is_empty_flush(const bio* b) {
    // Looks at the bytes left, so it is meaningful only before the cursor moves: a flagged write
    // that has been fully advanced would also match.
    return (b->bi_opf & (REQ_PREFLUSH | REQ_FUA)) && !b->bi_iter.bi_size;
}

// The current segment at a cursor (the part of the multi-page segment
// that is left).
static inline bvec bvec_at(const bvec* table, const bvec_cursor& it) {
    // Call it only while bi_size is non-zero, as the loops below do. With a segment of 8192 bytes
    // at offset 512, 4096 bytes done and 2048 left in the bio, the length is first 4096, then cut
    // to 2048, and the offset is 4608. The offset may exceed a page, since a segment can span
    // several.
    const bvec& v = table[it.bi_idx];
    u32 len = v.bv_len - it.bi_bvec_done;
    if (len > it.bi_size) len = it.bi_size;
    return bvec{v.bv_page, len, v.bv_offset + it.bi_bvec_done};
}
// The current page-sized step at a cursor.
bvec bvec_page_step_at(const bvec* table, const bvec_cursor& it);
// Advances a cursor; false when that passes the end.
bool bvec_cursor_advance(const bvec* table, bvec_cursor* it, u32 bytes);

// Walks a copy of the cursor, so the bio itself does not move. The size is tested before the
// segment is read, and the step uses bv.bv_len, so the loop body must leave that field alone.
#define bio_for_each_bvec(bv, b, it)                                                         \
    for (bvec_cursor it = (b)->bi_iter;                                                      \
         it.bi_size && ((bv = bvec_at((b)->bi_io_vec, it)), true);                           \
         bvec_cursor_advance((b)->bi_io_vec, &it, bv.bv_len))
// The same walk in page-sized steps, for code that can handle just one page at a time.
#define bio_for_each_segment(bv, b, it)                                                      \
    for (bvec_cursor it = (b)->bi_iter;                                                      \
         it.bi_size && ((bv = bvec_page_step_at((b)->bi_io_vec, it)), true);                 \
         bvec_cursor_advance((b)->bi_io_vec, &it, bv.bv_len))
// Every segment of the table as added (for completion-side walks).
#define bio_for_each_bvec_all(bvp, b, i) for (int i = 0; i < (b)->bi_vcnt && ((bvp = &(b)->bi_io_vec[i]), true); i++)



// A singly linked FIFO of bios (through bi_next).
struct bio_fifo {
    // Null means the list is empty, and tail is then null as well; the functions below keep the
    // two in step.
    bio* head;
    bio* tail;
};
static inline void bio_fifo_init(bio_fifo* l) { l->head = l->tail = nullptr; }
static inline bool bio_fifo_empty(const bio_fifo* l) { return !l->head; }
static inline void bio_fifo_add(bio_fifo* l, bio* b) {
    // A link left over from an earlier list would otherwise pull foreign bios in behind this one.
    b->bi_next = nullptr;
    if (l->tail) l->tail->bi_next = b;
    else l->head = b;
    l->tail = b;
}
static inline void bio_fifo_add_head(bio_fifo* l, bio* b) {
    b->bi_next = l->head;
    l->head = b;
    // Only an empty list gets a new tail here; otherwise the last bio stays the last.
    if (!l->tail) l->tail = b;
}
static inline bio* bio_fifo_pop(bio_fifo* l) {
    bio* b = l->head;
    if (b) {
        l->head = b->bi_next;
        // With a stale tail, the next bio_fifo_add would link behind the bio just handed out and
        // leave head null, losing the new bio.
        if (!l->head) l->tail = nullptr;
        b->bi_next = nullptr;
    }
    return b;
}
// Moves the bios of l2 to the end of l by relinking. l2 is not reset and still points at them, so
// initialise it before using it again. An empty l2 returns early, since copying its null tail
// would break l.
static inline void bio_fifo_merge(bio_fifo* l, bio_fifo* l2) {
    if (!l2->head) return;
    if (l->tail) l->tail->bi_next = l2->head;
    else l->head = l2->head;
    l->tail = l2->tail;
}

// The per-CPU cache of free bios of a set.
struct bio_percpu_cache {
    bio* free_list;
    bio* free_list_irq;
    unsigned int nr;
    unsigned int nr_irq;
};

struct bioset {
    kmem_cache* bio_slab;
    unsigned int front_pad;
    bio_percpu_cache* cache;
    mempool bio_pool;
    mempool bvec_pool;
    unsigned int back_pad;
    bio_fifo rescue_list;
    spinlock_t rescue_lock;
    work_item rescue_work;
    workqueue_struct* rescue_workqueue;
    hlist_node cpuhp_dead;
};

#define BIOSET_NEED_BVECS 0x1
#define BIOSET_NEED_RESCUER 0x2
#define BIOSET_PERCPU_CACHE 0x4

extern bioset fs_bio_set;

int bioset_init(bioset* bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(bioset* bs);
// The slab pointer doubles as the marker, so a set must start out zeroed for this test to mean
// anything.
static inline bool bioset_initialized(const bioset* bs) { return bs->bio_slab != nullptr; }

void bio_init(bio* b, bdev* bd, bvec* table, unsigned short max_vecs, u32 opf);
void bio_uninit(bio* b);
void bio_reset(bio* b, bdev* bd, u32 opf);
void bio_reset_keep_vecs(bio* b, u32 opf);
bio* bio_kmalloc(unsigned short nr_vecs, gfp_t gfp);
bio* bio_alloc_bioset(bdev* bd, unsigned short nr_vecs, u32 opf, gfp_t gfp, bioset* bs);
static inline bio* bio_alloc(bdev* bd, unsigned short nr_vecs, u32 opf, gfp_t gfp) {
    return bio_alloc_bioset(bd, nr_vecs, opf, gfp, &fs_bio_set);
}
bio* bio_alloc_clone(bdev* bd, bio* src, gfp_t gfp, bioset* bs);
void bio_put(bio* b);
static inline void bio_get(bio* b) {
    // Marks the bio as counted before the count goes up. The flag update is not atomic, so take
    // the reference before the bio is submitted, while nobody else changes its flags.
    b->bi_flags |= BIO_REFFED;
    atomic_inc(&b->__bi_cnt);
}

void __bio_add_page(bio* b, page* pg, unsigned int len, unsigned int off);
int bio_add_page(bio* b, page* pg, unsigned int len, unsigned int off);
bool bio_add_folio(bio* b, folio* f, size_t len, size_t off);
void bio_add_folio_nofail(bio* b, folio* f, size_t len, size_t off);
void bio_add_virt_nofail(bio* b, void* vaddr, unsigned int len);
unsigned int bio_add_vmalloc_chunk(bio* b, void* vaddr, unsigned int len);
bool bio_add_vmalloc(bio* b, void* vaddr, unsigned int len);
int bio_fill_from_iter(bio* b, iov_iter* it, unsigned int len_align_mask);
void bio_release_pages_dirty(bio* b, bool mark_dirty);
int bio_fill_bounced_from_iter(bio* b, iov_iter* it, size_t maxlen, unsigned int align);
void bio_bounce_complete(bio* b, bool failed, bool mark_dirty);

void __bio_advance(bio* b, unsigned int bytes);
static inline void bio_advance(bio* b, unsigned int bytes) {
    // Shortcut for consuming all that is left: 4096 bytes at sector 100 move it to 108 with size
    // 0. The segment index stays where it was, which does no harm because an empty cursor is not
    // read.
    if (bytes == b->bi_iter.bi_size) {
        b->bi_iter.bi_sector += bytes >> SECTOR_SHIFT;
        b->bi_iter.bi_size = 0;
        return;
    }
    __bio_advance(b, bytes);
}
void bio_trim(bio* b, sector_t offset, sector_t size);
void bio_trim_at_device_end(bio* b);
bio* bio_split(bio* b, int sectors, gfp_t gfp, bioset* bs);
void zero_fill_bio(bio* b);
void bio_free_pages(bio* b);
void bio_put_page_refs(bio* b);

void bio_chain(bio* b, bio* parent);
void bio_endio(bio* b);
static inline void bio_io_error(bio* b) {
    b->bi_status = BLK_STS_IOERR;
    bio_endio(b);
}
// The status goes in first because the completion callback reads it. Do not touch the bio
// afterwards: its callback may already have released it.
static inline void bio_end_status(bio* b, blk_status_t s) {
    b->bi_status = s;
    bio_endio(b);
}
int submit_bio_wait(bio* b);
#define BIO_AWAIT_KILLABLE 0x4
int bio_submit_wait_killable(bio* b, int flags);
int bdev_rw_virt(bdev* bd, sector_t sector, void* data, size_t len, u32 op);
bio* bio_chain_and_submit(bio* prev, bio* next);
bio* bio_alloc_chained_next(bio* prev, bdev* bd, unsigned int nr_pages, u32 opf, gfp_t gfp);

void bio_dirty_all_folios(bio* b);
void bio_redirty_after_read(bio* b);

// Per-CPU caches of bio sets.
void bio_cache_prune_count(bio_percpu_cache* c, unsigned int nr);
void bio_cache_prune_all(bio_percpu_cache* c);

void submit_bio(bio* b);
void submit_bio_unaccounted(bio* b);
