// Ramfs: files that live only in the page cache, names only in the dentry
// cache.
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fs.h>
#include <orvex/map_desc.h>
#include <orvex/splice.h>
#include <orvex/pagemap.h>
#include <orvex/fs_parser.h>
#include <orvex/seq_file.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// Implements a file system held wholly in memory by joining generic page-cache and simple_ helpers
// with its own inode creation. A mount allocates a ramfs_fs_info in the context, parses options
// into it and hands it to the super block, which keeps it until the kill. Inodes, the root's
// included, come from ramfs_inode_make, which chooses operation tables by file type; the directory
// table leads back to it for new entries.
#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

struct ramfs_mount_opts {
    u16 mode;
};
struct ramfs_fs_info {
    ramfs_mount_opts mount_opts;
};

// Declared ahead because the two depend on each other: ramfs_inode_make stores this table's
// address, and the table lists functions that call ramfs_inode_make.
extern const inode_ops ramfs_dir_inode_operations;

static const file_ops ramfs_file_operations = {
    .seek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_cache_write_iter,
    .fsync = fsync_noop,
    .splice_write = iter_file_splice_write,
    .splice_read = filemap_splice_read,
    .setlease = generic_setlease,
    .mmap_setup = generic_file_mmap_prepare,
};

static const inode_ops ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

// dir is null for the root. dev matters only to the default case, which sets up device nodes,
// FIFOs and sockets.
static inode* ramfs_inode_make(mount_id_map* idmap, super_block* sb, const inode* dir, u16 mode, u32 dev) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_number = get_next_ino();
    inode_init_owner(idmap, i, dir, mode);
    // Reread because inode_init_owner sets the final mode, which can differ from the argument, as
    // with a set-group-ID bit inherited from dir.
    mode = i->i_mode;
    i->i_mapping->a_ops = &ram_aops;
    // The page cache is the only copy: user pages, never reclaimed.
    i->i_mapping->gfp_mask = GFP_HIGHUSER;
    mapping_set_flag(i->i_mapping, AS_UNEVICTABLE);
    simple_inode_init_ts(i);
    switch (mode & S_IFMT) {
    default: init_special_inode(i, mode, dev); break;
    case S_IFREG:
        i->i_ops = &ramfs_file_inode_operations;
        i->i_fops = &ramfs_file_operations;
        break;
    case S_IFDIR:
        i->i_ops = &ramfs_dir_inode_operations;
        i->i_fops = &simple_dir_operations;
        // A directory starts one link above a file, for its own "." entry.
        inc_nlink(i);
        break;
    case S_IFLNK: i->i_ops = &page_symlink_inode_operations; break;
    }
    return i;
}

// Serves mknod directly and create and mkdir through wrappers that add the type bits, so mode must
// hold the file type on entry. A failed inode allocation is reported as a full file system.
static int ramfs_new_node(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, u32 dev) {
    inode* i = ramfs_inode_make(idmap, dir->i_sb, dir, mode, dev);
    if (!i) return -ENOSPC;
    d_make_persistent(d, i);
    timespec64 now = inode_set_ctime_current(dir);
    inode_set_mtime_to_ts(dir, now);
    return 0;
}

static int ramfs_new_dir(mount_id_map* idmap, inode* dir, dentry* d, u16 mode) {
    int err = ramfs_new_node(idmap, dir, d, mode | S_IFDIR, 0);
    // The new directory's ".." is a link to its parent, counted only once the entry exists.
    if (!err) inc_nlink(dir);
    return err;
}

static int ramfs_new_file(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, bool) {
    return ramfs_new_node(idmap, dir, d, mode | S_IFREG, 0);
}

static int ramfs_new_symlink(mount_id_map* idmap, inode* dir, dentry* d, const char* target) {
    inode* i = ramfs_inode_make(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0);
    if (!i) return -ENOSPC;
    // The length includes the terminating zero: "some/where/else" has 15 characters and is stored
    // as 16 bytes.
    int len = (int)strlen(target) + 1;
    int err = page_symlink_write(i, target, len);
    if (err) {
        // No dentry holds the inode yet, so this drops its only reference; the directory's times
        // are still unchanged.
        iput(i);
        return err;
    }
    d_make_persistent(d, i);
    timespec64 now = inode_set_ctime_current(dir);
    inode_set_mtime_to_ts(dir, now);
    return 0;
}

