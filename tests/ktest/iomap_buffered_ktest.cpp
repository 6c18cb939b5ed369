// iomap buffered I/O and write-back over the RAM test disk: a scratch
// inode of 1 KiB blocks whose mapping operations read a table (holes,
// blocks allocated by writes, blocks shared with a copy-on-write source),
// read, written, zeroed, unshared, invalidated and written back through
// completion groups.
#include <orvex/bio.h>
#include <orvex/blk-mq.h>
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/writeback.h>

#include "scratch_file.h"
#include "log_watch.h"

namespace {

constexpr int kBlocks = 32;
constexpr s64 kHole = -1;
constexpr int kGroups = 8;

// File block n lies at disk block map[n] (1 KiB units) or is a hole; a
// write into a hole takes the next free disk block.  A block with a source
// src[n] is shared: reads come from the source, writes go to map[n].
struct scratch_file : scratch_base {
    file* fl;
    s64 map[kBlocks];
    s64 src[kBlocks];
    u64 next_free;
    unsigned map_calls;
    // The completion groups write-back submitted.
    unsigned groups;
    s64 group_offset[kGroups];
    size_t group_size[kGroups];
};

scratch_file* cur;

// Write-back asks with the report flag: the file's own blocks, nothing
// allocated.
bool is_write(unsigned flags) { return flags & (MAP_REQ_WRITE | MAP_REQ_ZERO); }
bool to_own_blocks(unsigned flags) { return flags & (MAP_REQ_WRITE | MAP_REQ_ZERO | MAP_REQ_REPORT); }

int table_map_begin(inode*, s64 pos, s64 length, unsigned flags, iomap_extent* map, iomap_extent* srcmap) {
    scratch_file* s = cur;
    s->map_calls++;
    u64 b = (u64)pos >> 10;
    map->offset = (s64)(b << 10);
    map->device = s->bd;
    if (b >= kBlocks) {
        map->type = MAP_HOLE;
        map->addr = MAP_NULL_ADDR;
        map->length = (u64)length + (u64)(pos - map->offset);
        return 0;
    }
    u64 last = min<u64>(kBlocks, ((u64)(pos + length) + 1023) >> 10);
    bool shared = s->src[b] != kHole;
    if (shared && !to_own_blocks(flags)) {
        // Reads see the source until the block is unshared.
        u64 n = 1;
        while (b + n < last && s->src[b + n] == s->src[b] + (s64)n) n++;
        map->type = MAP_MAPPED;
        map->addr = (u64)s->src[b] << 10;
        map->length = n << 10;
        return 0;
    }
    if (s->map[b] == kHole && is_write(flags) && !(flags & MAP_REQ_ZERO)) {
        for (u64 k = b; k < last && s->map[k] == kHole; k++) s->map[k] = (s64)s->next_free++;
        map->flags |= MAP_F_NEW;
    }
    u64 n = 1;
    if (s->map[b] == kHole) {
        while (b + n < last && s->map[b + n] == kHole) n++;
        map->type = MAP_HOLE;
        map->addr = MAP_NULL_ADDR;
        map->length = n << 10;
        return 0;
    }
    while (b + n < last && s->map[b + n] == s->map[b] + (s64)n && (s->src[b + n] != kHole) == shared) n++;
    map->type = MAP_MAPPED;
    map->addr = (u64)s->map[b] << 10;
    map->length = n << 10;
    if (shared) {
        map->flags |= MAP_F_SHARED;
        *srcmap = *map;
        srcmap->flags = 0;
        srcmap->addr = (u64)s->src[b] << 10;
    }
    return 0;
}

const iomap_map_ops table_ops = {.map_begin = table_map_begin, .map_end = nullptr};

long table_wb_map_range(iomap_wb_ctx* wpc, folio* f, s64 pos, unsigned len, s64 end_pos) {
    const iomap_extent* m = &wpc->iomap;
    if (!m->length || pos < m->offset || pos >= m->offset + (s64)m->length) {
        iomap_extent src = {};
        memset(&wpc->iomap, 0, sizeof(wpc->iomap));
        int err = table_map_begin(wpc->ino, pos, len, MAP_REQ_REPORT, &wpc->iomap, &src);
        if (err) return err;
    }
    return iomap_add_to_ioend(wpc, f, pos, end_pos, len);
}

int table_wb_submit(iomap_wb_ctx* wpc, int error) {
    scratch_file* s = cur;
    auto* ioend = (ioend_record*)wpc->wb_ctx;
    if (s->groups < kGroups) {
        s->group_offset[s->groups] = ioend->io_offset;
        s->group_size[s->groups] = ioend->io_size;
    }
    s->groups++;
    return iomap_ioend_writeback_submit(wpc, error);
}

const iomap_wb_hooks table_wb_hooks = {.wb_map_range = table_wb_map_range, .wb_submit = table_wb_submit};

int scratch_read_folio(file*, folio* f) { return iomap_bio_read_folio(f, &table_ops); }
void scratch_readahead(void* rq) { iomap_bio_readahead((readahead_request*)rq, &table_ops); }
int scratch_write_pages(page_cache_mapping* m, void* wbc) {
    iomap_wb_ctx wpc = {};
    wpc.ino = m->host;
    wpc.wbc = (wb_control*)wbc;
    wpc.ops = &table_wb_hooks;
    return iomap_writepages(&wpc);
}

const mapping_operations scratch_aops = {
    .read_folio = scratch_read_folio,
    .write_pages = scratch_write_pages,
    .dirty_folio = iomap_dirty_folio,
    .readahead = scratch_readahead,
    .invalidate_folio = iomap_invalidate_folio,
    .release_folio = iomap_release_folio,
    .range_uptodate = iomap_is_partially_uptodate,
};

scratch_file* scratch_open(const char* name, s64 size) {
    auto* s = (scratch_file*)kzalloc(sizeof(scratch_file), GFP_KERNEL);
    if (!scratch_base_open(s, name, size, &scratch_aops)) return nullptr;
    s->fl = (file*)kzalloc(sizeof(file), GFP_KERNEL);
    s->fl->mapping = s->ino->i_mapping;
    s->fl->inode = s->ino;
    for (int k = 0; k < kBlocks; k++) s->map[k] = s->src[k] = kHole;
    s->next_free = 200;
    cur = s;
    return s;
}

void scratch_close(scratch_file* s) {
    scratch_base_close(s);
    kfree(s->fl);
    cur = nullptr;
    kfree(s);
}

const u8* disk_block(scratch_file* s, u64 n) { return scratch_disk_block(s, n); }
bool all_zero(const u8* p, size_t n) { return scratch_all_zero(p, n); }
bool all_byte(const u8* p, size_t n, u8 v) {
    for (size_t k = 0; k < n; k++)
        if (p[k] != v) return false;
    return true;
}
u8 pattern_byte(u64 disk, u32 k) { return (u8)(disk * 16 + (disk * 1024 + k)); }
bool block_holds_its_pattern(const u8* p, u64 disk) {
    for (u32 k = 0; k < 1024; k++)
        if (p[k] != pattern_byte(disk, k)) return false;
    return true;
}

long buffered_write(scratch_file* s, s64 pos, const void* data, size_t len) {
    io_cb cb = {};
    cb.ki_filp = s->fl;
    cb.ki_pos = pos;
    kvec v = {(void*)data, len};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, len);
    return iomap_file_buffered_write(&cb, &it, &table_ops, nullptr, nullptr);
}

