// What ext4 shows of its volumes: /sys/fs/ext4/<device>/ with tunables,
// counters and the error history, /sys/fs/ext4/features/, and the files of
// /proc/fs/ext4/<device>/; and the "ext4lazyinit" thread, which zeroes the
// inode tables that mke2fs left unzeroed and prefetches block bitmaps for
// every volume that registers with it.
#include <orvex/capability.h>
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/jbd2.h>
#include <orvex/jiffies.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/kthread.h>
#include <orvex/mutex.h>
#include <orvex/pid.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string_helpers.h>
#include <orvex/timekeeping.h>
#include <orvex/string.h>
#include <orvex/blkdev.h>

#include "ext4.h"

namespace {

// The kind picks the branch in ext4_sysfs_show and ext4_sysfs_store. A new kind needs a case in
// show, and one in store if its file is writable; without one the default returns 0.
enum ext4_attr_kind {
    attr_noop,
    attr_delayed_allocation_blocks,
    attr_session_write_kbytes,
    attr_lifetime_write_kbytes,
    attr_reserved_clusters,
    attr_sra_exceeded_retry_limit,
    attr_inode_readahead,
    attr_trigger_test_error,
    attr_first_error_time,
    attr_last_error_time,
    attr_journal_task,
    attr_err_report_sec,
    attr_feature,
    attr_pointer_ui,
    attr_pointer_ul,
    attr_pointer_u64,
    attr_pointer_u8,
    attr_pointer_string,
    attr_pointer_atomic,
    attr_pointer_pi,
    attr_clusters_in_group,
    attr_mb_order,
    attr_constant,
};

// The base that an attribute's offset counts from: none, the mount record, or the super block. The
// last also means that numbers wider than a byte are little-endian.
enum { ptr_explicit, ptr_mount_info, ptr_super_block };

// attr has to stay the first member: show and store receive a pointer to it and cast that straight
// back to ext4_attr.
struct ext4_attr {
    sysfs_attribute attr;
    ext4_attr_kind kind;
    int where;
    size_t offset;  // in the mount record or the super block; the constant's value
    int size;       // of strings
};

// The name is used twice: pasted into the variable's name and turned into a string as the file's
// name in sysfs.
#define EXT4_ATTR(n, mode, kind, where, off, size) \
    ext4_attr ext4_attr_##n = {{#n, mode}, kind, where, off, size}
#define EXT4_RO(n, kind) EXT4_ATTR(n, 0444, kind, ptr_explicit, 0, 0)
#define EXT4_RW(n, kind) EXT4_ATTR(n, 0644, kind, ptr_explicit, 0, 0)
#define EXT4_SBI_RW(n, kind, field) EXT4_ATTR(n, 0644, kind, ptr_mount_info, offsetof(ext4_mount_info, field), 0)
#define EXT4_SBI_RO(n, kind, field) EXT4_ATTR(n, 0444, kind, ptr_mount_info, offsetof(ext4_mount_info, field), 0)
#define EXT4_ES_RO(n, kind, field) EXT4_ATTR(n, 0444, kind, ptr_super_block, offsetof(ext4_super_block, field), 0)
// The 32 becomes the precision of the print, so a name that fills its field without a terminating
// zero is not read past its end.
#define EXT4_ES_STR(n, field) \
    EXT4_ATTR(n, 0444, attr_pointer_string, ptr_super_block, offsetof(ext4_super_block, field), 32)

EXT4_RO(delayed_allocation_blocks, attr_delayed_allocation_blocks);
EXT4_RO(session_write_kbytes, attr_session_write_kbytes);
EXT4_RO(lifetime_write_kbytes, attr_lifetime_write_kbytes);
EXT4_RW(reserved_clusters, attr_reserved_clusters);
EXT4_RO(sra_exceeded_retry_limit, attr_sra_exceeded_retry_limit);
// Has a kind of its own because store accepts just zero or a power of two here, while show treats
// it like any 32-bit number.
EXT4_ATTR(inode_readahead_blks, 0644, attr_inode_readahead, ptr_mount_info,
          offsetof(ext4_mount_info, s_inode_readahead_blks), 0);
EXT4_SBI_RW(inode_goal, attr_pointer_ui, s_inode_goal);
EXT4_SBI_RW(mb_stats, attr_pointer_ui, s_mb_stats);
EXT4_SBI_RW(mb_max_to_scan, attr_pointer_ui, s_mb_max_to_scan);
EXT4_SBI_RW(mb_min_to_scan, attr_pointer_ui, s_mb_min_to_scan);
EXT4_SBI_RW(mb_order2_req, attr_pointer_ui, s_mb_order2_reqs);
EXT4_SBI_RW(mb_stream_req, attr_pointer_ui, s_mb_stream_request);
EXT4_SBI_RW(mb_group_prealloc, attr_clusters_in_group, s_mb_group_prealloc);
EXT4_SBI_RW(mb_max_linear_groups, attr_pointer_ui, s_mb_max_linear_groups);
// No memory stands behind this file: the offset member itself holds the value 128 that show
// prints.
EXT4_ATTR(max_writeback_mb_bump, 0444, attr_constant, ptr_explicit, 128, 0);
EXT4_SBI_RW(extent_max_zeroout_kb, attr_pointer_ui, s_extent_max_zeroout_kb);
EXT4_ATTR(trigger_fs_error, 0200, attr_trigger_test_error, ptr_explicit, 0, 0);
// The rate limit fields are signed ints, hence attr_pointer_pi, whose store refuses negative
// numbers and those above 0x7FFFFFFF.
EXT4_SBI_RW(err_ratelimit_interval_ms, attr_pointer_pi, s_err_ratelimit_state.interval);
EXT4_SBI_RW(err_ratelimit_burst, attr_pointer_pi, s_err_ratelimit_state.burst);
EXT4_SBI_RW(warning_ratelimit_interval_ms, attr_pointer_pi, s_warning_ratelimit_state.interval);
EXT4_SBI_RW(warning_ratelimit_burst, attr_pointer_pi, s_warning_ratelimit_state.burst);
EXT4_SBI_RW(msg_ratelimit_interval_ms, attr_pointer_pi, s_msg_ratelimit_state.interval);
EXT4_SBI_RW(msg_ratelimit_burst, attr_pointer_pi, s_msg_ratelimit_state.burst);
EXT4_SBI_RW(mb_best_avail_max_trim_order, attr_mb_order, s_mb_best_avail_max_trim_order);
EXT4_ES_RO(errors_count, attr_pointer_ui, s_error_count);
EXT4_SBI_RO(warning_count, attr_pointer_atomic, s_warning_count);
EXT4_SBI_RO(msg_count, attr_pointer_atomic, s_msg_count);
EXT4_ES_RO(first_error_ino, attr_pointer_ui, s_first_error_ino);
EXT4_ES_RO(last_error_ino, attr_pointer_ui, s_last_error_ino);
EXT4_ES_RO(first_error_block, attr_pointer_u64, s_first_error_block);
EXT4_ES_RO(last_error_block, attr_pointer_u64, s_last_error_block);
EXT4_ES_RO(first_error_line, attr_pointer_ui, s_first_error_line);
EXT4_ES_RO(last_error_line, attr_pointer_ui, s_last_error_line);
EXT4_ES_STR(first_error_func, s_first_error_func);
EXT4_ES_STR(last_error_func, s_last_error_func);
EXT4_ES_RO(first_error_errcode, attr_pointer_u8, s_first_error_errcode);
EXT4_ES_RO(last_error_errcode, attr_pointer_u8, s_last_error_errcode);
EXT4_RO(first_error_time, attr_first_error_time);
EXT4_RO(last_error_time, attr_last_error_time);
EXT4_RO(journal_task, attr_journal_task);
EXT4_SBI_RW(mb_prefetch, attr_pointer_ui, s_mb_prefetch);
EXT4_SBI_RW(mb_prefetch_limit, attr_pointer_ui, s_mb_prefetch_limit);
EXT4_SBI_RW(last_trim_minblks, attr_pointer_ul, s_last_trim_minblks);
EXT4_SBI_RW(sb_update_sec, attr_pointer_ui, s_sb_update_sec);
EXT4_SBI_RW(sb_update_kb, attr_pointer_ui, s_sb_update_kb);
// Not a plain number, since a store must also start, move or stop the s_err_report timer.
EXT4_SBI_RW(err_report_sec, attr_err_report_sec, s_err_report_sec);

// sysfs creates files for the entries up to the null pointer. An attribute defined above but not
// listed here gets no file.
sysfs_attribute* ext4_attrs[] = {
    &ext4_attr_delayed_allocation_blocks.attr, &ext4_attr_session_write_kbytes.attr,
    &ext4_attr_lifetime_write_kbytes.attr, &ext4_attr_reserved_clusters.attr,
    &ext4_attr_sra_exceeded_retry_limit.attr, &ext4_attr_inode_readahead_blks.attr,
    &ext4_attr_inode_goal.attr, &ext4_attr_mb_stats.attr, &ext4_attr_mb_max_to_scan.attr,
    &ext4_attr_mb_min_to_scan.attr, &ext4_attr_mb_order2_req.attr, &ext4_attr_mb_stream_req.attr,
    &ext4_attr_mb_group_prealloc.attr, &ext4_attr_mb_max_linear_groups.attr, &ext4_attr_max_writeback_mb_bump.attr,
    &ext4_attr_extent_max_zeroout_kb.attr, &ext4_attr_trigger_fs_error.attr, &ext4_attr_err_ratelimit_interval_ms.attr,
    &ext4_attr_err_ratelimit_burst.attr, &ext4_attr_warning_ratelimit_interval_ms.attr,
    &ext4_attr_warning_ratelimit_burst.attr, &ext4_attr_msg_ratelimit_interval_ms.attr,
    &ext4_attr_msg_ratelimit_burst.attr, &ext4_attr_mb_best_avail_max_trim_order.attr, &ext4_attr_errors_count.attr,
    &ext4_attr_warning_count.attr, &ext4_attr_msg_count.attr, &ext4_attr_first_error_ino.attr,
    &ext4_attr_last_error_ino.attr, &ext4_attr_first_error_block.attr, &ext4_attr_last_error_block.attr,
    &ext4_attr_first_error_line.attr, &ext4_attr_last_error_line.attr, &ext4_attr_first_error_func.attr,
    &ext4_attr_last_error_func.attr, &ext4_attr_first_error_errcode.attr, &ext4_attr_last_error_errcode.attr,
    &ext4_attr_first_error_time.attr, &ext4_attr_last_error_time.attr, &ext4_attr_journal_task.attr,
    &ext4_attr_mb_prefetch.attr, &ext4_attr_mb_prefetch_limit.attr, &ext4_attr_last_trim_minblks.attr,
    &ext4_attr_sb_update_sec.attr, &ext4_attr_sb_update_kb.attr, &ext4_attr_err_report_sec.attr, nullptr};
sysfs_attr_group ext4_group = {.attrs = ext4_attrs};
const sysfs_attr_group* ext4_groups[] = {&ext4_group, nullptr};

// A feature file has no value: that it exists and reads "supported" is the whole message.
#define EXT4_FEATURE(n) ext4_attr ext4_feat_##n = {{#n, 0444}, attr_feature, ptr_explicit, 0, 0}
EXT4_FEATURE(lazy_itable_init);
EXT4_FEATURE(batched_discard);
EXT4_FEATURE(meta_bg_resize);
EXT4_FEATURE(metadata_csum_seed);
EXT4_FEATURE(fast_commit);
sysfs_attribute* ext4_feat_attrs[] = {&ext4_feat_lazy_itable_init.attr, &ext4_feat_batched_discard.attr,
                                      &ext4_feat_meta_bg_resize.attr, &ext4_feat_metadata_csum_seed.attr,
                                      &ext4_feat_fast_commit.attr, nullptr};
sysfs_attr_group ext4_feat_group = {.attrs = ext4_feat_attrs};
const sysfs_attr_group* ext4_feat_groups[] = {&ext4_feat_group, nullptr};

// Turns an attribute into the address of its field. ptr_explicit gives null, which is why the
// pointer kinds in show and store test p before they use it.
void* attr_location(ext4_attr* a, ext4_mount_info* sbi) {
    if (a->where == ptr_mount_info) return (char*)sbi + a->offset;
    if (a->where == ptr_super_block) return (char*)sbi->s_es + a->offset;
    return nullptr;
}

// Joins the low 32 bits and the high 8 bits of a time in seconds. With lo = 0 and hi = 1 the
// result is 4294967296, a time that 32 bits alone could not hold.
s64 error_time(const le32* lo, u8 hi) { return (s64)lo->get() | ((s64)hi << 32); }

// The number after leading spaces, its base from its prefix.
int parse_u64(const char* buf, unsigned long long* v) { return kstrtoull(skip_spaces(buf), 0, v); }

}  // namespace

