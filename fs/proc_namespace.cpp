// The mount tables of a process under /proc: "mounts", "mountinfo" and
// "mountstats", listed in unique-id order as seen from the process's root;
// poll tells a reader that the namespace changed.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Prints one line per mount of a namespace, in one of three formats, through a shared seq_file
// iterator. Opening pins the target task's mount namespace and root path in a mount_table_file,
// next to the chosen formatter; release drops both references. A read takes the mount tree lock in
// start, walks the tree by unique id, runs the formatter under that lock and unlocks in stop.
// Formatters pass on nonzero results of their helpers: negative is an error, 1 marks a mount
// outside the pinned root. Poll compares the namespace's event counter with the value this open
// file saw last.
struct mount_table_file {
    mount_ns* ns;
    path root;
    int (*show)(seq_file* m, mount* mnt);
};

static mount_table_file* table_of(seq_file* m) { return (mount_table_file*)m->sf_private; }

// Writes each character found in esc as a backslash and three octal digits: a space becomes \040,
// a backslash \134. Spaces split fields and newlines split lines, so a raw one inside a name would
// shift what a reader parses. The backslash has to be in esc too, or a literal \040 in a name
// would look like an escaped space.
static void seq_put_escaped(seq_file* m, const char* s, const char* esc) {
    for (; *s; s++) {
        if (strchr(esc, *s))
            seq_printf(m, "\\%03o", (unsigned char)*s);
        else
            seq_putc(m, *s);
    }
}

// Names also escape '#', as \043: a device name opens a line of "mounts", where parsers such as
// getmntent take a leading '#' for a comment. Paths never come first in these tables.
static const char* const esc_names = " \t\n\\#";
static const char* const esc_paths = " \t\n\\";

// The subtype follows the type after a dot; a null or empty one leaves no dot behind.
static void show_type(seq_file* m, super_block* sb) {
    seq_put_escaped(m, sb->s_type->name, esc_names);
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        seq_put_escaped(m, sb->s_subtype, esc_names);
    }
}

// The file system's hook, when set, replaces the stored name and has to do its own escaping. A
// null name still fills its field, as "none".
static int show_devname(seq_file* m, mount* mnt) {
    super_block* sb = mnt->mnt_sb;
    if (sb->s_op->show_devname) return sb->s_op->show_devname(m, mnt->mnt_root);
    seq_put_escaped(m, mnt->mnt_devname ? mnt->mnt_devname : "none", esc_names);
    return 0;
}

