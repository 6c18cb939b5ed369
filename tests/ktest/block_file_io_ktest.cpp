// Block-mapped file I/O over the RAM test disk: a scratch inode of 1 KiB
// blocks whose map-block callback reads a table (holes, blocks allocated
// on demand), read through buffers and multi-page bios, prepared and
// finished writes, truncation inside a block, write-back at the file's
// end, invalidation, the metadata lists and direct I/O.
#include <orvex/bio.h>
#include <orvex/blk-mq.h>
#include <orvex/blkdev.h>
#include <orvex/buffer_head.h>
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/direct-io.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/irqflags.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/mpage.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/writeback.h>

#include "scratch_file.h"

namespace {

constexpr int kBlocks = 32;
constexpr s64 kHole = -1;

// The file under test: file block n lies at disk block map[n] (1 KiB
// units), or is a hole; a create request takes the next free disk block.
struct scratch_file : scratch_base {
    s64 map[kBlocks];
    u64 next_free;
    unsigned calls, past_eof_calls;
};

scratch_file* current_file;

int table_map(inode* i, u64 block, buffer_head* bh, int create) {
    scratch_file* s = current_file;
    s->calls++;
    if ((s64)(block << 10) >= i_size_read(i) && !create) s->past_eof_calls++;
    if (block >= kBlocks) return 0;
    if (s->map[block] == kHole) {
        if (!create) return 0;
        s->map[block] = (s64)s->next_free++;
        bh->b_state |= BS_NEW;
    }
    // The run of file blocks that follow each other on the disk.
    u64 want = bh->b_size ? bh->b_size >> 10 : 1, n = 1;
    while (n < want && block + n < kBlocks && s->map[block + n] == s->map[block] + (s64)n) n++;
    bh->b_device = s->bd;
    bh->b_blocknr = (u64)s->map[block];
    bh->b_size = (u32)(n << 10);
    bh->b_state |= BS_MAPPED;
    return 0;
}

int scratch_read_folio(file*, folio* f) { return block_read_folio_buffers(f, table_map); }
int scratch_write_pages(page_cache_mapping* m, void* wbc) {
    return __mpage_writepages(m, (wb_control*)wbc, table_map, nullptr);
}
bool scratch_release(folio* f, gfp_t) { return folio_release_buffers(f); }

const mapping_operations scratch_aops = {
    .read_folio = scratch_read_folio,
    .write_pages = scratch_write_pages,
    .dirty_folio = block_dirty_folio,
    .invalidate_folio = block_invalidate_folio,
    .release_folio = scratch_release,
};

scratch_file* scratch_open(const char* name, s64 size) {
    auto* s = (scratch_file*)kzalloc(sizeof(scratch_file), GFP_KERNEL);
    if (!scratch_base_open(s, name, size, &scratch_aops)) return nullptr;
    for (int k = 0; k < kBlocks; k++) s->map[k] = kHole;
    s->next_free = 200;
    current_file = s;
    return s;
}

void scratch_close(scratch_file* s) {
    scratch_base_close(s);
    current_file = nullptr;
    kfree(s);
}

folio* locked_folio(scratch_file* s, unsigned long index) {
    return __filemap_get_folio(s->ino->i_mapping, index, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
}

const u8* disk_block(scratch_file* s, u64 n) { return scratch_disk_block(s, n); }
bool all_zero(const u8* p, size_t n) { return scratch_all_zero(p, n); }

void wait_unlocked(folio* f) { folio_wait_locked(f); }

}  // namespace

// Reading a folio buffer by buffer: holes and blocks past the end are
// zeroed, mapped blocks read; a folio of holes only needs no I/O.
KTEST(block_file_io, reading_holes_mapped_blocks_and_the_end_of_the_file) {
    local_irq_enable();
    struct row {
        s64 map[4];
        s64 size;
        unsigned past_eof_calls;
    } rows[] = {
        {{kHole, kHole, kHole, kHole}, 4096, 0},
        {{3, 4, kHole, 7}, 3072, 0},
        {{3, kHole, 5, 9}, 2500, 0},
    };
    for (auto& r : rows) {
        scratch_file* s = scratch_open("ktbf0", r.size);
        KT_ASSERT(s);
        for (int k = 0; k < 4; k++) s->map[k] = r.map[k];
        unsigned queued = s->td->queued;
        folio* f = locked_folio(s, 0);
        KT_ASSERT(!IS_ERR(f));
        KT_CHECK_EQ(block_read_folio_buffers(f, table_map), 0);
        wait_unlocked(f);
        KT_CHECK(folio_test_uptodate(f));
        const u8* p = (const u8*)folio_address(f);
        bool any_io = false;
        for (int k = 0; k < 4; k++) {
            bool inside = (s64)k * 1024 < r.size;
            if (r.map[k] == kHole || !inside) {
                KT_CHECK(all_zero(p + k * 1024, 1024));
            } else {
                any_io = true;
                KT_CHECK(!memcmp(p + k * 1024, disk_block(s, (u64)r.map[k]), 1024));
            }
        }
        KT_CHECK_EQ(s->past_eof_calls, r.past_eof_calls);
        if (!any_io) KT_CHECK_EQ(s->td->queued, queued);
        folio_put(f);
        scratch_close(s);
    }
}

// A one-byte write into an unmapped block of a folio not read in: the
// block is allocated, nothing is read, the block's other bytes are zero,
// and write-back puts exactly that on the disk.
KTEST(block_file_io, one_byte_into_a_new_block) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktbf1", 4096);
    KT_ASSERT(s);
    s->map[0] = 10;
    folio* f = locked_folio(s, 0);
    KT_ASSERT(!IS_ERR(f));
    unsigned queued = s->td->queued;
    KT_CHECK_EQ(__block_write_begin(f, 1024 + 500, 1, table_map), 0);
    KT_CHECK_EQ(s->td->queued, queued);
    KT_CHECK_EQ(s->map[1], 200);
    u8* p = (u8*)folio_address(f);
    p[1024 + 500] = 0xAB;
    KT_CHECK_EQ(block_finish_write(1024 + 500, 1, 1, f), 1u);
    KT_CHECK(!folio_test_uptodate(f));  // blocks 0, 2 and 3 were never read
    KT_CHECK(folio_test_dirty(f));
    folio_unlock(f);
    KT_CHECK_EQ(filemap_write_and_wait_range(s->ino->i_mapping, 0, 4095), 0);
    const u8* d = disk_block(s, 200);
    KT_CHECK_EQ(d[500], 0xAB);
    KT_CHECK(all_zero(d, 500) && all_zero(d + 501, 523));
    KT_CHECK_EQ(disk_block(s, 10)[0], (u8)(10 * 16));  // an unread block is not written
    folio_put(f);
    scratch_close(s);
}