ssize_t ext4_sysfs_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    auto* a = (ext4_attr*)attr;
    // Must come before container_of: the "features" directory is a kobject allocated on its own,
    // so there is no mount record around it.
    if (a->kind == attr_feature) return snprintf(buf, SYSFS_PAGE_SIZE, "supported\n");
    auto* sbi = container_of(kobj, ext4_mount_info, s_kobj);
    ext4_super_block* es = sbi->s_es;
    void* p = attr_location(a, sbi);
    switch (a->kind) {
    case attr_delayed_allocation_blocks:
        // The counter is in clusters and the file in blocks: 10 clusters at a ratio of 16 blocks
        // each print 160.
        return snprintf(buf, SYSFS_PAGE_SIZE, "%llu\n",
                        (unsigned long long)(sbi->s_dirtyclusters_counter * (s64)sbi->s_cluster_ratio));
    case attr_session_write_kbytes:
        // Sectors are 512 bytes, so halving the count gives KiB: 2048 sectors written since
        // s_sectors_written_start print 1024.
        return snprintf(buf, SYSFS_PAGE_SIZE, "%lu\n",
                        (unsigned long)((ext4_sectors_written((bdev*)sbi->s_sb->s_bdev) - sbi->s_sectors_written_start) >> 1));
    case attr_lifetime_write_kbytes:
        // s_kbytes_written is the total carried over from before; the sectors written since the
        // start value are added to it on each read.
        return snprintf(buf, SYSFS_PAGE_SIZE, "%llu\n",
                        (unsigned long long)(sbi->s_kbytes_written +
                                             ((ext4_sectors_written((bdev*)sbi->s_sb->s_bdev) - sbi->s_sectors_written_start) >> 1)));
    case attr_reserved_clusters:
        return snprintf(buf, SYSFS_PAGE_SIZE, "%llu\n", (unsigned long long)atomic64_read(&sbi->s_resv_clusters));
    case attr_sra_exceeded_retry_limit:
        return snprintf(buf, SYSFS_PAGE_SIZE, "%llu\n", (unsigned long long)sbi->s_sra_exceeded_retry_limit);
    case attr_inode_readahead:
    case attr_pointer_ui:
        if (!p) return 0;
        // Super block fields are little-endian on disk and need get(), while fields of the mount
        // record are in the machine's own order.
        if (a->where == ptr_super_block) return snprintf(buf, SYSFS_PAGE_SIZE, "%u\n", ((le32*)p)->get());
        return snprintf(buf, SYSFS_PAGE_SIZE, "%u\n", *(u32*)p);
    case attr_clusters_in_group:
    case attr_mb_order: return p ? snprintf(buf, SYSFS_PAGE_SIZE, "%u\n", *(u32*)p) : 0;
    case attr_err_report_sec:
    case attr_pointer_ul:
        if (!p) return 0;
        // s_err_report_sec is 32 bits wide. Reading it as an unsigned long, like the other kind of
        // this case, would take in the neighbouring bytes on a 64-bit machine.
        if (a->kind == attr_err_report_sec) return snprintf(buf, SYSFS_PAGE_SIZE, "%lu\n", (unsigned long)*(u32*)p);
        return snprintf(buf, SYSFS_PAGE_SIZE, "%lu\n", *(unsigned long*)p);
    case attr_pointer_u64:
        if (!p) return 0;
        if (a->where == ptr_super_block)
            return snprintf(buf, SYSFS_PAGE_SIZE, "%llu\n", (unsigned long long)((le64*)p)->get());
        return snprintf(buf, SYSFS_PAGE_SIZE, "%llu\n", (unsigned long long)*(u64*)p);
    case attr_pointer_u8: return p ? snprintf(buf, SYSFS_PAGE_SIZE, "%u\n", *(u8*)p) : 0;
    case attr_pointer_string: return p ? snprintf(buf, SYSFS_PAGE_SIZE, "%.*s\n", a->size, (const char*)p) : 0;
    case attr_pointer_atomic: return p ? snprintf(buf, SYSFS_PAGE_SIZE, "%d\n", atomic_read((atomic_t*)p)) : 0;
    case attr_pointer_pi: return p ? snprintf(buf, SYSFS_PAGE_SIZE, "%d\n", *(int*)p) : 0;
    case attr_first_error_time:
        return snprintf(buf, SYSFS_PAGE_SIZE, "%lld\n", (long long)error_time(&es->s_first_error_time, es->s_first_error_time_hi));
    case attr_last_error_time:
        return snprintf(buf, SYSFS_PAGE_SIZE, "%lld\n", (long long)error_time(&es->s_last_error_time, es->s_last_error_time_hi));
    case attr_journal_task:
        if (!sbi->s_journal || !sbi->s_journal->j_task) return snprintf(buf, SYSFS_PAGE_SIZE, "<none>\n");
        return snprintf(buf, SYSFS_PAGE_SIZE, "%d\n", task_pid_vnr(sbi->s_journal->j_task));
    case attr_constant: return snprintf(buf, SYSFS_PAGE_SIZE, "%d\n", (int)a->offset);
    default: return 0;
    }
}

