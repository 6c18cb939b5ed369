// Helpers for simple in-memory file systems: names live only in the
// dentry cache, directories are read from their children lists.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern spinlock_t dcache_lock;

static int simple_delete_dentry(const dentry*) { return 1; }
static const dentry_ops simple_dentry_operations = {.d_delete = simple_delete_dentry};

// A miss in an in-memory directory is final: the negative entry is not
// kept unless the super block asks for its own dentry operations.
dentry* simple_dir_lookup(inode* dir, dentry* d, unsigned) {
    if (d->d_qname.len > 255) return (dentry*)ERR_PTR(-ENAMETOOLONG);
    if (!d->d_super->s_d_op) {
        d->d_ops = &simple_dentry_operations;
        d->d_flags |= DENTRY_OP_DELETE;
    }
    (void)dir;
    d_add(d, nullptr);
    return nullptr;
}

int simple_empty(dentry* d) {
    spinlock_guard g(&dcache_lock);
    dentry* c;
    list_for_each_entry(c, &d->d_children_head, d_sibling) {
        if (c->d_flags & DENTRY_CURSOR) continue;
        if (c->d_inode_ref && !d_unhashed(c)) return 0;
    }
    return 1;
}

int simple_hard_link(dentry* old, inode* dir, dentry* d) {
    inode* i = old->d_inode_ref;
    timespec64 now = inode_set_ctime_current(i);
    inode_set_mtime_to_ts(dir, now);
    inode_set_ctime_to_ts(dir, now);
    inc_nlink(i);
    ihold(i);
    d_make_persistent(d, i);
    return 0;
}

int simple_unlink(inode* dir, dentry* d) {
    inode* i = d->d_inode_ref;
    timespec64 now = inode_set_ctime_current(i);
    inode_set_mtime_to_ts(dir, now);
    inode_set_ctime_to_ts(dir, now);
    drop_nlink(i);
    d_make_discardable(d);
    return 0;
}

int simple_rmdir(inode* dir, dentry* d) {
    if (!simple_empty(d)) return -ENOTEMPTY;
    drop_nlink(d->d_inode_ref);
    simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}

int simple_rename_timestamp(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    timespec64 now = inode_set_ctime_current(old_dir);
    inode_set_mtime_to_ts(old_dir, now);
    if (new_dir != old_dir) {
        inode_set_ctime_to_ts(new_dir, now);
        inode_set_mtime_to_ts(new_dir, now);
    }
    inode_set_ctime_to_ts(old_d->d_inode_ref, now);
    if (new_d->d_inode_ref) inode_set_ctime_to_ts(new_d->d_inode_ref, now);
    return 0;
}

static int simple_dir_exchange(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    bool old_is_dir = d_is_dir(old_d), new_is_dir = d_is_dir(new_d);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    simple_rename_timestamp(old_dir, old_d, new_dir, new_d);
    return 0;
}

int simple_dir_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    if (flags & ~(RENAME_FLAG_NOREPLACE | RENAME_FLAG_EXCHANGE)) return -EINVAL;
    if (flags & RENAME_FLAG_EXCHANGE) return simple_dir_exchange(old_dir, old_d, new_dir, new_d);
    bool is_dir = d_is_dir(old_d);
    if (!simple_empty(new_d)) return -ENOTEMPTY;
    if (new_d->d_inode_ref) {
        inode* t = new_d->d_inode_ref;
        if (is_dir) {
            drop_nlink(t);
            drop_nlink(old_dir);
        }
        drop_nlink(t);
        d_make_discardable(new_d);
    } else if (is_dir) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    simple_rename_timestamp(old_dir, old_d, new_dir, new_d);
    return 0;
}

int simple_setattr(dentry* d, attr_change* a) {
    inode* i = d->d_inode_ref;
    int err = setattr_prepare(d, a);
    if (err) return err;
    if (a->valid & AV_SIZE) truncate_setsize(i, a->size);
    setattr_copy(i, a);
    mark_inode_dirty(i);
    return 0;
}

