// Directory blocks and lookup: reading and verifying leaf and index blocks,
// finding a name through the hashed index or by a linear scan that starts
// at the last hit, the lookup and parent operations, and the walk in hash
// order that directory reading uses.
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include "ext4.h"

// ---- record lengths ----

u32 ext4_dirent_len_decode(u16 v, u32 blocksize) {
    u32 len = v;
    if (len == 65535 || len == 0) return blocksize;
    return (len & 65532) | ((len & 3) << 16);
}

u16 ext4_dirent_len_encode(u32 len, u32 blocksize) {
    if (len < 65536) return (u16)len;
    if (len == blocksize) return blocksize == 65536 ? 65535 : 0;
    return (u16)((len & 65532) | ((len >> 16) & 3));
}

// ---- checksums ----

ext4_dirent_tail* ext4_dirblock_tail_locate(inode* dir, char* data) {
    u32 bs = (u32)dir->i_sb->s_blocksize;
    auto* t = (ext4_dirent_tail*)(data + bs - sizeof(ext4_dirent_tail));
    if (t->det_reserved_zero1.get() || t->det_rec_len.get() != sizeof(ext4_dirent_tail) || t->det_reserved_zero2 ||
        t->det_reserved_ft != EXT4_FT_DIR_CSUM)
        return nullptr;
    return t;
}

static u32 dirblock_csum(inode* dir, const char* data, u32 size) {
    return crc32c(EXT4_I(dir)->i_csum_seed, data, size);
}

bool ext4_dirblock_csum_verify(inode* dir, buffer_head* bh) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return true;
    ext4_dirent_tail* t = ext4_dirblock_tail_locate(dir, bh->b_bytes);
    if (!t) {
        ext4_warning_inode(dir, "No space for directory leaf checksum. Please run e2fsck -D.");
        return false;
    }
    return t->det_checksum.get() == dirblock_csum(dir, bh->b_bytes, (u32)((char*)t - bh->b_bytes));
}

static dx_countlimit* ext4_dx_countlimit_locate(inode* dir, ext4_dirent* de, int* offset) {
    u32 bs = (u32)dir->i_sb->s_blocksize;
    u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
    int count_offset;
    if (rlen == bs) {
        count_offset = 8;
    } else if (rlen == 12) {
        auto* dot2 = (ext4_dirent*)((char*)de + 12);
        if (ext4_dirent_len_decode(dot2->rec_len.get(), bs) != bs - 12) return nullptr;
        auto* root = (dx_root_info*)((char*)dot2 + 12);
        if (root->reserved_zero.get() || root->info_length != sizeof(dx_root_info)) return nullptr;
        count_offset = 32;
    } else {
        return nullptr;
    }
    if (offset) *offset = count_offset;
    return (dx_countlimit*)((char*)de + count_offset);
}

static u32 ext4_dx_node_checksum(inode* dir, ext4_dirent* de, int count_offset, int count, dx_tail* t) {
    static const u8 zero[4] = {0, 0, 0, 0};
    u32 c = crc32c(EXT4_I(dir)->i_csum_seed, de, (size_t)count_offset + (size_t)count * sizeof(dx_index_entry));
    c = crc32c(c, &t->dt_reserved, 4);
    return crc32c(c, zero, 4);
}

bool ext4_dx_csum_verify(inode* dir, ext4_dirent* de) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return true;
    int count_offset;
    dx_countlimit* c = ext4_dx_countlimit_locate(dir, de, &count_offset);
    if (!c) {
        ext4_error_inode(dir, 0, EUCLEAN, "dir seems corrupt?  Run e2fsck -D.");
        return false;
    }
    u32 limit = c->limit.get(), count = c->count.get();
    if (count_offset + limit * sizeof(dx_index_entry) > dir->i_sb->s_blocksize - sizeof(dx_tail)) {
        ext4_warning_inode(dir, "No space for directory leaf checksum. Please run e2fsck -D.");
        return false;
    }
    auto* t = (dx_tail*)((dx_index_entry*)c + limit);
    return t->dt_checksum.get() == ext4_dx_node_checksum(dir, de, count_offset, (int)count, t);
}

static bool is_dx_dir(inode* dir) {
    return ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && ext4_test_inode_flag(dir, EXT4_INDEX_FL);
}