// Parses the text by kind, checks the range and only then changes the field, so a refused value
// leaves the old one in place. Returning len tells the writer that all of the text was taken.
ssize_t ext4_sysfs_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t len) {
    auto* a = (ext4_attr*)attr;
    if (a->kind == attr_feature) return 0;
    auto* sbi = container_of(kobj, ext4_mount_info, s_kobj);
    void* p = attr_location(a, sbi);
    unsigned long long v;
    int err;
    switch (a->kind) {
    case attr_reserved_clusters: {
        // Values below the cluster count only: a reserve as large as the
        // volume would fail every allocation.
        err = parse_u64(buf, &v);
        if (err) return err;
        // Blocks are turned into clusters by the shift: 1048576 blocks with s_cluster_bits = 4 are
        // 65536 clusters, so 65535 is the largest reserve accepted.
        u64 clusters = ext4_sb_blocks_count(sbi->s_es) >> sbi->s_cluster_bits;
        // The second test keeps out values that would turn negative in the signed 64-bit counter.
        if (v >= clusters || (s64)v < 0) return -EINVAL;
        atomic64_set(&sbi->s_resv_clusters, (s64)v);
        return (ssize_t)len;
    }
    case attr_inode_readahead:
        err = parse_u64(buf, &v);
        if (err) return err;
        // Zero is allowed; anything else must be a power of two up to 1 << 30. v & (v - 1) clears
        // the lowest set bit: 32 & 31 is 0 and passes, 48 & 47 is 32 and is refused.
        if (v && (v > (1u << 30) || (v & (v - 1)))) return -EINVAL;
        *(u32*)p = (u32)v;
        return (ssize_t)len;
    case attr_trigger_test_error: {
        // The file mode lets its owner write, but raising a file system error also takes the
        // capability, whoever holds the open file.
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        size_t n = len;
        // Drops the newline that echo appends. If nothing is left, no error is raised, yet the
        // write still counts as taken.
        if (n && buf[n - 1] == '\n') n--;
        // The user's text goes in as an argument with a length, never as the format, so percent
        // signs in it stay plain text.
        if (n) ext4_report_fs_error(sbi->s_sb, "trigger_test_error", 0, false, 0, 0, "%.*s", (int)n, buf);
        return (ssize_t)len;
    }
    case attr_err_report_sec: {
        err = parse_u64(buf, &v);
        if (err) return err;
        if (v > 31536000) return -EINVAL;
        u32 cur = sbi->s_err_report_sec;
        // Writing the current value leaves the timer alone; otherwise each such write would push
        // the next report further away.
        if (v == cur) return (ssize_t)len;
        // Zero turns the reports off. timer_delete_sync also waits for a handler that is running
        // at the moment, and the period is cleared after that.
        if (!v) {
            timer_delete_sync(&sbi->s_err_report);
            sbi->s_err_report_sec = 0;
        } else {
            // The new period is stored before the timer is armed, so the handler finds it when it
            // fires, v seconds from now.
            sbi->s_err_report_sec = (u32)v;
            mod_timer(&sbi->s_err_report, jiffies + v * HZ);
        }
        return (ssize_t)len;
    }
    case attr_clusters_in_group:
    case attr_mb_order:
    case attr_pointer_ui:
        if (!p) return 0;
        err = parse_u64(buf, &v);
        if (err) return err;
        // Checked before the cast to 32 bits: 4294967296 would otherwise be stored as 0.
        if (v > 0xFFFFFFFFull) return -ERANGE;
        // A group preallocation cannot be larger than a group, so the volume's own clusters per
        // group are the limit.
        if (a->kind == attr_clusters_in_group && v > sbi->s_clusters_per_group) return -EINVAL;
        if (a->kind == attr_mb_order && v > 64) return -EINVAL;
        if (a->where == ptr_super_block) ((le32*)p)->set((u32)v);
        else *(u32*)p = (u32)v;
        return (ssize_t)len;
    case attr_pointer_ul:
        if (!p) return 0;
        err = parse_u64(buf, &v);
        if (err) return err;
        *(unsigned long*)p = (unsigned long)v;
        return (ssize_t)len;
    case attr_pointer_pi: {
        if (!p) return 0;
        long long s;
        // Parsed as signed, so that "-1" is read as a number and then refused by the range test
        // below.
        err = kstrtoll(skip_spaces(buf), 0, &s);
        if (err) return err;
        if (s < 0 || s > 0x7FFFFFFF) return -EINVAL;
        *(int*)p = (int)s;
        return (ssize_t)len;
    }
    default: return 0;
    }
}

