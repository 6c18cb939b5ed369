// The export library: file handles encoded and decoded through a super
// block's export operations, with decoded directories reconnected to the
// dentry tree and files found again under an acceptable name.
#include <orvex/cred.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Turns inodes into file handles and handles back into dentries, using the operations table that
// the super block points to. Encoding passes the inode, and for a connectable non-directory its
// parent, to encode_fh. Decoding starts from fh_to_dentry and then splits: a directory is joined
// to its ancestors step by step, while another file is searched for an alias the caller's callback
// accepts, then looked up by name in its parent. Both ways share one 256-byte name buffer, filled
// by exportfs_child_name and read by lookup_child. The lock declared here guards the alias walk
// and the clearing of disconnected flags.
extern spinlock_t dcache_lock;

namespace {

const export_ops* ops_of(super_block* sb) { return (const export_ops*)sb->s_export_op; }

// ---- the generic name search ----

struct name_search {
    dir_iter_context ctx;
    char* name;
    u64 ino;
    bool found;
    // Counts every entry delivered, skipped ones too, so that the scan can tell a pass that
    // brought nothing from one that merely had no match.
    int sequence;
};

bool name_search_actor(dir_iter_context* ctx, const char* name, int len, s64, u64 ino, unsigned) {
    auto* s = container_of(ctx, name_search, ctx);
    s->sequence++;
    if (s->ino != ino) return true;
    // A 255-byte name plus its terminator just fills the 256-byte buffer, so longer ones are
    // passed over. The dot entries can carry a matching number but are not the child's name.
    if (len > 255 || (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return true;
    memcpy(s->name, name, (size_t)len);
    s->name[len] = 0;
    s->found = true;
    return false;
}

int generic_child_name(mount* m, dentry* dir, char* name, dentry* child) {
    inode* di = d_inode(dir);
    if (!di || !S_ISDIR(di->i_mode)) return -ENOTDIR;
    if (!di->i_fops) return -EINVAL;
    stat_result st;
    // The number to match is the one getattr reports, not the inode's own i_number field.
    path cp = {m, child};
    int err = vfs_getattr_nosec(&cp, &st, STATX_INO, 0);
    if (err) return err;
    path dp = {m, dir};
    file* f = dentry_open(&dp, O_RDONLY, current_cred());
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    err = -EINVAL;
    if (!f->ops->iterate) goto out;
    {
        name_search s = {};
        s.ctx.actor = name_search_actor;
        s.name = name;
        s.ino = st.ino;
        for (;;) {
            int old = s.sequence;
            err = iterate_dir(f, &s.ctx);
            // Tested before err, so a match counts whatever iterate_dir returned after the actor
            // stopped it.
            if (s.found) {
                err = 0;
                break;
            }
            if (err < 0) break;
            // If the count was 12 before the pass and is still 12, the directory is exhausted.
            // Without this test a missing child would keep the loop running forever.
            if (old == s.sequence) {
                err = -ENOENT;
                break;
            }
        }
    }
out:
    fput(f);
    return err;
}

dentry* lookup_child(dentry* parent, const char* name) {
    hashed_name q = {0, (u32)strlen(name), (const unsigned char*)name};
    return lookup_one_unlocked(&q, parent);
}

// Connects a dentry that is its own parent: its name is looked up in the
// parent the file system names.
int reconnect_one(mount* m, dentry* d, char* name) {
    const export_ops* ops = ops_of(d->d_super);
    if (!ops->parent_of) return -EACCES;
    dentry* parent = ops->parent_of(d);
    if (IS_ERR(parent)) return (int)PTR_ERR(parent);
    int err = exportfs_child_name(m, parent, name, d);
    if (err == -ENOENT) goto moved;
    if (err) goto out;
    {
        dentry* tmp = lookup_child(parent, name);
        if (IS_ERR(tmp)) {
            err = (int)PTR_ERR(tmp);
            if (err == -ENOENT) goto moved;
            goto out;
        }
        // Getting this very dentry back means the lookup attached it under the parent; a different
        // one means the name now leads elsewhere, which is handled like a move.
        bool same = tmp == d;
        dput(tmp);
        if (!same) goto moved;
    }
    err = 0;
    goto out;
moved:
    // Moved or removed meanwhile: fine if it became connected after all.
    err = IS_ROOT(d) ? -ESTALE : 0;
out:
    dput(parent);
    return err;
}

// Works in two passes: the first climbs from dir and attaches each parentless dentry it meets, the
// second clears the flags. The caller keeps its own reference on dir, and name is scratch space.
int exportfs_connect_up(mount* m, dentry* dir, char* name) {
    dentry* d = dget(dir);
    int err = 0;
    while (d->d_flags & DENTRY_DISCONNECTED) {
        BUG_ON(d == m->mnt_sb->s_root);
        if (IS_ROOT(d)) {
            err = reconnect_one(m, d, name);
            if (err) break;
            // The lookup connected it; go on from its new parent.
            if (IS_ROOT(d)) break;
        }
        // The parent is pinned before the child is released, so the climb always holds one
        // reference.
        dentry* parent = dget_parent(d);
        dput(d);
        d = parent;
        if (IS_ROOT(d) && !(d->d_flags & DENTRY_DISCONNECTED)) break;
    }
    dput(d);
    if (err) return err;
    // The directory and its ancestors are connected now.  Their flags
    // and parents change under the cache's lock only.
    spinlock_guard g(&dcache_lock);
    // With c below b below a connected a, c and b lose the flag and the walk stops at a.
    for (dentry* p = dir; p->d_flags & DENTRY_DISCONNECTED; p = p->d_parent_dentry) {
        p->d_flags &= ~DENTRY_DISCONNECTED;
        if (IS_ROOT(p)) break;
    }
    return 0;
}

// The result, or one of its inode's other dentries, that is acceptable.
dentry* find_acceptable_alias(dentry* result, int (*acceptable)(void*, dentry*), void* ctx) {
    // Consumes the caller's reference on result: it is either handed back with result or dropped
    // below, where a chosen alias brings its own. Null leaves the caller holding nothing.
    if (acceptable(ctx, result)) return result;
    inode* i = d_inode(result);
    dentry* cand[8];
    int n = 0;
    {
        spinlock_guard g(&dcache_lock);
        dentry* a;
        hlist_for_each_entry(a, &i->i_alias_head, d_alias_slot) {
            if (a == result || n == 8) continue;
            // The reference taken under the lock keeps the alias alive after unlocking, so the
            // callback runs without the spinlock held.
            a->d_refs++;
            cand[n++] = a;
        }
    }
    dentry* found = nullptr;
    for (int k = 0; k < n; k++) {
        if (!found && acceptable(ctx, cand[k])) found = cand[k];
        else dput(cand[k]);
    }
    dput(result);
    return found;
}

}  // namespace

int exportfs_child_name(mount* m, dentry* dir, char* name, dentry* child) {
    const export_ops* ops = ops_of(dir->d_super);
    if (ops && ops->child_name_of) return ops->child_name_of(dir, name, child);
    return generic_child_name(m, dir, name, child);
}

// Returns a handle type or a negative error. In the generic form, max_len counts 32-bit words, not
// bytes.
int exportfs_encode_inode_fh(inode* i, u32* fh, int* max_len, inode* parent, unsigned flags) {
    const export_ops* ops = ops_of(i->i_sb);
    if ((flags & EXPORT_FH_FID) && !ops) {
        // The generic identifier: the 64-bit number, then the generation.
        if (*max_len < 3) {
            *max_len = 3;
            return FILEID_INVALID;
        }
        u64 ino = i->i_number;
        memcpy(fh, &ino, 8);
        fh[2] = i->i_gen;
        *max_len = 3;
        return FILEID_INO64_GEN;
    }
    if (flags & EXPORT_FH_FID) {
        if (!ops->encode_fh) return -EOPNOTSUPP;
    } else if (!ops || !ops->fh_to_dentry || ((flags & EXPORT_FH_CONNECTABLE) && !ops->fh_to_parent)) {
        return -EOPNOTSUPP;
    }
    int type = ops->encode_fh(i, fh, max_len, parent);
    // The cast catches negative values as well: -5 becomes 0xFFFFFFFB, above the limit, and is
    // reported as -EINVAL.
    if ((unsigned)type > 0xFFFF) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s: unexpected fh type value 0x%x from fstype %s.\n", "exportfs_encode_inode_fh", type,
                    i->i_sb->s_type->name);
        }
        return -EINVAL;
    }
    return type;
}

