// Helpers for simple in-memory file systems: names live only in the
// dentry cache, directories are read from their children lists.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/fsnotify.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/writeback.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Gives RAM-backed file systems their directory, page-cache, file handle and super block
// operations, as table entries or direct helpers. Names are created as persistent dentries and
// removed by updating link counts and then making the dentry discardable. Directory readers either
// move a cursor dentry through the children list or look up numeric offsets kept in a
// per-directory map. dcache_lock guards the child walks and the moment a found dentry gains its
// reference, after which callers work without the lock. Page writes pair write_begin with
// write_end, and a pin or a started creation must be matched by its release.
extern spinlock_t dcache_lock;
void d_genocide(dentry* root);

static int simple_delete_dentry(const dentry*) { return 1; }
static const dentry_ops simple_dentry_operations = {.d_delete = simple_delete_dentry};

// A miss in an in-memory directory is final: the negative entry is not
// kept unless the super block asks for its own dentry operations.  The
// operations go in with the add, under the cache's lock: waiters of the
// lookup mark the same flags word meanwhile.
dentry* simple_dir_lookup(inode* dir, dentry* d, unsigned) {
    if (d->d_qname.len > 255) return (dentry*)ERR_PTR(-ENAMETOOLONG);
    (void)dir;
    return d_splice_alias_ops(nullptr, d, d->d_super->s_d_op ? nullptr : &simple_dentry_operations);
}

// Negative entries and cursors are not there for any of these helpers.
bool simple_entry_present(const dentry* d) { return d->d_inode_ref && !d_unhashed(d); }