namespace {

// Shared by the mount directories and the "features" directory, so both functions must tell the
// two apart by the attribute's kind before touching a mount record.
const sysfs_ops ext4_attr_ops = {ext4_sysfs_show, ext4_sysfs_store};

// This kobject was allocated by itself in ext4_sysfs_setup, so dropping its last reference frees
// it.
void ext4_features_kobj_release(kobject* k) { kfree(k); }
// The kobject is embedded in the mount record and must not be freed here. The completion tells
// ext4_sysfs_remove_mount, or the failure path of ext4_sysfs_add_mount, that nobody refers to it
// any more.
void ext4_mount_kobj_release(kobject* k) { complete(&container_of(k, ext4_mount_info, s_kobj)->s_kobj_unregister); }

// The default groups make sysfs create all files together with the directory, in
// kobject_init_and_add.
const kobj_type ext4_sb_ktype = {.release = ext4_mount_kobj_release, .sysfs_ops = &ext4_attr_ops,
                                 .default_groups = ext4_groups};
const kobj_type ext4_feat_ktype = {.release = ext4_features_kobj_release, .sysfs_ops = &ext4_attr_ops,
                                   .default_groups = ext4_feat_groups};

// Null while /sys/fs/ext4 does not exist; ext4_sysfs_add_mount then leaves the volume without a
// directory and still succeeds.
kobject* ext4_root_kobj;
kobject* ext4_features_kobj;
proc_dir_entry* ext4_proc_root;
// Held while a mount's directory is added or deleted and while ext4_errors_notify uses it, so a
// notification cannot meet a directory that is half gone.
mutex ext4_notify_mutex;

// The volume a /proc file of the volume's directory stands for.
super_block* seq_sb(seq_file* m) { return (super_block*)pde_data(m->sf_file->inode); }

int ext4_proc_options_show(seq_file* m, void* v) {
    super_block* sb = seq_sb(m);
    (void)v;
    seq_puts(m, (sb->s_flags & SB_RDONLY) ? "ro" : "rw");
    ext4_options_print(m, sb, true);
    seq_puts(m, "\n");
    return 0;
}

int ext4_es_shrinker_info_show(seq_file* m, void*) {
    ext4_mount_info* sbi = EXT4_SB(seq_sb(m));
    seq_printf(m, "stats:\n  %lld objects\n  %lld reclaimable objects\n", (long long)sbi->s_es_all,
               (long long)sbi->s_es_reclaimable);
    seq_printf(m, "  %llu/%llu cache hits/misses\n", (unsigned long long)sbi->s_es_hits,
               (unsigned long long)sbi->s_es_misses);
    return 0;
}

int ext4_mb_stats_show(seq_file* m, void*) {
    ext4_mount_info* sbi = EXT4_SB(seq_sb(m));
    seq_puts(m, "mballoc:\n");
    // This is the field behind the mb_stats attribute, so a write to that file decides whether the
    // report goes on past the hint.
    if (!sbi->s_mb_stats) {
        seq_puts(m, "\tmb stats collection turned off.\n");
        seq_puts(m, "\tTo enable, please write \"1\" to sysfs file mb_stats.\n");
        return 0;
    }
    seq_printf(m, "\treqs: %u\n\tsuccess: %u\n\tgroups_scanned: %u\n", 0u, 0u, 0u);
    static const char* const crs[] = {"cr_p2_aligned", "cr_goal_fast", "cr_best_avail", "cr_goal_slow", "cr_any_free"};
    for (const char* c : crs)
        seq_printf(m, "\t%s_stats:\n\t\thits: %llu\n\t\tgroups_considered: %llu\n\t\textents_scanned: %u\n"
                      "\t\tuseless_loops: %llu\n",
                   c, 0ull, 0ull, 0u, 0ull);
    seq_printf(m, "\textents_scanned: %u\n\t\tgoal_hits: %u\n\t\tstream_goal_hits: %u\n\t\tlen_goal_hits: %u\n"
                  "\t\t2^n_hits: %u\n\t\tbreaks: %u\n\t\tlost: %u\n",
               0u, 0u, 0u, 0u, 0u, 0u, 0u);
    seq_printf(m, "\tbuddies_generated: %u/%u\n\tbuddies_time_used: %llu\n\tpreallocated: %u\n\tdiscarded: %u\n", 0u,
               sbi->s_groups_count, 0ull, 0u, 0u);
    return 0;
}

// The iterator's token is the group number plus one. Group 0 would otherwise be a null pointer,
// which seq_file takes as the end of the listing.
void* mb_seq_groups_start(seq_file* m, s64* pos) {
    super_block* sb = seq_sb(m);
    return *pos < (s64)EXT4_SB(sb)->s_groups_count ? (void*)(unsigned long)(*pos + 1) : nullptr;
}
// Advances the position and lets start apply the bound, so the end test and the token's form live
// in one place.
void* mb_seq_groups_next(seq_file* m, void* v, s64* pos) {
    (void)v;
    ++*pos;
    return mb_seq_groups_start(m, pos);
}
// Nothing to release: tokens are numbers dressed as pointers, and start takes no lock.
void mb_seq_groups_stop(seq_file*, void*) {}

int ext4_mb_groups_show(seq_file* m, void* v) {
    super_block* sb = seq_sb(m);
    u32 g = (u32)(unsigned long)v - 1;
    // Group 0 also prints the column heads, so they appear once, at the top of the listing.
    if (!g)
        seq_puts(m, "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   2^10  "
                    "2^11  2^12  2^13  ]\n");
    // The cap at 16 keeps b + 2 within the 18 counters. For 4096-byte blocks b is 12, and 14
    // counters are filled for the orders 0 to 13.
    int b = min((int)sb->s_blocksize_bits, 16);
    u32 counters[18], free, frags, first;
    int err = ext4_mb_group_counts(sb, g, &free, &frags, &first, counters, b + 2);
    // A group that cannot be read gets its error on its own line. Returning 0 lets the listing go
    // on with the next group.
    if (err) {
        char text[16];
        seq_printf(m, "#%-5u: %s\n", g, ext4_error_text(sb, err, text));
        return 0;
    }
    seq_printf(m, "#%-5u: %-5u %-5u %-5u [", g, free, frags, first);
    // The table has 14 columns for every block size. With 1024-byte blocks b is 10, just the
    // counters 0 to 11 are filled, and the last two columns print 0 instead of unset memory.
    for (int k = 0; k < 14; k++) seq_printf(m, " %-5u", k <= b + 1 ? counters[k] : 0);
    seq_puts(m, " ]\n");
    return 0;
}

const seq_ops ext4_mb_seq_groups_ops = {mb_seq_groups_start, mb_seq_groups_stop, mb_seq_groups_next,
                                        ext4_mb_groups_show};

void* mb_seq_summary_start(seq_file* m, s64* pos) {
    super_block* sb = seq_sb(m);
    // Two lists of s_blocksize_bits + 2 lines each, run as one sequence: 28 positions for
    // 4096-byte blocks. The token is again the position plus one.
    return *pos < 2 * ((s64)sb->s_blocksize_bits + 2) ? (void*)(unsigned long)(*pos + 1) : nullptr;
}
void* mb_seq_summary_next(seq_file* m, void* v, s64* pos) {
    (void)v;
    ++*pos;
    return mb_seq_summary_start(m, pos);
}

int ext4_mb_summary_show(seq_file* m, void* v) {
    super_block* sb = seq_sb(m);
    u32 i = (u32)(unsigned long)v - 1, B = sb->s_blocksize_bits;
    // The allocator keeps no per-order group indexes: every list is empty.
    if (i < B + 2) {
        if (!i) {
            seq_printf(m, "optimize_scan: %d\n", test_opt2(sb, EXT4_MOUNT2_MB_OPTIMIZE_SCAN) ? 1 : 0);
            seq_puts(m, "max_free_order_lists:\n");
        }
        seq_printf(m, "\tlist_order_%u_groups: %u\n", i, 0u);
    } else {
        if (i == B + 2) seq_puts(m, "avg_fragment_size_lists:\n");
        seq_printf(m, "\tlist_order_%u_groups: %u\n", i - (B + 2), 0u);
    }
    return 0;
}

const seq_ops ext4_mb_seq_summary_ops = {mb_seq_summary_start, mb_seq_groups_stop, mb_seq_summary_next,
                                         ext4_mb_summary_show};

}  // namespace

