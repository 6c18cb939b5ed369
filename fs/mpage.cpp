// Multi-page bios for block-mapped files: whole folios whose disk blocks
// follow each other share one bio; a folio that does not fit that picture
// (buffers attached, holes inside, scattered blocks, a mapping error) goes
// through its buffers instead.
#include <orvex/bio.h>
#include <orvex/bio_folio.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mpage.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>
#include <orvex/writeback.h>

// Moves whole folios between the page cache and the disk with as few bios as the block layout
// allows. For a folio the block numbers are gathered, from the callback or from attached buffers,
// and must form one run from the folio's start. The folio joins the bio kept in the state record
// when its first block follows that bio's last one; otherwise the bio is submitted and a new one
// begun. A folio that does not fit first flushes the pending bio, then takes the buffer path. The
// state lives on the caller's stack, so each entry point must submit the bio left at the end.
#define PG_mappedtodisk PG_owner_2
#define MPAGE_MAX_VECS 256u

// Kept across the folios of one readahead. map_bh and first_logical_block remember the last
// mapping, so an extent spanning several folios is asked for once.
struct mpage_read_state {
    bio* b;
    folio* f;
    unsigned long pages;
    bool readahead;
    // Meaningful only while b is set: the disk block after which the next folio must start to join
    // the bio.
    u64 last_block_in_bio;
    buffer_head map_bh;
    u64 first_logical_block;
    block_map_callback cb;
};

struct mpage_write_state {
    bio* b;
    u64 last_block_in_bio;
    block_map_callback cb;
};

