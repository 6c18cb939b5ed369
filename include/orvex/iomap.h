// iomap: a file system answers what lies at a byte offset of a file, and
// for how long, with one mapping record; the walk goes over a byte range
// mapping by mapping.  The queries of extent maps, block maps and seek are
// built on it.
#pragma once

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