// A short copy into a folio that is not up to date accepts nothing and
// leaves no new buffer behind.
KTEST(block_file_io, a_short_copy_accepts_nothing) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktbf2", 0);
    KT_ASSERT(s);
    folio* f = locked_folio(s, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(__block_write_begin(f, 0, 2048, table_map), 0);
    KT_CHECK_EQ(block_finish_write(0, 2048, 700, f), 0u);
    buffer_head* head = folio_buffers(f);
    KT_ASSERT(head);
    buffer_head* bh = head;
    bool any_new = false;
    do {
        if (bh->b_state & BS_NEW) any_new = true;
        bh = bh->b_ring_next;
    } while (bh != head);
    KT_CHECK(!any_new);
    KT_CHECK(all_zero((u8*)folio_address(f), 2048));
    folio_unlock(f);
    folio_put(f);
    scratch_close(s);
}

// Truncation inside a block: on a block boundary and inside a hole nothing
// happens; inside a mapped block the block is read and its tail zeroed.
KTEST(block_file_io, truncating_inside_a_block) {
    local_irq_enable();
    struct row {
        s64 size;
        s64 map1;
        bool zeroed;
    } rows[] = {{2048, 4, false}, {1500, kHole, false}, {1500, 4, true}};
    for (auto& r : rows) {
        scratch_file* s = scratch_open("ktbf3", 4096);
        KT_ASSERT(s);
        s->map[1] = r.map1;
        unsigned calls = s->calls;
        KT_CHECK_EQ(block_truncate_page(s->ino->i_mapping, r.size, table_map), 0);
        folio* f = filemap_get_folio(s->ino->i_mapping, 0);
        if (!r.zeroed) {
            // A boundary never asks the file system.
            if (!(r.size & 1023)) KT_CHECK_EQ(s->calls, calls);
            if (!IS_ERR_OR_NULL(f)) {
                buffer_head* head = folio_buffers(f);
                KT_CHECK(!head || !(head->b_ring_next->b_state & BS_DIRTY));
            }
        } else {
            KT_ASSERT(!IS_ERR_OR_NULL(f));
            const u8* p = (const u8*)folio_address(f) + 1024;
            KT_CHECK(!memcmp(p, disk_block(s, 4), 476));
            KT_CHECK(all_zero(p + 476, 548));
            KT_CHECK(folio_buffers(f)->b_ring_next->b_state & BS_DIRTY);
        }
        if (!IS_ERR_OR_NULL(f)) folio_put(f);
        scratch_close(s);
    }
}

