// Reading directories: linear directories block by block in disk order
// (positions are byte offsets), indexed ones in hash order through a
// per-open cache of names sorted by hash (positions are hash values).
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

// Lists a directory through one state object on the open file: open allocates it, reads pick it up
// again, release frees it. A hashed directory is read by gathering a batch of names into a tree,
// handing them out in hash order and asking for the next batch from next_hash; a linear one is
// walked entry by entry within its blocks. A reader that refuses a name ends the call, and the
// saved position lets the next call start with that name. A cookie that differs from the
// directory's change counter makes either walk find its place again.
struct ext4_readdir_name {
    u32 hash, minor_hash;
    rb_tree_node rb_hash;
    // Names with equal hash and minor hash hang here behind one head; only the head is linked into
    // the tree.
    ext4_readdir_name* next;
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[];
};

struct ext4_readdir_state {
    rb_tree_root root;
    rb_tree_node* curr_node;
    // The name the reader refused last, possibly in the middle of a chain. It points into the
    // cache, so it has to be cleared whenever the cache is freed.
    ext4_readdir_name* extra_fname;
    // The position at the end of the last hashed read; a different one on entry means the reader
    // moved and the cache no longer fits.
    s64 last_pos;
    // The hash pair is where a new gather starts; next_hash is where the following batch begins,
    // with ~0 meaning that there is none.
    u32 curr_hash, curr_minor_hash, next_hash;
    u64 cookie;
    bool started;
};

// The change counter of the directory at the open file's last scan.
u64* ext4_readdir_cookie(file* f) {
    auto* info = (ext4_readdir_state*)f->private_data;
    return info ? &info->cookie : nullptr;
}

static const unsigned char ext4_filetype_table[EXT4_FT_MAX] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR,
                                                               DT_BLK, DT_FIFO, DT_SOCK, DT_LNK};

// The type byte indexes the table only if the volume has the filetype feature and the value is
// below EXT4_FT_MAX, so a bad byte from disk cannot read past the table.
unsigned char ext4_filetype_to_dtype(super_block* sb, u8 ft) {
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FILETYPE) || ft >= EXT4_FT_MAX) return DT_UNKNOWN;
    return ext4_filetype_table[ft];
}

bool ext4_dir_is_hashed(inode* dir) {
    if (!ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) return false;
    // A directory of exactly one block counts as hashed even without an index: with 4096-byte
    // blocks a size of 4096 gives 1, while 8192 gives 2 and needs the flag. Its positions are then
    // hash values already and keep their meaning if it grows an index.
    return ext4_test_inode_flag(dir, EXT4_INDEX_FL) || ((dir->i_size >> dir->i_sb->s_blocksize_bits) == 1) ||
           ext4_inline_data_present(dir);
}

// The end-of-directory position (32-bit hash positions).
static s64 ext4_htree_eof_pos() { return EXT4_HTREE_EOF_32BIT; }

static s64 hash2pos(u32 major, u32 minor) {
    (void)minor;
    // Bit 0 of the hash is dropped and the minor hash is not kept. Hash 0x12345678 becomes
    // position 0x091A2B3C and pos2maj_hash turns that back into 0x12345678; a hash ending in 9
    // would come back ending in 8.
    return major >> 1;
}
static u32 pos2maj_hash(s64 pos) { return (u32)((pos << 1) & 0xFFFFFFFF); }
static u32 pos2min_hash(s64 pos) {
    (void)pos;
    return 0;
}

static void free_names(rb_tree_root* root) {
    // Postorder visits children before their parent, and the next node is fetched before this one
    // is freed, so no freed node is read. The inner loop frees the chain behind each head.
    rb_tree_node* n = rb_first_postorder(root);
    while (n) {
        rb_tree_node* next = rb_next_postorder(n);
        auto* f = rb_entry(n, ext4_readdir_name, rb_hash);
        while (f) {
            ext4_readdir_name* x = f->next;
            kfree(f);
            f = x;
        }
        n = next;
    }
    *root = RB_ROOT;
}