buffer_head* ext4_dirblock_read(inode* dir, u32 block, ext4_dirblock_kind kind, const char* function,
                                unsigned line) {
    if ((u64)block >= ((u64)dir->i_size >> dir->i_sb->s_blocksize_bits)) {
        ext4_report_inode_error(dir, function, line, block, EUCLEAN,
                                "Attempting to read directory block (%u) that is past i_size (%llu)", block,
                                (unsigned long long)dir->i_size);
        return (buffer_head*)ERR_PTR(-EUCLEAN);
    }
    buffer_head* bh = ext4_inode_block_read(nullptr, dir, block, 0);
    if (IS_ERR(bh)) {
        ext4_report_inode_warning(dir, function, line, "inode #%llu: lblock %lu: comm %s: error %pe reading directory block",
                                  (unsigned long long)dir->i_number, (unsigned long)block, current->comm, bh);
        return bh;
    }
    if (!bh) {
        if (kind == INDEX || kind == DIRENT_HTREE || block == 0) {
            ext4_report_inode_error(dir, function, line, block, EUCLEAN, "Directory hole found for htree %s block %u",
                                    kind == INDEX ? "index" : "leaf", block);
            return (buffer_head*)ERR_PTR(-EUCLEAN);
        }
        return nullptr;
    }
    auto* de = (ext4_dirent*)bh->b_bytes;
    bool is_index = is_dx_dir(dir) &&
                    (block == 0 || ext4_dirent_len_decode(de->rec_len.get(), (u32)dir->i_sb->s_blocksize) ==
                                       dir->i_sb->s_blocksize);
    if (!is_index && kind == INDEX) {
        ext4_report_inode_error(dir, function, line, block, EUCLEAN, "directory leaf block found instead of index block");
        __brelse(bh);
        return (buffer_head*)ERR_PTR(-EUCLEAN);
    }
    if (!ext4_has_metadata_csum(dir->i_sb) || buffer_verified(bh)) return bh;
    if (is_index) {
        if (kind != INDEX) return bh;
        if (ext4_dx_csum_verify(dir, de)) {
            set_buffer_verified(bh);
            return bh;
        }
        ext4_report_inode_error(dir, function, line, block, EBADMSG, "Directory index failed checksum");
        __brelse(bh);
        return (buffer_head*)ERR_PTR(-EBADMSG);
    }
    if (ext4_dirblock_csum_verify(dir, bh)) {
        set_buffer_verified(bh);
        return bh;
    }
    ext4_report_inode_error(dir, function, line, block, EBADMSG, "Directory block failed checksum");
    __brelse(bh);
    return (buffer_head*)ERR_PTR(-EBADMSG);
}

// ---- entry checks ----

int ext4_dirent_validate(const char* function, unsigned line, inode* dir, file* f, ext4_dirent* de,
                         buffer_head* bh, char* buf, u32 size, u32 offset) {
    const char* error_msg = nullptr;
    u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), (u32)dir->i_sb->s_blocksize);
    u32 next_offset = (u32)((char*)de - buf) + rlen;
    bool fake = (de->name_len == 1 && de->name[0] == '.') ||
                (de->name_len == 2 && de->name[0] == '.' && de->name[1] == '.') ||
                de->file_type == EXT4_FT_DIR_CSUM;
    if (rlen < ext4_dirent_min_len(1)) error_msg = "rec_len is smaller than minimal";
    else if (rlen % 4) error_msg = "rec_len % 4 != 0";
    else if (rlen < ext4_dirent_min_len(de->name_len)) error_msg = "rec_len is too small for name_len";
    else if (next_offset > size) error_msg = "directory entry overrun";
    else if (next_offset > size - ext4_dirent_min_len(1) && next_offset != size)
        error_msg = "directory entry too close to block end";
    else if (de->inode.get() > EXT4_SB(dir->i_sb)->s_es->s_inodes_count.get()) error_msg = "inode out of bounds";
    else if (next_offset == size && de->name_len == 1 && de->name[0] == '.')
        error_msg = "'.' directory cannot be the last in data block";
    if (!error_msg) return 0;
    if (f)
        ext4_report_file_error(f, function, line, bh ? bh->b_blocknr : 0,
                               "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d",
                               error_msg, offset, de->inode.get(), (int)rlen, (int)size, fake);
    else
        ext4_report_inode_error(dir, function, line, bh ? bh->b_blocknr : 0, EUCLEAN,
                                "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d",
                                error_msg, offset, de->inode.get(), (int)rlen, (int)size, fake);
    return 1;
}