bool block_dirty(folio* f, unsigned b) {
    iomap_folio_blocks* ifs = iomap_folio_state(f);
    unsigned nr = (unsigned)(folio_size(f) >> 10);
    return ifs && (ifs->state[(nr + b) / 32] & (1ul << ((nr + b) % 32)));
}

bool hang_writes(testdisk*, blk_request* rq) { return req_op_of(rq) == REQ_OP_WRITE; }
bool hang_reads(testdisk*, blk_request* rq) { return req_op_of(rq) == REQ_OP_READ; }

void wait_hung(testdisk* td) {
    for (int i = 0; i < 500 && !td->hung; i++) msleep(1);
}

}  // namespace

// A 512-byte write into a 4 KiB folio of 1 KiB blocks reads only the block
// it touches, or zeroes it when the block lies past the file size; only
// that block is dirty, and write-back writes only it.
KTEST(iomap_buffered, a_partial_write_reads_or_zeroes_only_its_block) {
    local_irq_enable();
    struct row {
        s64 size;
        unsigned reads;
    } rows[] = {{4096, 1}, {1024, 0}};
    for (auto& r : rows) {
        scratch_file* s = scratch_open("ktio0", r.size);
        KT_ASSERT(s);
        for (int k = 0; k < 4; k++) s->map[k] = 20 + k;
        u8 data[512];
        memset(data, 0xA5, sizeof(data));
        unsigned queued = s->td->queued;
        KT_CHECK_EQ(buffered_write(s, 1024 + 100, data, 512), 512);
        KT_CHECK_EQ(s->td->queued - queued, r.reads);
        KT_CHECK_EQ(i_size_read(s->ino), max<s64>(r.size, 1024 + 612));
        folio* f = filemap_get_folio(s->ino->i_mapping, 0);
        KT_ASSERT(!IS_ERR_OR_NULL(f));
        KT_CHECK(!folio_test_uptodate(f));
        KT_CHECK(iomap_is_partially_uptodate(f, 1024, 1024));
        KT_CHECK(!iomap_is_partially_uptodate(f, 0, 2048));
        KT_CHECK(block_dirty(f, 1) && !block_dirty(f, 0) && !block_dirty(f, 2));
        const u8* p = (const u8*)folio_address(f) + 1024;
        if (r.reads) KT_CHECK(!memcmp(p, disk_block(s, 21), 100));
        else KT_CHECK(all_zero(p, 100) && all_zero(p + 612, 412));
        folio_put(f);
        KT_CHECK_EQ(filemap_write_and_wait_range(s->ino->i_mapping, 0, 4095), 0);
        const u8* d = disk_block(s, 21);
        bool same = true;
        for (u32 k = 0; k < 1024; k++) {
            u8 want = (k >= 100 && k < 612) ? 0xA5 : r.reads ? pattern_byte(21, k) : 0;
            if (d[k] != want) same = false;
        }
        KT_CHECK(same);
        KT_CHECK(block_holds_its_pattern(disk_block(s, 20), 20));
        KT_CHECK(block_holds_its_pattern(disk_block(s, 22), 22));
        KT_CHECK_EQ(s->groups, 1u);
        scratch_close(s);
    }
}