// Adds one name to the cache, ordered by hash and then minor hash. The name is copied, so the
// directory block may go away afterwards; -ENOMEM leaves the tree as it was.
int ext4_htree_store_name(file* f, u32 hash, u32 minor_hash, ext4_dirent* de, const char* name, int len) {
    auto* info = (ext4_readdir_state*)f->private_data;
    // Zeroed memory ends the chain with a null next, and the extra byte terminates the name.
    auto* n = (ext4_readdir_name*)kzalloc(sizeof(ext4_readdir_name) + len + 1, GFP_KERNEL);
    if (!n) return -ENOMEM;
    n->hash = hash;
    n->minor_hash = minor_hash;
    n->inode = de->inode.get();
    n->name_len = (u8)len;
    n->file_type = de->file_type;
    memcpy(n->name, name, (size_t)len);
    rb_tree_node **p = &info->root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto* f2 = rb_entry(parent, ext4_readdir_name, rb_hash);
        if (n->hash == f2->hash && n->minor_hash == f2->minor_hash) {
            // A colliding name goes in right behind the head, which keeps its tree node. Names A,
            // B, C with the same hashes are therefore listed as A, C, B.
            n->next = f2->next;
            f2->next = n;
            return 0;
        }
        if (n->hash < f2->hash || (n->hash == f2->hash && n->minor_hash < f2->minor_hash)) p = &(*p)->rb_left;
        else p = &(*p)->rb_right;
    }
    rb_link_node(&n->rb_hash, parent, p);
    rb_insert_color(&n->rb_hash, &info->root);
    return 0;
}

// Hands one hash's names to the reader; 1 when it stopped.
static int call_filldir(file* f, dir_iter_context* ctx, ext4_readdir_name* fname) {
    auto* info = (ext4_readdir_state*)f->private_data;
    inode* dir = f->inode;
    if (!fname) {
        printk(KERN_ERR "%s:%d: inode #%llu: comm %s: called with null fname?!?\n", __func__, __LINE__,
               (unsigned long long)dir->i_number, current->comm);
        return 0;
    }
    // The whole chain shares one position, so the position alone cannot tell how far the reader
    // got; extra_fname holds that.
    ctx->pos = hash2pos(fname->hash, fname->minor_hash);
    while (fname) {
        if (!dir_emit(ctx, fname->name, fname->name_len, fname->inode,
                      ext4_filetype_to_dtype(dir->i_sb, fname->file_type))) {
            info->extra_fname = fname;
            return 1;
        }
        fname = fname->next;
    }
    return 0;
}