int ext4_check_all_de(inode* dir, buffer_head* bh, char* buf, u32 size) {
    char* top = buf + size;
    auto* de = (ext4_dirent*)buf;
    while ((char*)de < top) {
        if (ext4_dirent_validate("ext4_check_all_de", __LINE__, dir, nullptr, de, bh, buf, size,
                                 (u32)((char*)de - buf)))
            return -EUCLEAN;
        de = ext4_dirent_next(de, (u32)dir->i_sb->s_blocksize);
    }
    return (char*)de == top ? 0 : -EUCLEAN;
}

// ---- searching ----

static bool ext4_dirent_name_equal(const ext4_lookup_name* fname, const ext4_dirent* de) {
    return de->inode.get() && fname->len == de->name_len && !memcmp(fname->name, de->name, fname->len);
}

static int ext4_search_dir(buffer_head* bh, char* search_buf, u32 buf_size, inode* dir, ext4_lookup_name* fname,
                           u32 offset, ext4_dirent** res_dir) {
    auto* de = (ext4_dirent*)search_buf;
    char* dlimit = search_buf + buf_size;
    u32 bs = (u32)dir->i_sb->s_blocksize;
    while ((char*)de < dlimit - 9) {
        if ((char*)de + 8 + de->name_len <= dlimit && ext4_dirent_name_equal(fname, de)) {
            if (ext4_check_dir_entry(dir, nullptr, de, bh, search_buf, buf_size, offset)) return -EUCLEAN;
            *res_dir = de;
            return 1;
        }
        u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
        if ((int)rlen <= 0) return -EUCLEAN;
        offset += rlen;
        de = (ext4_dirent*)((char*)de + rlen);
    }
    return 0;
}

static u32 ext4_dx_root_limit(inode* dir, u32 infosize) {
    u32 entry_space = (u32)dir->i_sb->s_blocksize - 24 - infosize;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_index_entry);
}

static u32 ext4_dx_node_limit(inode* dir) {
    u32 entry_space = (u32)dir->i_sb->s_blocksize - 8;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_index_entry);
}

static int ext4_dir_max_index_depth(super_block* sb) {
    return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR) ? EXT4_HTREE_LEVEL : EXT4_HTREE_LEVEL_COMPAT;
}

static dx_countlimit* dx_head(dx_index_entry* e) { return (dx_countlimit*)e; }
static u32 dx_get_block(dx_index_entry* e) { return e->block.get() & 0x0FFFFFFF; }
static u32 dx_get_hash(dx_index_entry* e) { return e->hash.get(); }

static void ext4_dx_path_release(dx_level* frames) {
    for (int k = 0; k < EXT4_HTREE_LEVEL; k++) {
        if (frames[k].bh) __brelse(frames[k].bh);
        frames[k].bh = nullptr;
    }
}

static bool dir_stores_hashes(inode* dir) {
    return ext4_test_inode_flag(dir, EXT4_ENCRYPT_FL) && ext4_test_inode_flag(dir, EXT4_CASEFOLD_FL);
}