// Reading folios: holes read as zeros, mapped blocks from the disk, and
// readahead over holes only needs no I/O at all.
KTEST(iomap_buffered, holes_read_as_zeros) {
    local_irq_enable();
    struct row {
        s64 map[8];
        bool readahead;
    } rows[] = {
        {{30, kHole, 32, 33, kHole, kHole, kHole, kHole}, false},
        {{kHole, kHole, kHole, kHole, kHole, kHole, kHole, kHole}, true},
        {{40, 41, kHole, 43, 44, 45, 46, 47}, true},
    };
    for (auto& r : rows) {
        scratch_file* s = scratch_open("ktio1", 8192);
        KT_ASSERT(s);
        for (int k = 0; k < 8; k++) s->map[k] = r.map[k];
        page_cache_mapping* m = s->ino->i_mapping;
        unsigned queued = s->td->queued;
        if (r.readahead) {
            file_ra_state ra = {};
            ra.ra_pages = 32;
            readahead_request rq = {nullptr, m, &ra, 0, 0, 0, false, false};
            readahead_clamped(&rq, 2, 0);
        }
        bool any_io = false;
        for (unsigned long idx = 0; idx < 2; idx++) {
            folio* f = read_cache_folio(m, idx, nullptr, nullptr);
            KT_ASSERT(!IS_ERR(f));
            KT_CHECK(folio_test_uptodate(f));
            const u8* p = (const u8*)folio_address(f);
            for (int k = 0; k < 4; k++) {
                s64 d = r.map[idx * 4 + k];
                if (d == kHole) {
                    KT_CHECK(all_zero(p + k * 1024, 1024));
                } else {
                    any_io = true;
                    KT_CHECK(block_holds_its_pattern(p + k * 1024, (u64)d));
                }
            }
            folio_put(f);
        }
        if (!any_io) KT_CHECK_EQ(s->td->queued, queued);
        scratch_close(s);
    }
}