static int ext4_readdir_hashed(file* f, dir_iter_context* ctx) {
    auto* info = (ext4_readdir_state*)f->private_data;
    inode* dir = f->inode;
    int ret = 0;
    if (!info->started) {
        info->curr_hash = pos2maj_hash(ctx->pos);
        info->curr_minor_hash = pos2min_hash(ctx->pos);
        info->started = true;
    }
    if (ctx->pos == ext4_htree_eof_pos()) return 0;
    // After a move everything cached is dropped, extra_fname included, and the gather restarts at
    // the hash of the new position.
    if (ctx->pos != info->last_pos) {
        free_names(&info->root);
        info->curr_node = nullptr;
        info->extra_fname = nullptr;
        info->curr_hash = pos2maj_hash(ctx->pos);
        info->curr_minor_hash = pos2min_hash(ctx->pos);
    }
    if (info->extra_fname) {
        // The rest of an interrupted chain comes from the old cache even if the directory has
        // changed since. The loop looks at the cookie only after stepping to the next node.
        if (call_filldir(f, ctx, info->extra_fname)) goto finished;
        info->extra_fname = nullptr;
        goto next_node;
    } else if (!info->curr_node) {
        info->curr_node = rb_first(&info->root);
    }
    for (;;) {
        // An exhausted batch and a changed directory take the same way: empty the tree and gather
        // from curr_hash, which already names the next hash to list.
        if (!info->curr_node || info->cookie != dir->i_version_counter) {
            info->curr_node = nullptr;
            free_names(&info->root);
            info->cookie = dir->i_version_counter;
            u32 from = info->curr_hash;
            // A positive result has to leave at least one name in the tree, because the result of
            // rb_first is used as it stands. Zero means there are no more names.
            ret = ext4_htree_gather_names(f, info->curr_hash, info->curr_minor_hash, &info->next_hash);
            // A damaged index whose hashes do not grow ends the listing
            // instead of gathering the same names again.
            if (ret > 0 && info->next_hash != ~0u && info->next_hash <= from) info->next_hash = ~0u;
            if (ret < 0) goto finished;
            if (ret == 0) {
                ctx->pos = ext4_htree_eof_pos();
                break;
            }
            info->curr_node = rb_first(&info->root);
        }
        {
            auto* fname = rb_entry(info->curr_node, ext4_readdir_name, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
            if (call_filldir(f, ctx, fname)) break;
        }
    next_node:
        info->curr_node = rb_next(info->curr_node);
        if (info->curr_node) {
            // The next hash is noted before its name is handed out, so a regather at the top of
            // the loop begins there and does not repeat the chain just finished.
            auto* fname = rb_entry(info->curr_node, ext4_readdir_name, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
        } else {
            if (info->next_hash == ~0u) {
                ctx->pos = ext4_htree_eof_pos();
                break;
            }
            info->curr_hash = info->next_hash;
            info->curr_minor_hash = 0;
        }
    }
    ret = 0;
finished:
    info->last_pos = ctx->pos;
    return ret < 0 ? ret : 0;
}

static int ext4_readdir(file* f, dir_iter_context* ctx) {
    inode* dir = f->inode;
    super_block* sb = dir->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    auto* info = (ext4_readdir_state*)f->private_data;
    if (ext4_test_inode_flag(dir, EXT4_ENCRYPT_FL)) return -EOPNOTSUPP;
    if (ext4_dir_is_hashed(dir)) {
        int err = ext4_readdir_hashed(f, ctx);
        // Only a bad index falls through to the linear walk; success and other errors are final.
        // Without metadata checksums the index flag is dropped as well.
        if (err != ERR_BAD_DX_DIR) return err;
        if (!ext4_has_metadata_csum(sb)) EXT4_I(dir)->i_flags &= ~EXT4_INDEX_FL;
    }
    if (ext4_inline_data_present(dir)) return ext4_read_inline_dir(f, ctx);
    // With 4096-byte blocks, position 5000 is block 1, offset 904.
    u32 offset = (u32)(ctx->pos & (bs - 1));
    while (ctx->pos < dir->i_size) {
        if (fatal_signal_pending(current)) return -ERESTARTSYS;
        ext4_map_request map = {};
        map.m_lblk = (u32)(ctx->pos >> sb->s_blocksize_bits);
        map.m_len = 1;
        int err = ext4_map_blocks(nullptr, dir, &map, 0);
        if (err == 0) {
            // A hole is skipped in one step; a length of 0 counts as one block so that the loop
            // moves on.
            u32 n = map.m_len ? map.m_len : 1;
            ctx->pos += (s64)n * bs;
            continue;
        }
        buffer_head* bh = err > 0 ? ext4_inode_block_read(nullptr, dir, map.m_lblk, 0) : (buffer_head*)ERR_PTR(err);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        if (!bh) {
            // The block count is in 512-byte units. Past the space really allocated, a large
            // i_size is not followed any further.
            if ((u64)ctx->pos > dir->i_block_count << 9) break;
            // Moves to the next block boundary: 5000 + (4096 - 904) = 8192.
            ctx->pos += bs - offset;
            offset = 0;
            continue;
        }
        if (!buffer_verified(bh) && !ext4_dirblock_csum_verify(dir, bh)) {
            ext4_error_file(f, 0, "directory fails checksum at offset %llu", (unsigned long long)ctx->pos);
            ctx->pos += bs - offset;
            offset = 0;
            __brelse(bh);
            continue;
        }
        set_buffer_verified(bh);
        // After a change, find a valid entry boundary again.
        if (info && info->cookie != dir->i_version_counter) {
            // Entries may have been merged or split, so the old offset can lie inside one. Walking
            // from the block start finds the first boundary at or after it: with entries at 0, 12
            // and 28, offset 24 becomes 28. A record length too short for any entry ends the walk,
            // which could otherwise stand still.
            u32 k = 0;
            while (k < offset && k < bs) {
                auto* de = (ext4_dirent*)(bh->b_bytes + k);
                u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
                if (rlen < ext4_dirent_min_len(1)) break;
                k += rlen;
            }
            offset = k;
            ctx->pos = (ctx->pos & ~(s64)(bs - 1)) | offset;
            info->cookie = dir->i_version_counter;
        }
        bool stopped = false;
        while (ctx->pos < dir->i_size && offset < bs) {
            auto* de = (ext4_dirent*)(bh->b_bytes + offset);
            if (ext4_check_dir_entry(dir, f, de, bh, bh->b_bytes, bs, offset)) {
                // A damaged entry gives no reliable length to step over, so the rest of the block
                // is skipped: 5000 | 4095 is 8191, plus 1 is 8192.
                ctx->pos = (ctx->pos | (bs - 1)) + 1;
                break;
            }
            // Inode 0 marks an unused entry; it is not listed, but its length still counts.
            if (de->inode.get()) {
                if (!dir_emit(ctx, de->name, de->name_len, de->inode.get(),
                              ext4_filetype_to_dtype(sb, de->file_type))) {
                    // The position stays on the refused entry, so the next call offers it again.
                    stopped = true;
                    break;
                }
            }
            u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
            offset += rlen;
            ctx->pos += rlen;
        }
        __brelse(bh);
        if (stopped) return 0;
        offset = 0;
    }
    return 0;
}

static int ext4_dir_file_open(inode* i, file* f) {
    (void)i;
    auto* info = (ext4_readdir_state*)kzalloc(sizeof(ext4_readdir_state), GFP_KERNEL);
    if (!info) return -ENOMEM;
    info->root = RB_ROOT;
    // Starting with the current counter spares the first linear read the search for a boundary.
    info->cookie = i->i_version_counter;
    f->private_data = info;
    return 0;
}

// The name cache and the state of an open directory.
void ext4_readdir_state_free(void* state) {
    auto* info = (ext4_readdir_state*)state;
    if (!info) return;
    free_names(&info->root);
    kfree(info);
}

static int ext4_dir_file_release(inode* i, file* f) {
    (void)i;
    ext4_readdir_state_free(f->private_data);
    return 0;
}

static s64 ext4_dir_file_seek(file* f, s64 offset, int whence) {
    inode* dir = f->inode;
    auto* info = (ext4_readdir_state*)f->private_data;
    s64 r;
    if (ext4_dir_is_hashed(dir))
        r = generic_file_llseek_size(f, offset, whence, ext4_htree_eof_pos(), ext4_htree_eof_pos());
    else
        r = generic_file_llseek_size(f, offset, whence, dir->i_sb->s_maxbytes, i_size_read(dir));
    // One less than the counter can never equal it, even when it wraps, so the next read checks
    // its place instead of trusting the offset the caller chose.
    if (info) info->cookie = dir->i_version_counter - 1;
    return r;
}

const file_ops ext4_dir_file_ops = {
    .seek = ext4_dir_file_seek,
    .read = generic_read_dir,
    .iterate = ext4_readdir,
    .ioctl = ext4_ioctl_entry,
    .open = ext4_dir_file_open,
    .release = ext4_dir_file_release,
    .fsync = ext4_sync_file,
};
