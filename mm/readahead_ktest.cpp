// Readahead windows: the first window, large and random reads, the marker
// hit that advances the window, the end of the file and files without
// readahead.
#include <orvex/backing-dev.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>

namespace {
file* hole_file(const char* name, unsigned long pages) {
    file* f = filp_open(name, O_CREAT | O_RDWR, 0644);
    if (IS_ERR(f)) return nullptr;
    vfs_truncate(&f->path, 0);
    vfs_truncate(&f->path, (s64)pages << PAGE_SHIFT);
    return f;
}

long marker_at(file* f) {
    XA_STATE(xas, &f->mapping->pages, 0);
    void* e;
    long at = -1;
    rcu_read_lock();
    while ((e = xas_find(&xas, 0xffffffffu)))
        if (!xa_is_value(e) && folio_test_readahead((folio*)e)) at = (long)xas.index;
    rcu_read_unlock();
    return at;
}

void done(file* f) {
    vfs_truncate(&f->path, 0);
    fput(f);
}
}  // namespace

KTEST(readahead, window_table) {
    struct {
        const char* what;
        unsigned long file_pages, ra_pages, io_pages;
        s64 prev_pos;
        unsigned long index, count;
        unsigned long cached, start, size, async;  // expected
        long marker;
    } cases[] = {
        {"first page", 256, 32, 0, -1, 0, 1, 4, 0, 4, 3, 1},
        {"large request", 256, 32, 128, -1, 0, 64, 64, 0, 64, 32, 32},
        {"sequential miss", 256, 32, 0, 9 << PAGE_SHIFT, 10, 2, 4, 10, 4, 2, 12},
        {"random read", 2048, 32, 0, -1, 1000, 3, 3, 0, 0, 0, -1},
        {"end of file", 6, 32, 0, -1, 0, 4, 6, 0, 8, 4, -1},
        {"no readahead", 256, 0, 4, -1, 7, 5, 1, 0, 0, 0, -1},
    };
    backing_dev_info* bdi = nullptr;
    for (auto& c : cases) {
        file* f = hole_file("/kt_ra_table", c.file_pages);
        KT_ASSERT(f);
        bdi = inode_to_bdi(f->inode);
        unsigned long io = bdi->io_pages;
        bdi->io_pages = c.io_pages;
        file_ra_state* ra = file_ra(f);
        ra->ra_pages = (u32)c.ra_pages;
        ra->prev_pos = c.prev_pos;
        ra->start = ra->size = ra->async_size = 0;
        readahead_request rq = readahead_request_of(f, c.index);
        page_cache_sync_ra(&rq, c.count);
        bdi->io_pages = io;
        KT_CHECK_EQ(f->mapping->nrpages, c.cached);
        KT_CHECK_EQ((unsigned long)ra->start, c.start);
        KT_CHECK_EQ((unsigned long)ra->size, c.size);
        KT_CHECK_EQ((unsigned long)ra->async_size, c.async);
        KT_CHECK_EQ(marker_at(f), c.marker);
        done(f);
    }
}

// A reader at the marker moves the window by its size and grows it, by
// four, then two, up to the maximum.
KTEST(readahead, marker_hit_grows_window) {
    file* f = hole_file("/kt_ra_grow", 4096);
    KT_ASSERT(f);
    file_ra_state* ra = file_ra(f);
    ra->ra_pages = 64;
    ra->prev_pos = -1;
    readahead_request rq = readahead_request_of(f, 0);
    page_cache_sync_ra(&rq, 1);
    unsigned long sizes[] = {4, 8, 16, 32, 64};
    KT_CHECK_EQ((unsigned long)ra->size, sizes[0]);
    for (int step = 1; step < 5; step++) {
        long mark = marker_at(f);
        KT_ASSERT(mark >= 0);
        unsigned long old_start = ra->start, old_size = ra->size;
        folio* fo = filemap_get_folio(f->mapping, (unsigned long)mark);
        KT_ASSERT(!IS_ERR(fo));
        readahead_request hit = readahead_request_of(f, (unsigned long)mark);
        page_cache_async_ra(&hit, fo, 1);
        KT_CHECK(!folio_test_readahead(fo));
        folio_put(fo);
        KT_CHECK_EQ((unsigned long)ra->start, old_start + old_size);
        KT_CHECK_EQ((unsigned long)ra->size, sizes[step]);
        KT_CHECK_EQ(marker_at(f), (long)ra->start);
        KT_CHECK_EQ(f->mapping->nrpages, (unsigned long)ra->start + ra->size);
    }
    done(f);
}