// 1 when the mount cannot be seen from the process's root.
static int show_mountpoint(seq_file* m, mount* mnt) {
    char* buf = (char*)kmalloc(4096, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    path p = {mnt, mnt->mnt_root};
    char* s = d_path_under_root(&p, &table_of(m)->root, buf, 4096);
    int r = 0;
    if (!s)
        r = 1;
    else if (IS_ERR(s))
        r = (int)PTR_ERR(s);
    else
        seq_put_escaped(m, s, esc_paths);
    // The text lies inside buf but need not begin at its start, so buf is what gets freed, and
    // only after the text went out.
    kfree(buf);
    return r;
}

// The path of the mount's root within its own file system; for a bind mount of a subdirectory this
// is not "/".
static int show_root(seq_file* m, mount* mnt) {
    super_block* sb = mnt->mnt_sb;
    if (sb->s_op->show_path) return sb->s_op->show_path(m, mnt->mnt_root);
    char* buf = (char*)kmalloc(4096, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    char* s = dentry_path_raw(mnt->mnt_root, buf, 4096);
    int r = 0;
    if (IS_ERR(s))
        r = (int)PTR_ERR(s);
    else
        seq_put_escaped(m, s, esc_paths);
    kfree(buf);
    return r;
}

// Each option brings its own leading comma, so the list can follow "ro" or "rw" directly, as in
// "rw,sync,lazytime".
static void show_sb_opts(seq_file* m, super_block* sb) {
    static const struct {
        unsigned long flag;
        const char* text;
    } opts[] = {{SB_SYNCHRONOUS, ",sync"}, {SB_DIRSYNC, ",dirsync"}, {SB_MANDLOCK, ",mand"}, {SB_LAZYTIME, ",lazytime"}};
    for (auto& o : opts)
        if (sb->s_flags & o.flag) seq_puts(m, o.text);
}

// These options belong to the single mount: two mounts of one super block can differ here while
// show_sb_opts prints the same for both.
static void show_mnt_opts(seq_file* m, mount* mnt) {
    static const struct {
        u32 flag;
        const char* text;
    } opts[] = {{MF_NOSUID, ",nosuid"},         {MF_NODEV, ",nodev"},       {MF_NOEXEC, ",noexec"},
                {MF_NOATIME, ",noatime"},       {MF_NODIRATIME, ",nodiratime"}, {MF_RELATIME, ",relatime"},
                {MF_NOSYMFOLLOW, ",nosymfollow"}};
    for (auto& o : opts)
        if (mnt->mnt_flags & o.flag) seq_puts(m, o.text);
    if (mnt->mnt_idmap != &nop_mnt_idmap) seq_puts(m, ",idmapped");
}

// Nothing is printed between the earlier options and the hook's text, so the hook must start each
// option with a comma.
static int show_fs_options(seq_file* m, mount* mnt) {
    super_block* sb = mnt->mnt_sb;
    return sb->s_op->show_options ? sb->s_op->show_options(m, mnt->mnt_root) : 0;
}

// A nonzero return can come after part of the line was written, for example when the mount point
// turns out to be outside the root; that part must not reach the reader.
static int mount_show_mounts(seq_file* m, mount* mnt) {
    int err = show_devname(m, mnt);
    if (err) return err;
    seq_putc(m, ' ');
    err = show_mountpoint(m, mnt);
    if (err) return err;
    seq_putc(m, ' ');
    show_type(m, mnt->mnt_sb);
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    show_sb_opts(m, mnt->mnt_sb);
    show_mnt_opts(m, mnt);
    err = show_fs_options(m, mnt);
    if (err) return err;
    // The two zeros fill the dump and pass fields of the fstab layout.
    seq_puts(m, " 0 0\n");
    return 0;
}

static int mount_show_mountinfo(seq_file* m, mount* mnt) {
    super_block* sb = mnt->mnt_sb;
    // The device number keeps the minor in its low 20 bits and the major above them: 0x800001
    // prints as 8:1.
    seq_printf(m, "%i %i %u:%u ", mnt->mnt_id, mnt->mnt_parent->mnt_id, sb->s_dev >> 20, sb->s_dev & 0xfffff);
    int err = show_root(m, mnt);
    if (err) return err;
    seq_putc(m, ' ');
    err = show_mountpoint(m, mnt);
    if (err) return err;
    // This is the mount's own read-only flag; the super block's comes after the dash. A read-only
    // mount of a writable file system shows "ro" here and "rw" there.
    seq_puts(m, (mnt->mnt_flags & MF_READONLY) ? " ro" : " rw");
    show_mnt_opts(m, mnt);
    if (mount_is_shared(mnt)) seq_printf(m, " shared:%i", mnt->mnt_group_id);
    // propagate_from appears only if the dominating group under the reader's root exists and is
    // not the master: master 7 with group 3 gives " master:7 propagate_from:3", while group 0 or 7
    // adds nothing.
    if (mount_is_slave(mnt)) {
        int master = mnt->mnt_master->mnt_group_id;
        int dom = mount_dominating_group(mnt, &table_of(m)->root);
        seq_printf(m, " master:%i", master);
        if (dom && dom != master) seq_printf(m, " propagate_from:%i", dom);
    }
    if (mount_is_unbindable(mnt)) seq_puts(m, " unbindable");
    // The number of fields before this point varies, so the lone dash tells a parser where the
    // super block's fields begin.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_devname(m, mnt);
    if (err) return err;
    seq_puts(m, (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
    show_sb_opts(m, sb);
    err = show_fs_options(m, mnt);
    if (err) return err;
    seq_putc(m, '\n');
    return 0;
}

static int mount_show_mountstats(seq_file* m, mount* mnt) {
    seq_puts(m, "device ");
    int err = show_devname(m, mnt);
    if (err) return err;
    seq_puts(m, " mounted on ");
    err = show_mountpoint(m, mnt);
    if (err) return err;
    seq_puts(m, " with fstype ");
    show_type(m, mnt->mnt_sb);
    if (mnt->mnt_sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = mnt->mnt_sb->s_op->show_stats(m, mnt->mnt_root);
    }
    // The line is ended even when show_stats failed; its error is returned afterwards.
    seq_putc(m, '\n');
    return err;
}

// ---- the iterator: positions are unique ids ----

static void* mount_table_start(seq_file* m, s64* pos) {
    // Taken before the lookup and kept even if no mount is found, because seq_file calls stop
    // after start in both cases.
    mount_tree_lock_read();
    mount* mnt = mount_find_id_at(table_of(m)->ns, (u64)*pos);
    // The mount found may have another id than the one asked for; storing the real id keeps *pos
    // in step with what is shown.
    if (mnt) *pos = (s64)mnt->mnt_id_unique;
    return mnt;
}

// With mounts 5 and 9, the step from 5 sets *pos to 9, and the step from 9 sets it to 10 and ends
// the walk, so a later start does not show 9 again.
static void* mount_table_next(seq_file*, void* v, s64* pos) {
    mount* mnt = (mount*)v;
    rb_tree_node* n = rb_next(&mnt->mnt_node);
    if (!n) {
        *pos = (s64)mnt->mnt_id_unique + 1;
        return nullptr;
    }
    mount* next = rb_entry(n, mount, mnt_node);
    *pos = (s64)next->mnt_id_unique;
    return next;
}

static void mount_table_stop(seq_file*, void*) { mount_tree_unlock_read(); }

static int mount_table_show(seq_file* m, void* v) {
    int r = table_of(m)->show(m, (mount*)v);
    // A mount outside the root: its line is dropped.
    return r == 1 ? 1 : r;
}

static const seq_ops mount_table_ops = {
    .start = mount_table_start,
    .stop = mount_table_stop,
    .next = mount_table_next,
    .show = mount_table_show,
};

static int mount_table_open(inode* i, file* f, int (*show)(seq_file*, mount*)) {
    proc_inode_info* pi = PROC_I(i);
    // Without a pid the file describes the calling task. Both branches give a task reference,
    // which is dropped once the namespace and root have references of their own.
    task_struct* t = pi->pid ? pid_get_task_ref(pi->pid, PIDTYPE_PID) : get_task_struct(current);
    if (!t) return -EINVAL;
    mount_ns* ns = nullptr;
    path root{};
    int err = 0;
    preempt_disable();
    // An exiting task can already have lost its nsproxy or fs, so both are tested in the same
    // section that takes the references.
    if (!t->nsproxy || !t->nsproxy->mnt_ns) {
        err = -EINVAL;
    } else {
        ns = t->nsproxy->mnt_ns;
        mount_ns_get(ns);
        if (!t->fs)
            err = -ENOENT;
        else
            get_fs_root(t->fs, &root);
    }
    preempt_enable();
    put_task_struct(t);
    if (err) {
        // Only a task without fs gets here holding a namespace; its root was never taken, so there
        // is no path to put.
        if (ns) mount_ns_put(ns);
        return err;
    }
    mount_table_file* p = (mount_table_file*)seq_open_private_area(f, &mount_table_ops, sizeof(mount_table_file));
    if (IS_ERR_OR_NULL(p)) {
        path_put(&root);
        mount_ns_put(ns);
        return p ? (int)PTR_ERR(p) : -ENOMEM;
    }
    // From here on the references belong to p, and mount_table_release gives them back.
    p->ns = ns;
    p->root = root;
    p->show = show;
    ((seq_file*)f->private_data)->sf_poll_event = (int)(u32)ns->event;
    return 0;
}

// The references are dropped first, since the last call frees the area p points to.
static int mount_table_release(inode* i, file* f) {
    mount_table_file* p = table_of((seq_file*)f->private_data);
    path_put(&p->root);
    mount_ns_put(p->ns);
    return seq_release_freeing_private(i, f);
}

static u32 mount_table_poll(file* f, poll_table* pt) {
    seq_file* m = (seq_file*)f->private_data;
    mount_ns* ns = table_of(m)->ns;
    // Registering on the queue before reading the counter means that a change between the two
    // steps still wakes the reader.
    poll_wait(f, &ns->poll, pt);
    u32 res = POLLIN | POLLRDNORM;
    u32 ev = (u32)READ_ONCE(ns->event);
    // The new value is remembered at once, so each open file reports a change in one poll; the
    // next poll shows plain readability until the counter moves again.
    if ((u32)m->sf_poll_event != ev) {
        m->sf_poll_event = (int)ev;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

static int mounts_open(inode* i, file* f) { return mount_table_open(i, f, mount_show_mounts); }
static int mountinfo_open(inode* i, file* f) { return mount_table_open(i, f, mount_show_mountinfo); }
static int mountstats_open(inode* i, file* f) { return mount_table_open(i, f, mount_show_mountstats); }

const file_ops proc_mounts_operations = {
    .seek = seq_lseek, .read_iter = seq_read_iter, .poll = mount_table_poll, .open = mounts_open,
    .release = mount_table_release,
};
const file_ops proc_mountinfo_operations = {
    .seek = seq_lseek, .read_iter = seq_read_iter, .poll = mount_table_poll, .open = mountinfo_open,
    .release = mount_table_release,
};
const file_ops proc_mountstats_operations = {
    .seek = seq_lseek, .read_iter = seq_read_iter, .poll = mount_table_poll, .open = mountstats_open,
    .release = mount_table_release,
};

void fs_type_proc_init();

void mount_proc_files_init() {
    fs_type_proc_init();
    // The target is relative to /proc, so whoever opens /proc/mounts gets the table of their own
    // process.
    proc_symlink("mounts", nullptr, "self/mounts");
}
