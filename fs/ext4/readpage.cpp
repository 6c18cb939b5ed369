// Reading file data: folios are mapped through the extent tree and read
// with as few bios as possible (consecutive disk blocks of successive
// folios share a bio); folios that do not map simply are read block by
// block.
#include <orvex/bio.h>
#include <orvex/bio_folio.h>
#include <orvex/errno.h>
#include <orvex/mempool.h>
#include <orvex/slab.h>
#include <orvex/workqueue.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include "ext4.h"

// The folio's blocks are all mapped on disk (no hole to allocate for).
#define PG_mappedtodisk PG_owner_2

// Read contexts would carry post-read work (decryption, verification);
// no read of this system needs one, but the pool stands ready.
namespace {
kmem_cache* ext4_read_ctx_cachep;
mempool* ext4_read_ctx_pool;
struct ext4_read_ctx {
    bio* bio;
    work_item work;
    unsigned steps;
};
}  // namespace

int ext4_read_ctx_pool_create() {
    ext4_read_ctx_cachep = kmem_cache_create("bio_post_read_ctx", sizeof(ext4_read_ctx), 0, 0, nullptr);
    if (!ext4_read_ctx_cachep) return -ENOMEM;
    ext4_read_ctx_pool = mempool_create_slab_pool(128, ext4_read_ctx_cachep);
    if (ext4_read_ctx_pool) return 0;
    kmem_cache_destroy(ext4_read_ctx_cachep);
    ext4_read_ctx_cachep = nullptr;
    return -ENOMEM;
}

void ext4_read_ctx_pool_destroy() {
    mempool_destroy(ext4_read_ctx_pool);
    kmem_cache_destroy(ext4_read_ctx_cachep);
    ext4_read_ctx_pool = nullptr;
    ext4_read_ctx_cachep = nullptr;
}

// Ends the read of a bio's folios: up to date when it succeeded, unlocked
// in any case. Successive folios next to each other in memory share a
// segment.
static void ext4_read_bio_done(bio* b) {
    for_each_folio_of_bio(b, [b](folio* f) {
        if (!b->bi_status) folio_mark_uptodate(f);
        folio_unlock(f);
    });
    bio_put(b);
}

// Reads carry no post-read work (no decryption or verification): they
// complete at once.
static void ext4_read_bio_end(bio* b) { ext4_read_bio_done(b); }

// Reads one block of a folio from the disk, waiting for it.
static int read_block_into(inode* i, folio* f, size_t off, u64 pblk) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    bio* b = bio_alloc((bdev*)i->i_sb->s_bdev, 1, REQ_OP_READ, GFP_KERNEL);
    b->bi_iter.bi_sector = pblk << (bits - 9);
    bio_add_folio_nofail(b, f, 1u << bits, off);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

// The folio's blocks one at a time: holes are zeroed, mapped blocks read.
// Buffers already up to date (written data among them) are kept as they
// are.
static void ext4_read_folio_blocks(inode* i, folio* f) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    u32 bsize = 1u << bits;
    u32 per = (u32)(folio_size(f) >> bits);
    u32 first = (u32)((u64)folio_pos(f) >> bits);
    u32 last = (u32)((i_size_read(i) + bsize - 1) >> bits);
    buffer_head* bh = folio_buffers(f);
    bool ok = true;
    for (u32 k = 0; k < per && ok; k++, bh = bh ? bh->b_ring_next : nullptr) {
        if (bh && (READ_ONCE(bh->b_state) & BS_UPTODATE)) continue;
        u32 blk = first + k;
        ext4_map_request map = {};
        map.m_lblk = blk;
        map.m_len = 1;
        int r = blk < last ? ext4_map_blocks(nullptr, i, &map, 0) : 0;
        if (r < 0) ok = false;
        else if (r > 0 && (map.m_flags & EXT4_MAP_MAPPED)) ok = read_block_into(i, f, (size_t)k << bits, map.m_pblk) == 0;
        else folio_zero_segment_clean(f, (size_t)k << bits, (size_t)(k + 1) << bits);
        if (ok && bh) __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    }
    if (ok) folio_mark_uptodate(f);
    else if (!folio_buffers(f)) folio_zero_segment_clean(f, 0, folio_size(f));
    folio_unlock(f);
}

struct read_state {
    bio* b;
    u64 last_block_in_bio;
    ext4_map_request map;  // kept across folios
};

static void submit_pending(read_state* st) {
    if (st->b) submit_bio(st->b);
    st->b = nullptr;
}