static int ramfs_new_tmpfile(mount_id_map* idmap, inode* dir, file* f, u16 mode) {
    inode* i = ramfs_inode_make(idmap, dir->i_sb, dir, mode, 0);
    if (!i) return -ENOSPC;
    dentry* d = dentry_alloc_bare(dir->i_sb, nullptr);
    if (!d) {
        iput(i);
        return -ENOMEM;
    }
    // The file has no name, so with a link count of zero the inode goes away when its last user
    // does.
    clear_nlink(i);
    d_instantiate(d, i);
    f->path.dentry = d;
    return 0;
}

const inode_ops ramfs_dir_inode_operations = {
    .lookup = simple_dir_lookup,
    .create = ramfs_new_file,
    .link = simple_hard_link,
    .unlink = simple_unlink,
    .symlink = ramfs_new_symlink,
    .mkdir = ramfs_new_dir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_new_node,
    .rename = simple_dir_rename,
    .tmpfile = ramfs_new_tmpfile,
};

static int ramfs_show_options(seq_file* m, dentry* root) {
    ramfs_fs_info* fsi = (ramfs_fs_info*)root->d_super->s_fs_info;
    // The default 0755 prints nothing; 01777 prints ",mode=1777", with the comma the mount tables
    // rely on.
    if (fsi->mount_opts.mode != RAMFS_DEFAULT_MODE) seq_printf(m, ",mode=%o", fsi->mount_opts.mode);
    return 0;
}

static const super_ops ramfs_ops = {
    .drop_inode = inode_just_drop,
    .statfs = simple_statfs,
    .show_options = ramfs_show_options,
};

static int ramfs_fill_super(super_block* sb, fs_context* fc) {
    ramfs_fs_info* fsi = (ramfs_fs_info*)fc->fs_private;
    // Ownership moves from the context to the super block. Clearing fs_private keeps ramfs_free_fc
    // from freeing the same memory again, and after a later failure ramfs_kill_sb still finds it.
    sb->s_fs_info = fsi;
    fc->fs_private = nullptr;
    // 0xffffffff pages of 4096 bytes, which is 16 TiB less one page.
    sb->s_maxbytes = (s64)0xfffffffful << 12;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    sb->s_d_flags |= DENTRY_DONT_CACHE;
    inode* root = ramfs_inode_make(&nop_mnt_idmap, sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
    sb->s_root = d_make_root(root);
    if (!sb->s_root) return -ENOMEM;
    return 0;
}

static int ramfs_get_tree(fs_context* fc) { return get_tree_nodev(fc, ramfs_fill_super); }

static int ramfs_parse_param(fs_context* fc, fsctx_param* param) {
    ramfs_fs_info* fsi = (ramfs_fs_info*)fc->fs_private;
    const char* key = param->key;
    const char* value = param->type == fsctx_param_is_string ? param->string : nullptr;
    if (!strcmp(key, "source")) return fs_context_take_source(fc, param);
    if (!strcmp(key, "mode")) {
        if (!value) return -EINVAL;
        char* end;
        // Read as octal, and the whole text must be used up: "1777" passes, while "758" stops at
        // the 8 and gives -EINVAL.
        unsigned long m = simple_strtoul(value, &end, 8);
        if (*end) return -EINVAL;
        // Keeps permission, set-ID and sticky bits only, since ramfs_fill_super ORs the value with
        // S_IFDIR and stray type bits would change the root's type.
        fsi->mount_opts.mode = (u16)(m & S_IALLUGO);
    }
    return 0;  // unknown options are accepted and ignored
}

static void ramfs_free_fc(fs_context* fc) { kfree(fc->fs_private); }

static const fs_context_ops ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

static int ramfs_init_fs_context(fs_context* fc) {
    ramfs_fs_info* fsi = (ramfs_fs_info*)kzalloc(sizeof(*fsi), GFP_KERNEL);
    if (!fsi) return -ENOMEM;
    // Set before options are parsed, so it holds unless a "mode" option replaces it.
    fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
    fc->fs_private = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

static void ramfs_kill_sb(super_block* sb) {
    // Freed first, because sb may no longer exist once kill_litter_super returns.
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = 0x8,
    .init_fs_context = ramfs_init_fs_context,
    .kill_sb = ramfs_kill_sb,
};
