// Writeback of dirty inodes, on a file system with its own backing device
// whose pages reach "the disk" as soon as they are written and whose inode
// writes are counted.
#include <orvex/backing-dev.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/rwsem.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>
#include <orvex/writeback.h>

namespace {

int inode_writes, inode_sync_writes;
long pages_written;
folio* held;          // left under writeback by the next write
bool hold_next, held_ended;
delayed_work_item end_held_work;

int kt_write_inode(inode*, void* v) {
    inode_writes++;
    if (((wb_control*)v)->sync_mode == WB_SYNC_ALL) inode_sync_writes++;
    return 0;
}

int kt_writepages(page_cache_mapping* m, void* v) {
    wb_control* wbc = (wb_control*)v;
    int err = 0;
    folio* f = nullptr;
    while ((f = writeback_iter(m, wbc, f, &err))) {
        folio_start_writeback(f);
        folio_unlock(f);
        pages_written++;
        if (hold_next) {
            hold_next = false;
            folio_get(f);
            held = f;
            continue;
        }
        folio_end_writeback(f);
    }
    return err;
}

// Ends the held folio's writeback a little later than its start.
void end_held(work_item*) {
    if (!held) {
        queue_delayed_work(system_wq, &end_held_work, 10);
        return;
    }
    held_ended = true;
    folio_end_writeback(held);
    folio_put(held);
}

const mapping_operations kt_aops = {.write_pages = kt_writepages};
const super_ops kt_sops = {.write_inode = kt_write_inode, .drop_inode = inode_just_drop};

int kt_fill(super_block* sb, fs_context*) {
    int err = super_setup_bdi(sb);
    if (err) return err;
    sb->s_op = &kt_sops;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_number = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}
int kt_get_tree(fs_context* fc) { return get_tree_nodev(fc, kt_fill); }
const fs_context_ops kt_ctx_ops = {.get_tree = kt_get_tree};
int kt_init(fs_context* fc) {
    fc->ops = &kt_ctx_ops;
    return 0;
}
fs_type kt_wbfs = {.name = "kt-wbfs", .init_fs_context = kt_init, .kill_sb = kill_anon_super};

// Registered only while a test uses it, so the type list stays as booted.
mount* kt_mount() {
    if (register_filesystem(&kt_wbfs)) return (mount*)ERR_PTR(-EBUSY);
    return kern_mount(&kt_wbfs);
}
void kt_unmount(mount* m) {
    kern_unmount_one(m);
    unregister_filesystem(&kt_wbfs);
}

inode* kt_file(super_block* sb, u64 ino) {
    inode* i = new_inode(sb);
    i->i_number = ino;
    i->i_mode = S_IFREG | 0644;
    i->i_mapping->a_ops = &kt_aops;
    __insert_inode_hash(i, ino);
    return i;
}

void dirty_page(inode* i, unsigned long index) {
    folio* f = __filemap_get_folio(i->i_mapping, index, PCF_LOCK | PCF_CREATE | PCF_WRITE, GFP_KERNEL);
    folio_mark_uptodate(f);
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
}

bool on_list(inode* i, list_head* head) {
    for (list_head* p = head->next; p != head; p = p->next)
        if (p == &i->i_io_link) return true;
    return false;
}

bool dirty_pages_left(inode* i) { return xa_marked(&i->i_mapping->pages, CACHE_MARK_DIRTY); }

void sync_sb(super_block* sb) {
    down_read(&sb->s_umount);
    sync_inodes_sb(sb);
    up_read(&sb->s_umount);
}

}  // namespace