// Write-back at the end of the file: a folio straddling the size goes out
// with its tail zeroed; a folio wholly beyond the size is left without I/O.
KTEST(block_file_io, write_back_at_the_end_of_the_file) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktbf4", 4096 + 1500);
    KT_ASSERT(s);
    for (int k = 0; k < 12; k++) s->map[k] = 20 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    for (unsigned long idx = 0; idx < 3; idx++) {
        folio* f = locked_folio(s, idx);
        KT_ASSERT(!IS_ERR(f));
        memset(folio_address(f), 0x5C, 4096);
        folio_mark_uptodate(f);
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
    }
    unsigned queued = s->td->queued;
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 3 * 4096 - 1), 0);
    KT_CHECK(s->td->queued > queued);
    KT_CHECK_EQ(disk_block(s, 20)[0], 0x5C);
    KT_CHECK_EQ(disk_block(s, 25)[475], 0x5C);
    KT_CHECK(all_zero(disk_block(s, 25) + 476, 548));  // past the size, inside the block
    KT_CHECK_EQ(disk_block(s, 26)[0], (u8)(26 * 16));  // a block past the size keeps its bytes
    KT_CHECK_EQ(disk_block(s, 28)[0], (u8)(28 * 16));  // the folio past the size is not written
    folio* beyond = filemap_get_folio(m, 2);
    KT_ASSERT(!IS_ERR_OR_NULL(beyond));
    KT_CHECK(!folio_test_writeback(beyond) && !folio_test_locked(beyond));
    folio_put(beyond);
    scratch_close(s);
}

// Invalidating bytes 1024-3071 of a folio of 1 KiB buffers discards
// buffers 1 and 2 and keeps the ring.
KTEST(block_file_io, invalidating_part_of_a_folio) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktbf5", 4096);
    KT_ASSERT(s);
    for (int k = 0; k < 4; k++) s->map[k] = 40 + k;
    folio* f = locked_folio(s, 0);
    KT_ASSERT(!IS_ERR(f));
    block_read_folio_buffers(f, table_map);
    folio_lock(f);
    buffer_head* head = folio_buffers(f);
    KT_ASSERT(head);
    block_invalidate_folio(f, 1024, 2048);
    KT_CHECK(folio_buffers(f) == head);
    buffer_head* bh = head;
    for (int k = 0; k < 4; k++, bh = bh->b_ring_next) {
        bool kept = k == 0 || k == 3;
        KT_CHECK_EQ((bool)(bh->b_state & BS_MAPPED), kept);
    }
    folio_unlock(f);
    folio_put(f);
    scratch_close(s);
}