int exportfs_encode_from_dentry(dentry* d, u32* fh, int* max_len, unsigned flags) {
    inode* parent = nullptr;
    dentry* p = nullptr;
    // A directory needs no parent in its handle, since decoding finds its ancestors through
    // parent_of. For other files, p stays pinned until encoding has finished with the parent's
    // inode.
    if ((flags & EXPORT_FH_CONNECTABLE) && !d_is_dir(d)) {
        p = dget_parent(d);
        parent = d_inode(p);
    }
    int r = exportfs_encode_inode_fh(d_inode(d), fh, max_len, parent, flags);
    if (p) dput(p);
    return r;
}

dentry* exportfs_decode_core(mount* m, const u32* fh, int len, int type, unsigned flags,
                             int (*acceptable)(void* ctx, dentry* d), void* ctx) {
    if ((unsigned)type > 0xFFFF) return (dentry*)ERR_PTR(-EINVAL);
    const export_ops* ops = ops_of(m->mnt_sb);
    if (!ops || !ops->fh_to_dentry) return (dentry*)ERR_PTR(-ESTALE);
    dentry* result = ops->fh_to_dentry(m->mnt_sb, fh, len, type);
    if (IS_ERR_OR_NULL(result)) return result;
    if ((flags & EXPORT_FH_DIR_ONLY) && !d_is_dir(result)) {
        dput(result);
        return (dentry*)ERR_PTR(-ENOTDIR);
    }
    // Without a callback the dentry goes back as found, possibly still disconnected.
    if (!acceptable) return result;
    char* name = (char*)kmalloc(256, GFP_KERNEL);
    if (!name) {
        dput(result);
        return (dentry*)ERR_PTR(-ENOMEM);
    }
    int err;
    if (d_is_dir(result)) {
        // Connecting comes first, so the callback sees a directory with its ancestors in place.
        if (result->d_flags & DENTRY_DISCONNECTED) {
            err = exportfs_connect_up(m, result, name);
            if (err) goto fail;
        }
        if (!acceptable(ctx, result)) {
            err = -EACCES;
            goto fail;
        }
        kfree(name);
        return result;
    }
    {
        // The extra reference is the one the search consumes; the original is still needed for the
        // lookup by name if no alias qualifies.
        dentry* alias = find_acceptable_alias(dget(result), acceptable, ctx);
        if (alias) {
            dput(result);
            kfree(name);
            return alias;
        }
        // Found again through its parent and its name there.
        dentry* parent = ops->fh_to_parent ? ops->fh_to_parent(m->mnt_sb, fh, len, type) : nullptr;
        if (IS_ERR_OR_NULL(parent)) {
            err = IS_ERR(parent) ? (int)PTR_ERR(parent) : -ESTALE;
            goto fail;
        }
        err = (parent->d_flags & DENTRY_DISCONNECTED) ? exportfs_connect_up(m, parent, name) : 0;
        if (!err) err = exportfs_child_name(m, parent, name, result);
        dentry* found = nullptr;
        if (!err) {
            found = lookup_child(parent, name);
            if (IS_ERR(found)) {
                err = (int)PTR_ERR(found);
                found = nullptr;
            } else if (d_inode(found) != d_inode(result)) {
                err = -ESTALE;
            }
        }
        dput(parent);
        if (err) {
            if (found) dput(found);
            goto fail;
        }
        dput(result);
        result = find_acceptable_alias(found, acceptable, ctx);
        kfree(name);
        return result ? result : (dentry*)ERR_PTR(-EACCES);
    }
fail:
    dput(result);
    kfree(name);
    return (dentry*)ERR_PTR(err);
}

dentry* exportfs_decode_fh(mount* m, const u32* fh, int len, int type, int (*acceptable)(void* ctx, dentry* d),
                           void* ctx) {
    dentry* d = exportfs_decode_core(m, fh, len, type, 0, acceptable, ctx);
    // Folds null and errors such as -EACCES into -ESTALE; only -ENOMEM keeps its own code.
    if (!d || (IS_ERR(d) && PTR_ERR(d) != -ENOMEM)) return (dentry*)ERR_PTR(-ESTALE);
    return d;
}