static void ext4_read_folio_one(inode* i, readahead_request* rq, folio* f, u32 pages_left, read_state* st) {
    unsigned bits = i->i_sb->s_blocksize_bits;
    u32 per = (u32)(folio_size(f) >> bits);
    u32 block_in_file = (u32)((u64)folio_pos(f) >> bits);
    u64 last_block = (u64)block_in_file + ((u64)pages_left << (PAGE_SHIFT - bits));
    u64 last_in_file = ((u64)i_size_read(i) + (1u << bits) - 1) >> bits;
    if (last_block > last_in_file) last_block = last_in_file;
    u64 blocks[16];
    u32 got = 0, first_hole = per;
    if (folio_buffers(f)) goto confused;
    // The previous mapping may cover this folio's first blocks.
    if ((st->map.m_flags & EXT4_MAP_MAPPED) && block_in_file > st->map.m_lblk &&
        block_in_file < st->map.m_lblk + st->map.m_len) {
        u32 off = block_in_file - st->map.m_lblk;
        u32 avail = st->map.m_len - off;
        for (u32 k = 0;; k++) {
            if (k >= avail || got >= per) {
                if (k >= avail) st->map.m_flags &= ~EXT4_MAP_MAPPED;
                break;
            }
            blocks[got++] = st->map.m_pblk + off + k;
        }
        block_in_file += got;
    }
    while (got < per) {
        if ((u64)block_in_file < last_block) {
            st->map.m_lblk = block_in_file;
            st->map.m_len = (u32)(last_block - block_in_file);
            int r = ext4_map_blocks(nullptr, i, &st->map, 0);
            if (r < 0) {
                folio_zero_segment_clean(f, 0, folio_size(f));
                folio_unlock(f);
                return;
            }
        }
        if ((u64)block_in_file >= last_block || !(st->map.m_flags & EXT4_MAP_MAPPED)) {
            if (first_hole == per) first_hole = got;
            got++;
            block_in_file++;
            st->map.m_flags = 0;
            continue;
        }
        if (first_hole != per) goto confused;
        u32 k = 0;
        for (;; k++) {
            if (k >= st->map.m_len) {
                st->map.m_flags &= ~EXT4_MAP_MAPPED;
                break;
            }
            if (got >= per) break;
            if (got && blocks[got - 1] + 1 != st->map.m_pblk + k) goto confused;
            blocks[got++] = st->map.m_pblk + k;
            block_in_file++;
        }
    }
    if (first_hole != per) {
        folio_zero_segment_clean(f, (size_t)first_hole << bits, folio_size(f));
        if (first_hole == 0) {
            folio_mark_uptodate(f);
            folio_unlock(f);
            return;
        }
    } else {
        folio_set_flag(f, PG_mappedtodisk);
    }
    if (st->b && st->last_block_in_bio != blocks[0] - 1) submit_pending(st);
    for (;;) {
        if (!st->b) {
            u32 vecs = pages_left < 256 ? pages_left : 256;
            if (!vecs) vecs = 1;
            st->b = bio_alloc((bdev*)i->i_sb->s_bdev, (unsigned short)vecs, REQ_OP_READ | (rq ? REQ_RAHEAD : 0),
                              GFP_KERNEL);
            st->b->bi_iter.bi_sector = blocks[0] << (bits - 9);
            st->b->bi_end_io = ext4_read_bio_end;
        }
        size_t len = (size_t)first_hole << bits;
        if (bio_add_folio(st->b, f, len, 0)) break;
        submit_pending(st);
    }
    if (((st->map.m_flags & EXT4_MAP_BOUNDARY) && !(st->map.m_flags & EXT4_MAP_MAPPED)) || first_hole != per)
        submit_pending(st);
    else
        st->last_block_in_bio = blocks[per - 1];
    return;
confused:
    submit_pending(st);
    if (folio_test_uptodate(f)) folio_unlock(f);
    else ext4_read_folio_blocks(i, f);
}

static void ext4_folios_read(inode* i, readahead_request* rq, folio* f) {
    read_state st = {};
    if (rq) {
        while ((f = readahead_next_folio(rq))) ext4_read_folio_one(i, rq, f, (u32)rq->nr_pages, &st);
    } else {
        ext4_read_folio_one(i, nullptr, f, (u32)folio_nr_pages(f), &st);
    }
    submit_pending(&st);
}

int ext4_read_one_folio(file* fl, folio* f) {
    (void)fl;
    inode* i = folio_mapping(f)->host;
    if (ext4_inline_data_present(i)) {
        int err = ext4_inline_read_path(i, f);
        if (err != -EAGAIN) return err;
    }
    ext4_folios_read(i, nullptr, f);
    return 0;
}

void ext4_readahead_folios(void* request) {
    auto* rq = (readahead_request*)request;
    inode* i = rq->mapping->host;
    if (ext4_inline_data_present(i)) return;
    ext4_folios_read(i, rq, nullptr);
}
