// Shared inside the journaling layer.
#pragma once

#include <orvex/bitops.h>
#include <orvex/blkdev.h>
#include <orvex/buffer_head.h>
#include <orvex/slab.h>
#include <orvex/fs.h>
#include <orvex/jbd2.h>

#define JBD2_REQ_FLAGS 0x9800u  // metadata, priority, sync

static inline bool sb_is_v2(const jbd2_journal* j) {
    return j->j_superblock && jbd2_get32(j->j_superblock + 4) >= JBD2_SUPERBLOCK_V2;
}

// The write-back error state of a device's page cache.
static inline u32* jbd2_dev_wb_err(bdev* bd) {
    static u32 none;
    page_cache_mapping* m = (page_cache_mapping*)bd->bd_mapping;
    return m ? &m->wb_err : &none;
}

static inline int jbd2_div_up(int a, int b) { return (a + b - 1) / b; }

extern const unsigned jbd2_revoke_record_size, jbd2_revoke_table_size;

// Buffer state bits, as the buffer layer numbers them.
enum { BH_Uptodate = 0, BH_Dirty = 1, BH_Lock = 2, BH_Req = 3, BH_Mapped = 4, BH_Write_EIO = 10 };

#define JBD2_BUFFER_FNS(bit, name)                                                                          \
    static inline bool buffer_##name(const buffer_head* bh) { return test_bit(BH_##bit, &bh->b_state); } \
    static inline void set_buffer_##name(buffer_head* bh) { __set_bit(BH_##bit, &bh->b_state); }          \
    static inline void clear_buffer_##name(buffer_head* bh) { __clear_bit(BH_##bit, &bh->b_state); }
JBD2_BUFFER_FNS(Uptodate, uptodate)
JBD2_BUFFER_FNS(Dirty, dirty)
JBD2_BUFFER_FNS(Lock, locked)
JBD2_BUFFER_FNS(Mapped, mapped)
JBD2_BUFFER_FNS(Write_EIO, write_io_error)

static inline void lock_buffer(buffer_head* bh) { __lock_buffer(bh); }
static inline bool trylock_buffer(buffer_head* bh) { return bh_trylock(bh); }
static inline void wait_on_buffer(buffer_head* bh) { __wait_on_buffer(bh); }
static inline void get_bh(buffer_head* bh) { bh_get(bh); }
static inline void put_bh(buffer_head* bh) { atomic_dec(&bh->b_refs); }
static inline void brelse(buffer_head* bh) {
    if (bh) __brelse(bh);
}

// Temporary log buffers: no folio, data of their own owner.
static inline buffer_head* jbd2_alloc_bh(gfp_t gfp) {
    buffer_head* bh = (buffer_head*)kzalloc(sizeof(buffer_head), gfp);
    if (bh) {
        INIT_LIST_HEAD(&bh->b_meta_link);
        spin_lock_init(&bh->b_ring_lock);
    }
    return bh;
}
static inline void jbd2_free_bh(buffer_head* bh) { kfree(bh); }

// Writes or reads one locked buffer and waits; the end routine gets its
// result and unlocks it.
void jbd2_bh_submit(u32 opf, buffer_head* bh, void (*end_io)(buffer_head*, int));
void jbd2_end_buffer_sync(buffer_head* bh, int uptodate);
// Reads a buffer unless it is up to date: 0 or -EIO.
int jbd2_bh_read(buffer_head* bh);

// Zeroes the first block of the fast-commit area on disk.
int jbd2_fc_area_reset(jbd2_journal* j);