// Multi-page reads: contiguous blocks go in one bio without buffers; a
// hole in the second half is zeroed; a first block that is a hole, or
// scattered blocks, go through the buffers.
KTEST(block_file_io, multi_page_reads) {
    local_irq_enable();
    struct row {
        s64 map[4];
        bool buffers;
    } rows[] = {
        {{50, 51, 52, 53}, false},
        {{50, 51, kHole, kHole}, false},
        {{kHole, 51, 52, 53}, true},
        {{50, 60, 52, 53}, true},
    };
    for (auto& r : rows) {
        scratch_file* s = scratch_open("ktbf6", 4096);
        KT_ASSERT(s);
        for (int k = 0; k < 4; k++) s->map[k] = r.map[k];
        folio* f = locked_folio(s, 0);
        KT_ASSERT(!IS_ERR(f));
        KT_CHECK_EQ(mpage_read_folio(f, table_map), 0);
        wait_unlocked(f);
        KT_CHECK(folio_test_uptodate(f));
        KT_CHECK_EQ(folio_buffers(f) != nullptr, r.buffers);
        const u8* p = (const u8*)folio_address(f);
        for (int k = 0; k < 4; k++) {
            if (r.map[k] == kHole)
                KT_CHECK(all_zero(p + k * 1024, 1024));
            else
                KT_CHECK(!memcmp(p + k * 1024, disk_block(s, (u64)r.map[k]), 1024));
        }
        folio_put(f);
        scratch_close(s);
    }
}

// The metadata list of an inode: dirtied buffers join it, a sync writes
// and empties it, and a failed write is told to the owner's mapping.
static bool hang_writes(testdisk*, blk_request* rq) { return req_op_of(rq) == REQ_OP_WRITE; }

KTEST(block_file_io, metadata_lists) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktbf7", 4096);
    KT_ASSERT(s);
    mmb rec;
    mmb_init(&rec, s->ino->i_mapping);
    KT_CHECK(!mmb_has_buffers(&rec));
    buffer_head* a = __bread_gfp(s->bd, 70, 1024, GFP_KERNEL);
    buffer_head* b = __bread_gfp(s->bd, 90, 1024, GFP_KERNEL);
    KT_ASSERT(a && b);
    memset(a->b_bytes, 0x11, 1024);
    memset(b->b_bytes, 0x22, 1024);
    mmb_mark_buffer_dirty(a, &rec);
    mmb_mark_buffer_dirty(b, &rec);
    mmb_mark_buffer_dirty(a, &rec);  // once on the list
    KT_CHECK(mmb_has_buffers(&rec));
    KT_CHECK(a->b_meta_owner == &rec);
    KT_CHECK_EQ(mmb_sync(&rec), 0);
    KT_CHECK(!mmb_has_buffers(&rec));
    KT_CHECK_EQ(disk_block(s, 70)[3], 0x11);
    KT_CHECK_EQ(disk_block(s, 90)[3], 0x22);
    // A failed write.
    memset(a->b_bytes, 0x33, 1024);
    mmb_mark_buffer_dirty(a, &rec);
    s->td->hang = hang_writes;
    write_dirty_buffer(a, 0);
    for (int i = 0; i < 200 && !s->td->hung; i++) msleep(1);
    KT_ASSERT(s->td->hung);
    testdisk_release_hung(s->td, BLK_STS_IOERR);
    __wait_on_buffer(a);
    s->td->hang = nullptr;
    KT_CHECK(a->b_state & BS_WRITE_EIO);
    KT_CHECK(mapping_flag(s->ino->i_mapping, AS_EIO));
    mmb_invalidate(&rec);
    KT_CHECK(!mmb_has_buffers(&rec) && !a->b_meta_owner);
    __brelse(a);
    __brelse(b);
    bh_lru_invalidate_all();
    scratch_close(s);
}

namespace {
struct list_sync_arg {
    mmb* rec;
    scratch_file* s;
    u64 block;
    int err;
    bool on_medium;  // what the disk held when the sync returned
    completion done;
};
int list_sync_fn(void* p) {
    auto* a = (list_sync_arg*)p;
    a->err = mmb_sync(a->rec);
    a->on_medium = disk_block(a->s, a->block)[5] == 0x44;
    complete(&a->done);
    return 0;
}
}  // namespace