// Also answers 1 for a negative entry or a plain file, which have no children; simple_dir_rename
// relies on that when it tests its target without looking at the type.
int simple_empty(dentry* d) {
    spinlock_guard g(&dcache_lock);
    dentry* c;
    list_for_each_entry(c, &d->d_children_head, d_sibling) {
        if (c->d_flags & DENTRY_CURSOR) continue;
        if (simple_entry_present(c)) return 0;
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

void simple_unlink_counts(inode* dir, dentry* d) {
    inode* i = d->d_inode_ref;
    timespec64 now = inode_set_ctime_current(i);
    inode_set_mtime_to_ts(dir, now);
    inode_set_ctime_to_ts(dir, now);
    drop_nlink(i);
}

int simple_unlink(inode* dir, dentry* d) {
    simple_unlink_counts(dir, d);
    d_make_discardable(d);
    return 0;
}

void simple_rmdir_counts(inode* dir, dentry* d) {
    // A directory counts its name and its own ".", so two links go: 2 to 1 here, 1 to 0 in
    // simple_unlink_counts. The parent then loses the link its child's ".." gave it.
    drop_nlink(d->d_inode_ref);
    simple_unlink_counts(dir, d);
    drop_nlink(dir);
}

int simple_rmdir(inode* dir, dentry* d) {
    if (!simple_empty(d)) return -ENOTEMPTY;
    simple_rmdir_counts(dir, d);
    d_make_discardable(d);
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
    // Link counts shift only if a directory trades places with a non-directory across two parents:
    // one ".." then moves from one parent to the other. Two directories, or a single parent,
    // balance out.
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
            // Replacing a directory costs the target both its links and the old parent one. The
            // new parent's count stays, since the incoming ".." takes the place of the one that
            // vanished.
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

// A shared mapping may store into the page holding the end of the file,
// past the end; those bytes are no file data. Before the size grows over
// them the page's tail from the end is zeroed.
static void simple_zero_past_end(inode* i) {
    s64 size = i_size_read(i);
    // With 4096-byte pages a size of 5000 gives offset 904 in page 1, and bytes 904 to the page's
    // end are cleared. A size on a page boundary has no tail, and a page that is not cached holds
    // no stray bytes.
    size_t off = (size_t)(size & (s64)(PAGE_SIZE - 1));
    if (!off || !i->i_mapping) return;
    folio* f = filemap_lock_folio(i->i_mapping, (unsigned long)(size >> PAGE_SHIFT));
    if (IS_ERR(f)) return;
    if (folio_test_uptodate(f)) {
        folio_zero_segment_clean(f, off, folio_size(f));
        folio_mark_dirty(f);
    }
    folio_unlock(f);
    folio_put(f);
}

int simple_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    inode* i = d->d_inode_ref;
    int err = setattr_prepare(idmap, d, a);
    if (err) return err;
    if (a->valid & AV_SIZE) {
        // The zeroing reads the old size to find the tail, so it has to run before
        // truncate_setsize replaces it. Shrinking needs no such step here.
        if (a->size > i_size_read(i)) simple_zero_past_end(i);
        truncate_setsize(i, a->size);
    }
    setattr_copy(idmap, i, a);
    mark_inode_dirty(i);
    return 0;
}

// Blocks are what the page cache holds: the file has no other store.
int simple_getattr_pages(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = p->dentry->d_inode_ref;
    generic_fillattr(mask, i, st);
    // Eight 512-byte units per 4096-byte page: 3 cached pages report 24 blocks. It comes after
    // generic_fillattr so that this figure stands.
    if (i->i_mapping) st->blocks = (u64)i->i_mapping->nrpages << 3;
    return 0;
}

int simple_getattr(const path* p, stat_result* st, u32 mask, unsigned flags) {
    return simple_getattr_pages(p, st, mask, flags);
}

int simple_statfs(dentry* d, statfs_result* st) {
    u32 dev = d->d_super->s_dev;
    st->f_type = (u32)d->d_super->s_magic;
    st->f_bsize = 4096;
    st->f_namelen = 255;
    // Repacks the device number: the low 8 bits stay, the part from bit 20 up moves to bit 8, and
    // bits 8 to 19 move to bit 20. For example 0x00800123 becomes 0x00100823.
    st->f_fsid[0] = (dev & 0xff) | ((dev >> 20) << 8) | ((dev & 0xfff00) << 12);
    st->f_fsid[1] = 0;
    return 0;
}

int fsync_noop(file*, s64, s64, int) { return 0; }

long generic_read_dir(file*, user_ptr<char>, size_t, s64*) { return -EISDIR; }

long simple_read_from_buffer(user_ptr<char> to, size_t count, s64* ppos, const void* from, size_t available) {
    s64 pos = *ppos;
    if (pos < 0) return -EINVAL;
    if ((u64)pos >= available || !count) return 0;
    // Testing pos against available first keeps this subtraction from wrapping. With 10 bytes
    // available, pos 8 and count 5, two bytes are copied and pos becomes 10; the next call returns
    // 0.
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
static dentry* dir_cursor_scan(dentry* cursor, list_head* from, s64 count) {
    dentry* dir = cursor->d_parent_dentry;
    dentry* found = nullptr;
    spinlock_guard g(&dcache_lock);
    // The walk begins after from, so passing the list head starts at the first child and passing
    // the cursor's own link resumes behind it. Running out of entries gives null.
    for (list_head* p = from->next; p != &dir->d_children_head; p = p->next) {
        dentry* d = container_of(p, dentry, d_sibling);
        if (d->d_flags & DENTRY_CURSOR) continue;
        if (!simple_entry_present(d)) continue;
        if (--count == 0) {
            // Taken under the lock, so the entry cannot go away between being found and being
            // used; the caller owns this reference.
            d->d_refs++;
            found = d;
            break;
        }
    }
    return found;
}

s64 dcache_dir_lseek(file* f, s64 offset, int whence) {
    switch (whence) {
    case SEEK_CUR: offset = file_pos_sum(offset, f->pos); [[fallthrough]];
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
            dentry* to = dir_cursor_scan(cursor, &dir->d_children_head, offset - 2);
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
        dentry* next = dir_cursor_scan(cursor, &cursor->d_sibling, 1);
        if (!next) break;
        inode* i = next->d_inode_ref;
        // dir_emit runs without dcache_lock, with only the reference holding the entry. The cursor
        // moves past it only on success, so a refused entry is offered again by the next call.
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
    .read_folio = simple_page_read,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_page_write_begin,
    .write_end = simple_page_write_end,
};

static int pseudo_fs_super_fill(super_block* sb, fs_context* fc) {
    auto* ctx = (pseudo_fs_data*)fc->fs_private;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_maxbytes = 0x00000ffffffff000ll;
    sb->s_magic = ctx->magic;
    // Fields the file system left null fall back to defaults; pseudo_fs_context_init zeroes the
    // structure, so an unset ops is null and picks simple_sb_ops.
    sb->s_op = ctx->ops ? ctx->ops : &simple_sb_ops;
    sb->s_xattr = ctx->xattr;
    sb->s_export_op = ctx->eops;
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

// The caller gets the structure to fill in further before the tree is made, since
// pseudo_fs_super_fill reads it then. The context owns it and frees it through
// pseudo_fs_data_free. A failed allocation leaves fc untouched.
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
static int empty_dir_setattr(mount_id_map* idmap, dentry*, attr_change*) { return -EPERM; }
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
    // inode_is_empty_dir recognises such a directory by these two tables alone, so both must be
    // set together.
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
int simple_page_read(file*, folio* f) {
    memset(folio_address(f), 0, folio_size(f));
    folio_mark_uptodate(f);
    folio_unlock(f);
    return 0;
}

int simple_page_write_begin(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, folio** out, void**) {
    // Writing past the end turns the gap into file data, so stray bytes behind the old end are
    // cleared first.
    if (pos > i_size_read(m->host)) simple_zero_past_end(m->host);
    folio* f = __filemap_get_folio(m, (unsigned long)(pos >> PAGE_SHIFT), PCF_WRITEBEGIN, mapping_gfp_mask(m));
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    *out = f;
    if (!folio_test_uptodate(f) && len != folio_size(f)) {
        size_t from = (size_t)(pos & (s64)(folio_size(f) - 1));
        // For a 4096-byte folio, pos 5000 and len 100 give from 904: bytes 0 to 903 and 1004 to
        // 4095 are cleared. A write covering the whole folio skips this. The folio stays locked
        // and referenced until simple_page_write_end.
        folio_zero_segment_clean(f, 0, from);
        folio_zero_segment_clean(f, from + len, folio_size(f));
    }
    return 0;
}

int simple_page_write_end(io_cb*, page_cache_mapping* m, s64 pos, unsigned len, unsigned copied, folio* f, void*) {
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
    // The slot holds no reference of its own, so the entry may be dying. Testing the count and the
    // killed flag under the lock keeps a dentry from being revived midway through its teardown.
    if (!d || d->d_refs < 0 || (d->d_flags & DENTRY_KILLED)) return nullptr;
    d->d_refs++;
    return d;
}

dentry* stash_slot_store(dentry** slot, dentry* d) {
    for (;;) {
        dentry* old = nullptr;
        if (__atomic_compare_exchange_n(slot, &old, d, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return d;
        // The slot was taken: a live dentry there wins and comes back with a new reference,
        // leaving the caller to drop its own d. If the slot changes between the attempts, the
        // second exchange fails and the loop starts over.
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
    // Clears the slot only while it still names this dentry. stash_slot_store may already have put
    // a successor there, which must stay.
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
    // From this call on, data belongs to init_inode, even if it fails: the later error paths drop
    // only the inode.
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
    // The slot address is recorded before the dentry is published, because stash_slot_prune reads
    // it to find what to clear.
    d->d_fs_data = slot;
    d_instantiate(d, i);
    dentry* in_effect = ops->stash ? ops->stash(slot, d) : stash_slot_store(slot, d);
    // Another caller got there first. d_instantiate gave the inode to our dentry, so one dput
    // releases both.
    if (in_effect != d) {
        dput(d);
        d = in_effect;
    }
    *out = {mntget(m), d};
    return 0;
}

// ---- small operations ----

long noop_direct_IO(io_cb*, iov_iter*) { return -EINVAL; }

// The text belongs to the inode and no delayed call is set, so it must last as long as the link is
// in use.
const char* simple_get_link(dentry*, inode* i, delayed_call*) { return (const char*)i->i_special; }

void kfree_link(void* p) { kfree(p); }

int fs_check_addressable(unsigned bits, u64 blocks) {
    if (!blocks) return 0;
    if (bits < 9) return -EINVAL;
    u64 last = blocks - 1;
    if (bits < 64 && (last >> (64 - bits))) return -EFBIG;
    // The last block must fit a 64-bit sector number and a 32-bit page index.
    if (bits > 9 && (last >> (64 - (bits - 9)))) return -EFBIG;
    // With 4096-byte blocks and pages, 0x100000000 blocks end in page 0xffffffff and pass; one
    // block more needs page 0x100000000 and gives -EFBIG.
    u64 last_byte = (last << bits) | ((1ull << bits) - 1);
    if ((last_byte >> PAGE_SHIFT) > 0xffffffffull) return -EFBIG;
    return 0;
}

int simple_fsync_noflush(file* f, s64 start, s64 end, int datasync) {
    inode* i = f->mapping ? f->mapping->host : f->inode;
    int err = file_write_and_wait_range(f, start, end);
    if (err) return err;
    u32 st = READ_ONCE(i->i_state_bits);
    // Metadata is written after the data, and only if the inode is dirty. With datasync set,
    // changes not flagged INODE_DIRTY_DATASYNC are left for later.
    if ((st & INODE_DIRTY_ALL) && (!datasync || (st & INODE_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(i, 1);
        if (err) return err;
    }
    return file_check_and_advance_wb_err(f);
}

long simple_copy_in_at_pos(void* to, size_t available, s64* ppos, user_ptr<const char> from, size_t count) {
    s64 pos = *ppos;
    if (pos < 0) return -EINVAL;
    if ((u64)pos >= available || !count) return 0;
    if (count > available - pos) count = available - pos;
    size_t left = copy_from_user((char*)to + pos, from, count);
    if (left == count) return -EFAULT;
    count -= left;
    *ppos = pos + count;
    return (long)count;
}

// The parent's inode stays locked until simple_done_creating.
dentry* simple_start_creating(dentry* parent, const char* name) {
    hashed_name q = {0, (u32)strlen(name), (const unsigned char*)name};
    int err = lookup_noperm_check(&q, parent);
    if (err) return (dentry*)ERR_PTR(err);
    return dirop_start(parent, &q, PW_CREATE | PW_EXCL, false);
}

void simple_done_creating(dentry* d) { end_dirop(d); }

// Bit 0 of the change counter records that someone looked at it, so an
// unobserved change need not bump it. The processor has no 64-bit
// compare-and-exchange: the inode lock orders the updates.
u64 inode_query_iversion(inode* i) {
    spinlock_irqsave_guard g(&i->i_state_lock);
    i->i_version_counter |= 1;
    return i->i_version_counter >> 1;
}

bool inode_maybe_inc_iversion(inode* i, bool force) {
    spinlock_irqsave_guard g(&i->i_state_lock);
    if (!force && !(i->i_version_counter & 1)) return false;
    // A raw counter of 6 means version 3. A query makes it 7 and returns 3; the next change makes
    // it 8, version 4 with the bit clear, so a further unforced change returns false until someone
    // queries again.
    i->i_version_counter = (i->i_version_counter & ~1ull) + 2;
    return true;
}

long direct_write_fallback(io_cb* cb, iov_iter*, long direct_written, long buffered_written) {
    if (buffered_written < 0) return direct_written ? direct_written : buffered_written;
    // ki_pos already lies past the buffered bytes, and end is inclusive: 1000 bytes ending at
    // ki_pos 5096 give 4096 to 5095.
    s64 pos = cb->ki_pos - buffered_written;
    s64 end = cb->ki_pos - 1;
    page_cache_mapping* m = cb->ki_filp->mapping;
    int err = (int)filemap_write_and_wait_range(m, pos, end);
    if (err < 0) {
        // Takes the position back to where the direct part ended, so it agrees with the count
        // returned.
        cb->ki_pos -= buffered_written;
        return direct_written ? direct_written : err;
    }
    invalidate_mapping_pages(m, (unsigned long)(pos >> PAGE_SHIFT), (unsigned long)(end >> PAGE_SHIFT));
    return direct_written + buffered_written;
}

// ---- file handles ----

int generic_encode_ino32_fh(inode* i, u32* fh, int* max_len, inode* parent) {
    int need = parent ? 4 : 2;
    // Lengths count 32-bit words. A buffer that is too small gets the needed length back along
    // with 0xff, and nothing is written to fh.
    if (*max_len < need) {
        *max_len = need;
        return 0xff;
    }
    fh[0] = (u32)i->i_number;
    fh[1] = i->i_gen;
    if (parent) {
        fh[2] = (u32)parent->i_number;
        fh[3] = parent->i_gen;
    }
    *max_len = need;
    return parent ? 2 : 1;
}

static dentry* fh_inode_alias(super_block* sb, u64 ino, u32 gen, fh_get_inode get_inode) {
    inode* i = get_inode(sb, ino, gen);
    if (IS_ERR(i)) return (dentry*)i;
    if (!i) return (dentry*)ERR_PTR(-ESTALE);
    dentry* d = d_obtain_alias(i);
    return d ? d : (dentry*)ERR_PTR(-ENOMEM);
}

dentry* generic_fh_to_dentry(super_block* sb, const u32* fh, int fh_len, int fh_type, fh_get_inode get_inode) {
    // Both handle types start with the file's own number and generation, so two words are enough
    // here even for type 2.
    if (fh_len < 2 || (fh_type != 1 && fh_type != 2)) return nullptr;
    return fh_inode_alias(sb, fh[0], fh[1], get_inode);
}

dentry* generic_fh_to_parent(super_block* sb, const u32* fh, int fh_len, int fh_type, fh_get_inode get_inode) {
    if (fh_len <= 2 || fh_type != 2) return nullptr;
    return fh_inode_alias(sb, fh[2], fh_len > 3 ? fh[3] : 0, get_inode);
}

// ---- anonymous pseudo inodes ----

const mapping_operations anon_pseudo_aops = {
    .dirty_folio = noop_dirty_folio,
};

inode* anon_pseudo_inode_alloc(super_block* sb) {
    inode* i = inode_alloc_for_sb(sb);
    if (!i) return (inode*)ERR_PTR(-ENOMEM);
    i->i_number = get_next_ino();
    i->i_mapping->a_ops = &anon_pseudo_aops;
    // Starting out dirty keeps the inode off the writeback lists, since mark_inode_dirty takes it
    // for already queued.
    i->i_state_bits = INODE_DIRTY;
    i->i_mode = 0600;
    i->i_owner = current_fsuid();
    i->i_group = current_cred()->fsgid;
    i->i_attr_flags |= 0x80200u;
    simple_inode_init_ts(i);
    return i;
}

// ---- super blocks from a file table ----

int simple_fill_super(super_block* sb, unsigned long magic, const simple_files_row* files) {
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = magic;
    sb->s_op = &simple_sb_ops;
    sb->s_time_gran = 1;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_number = 1;
    root->i_mode = S_IFDIR | 0755;
    simple_inode_init_ts(root);
    root->i_ops = &simple_dir_inode_operations;
    root->i_fops = &simple_dir_operations;
    set_nlink(root, 2);
    dentry* top = d_make_root(root);
    if (!top) return -ENOMEM;
    for (int k = 0; files; k++) {
        // A row with a null name is skipped but still uses up an index; a row with an empty name
        // ends the table. The index becomes the inode number, and the root already has 1, hence
        // the warning for row 1.
        if (!files[k].name) continue;
        if (!*files[k].name) break;
        if (k == 1)
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
                   sb->s_type->name);
        dentry* d = d_alloc_name(top, files[k].name);
        if (!d) goto fail;
        inode* i = new_inode(sb);
        if (!i) {
            dput(d);
            goto fail;
        }
        i->i_mode = S_IFREG | (files[k].mode & 0x7fff);
        simple_inode_init_ts(i);
        i->i_fops = files[k].ops;
        i->i_number = (u64)k;
        d_make_persistent(d, i);
        dput(d);
    }
    // Set only once the whole table is in place; the failure path tears down the entries made so
    // far without the super block ever pointing at them.
    sb->s_root = top;
    return 0;
fail:
    d_genocide(top);
    shrink_dcache_parent(top);
    dput(top);
    return -ENOMEM;
}

// ---- pinned internal mounts ----

static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(fs_type* type, mount** slot, int* count) {
    mount* made = nullptr;
    if (!READ_ONCE(*slot)) {
        // Mounting may sleep, so it happens outside the spin lock. Two first callers can both
        // mount; the lock decides whose mount fills the slot.
        made = kern_mount_type(type, SB_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(made)) return (int)PTR_ERR(made);
    }
    mount* m;
    {
        spinlock_guard g(&pin_fs_lock);
        if (!*slot) *slot = made;
        m = mntget(*slot);
        ++*count;
    }
    // Drops the reference from creation. An adopted mount then lives on through the one mntget per
    // pin, and a mount that lost the race goes away.
    if (made) mntput(made);
    (void)m;
    return 0;
}

void simple_release_fs(mount** slot, int* count) {
    mount* m;
    {
        spinlock_guard g(&pin_fs_lock);
        m = *slot;
        // The last release empties the slot under the lock; the put follows outside it, since it
        // may tear the mount down.
        if (!--*count) *slot = nullptr;
    }
    mntput(m);
}

// ---- transaction files ----

struct simple_transaction_buf {
    size_t size;
    char data[SIMPLE_TRANSACTION_LIMIT];
};
static_assert(sizeof(simple_transaction_buf) == 4096, "one page per transaction");
static DEFINE_SPINLOCK(simple_transaction_lock);

char* simple_transaction_get(file* f, user_ptr<const char> user_buf, size_t size) {
    // The size stays below the limit, so the zeroed page leaves a zero byte after the request.
    if (size >= SIMPLE_TRANSACTION_LIMIT) return (char*)ERR_PTR(-EFBIG);
    auto* ar = (simple_transaction_buf*)get_zeroed_page(GFP_KERNEL);
    if (!ar) return (char*)ERR_PTR(-ENOMEM);
    {
        spinlock_guard g(&simple_transaction_lock);
        if (f->private_data) {
            free_page((unsigned long)ar);
            return (char*)ERR_PTR(-EBUSY);
        }
        f->private_data = ar;
    }
    // After a failed copy the page stays attached, and simple_transaction_release frees it.
    if (copy_from_user(ar->data, user_buf, size)) return (char*)ERR_PTR(-EFAULT);
    return ar->data;
}

void simple_transaction_reply_len(file* f, size_t n) {
    auto* ar = (simple_transaction_buf*)f->private_data;
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
    // The reply is complete before a reader sees its length.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ar->size = n;
}

long simple_transaction_read(file* f, user_ptr<char> buf, size_t size, s64* pos) {
    auto* ar = (simple_transaction_buf*)f->private_data;
    // Until simple_transaction_reply_len runs, size is still 0 from the zeroed page, so a reader
    // gets nothing.
    if (!ar) return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode*, file* f) {
    free_page((unsigned long)f->private_data);
    f->private_data = nullptr;
    return 0;
}

// ---- offset directories ----

static constexpr u32 DIR_OFFSET_FIRST = 3, DIR_OFFSET_MAX = 0x7ffffffe, DIR_OFFSET_EOD = 0x7fffffff;

// A directory entry's position lives in d_fs_time; 0 means none has been assigned, which is
// possible because real ones begin at 3.
static u32 dentry_offset(const dentry* d) { return (u32)d->d_fs_time; }
static void dentry_set_offset(dentry* d, u32 off) { d->d_fs_time = off; }
static offset_dir_map* inode_offset_map(inode* dir) {
    return dir->i_ops && dir->i_ops->offset_ctx ? (offset_dir_map*)dir->i_ops->offset_ctx(dir) : nullptr;
}

void offset_dir_map_init(offset_dir_map* m) {
    xa_init_flags(&m->map, XA_FLAGS_ALLOC);
    m->next_offset = DIR_OFFSET_FIRST;
}

void offset_dir_map_destroy(offset_dir_map* m) { xa_destroy(&m->map); }

int dir_offset_assign(offset_dir_map* m, dentry* d) {
    if (dentry_offset(d)) return -EBUSY;
    u32 off;
    // Cyclic allocation hands out a freed position only after going round, so a reader's saved
    // place is not soon taken by a newer entry. A positive result reports such a wrap and counts
    // as success.
    int err = xa_alloc_cyclic(&m->map, &off, d, xa_limit{DIR_OFFSET_MAX, DIR_OFFSET_FIRST}, &m->next_offset,
                              GFP_KERNEL);
    if (err == -EBUSY) return -ENOSPC;
    if (err < 0) return err;
    dentry_set_offset(d, off);
    return 0;
}

void dir_offset_remove(offset_dir_map* m, dentry* d) {
    u32 off = dentry_offset(d);
    if (!off) return;
    xa_erase(&m->map, off);
    dentry_set_offset(d, 0);
}

// The moved entry takes over the position of the entry it replaces.
int dir_offset_replace(offset_dir_map* m, dentry* old_d, dentry* new_d) {
    u32 off = dentry_offset(new_d);
    if (WARN_ON_ONCE(!off)) return -EINVAL;
    offset_dir_map* old_map = inode_offset_map(old_d->d_parent_dentry->d_inode_ref);
    // Removal goes by the offset stored in old_d, so it has to precede the new one. Say old_d is 5
    // in its map and new_d is 9 here: 5 is erased, 9 now leads to old_d, and new_d drops to 0 so
    // that a later removal of it cannot erase slot 9.
    dir_offset_remove(old_map ? old_map : m, old_d);
    dentry_set_offset(new_d, 0);
    xa_store(&m->map, off, old_d, GFP_KERNEL);
    dentry_set_offset(old_d, off);
    return 0;
}

int dir_offset_exchange(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    offset_dir_map* om = inode_offset_map(old_dir);
    offset_dir_map* nm = inode_offset_map(new_dir);
    u32 o = dentry_offset(old_d), n = dentry_offset(new_d);
    if (WARN_ON_ONCE(!om || !nm || !o || !n)) return -EINVAL;
    void* r = xa_store(&om->map, o, new_d, GFP_KERNEL);
    if (WARN_ON_ONCE(xa_is_err(r))) return xa_err(r);
    r = xa_store(&nm->map, n, old_d, GFP_KERNEL);
    if (WARN_ON_ONCE(xa_is_err(r))) {
        // Puts the first map back, so a failure leaves both directories as they were; the
        // dentries' own offsets change only after both stores succeed.
        xa_store(&om->map, o, old_d, GFP_KERNEL);
        return xa_err(r);
    }
    dentry_set_offset(old_d, n);
    dentry_set_offset(new_d, o);
    return simple_dir_exchange(old_dir, old_d, new_dir, new_d);
}

s64 offset_dir_seek(file* f, s64 offset, int whence) {
    switch (whence) {
    case SEEK_CUR: offset = file_pos_sum(offset, f->pos); break;
    case SEEK_SET: break;
    default: return -EINVAL;
    }
    if (offset < 0 || offset > DIR_OFFSET_EOD) return -EINVAL;
    f->pos = offset;
    return offset;
}

// The first present entry at or after a position, referenced.
static dentry* offset_dir_find(inode* dir, u32 pos) {
    offset_dir_map* m = inode_offset_map(dir);
    if (!m) return nullptr;
    spinlock_guard g(&dcache_lock);
    // The position need not exist: with entries at 3 and 7, asking for 4 finds 7. Positions below
    // 3 serve the dot entries and are raised to 3.
    u32 index = pos < DIR_OFFSET_FIRST ? DIR_OFFSET_FIRST : pos;
    for (void* e = xa_find(&m->map, &index, DIR_OFFSET_MAX, XA_PRESENT); e;
         e = xa_find_after(&m->map, &index, DIR_OFFSET_MAX, XA_PRESENT)) {
        dentry* d = (dentry*)e;
        if (!simple_entry_present(d)) continue;
        d->d_refs++;
        return d;
    }
    return nullptr;
}

int offset_dir_read_entries(file* f, dir_iter_context* ctx) {
    dentry* dir = f->path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dir->d_inode_ref->i_number, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, dir->d_parent_dentry->d_inode_ref->i_number, DT_DIR)) return 0;
        ctx->pos = 2;
    }
    if (ctx->pos == DIR_OFFSET_EOD) return 0;
    while (dentry* d = offset_dir_find(dir->d_inode_ref, (u32)ctx->pos)) {
        inode* i = d->d_inode_ref;
        // The position becomes the entry's own offset before emitting, so a refused entry is found
        // again next time, and the increment below steps beyond an accepted one. Entries at 3 and
        // 7 take pos from 2 to 4, then 8, then the end marker.
        ctx->pos = dentry_offset(d);
        bool ok = dir_emit(ctx, (const char*)d->d_qname.name, (int)d->d_qname.len, i->i_number,
                           fs_umode_to_dtype(i->i_mode));
        dput(d);
        if (!ok) return 0;
        ctx->pos++;
    }
    // Entries made after a reader reached the end stay unseen until it seeks.
    ctx->pos = DIR_OFFSET_EOD;
    return 0;
}

static int offset_dir_no_lease(file*, int, void**, void**) { return -EINVAL; }

const file_ops offset_dir_file_ops = {
    .seek = offset_dir_seek,
    .read = generic_read_dir,
    .iterate = offset_dir_read_entries,
    .fsync = fsync_noop,
    .setlease = offset_dir_no_lease,
};

// ---- recursive removal ----

// The next present child of dir after prev (from the start when null),
// referenced; prev's reference is dropped.
static dentry* recursive_removal_next(dentry* dir, dentry* prev) {
    dentry* found = nullptr;
    {
        spinlock_guard g(&dcache_lock);
        // prev is still referenced here, so its sibling link can be followed; the put waits until
        // that link has been read.
        list_head* p = prev ? prev->d_sibling.next : dir->d_children_head.next;
        for (; p != &dir->d_children_head; p = p->next) {
            dentry* d = container_of(p, dentry, d_sibling);
            if ((d->d_flags & DENTRY_CURSOR) || !simple_entry_present(d)) continue;
            d->d_refs++;
            found = d;
            break;
        }
    }
    if (prev) dput(prev);
    return found;
}

// Depth first, one inode lock at a time: each entry is emptied, then
// unlinked under its parent's lock on the way back up.
static void recursive_removal(dentry* top, void (*callback)(dentry*), bool locked) {
    dentry* self = dget(top);
    for (;;) {
        dentry* victim = nullptr;
        dentry* child;
        inode* in = self->d_inode_ref;
        inode_lock(in);
        // Marks the directory dead under its own lock, so that nothing new is created in it once
        // the lock is dropped for the descent.
        if (d_is_dir(self)) in->i_attr_flags |= INODE_FL_DEAD;
        // Trace for top holding a, which holds f: the walk goes down to f, finds no child, climbs
        // to a and removes f, resumes after f, climbs to top and removes a, and finally removes
        // top under its parent. The reference on a finished victim below top is dropped by the
        // next recursive_removal_next call.
        while (!(child = recursive_removal_next(self, victim))) {
            inode_set_ctime_current(in);
            clear_nlink(in);
            inode_unlock(in);
            victim = self;
            self = self->d_parent_dentry;
            in = self->d_inode_ref;
            // With locked set the caller already holds the lock of top's parent, and taking it
            // again would deadlock; it also stays held on return.
            if (!locked || victim != top) inode_lock(in);
            // The child's lock is released before the parent's is taken, so someone else may have
            // removed the entry in between; it is then not unlinked or reported twice.
            if (simple_entry_present(victim)) {
                inode* vi = victim->d_inode_ref;
                d_invalidate(victim);
                if (callback) callback(victim);
                if (d_is_dir(victim))
                    fsnotify_rmdir(in, vi, &victim->d_qname);
                else
                    fsnotify_unlink(in, victim, vi, &victim->d_qname);
                d_make_discardable(victim);
            }
            if (victim == top) {
                timespec64 now = inode_set_ctime_current(in);
                inode_set_mtime_to_ts(in, now);
                // Only a directory gave the surviving parent a ".." link. Parents inside the tree
                // need no such step, as clear_nlink zeroes them.
                if (d_is_dir(top)) drop_nlink(in);
                if (!locked) inode_unlock(in);
                dput(top);
                return;
            }
        }
        inode_unlock(in);
        self = child;
    }
}

void simple_recursive_removal(dentry* d, void (*callback)(dentry*)) { recursive_removal(d, callback, false); }
void locked_recursive_removal(dentry* d, void (*callback)(dentry*)) { recursive_removal(d, callback, true); }

void simple_remove_by_name(dentry* parent, const char* name, void (*callback)(dentry*)) {
    hashed_name q = {0, (u32)strlen(name), (const unsigned char*)name};
    dentry* d = lookup_noperm_positive_unlocked(&q, parent);
    // A name that is not there, or any other lookup error, simply ends the call.
    if (IS_ERR(d)) return;
    simple_recursive_removal(d, callback);
    dput(d);
}
