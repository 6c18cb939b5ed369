// Write-back iteration over a file whose mapping can write back: dirty
// marks and counters, a background budget resumed by the next range-cyclic
// run, and integrity runs that write only what was dirty when they began.
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/writeback.h>

namespace {
unsigned long written[64];
unsigned nr_written;
page_cache_mapping* redirty_during;  // dirties page 0 again while writing

int test_writepages(page_cache_mapping* m, void* arg) {
    wb_control* wbc = (wb_control*)arg;
    int error = 0;
    folio* f = nullptr;
    while ((f = writeback_iter(m, wbc, f, &error))) {
        folio_start_writeback(f);
        if (nr_written < 64) written[nr_written++] = folio_index(f);
        folio_unlock(f);
        folio_end_writeback(f);
        if (redirty_during) {
            folio* g = filemap_lock_folio(redirty_during, 0);
            if (!IS_ERR(g)) {
                folio_mark_dirty(g);
                folio_unlock(g);
                folio_put(g);
            }
        }
    }
    return error;
}

const mapping_operations test_aops = {
    .read_folio = simple_page_read,
    .write_pages = test_writepages,
    .dirty_folio = filemap_dirty_folio,
    .write_begin = simple_page_write_begin,
    .write_end = simple_page_write_end,
};
}  // namespace

KTEST(writeback, budget_cursor_and_integrity) {
    file* f = filp_open("/kt_wb_file", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    page_cache_mapping* m = f->mapping;
    m->a_ops = &test_aops;
    mapping_clear_flag(m, AS_UNEVICTABLE);
    unsigned long dirty_before = global_node_page_state(NR_FILE_DIRTY);
    static char block[4096];
    s64 pos = 0;
    for (int k = 0; k < 20; k++) kernel_write(f, block, sizeof(block), &pos);
    KT_CHECK_EQ(global_node_page_state(NR_FILE_DIRTY), dirty_before + 20);
    KT_CHECK(xa_marked(&m->pages, CACHE_MARK_DIRTY));
    // Background, 16 pages: stops after 16 and keeps its place.
    wb_control wbc{};
    wbc.nr_to_write = 16;
    wbc.range_cyclic = true;
    wbc.range_end = 0x7fffffffffffffffll;
    nr_written = 0;
    KT_CHECK_EQ(mapping_writeback_run(m, &wbc), 0);
    KT_CHECK_EQ(nr_written, 16u);
    KT_CHECK_EQ(m->writeback_index, 16ul);
    nr_written = 0;
    wbc.nr_to_write = 16;
    KT_CHECK_EQ(mapping_writeback_run(m, &wbc), 0);
    KT_CHECK_EQ(nr_written, 4u);
    KT_CHECK_EQ(written[0], 16ul);
    KT_CHECK_EQ(m->writeback_index, 0ul);
    KT_CHECK_EQ(global_node_page_state(NR_FILE_DIRTY), dirty_before);
    KT_CHECK(!xa_marked(&m->pages, CACHE_MARK_DIRTY) && !xa_marked(&m->pages, CACHE_MARK_WRITEBACK));
    // Integrity: pages dirtied while it runs wait for the next run.
    pos = 0;
    for (int k = 0; k < 4; k++) kernel_write(f, block, sizeof(block), &pos);
    nr_written = 0;
    redirty_during = m;
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 0, 0x7fffffffffffffffll), 0l);
    redirty_during = nullptr;
    KT_CHECK_EQ(nr_written, 4u);
    folio* g = filemap_get_folio(m, 0);
    KT_ASSERT(!IS_ERR(g));
    KT_CHECK(folio_test_dirty(g));
    folio_put(g);
    // Truncation discards dirty data and its counts.
    KT_CHECK_EQ(vfs_truncate(&f->path, 0), 0);
    KT_CHECK_EQ(global_node_page_state(NR_FILE_DIRTY), dirty_before);
    fput(f);
}

// A write-back error reaches every open file of the inode once; the
// mapping's sticky bits report -EIO over -ENOSPC and clear.
KTEST(writeback, error_sequence_and_sticky_bits) {
    file* a = filp_open("/kt_wb_err", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(a));
    file* b = filp_open("/kt_wb_err", O_RDWR, 0);
    KT_ASSERT(!IS_ERR(b));
    page_cache_mapping* m = a->mapping;
    __filemap_set_wb_err(m, -EIO);
    KT_CHECK_EQ(file_check_and_advance_wb_err(a), -EIO);
    KT_CHECK_EQ(file_check_and_advance_wb_err(b), -EIO);
    KT_CHECK_EQ(file_check_and_advance_wb_err(a), 0);
    KT_CHECK_EQ(file_check_and_advance_wb_err(b), 0);
    // A file opened after an error was seen does not see it.
    __filemap_set_wb_err(m, -ENOSPC);
    KT_CHECK_EQ(file_check_and_advance_wb_err(a), -ENOSPC);
    file* c = filp_open("/kt_wb_err", O_RDWR, 0);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK_EQ(file_check_and_advance_wb_err(c), 0);
    KT_CHECK_EQ(file_check_and_advance_wb_err(b), -ENOSPC);
    fput(c);
    mapping_set_flag(m, AS_EIO);
    mapping_set_flag(m, AS_ENOSPC);
    KT_CHECK_EQ(filemap_peek_errors(m), -EIO);
    KT_CHECK_EQ(filemap_check_errors(m), -EIO);
    KT_CHECK_EQ(filemap_check_errors(m), 0);
    KT_CHECK_EQ(filemap_write_and_wait_range(m, 10, 5), 0l);
    fput(b);
    fput(a);
}