// A second sync of a list whose buffer the first sync has taken off and is
// still writing returns only once that write has ended, and fails when it
// failed.
KTEST(block_file_io, metadata_list_sync_waits_for_another_syncs_write) {
    local_irq_enable();
    struct row {
        u64 block;
        blk_status_t status;
        int err;
    } rows[] = {
        {70, BLK_STS_OK, 0},
        {72, BLK_STS_IOERR, -EIO},
    };
    scratch_file* s = scratch_open("ktbfm", 4096);
    KT_ASSERT(s);
    for (auto& r : rows) {
        mmb rec;
        mmb_init(&rec, s->ino->i_mapping);
        buffer_head* a = __bread_gfp(s->bd, r.block, 1024, GFP_KERNEL);
        KT_ASSERT(a);
        memset(a->b_bytes, 0x44, 1024);
        mmb_mark_buffer_dirty(a, &rec);
        list_sync_arg first{&rec, s, r.block, 1, false, {}}, second{&rec, s, r.block, 1, false, {}};
        init_completion(&first.done);
        init_completion(&second.done);
        s->td->hang = hang_writes;
        kthread_run_on_node(list_sync_fn, &first, NUMA_NO_NODE, "ktmmb1");
        for (int i = 0; i < 500 && !s->td->hung; i++) msleep(1);
        KT_ASSERT(s->td->hung);
        s->td->hang = nullptr;
        kthread_run_on_node(list_sync_fn, &second, NUMA_NO_NODE, "ktmmb2");
        msleep(50);
        KT_CHECK(!completion_is_done(&second.done));
        if (r.status == BLK_STS_OK) testdisk_transfer(s->td, s->td->hung);
        testdisk_release_hung(s->td, r.status);
        wait_for_completion(&first.done);
        wait_for_completion(&second.done);
        KT_CHECK_EQ(first.err, r.err);
        KT_CHECK_EQ(second.err, r.err);
        KT_CHECK_EQ(second.on_medium, r.status == BLK_STS_OK);
        KT_CHECK(!mmb_has_buffers(&rec));
        __brelse(a);
    }
    bh_lru_invalidate_all();
    scratch_close(s);
}

// Direct I/O from a kernel buffer: a 512-byte write into a new 1 KiB block
// on a 512-byte-sector disk zeroes the rest of the block; a read at the
// file size moves nothing; a write reaching a hole with skip-holes stops
// there; a misaligned offset is refused.
KTEST(block_file_io, direct_io_units_holes_and_alignment) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktbf8", 0);
    KT_ASSERT(s);
    u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
    memset(buf, 0xEE, 4096);
    io_cb cb = {};
    kvec v = {buf, 512};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, 512);
    cb.ki_pos = 512;
    KT_CHECK_EQ(__blockdev_direct_IO(&cb, s->ino, s->bd, &it, table_map, nullptr, DIO_LOCKING), 512);
    KT_CHECK_EQ(s->map[0], 200);
    KT_CHECK(all_zero(disk_block(s, 200), 512));
    KT_CHECK_EQ(disk_block(s, 200)[512], 0xEE);
    KT_CHECK_EQ(disk_block(s, 200)[1023], 0xEE);
    i_size_write(s->ino, 1024);
    // A read at the size.
    v = {buf, 1024};
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 1024);
    cb.ki_pos = 1024;
    KT_CHECK_EQ(__blockdev_direct_IO(&cb, s->ino, s->bd, &it, table_map, nullptr, DIO_LOCKING), 0);
    // A read of the block back.
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 1024);
    cb.ki_pos = 0;
    memset(buf, 0x99, 1024);
    KT_CHECK_EQ(__blockdev_direct_IO(&cb, s->ino, s->bd, &it, table_map, nullptr, DIO_LOCKING), 1024);
    KT_CHECK(all_zero(buf, 512) && buf[512] == 0xEE);
    // Blocks 0 and 1 mapped, 2 a hole inside the size: a skip-holes write of
    // three blocks stops after two.
    s->map[1] = 201;
    s->next_free = 202;
    i_size_write(s->ino, 4096);
    v = {buf, 3072};
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, 3072);
    cb.ki_pos = 0;
    KT_CHECK_EQ(__blockdev_direct_IO(&cb, s->ino, s->bd, &it, table_map, nullptr, DIO_LOCKING | DIO_SKIP_HOLES),
                2048);
    KT_CHECK_EQ(s->map[2], kHole);
    // Misaligned for the disk's 512-byte sectors.
    v = {buf, 512};
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 512);
    cb.ki_pos = 100;
    KT_CHECK_EQ(__blockdev_direct_IO(&cb, s->ino, s->bd, &it, table_map, nullptr, DIO_LOCKING), -EINVAL);
    kfree(buf);
    scratch_close(s);
}