// A failed read bio leaves its folio unlocked and not up to date; the
// error is reported from the work item.
KTEST(iomap_buffered, a_failed_read_ends_the_folio_not_up_to_date) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio2", 4096);
    KT_ASSERT(s);
    s->map[0] = 60;
    s->map[1] = 61;
    page_cache_mapping* m = s->ino->i_mapping;
    folio* f = __filemap_get_folio(m, 0, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
    KT_ASSERT(!IS_ERR(f));
    s->td->hang = hang_reads;
    KT_CHECK_EQ(scratch_read_folio(nullptr, f), 0);
    wait_hung(s->td);
    KT_ASSERT(s->td->hung);
    KT_CHECK(folio_test_locked(f));
    testdisk_release_hung(s->td, BLK_STS_IOERR);
    s->td->hang = nullptr;
    folio_wait_locked(f);
    KT_CHECK(!folio_test_uptodate(f));
    // The holes are up to date, the blocks of the failed read are not.
    KT_CHECK(iomap_is_partially_uptodate(f, 2048, 2048));
    KT_CHECK(!iomap_is_partially_uptodate(f, 0, 1024));
    folio_put(f);
    scratch_close(s);
}

// Write-back gathers contiguous ranges into one completion group; a jump
// on the disk opens another; a folio straddling the size goes out up to
// it with its tail zeroed, and one wholly past the size not at all.
KTEST(iomap_buffered, write_back_merges_contiguous_folios) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio3", 3 * 4096 + 1500);
    KT_ASSERT(s);
    for (int k = 0; k < 8; k++) s->map[k] = 100 + k;
    for (int k = 8; k < 16; k++) s->map[k] = 150 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    for (unsigned long idx = 0; idx < 5; idx++) {
        folio* f = __filemap_get_folio(m, idx, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
        KT_ASSERT(!IS_ERR(f));
        memset(folio_address(f), 0x40 + (int)idx, 4096);
        folio_mark_uptodate(f);
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
    }
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 5 * 4096 - 1), 0);
    KT_CHECK_EQ(s->groups, 2u);
    KT_CHECK_EQ(s->group_offset[0], 0);
    KT_CHECK_EQ(s->group_size[0], 8192u);
    KT_CHECK_EQ(s->group_offset[1], 8192);
    KT_CHECK_EQ(s->group_size[1], 4096u + 1500u);
    KT_CHECK(all_byte(disk_block(s, 100), 1024, 0x40));
    KT_CHECK(all_byte(disk_block(s, 107), 1024, 0x41));
    KT_CHECK(all_byte(disk_block(s, 158), 1024, 0x42));
    KT_CHECK(all_byte(disk_block(s, 162), 1024, 0x43));
    KT_CHECK(all_byte(disk_block(s, 163), 476, 0x43));
    KT_CHECK(all_zero(disk_block(s, 163) + 476, 548));
    KT_CHECK(block_holds_its_pattern(disk_block(s, 164), 164));  // past the size
    folio* beyond = filemap_get_folio(m, 4);
    KT_ASSERT(!IS_ERR_OR_NULL(beyond));
    KT_CHECK(!folio_test_writeback(beyond) && !folio_test_locked(beyond));
    folio_put(beyond);
    scratch_close(s);
}

// Dirty blocks in a hole end writeback without a bio.
KTEST(iomap_buffered, dirty_blocks_over_a_hole_need_no_bio) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio4", 4096);
    KT_ASSERT(s);
    page_cache_mapping* m = s->ino->i_mapping;
    folio* f = __filemap_get_folio(m, 0, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
    KT_ASSERT(!IS_ERR(f));
    memset(folio_address(f), 0x11, 4096);
    folio_mark_uptodate(f);
    folio_mark_dirty(f);
    folio_unlock(f);
    unsigned queued = s->td->queued;
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 4095), 0);
    KT_CHECK_EQ(s->td->queued, queued);
    KT_CHECK_EQ(s->groups, 0u);
    KT_CHECK(!folio_test_writeback(f) && !folio_test_dirty(f));
    folio_put(f);
    scratch_close(s);
}

