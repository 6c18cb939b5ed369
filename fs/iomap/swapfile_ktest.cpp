// Swap-file activation over made-up mappings: adjacent mappings join,
// unaligned ones lose their partial pages, the header page is left out of
// the span, the area's limit caps the pages, and each kind of mapping
// swapping cannot use is refused with its message.
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/iomap.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

#include "../../mm/swap_state.h"

namespace {

// Feeds invented mappings to iomap_swapfile_activate and checks the result, page count, span and
// log message that come back. The helper activate publishes a table through the globals fake_maps
// and fake_count, makes a scratch file as long as the table and lets fake_begin answer the walk's
// lookups from it. Because the table is shared state, two activations must not overlap.
constexpr u64 KiB = 1024, MiB = 1024 * KiB;

struct fake_map {
    u64 len;
    u64 addr;
    u16 type = MAP_MAPPED;
    u16 flags = 0;
    bool other_device = false;
};

const fake_map* fake_maps;
unsigned fake_count;
bdev* fake_device = (bdev*)0x1000;

// The mapping that holds pos, from a list of consecutive mappings from 0.
int fake_begin(inode*, s64 pos, s64, unsigned, iomap_extent* m, iomap_extent*) {
    s64 at = 0;
    for (unsigned k = 0; k < fake_count; k++) {
        const fake_map& f = fake_maps[k];
        if (pos < at + (s64)f.len) {
            // The whole mapping is handed out even when pos lies inside it; trimming it to the
            // walk is left to the activation.
            m->offset = at;
            m->length = f.len;
            m->addr = f.addr;
            m->type = f.type;
            m->flags = f.flags;
            m->device = f.other_device ? (bdev*)0x2000 : fake_device;
            return 0;
        }
        at += (s64)f.len;
    }
    return -EIO;
}
const iomap_map_ops fake_ops = {fake_begin, nullptr};

struct activation {
    int result;
    unsigned long span, pages, extents;
};

activation activate(const fake_map* maps, unsigned n, unsigned long limit) {
    fake_maps = maps;
    fake_count = n;
    u64 size = 0;
    for (unsigned k = 0; k < n; k++) size += maps[k].len;
    activation a = {};
    file* f = filp_open("/ktswapfile", O_CREAT | O_RDWR, 0600);
    if (IS_ERR(f)) {
        a.result = (int)PTR_ERR(f);
        return a;
    }
    // The size equals the sum of the table's lengths, so the walk does not run past the last entry
    // into -EIO.
    i_size_write(f->mapping->host, (s64)size);
    swap_device* d = (swap_device*)kzalloc(sizeof(*d), GFP_KERNEL);
    d->bdev_ = fake_device;
    d->max = limit;
    a.result = iomap_swapfile_activate(d, f, &a.span, &fake_ops);
    // The limit goes in through max and the page count comes out of it. A failed activation leaves
    // the limit there, which is why the row without a whole page expects 100.
    a.pages = d->max;
    a.extents = d->nr_extents;
    while (rb_tree_node* n = rb_first(&d->extents)) {
        rb_erase(n, &d->extents);
        kfree(rb_entry(n, swap_disk_extent, node));
    }
    kfree(d);
    filp_close(f, nullptr);
    init_unlink("/ktswapfile");
    return a;
}

}  // namespace

KTEST(iomap_swapfile, mappings_become_whole_page_extents) {
    static const fake_map adjacent[] = {{8 * KiB, 1 * MiB}, {8 * KiB, 1 * MiB + 8 * KiB, MAP_UNWRITTEN}};
    // With 4 KiB pages these are pages 256, 257, 512 and 513. Without the header's page the span
    // is 513 - 257 + 1 = 257, and a limit of 3 lowers the page count but not the span.
    static const fake_map apart[] = {{8 * KiB, 1 * MiB}, {8 * KiB, 2 * MiB}};
    // Rounding inward leaves pages 257 to 259; the header takes 257 out of the span, which makes
    // it 2.
    static const fake_map unaligned[] = {{16 * KiB, 1 * MiB + 1 * KiB}};
    // Each piece starts and ends inside one page, so rounding leaves nothing of it.
    static const fake_map tiny[] = {{2 * KiB, 1 * MiB + 1 * KiB}, {2 * KiB, 3 * MiB + 1 * KiB}};
    struct row {
        const char* what;
        const fake_map* maps;
        unsigned n;
        unsigned long limit;
        int result;
        unsigned long pages, span;
    } rows[] = {
        // Pages 256-259; the header's page 256 is not in the span.
        {"adjacent mappings join", adjacent, 2, 100, 1, 4, 3},
        {"mappings apart", apart, 2, 100, 2, 4, 257},
        {"partial pages dropped", unaligned, 1, 100, 1, 3, 2},
        {"the limit caps the pages", apart, 2, 3, 2, 3, 257},
        {"no whole page", tiny, 2, 100, -EINVAL, 100, 0},
    };
    for (const row& r : rows) {
        ktest_diag("%s", r.what);
        activation a;
        bool warned = ktest_logs_record("swapon: Cannot find a single usable page in file.",
                           [&] { a = activate(r.maps, r.n, r.limit); });
        KT_CHECK_EQ(a.result, r.result);
        KT_CHECK_EQ(a.pages, r.pages);
        KT_CHECK_EQ(warned, r.result == -EINVAL);
        // The span is set on success alone, so a refused row has none to compare.
        if (r.result > 0) KT_CHECK_EQ(a.span, r.span);
    }
}

KTEST(iomap_swapfile, mappings_swapping_cannot_use_are_refused) {
    struct row {
        fake_map second;
        const char* text;
    } rows[] = {
        {{4 * KiB, 0, MAP_HOLE}, "has unallocated extents"},
        {{4 * KiB, 0, MAP_DELALLOC}, "has unallocated extents"},
        {{4 * KiB, 0, MAP_INLINE}, "is inline"},
        {{4 * KiB, 2 * MiB, MAP_MAPPED, MAP_F_DIRTY}, "is not committed"},
        {{4 * KiB, 2 * MiB, MAP_MAPPED, MAP_F_SHARED}, "has shared extents"},
        {{4 * KiB, 2 * MiB, MAP_MAPPED, 0, true}, "outside the main device"},
    };
    for (const row& r : rows) {
        // A usable mapping is already pending when the bad one arrives, so the refusal comes from
        // the second entry.
        fake_map maps[] = {{8 * KiB, 1 * MiB}, r.second};
        char want[96];
        snprintf(want, sizeof(want), "swapon: file /ktswapfile %s", r.text);
        int result = 0;
        KT_CHECK(ktest_logs(want, [&] { result = activate(maps, 2, 100).result; }));
        KT_CHECK_EQ(result, -EINVAL);
    }
}