namespace {

// Holds reads and writes after moving their data.
bool hang_data(testdisk* td, blk_request* rq) {
    if (req_op_of(rq) != REQ_OP_WRITE && req_op_of(rq) != REQ_OP_READ) return false;
    testdisk_transfer(td, rq);
    return true;
}

long async_result;
int async_calls;
void async_done(io_cb*, long res) {
    async_result = res;
    async_calls++;
}

// Submits with a completion routine while the disk holds the request, so
// the call must queue; then ends the request with the given status.
long queued_direct_io(scratch_file* s, io_cb* cb, iov_iter* it, blk_status_t status) {
    async_calls = 0;
    s->td->hang = hang_data;
    long ret = __blockdev_direct_IO(cb, s->ino, s->bd, it, table_map, nullptr, DIO_LOCKING);
    for (int i = 0; i < 500 && !s->td->hung; i++) msleep(1);
    s->td->hang = nullptr;
    if (s->td->hung) testdisk_release_hung(s->td, status);
    for (int i = 0; i < 500 && !async_calls; i++) msleep(1);
    return ret;
}

}  // namespace

// A request with a completion routine completes from its bios: the call
// queues (-EIOCBQUEUED), and the completion reports the bytes, moves the
// position, or reports the I/O error; a write past the size completes in
// the call.
KTEST(block_file_io, asynchronous_direct_io_completes_from_its_bios) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktbf9", 4096);
    KT_ASSERT(s);
    for (int k = 0; k < 4; k++) s->map[k] = 30 + k;
    u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
    memset(buf, 0x3C, 2048);
    io_cb cb = {};
    cb.ki_complete = async_done;
    cb.ki_pos = 1024;
    kvec v = {buf, 2048};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, 2048);
    KT_CHECK_EQ(queued_direct_io(s, &cb, &it, BLK_STS_OK), -EIOCBQUEUED);
    KT_CHECK_EQ(async_calls, 1);
    KT_CHECK_EQ(async_result, 2048);
    KT_CHECK_EQ(cb.ki_pos, 3072);
    KT_CHECK_EQ(disk_block(s, 31)[0], 0x3C);
    KT_CHECK_EQ(disk_block(s, 32)[1023], 0x3C);
    KT_CHECK_EQ(disk_block(s, 33)[0], (u8)(33 * 16));
    // A read of the whole file, then one that fails.
    memset(buf, 0, 4096);
    v = {buf, 4096};
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 4096);
    cb.ki_pos = 0;
    KT_CHECK_EQ(queued_direct_io(s, &cb, &it, BLK_STS_OK), -EIOCBQUEUED);
    KT_CHECK_EQ(async_result, 4096);
    KT_CHECK(buf[0] == (u8)(30 * 16) && buf[1024] == 0x3C && buf[3071] == 0x3C);
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 4096);
    cb.ki_pos = 0;
    KT_CHECK_EQ(queued_direct_io(s, &cb, &it, BLK_STS_IOERR), -EIOCBQUEUED);
    KT_CHECK_EQ(async_result, -EIO);
    // A write ending past the size does not queue.
    v = {buf, 1024};
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, 1024);
    cb.ki_pos = 3584;
    async_calls = 0;
    KT_CHECK_EQ(__blockdev_direct_IO(&cb, s->ino, s->bd, &it, table_map, nullptr, DIO_LOCKING), 1024);
    KT_CHECK_EQ(async_calls, 0);
    kfree(buf);
    scratch_close(s);
}