// Descends the index to the leaf that may hold the hash; the deepest level.
static dx_level* dx_probe(ext4_lookup_name* fname, inode* dir, ext4_hash_info* hinfo, dx_level* frame_in) {
    dx_level* frame = frame_in;
    dx_level* ret_err = (dx_level*)ERR_PTR(ERR_BAD_DX_DIR);
    u32 blocks[EXT4_HTREE_LEVEL];
    frame->bh = ext4_dirblock_read(dir, 0, INDEX, __func__, __LINE__);
    if (IS_ERR(frame->bh)) {
        dx_level* e = (dx_level*)frame->bh;
        frame->bh = nullptr;
        return e;
    }
    auto* root_info = (dx_root_info*)(frame->bh->b_bytes + 24);
    u8 hv = root_info->hash_version;
    dx_index_entry* entries;
    u32 level, indirect;
    if (hv != DX_HASH_TEA && hv != DX_HASH_HALF_MD4 && hv != DX_HASH_LEGACY && hv != DX_HASH_SIPHASH) {
        ext4_error_inode(dir, 0, EUCLEAN, "Unrecognised inode hash code %u", hv);
        goto fail;
    }
    if (dir_stores_hashes(dir) && hv != DX_HASH_SIPHASH) {
        ext4_error_inode(dir, 0, EUCLEAN, "Hash in dirent, but hash is not SIPHASH");
        goto fail;
    }
    if (!dir_stores_hashes(dir) && hv == DX_HASH_SIPHASH) {
        ext4_error_inode(dir, 0, EUCLEAN, "Hash code is SIPHASH, but hash not in dirent");
        goto fail;
    }
    if (fname) hinfo = &fname->hinfo;
    hinfo->hash_version = hv;
    if (hinfo->hash_version <= DX_HASH_TEA) hinfo->hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
    hinfo->seed = EXT4_SB(dir->i_sb)->s_hash_seed;
    if (fname && fname->name && !dir_stores_hashes(dir)) {
        int err = __ext4fs_dirhash(dir, (const char*)fname->name, (int)fname->len, hinfo);
        if (err < 0) {
            ret_err = (dx_level*)ERR_PTR(err);
            goto fail;
        }
    }
    if (root_info->unused_flags & 1) {
        ext4_error_inode(dir, 0, EUCLEAN, "Unimplemented hash flags: %#06x", root_info->unused_flags);
        goto fail;
    }
    indirect = root_info->indirect_levels;
    if (indirect >= (u32)ext4_dir_max_index_depth(dir->i_sb)) {
        ext4_warning(dir->i_sb, "Directory (ino: %llu) htree depth %#06x exceedsupported value",
                     (unsigned long long)dir->i_number, ext4_dir_max_index_depth(dir->i_sb));
        if (ext4_dir_max_index_depth(dir->i_sb) < EXT4_HTREE_LEVEL)
            ext4_warning(dir->i_sb, "Enable large directory feature to access it");
        goto fail;
    }
    entries = (dx_index_entry*)((char*)root_info + root_info->info_length);
    if (dx_head(entries)->limit.get() != ext4_dx_root_limit(dir, root_info->info_length)) {
        ext4_error_inode(dir, 0, EUCLEAN, "dx entry: limit %u != root limit %u", dx_head(entries)->limit.get(),
                         ext4_dx_root_limit(dir, root_info->info_length));
        goto fail;
    }
    blocks[0] = 0;
    level = 0;
    for (;;) {
        u32 count = dx_head(entries)->count.get();
        if (!count || count > dx_head(entries)->limit.get()) {
            ext4_error_inode(dir, 0, EUCLEAN, "dx entry: count %u beyond limit %u", count,
                             dx_head(entries)->limit.get());
            goto fail;
        }
        dx_index_entry* p = entries + 1;
        dx_index_entry* q = entries + count - 1;
        while (p <= q) {
            dx_index_entry* m = p + (q - p) / 2;
            if (dx_get_hash(m) > hinfo->hash) q = m - 1;
            else p = m + 1;
        }
        dx_index_entry* at = p - 1;
        frame->entries = entries;
        frame->at = at;
        u32 block = dx_get_block(at);
        for (u32 k = 0; k <= level; k++) {
            if (blocks[k] == block) {
                ext4_error_inode(dir, 0, EUCLEAN, "dx entry: tree cycle block %u points back to block %u",
                                 blocks[level], block);
                goto fail;
            }
        }
        if (++level > indirect) return frame;
        blocks[level] = block;
        frame++;
        frame->bh = ext4_dirblock_read(dir, block, INDEX, __func__, __LINE__);
        if (IS_ERR(frame->bh)) {
            ret_err = (dx_level*)frame->bh;
            frame->bh = nullptr;
            goto fail;
        }
        entries = (dx_index_entry*)(frame->bh->b_bytes + 8);
        if (dx_head(entries)->limit.get() != ext4_dx_node_limit(dir)) {
            ext4_error_inode(dir, 0, EUCLEAN, "dx entry: limit %u != node limit %u", dx_head(entries)->limit.get(),
                             ext4_dx_node_limit(dir));
            ret_err = (dx_level*)ERR_PTR(ERR_BAD_DX_DIR);
            goto fail;
        }
    }
fail:
    ext4_dx_path_release(frame_in);
    if (ret_err == (dx_level*)ERR_PTR(ERR_BAD_DX_DIR))
        ext4_warning_inode(dir, "Corrupt directory, running e2fsck is recommended");
    return ret_err;
}