int simple_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = p->dentry->d_inode_ref;
    generic_fillattr(mask, i, st);
    if (i->i_mapping) st->blocks = (u64)i->i_mapping->nrpages << 3;
    return 0;
}

int simple_statfs(dentry* d, statfs_result* st) {
    u32 dev = d->d_super->s_dev;
    st->f_type = (u32)d->d_super->s_magic;
    st->f_bsize = 4096;
    st->f_namelen = 255;
    st->f_fsid[0] = (dev & 0xff) | ((dev >> 20) << 8) | ((dev & 0xfff00) << 12);
    st->f_fsid[1] = 0;
    return 0;
}

int fsync_noop(file*, s64, s64, int) { return 0; }

long generic_read_dir(file*, char*, size_t, s64*) { return -EISDIR; }

long simple_read_from_buffer(void* to, size_t count, s64* ppos, const void* from, size_t available) {
    s64 pos = *ppos;
    if (pos < 0) return -EINVAL;
    if ((u64)pos >= available || !count) return 0;
    if (count > available - pos) count = available - pos;
    size_t left = copy_to_user(to, (const char*)from + pos, count);
    if (left == count) return -EFAULT;
    count -= left;
    *ppos = pos + count;
    return count;
}

// Directory reading: a cursor entry among the children keeps the place.
int dcache_dir_open(inode*, file* f) {
    dentry* cursor = dentry_alloc_cursor(f->path.dentry);
    if (!cursor) return -ENOMEM;
    f->private_data = cursor;
    return 0;
}

int dcache_dir_close(inode*, file* f) {
    dput((dentry*)f->private_data);
    return 0;
}

// The next visible child after p (the list head when none), or the
// count-th one from the start.
static dentry* scan_positives(dentry* cursor, list_head* from, s64 count, dentry* last) {
    dentry* dir = cursor->d_parent_dentry;
    dentry* found = nullptr;
    spinlock_guard g(&dcache_lock);
    for (list_head* p = from->next; p != &dir->d_children_head; p = p->next) {
        dentry* d = container_of(p, dentry, d_sibling);
        if (d->d_flags & DENTRY_CURSOR) continue;
        if (!d->d_inode_ref || d_unhashed(d)) continue;
        if (--count == 0) {
            d->d_refs++;
            found = d;
            break;
        }
    }
    (void)last;
    return found;
}

s64 dcache_dir_lseek(file* f, s64 offset, int whence) {
    switch (whence) {
    case SEEK_CUR: offset += f->pos; [[fallthrough]];
    case SEEK_SET:
        if (offset >= 0) break;
        [[fallthrough]];
    default: return -EINVAL;
    }
    if (offset != f->pos) {
        f->pos = offset;
        if (f->pos >= 2) {
            dentry* cursor = (dentry*)f->private_data;
            dentry* dir = f->path.dentry;
            dentry* to = scan_positives(cursor, &dir->d_children_head, offset - 2, nullptr);
            spinlock_guard g(&dcache_lock);
            if (to)
                list_move(&cursor->d_sibling, &to->d_sibling);
            else
                list_move_tail(&cursor->d_sibling, &dir->d_children_head);
            (void)0;
        }
    }
    return offset;
}

int dcache_readdir(file* f, dir_iter_context* ctx) {
    dentry* dir = f->path.dentry;
    dentry* cursor = (dentry*)f->private_data;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dir->d_inode_ref->i_number, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry* parent = dir->d_parent_dentry;
        if (!dir_emit(ctx, "..", 2, parent->d_inode_ref->i_number, DT_DIR)) return 0;
        ctx->pos = 2;
        spinlock_guard g(&dcache_lock);
        list_move(&cursor->d_sibling, &dir->d_children_head);
    }
    for (;;) {
        dentry* next = scan_positives(cursor, &cursor->d_sibling, 1, nullptr);
        if (!next) break;
        inode* i = next->d_inode_ref;
        bool ok = dir_emit(ctx, (const char*)next->d_qname.name, (int)next->d_qname.len, i->i_number,
                           fs_umode_to_dtype(i->i_mode));
        if (ok) {
            spinlock_guard g(&dcache_lock);
            list_move(&cursor->d_sibling, &next->d_sibling);
        }
        dput(next);
        if (!ok) return 0;
        ctx->pos++;
    }
    return 0;
}