// Completion groups sort by file offset and merge when offsets and sectors
// follow each other and their flags agree.
KTEST(iomap_buffered, completion_groups_sort_and_merge) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio5", 0);
    KT_ASSERT(s);
    struct row {
        s64 offset;
        u64 sector;
        size_t size;
        u16 flags;
    } rows[] = {
        {8192, 16, 4096, 0},                       // follows the first
        {0, 0, 8192, 0},                           // first
        {12288, 24, 4096, IOMAP_IOEND_UNWRITTEN},  // other flags
        {16384, 32, 4096, 0},
    };
    list_head groups;
    INIT_LIST_HEAD(&groups);
    for (auto& r : rows) {
        bio* b = bio_alloc_bioset(s->bd, 1, REQ_OP_WRITE, GFP_KERNEL, &iomap_ioend_bioset);
        b->bi_iter.bi_sector = r.sector;
        ioend_record* e = iomap_init_ioend(s->ino, b, r.offset, r.flags);
        e->io_size = r.size;
        list_add_tail(&e->io_list, &groups);
    }
    iomap_sort_ioends(&groups);
    ioend_record* first = list_first_entry(&groups, ioend_record, io_list);
    KT_CHECK_EQ(first->io_offset, 0);
    list_del_init(&first->io_list);
    iomap_ioend_try_merge(first, &groups);
    KT_CHECK_EQ(first->io_size, 12288u);
    unsigned merged = 0, left = 0;
    list_head* p;
    list_for_each(p, &first->io_list) merged++;
    list_for_each(p, &groups) left++;
    KT_CHECK_EQ(merged, 1u);
    KT_CHECK_EQ(left, 2u);
    KT_CHECK_EQ(list_first_entry(&groups, ioend_record, io_list)->io_offset, 12288);
    // Empty groups finish without folios.
    KT_CHECK_EQ(iomap_finish_ioends(first, 0), 0u);
    while (!list_empty(&groups)) {
        ioend_record* e = list_first_entry(&groups, ioend_record, io_list);
        list_del_init(&e->io_list);
        iomap_finish_ioends(e, 0);
    }
    scratch_close(s);
}

// A failed write-back bio logs one message, ends writeback of its folios
// and makes fsync report the error.
KTEST(iomap_buffered, a_write_error_reaches_fsync) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio6", 8192);
    KT_ASSERT(s);
    for (int k = 0; k < 8; k++) s->map[k] = 70 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    u8* data = (u8*)kmalloc(6000, GFP_KERNEL);
    memset(data, 0x77, 6000);
    KT_CHECK_EQ(buffered_write(s, 0, data, 6000), 6000);
    kfree(data);
    ktest_log::log_watch w;
    s->td->hang = hang_writes;
    KT_CHECK_EQ(filemap_fdatawrite_range(m, 0, 8191), 0);
    wait_hung(s->td);
    KT_ASSERT(s->td->hung);
    testdisk_release_hung(s->td, BLK_STS_IOERR);
    s->td->hang = nullptr;
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 8191), -EIO);
    for (unsigned long idx = 0; idx < 2; idx++) {
        folio* f = filemap_get_folio(m, idx);
        KT_ASSERT(!IS_ERR_OR_NULL(f));
        KT_CHECK(!folio_test_writeback(f));
        folio_put(f);
    }
    KT_CHECK_EQ(w.count("writeback error on inode"), 1);
    scratch_close(s);
}