static int ext4_htree_next_block(inode* dir, u32 hash, dx_level* frame, dx_level* frames, u32* start_hash) {
    dx_level* p = frame;
    int num_frames = 0;
    for (;;) {
        p->at++;
        if (p->at < p->entries + dx_head(p->entries)->count.get()) break;
        if (p == frames) return 0;
        num_frames++;
        p--;
    }
    u32 bhash = dx_get_hash(p->at);
    if (start_hash) *start_hash = bhash;
    if ((hash & 1) == 0 && (bhash & ~1u) != hash) return 0;
    while (num_frames--) {
        buffer_head* bh = ext4_dirblock_read(dir, dx_get_block(p->at), INDEX, __func__, __LINE__);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        p++;
        __brelse(p->bh);
        p->bh = bh;
        p->at = p->entries = (dx_index_entry*)(bh->b_bytes + 8);
    }
    return 1;
}

static buffer_head* ext4_dx_find_entry(inode* dir, ext4_lookup_name* fname, ext4_dirent** res_dir) {
    dx_level frames[EXT4_HTREE_LEVEL] = {};
    dx_level* frame = dx_probe(fname, dir, nullptr, frames);
    if (IS_ERR(frame)) return (buffer_head*)frame;
    buffer_head* bh;
    u32 bs = (u32)dir->i_sb->s_blocksize;
    for (;;) {
        u32 block = dx_get_block(frame->at);
        bh = ext4_dirblock_read(dir, block, DIRENT_HTREE, __func__, __LINE__);
        if (IS_ERR(bh)) goto out;
        int r = ext4_search_dir(bh, bh->b_bytes, bs, dir, fname, block << dir->i_sb->s_blocksize_bits, res_dir);
        if (r == 1) goto out;
        __brelse(bh);
        if (r == -1 || r < 0) {
            bh = (buffer_head*)ERR_PTR(ERR_BAD_DX_DIR);
            goto out;
        }
        r = ext4_htree_next_block(dir, fname->hinfo.hash, frame, frames, nullptr);
        if (r < 0) {
            ext4_warning_inode(dir, "error %d reading directory index block", r);
            bh = (buffer_head*)ERR_PTR(r);
            goto out;
        }
        if (r == 0) {
            bh = nullptr;
            goto out;
        }
    }
out:
    ext4_dx_path_release(frames);
    return bh;
}

#define NAMEI_RA_SIZE 8

buffer_head* __ext4_find_entry(inode* dir, ext4_lookup_name* fname, ext4_dirent** res_dir, int* has_inline) {
    super_block* sb = dir->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    buffer_head* bh_use[NAMEI_RA_SIZE];
    buffer_head* ret = nullptr;
    u32 ra_max = 0, ra_ptr = 0;
    u32 start, block, nblocks;
    *res_dir = nullptr;
    if (has_inline) *has_inline = 0;
    if (fname->len > EXT4_NAME_LEN) return nullptr;
    if (ext4_inline_data_present(dir)) {
        if (has_inline) *has_inline = 1;
        return (buffer_head*)ERR_PTR(-EOPNOTSUPP);
    }
    if (fname->len <= 2 && fname->name[0] == '.' && (fname->len == 1 || fname->name[1] == '.')) {
        start = 0;
        nblocks = 1;
        goto restart;
    }
    if (is_dx_dir(dir)) {
        ret = ext4_dx_find_entry(dir, fname, res_dir);
        if (ret != (buffer_head*)ERR_PTR(ERR_BAD_DX_DIR)) return ret;
        ret = nullptr;
    }
    nblocks = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
    if (!nblocks) return nullptr;
    start = EXT4_I(dir)->i_dir_start_lookup;
    if (start >= nblocks) start = 0;
restart:
    block = start;
    do {
        if (ra_ptr >= ra_max) {
            u32 b = block;
            ra_ptr = 0;
            u32 n = block < start ? start - block : nblocks - block;
            if (n > NAMEI_RA_SIZE) n = NAMEI_RA_SIZE;
            int err = ext4_block_read_batch(dir, b, n, false, bh_use);
            if (err) {
                ret = (buffer_head*)ERR_PTR(err);
                ra_max = 0;
                goto cleanup;
            }
            ra_max = n;
        }
        buffer_head* bh = bh_use[ra_ptr++];
        if (bh) {
            __wait_on_buffer(bh);
            if (!(bh->b_state & BS_UPTODATE)) {
                ext4_error_inode(dir, block, EIO, "reading directory lblock %lu", (unsigned long)block);
                __brelse(bh);
                ret = (buffer_head*)ERR_PTR(-EIO);
                goto cleanup;
            }
            bool index_block = is_dx_dir(dir) &&
                               (block == 0 || (((ext4_dirent*)bh->b_bytes)->inode.get() == 0 &&
                                               ext4_dirent_len_decode(((ext4_dirent*)bh->b_bytes)->rec_len.get(), bs) == bs));
            if (!buffer_verified(bh) && !index_block && !ext4_dirblock_csum_verify(dir, bh)) {
                ext4_error_inode(dir, block, EBADMSG, "checksumming directory block %lu", (unsigned long)block);
                __brelse(bh);
                ret = (buffer_head*)ERR_PTR(-EBADMSG);
                goto cleanup;
            }
            if (!index_block) set_buffer_verified(bh);
            int r = ext4_search_dir(bh, bh->b_bytes, bs, dir, fname, block << sb->s_blocksize_bits, res_dir);
            if (r == 1) {
                EXT4_I(dir)->i_dir_start_lookup = block;
                ret = bh;
                goto cleanup;
            }
            __brelse(bh);
            if (r < 0) {
                ret = (buffer_head*)ERR_PTR(r);
                goto cleanup;
            }
        }
        if (++block >= nblocks) block = 0;
    } while (block != start);
    block = nblocks;
    nblocks = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
    if (block < nblocks) {
        start = 0;
        goto restart;
    }
cleanup:
    for (; ra_ptr < ra_max; ra_ptr++)
        if (bh_use[ra_ptr]) __brelse(bh_use[ra_ptr]);
    return ret;
}

