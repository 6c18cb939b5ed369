// The iomap walk and the read-only queries built on it: extent maps, the
// block map and seek to data or hole.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/string.h>

// Walks a byte range of a file one mapping at a time and answers extent, block and seek queries on
// top of that walk. A query loops on iomap_walk_next, which first settles the previous mapping,
// then asks map_begin for the one at pos. The loop body reads w.map, consumes bytes with
// iomap_walk_advance and leaves its result in status, from which the next call picks an error, the
// end or another round.
u64 iomap_walk_length(const iomap_walk* w) {
    u64 end = (u64)w->map.offset + w->map.length;
    if (w->srcmap.type != MAP_HOLE) end = min<u64>(end, (u64)w->srcmap.offset + w->srcmap.length);
    u64 len = end - (u64)w->pos;
    return min<u64>(len, w->len);
}

int iomap_walk_advance(iomap_walk* w, u64 count) {
    if (WARN_ON_ONCE(count > iomap_walk_length(w))) return -EIO;
    w->pos += (s64)count;
    w->len -= count;
    return 0;
}

int iomap_walk_next(iomap_walk* w, const iomap_map_ops* ops) {
    // A zero map.length means no mapping has been fetched yet, as after walk_init, so there is
    // nothing to settle.
    if (w->map.length) {
        s64 advanced = (s64)(u32)(w->pos - w->iter_start_pos);
        if (ops->map_end) {
            u64 end = (u64)w->map.offset + w->map.length;
            if (w->srcmap.type != MAP_HOLE) end = min<u64>(end, (u64)w->srcmap.offset + w->srcmap.length);
            s64 len = min<s64>((s64)(end - (u64)w->iter_start_pos), advanced + (s64)w->len);
            int err = ops->map_end(w->ino, w->iter_start_pos, len, advanced, w->flags, &w->map);
            if (err < 0 && !advanced) return err;
        }
        if (WARN_ON_ONCE(w->status > 0)) w->status = -EIO;
        int ret;
        // The order matters: an error wins over a finished request, and a body that moved nothing
        // ends the walk unless the mapping went stale, when the same pos is mapped again.
        if (w->status < 0) ret = w->status;
        else if (!w->len) ret = 0;
        else if (advanced) ret = 1;
        else ret = (w->map.flags & MAP_F_STALE) ? 1 : 0;
        // The batch is released before the memset below wipes the flag that marks it, and also
        // when the walk is about to end.
        if (w->map.flags & MAP_F_FOLIO_BATCH) {
            if (w->fbatch) {
                auto* b = (folio_batch*)w->fbatch;
                folio_batch_release(b);
                folio_batch_init(b);
            }
            w->map.flags &= ~MAP_F_FOLIO_BATCH;
        }
        w->status = 0;
        if (ret != 1) return ret;
    }
    memset(&w->map, 0, sizeof(w->map));
    memset(&w->srcmap, 0, sizeof(w->srcmap));
    int err = ops->map_begin(w->ino, w->pos, (s64)w->len, w->flags, &w->map, &w->srcmap);
    if (err) return err;
    // The mapping must cover pos: for pos 5000, offset 4096 with length 4096 passes, offset 0 with
    // length 4096 warns. The walk goes on either way.
    WARN_ON_ONCE(w->map.offset > w->pos);
    WARN_ON_ONCE(w->map.length == 0);
    WARN_ON_ONCE(w->map.offset + (s64)w->map.length <= w->pos);
    WARN_ON_ONCE(w->map.flags & MAP_F_STALE);
    w->iter_start_pos = w->pos;
    return 1;
}

static void walk_init(iomap_walk* w, inode* i, s64 pos, u64 len, unsigned flags) {
    memset(w, 0, sizeof(*w));
    w->ino = i;
    w->pos = pos;
    w->len = len;
    w->flags = flags;
}

// ---- extent maps ----

static int iomap_emit_extent(fiemap_info* info, const iomap_extent* m, u32 flags) {
    switch (m->type) {
    case MAP_HOLE: return 0;
    case MAP_DELALLOC: flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN; break;
    case MAP_UNWRITTEN: flags |= 0x800u; break;
    case MAP_INLINE: flags |= FIEMAP_EXTENT_DATA_INLINE; break;
    default: break;
    }
    if (m->flags & MAP_F_MERGED) flags |= 0x1000u;
    if (m->flags & MAP_F_SHARED) flags |= 0x2000u;
    u64 phys = m->addr == MAP_NULL_ADDR ? 0 : m->addr;
    return fiemap_fill_next_extent(info, (u64)m->offset, phys, m->length, flags);
}