// Has to run before the first mount: it initialises the mutex that adding a mount takes and
// creates the directory that the volumes hang from.
int ext4_sysfs_setup() {
    mutex_init(&ext4_notify_mutex);
    ext4_root_kobj = kobject_create_and_add("ext4", fs_kobj);
    if (!ext4_root_kobj) return -ENOMEM;
    ext4_features_kobj = (kobject*)kzalloc(sizeof(kobject), GFP_KERNEL);
    int err = ext4_features_kobj ? kobject_init_and_add(ext4_features_kobj, &ext4_feat_ktype, ext4_root_kobj, "features")
                                 : -ENOMEM;
    // A kobject whose init_and_add failed still holds a reference and is let go with kobject_put,
    // which frees it through its release function; a plain kfree would leak its name.
    if (err) {
        if (ext4_features_kobj) kobject_put(ext4_features_kobj);
        ext4_features_kobj = nullptr;
        kobject_put(ext4_root_kobj);
        ext4_root_kobj = nullptr;
        return err;
    }
    // Without it only the per-mount /proc files are missing.
    ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
    return 0;
}

// Children go before their parent. The pointers are cleared, so a second call finds nothing to do.
void ext4_sysfs_teardown() {
    if (ext4_features_kobj) kobject_put(ext4_features_kobj);
    if (ext4_root_kobj) kobject_put(ext4_root_kobj);
    ext4_features_kobj = ext4_root_kobj = nullptr;
    if (ext4_proc_root) remove_proc_subtree("fs/ext4", nullptr);
    ext4_proc_root = nullptr;
}

// Gives the volume its directories in /sys and /proc. A failure in sysfs is returned to the
// caller; missing /proc entries are not.
int ext4_sysfs_add_mount(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // Set up before the kobject exists, since the release function completes it even when adding
    // the kobject fails.
    init_completion(&sbi->s_kobj_unregister);
    if (!ext4_root_kobj) return 0;
    mutex_lock(&ext4_notify_mutex);
    int err = kobject_init_and_add(&sbi->s_kobj, &ext4_sb_ktype, ext4_root_kobj, "%s", sb->s_id);
    mutex_unlock(&ext4_notify_mutex);
    if (err) {
        // The kobject is part of the mount record, so the caller may free that record only after
        // the release function has run; hence the wait before returning the error.
        kobject_put(&sbi->s_kobj);
        wait_for_completion(&sbi->s_kobj_unregister);
        return err;
    }
    // Records that there is a directory to remove. ext4_sysfs_remove_mount and ext4_errors_notify
    // both do nothing while it is false.
    sbi->s_kobj_added = true;
    if (ext4_proc_root) sbi->s_proc = proc_mkdir(sb->s_id, ext4_proc_root);
    // The super block is handed to each file as its data, and seq_sb gets it back from there. The
    // results are not checked, so a file that could not be created is simply absent.
    if (sbi->s_proc) {
        proc_create_single_data("options", 0444, sbi->s_proc, ext4_proc_options_show, sb);
        proc_create_single_data("es_shrinker_info", 0444, sbi->s_proc, ext4_es_shrinker_info_show, sb);
        proc_create_single_data("fc_info", 0444, sbi->s_proc, ext4_fc_stats_show, sb);
        proc_create_seq_private("mb_groups", 0444, sbi->s_proc, &ext4_mb_seq_groups_ops, 0, sb);
        proc_create_single_data("mb_stats", 0444, sbi->s_proc, ext4_mb_stats_show, sb);
        proc_create_seq_private("mb_structs_summary", 0444, sbi->s_proc, &ext4_mb_seq_summary_ops, 0, sb);
    }
    return 0;
}