KTEST(writeback, dirty_lists_flusher_and_sync) {
    mount* m = kt_mount();
    KT_ASSERT(!IS_ERR(m));
    super_block* sb = m->mnt_sb;
    backing_dev_info* bdi = (backing_dev_info*)sb->s_bdi;
    KT_ASSERT(bdi && bdi != &noop_backing_dev_info && (sb->s_iflags & SBI_PERSB_BDI));
    KT_CHECK(!strncmp(bdi_dev_name(bdi), "kt-wbfs-", 8));
    bdi_wb* wb = &bdi->wb;
    inode* a = kt_file(sb, 10);
    inode* b = kt_file(sb, 11);

    // The first dirty inode of the device: head of the dirty list, and the
    // flusher armed after the writeback interval.
    unsigned long before = jiffies;
    dirty_page(a, 0);
    dirty_page(a, 1);
    KT_CHECK(wb->b_dirty.next == &a->i_io_link);
    KT_CHECK((a->i_state_bits & INODE_DIRTY_PAGES) && !time_before(a->i_dirtied_at, before));
    KT_CHECK(wb->state & WB_HAS_DIRTY_IO);
    KT_CHECK(bdi->tot_write_bandwidth == wb->avg_write_bandwidth);
    KT_CHECK(timer_pending(&wb->dwork.timer));
    KT_CHECK((long)(wb->dwork.timer.expires - before) >= 4990 && (long)(wb->dwork.timer.expires - before) <= 5100);

    // Integrity sync: pages and inode written, the inode off every list.
    mark_inode_dirty_sync(a);
    KT_CHECK(wb->b_dirty.next == &a->i_io_link);
    inode_writes = inode_sync_writes = 0;
    pages_written = 0;
    sync_sb(sb);
    KT_CHECK_EQ(pages_written, 2l);
    KT_CHECK_EQ(inode_writes, 1);
    KT_CHECK_EQ(inode_sync_writes, 1);
    KT_CHECK(!(a->i_state_bits & (INODE_DIRTY_ALL | INODE_SYNC | INODE_SYNC_QUEUED)));
    KT_CHECK(list_empty(&a->i_io_link));
    KT_CHECK(!(wb->state & WB_HAS_DIRTY_IO) && bdi->tot_write_bandwidth == 0);

    // A periodic pass writes only what was dirtied more than 30 s ago.
    dirty_page(a, 0);
    dirty_page(b, 0);
    a->i_dirtied_at = jiffies - 31 * HZ;
    list_move_tail(&a->i_io_link, &wb->b_dirty);  // keep the list ordered by age
    wb->last_old_flush = jiffies - 6 * HZ;
    pages_written = 0;
    dev_writeback_kick(wb);
    flush_delayed_work(&wb->dwork);
    KT_CHECK_EQ(pages_written, 1l);
    KT_CHECK(!dirty_pages_left(a) && dirty_pages_left(b));
    KT_CHECK(on_list(b, &wb->b_dirty) && list_empty(&a->i_io_link));

    // Start-all writeback from the whole-system request picks up b.
    pages_written = 0;
    writeback_wake_flushers(WB_REASON_SYNC);
    flush_delayed_work(&wb->dwork);
    KT_CHECK_EQ(pages_written, 1l);
    KT_CHECK(!dirty_pages_left(b) && list_empty(&b->i_io_link));
    KT_CHECK(!(wb->state & WB_START_ALL));

    // Non-integrity writeback of the super block, waited for.
    dirty_page(b, 3);
    pages_written = 0;
    down_read(&sb->s_umount);
    sb_writeback_pages(sb, 1024, WB_REASON_FS_FREE_SPACE);
    up_read(&sb->s_umount);
    KT_CHECK_EQ(pages_written, 1l);

    // Dirty again, then evicted: the inode leaves the lists with it.
    dirty_page(b, 4);
    KT_CHECK(wb->state & WB_HAS_DIRTY_IO);
    iput(b);
    KT_CHECK(!(wb->state & WB_HAS_DIRTY_IO));
    iput(a);
    kt_unmount(m);
}