// Unsharing reads the shared blocks from their source and writes them to
// the file's own blocks; blocks that are not shared are left alone.
KTEST(iomap_buffered, unshare_copies_shared_blocks) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio7", 8192);
    KT_ASSERT(s);
    for (int k = 0; k < 8; k++) s->map[k] = 120 + k;
    for (int k = 2; k < 6; k++) s->src[k] = 10 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    KT_CHECK_EQ(iomap_file_unshare(s->ino, 0, 8192, &table_ops, nullptr), 0);
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 8191), 0);
    for (int k = 0; k < 8; k++) {
        bool shared = k >= 2 && k < 6;
        KT_CHECK(block_holds_its_pattern(disk_block(s, 120 + k), shared ? 10 + k : 120 + k));
    }
    // Past the size nothing happens.
    KT_CHECK_EQ(iomap_file_unshare(s->ino, 8192, 4096, &table_ops, nullptr), 0);
    scratch_close(s);
}

// Invalidating part of a folio cleans the whole blocks inside the range;
// the whole folio drops its dirty state and its block state; a dirty folio
// is not released.
KTEST(iomap_buffered, invalidation_and_release) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio8", 4096);
    KT_ASSERT(s);
    for (int k = 0; k < 4; k++) s->map[k] = 80 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    static u8 data[3072];
    memset(data, 0x22, sizeof(data));
    // A write of the whole folio needs no block state; one of a part does.
    KT_CHECK_EQ(buffered_write(s, 0, data, 1024), 1024);
    KT_CHECK_EQ(buffered_write(s, 1024, data, 3072), 3072);
    folio* f = filemap_lock_folio(m, 0);
    KT_ASSERT(!IS_ERR_OR_NULL(f));
    KT_CHECK(iomap_folio_state(f));
    KT_CHECK(block_dirty(f, 0) && block_dirty(f, 3));
    KT_CHECK(!iomap_release_folio(f, GFP_KERNEL));
    iomap_invalidate_folio(f, 1000, 2100);  // whole blocks 1 and 2
    KT_CHECK(block_dirty(f, 0) && !block_dirty(f, 1) && !block_dirty(f, 2) && block_dirty(f, 3));
    iomap_invalidate_folio(f, 0, 4096);
    KT_CHECK(!iomap_folio_state(f));
    KT_CHECK(!folio_test_dirty(f));
    folio_unlock(f);
    folio_put(f);
    scratch_close(s);
}

// Zeroing: a hole needs nothing, a mapped range is zeroed in the cache and
// written; truncation inside a block zeroes its tail only.
KTEST(iomap_buffered, zeroing_and_truncation_inside_a_block) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktio9", 8192);
    KT_ASSERT(s);
    for (int k = 0; k < 4; k++) s->map[k] = 90 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    bool zeroed = false;
    KT_CHECK_EQ(iomap_zero_range(s->ino, 4096, 4096, &zeroed, &table_ops, nullptr, nullptr), 0);
    KT_CHECK(!zeroed);
    KT_CHECK_EQ(iomap_truncate_page(s->ino, 1024 + 300, &zeroed, &table_ops, nullptr, nullptr), 0);
    KT_CHECK(zeroed);
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 8191), 0);
    const u8* d = disk_block(s, 91);
    KT_CHECK(all_zero(d + 300, 724));
    KT_CHECK_EQ(d[299], pattern_byte(91, 299));
    KT_CHECK(block_holds_its_pattern(disk_block(s, 92), 92));
    zeroed = false;
    KT_CHECK_EQ(iomap_truncate_page(s->ino, 2048, &zeroed, &table_ops, nullptr, nullptr), 0);
    KT_CHECK(!zeroed);
    scratch_close(s);
}

// A write fault dirties an up-to-date folio and leaves it locked; a folio
// truncated meanwhile (no longer in the mapping, or past the size) gives
// the retry result.
KTEST(iomap_buffered, write_faults_and_truncated_folios) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktioa", 4096);
    KT_ASSERT(s);
    for (int k = 0; k < 4; k++) s->map[k] = 50 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    folio* f = read_cache_folio(m, 0, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(f));
    static vm_area_struct area;
    area.vm_file = s->fl;
    fault_record rec = {};
    rec.area = &area;
    rec.page_ = folio_page(f, 0);
    KT_CHECK_EQ(iomap_page_mkwrite(&rec, &table_ops, nullptr), VM_FAULT_PAGE_LOCKED);
    KT_CHECK(folio_test_locked(f) && folio_test_dirty(f));
    KT_CHECK(block_dirty(f, 0) && block_dirty(f, 3));
    folio_unlock(f);
    i_size_write(s->ino, 0);
    KT_CHECK_EQ(iomap_page_mkwrite(&rec, &table_ops, nullptr), VM_FAULT_PTE_INSTALLED);
    KT_CHECK(!folio_test_locked(f));
    i_size_write(s->ino, 4096);
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 4095), 0);
    truncate_inode_pages_range(m, 0, 4095);
    KT_CHECK_EQ(iomap_page_mkwrite(&rec, &table_ops, nullptr), VM_FAULT_PTE_INSTALLED);
    folio_put(f);
    scratch_close(s);
}

