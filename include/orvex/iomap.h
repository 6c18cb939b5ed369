// iomap: a file system answers what lies at a byte offset of a file, and
// for how long, with one mapping record; the walk goes over a byte range
// mapping by mapping.  The queries of extent maps, block maps and seek are
// built on it.
#pragma once

#include <orvex/atomic.h>
#include <orvex/bio.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct inode;
struct bdev;
struct fiemap_info;
struct page_cache_mapping;
struct file;
struct swap_device;

// Mapping types.
#define MAP_HOLE 0
#define MAP_DELALLOC 1
#define MAP_MAPPED 2
#define MAP_UNWRITTEN 3
#define MAP_INLINE 4

// Mapping flags.
#define MAP_F_NEW 0x1u
#define MAP_F_DIRTY 0x2u
#define MAP_F_SHARED 0x4u
#define MAP_F_MERGED 0x8u
#define MAP_F_BUFFER_HEAD 0x10u
#define MAP_F_BOUNDARY 0x40u
#define MAP_F_NO_ADDRESS 0x80u
#define MAP_F_ATOMIC_BIO 0x100u
#define MAP_F_ZERO_TAIL 0x400u
#define MAP_F_NO_SIZE 0x800u
#define MAP_F_FOLIO_BATCH 0x2000u
#define MAP_F_SIZE_CHANGED 0x4000u
#define MAP_F_STALE 0x8000u

#define MAP_NULL_ADDR (~0ull)

// Request flags.
#define MAP_REQ_WRITE 0x1u
#define MAP_REQ_ZERO 0x2u
#define MAP_REQ_REPORT 0x4u
#define MAP_REQ_FAULT 0x8u
#define MAP_REQ_DIRECT 0x10u
#define MAP_REQ_NOWAIT 0x20u
#define MAP_REQ_OVERWRITE_ONLY 0x40u
#define MAP_REQ_UNSHARE 0x80u
#define MAP_REQ_ATOMIC 0x200u
#define MAP_REQ_DONTCACHE 0x400u

struct iomap_extent {
    u64 addr;    // device byte address of the first byte, or MAP_NULL_ADDR
    s64 offset;  // file byte offset of the first byte
    u64 length;
    u16 type;
    u16 flags;
    bdev* device;
    void* inline_data;
    void* priv;
    u64 validity_cookie;
};

struct iomap_walk {
    inode* ino;
    s64 pos;
    u64 len;
    s64 iter_start_pos;
    int status;
    unsigned flags;
    iomap_extent map;
    iomap_extent srcmap;
    void* fbatch;
    void* priv;
};

struct iomap_map_ops {
    int (*map_begin)(inode* i, s64 pos, s64 length, unsigned flags, iomap_extent* map, iomap_extent* srcmap);
    int (*map_end)(inode* i, s64 pos, s64 length, long written, unsigned flags, iomap_extent* map);
};

// Sector of a byte position inside a mapping.
static inline u64 iomap_sector(const iomap_extent* m, s64 pos) {
    if (m->flags & MAP_F_NO_ADDRESS) return ~0ull;
    return (m->addr + (u64)(pos - m->offset)) >> 9;
}
u64 iomap_walk_length(const iomap_walk* w);
int iomap_walk_next(iomap_walk* w, const iomap_map_ops* ops);
int iomap_walk_advance(iomap_walk* w, u64 count);

int iomap_fiemap(inode* i, fiemap_info* info, u64 start, u64 len, const iomap_map_ops* ops);
u64 iomap_bmap(page_cache_mapping* m, u64 block, const iomap_map_ops* ops);
s64 iomap_seek_hole(inode* i, s64 pos, const iomap_map_ops* ops);
s64 iomap_seek_data(inode* i, s64 pos, const iomap_map_ops* ops);

// ---- direct I/O ----
struct io_cb;
struct iov_iter;
struct bio;
struct bioset;
struct iomap_dio_req;

// Record flags.
#define IOMAP_DIO_UNWRITTEN 0x1u
#define IOMAP_DIO_COW 0x2u
#define IOMAP_DIO_FSBLOCK_ALIGNED 0x8u
#define IOMAP_DIO_BOUNCE 0x10u
#define IOMAP_DIO_NO_INVALIDATE 0x04000000u
#define IOMAP_DIO_COMP_WORK 0x08000000u
#define IOMAP_DIO_WRITE_THROUGH 0x10000000u
#define IOMAP_DIO_NEED_SYNC 0x20000000u
#define IOMAP_DIO_WRITE 0x40000000u
#define IOMAP_DIO_DIRTY 0x80000000u

