// ext4 write-back on a host-made volume on the RAM test disk, with the
// disk holding the first data write of a write-out: background write-back
// returns with its data still on the way, a data-integrity write-out only
// once the data is down, and the blocks turn written when the write ends.
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/jbd2.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/vmalloc.h>
#include <orvex/writeback.h>
#include <zlib.h>

#include "../../fs/ext4/ext4.h"
#include "blk_testdisk.h"
#include "ext4_images.h"

extern "C" const unsigned char ext4_image_1k[], ext4_image_1k_end[];

namespace {

voidpf z_alloc(voidpf, uInt items, uInt size) { return vmalloc((size_t)items * size); }
void z_free(voidpf, voidpf p) { vfree(p); }

bool gunzip_exact(const unsigned char* in, const unsigned char* end, u8* out, size_t size) {
    z_stream s{};
    s.zalloc = z_alloc;
    s.zfree = z_free;
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return false;
    s.next_in = (Bytef*)in;
    s.avail_in = (uInt)(end - in);
    s.next_out = out;
    s.avail_out = (uInt)size;
    int rc = inflate(&s, Z_FINISH);
    bool whole = rc == Z_STREAM_END && s.total_out == size;
    inflateEnd(&s);
    return whole;
}

// The 1 KiB-block volume on a test disk of its own, mounted read-write at
// /mnt-NAME.
struct wb_volume {
    testdisk* td = nullptr;
    char dev[24], dir[24];
};

bool wb_mount(wb_volume* v, const char* name) {
    testdisk_config cfg = testdisk_defaults(name, EXT4_IMG_SIZE / 512);
    v->td = testdisk_create(&cfg);
    if (!v->td) return false;
    if (!gunzip_exact(ext4_image_1k, ext4_image_1k_end, v->td->view, EXT4_IMG_SIZE)) return false;
    memcpy(v->td->media, v->td->view, EXT4_IMG_SIZE);
    snprintf(v->dev, sizeof(v->dev), "/dev-%s", name);
    snprintf(v->dir, sizeof(v->dir), "/mnt-%s", name);
    init_mknod(v->dev, S_IFBLK | 0600, disk_devt(v->td->disk));
    init_mkdir(v->dir, 0755);
    invalidate_bdev(testdisk_bdev(v->td));
    if (initfs_mount(v->dev, v->dir, "ext4", 0, nullptr)) return false;
    local_irq_enable();
    return true;
}

// Unmounts and waits until the super block is gone, then frees the disk.
int wb_unmount(wb_volume* v) {
    fput_flush_delayed();
    task_work_run_all();
    int err = initfs_umount(v->dir, 0);
    task_work_run_all();
    for (int k = 0; !err && k < 400; k++) {
        super_block* sb = super_get_by_devnum(disk_devt(v->td->disk), false);
        if (!sb) break;
        super_unlock_put_shared(sb);
        msleep(5);
    }
    init_unlink(v->dev);
    init_rmdir(v->dir);
    testdisk_destroy(v->td);
    v->td = nullptr;
    return err;
}

// The disk holds the first write outside the super block and the journal:
// the data of a write-out on a volume that changes nothing else meanwhile.
u64 g_journal_first, g_journal_last;
bool g_hold_armed;
bool hold_first_data_write(testdisk* td, blk_request* rq) {
    if (!g_hold_armed || req_op_of(rq) != REQ_OP_WRITE) return false;
    u64 blk = blk_rq_pos(rq) / 2;
    if (blk < 2 || (blk >= g_journal_first && blk <= g_journal_last)) return false;
    g_hold_armed = false;
    testdisk_transfer(td, rq);
    return true;
}

struct writeout_arg {
    inode* i;
    bool background;  // WB_SYNC_NONE, else a data-integrity write-out
    completion done;
};

int writeout_fn(void* p) {
    auto* a = (writeout_arg*)p;
    if (a->background) filemap_flush(a->i->i_mapping);
    else filemap_fdatawrite(a->i->i_mapping);
    complete(&a->done);
    return 0;
}

}  // namespace