// Pollers of the mount's "errors_count" learn of a new error. The
// directory goes at unmount under the same mutex; a mount without one
// has no one to tell.
void ext4_errors_notify(ext4_mount_info* sbi) {
    mutex_guard g(&ext4_notify_mutex);
    // kobject_del clears state_in_sysfs while s_kobj_added is still set, so both are tested: in
    // that interval there is a kobject but no directory to notify.
    if (sbi->s_kobj_added && sbi->s_kobj.state_in_sysfs) sysfs_notify(&sbi->s_kobj, nullptr, "errors_count");
}

// Undoes ext4_sysfs_add_mount. On return no file of the volume is left, and the kobject in its
// mount record has been released.
void ext4_sysfs_remove_mount(super_block* sb) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    // The /proc files carry the super block as their data, so they have to go while it still
    // exists.
    if (sbi->s_proc) {
        remove_proc_subtree(sb->s_id, ext4_proc_root);
        sbi->s_proc = nullptr;
    }
    // Without a successful add there is no reference to drop, and waiting for the completion would
    // never end.
    if (!sbi->s_kobj_added) return;
    mutex_lock(&ext4_notify_mutex);
    // Deleted under the mutex, so that ext4_errors_notify either finishes first or finds
    // state_in_sysfs cleared.
    kobject_del(&sbi->s_kobj);
    mutex_unlock(&ext4_notify_mutex);
    // The last reference goes at the end of unmount.
    kobject_put(&sbi->s_kobj);
    // Someone else may still hold a reference to the kobject; the mount record has to outlive it.
    // The mutex is already released, so this wait does not hold up other volumes.
    wait_for_completion(&sbi->s_kobj_unregister);
    sbi->s_kobj_added = false;
}

// ---- lazy inode-table initialisation ----

struct ext4_lazyinit_request {
    super_block* lr_super;
    // Starts as the bitmap prefetch unless that is switched off by mount option, and may change
    // once to table zeroing; it never changes back.
    int lr_mode;
    // The first is where table zeroing begins, with the group count meaning that no table needs
    // it. The second is the next group to handle in the current mode.
    u32 lr_first_not_zeroed, lr_next_group;
    list_head lr_request;
    // Both are in jiffies. lr_next_sched is the earliest time of the next run; lr_timeout is the
    // pause between two tables, where 0 means that it has yet to be measured.
    unsigned long lr_next_sched, lr_timeout;
};

namespace {

enum { EXT4_LAZYINIT_QUIT = 0x1, EXT4_LAZYINIT_RUNNING = 0x2 };
enum { EXT4_LI_MODE_PREFETCH_BBITMAP = 0, EXT4_LI_MODE_ITABLE = 1 };

// The work list shared by all volumes and the one thread. ext4_li_register allocates it with the
// first request, and the thread frees it when it exits with the list empty.
struct ext4_lazyinit_info {
    unsigned long li_state;
    list_head li_request_list;
    // Guards the list. The thread releases it while it works on a request, so the list can change
    // during a run.
    mutex li_list_mtx;
};

// Guards ext4_li_info and ext4_lazyinit_task, that is, whether a thread exists. Where both mutexes
// are needed, this one is taken before li_list_mtx.
mutex ext4_li_mtx;
bool ext4_li_mtx_ready;
ext4_lazyinit_info* ext4_li_info;
task_struct* ext4_lazyinit_task;

void li_mtx_init() {
    if (!__atomic_exchange_n(&ext4_li_mtx_ready, true, __ATOMIC_SEQ_CST)) mutex_init(&ext4_li_mtx);
}

// Up to 5 s, uniformly, from 16-bit random numbers.
unsigned long ext4_li_random_delay() {
    constexpr u32 range = 5000;
    for (;;) {
        u32 r = get_random_u32() & 0xFFFF;
        u32 prod = r * range;
        // The high half of the product is the delay in ms, 0 to 4999. Low halves below 65536 %
        // 5000 = 536 are drawn again, or some delays would come up more often. r = 32769 gives
        // 163845000, with low half 5000 and high half 2500; r = 32768 has low half 0 and is
        // rejected.
        if ((prod & 0xFFFF) >= (0x10000u % range)) return (prod >> 16) * HZ / 1000;
    }
}

// The caller holds li_list_mtx. Null is accepted, for a volume without a request. The volume's
// pointer is cleared along with the memory, so a later unregister finds nothing to free.
void ext4_li_request_remove(ext4_lazyinit_request* elr) {
    if (!elr) return;
    list_del(&elr->lr_request);
    EXT4_SB(elr->lr_super)->s_li_request = nullptr;
    kfree(elr);
}

// Drops every request, for a thread that is told to stop or could not be started. ext4_li_info
// must exist, and its list mutex must not be held.
void ext4_li_request_list_clear() {
    mutex_lock(&ext4_li_info->li_list_mtx);
    while (!list_empty(&ext4_li_info->li_request_list))
        ext4_li_request_remove(list_first_entry(&ext4_li_info->li_request_list, ext4_lazyinit_request, lr_request));
    mutex_unlock(&ext4_li_info->li_list_mtx);
}

}  // namespace