// Caller flags of iomap_dio_rw.
#define IOMAP_DIO_FORCE_WAIT 0x1u
#define IOMAP_DIO_OVERWRITE_ONLY 0x2u
#define IOMAP_DIO_PARTIAL 0x4u

struct iomap_dio_hooks {
    int (*end_io)(io_cb* cb, long size, int error, unsigned flags);
    void (*submit_io)(const iomap_walk* w, bio* b, s64 pos);
    bioset* bio_set;
};

long iomap_dio_rw(io_cb* cb, iov_iter* it, const iomap_map_ops* ops, const iomap_dio_hooks* hooks, unsigned flags,
                  void* priv, size_t done_before);
// The record to complete with iomap_dio_complete, null when there is
// nothing to do, or an error value.
iomap_dio_req* __iomap_dio_rw(io_cb* cb, iov_iter* it, const iomap_map_ops* ops, const iomap_dio_hooks* hooks,
                              unsigned flags, void* priv, size_t done_before);
long iomap_dio_complete(iomap_dio_req* dio);
void iomap_dio_bio_end_io(bio* b);
// A block-device inode's mapping: file offset = device offset.
int bdev_iomap_map(inode* i, s64 pos, s64 length, unsigned flags, iomap_extent* map, iomap_extent* srcmap);
extern const iomap_map_ops bdev_iomap_ops;

// A swap file's mappings as the area's extents: their number (at least
// one), or -EINVAL with "swapon: file %s %s" for a mapping swapping could
// not use as it is.
int iomap_swapfile_activate(swap_device* sis, file* swap_file, unsigned long* pagespan, const iomap_map_ops* ops);

// ---- buffered I/O ----
struct folio;
struct folio_batch;
struct readahead_request;
struct fault_record;
struct wb_control;

// The block state of a folio holding more than one block: bit i of the
// bitmap is block i up to date, bit (blocks + i) block i dirty.  A folio
// of one block has none; its own flags tell.
struct iomap_folio_blocks {
    spinlock_t state_lock;
    unsigned read_bytes_pending;  // under the lock
    atomic_t write_bytes_pending;
    unsigned long state[];
};
iomap_folio_blocks* iomap_folio_state(const folio* f);
// The folio's state, made when missing; null for a folio of one block.
iomap_folio_blocks* iomap_folio_state_alloc(inode* i, folio* f, unsigned flags);
void iomap_set_range_dirty(folio* f, size_t off, size_t len);
// Only the whole blocks inside the range lose their dirty bit.
void iomap_clear_range_dirty(folio* f, size_t off, size_t len);

struct iomap_read_ctx;
struct iomap_read_hooks {
    int (*read_folio_range)(const iomap_walk* w, iomap_read_ctx* ctx, size_t len);
    void (*submit_read)(const iomap_walk* w, iomap_read_ctx* ctx);  // may be null
    bioset* bio_set;                                                 // null: the file-system set
};
struct iomap_read_ctx {
    const iomap_read_hooks* ops;
    folio* cur_folio;          // the folio being read, still owned by the reader
    readahead_request* rac;    // null for a single read
    void* read_ctx;            // the default hooks' current bio
    s64 read_ctx_file_offset;  // file position of that bio
};
extern const iomap_read_hooks iomap_bio_read_ops;

// Folio operations of a writer; every slot is optional.
struct iomap_folio_ops {
    folio* (*get_folio)(iomap_walk* w, s64 pos, unsigned len);
    void (*put_folio)(inode* i, s64 pos, unsigned copied, folio* f);
    bool (*iomap_valid)(inode* i, const iomap_extent* m);
    int (*read_folio_range)(const iomap_walk* w, folio* f, s64 pos, size_t len);
};

int iomap_read_folio(const iomap_map_ops* ops, iomap_read_ctx* ctx, void* priv);
void iomap_readahead(const iomap_map_ops* ops, iomap_read_ctx* ctx, void* priv);
// The same with the default bio hooks.
int iomap_bio_read_folio(folio* f, const iomap_map_ops* ops);
void iomap_bio_readahead(readahead_request* rac, const iomap_map_ops* ops);
int iomap_bio_read_folio_range(const iomap_walk* w, iomap_read_ctx* ctx, size_t len);
void iomap_bio_submit_read_endio(const iomap_walk* w, iomap_read_ctx* ctx, bio_end_io_t* end_io);
void iomap_finish_folio_read(folio* f, size_t off, size_t len, int error);