int iomap_fiemap(inode* i, fiemap_info* info, u64 start, u64 len, const iomap_map_ops* ops) {
    int err = fiemap_prep(i, info, start, &len, 0);
    if (err) return err;
    iomap_walk w;
    walk_init(&w, i, (s64)start, len, MAP_REQ_REPORT);
    // One extent is held back, because only the end of the walk shows which is the last. Starting
    // as a hole makes the first emit a no-op. For data A, a hole and data B, A goes out when B
    // turns up and B after the loop.
    iomap_extent held = {};
    held.type = MAP_HOLE;
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        if (w.map.type != MAP_HOLE) {
            int r = iomap_emit_extent(info, &held, 0);
            if (r < 0) return r;
            if (r == 1) return 0;
            held = w.map;
        }
        w.status = iomap_walk_advance(&w, iomap_walk_length(&w));
    }
    if (ret < 0 && ret != -ENOENT) return ret;
    if (held.type != MAP_HOLE) {
        int r = iomap_emit_extent(info, &held, FIEMAP_EXTENT_LAST);
        if (r < 0) return r;
    }
    return 0;
}

// ---- block map ----

u64 iomap_bmap(page_cache_mapping* m, u64 block, const iomap_map_ops* ops) {
    inode* i = m->host;
    unsigned bits = i->i_block_bits;
    // Written back first, so that delayed data can get its block before the lookup. A failure
    // gives 0, the same answer as a hole.
    if (filemap_write_and_wait_range(m, 0, 0x7fffffffffffffffll)) return 0;
    iomap_walk w;
    walk_init(&w, i, (s64)(block << bits), 1ull << bits, MAP_REQ_REPORT);
    u64 answer = 0;
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        // Sectors are 512 bytes: with 4096-byte blocks the shift is 3, and sector 800 becomes
        // block 100.
        if (w.map.type == MAP_MAPPED) answer = iomap_sector(&w.map, w.pos) >> (bits - 9);
        // No advance: the walk ends after this one mapping.
    }
    return ret < 0 ? 0 : answer;
}

// ---- seek ----

// The first byte in [from, to) at which the page cache holds (want_data)
// or lacks (!want_data) an up-to-date folio; to when none.
static s64 cache_seek(inode* i, s64 from, s64 to, bool want_data) {
    page_cache_mapping* m = i->i_mapping;
    s64 pos = from;
    while (pos < to) {
        folio* f = __filemap_get_folio(m, (unsigned long)(pos >> PAGE_SHIFT), 0, 0);
        bool data = !IS_ERR_OR_NULL(f) && folio_test_uptodate(f);
        if (!IS_ERR_OR_NULL(f)) folio_put(f);
        if (data == want_data) return pos;
        // Later probes fall on page starts: with 4096-byte pages, 5000 is followed by 8192.
        pos = ((pos >> PAGE_SHIFT) + 1) << PAGE_SHIFT;
    }
    return to;
}

s64 iomap_seek_hole(inode* i, s64 pos, const iomap_map_ops* ops) {
    s64 size = i_size_read(i);
    if (pos < 0 || pos >= size) return -ENXIO;
    iomap_walk w;
    walk_init(&w, i, pos, (u64)(size - pos), MAP_REQ_REPORT);
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        u64 len = iomap_walk_length(&w);
        if (w.map.type == MAP_HOLE) return w.pos;
        // Unwritten space may have newer data in the page cache, so the cache decides. If a range
        // from 0 to 16384 has just its first two 4096-byte pages up to date, the hole is at 8192.
        if (w.map.type == MAP_UNWRITTEN) {
            s64 end = w.pos + (s64)len;
            s64 hole = cache_seek(i, w.pos, end, false);
            if (hole < end) return hole;
        }
        w.status = iomap_walk_advance(&w, len);
    }
    if (ret < 0) return ret;
    return size;
}

s64 iomap_seek_data(inode* i, s64 pos, const iomap_map_ops* ops) {
    s64 size = i_size_read(i);
    if (pos < 0 || pos >= size) return -ENXIO;
    iomap_walk w;
    walk_init(&w, i, pos, (u64)(size - pos), MAP_REQ_REPORT);
    int ret;
    while ((ret = iomap_walk_next(&w, ops)) > 0) {
        u64 len = iomap_walk_length(&w);
        if (w.map.type == MAP_UNWRITTEN) {
            s64 end = w.pos + (s64)len;
            s64 data = cache_seek(i, w.pos, end, true);
            if (data < end) return data;
        } else if (w.map.type != MAP_HOLE) {
            return w.pos;
        }
        w.status = iomap_walk_advance(&w, len);
    }
    if (ret < 0) return ret;
    // Unlike a search for a hole, running into the end of the file is a failure here.
    return -ENXIO;
}