// Zeroes the part of a group's inode table that holds no inode in use
// yet and marks the group zeroed.
int ext4_init_inode_table(super_block* sb, u32 group, bool barrier) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    buffer_head* gdbh = nullptr;
    ext4_group_desc* gd = ext4_get_group_desc(sb, group, &gdbh);
    if (!gd) return 0;
    // Already zeroed, so there is no need to start a transaction.
    if (gd->bg_flags.get() & EXT4_BG_INODE_ZEROED) return 0;
    rw_semaphore* alloc_sem = ext4_group_alloc_sem(sb, group);
    if (!alloc_sem) return 0;
    // One block is enough credit: just the group descriptor is journalled, while the zeros go
    // straight to the device.
    handle_t* h = ext4_handle_begin(nullptr, sb, __LINE__, ext4_op_misc, 1, 0, 0);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    // No inode is allocated in the group while its table is zeroed: a new
    // one past the used part would be zeroed with it.
    down_write(alloc_sem);
    // With 4096-byte blocks and 256-byte inodes a block holds 16 inodes, so 8192 inodes per group
    // make a table of 512 blocks.
    u32 per_block = (u32)(sb->s_blocksize / sbi->s_inode_size);
    u32 itable_blocks = (sbi->s_inodes_per_group + per_block - 1) / per_block;
    u32 unused = ext4_gd_itable_unused(sb, gd);
    s64 used_blks = 0;
    int err = 0;
    // In a group still marked uninitialised no inode is in use; used_blks stays 0 and the whole
    // table is zeroed.
    if (!(gd->bg_flags.get() & EXT4_BG_INODE_UNINIT)) {
        // With 8192 inodes and 7992 unused, 200 are used and fill 13 blocks after rounding up. The
        // 13th holds live inodes and is kept; the other 499 are zeroed.
        s64 used_inos = (s64)sbi->s_inodes_per_group - unused;
        // Rounded up, also below zero (an unused count past the group).
        used_blks = used_inos >= 0 ? (used_inos + per_block - 1) / per_block : -(-used_inos / per_block);
        // The unused count comes from the disk. Out of range, it would place the zeroing outside
        // this group's table, so it is reported and nothing is written.
        if (used_blks < 0 || used_blks > itable_blocks) {
            ext4_error(sb, "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u", group,
                       (int)used_blks, unused);
            err = 1;
        } else if (used_blks != itable_blocks &&
                   (u64)group * sbi->s_inodes_per_group + used_inos < sbi->s_first_ino) {
            // The table would be zeroed over the reserved inodes (the
            // journal's among them): the count cannot be right.
            ext4_error(sb, "Something is wrong with group %u: itable unused count: %u; itables initialized count: %ld",
                       group, unused, (long)used_blks);
            err = 1;
        }
    }
    // After a failed check these two values mean nothing; the tests of err below keep them from
    // being used.
    u64 first = ext4_gd_inode_table_loc(sb, gd) + (u64)used_blks;
    u32 num = itable_blocks - (u32)used_blks;
    // The journal must know of the descriptor's buffer before it is changed. Asking ahead of the
    // zeroing means that a refusal leaves the device untouched.
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, gdbh, 0);
    if (!err && num) {
        // The block layer counts in 512-byte sectors. For 4096-byte blocks the shift is 3, so
        // block 100 is sector 800.
        unsigned shift = sb->s_blocksize_bits - 9;
        err = blkdev_issue_zeroout((bdev*)sb->s_bdev, first << shift, (u64)num << shift, GFP_NOFS, 0);
        // The flush comes before the flag is set, so on such a run the zeros are sent out of the
        // device's cache before the group is called zeroed.
        if (!err && barrier) blkdev_issue_flush((bdev*)sb->s_bdev);
    }
    // The flag is set only after the zeroing has succeeded, since a group that carries it is
    // skipped from then on. The checksum covers the flags, so both change under one group lock.
    if (!err) {
        ext4_group_lock(sb, group);
        gd->bg_flags = cpu_to_le16(gd->bg_flags.get() | EXT4_BG_INODE_ZEROED);
        ext4_gd_checksum_update(sb, group, gd);
        ext4_group_unlock(sb, group);
        err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, nullptr, gdbh);
    }
    up_write(alloc_sem);
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    // 1 (the table is inconsistent) ends the volume's lazy zeroing.
    return err ? err : e2;
}

namespace {

// One run of a request: 0 to go on, 1 when done, or an error.
int ext4_run_li_request(ext4_lazyinit_request* elr) {
    super_block* sb = elr->lr_super;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 ngroups = sbi->s_groups_count;
    if (elr->lr_mode == EXT4_LI_MODE_PREFETCH_BBITMAP) {
        u32 prev = elr->lr_next_group, g = prev;
        // Handles a batch per run, 32 groups if no size is set. A volume of 100 groups moves from
        // 0 to 32, 64, 96 and 100 and is through in the fourth run.
        u32 n = sbi->s_mb_prefetch ? sbi->s_mb_prefetch : 32;
        for (u32 k = 0; k < n && g < ngroups; k++, g++) {
            // The read itself is the point, as it leaves the bitmap in the cache, so the reference
            // is dropped at once. A bitmap that cannot be read does not end the request.
            buffer_head* bh = ext4_block_bitmap_read_sync(sb, g);
            if (!IS_ERR(bh)) __brelse(bh);
        }
        elr->lr_next_group = g;
        // Also true when the run made no step at all, as on a request that already stands at the
        // end.
        if (prev >= g || g >= ngroups) {
            // The same request goes on with the inode tables if some are left and the volume can
            // still be written. Mount state is tested again here because it may have changed since
            // registration.
            if (elr->lr_first_not_zeroed != ngroups && !ext4_fs_stopped_errno(sb) && !(sb->s_flags & SB_RDONLY) &&
                test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)) {
                elr->lr_next_group = elr->lr_first_not_zeroed;
                elr->lr_mode = EXT4_LI_MODE_ITABLE;
                return 0;
            }
            return 1;
        }
        // lr_next_sched is left as it was, already in the past, so the thread comes back for the
        // next batch without a pause.
        return 0;
    }
    u32 group = elr->lr_next_group;
    // Groups zeroed earlier are passed over, so a run does real work on one group or reports that
    // none is left.
    for (; group < ngroups; group++) {
        ext4_group_desc* gd = ext4_get_group_desc(sb, group, nullptr);
        if (!gd) return 1;
        if (!(gd->bg_flags.get() & EXT4_BG_INODE_ZEROED)) break;
    }
    if (group >= ngroups) return 1;
    u64 start = (u64)ktime_get();
    // Until the pause has been measured the table is written with a flush, which makes the
    // measured time include the device's real write cost.
    int ret = ext4_init_inode_table(sb, group, elr->lr_timeout == 0);
    if (!elr->lr_timeout) {
        // The pause is a multiple of the time one table took, 10 times by default, so the zeroing
        // leaves most of the device's time to others. At HZ = 1000, 20 ms of work gives 200
        // jiffies plus one. The added one keeps the result from being 0, which would mean
        // unmeasured.
        u64 ns = ((u64)ktime_get() - start) * (sbi->s_li_wait_mult ? sbi->s_li_wait_mult : 10);
        elr->lr_timeout = (unsigned long)(ns / (1000000000ull / HZ)) + 1;
    }
    elr->lr_next_sched = jiffies + elr->lr_timeout;
    elr->lr_next_group = group + 1;
    return ret;
}