long iomap_file_buffered_write(io_cb* cb, iov_iter* from, const iomap_map_ops* ops, const iomap_folio_ops* fops,
                               void* priv);
// Write begin of the buffered paths: the locked folio at the walk's
// position (null when the mapping went stale), the offset in it and the
// length (0 in: as much as the mapping allows) it can take.
int iomap_folio_write_prepare(iomap_walk* w, const iomap_folio_ops* fops, folio** out, size_t* offset, u64* len);
int iomap_file_unshare(inode* i, s64 pos, s64 len, const iomap_map_ops* ops, const iomap_folio_ops* fops);
int iomap_zero_range(inode* i, s64 pos, s64 len, bool* did_zero, const iomap_map_ops* ops,
                     const iomap_folio_ops* fops, void* priv);
int iomap_truncate_page(inode* i, s64 pos, bool* did_zero, const iomap_map_ops* ops, const iomap_folio_ops* fops,
                        void* priv);
unsigned iomap_page_mkwrite(fault_record* rec, const iomap_map_ops* ops, void* priv);
typedef void (*iomap_punch_t)(inode* i, s64 pos, s64 len, iomap_extent* map);
void iomap_write_delalloc_release(inode* i, s64 start, s64 end, unsigned flags, iomap_extent* map,
                                  iomap_punch_t punch);
unsigned iomap_fill_dirty_folios(iomap_walk* w, s64* start, s64 end, u16* map_flags);
bool iomap_is_partially_uptodate(folio* f, size_t from, size_t count);
bool iomap_release_folio(folio* f, gfp_t gfp);
void iomap_invalidate_folio(folio* f, size_t offset, size_t len);
bool iomap_dirty_folio(page_cache_mapping* m, folio* f);

// ---- write-back ----
// Completion-group flags; the ones that must agree to merge.
#define IOMAP_IOEND_SHARED 0x1u
#define IOMAP_IOEND_UNWRITTEN 0x2u
#define IOMAP_IOEND_BOUNDARY 0x4u
#define IOMAP_IOEND_DIRECT 0x8u
#define IOMAP_IOEND_DONTCACHE 0x10u
#define IOMAP_IOEND_NOMERGE_FLAGS 0x1bu
#define IOEND_MAX_FOLIOS 4096u

struct iomap_wb_ctx;
struct iomap_wb_hooks {
    // Maps and queues [pos, pos + len) of the folio: the bytes handled
    // (1..len) or an error.
    long (*wb_map_range)(iomap_wb_ctx* wpc, folio* f, s64 pos, unsigned len, s64 end_pos);
    int (*wb_submit)(iomap_wb_ctx* wpc, int error);
};
struct iomap_wb_ctx {
    iomap_extent iomap;  // the current mapping
    inode* ino;
    wb_control* wbc;
    const iomap_wb_hooks* ops;
    u32 nr_folios;  // folios in the open group
    void* wb_ctx;   // the open group (ioend_record), or null
};

// A completion group: a bio and the file range it covers.  It lives in
// front of its bio, both from the completion bio set.
struct ioend_record {
    list_head io_list;  // merged groups, or the failed list
    u16 io_flags;
    inode* io_inode;
    size_t io_size;
    atomic_t io_remaining;
    int io_error;  // the first error wins
    ioend_record* io_parent;
    s64 io_offset;
    u64 io_sector;
    void* io_private;
    bio io_bio;
};
extern bioset iomap_ioend_bioset;
static inline ioend_record* iomap_ioend_from_bio(bio* b) { return container_of(b, ioend_record, io_bio); }

int iomap_writepages(iomap_wb_ctx* wpc);
int iomap_writeback_folio(iomap_wb_ctx* wpc, folio* f);
long iomap_add_to_ioend(iomap_wb_ctx* wpc, folio* f, s64 pos, s64 end_pos, unsigned len);
int iomap_ioend_writeback_submit(iomap_wb_ctx* wpc, int error);
ioend_record* iomap_init_ioend(inode* i, bio* b, s64 file_offset, u16 flags);
u32 iomap_finish_ioends(ioend_record* ioend, int error);
void iomap_ioend_try_merge(ioend_record* ioend, list_head* more);
void iomap_sort_ioends(list_head* ioend_list);
void iomap_finish_folio_write(inode* i, folio* f, size_t len);
void iomap_wb_end_bio(bio* b);