namespace {

void mpage_read_end_io(bio* b) {
    int err = blk_status_to_errno(b->bi_status);
    for_each_folio_of_bio(b, [err](folio* f) { folio_end_read(f, err == 0); });
    bio_put(b);
}

void mpage_write_end_io(bio* b) {
    int err = blk_status_to_errno(b->bi_status);
    for_each_folio_of_bio(b, [err](folio* f) {
        // The error is recorded before writeback ends, so that whoever waits for the folio finds
        // it on waking.
        if (err) mapping_record_error(folio_mapping(f), err);
        folio_end_writeback(f);
    });
    bio_put(b);
}

// Returns null so that callers can assign the result to their bio pointer: a submitted bio belongs
// to its completion handler and must not be touched again.
bio* mpage_submit(bio* b) {
    if (b) submit_bio(b);
    return nullptr;
}

// Copies a mapping the callback filled itself into the folio's buffer for
// that block.
void map_buffer_to_folio(folio* f, inode* i, buffer_head* map, unsigned index) {
    // With one block per folio the callback has filled the whole folio, so no buffers are needed.
    // The caller's fallback then sees an uptodate folio and only unlocks it.
    if (folio_size(f) >> i->i_block_bits == 1) {
        folio_mark_uptodate(f);
        return;
    }
    buffer_head* bh = folio_get_or_create_buffers(f, i, 0);
    for (unsigned k = 0; k < index; k++) bh = bh->b_ring_next;
    // A buffer that already has a mapping or valid data keeps it.
    if (!(bh->b_state & BS_MAPPED) && !(bh->b_state & BS_UPTODATE)) {
        bh->b_state |= map->b_state & (BS_MAPPED | BS_UPTODATE | BS_NEW | BS_BOUNDARY);
        bh->b_device = map->b_device;
        bh->b_blocknr = map->b_blocknr;
    }
}

// Takes a locked folio and makes sure it gets unlocked: at once for a hole, by the read
// completion, or by the buffer path.
void mpage_read_one(mpage_read_state* st) {
    folio* f = st->f;
    inode* i = folio_mapping(f)->host;
    const unsigned blkbits = i->i_block_bits;
    const unsigned blocks_per_folio = (unsigned)(folio_size(f) >> blkbits);
    const unsigned bs = 1u << blkbits;
    buffer_head* map = &st->map_bh;
    u64 blocks[PAGE_SIZE / 512];
    unsigned page_block = 0, first_hole = blocks_per_folio, nblocks, relative;
    bool fully_mapped = true, boundary = false;
    bdev* bd = nullptr;
    u64 block_in_file, last_block, last_block_in_file;
    gfp_t gfp = mapping_gfp_mask(folio_mapping(f)) & GFP_KERNEL;
    u32 opf = REQ_OP_READ;
    if (st->readahead) {
        opf |= REQ_RAHEAD;
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
    }
    // Attached buffers may carry state of their own, block by block, which a read of the whole
    // folio would ignore.
    if (folio_buffers(f)) goto confused;
    block_in_file = (u64)folio_pos(f) >> blkbits;
    last_block = block_in_file + ((st->pages * PAGE_SIZE) >> blkbits);
    // Rounds the size up to whole blocks: 4097 bytes in blocks of 4096 give 2. Blocks from this
    // number on are treated as holes without asking the callback.
    last_block_in_file = (u64)(i_size_read(i) + bs - 1) >> blkbits;
    if (last_block > last_block_in_file) last_block = last_block_in_file;

    // The previous call's mapping may reach into this folio.
    nblocks = map->b_size >> blkbits;
    if ((map->b_state & BS_MAPPED) && block_in_file > st->first_logical_block &&
        block_in_file < st->first_logical_block + nblocks) {
        // Example: a mapping of 8 blocks starts at file block 16 and disk block 100. A folio
        // starting at file block 20 gets offset 4, has 4 blocks left to use, and its first disk
        // block is 104.
        unsigned map_offset = (unsigned)(block_in_file - st->first_logical_block);
        unsigned last = nblocks - map_offset;
        bd = map->b_device;
        for (relative = 0;; relative++) {
            if (relative == last) {
                // The mapping is used up. Clearing the bit keeps the next folio from taking blocks
                // beyond its end.
                map->b_state &= ~BS_MAPPED;
                break;
            }
            if (page_block == blocks_per_folio) break;
            blocks[page_block] = map->b_blocknr + map_offset + relative;
            page_block++;
            block_in_file++;
        }
    }

    while (page_block < blocks_per_folio) {
        // Starting from a cleared state makes a block behind the end of the file look like a hole
        // below.
        map->b_state = 0;
        map->b_size = 0;
        if (block_in_file < last_block) {
            // Asks for the rest of the range at once; the callback leaves in b_size how much it
            // really mapped.
            map->b_size = (u32)((last_block - block_in_file) << blkbits);
            if (st->cb(i, block_in_file, map, 0)) goto confused;
            st->first_logical_block = block_in_file;
        }
        if (!(map->b_state & BS_MAPPED)) {
            fully_mapped = false;
            if (first_hole == blocks_per_folio) first_hole = page_block;
            page_block++;
            block_in_file++;
            continue;
        }
        if (map->b_state & BS_UPTODATE) {
            map_buffer_to_folio(f, i, map, page_block);
            goto confused;
        }
        // A mapped block after a hole: one bio segment can only cover a single run from the
        // folio's start.
        if (first_hole != blocks_per_folio) goto confused;
        if (page_block && blocks[page_block - 1] != map->b_blocknr - 1) goto confused;
        nblocks = map->b_size >> blkbits;
        for (relative = 0;; relative++) {
            if (relative == nblocks) {
                map->b_state &= ~BS_MAPPED;
                break;
            }
            if (page_block == blocks_per_folio) break;
            blocks[page_block] = map->b_blocknr + relative;
            page_block++;
            block_in_file++;
        }
        bd = map->b_device;
    }

    if (first_hole != blocks_per_folio) {
        // The bio reads only the part before the hole, so the rest must be zeroed here. With
        // blocks of 1024 and first_hole 3, bytes 3072 to 4095 are cleared and 3072 bytes are read.
        folio_zero_segment_clean(f, (size_t)first_hole << blkbits, folio_size(f));
        // Nothing to read at all. The pending bio is kept, since this folio adds nothing to it.
        if (first_hole == 0) {
            folio_mark_uptodate(f);
            folio_unlock(f);
            return;
        }
    } else if (fully_mapped) {
        folio_set_flag(f, PG_mappedtodisk);
    }

    if (st->b && st->last_block_in_bio != blocks[0] - 1) st->b = mpage_submit(st->b);
    for (;;) {
        if (!st->b) {
            st->b = bio_alloc(bd, (unsigned short)min<unsigned long>(st->pages, MPAGE_MAX_VECS), opf, gfp);
            // Readahead allocates with __GFP_NORETRY, so failure is an expected case and the folio
            // takes the buffer path.
            if (!st->b) goto confused;
            // Sectors are 512 bytes: block 10 of size 4096 is shifted by 3 and becomes sector 80.
            st->b->bi_iter.bi_sector = (sector_t)(blocks[0] << (blkbits - 9));
            st->b->bi_end_io = mpage_read_end_io;
        }
        // A full bio refuses the folio; it is submitted and the loop starts a new one at the same
        // block.
        if (bio_add_folio(st->b, f, (size_t)first_hole << blkbits, 0)) break;
        st->b = mpage_submit(st->b);
    }
    relative = first_hole << blkbits;
    boundary = (map->b_state & BS_BOUNDARY) && relative == map->b_size;
    // After a partly mapped folio the last entry of blocks was never filled, so the bio cannot be
    // continued and goes out now.
    if (boundary || first_hole != blocks_per_folio)
        st->b = mpage_submit(st->b);
    else
        st->last_block_in_bio = blocks[blocks_per_folio - 1];
    return;

confused:
    st->b = mpage_submit(st->b);
    if (!folio_test_uptodate(f))
        block_read_folio_buffers(f, st->cb);
    else
        folio_unlock(f);
}

}  // namespace