// Each pass walks the list, runs the requests that are due and notes the earliest next time, then
// sleeps until then. The thread ends when the list is empty or when it is told to stop.
int ext4_lazyinit_main(void* arg) {
    auto* eli = (ext4_lazyinit_info*)arg;
    for (;;) {
    cont_thread:
        // Jiffies are compared by signed difference, so ~0ul is no largest value: time_before(5,
        // ~0ul) is false. have_next therefore says whether next_wakeup holds a real time.
        unsigned long next_wakeup = ~0ul;
        bool have_next = false;
        mutex_lock(&eli->li_list_mtx);
        if (list_empty(&eli->li_request_list)) {
            mutex_unlock(&eli->li_list_mtx);
            goto exit_thread;
        }
        {
            list_head* pos = eli->li_request_list.next;
            while (pos != &eli->li_request_list) {
                list_head* n = pos->next;
                auto* elr = list_entry(pos, ext4_lazyinit_request, lr_request);
                // Not due yet: the request is left alone and merely takes part in choosing the
                // wakeup time.
                if (time_before(jiffies, elr->lr_next_sched)) {
                    if (!have_next || time_before(elr->lr_next_sched, next_wakeup)) next_wakeup = elr->lr_next_sched;
                    have_next = true;
                    pos = n;
                    continue;
                }
                super_block* sb = elr->lr_super;
                bool progress = false;
                int err = 0;
                // Tries without waiting. Whoever holds s_umount may be in ext4_li_unregister
                // waiting for li_list_mtx, which is held here, and blocking would lock up both.
                if (down_read_trylock(&sb->s_umount)) {
                    // Nothing may be written to a volume that is being frozen; the request counts
                    // as not run and is tried again later.
                    if (!sb->s_freeze_state) {
                        // A run does slow I/O, so the list is released for other volumes. Holding
                        // s_umount meanwhile keeps this volume from being unmounted and its
                        // request from being freed.
                        mutex_unlock(&eli->li_list_mtx);
                        err = ext4_run_li_request(elr);
                        mutex_lock(&eli->li_list_mtx);
                        // Neighbours may have been removed while the list was unlocked, so the
                        // next entry saved before the run could be freed memory and is fetched
                        // again.
                        n = pos->next;
                        progress = true;
                    }
                    up_read(&sb->s_umount);
                }
                // 1 for done and a negative error are treated alike: the request is over and is
                // freed.
                if (err) {
                    ext4_li_request_remove(elr);
                    pos = n;
                    continue;
                }
                // A busy or frozen volume is put off by a random delay; with its old time still in
                // the past, the thread would spin on it.
                if (!progress) elr->lr_next_sched = jiffies + ext4_li_random_delay();
                if (!have_next || time_before(elr->lr_next_sched, next_wakeup)) next_wakeup = elr->lr_next_sched;
                have_next = true;
                pos = n;
            }
        }
        mutex_unlock(&eli->li_list_mtx);
        // Some request is due already, so the next pass starts at once, after offering the
        // processor to others.
        if (!have_next || time_after_eq(jiffies, next_wakeup)) {
            cond_resched();
            continue;
        }
        schedule_timeout_interruptible((long)(next_wakeup - jiffies));
        // A stop request drops all remaining work, so that the check at the exit finds the list
        // empty.
        if (kthread_should_stop()) {
            ext4_li_request_list_clear();
            goto exit_thread;
        }
        continue;
    exit_thread:
        // The list was unlocked for a moment, and ext4_li_register may have added a request,
        // trusting the running thread to take it. The check is repeated with both mutexes held,
        // and the thread goes back to work if something is there.
        mutex_lock(&ext4_li_mtx);
        mutex_lock(&eli->li_list_mtx);
        if (!list_empty(&eli->li_request_list)) {
            mutex_unlock(&eli->li_list_mtx);
            mutex_unlock(&ext4_li_mtx);
            goto cont_thread;
        }
        mutex_unlock(&eli->li_list_mtx);
        // Freed and cleared under ext4_li_mtx, so the next registration sees neither a list nor a
        // thread and creates both anew.
        kfree(ext4_li_info);
        ext4_li_info = nullptr;
        ext4_lazyinit_task = nullptr;
        mutex_unlock(&ext4_li_mtx);
        return 0;
    }
}

}  // namespace

// Queues the volume's background work and starts the thread if there is none. Returns 0 also when
// there is nothing to do.
int ext4_li_register(super_block* sb, u32 first_not_zeroed) {
    ext4_mount_info* sbi = EXT4_SB(sb);
    li_mtx_init();
    mutex_lock(&ext4_li_mtx);
    int ret = 0;
    // The volume is registered already. Clearing the pause makes the next table run measure it
    // again, with the current multiplier.
    if (sbi->s_li_request) {
        sbi->s_li_request->lr_timeout = 0;
        goto out;
    }
    // No work for a stopped or read-only volume, nor when prefetching is off and there is no table
    // to zero, or zeroing is not wanted.
    if (ext4_fs_stopped_errno(sb) || (sb->s_flags & SB_RDONLY) ||
        (test_opt(sb, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS) &&
         (first_not_zeroed == sbi->s_groups_count || !test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE))))
        goto out;
    {
        auto* elr = (ext4_lazyinit_request*)kzalloc(sizeof(ext4_lazyinit_request), GFP_KERNEL);
        if (!elr) {
            ret = -ENOMEM;
            goto out;
        }
        elr->lr_super = sb;
        elr->lr_first_not_zeroed = first_not_zeroed;
        // Without prefetching the request starts with the tables. In the other case lr_next_group
        // keeps the 0 from kzalloc, so bitmaps are read from the first group on.
        if (test_opt(sb, EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS)) {
            elr->lr_mode = EXT4_LI_MODE_ITABLE;
            elr->lr_next_group = first_not_zeroed;
        } else {
            elr->lr_mode = EXT4_LI_MODE_PREFETCH_BBITMAP;
        }
        // The random start keeps volumes mounted together, as at boot, from all beginning their
        // work at the same moment.
        elr->lr_next_sched = jiffies + ext4_li_random_delay();
        // Absent for the first request ever and again after the thread has exited.
        if (!ext4_li_info) {
            ext4_li_info = (ext4_lazyinit_info*)kzalloc(sizeof(ext4_lazyinit_info), GFP_KERNEL);
            if (!ext4_li_info) {
                kfree(elr);
                ret = -ENOMEM;
                goto out;
            }
            ext4_li_info->li_state = EXT4_LAZYINIT_QUIT;
            INIT_LIST_HEAD(&ext4_li_info->li_request_list);
            mutex_init(&ext4_li_info->li_list_mtx);
        }
        // ext4_li_mtx does not keep the running thread off the list, so the list's own mutex is
        // needed as well.
        mutex_lock(&ext4_li_info->li_list_mtx);
        list_add(&elr->lr_request, &ext4_li_info->li_request_list);
        mutex_unlock(&ext4_li_info->li_list_mtx);
        sbi->s_li_request = elr;
        if (!ext4_lazyinit_task) {
            task_struct* t = kthread_run_on_node(ext4_lazyinit_main, ext4_li_info, -1, "ext4lazyinit");
            if (IS_ERR(t)) {
                ret = (int)PTR_ERR(t);
                // Frees the new request and clears the volume's pointer to it. This has to happen
                // before ext4_li_info goes, which holds the list and its mutex.
                ext4_li_request_list_clear();
                kfree(ext4_li_info);
                ext4_li_info = nullptr;
                printk(KERN_CRIT "EXT4-fs: error %d creating inode table initialization thread\n", ret);
                goto out;
            }
            // A thread that finds its work finished at once waits for ext4_li_mtx before clearing
            // this pointer, so the assignment here cannot overwrite that with a dead task.
            ext4_lazyinit_task = t;
            ext4_li_info->li_state |= EXT4_LAZYINIT_RUNNING;
        }
    }
out:
    mutex_unlock(&ext4_li_mtx);
    return ret;
}

// Takes the volume off the list, whether it has a request or not. Without ext4_li_info the thread
// has ended, and all requests were freed before that.
void ext4_li_unregister(super_block* sb) {
    li_mtx_init();
    mutex_lock(&ext4_li_mtx);
    if (ext4_li_info) {
        mutex_lock(&ext4_li_info->li_list_mtx);
        ext4_li_request_remove(EXT4_SB(sb)->s_li_request);
        mutex_unlock(&ext4_li_info->li_list_mtx);
    }
    mutex_unlock(&ext4_li_mtx);
}
