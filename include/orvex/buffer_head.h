// Buffer heads: a block of a block device or of a file cached in part of
// a page-cache folio.
#pragma once

#include <orvex/atomic.h>
#include <orvex/bio.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct folio;
struct bdev;
struct inode;
struct wb_control;
struct mmb;
struct iomap_extent;
struct io_cb;
struct file;
struct vm_area_struct;
struct fault_record;
struct page_cache_mapping;

// State bits of b_state.
#define BS_UPTODATE 0x1ul
#define BS_DIRTY 0x2ul
#define BS_LOCKED 0x4ul
#define BS_SUBMITTED 0x8ul
#define BS_MAPPED 0x10ul
#define BS_NEW 0x20ul
#define BS_ASYNC_READ 0x40ul
#define BS_ASYNC_WRITE 0x80ul
#define BS_DELAYED 0x100ul
#define BS_BOUNDARY 0x200ul
#define BS_WRITE_EIO 0x400ul
#define BS_UNWRITTEN 0x800ul
#define BS_QUIET 0x1000ul
#define BS_META 0x2000ul
#define BS_PRIO 0x4000ul
#define BS_DEFER_COMPLETION 0x8000ul
#define BS_MIGRATING 0x10000ul
#define BS_FS_PRIVATE_FIRST 0x20000ul

struct buffer_head {
    unsigned long b_state;
    buffer_head* b_ring_next;
    folio* b_host_folio;
    u64 b_blocknr;
    u32 b_size;
    char* b_bytes;
    bdev* b_device;
    void* b_fs_private;
    list_head b_meta_link;
    mmb* b_meta_owner;
    atomic_t b_refs;
    spinlock_t b_ring_lock;
};

// How many heads may exist at once, set at start-up.
extern unsigned long max_buffer_heads;
extern bool buffer_heads_over_limit;
void buffer_heads_init();

buffer_head* folio_buffers(folio* f);
buffer_head* bh_ring_alloc(folio* f, unsigned long size, gfp_t gfp);
buffer_head* bdev_getblk(bdev* bd, u64 block, unsigned size, gfp_t gfp);
buffer_head* __bread_gfp(bdev* bd, u64 block, unsigned size, gfp_t gfp);
void __breadahead(bdev* bd, u64 block, unsigned size);
buffer_head* bh_lookup_cached(bdev* bd, u64 block, unsigned size);
buffer_head* bh_lookup_cached_sleeping(bdev* bd, u64 block, unsigned size);
int __bh_read(buffer_head* bh, u32 opf, bool wait);
void __bh_read_batch(int nr, buffer_head* bhs[], u32 opf, bool force_lock);
void bh_submit(buffer_head* bh, u32 opf, bio_end_io_t* end_io);
void write_dirty_buffer(buffer_head* bh, u32 opf);
int __sync_dirty_buffer(buffer_head* bh, u32 opf);
int sync_dirty_buffer(buffer_head* bh);
void mark_buffer_dirty(buffer_head* bh);
bool block_dirty_folio(page_cache_mapping* m, folio* f);
// Maps file block `block` of the inode into the buffer (allocating it when
// `create` is set); 0 or a negative error.
using block_map_callback = int (*)(inode* i, u64 block, buffer_head* bh, int create);
// Writes the dirty buffers of a locked folio back and unlocks it.
int block_write_folio(folio* f, wb_control* wbc, block_map_callback cb);

// Block-mapped file I/O through buffers of the file's folios.
buffer_head* block_prepare_folio_range(folio* f, unsigned long blocksize, unsigned long b_state);
buffer_head* folio_get_or_create_buffers(folio* f, inode* i, unsigned long b_state);
int block_read_folio_buffers(folio* f, block_map_callback cb);
int block_write_begin_common(folio* f, s64 pos, unsigned len, block_map_callback cb, const iomap_extent* map);
int __block_write_begin(folio* f, s64 pos, unsigned len, block_map_callback cb);
int block_write_begin(page_cache_mapping* m, s64 pos, unsigned len, folio** out, block_map_callback cb);
void bh_zero_new_in_range(folio* f, size_t from, size_t to);
void block_commit_write(folio* f, size_t from, size_t to);
unsigned block_finish_write(s64 pos, unsigned len, unsigned copied, folio* f);
int generic_write_end(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f,
                      void* fsdata);
int block_truncate_page(page_cache_mapping* m, s64 size, block_map_callback cb);
// Zero-fills from *init_size (bytes whose blocks hold data) up to pos
// through the mapping's write slots, then prepares the write.
int block_cont_write_begin(io_cb* cb, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void** fsdata,
                           block_map_callback map, s64* init_size);
int inode_extend_by_empty_write(inode* i, s64 size);
// 0 with the folio locked and dirty, -EFAULT when it was truncated, or an error.
int block_mkwrite_folio(vm_area_struct* area, fault_record* rec, block_map_callback cb);
u64 generic_block_bmap(page_cache_mapping* m, u64 block, block_map_callback cb);
bool block_range_uptodate(folio* f, size_t from, size_t count);
void block_folio_dirty_writeback_state(folio* f, bool* dirty, bool* writeback);
void block_invalidate_folio(folio* f, size_t offset, size_t length);

// The metadata buffers an inode owns (directory or table blocks of the
// device written at the inode's fsync); write errors of its buffers are
// reported to error_mapping.
struct mmb {
    page_cache_mapping* error_mapping;
    list_head buffers;
    // Held by a sync from taking buffers off the list until their writes
    // end: a second sync finds the list empty while they are in flight.
    mutex sync_lock;
    unsigned failed_syncs;  // syncs that met a failed write
};
void mmb_init(mmb* rec, page_cache_mapping* m);
bool mmb_has_buffers(mmb* rec);
void mmb_mark_buffer_dirty(buffer_head* bh, mmb* rec);
void mmb_invalidate(mmb* rec);
int mmb_sync(mmb* rec);
int mmb_fsync_without_flush(file* f, mmb* rec, s64 start, s64 end, int datasync);
int mmb_fsync(file* f, mmb* rec, s64 start, s64 end, int datasync);
void __lock_buffer(buffer_head* bh);
bool bh_trylock(buffer_head* bh);
void bh_lock(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
int bh_uptodate_or_lock(buffer_head* bh);
void bh_get(buffer_head* bh);
void __brelse(buffer_head* bh);
void bh_release(buffer_head* bh);
void __bforget(buffer_head* bh);
bool folio_release_buffers(folio* f);
// Empties every processor's cache of recently used buffers.
void bh_lru_invalidate_all();
void clean_bdev_aliases(bdev* bd, u64 block, u64 count);
void bh_write_boundary_block(bdev* bd, u64 block, unsigned size);
void mapping_record_error(page_cache_mapping* m, int err);
void bh_end_read_sync(bio* b);
void bh_end_write_sync(bio* b);
void bh_end_async_read(bio* b);
void bh_end_async_write(bio* b);

// The rate limit of "Buffer I/O error" reports, shared by every buffer.
struct ratelimit_state;
extern ratelimit_state buffer_io_error_ratelimit;