// Returns 0 in every case; a failed read shows in the folio, which does not become uptodate.
int mpage_read_folio(folio* f, block_map_callback cb) {
    mpage_read_state st = {};
    st.f = f;
    st.pages = folio_nr_pages(f);
    st.cb = cb;
    mpage_read_one(&st);
    mpage_submit(st.b);
    return 0;
}

void mpage_readahead(readahead_request* rq, block_map_callback cb) {
    mpage_read_state st = {};
    st.readahead = true;
    st.cb = cb;
    while (folio* f = readahead_next_folio(rq)) {
        st.f = f;
        st.pages = rq->nr_pages;
        mpage_read_one(&st);
    }
    mpage_submit(st.b);
}

namespace {

// Expects a locked folio. The first half finds the run of blocks to write, from the buffers or by
// asking the callback; the part from checked on adds that run to the bio.
int mpage_write_one(wb_control* wbc, folio* f, mpage_write_state* st) {
    page_cache_mapping* m = folio_mapping(f);
    inode* i = m->host;
    const unsigned blkbits = i->i_block_bits;
    const unsigned blocks_per_folio = (unsigned)(folio_size(f) >> blkbits);
    const unsigned bs = 1u << blkbits;
    u64 blocks[PAGE_SIZE / 512];
    unsigned page_block = 0, first_unmapped = blocks_per_folio;
    u64 boundary_block = 0;
    bdev* boundary_bdev = nullptr;
    bool boundary = false;
    bdev* bd = nullptr;
    s64 size = i_size_read(i);
    // The last block that holds data: 4096 bytes in blocks of 1024 give 3. Size 0 also gives 0,
    // which is why the size is tested separately below.
    u64 last_block = size > 0 ? (u64)(size - 1) >> blkbits : 0;
    u64 block_in_file = (u64)folio_pos(f) >> blkbits;
    buffer_head* head = folio_buffers(f);
    u32 opf = REQ_OP_WRITE;
    if (wbc->sync_mode == WB_SYNC_ALL)
        opf |= REQ_SYNC;
    else if (wbc->periodic || wbc->background)
        opf |= 0x100000u;

    if (head) {
        buffer_head* bh = head;
        do {
            BUG_ON(bh->b_state & BS_LOCKED);
            if (!(bh->b_state & BS_MAPPED)) {
                // Dirty data without a disk block needs the allocation that the buffer path does.
                if (bh->b_state & BS_DIRTY) goto confused;
                if (first_unmapped == blocks_per_folio) first_unmapped = page_block;
            } else {
                if (first_unmapped != blocks_per_folio) goto confused;
                // The bio writes the whole run, so a mapped buffer that is clean or not valid
                // rules this path out.
                if ((bh->b_state & (BS_DIRTY | BS_UPTODATE)) != (BS_DIRTY | BS_UPTODATE)) goto confused;
                if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1) goto confused;
                blocks[page_block] = bh->b_blocknr;
                if (bh->b_state & BS_BOUNDARY) {
                    boundary = true;
                    boundary_block = bh->b_blocknr;
                    boundary_bdev = bh->b_device;
                }
                bd = bh->b_device;
            }
            page_block++;
            bh = bh->b_ring_next;
        } while (bh != head);
        if (first_unmapped == 0) goto confused;
        if (first_unmapped == blocks_per_folio) first_unmapped = page_block;
        goto checked;
    }

