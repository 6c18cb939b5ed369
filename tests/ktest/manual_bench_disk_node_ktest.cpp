// Guest-instruction figures of a disk's device node over the RAM test disk,
// measured with the time base (12 instructions per tick in the console
// model): 4 KiB reads from the page cache, reads that miss it, buffered
// writes, O_DIRECT reads and writes, and the rescan of a GPT of 128
// entries.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_disk_node
#include <asm/time.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "blk_part_images.h"
#include "blk_testdisk.h"

namespace {

constexpr int kRounds = 256;

unsigned long per_call(unsigned long t0, int n) { return (get_tbl() - t0) * 12 / (unsigned long)n; }

// n transfers of 4 KiB at distinct offsets (or all at offset 0).
unsigned long transfers(file* f, char* buf, bool write, bool same_place, int n) {
    unsigned long t0 = get_tbl();
    for (int i = 0; i < n; i++) {
        s64 pos = same_place ? 0 : (s64)i * 4096;
        long r = write ? kernel_write(f, buf, 4096, &pos) : kernel_read(f, buf, 4096, &pos);
        if (r != 4096) return 0;
    }
    return per_call(t0, n);
}

}  // namespace

KTEST(manual_bench_disk_node, instructions) {
    local_irq_enable();
    // 8 MiB: room for the distinct offsets of every round.
    testdisk_config cfg = testdisk_defaults("ktnode0", 16384);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    KT_ASSERT(init_mknod("/ktnode0", S_IFBLK | 0600, disk_devt(td->disk)) == 0);
    char* buf = (char*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x5a, 4096);

    file* f = filp_open("/ktnode0", O_RDWR, 0);
    KT_ASSERT(!IS_ERR(f));
    ktest_diag("4 KiB node read, page-cache miss: %lu instructions", transfers(f, buf, false, false, kRounds));
    ktest_diag("4 KiB node read, cached: %lu instructions", transfers(f, buf, false, true, kRounds));
    ktest_diag("4 KiB node write, buffered: %lu instructions", transfers(f, buf, true, false, kRounds));
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    fput(f);

    f = filp_open("/ktnode0", O_RDWR | O_DIRECT, 0);
    KT_ASSERT(!IS_ERR(f));
    ktest_diag("4 KiB node read, O_DIRECT: %lu instructions", transfers(f, buf, false, false, kRounds));
    ktest_diag("4 KiB node write, O_DIRECT: %lu instructions", transfers(f, buf, true, false, kRounds));
    fput(f);

    blk_part_images::gpt_part parts[4] = {{2048, 4095, 0x10}, {4096, 6143, 0x20}, {6144, 8191, 0x30}, {8192, 10239, 0x40}};
    blk_part_images::write_gpt(td, parts, 4, false);
    KT_CHECK_EQ(blk_part_images::rescan(td), 0);
    unsigned long t0 = get_tbl();
    for (int i = 0; i < 16; i++) blk_part_images::rescan(td);
    ktest_diag("rescan of a GPT with 128 entries and 4 partitions: %lu instructions", per_call(t0, 16));
    kfree(buf);
    init_unlink("/ktnode0");
    testdisk_destroy(td);
}
