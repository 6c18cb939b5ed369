// Swap areas whose file system does the I/O itself: contiguous pages under
// one plug go out in batches of at most 32, a page read comes back through
// the same operation, and a short write leaves every page of its batch
// dirty.  The file system is a stand-in over a RAM file with its own swap
// activation and swap_rw.
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>

#include "swap_ktest_area.h"

namespace {

constexpr unsigned long kSlots = 64;
const char* const kPath = "/ktswapfs";

struct rw_call {
    s64 pos;
    size_t count;
    bool write;
};
rw_call calls[8];
unsigned nr_calls;
bool short_writes;
u8* store;  // the file's swap pages

long fake_rw(io_cb* cb, iov_iter* iter) {
    size_t count = iov_iter_count(iter);
    bool write = iter->data_source;
    if (nr_calls < 8) calls[nr_calls++] = {cb->ki_pos, count, write};
    if (cb->ki_pos < 0 || (u64)cb->ki_pos + count > (kSlots + 1) * PAGE_SIZE) return -EIO;
    size_t done = write ? _copy_from_iter(store + cb->ki_pos, count, iter) : _copy_to_iter(store + cb->ki_pos, count, iter);
    return write && short_writes ? (long)done - (long)PAGE_SIZE : (long)done;
}

int fake_activate(swap_device* d, file*, unsigned long* span) {
    swap_area_use_fs_io(d);
    unsigned long pages = swap_area_page_limit(d);
    int r = add_swap_extent(d, 0, pages, 0);
    *span = pages - 1;
    return r;
}

mapping_operations fake_ops;

struct fs_area {
    file* f = nullptr;
    bool on = false;
    fs_area() {
        local_irq_enable();
        zswap_enabled = false;
        store = (u8*)vzalloc((kSlots + 1) * PAGE_SIZE);
        f = filp_open(kPath, O_CREAT | O_RDWR, 0600);
        if (IS_ERR(f) || !store) return;
        static u8 header[PAGE_SIZE];
        ktest_swap_header(header, (u32)kSlots);
        s64 pos = 0;
        kernel_write(f, header, PAGE_SIZE, &pos);
        i_size_write(f->mapping->host, (s64)(kSlots + 1) * PAGE_SIZE);
        fake_ops = *f->mapping->a_ops;
        fake_ops.swap_activate = fake_activate;
        fake_ops.swap_rw = fake_rw;
        f->mapping->a_ops = &fake_ops;
        pathname* n = pathname_from_kernel(kPath);
        on = swapon_path(n, 0) == 0;
        pathname_put(n);
    }
    ~fs_area() {
        if (on) {
            pathname* n = pathname_from_kernel(kPath);
            swapoff_path(n);
            pathname_put(n);
        }
        if (!IS_ERR_OR_NULL(f)) filp_close(f, nullptr);
        init_unlink(kPath);
        vfree(store);
    }
};

// A folio with a slot of the area, holding words made from k; written out
// under the plug.
folio* write_page(unsigned k, swap_io_batch** plug) {
    folio* f = filemap_new_folio(GFP_KERNEL, 0);
    if (!f) return nullptr;
    u32* w = (u32*)folio_address(f);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++) w[i] = k * 0x10001u + i;
    folio_set_flag(f, PG_locked);
    if (swap_alloc_for_folio(f)) {
        folio_clear_flag(f, PG_locked);
        folio_put(f);
        return nullptr;
    }
    swap_entry_dup(f->page_.private_);
    swap_folio_write(f, plug);
    return f;
}

// Drops the folio from the cache; its slot keeps the one reference.
void forget(folio* f) {
    folio_wait_writeback(f);
    folio_lock(f);
    swap_cache_remove_folio(f);
    folio_unlock(f);
    folio_put(f);
}

}  // namespace

KTEST(swap_fs_io, contiguous_pages_go_in_batches_of_32_and_read_back) {
    fs_area a;
    KT_ASSERT(a.on);
    constexpr unsigned kPages = 33;
    folio* f[kPages];
    unsigned long e[kPages];
    nr_calls = 0;
    short_writes = false;
    swap_io_batch* plug = nullptr;
    unsigned long out0 = vm_events[PSWPOUT];
    for (unsigned k = 0; k < kPages; k++) {
        KT_ASSERT((f[k] = write_page(k, &plug)));
        e[k] = f[k]->page_.private_;
        KT_ASSERT(swp_offset(e[k]) == swp_offset(e[0]) + k);
    }
    if (plug) swap_submit_write_batch(plug);
    KT_CHECK_EQ(vm_events[PSWPOUT] - out0, (unsigned long)kPages);
    KT_ASSERT(nr_calls == 2);
    s64 first = (s64)swp_offset(e[0]) * PAGE_SIZE;
    KT_CHECK(calls[0].write && calls[0].pos == first && calls[0].count == 32 * PAGE_SIZE);
    KT_CHECK(calls[1].write && calls[1].pos == first + 32 * (s64)PAGE_SIZE && calls[1].count == PAGE_SIZE);
    for (unsigned k = 0; k < kPages; k++) forget(f[k]);
    // Back from the file, counted as pages read from the area.
    unsigned long in0 = vm_events[PSWPIN];
    for (unsigned k = 0; k < kPages; k += 8) {
        folio* r = swap_read_into_cache(e[k], GFP_KERNEL);
        KT_ASSERT(r);
        folio_lock(r);
        const u32* w = (const u32*)folio_address(r);
        KT_CHECK(folio_test_uptodate(r) && w[0] == k * 0x10001u && w[1023] == k * 0x10001u + 1023);
        folio_unlock(r);
        folio_put(r);
    }
    KT_CHECK_EQ(vm_events[PSWPIN] - in0, 5ul);
    KT_CHECK(!calls[nr_calls - 1].write && calls[nr_calls - 1].count == PAGE_SIZE);
    for (unsigned k = 0; k < kPages; k++) swap_entries_release_range(e[k], 1);
}

KTEST(swap_fs_io, a_short_write_leaves_the_batch_dirty) {
    fs_area a;
    KT_ASSERT(a.on);
    nr_calls = 0;
    short_writes = true;
    swap_io_batch* plug = nullptr;
    ktest_log_text t{"Write error 4096 on dio swapfile (", 0};
    ktest_log_watch(&t, 1);
    folio* f[2];
    for (unsigned k = 0; k < 2; k++) KT_ASSERT((f[k] = write_page(k, &plug)));
    if (plug) swap_submit_write_batch(plug);
    ktest_log_unwatch();
    short_writes = false;
    KT_CHECK_EQ(nr_calls, 1u);
    KT_CHECK_EQ(t.seen, 1u);
    for (unsigned k = 0; k < 2; k++) {
        KT_CHECK(folio_test_flag(f[k], PG_dirty) && !folio_test_flag(f[k], PG_writeback));
        unsigned long e = f[k]->page_.private_;
        forget(f[k]);
        swap_entries_release_range(e, 1);
    }
}