buffer_head* ext4_dir_find_name(inode* dir, const char* name, u32 len, ext4_dirent** res_dir, int* has_inline) {
    ext4_lookup_name fname = {};
    fname.name = (const unsigned char*)name;
    fname.len = len;
    return __ext4_find_entry(dir, &fname, res_dir, has_inline);
}

// ---- operations ----

static bool ext4_valid_inum(super_block* sb, u32 ino) {
    return ino == EXT4_ROOT_INO || (ino >= EXT4_SB(sb)->s_first_ino && ino <= EXT4_SB(sb)->s_es->s_inodes_count.get());
}

dentry* ext4_lookup(inode* dir, dentry* d, unsigned flags) {
    (void)flags;
    if (d->d_qname.len > EXT4_NAME_LEN) return (dentry*)ERR_PTR(-ENAMETOOLONG);
    ext4_lookup_name fname = {};
    fname.name = d->d_qname.name;
    fname.len = d->d_qname.len;
    ext4_dirent* de;
    buffer_head* bh = __ext4_find_entry(dir, &fname, &de, nullptr);
    if (IS_ERR(bh)) return (dentry*)bh;
    inode* i = nullptr;
    if (bh) {
        u32 ino = de->inode.get();
        __brelse(bh);
        if (!ext4_valid_inum(dir->i_sb, ino)) {
            ext4_error_inode(dir, 0, EUCLEAN, "bad inode number: %u", ino);
            return (dentry*)ERR_PTR(-EUCLEAN);
        }
        if (ino == dir->i_number) {
            ext4_error_inode(dir, 0, EUCLEAN, "'%.*s' linked to parent dir", (int)d->d_qname.len, d->d_qname.name);
            return (dentry*)ERR_PTR(-EUCLEAN);
        }
        i = ext4_iget(dir->i_sb, ino, 0);
        if (i == (inode*)ERR_PTR(-ESTALE)) {
            ext4_error_inode(dir, 0, EUCLEAN, "deleted inode referenced: %u", ino);
            return (dentry*)ERR_PTR(-EUCLEAN);
        }
        if (!IS_ERR(i) && ext4_test_inode_flag(dir, EXT4_ENCRYPT_FL) && (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))) {
            ext4_warning(i->i_sb, "Inconsistent encryption contexts: %llu/%llu", (unsigned long long)dir->i_number,
                         (unsigned long long)i->i_number);
            iput(i);
            return (dentry*)ERR_PTR(-EPERM);
        }
    }
    return d_splice_alias(i, d);
}