const file_ops simple_dir_operations = {
    .seek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = fsync_noop,
};

const inode_ops simple_dir_inode_operations = {
    .lookup = simple_dir_lookup,
};

const super_ops simple_sb_ops = {
    .statfs = simple_statfs,
};

const mapping_operations ram_aops = {
    .read_folio = simple_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

static int pseudo_fs_super_fill(super_block* sb, fs_context* fc) {
    auto* ctx = (pseudo_fs_data*)fc->fs_private;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_maxbytes = 0x00000ffffffff000ll;
    sb->s_magic = ctx->magic;
    sb->s_op = ctx->ops ? ctx->ops : &simple_sb_ops;
    sb->s_xattr = ctx->xattr;
    sb->s_time_gran = 1;
    set_default_d_op(sb, ctx->dops);
    sb->s_d_flags |= ctx->s_d_flags;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_number = 1;
    root->i_mode = S_IFDIR | 0600;
    simple_inode_init_ts(root);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int pseudo_fs_tree_get(fs_context* fc) { return get_tree_nodev(fc, pseudo_fs_super_fill); }

static void pseudo_fs_data_free(fs_context* fc) { kfree(fc->fs_private); }

static const fs_context_ops pseudo_fs_ctx_ops = {
    .free = pseudo_fs_data_free,
    .get_tree = pseudo_fs_tree_get,
};

pseudo_fs_data* pseudo_fs_context_init(fs_context* fc, unsigned long magic) {
    auto* ctx = (pseudo_fs_data*)kzalloc(sizeof(pseudo_fs_data), GFP_KERNEL);
    if (!ctx) return nullptr;
    ctx->magic = magic;
    fc->fs_private = ctx;
    fc->ops = &pseudo_fs_ctx_ops;
    // Only the kernel mounts these: user space cannot, and nothing on them
    // runs or is a device.
    fc->sb_flags |= SB_NOUSER;
    fc->s_iflags |= SBI_NOEXEC | SBI_NODEV;
    fc->state |= FSCTX_GLOBAL;
    return ctx;
}

// Permanently empty directories: only "." and "..", nothing can be made in them.
static dentry* empty_dir_lookup(inode*, dentry*, unsigned) { return (dentry*)ERR_PTR(-ENOENT); }
static int empty_dir_setattr(dentry*, attr_change*) { return -EPERM; }
static long empty_dir_listxattr(dentry*, char*, size_t) { return -EOPNOTSUPP; }

const inode_ops empty_dir_inode_ops = {
    .lookup = empty_dir_lookup,
    .setattr = empty_dir_setattr,
    .listxattr = empty_dir_listxattr,
};

static s64 empty_dir_seek(file* f, s64 offset, int whence) {
    return generic_file_llseek_size(f, offset, whence, 2, 2);
}

static int empty_dir_read_entries(file* f, dir_iter_context* ctx) {
    dentry* d = f->path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d->d_inode_ref->i_number, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d->d_parent_dentry->d_inode_ref->i_number, DT_DIR)) return 0;
        ctx->pos = 2;
    }
    return 0;
}

const file_ops empty_dir_file_ops = {
    .seek = empty_dir_seek,
    .read = generic_read_dir,
    .iterate = empty_dir_read_entries,
    .fsync = fsync_noop,
};

void inode_make_empty_dir(inode* i) {
    set_nlink(i, 2);
    i->i_mode = S_IFDIR | 0555;
    i->i_owner = GLOBAL_ROOT_UID;
    i->i_group = GLOBAL_ROOT_GID;
    i->i_size = 0;
    i->i_block_bits = 12;
    i->i_block_count = 0;
    i->i_ops = &empty_dir_inode_ops;
    i->i_op_flags &= ~INODE_OPF_HAS_XATTR;
    i->i_fops = &empty_dir_file_ops;
}