// After a failed write, delayed allocations are released over the range
// except where the cache holds dirty blocks: clean blocks of a dirty folio
// and the ranges without cached data are punched.
KTEST(iomap_buffered, delayed_allocations_keep_only_dirty_blocks) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktiob", 16384);
    KT_ASSERT(s);
    for (int k = 0; k < 16; k++) s->map[k] = 140 + k;
    page_cache_mapping* m = s->ino->i_mapping;
    // Folio 1 holds dirty block 5 only (the others read in); folio 2 is
    // clean.
    static u8 data[1024];
    memset(data, 0x5A, sizeof(data));
    KT_CHECK_EQ(buffered_write(s, 5 * 1024, data, 1024), 1024);
    folio* clean = read_cache_folio(m, 2, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(clean));
    folio_put(clean);
    static s64 punched[16][2];
    static unsigned npunched;
    npunched = 0;
    auto punch = [](inode*, s64 pos, s64 len, iomap_extent*) {
        if (npunched < 16) {
            punched[npunched][0] = pos;
            punched[npunched][1] = len;
        }
        npunched++;
    };
    iomap_extent map = {};
    filemap_invalidate_lock(m);
    iomap_write_delalloc_release(s->ino, 0, 16384, MAP_REQ_WRITE, &map, punch);
    filemap_invalidate_unlock(m);
    // [0, 4096) has no cache, blocks 4, 6, 7 are clean, block 5 stays, and
    // from 6144 on everything goes.
    const s64 want[][2] = {{0, 4096}, {4096, 1024}, {6144, 1024}, {7168, 1024}, {8192, 8192}};
    KT_CHECK_EQ(npunched, 5u);
    for (unsigned k = 0; k < 5 && k < npunched; k++) {
        KT_CHECK_EQ(punched[k][0], want[k][0]);
        KT_CHECK_EQ(punched[k][1], want[k][1]);
    }
    scratch_close(s);
}

// A folio batch collects the dirty folios of a range and moves the start
// past the scan.
KTEST(iomap_buffered, the_dirty_folio_batch) {
    local_irq_enable();
    scratch_file* s = scratch_open("ktioc", 16384);
    KT_ASSERT(s);
    for (int k = 0; k < 16; k++) s->map[k] = 170 + k;
    static u8 data[100];
    memset(data, 1, sizeof(data));
    KT_CHECK_EQ(buffered_write(s, 4096 + 10, data, 100), 100);
    KT_CHECK_EQ(buffered_write(s, 3 * 4096 + 10, data, 100), 100);
    folio_batch batch;
    folio_batch_init(&batch);
    iomap_walk w = {};
    w.ino = s->ino;
    w.fbatch = &batch;
    s64 start = 0;
    u16 flags = 0;
    KT_CHECK_EQ(iomap_fill_dirty_folios(&w, &start, 16384, &flags), 2u);
    KT_CHECK(flags & MAP_F_FOLIO_BATCH);
    KT_CHECK_EQ(folio_index(batch.folios[0]), 1ul);
    KT_CHECK_EQ(folio_index(batch.folios[1]), 3ul);
    KT_CHECK_EQ(start, 16384);
    folio_batch_release(&batch);
    w.fbatch = nullptr;
    start = 0;
    KT_CHECK_EQ(iomap_fill_dirty_folios(&w, &start, 8192, &flags), 0u);
    KT_CHECK_EQ(start, 8192);
    scratch_close(s);
}