dentry* ext4_get_parent(dentry* child) {
    inode* dir = d_inode(child);
    ext4_dirent* de;
    buffer_head* bh = ext4_dir_find_name(dir, "..", 2, &de, nullptr);
    if (IS_ERR(bh)) return (dentry*)bh;
    if (!bh) return (dentry*)ERR_PTR(-ENOENT);
    u32 ino = de->inode.get();
    __brelse(bh);
    if (!ext4_valid_inum(dir->i_sb, ino)) {
        ext4_error_inode(dir, 0, EUCLEAN, "bad parent inode number: %u", ino);
        return (dentry*)ERR_PTR(-EUCLEAN);
    }
    return d_obtain_alias(ext4_iget(dir->i_sb, ino, 0));
}

// ---- names in hash order, for directory reading ----

static int htree_dirblock_to_tree(file* dir_file, inode* dir, u32 block, ext4_hash_info* hinfo, u32 start_hash,
                                  u32 start_minor_hash) {
    buffer_head* bh = ext4_dirblock_read(dir, block, DIRENT_HTREE, __func__, __LINE__);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (ext4_test_inode_flag(dir, EXT4_ENCRYPT_FL)) {
        __brelse(bh);
        return -EOPNOTSUPP;
    }
    u32 bs = (u32)dir->i_sb->s_blocksize;
    auto* de = (ext4_dirent*)bh->b_bytes;
    char* top = bh->b_bytes + bs - ext4_dirent_min_len(0);
    int count = 0;
    for (; (char*)de < top; de = ext4_dirent_next(de, bs)) {
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_bytes, bs,
                                 (block << dir->i_sb->s_blocksize_bits) + (u32)((char*)de - bh->b_bytes)))
            break;
        int err = __ext4fs_dirhash(dir, de->name, de->name_len, hinfo);
        if (err < 0) {
            count = err;
            break;
        }
        if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
            continue;
        if (!de->inode.get()) continue;
        err = ext4_htree_store_name(dir_file, hinfo->hash, hinfo->minor_hash, de, de->name, de->name_len);
        if (err) {
            count = err;
            break;
        }
        count++;
    }
    __brelse(bh);
    return count;
}

int ext4_htree_gather_names(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash) {
    inode* dir = dir_file->inode;
    ext4_hash_info hinfo = {};
    int count = 0;
    if (!ext4_test_inode_flag(dir, EXT4_INDEX_FL)) {
        hinfo.hash_version = dir_stores_hashes(dir) ? DX_HASH_SIPHASH : EXT4_SB(dir->i_sb)->s_def_hash_version;
        if (hinfo.hash_version <= DX_HASH_TEA) hinfo.hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
        hinfo.seed = EXT4_SB(dir->i_sb)->s_hash_seed;
        count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0u;
        return count;
    }
    hinfo.hash = start_hash;
    hinfo.minor_hash = 0;
    dx_level frames[EXT4_HTREE_LEVEL] = {};
    dx_level* frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (IS_ERR(frame)) return (int)PTR_ERR(frame);
    if (!start_hash && !start_minor_hash) {
        auto* de = (ext4_dirent*)frames[0].bh->b_bytes;
        int err = ext4_htree_store_name(dir_file, 0, 0, de, de->name, de->name_len);
        if (err) {
            count = err;
            goto out;
        }
        count++;
    }
    if (start_hash < 2 || (start_hash == 2 && !start_minor_hash)) {
        auto* de = (ext4_dirent*)frames[0].bh->b_bytes;
        de = ext4_dirent_next(de, (u32)dir->i_sb->s_blocksize);
        int err = ext4_htree_store_name(dir_file, 2, 0, de, de->name, de->name_len);
        if (err) {
            count = err;
            goto out;
        }
        count++;
    }
    for (;;) {
        if (fatal_signal_pending(current)) {
            count = -ERESTARTSYS;
            goto out;
        }
        u32 block = dx_get_block(frame->at);
        int r = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
        if (r < 0) {
            count = r;
            goto out;
        }
        count += r;
        u32 hashval;
        r = ext4_htree_next_block(dir, 1, frame, frames, &hashval);
        *next_hash = hashval;
        if (r < 0) {
            count = r;
            goto out;
        }
        if (r == 0) {
            *next_hash = ~0u;
            break;
        }
        if (count && (hashval & 1) == 0) break;
    }
out:
    ext4_dx_path_release(frames);
    return count;
}

const inode_ops ext4_dir_inode_ops = {
    .lookup = ext4_lookup,
    .getattr = ext4_file_attributes_get,
};