bool inode_is_empty_dir(const inode* i) { return i->i_ops == &empty_dir_inode_ops && i->i_fops == &empty_dir_file_ops; }

int kbuf_read_at_pos(void* to, size_t count, s64* ppos, const void* from, size_t available) {
    s64 pos = *ppos;
    if (pos < 0) return -EINVAL;
    if ((u64)pos >= available || !count) return 0;
    if (count > available - pos) count = available - pos;
    memcpy(to, (const char*)from + pos, count);
    *ppos = pos + count;
    return (int)count;
}

// ---- page-cache operations of in-memory files ----

// A hole reads as zeros.
int simple_read_folio(file*, folio* f) {
    memset(folio_address(f), 0, folio_size(f));
    folio_mark_uptodate(f);
    folio_unlock(f);
    return 0;
}

int simple_write_begin(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void**) {
    folio* f = __filemap_get_folio(m, (unsigned long)(pos >> PAGE_SHIFT), PCF_WRITEBEGIN, mapping_gfp_mask(m));
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    *out = f;
    if (!folio_test_uptodate(f) && len != folio_size(f)) {
        size_t from = (size_t)(pos & (s64)(folio_size(f) - 1));
        folio_zero_segment_clean(f, 0, from);
        folio_zero_segment_clean(f, from + len, folio_size(f));
    }
    return 0;
}

int simple_write_end(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f, void*) {
    inode* i = m->host;
    size_t from = (size_t)(pos & (s64)(folio_size(f) - 1));
    if (!folio_test_uptodate(f)) {
        // The rest of the chunk was zeroed at write_begin; a short copy
        // leaves zeros behind, never stale bytes.
        if (copied < len) folio_zero_segment_clean(f, from + copied, from + len);
        folio_mark_uptodate(f);
    }
    s64 last = pos + copied;
    if (last > i->i_size) i->i_size = last;
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
    i->i_block_count = (u64)m->nrpages << 3;
    return (int)copied;
}

// ---- stashed dentries ----

// A reference on the dentry in the slot unless it is on its way out.
static dentry* stash_slot_get(dentry** slot) {
    spinlock_guard g(&dcache_lock);
    dentry* d = READ_ONCE(*slot);
    if (!d || d->d_refs < 0 || (d->d_flags & DENTRY_KILLED)) return nullptr;
    d->d_refs++;
    return d;
}

dentry* stash_slot_store(dentry** slot, dentry* d) {
    for (;;) {
        dentry* old = nullptr;
        if (__atomic_compare_exchange_n(slot, &old, d, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return d;
        dentry* live = stash_slot_get(slot);
        if (live) return live;
        // A dying dentry still sits there: take its place.
        if (__atomic_compare_exchange_n(slot, &old, d, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return d;
    }
}

void stash_slot_prune(dentry* d) {
    dentry** slot = (dentry**)d->d_fs_data;
    if (WARN_ON(!slot)) return;
    dentry* self = d;
    __atomic_compare_exchange_n(slot, &self, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

int path_from_stash(dentry** slot, mount* m, void* data, path* out) {
    super_block* sb = m->mnt_sb;
    const stash_operations* ops = (const stash_operations*)sb->s_fs_info;
    dentry* d = stash_slot_get(slot);
    if (d) {
        ops->put_data(data);
        *out = {mntget(m), d};
        return 0;
    }
    inode* i = new_inode(sb);
    if (!i) {
        ops->put_data(data);
        return -ENOMEM;
    }
    i->i_attr_flags |= INODE_FL_IMMUTABLE;
    i->i_mode = S_IFREG;
    simple_inode_init_ts(i);
    int err = ops->init_inode(i, data);
    if (err) {
        iput(i);
        return err;
    }
    d = dentry_alloc_anon(sb);
    if (!d) {
        iput(i);
        return -ENOMEM;
    }
    d->d_fs_data = slot;
    d_instantiate(d, i);
    dentry* in_effect = ops->stash ? ops->stash(slot, d) : stash_slot_store(slot, d);
    if (in_effect != d) {
        dput(d);
        d = in_effect;
    }
    *out = {mntget(m), d};
    return 0;
}