KTEST(ext4_writeback, only_data_integrity_write_out_waits_for_its_writes) {
    struct row {
        const char* name;
        bool background;
    };
    static const row rows[] = {{"ktext4wb0", true}, {"ktext4wb1", false}};
    u8* buf = (u8*)kzalloc(PAGE_SIZE, GFP_KERNEL);
    KT_ASSERT(buf);
    for (const row& r : rows) {
        wb_volume v;
        KT_ASSERT(wb_mount(&v, r.name));
        char path[64];
        snprintf(path, sizeof(path), "%s/in-flight", v.dir);
        file* f = filp_open(path, O_CREAT | O_RDWR, 0644);
        KT_ASSERT(!IS_ERR(f));
        inode* i = f->inode;
        jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
        KT_ASSERT(j);
        KT_ASSERT(!jbd2_journal_bmap(j, 0, &g_journal_first) &&
                  !jbd2_journal_bmap(j, j->j_total_len - 1, &g_journal_last));
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        memset(buf, 0x3C, PAGE_SIZE);
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, PAGE_SIZE, &pos), (long)PAGE_SIZE);
        v.td->hang = hold_first_data_write;
        g_hold_armed = true;
        writeout_arg a = {i, r.background, {}};
        init_completion(&a.done);
        kthread_run_on_node(writeout_fn, &a, NUMA_NO_NODE, "ktext4wb");
        for (int k = 0; k < 2000 && !v.td->hung; k++) msleep(1);
        KT_ASSERT(v.td->hung);
        bool returned = wait_for_completion_timeout(&a.done, msecs_to_jiffies(200)) != 0;
        KT_CHECK_EQ(returned, r.background);
        folio* fo = filemap_get_folio(i->i_mapping, 0);
        KT_ASSERT(!IS_ERR(fo));
        KT_CHECK(folio_test_writeback(fo));
        testdisk_release_hung(v.td, BLK_STS_OK);
        if (!returned) wait_for_completion(&a.done);
        folio_wait_writeback(fo);
        folio_put(fo);
        v.td->hang = nullptr;
        __flush_workqueue(EXT4_SB(i->i_sb)->rsv_conversion_wq);
        // Written blocks holding the data, whichever way it went out.
        ext4_map_request map = {};
        map.m_len = 4;
        KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), 4);
        KT_CHECK(map.m_flags & EXT4_MAP_MAPPED);
        KT_CHECK(!(map.m_flags & EXT4_MAP_UNWRITTEN));
        KT_CHECK_EQ(v.td->view[map.m_pblk * 1024 + 7], 0x3C);
        fput(f);
        KT_CHECK_EQ(wb_unmount(&v), 0);
    }
    kfree(buf);
}

// A preallocation over delayed blocks allocates them while the write-out
// that holds their folios, having found them delayed, waits to map them:
// the write-out then writes its data into the blocks the preallocation
// gave (no failed delayed allocation, no error recorded), with and
// without keep size.
KTEST(ext4_writeback, a_preallocation_allocates_delayed_blocks_under_the_write_out) {
    struct row {
        const char* name;
        int mode;
    };
    static const row rows[] = {{"ktext4wb2", 0}, {"ktext4wb3", 0x1 /* keep size */}};
    constexpr unsigned kLen = 8192;
    u8* buf = (u8*)kzalloc(kLen, GFP_KERNEL);
    KT_ASSERT(buf);
    for (unsigned k = 0; k < kLen; k++) buf[k] = (u8)(k / 1024 * 17 + k % 7 + 1);
    for (const row& r : rows) {
        wb_volume v;
        KT_ASSERT(wb_mount(&v, r.name));
        char path[64];
        snprintf(path, sizeof(path), "%s/delayed", v.dir);
        file* f = filp_open(path, O_CREAT | O_RDWR, 0644);
        KT_ASSERT(!IS_ERR(f));
        inode* i = f->inode;
        super_block* sb = i->i_sb;
        s64 pos = 0;
        KT_CHECK_EQ(kernel_write(f, buf, kLen, &pos), (long)kLen);
        // A fresh commit interval: no commit waits for the held write-out's
        // handle while the preallocation runs.
        KT_CHECK_EQ(jbd2_commit_force(EXT4_SB(sb)->s_journal), 0);
        ext4_mb_pa_hold hold;
        init_completion(&hold.held);
        init_completion(&hold.go);
        EXT4_SB(sb)->s_hold_delayed_writeout = &hold;
        writeout_arg a = {i, true, {}};
        init_completion(&a.done);
        kthread_run_on_node(writeout_fn, &a, NUMA_NO_NODE, "ktext4wb");
        KT_ASSERT(wait_for_completion_timeout(&hold.held, msecs_to_jiffies(2000)));
        KT_CHECK_EQ(vfs_fallocate(f, r.mode, 0, kLen), 0);
        complete(&hold.go);
        wait_for_completion(&a.done);
        KT_CHECK_EQ(vfs_fsync(f, 0), 0);
        ext4_map_request map = {};
        map.m_len = kLen / 1024;
        KT_CHECK_EQ(ext4_map_blocks(nullptr, i, &map, 0), (int)(kLen / 1024));
        KT_CHECK(map.m_flags & EXT4_MAP_MAPPED);
        KT_CHECK(!(map.m_flags & EXT4_MAP_UNWRITTEN));
        KT_CHECK(!memcmp(v.td->view + map.m_pblk * 1024, buf, kLen));
        KT_CHECK_EQ(EXT4_SB(sb)->s_es->s_error_count.get(), 0u);
        fput(f);
        KT_CHECK_EQ(wb_unmount(&v), 0);
    }
    kfree(buf);
}