KTEST(writeback, lazy_times_single_inode_and_sync_waits) {
    mount* m = kt_mount();
    KT_ASSERT(!IS_ERR(m));
    super_block* sb = m->mnt_sb;
    backing_dev_info* bdi = (backing_dev_info*)sb->s_bdi;
    bdi_wb* wb = &bdi->wb;
    inode* a = kt_file(sb, 20);

    // Timestamps only: the dirty-time list, which is not dirty I/O.
    __mark_inode_dirty(a, INODE_DIRTY_TIME);
    KT_CHECK(on_list(a, &wb->b_dirty_time));
    KT_CHECK(!(wb->state & WB_HAS_DIRTY_IO));
    // Not expired: a periodic pass leaves them alone.
    inode_writes = 0;
    wb->last_old_flush = jiffies - 6 * HZ;
    inode* other = kt_file(sb, 21);
    dirty_page(other, 0);  // something for the pass to do
    dev_writeback_kick(wb);
    flush_delayed_work(&wb->dwork);
    iput(other);
    KT_CHECK(a->i_state_bits & INODE_DIRTY_TIME);
    KT_CHECK_EQ(inode_writes, 0);
    // A data-integrity sync flushes them into an inode write.
    sync_sb(sb);
    KT_CHECK(!(a->i_state_bits & INODE_DIRTY_ALL));
    KT_CHECK_EQ(inode_writes, 1);
    KT_CHECK(list_empty(&a->i_io_link));
    // The flush itself: lazily dirty times become an inode-dirty mark.
    __mark_inode_dirty(a, INODE_DIRTY_TIME);
    KT_CHECK(inode_flush_lazy_times(a));
    KT_CHECK(!(a->i_state_bits & INODE_DIRTY_TIME) && (a->i_state_bits & INODE_DIRTY_SYNC));
    KT_CHECK(!inode_flush_lazy_times(a));
    KT_CHECK(on_list(a, &wb->b_dirty));
    KT_CHECK_EQ(sync_inode_metadata(a, 1), 0);
    KT_CHECK_EQ(inode_writes, 2);
    KT_CHECK(list_empty(&a->i_io_link));

    // A device that cannot write back: write_inode_now writes the inode only.
    dirty_page(a, 5);
    mark_inode_dirty(a);
    bdi->capabilities &= ~BDI_CAP_WRITEBACK;
    pages_written = 0;
    KT_CHECK_EQ(write_inode_now(a, 1), 0);
    KT_CHECK_EQ(pages_written, 0l);
    KT_CHECK_EQ(inode_writes, 3);
    KT_CHECK(dirty_pages_left(a) && (a->i_state_bits & INODE_DIRTY_PAGES));
    KT_CHECK(on_list(a, &wb->b_dirty));
    bdi->capabilities |= BDI_CAP_WRITEBACK;
    KT_CHECK_EQ(write_inode_now(a, 1), 0);
    KT_CHECK_EQ(pages_written, 1l);
    KT_CHECK_EQ(inode_writes, 3);  // pages only this time
    KT_CHECK(!dirty_pages_left(a) && list_empty(&a->i_io_link));

    // sync_inodes_sb returns only once pages in flight have finished.
    dirty_page(a, 6);
    held = nullptr;
    hold_next = true;
    held_ended = false;
    INIT_DELAYED_WORK(&end_held_work, end_held);
    queue_delayed_work(system_wq, &end_held_work, 30);
    sync_sb(sb);
    KT_CHECK(held_ended);
    KT_CHECK(list_empty(&a->i_wb_link));
    iput(a);
    kt_unmount(m);
}

KTEST(writeback, in_memory_files_stay_off_the_flusher) {
    // tmpfs and ramfs files have no device that writes back: syncing
    // them is immediate and their inodes never arm a flusher.
    mount* m = kern_mount_type(&ramfs_fs_type, 0, "ramfs", nullptr);
    KT_ASSERT(!IS_ERR(m));
    super_block* sb = m->mnt_sb;
    KT_CHECK(sb->s_bdi == &noop_backing_dev_info);
    inode* i = new_inode(sb);
    i->i_number = 99;
    i->i_mode = S_IFREG | 0644;
    __insert_inode_hash(i, 99);
    mark_inode_dirty(i);
    KT_CHECK(i->i_state_bits & INODE_DIRTY_SYNC);
    KT_CHECK(!timer_pending(&noop_backing_dev_info.wb.dwork.timer));
    sync_sb(sb);
    KT_CHECK_EQ(write_inode_now(i, 1), 0);
    KT_CHECK(!(i->i_state_bits & INODE_DIRTY_ALL) && list_empty(&i->i_io_link));
    iput(i);
    kern_unmount_one(m);
}