    // Without buffers nothing records which parts are valid, so the whole folio must be.
    BUG_ON(!folio_test_uptodate(f));
    if (size <= 0 || block_in_file > last_block) {
        first_unmapped = 0;
        goto checked;
    }
    for (page_block = 0; page_block < blocks_per_folio && block_in_file <= last_block; page_block++) {
        buffer_head map = {};
        map.b_size = bs;
        if (st->cb(i, block_in_file, &map, 1)) goto confused;
        if (!(map.b_state & BS_MAPPED)) goto confused;
        // A block just allocated may still have an old copy in the block device's cache, whose
        // later writeback would overwrite the new data.
        if (map.b_state & BS_NEW) clean_bdev_aliases(map.b_device, map.b_blocknr, 1);
        if (map.b_state & BS_BOUNDARY) {
            boundary = true;
            boundary_block = map.b_blocknr;
            boundary_bdev = map.b_device;
        }
        if (page_block && map.b_blocknr != blocks[page_block - 1] + 1) goto confused;
        blocks[page_block] = map.b_blocknr;
        bd = map.b_device;
        block_in_file++;
    }
    BUG_ON(page_block == 0);
    // The loop may have stopped at the end of the file, leaving this below blocks_per_folio; such
    // a folio ends its bio.
    first_unmapped = page_block;

checked:
    if (first_unmapped == 0 || folio_pos(f) >= size) goto confused;
    // Bytes behind the end of the file must reach the disk as zeros. With size 5000 and a
    // 4096-byte folio at 4096, clearing starts at offset 904.
    if (folio_pos(f) + (s64)folio_size(f) > size)
        folio_zero_segment_clean(f, (size_t)(size - folio_pos(f)), folio_size(f));

    if (st->b && st->last_block_in_bio != blocks[0] - 1) st->b = mpage_submit(st->b);
    for (;;) {
        if (!st->b) {
            st->b = bio_alloc(bd, MPAGE_MAX_VECS, opf, GFP_NOFS);
            st->b->bi_iter.bi_sector = (sector_t)(blocks[0] << (blkbits - 9));
            st->b->bi_end_io = mpage_write_end_io;
            st->b->bi_write_hint = i->i_write_hint;
        }
        if (bio_add_folio(st->b, f, (size_t)first_unmapped << blkbits, 0)) break;
        st->b = mpage_submit(st->b);
    }
    // Dirty bits are cleared only once the folio is in the bio, because the fallback path still
    // needs them, and only for the buffers that are written.
    if (head) {
        buffer_head* bh = head;
        unsigned k = 0;
        do {
            if (k++ >= first_unmapped) break;
            __atomic_fetch_and(&bh->b_state, ~BS_DIRTY, __ATOMIC_SEQ_CST);
            bh = bh->b_ring_next;
        } while (bh != head);
        // The buffers may be gone after this, so head is not used again.
        if (buffer_heads_over_limit && folio_test_uptodate(f)) filemap_release_folio(f, 0);
    }
    BUG_ON(folio_test_writeback(f));
    // Must come before the unlock, so that nobody locks a folio that looks idle, and before the
    // submission, since completion ends the writeback.
    folio_start_writeback(f);
    folio_unlock(f);
    if (boundary || first_unmapped != blocks_per_folio) {
        st->b = mpage_submit(st->b);
        if (boundary_block) bh_write_boundary_block(boundary_bdev, boundary_block, bs);
    } else {
        st->last_block_in_bio = blocks[blocks_per_folio - 1];
    }
    return 0;

confused:
    st->b = mpage_submit(st->b);
    int ret = block_write_folio(f, wbc, st->cb);
    // Kept in the mapping as well, since writeback callers other than this one have to learn of
    // it.
    if (ret) mapping_record_error(m, ret);
    return ret;
}

}  // namespace

// The optional hook sees each folio first: a positive result leaves the folio to mpage_write_one,
// zero or a negative one means the hook dealt with it. The error goes back into writeback_iter,
// which decides whether the loop goes on.
int __mpage_writepages(page_cache_mapping* m, wb_control* wbc, block_map_callback cb,
                       int (*write_folio)(folio* f, wb_control* wbc)) {
    mpage_write_state st = {};
    st.cb = cb;
    blk_plug_record plug;
    blk_start_plug(&plug);
    folio* f = nullptr;
    int error = 0;
    while ((f = writeback_iter(m, wbc, f, &error))) {
        if (write_folio) {
            error = write_folio(f, wbc);
            if (error <= 0) continue;
        }
        error = mpage_write_one(wbc, f, &st);
    }
    // Submitted before the plug is finished, so the last bio leaves with the others.
    mpage_submit(st.b);
    blk_finish_plug(&plug);
    return error;
}
