// Directory blocks and lookup: reading and verifying leaf and index blocks,
// finding a name through the hashed index or by a linear scan that starts
// at the last hit, the lookup and parent operations, and the walk in hash
// order that directory reading uses.
#include <orvex/bug.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "ext4.h"

// ---- record lengths ----

u32 ext4_dirent_len_decode(u16 v, u32 blocksize) {
    // Record lengths are multiples of 4, so the two low bits of the stored value are free to carry
    // bits 16 and 17 of the length. A stored 5 decodes to 4 | (1 << 16) = 65540. Both 0 and 65535
    // stand for a record over the whole block. With a non-zero block size the result is not 0,
    // which is what lets the walks over a block move forward.
    u32 len = v;
    if (len == 65535 || len == 0) return blocksize;
    return (len & 65532) | ((len & 3) << 16);
}

// The inverse of ext4_dirent_len_decode. Lengths below 65536 are stored as they are, so a full
// 4096-byte record is stored as 4096. A full record of a 65536-byte block becomes 65535 and one of
// a larger block 0. Other long lengths fold their high bits into the low two: 65540 gives 4 | 1 =
// 5. The length must be a multiple of 4, or the folded bits would destroy part of it.
u16 ext4_dirent_len_encode(u32 len, u32 blocksize) {
    if (len < 65536) return (u16)len;
    if (len == blocksize) return blocksize == 65536 ? 65535 : 0;
    return (u16)((len & 65532) | ((len >> 16) & 3));
}

// ---- checksums ----

ext4_dirent_tail* ext4_dirblock_tail_locate(inode* dir, char* data) {
    // The tail poses as an unused directory record at the very end of the block: inode 0, name
    // length 0, its own size as record length and a special file type. Code that knows nothing of
    // checksums therefore steps over it. If one of these fields differs, the block was laid out
    // without room for a checksum and the result is null.
    u32 bs = (u32)dir->i_sb->s_blocksize;
    auto* t = (ext4_dirent_tail*)(data + bs - sizeof(ext4_dirent_tail));
    if (t->det_reserved_zero1.get() || t->det_rec_len.get() != sizeof(ext4_dirent_tail) || t->det_reserved_zero2 ||
        t->det_reserved_ft != EXT4_FT_DIR_CSUM)
        return nullptr;
    return t;
}

// The seed is held per inode, so a block that is valid in one directory does not pass for a block
// of a directory with another seed.
static u32 dirblock_csum(inode* dir, const char* data, u32 size) {
    return crc32c(EXT4_I(dir)->i_csum_seed, data, size);
}

// Without the metadata checksum feature there is nothing to compare and the block passes. With it,
// a block that lacks the tail fails, since its contents cannot be vouched for.
bool ext4_dirblock_csum_verify(inode* dir, buffer_head* bh) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return true;
    ext4_dirent_tail* t = ext4_dirblock_tail_locate(dir, bh->b_bytes);
    if (!t) {
        ext4_warning_inode(dir, "No space for directory leaf checksum. Please run e2fsck -D.");
        return false;
    }
    // The distance from the block's start to the tail is the length covered, so the tail itself,
    // with the stored checksum, stays outside the sum.
    return t->det_checksum.get() == dirblock_csum(dir, bh->b_bytes, (u32)((char*)t - bh->b_bytes));
}

// Finds the limit/count header from the shape of the first records. A lower index block opens with
// one record over the whole block, and its header follows that 8-byte record head. The root opens
// with a 12-byte "." and a ".." that takes the rest; the root information sits at 12 + 12 = 24 and
// the header 8 bytes later, at 32. Another shape is no index block and gives null.
static dx_header* ext4_dx_countlimit_locate(inode* dir, ext4_dirent* de, int* offset) {
    u32 bs = (u32)dir->i_sb->s_blocksize;
    u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
    int count_offset;
    if (rlen == bs) {
        count_offset = 8;
    } else if (rlen == 12) {
        auto* dot2 = (ext4_dirent*)((char*)de + 12);
        if (ext4_dirent_len_decode(dot2->rec_len.get(), bs) != bs - 12) return nullptr;
        auto* root = (dx_root_header*)((char*)dot2 + 12);
        if (root->reserved_zero.get() || root->info_length != sizeof(dx_root_header)) return nullptr;
        count_offset = 32;
    } else {
        return nullptr;
    }
    if (offset) *offset = count_offset;
    return (dx_header*)((char*)de + count_offset);
}

// Sums the block from its start through the entries in use, then the tail's reserved word, then
// four zero bytes in place of the stored checksum. Slots between count and limit are left out. A
// change of the count or of an entry in use therefore needs a new checksum, with the count already
// set when it is computed.
static u32 ext4_dx_node_checksum(inode* dir, ext4_dirent* de, int count_offset, int count, dx_tail* t) {
    static const u8 zero[4] = {0, 0, 0, 0};
    u32 c = crc32c(EXT4_I(dir)->i_csum_seed, de, (size_t)count_offset + (size_t)count * sizeof(dx_index_entry));
    c = crc32c(c, &t->dt_reserved, 4);
    return crc32c(c, zero, 4);
}

bool ext4_dx_csum_verify(inode* dir, ext4_dirent* de) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return true;
    int count_offset;
    dx_header* c = ext4_dx_countlimit_locate(dir, de, &count_offset);
    if (!c) {
        ext4_error_inode(dir, 0, EUCLEAN, "dir seems corrupt?  Run e2fsck -D.");
        return false;
    }
    u32 limit = c->limit.get(), count = c->count.get();
    // The tail is found through the limit, which comes from the disk, so the limit must be bounded
    // before the tail is touched. In a 4096-byte lower block with checksums the limit is 510: 8 +
    // 510 * 8 = 4088, just where the 8-byte tail begins.
    if (count_offset + limit * sizeof(dx_index_entry) > dir->i_sb->s_blocksize - sizeof(dx_tail)) {
        ext4_warning_inode(dir, "No space for directory leaf checksum. Please run e2fsck -D.");
        return false;
    }
    auto* t = (dx_tail*)((dx_index_entry*)c + limit);
    return t->dt_checksum.get() == ext4_dx_node_checksum(dir, de, count_offset, (int)count, t);
}

// The inode flag alone is not enough: on a volume without the index feature the directory is
// treated as a linear one.
static bool is_dx_dir(inode* dir) {
    return ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && ext4_test_inode_flag(dir, EXT4_INDEX_FL);
}

// Gives a referenced buffer the caller must release, an error pointer, or null for a hole. Null is
// possible just for the kinds that tolerate holes and for blocks other than 0, so callers asking
// for INDEX or DIRENT_HTREE need no null check. The function and line arguments name the caller in
// the reports.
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
        // The text names the inode and command itself: a volume warning.
        ext4_report_warning(dir->i_sb, function, line, "inode #%llu: lblock %lu: comm %s: error %pe reading directory block",
                            (unsigned long long)dir->i_number, (unsigned long)block, current->comm, bh);
        return bh;
    }
    if (!bh) {
        // The index points at blocks that were allocated when they were entered, and block 0 holds
        // "." and "..", so a hole at one of these places is damage. Elsewhere in a linear
        // directory a hole is just skipped by the caller.
        if (kind == INDEX || kind == DIRENT_HTREE || block == 0) {
            ext4_report_inode_error(dir, function, line, block, EUCLEAN, "Directory hole found for htree %s block %u",
                                    kind == INDEX ? "index" : "leaf", block);
            return (buffer_head*)ERR_PTR(-EUCLEAN);
        }
        return nullptr;
    }
    auto* de = (ext4_dirent*)bh->b_bytes;
    // The block's role is read from its own contents: block 0 of an indexed directory is the root,
    // and a first record over the whole block marks a lower index block. The role decides which of
    // the two checksum layouts applies below.
    bool is_index = is_dx_dir(dir) &&
                    (block == 0 || ext4_dirent_len_decode(de->rec_len.get(), (u32)dir->i_sb->s_blocksize) ==
                                       dir->i_sb->s_blocksize);
    if (!is_index && kind == INDEX) {
        ext4_report_inode_error(dir, function, line, block, EUCLEAN, "directory leaf block found instead of index block");
        __brelse(bh);
        return (buffer_head*)ERR_PTR(-EUCLEAN);
    }
    // The verified bit stays with the buffer, so the checksum is computed once while the block is
    // cached and not on each lookup.
    if (!ext4_has_metadata_csum(dir->i_sb) || buffer_verified(bh)) return bh;
    if (is_index) {
        // An index block read under another kind would fail the leaf check, as its checksum lies
        // elsewhere. It is handed back without being marked verified, so a later read as INDEX
        // still checks it.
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
    // Returns 1 for a bad entry and 0 for a good one, not an error code; callers turn it into
    // -EUCLEAN or stop their walk. The size is that of the buffer searched, while the record
    // length is decoded with the block size. The offset and the "fake" value serve just the
    // report.
    const char* error_msg = nullptr;
    u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), (u32)dir->i_sb->s_blocksize);
    u32 next_offset = (u32)((char*)de - buf) + rlen;
    bool fake = (de->name_len == 1 && de->name[0] == '.') ||
                (de->name_len == 2 && de->name[0] == '.' && de->name[1] == '.') ||
                de->file_type == EXT4_FT_DIR_CSUM;
    // The tests run from the record's own length outward, and the first that fails names the
    // error. An entry must end at the buffer's end or leave room for one more minimal record. With
    // a size of 4096 an entry ending at 4084 is accepted, as 12 bytes remain (the place of a
    // checksum tail), while one ending at 4088 is refused. A "." that reaches the end is refused
    // because ".." has to follow it.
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

// Checks each record of a buffer from its first to its last and demands that the walk ends exactly
// at the top. Each record is validated before its length is used to find the next, so a damaged
// length is not followed.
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
    // Removing the first entry of a block leaves a record with inode 0 in place, so the inode test
    // keeps unused records from matching. The name is compared byte for byte, without case
    // folding.
    return de->inode.get() && fname->len == de->name_len && !memcmp(fname->name, de->name, fname->len);
}

static int ext4_search_dir(buffer_head* bh, char* search_buf, u32 buf_size, inode* dir, ext4_lookup_name* fname,
                           u32 offset, ext4_dirent** res_dir) {
    // Results are 1 for a hit with *res_dir set, 0 for no match and -EUCLEAN for a damaged record.
    // The entry found points into the buffer, so it may be used just as long as the caller holds
    // the block.
    auto* de = (ext4_dirent*)search_buf;
    char* dlimit = search_buf + buf_size;
    u32 bs = (u32)dir->i_sb->s_blocksize;
    while ((char*)de < dlimit - 9) {
        // The name's end is tested against the buffer before the name is compared, because records
        // that do not match are not validated. The full check runs on the matching entry alone,
        // which keeps the scan cheap yet stops a damaged entry from being returned.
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

// The root loses 24 bytes to "." and ".." and infosize bytes to its information. For a 4096-byte
// block with 8 bytes of information and an 8-byte tail that leaves 4056 / 8 = 507 slots, or 508
// without checksums. dx_probe demands exactly this number, so the figure is part of the disk
// format.
static u32 ext4_dx_root_limit(inode* dir, u32 infosize) {
    u32 entry_space = (u32)dir->i_sb->s_blocksize - 24 - infosize;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_index_entry);
}

// A lower index block loses just the 8-byte head of its covering record: (4096 - 8 - 8) / 8 = 510
// slots with checksums and 511 without.
static u32 ext4_dx_node_limit(inode* dir) {
    u32 entry_space = (u32)dir->i_sb->s_blocksize - 8;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_index_entry);
}

static int ext4_dir_max_index_depth(super_block* sb) {
    return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR) ? EXT4_HTREE_LEVEL : EXT4_HTREE_LEVEL_COMPAT;
}

// The limit and count occupy the hash field of slot 0, whose block field is still a real pointer.
// Slot 0 thus has no hash of its own and covers everything below the hash of slot 1. The count
// includes slot 0, so a usable index block has a count of at least 1.
static dx_header* dx_head(dx_index_entry* e) { return (dx_header*)e; }
// The top four bits of the stored word are not part of the block number and are masked off.
static u32 dx_get_block(dx_index_entry* e) { return e->block.get() & 0x0FFFFFFF; }
static u32 dx_get_hash(dx_index_entry* e) { return e->hash.get(); }

// Goes over the full array whatever depth was reached, so callers must start with zeroed levels.
// Clearing the pointers makes a second call harmless.
static void ext4_dx_path_release(dx_level* frames) {
    for (int k = 0; k < EXT4_HTREE_LEVEL; k++) {
        if (frames[k].bh) __brelse(frames[k].bh);
        frames[k].bh = nullptr;
    }
}

// In a directory that is both encrypted and casefolded the hash is kept with the entry and is not
// computed from the name. That is why the hash version must be SIPHASH exactly for these
// directories.
static bool dir_stores_hashes(inode* dir) {
    return ext4_test_inode_flag(dir, EXT4_ENCRYPT_FL) && ext4_test_inode_flag(dir, EXT4_CASEFOLD_FL);
}

// Descends the index to the leaf that may hold the hash; the deepest level.
static dx_level* dx_probe(ext4_lookup_name* fname, inode* dir, ext4_hash_info* hinfo, dx_level* frame_in) {
    // On success each level from frame_in down to the returned one holds a buffer reference, which
    // the caller drops with ext4_dx_path_release. On failure the references are already gone.
    // ERR_BAD_DX_DIR is kept apart from ordinary errors: it tells the caller that the index is
    // unusable and a linear scan may still work.
    dx_level* frame = frame_in;
    dx_level* ret_err = (dx_level*)ERR_PTR(ERR_BAD_DX_DIR);
    u32 blocks[EXT4_HTREE_LEVEL];
    frame->bh = ext4_dirblock_read(dir, 0, INDEX, __func__, __LINE__);
    if (IS_ERR(frame->bh)) {
        dx_level* e = (dx_level*)frame->bh;
        frame->bh = nullptr;
        return e;
    }
    auto* root_info = (dx_root_header*)(frame->bh->b_bytes + 24);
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
    // With a name, the hash is left in the name's own hinfo, where the callers read it after the
    // descent to follow collisions or to split a leaf. Without a name the caller has already put
    // the wanted hash in hinfo.
    if (fname) hinfo = &fname->hinfo;
    hinfo->hash_version = hv;
    // The disk names the hash family, and the volume's setting shifts it to the variant for
    // unsigned characters. make_indexed_dir and ext4_htree_gather_names repeat this step; if they
    // differed, names would be filed under hashes that a lookup does not compute.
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
    // This bound also protects memory: the level array and the list of visited blocks have
    // EXT4_HTREE_LEVEL places, and the descent below uses indirect + 1 of them.
    if (indirect >= (u32)ext4_dir_max_index_depth(dir->i_sb)) {
        ext4_warning(dir->i_sb, "Directory (ino: %llu) htree depth %#06x exceedsupported value",
                     (unsigned long long)dir->i_number, ext4_dir_max_index_depth(dir->i_sb));
        if (ext4_dir_max_index_depth(dir->i_sb) < EXT4_HTREE_LEVEL)
            ext4_warning(dir->i_sb, "Enable large directory feature to access it");
        goto fail;
    }
    entries = (dx_index_entry*)((char*)root_info + root_info->info_length);
    // A limit that differs from the computed one means damage or another layout. Once it matches,
    // a count no greater than the limit is known to stay inside the block.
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
        // Searches for the last entry whose hash is not above the wanted one, leaving out slot 0,
        // which has no hash. With 10, 20 and 30 in slots 1 to 3 and a wanted 25, p ends on slot 3
        // and the result is slot 2. With a wanted 5, p stays on slot 1 and the result is slot 0.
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
        // A pointer to a block already on the path would make the descent use one block at two
        // levels. The leaf's number goes through the same test before it is returned.
        for (u32 k = 0; k <= level; k++) {
            if (blocks[k] == block) {
                ext4_error_inode(dir, 0, EUCLEAN, "dx entry: tree cycle block %u points back to block %u",
                                 blocks[level], block);
                goto fail;
            }
        }
        // The level now counts the index blocks passed. With no indirect levels the root's pointer
        // already names a leaf, so 1 > 0 ends the descent; with one, a single lower index block is
        // read first.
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

// Advances the path to the next leaf: 1 when there is one to read, 0 when the search is over, or a
// negative error. It climbs from the deepest level until a level has another entry, counting the
// levels it left, and then refills those from their first slot.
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
    // A hash proper has bit 0 clear. When a split cuts through names of equal hash, the new leaf's
    // index key has the bit set. For hash 0x1000 a next key of 0x1001 means more of the same hash
    // follow, while 0x1002 ends the search. A caller that wants each leaf in turn passes an odd
    // hash, which switches the test off.
    if ((hash & 1) == 0 && (bhash & ~1u) != hash) return 0;
    while (num_frames--) {
        // The new block is read before the old buffer of that level is let go. If the read fails,
        // the path still holds valid references for the caller to release.
        buffer_head* bh = ext4_dirblock_read(dir, dx_get_block(p->at), INDEX, __func__, __LINE__);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        p++;
        __brelse(p->bh);
        p->bh = bh;
        p->at = p->entries = (dx_index_entry*)(bh->b_bytes + 8);
    }
    return 1;
}

// Gives the leaf's buffer with *res_dir inside it, null when the name is absent, or an error
// pointer. The path is released on each way out, while the leaf found stays referenced for the
// caller.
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
        // A damaged leaf is reported as a bad index and not as a plain error, so that
        // __ext4_find_entry goes on with its linear scan.
        if (r == -1 || r < 0) {
            bh = (buffer_head*)ERR_PTR(ERR_BAD_DX_DIR);
            goto out;
        }
        // dx_probe has left the name's hash in fname->hinfo. It is even, so the search goes on
        // just while the next leaf continues the same hash.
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
    // A window of buffers whose reads are started together. ra_ptr is the next one to use and
    // ra_max the number in the window; those between them still hold references that the cleanup
    // has to drop.
    buffer_head* bh_use[NAMEI_RA_SIZE];
    buffer_head* ret = nullptr;
    u32 ra_max = 0, ra_ptr = 0;
    u32 start, block, nblocks;
    *res_dir = nullptr;
    if (has_inline) *has_inline = 0;
    // A name longer than an entry can hold cannot exist, so the answer is "not found" and not an
    // error.
    if (fname->len > EXT4_NAME_LEN) return nullptr;
    if (ext4_inline_data_present(dir)) {
        if (has_inline) *has_inline = 1;
        return ext4_inline_dir_lookup(dir, (const char*)fname->name, fname->len, res_dir);
    }
    // "." and ".." live in block 0 and not in the hashed leaves, so the index cannot find them and
    // the scan starts with that single block.
    if (fname->len <= 2 && fname->name[0] == '.' && (fname->len == 1 || fname->name[1] == '.')) {
        start = 0;
        nblocks = 1;
        goto restart;
    }
    if (is_dx_dir(dir)) {
        ret = ext4_dx_find_entry(dir, fname, res_dir);
        // The index's answer is final, "not found" included, unless the index itself proved
        // unusable. Just then does the linear scan below take over.
        if (ret != (buffer_head*)ERR_PTR(ERR_BAD_DX_DIR)) return ret;
        ret = nullptr;
    }
    nblocks = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
    if (!nblocks) return nullptr;
    // The last hit's block is a hint shared by lookups in this directory. It may be stale, for
    // example after the directory was emptied and shrank, so it is checked against the current
    // size.
    start = EXT4_I(dir)->i_dir_start_lookup;
    if (start >= nblocks) start = 0;
restart:
    block = start;
    do {
        if (ra_ptr >= ra_max) {
            u32 b = block;
            ra_ptr = 0;
            // The batch ends where the scan wraps or finishes, so the window's blocks are
            // consecutive and none is read twice. With 20 blocks and a start at 15 the batches are
            // 15-19, then 0-7, then 8-14.
            u32 n = block < start ? start - block : nblocks - block;
            if (n > NAMEI_RA_SIZE) n = NAMEI_RA_SIZE;
            int err = ext4_block_read_batch(dir, b, n, false, bh_use);
            if (err) {
                ret = (buffer_head*)ERR_PTR(err);
                // With the window marked empty the cleanup leaves the array alone, since this
                // batch did not deliver it.
                ra_max = 0;
                goto cleanup;
            }
            ra_max = n;
        }
        buffer_head* bh = bh_use[ra_ptr++];
        if (bh) {
            // The batch was submitted without waiting. The wait comes here, one block at a time,
            // so the scan can stop at a hit while later reads are still under way.
            __wait_on_buffer(bh);
            if (!(bh->b_state & BS_UPTODATE)) {
                ext4_error_inode(dir, block, EIO, "reading directory lblock %lu", (unsigned long)block);
                __brelse(bh);
                ret = (buffer_head*)ERR_PTR(-EIO);
                goto cleanup;
            }
            // A linear scan of an indexed directory meets index blocks too. Their checksum is in
            // another place, so they are neither tested as leaves nor marked verified. Searching
            // them does no harm, as their index data is hidden under an unused or ".." record.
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
    // The directory may have grown while the scan waited for reads. If it now has more blocks than
    // were scanned, the scan runs again from block 0. This also widens a failed "." or ".."
    // search, which began with one block, to the whole directory.
    nblocks = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
    if (block < nblocks) {
        start = 0;
        goto restart;
    }
cleanup:
    // A hit or an error can leave blocks of the window unused; their references are dropped here.
    // The buffer being returned is already behind ra_ptr and is not touched.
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
    // Inodes below the first ordinary one are reserved, apart from the root, so an entry that
    // names one of them is damage.
    return ino == EXT4_ROOT_INO || (ino >= EXT4_SB(sb)->s_first_ino && ino <= EXT4_SB(sb)->s_es->s_inodes_count.get());
}

// A missing name is not an error: d_splice_alias then gets a null inode and the dentry records the
// absence. A damaged entry gives -EUCLEAN before a wrong inode can reach the dentry cache.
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
        // The number is copied out first because the entry lies in the buffer that the next line
        // releases.
        u32 ino = de->inode.get();
        __brelse(bh);
        if (!ext4_valid_inum(dir->i_sb, ino)) {
            ext4_error_inode(dir, 0, EUCLEAN, "bad inode number: %u", ino);
            return (dentry*)ERR_PTR(-EUCLEAN);
        }
        // A directory entered in itself would make a loop in the tree.
        if (ino == dir->i_number) {
            ext4_error_inode(dir, 0, EUCLEAN, "'%.*s' linked to parent dir", (int)d->d_qname.len, d->d_qname.name);
            return (dentry*)ERR_PTR(-EUCLEAN);
        }
        i = ext4_iget(dir->i_sb, ino, 0);
        // The entry is in use but its inode has been freed, which on a live directory means
        // damage. The plain -ESTALE is therefore replaced by -EUCLEAN and reported.
        if (i == (inode*)ERR_PTR(-ESTALE)) {
            ext4_error_inode(dir, 0, EUCLEAN, "deleted inode referenced: %u", ino);
            return (dentry*)ERR_PTR(-EUCLEAN);
        }
        // Subdirectories and symlinks below an encrypted directory are refused here. The inode
        // reference taken above has to be given back, as no dentry will own it.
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
    // The parent comes from the ".." entry on disk and not from the dentry tree, so this works for
    // a directory whose dentry is not connected to its parent.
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
    // Puts one leaf's names into the reader's hash-ordered store and returns how many were stored,
    // or an error. The read kind treats a hole as damage, so a null buffer cannot come back.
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
        // A damaged entry ends the walk of this block without an error. The names stored before it
        // still count, so a reader sees what could be read.
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_bytes, bs,
                                 (block << dir->i_sb->s_blocksize_bits) + (u32)((char*)de - bh->b_bytes)))
            break;
        int r = ext4_htree_store_entry(dir_file, dir, hinfo, de, start_hash, start_minor_hash);
        if (r < 0) {
            count = r;
            break;
        }
        count += r;
    }
    __brelse(bh);
    return count;
}

// Caches an entry in use whose hash is not below the start pair: 1 when
// stored, 0 when skipped, or an error.
int ext4_htree_store_entry(file* dir_file, inode* dir, ext4_hash_info* hinfo, ext4_dirent* de, u32 start_hash,
                           u32 start_minor_hash) {
    int err = __ext4fs_dirhash(dir, de->name, de->name_len, hinfo);
    if (err < 0) return err;
    // Readers continue from a (hash, minor hash) pair, and a leaf can also hold names that sort
    // before it. Those are dropped here so that they are not returned twice.
    if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash)) return 0;
    if (!de->inode.get()) return 0;
    err = ext4_htree_store_name(dir_file, hinfo->hash, hinfo->minor_hash, de, de->name, de->name_len);
    return err ? err : 1;
}

// Returns the number of names stored or an error, and sets *next_hash to where the next call
// should continue, ~0 meaning the end. An indexed directory is read leaf by leaf, just as far as
// needed to have names to give.
int ext4_htree_gather_names(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash) {
    inode* dir = dir_file->inode;
    ext4_hash_info hinfo = {};
    int count = 0;
    if (!ext4_test_inode_flag(dir, EXT4_INDEX_FL)) {
        hinfo.hash_version = dir_stores_hashes(dir) ? DX_HASH_SIPHASH : EXT4_SB(dir->i_sb)->s_def_hash_version;
        if (hinfo.hash_version <= DX_HASH_TEA) hinfo.hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
        hinfo.seed = EXT4_SB(dir->i_sb)->s_hash_seed;
        if (ext4_inline_data_present(dir)) {
            int has_inline = 0;
            count = ext4_inlinedir_to_tree(dir_file, dir, &hinfo, start_hash, start_minor_hash, &has_inline);
            if (has_inline) {
                *next_hash = ~0u;
                return count;
            }
        }
        // On this path just block 0 is read, so hash order for an unindexed directory covers a
        // single block.
        count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0u;
        return count;
    }
    hinfo.hash = start_hash;
    hinfo.minor_hash = 0;
    dx_level frames[EXT4_HTREE_LEVEL] = {};
    dx_level* frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (IS_ERR(frame)) return (int)PTR_ERR(frame);
    // "." and ".." are in the root block and not in the leaves, so they are stored here with the
    // invented positions 0 and 2. The start pair decides whether they were already given: a start
    // of (0, 0) stores both, (2, 0) just "..", and anything later neither.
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
        // The odd hash 1 makes ext4_htree_next_block go on to the next leaf whatever its key is.
        // It is needed also because hinfo's hash has by now been overwritten with that of the last
        // name read.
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
        // The round ends once it has names and the next leaf starts a new hash. An odd key says
        // the next leaf continues the hash just read, and it must belong to this round, because a
        // later start by hash could not separate the two halves. With nothing stored yet the loop
        // goes on, so that a round does not come back empty before the end.
        if (count && (hashval & 1) == 0) break;
    }
out:
    ext4_dx_path_release(frames);
    return count;
}

// ---- adding and removing entries ----

u8 ext4_mode_to_filetype(super_block* sb, u16 mode) {
    // Without the file type feature that byte is not a type on disk, so it stays 0, which readers
    // take as unknown.
    if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FILETYPE)) return 0;
    switch (mode & S_IFMT) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFCHR: return 3;
    case S_IFBLK: return 4;
    case S_IFIFO: return 5;
    case S_IFSOCK: return 6;
    case S_IFLNK: return 7;
    }
    return 0;
}

// Bytes of a leaf that records may fill. A 4096-byte block with checksums keeps 4096 - 12 = 4084.
// Code that lays out records must use this and not the block size, or the last record would cover
// the tail.
static u32 dirblock_space(inode* dir) {
    return (u32)dir->i_sb->s_blocksize - (ext4_has_metadata_csum(dir->i_sb) ? sizeof(ext4_dirent_tail) : 0);
}

// Writes the tail with a zero checksum; the real value comes from ext4_handle_dirty_dirblock once
// the records are final. Without the checksum feature the block has no tail and stays as it is.
static void ext4_dirblock_tail_init(inode* dir, char* data) {
    if (!ext4_has_metadata_csum(dir->i_sb)) return;
    auto* t = (ext4_dirent_tail*)(data + dir->i_sb->s_blocksize - sizeof(ext4_dirent_tail));
    memset(t, 0, sizeof(*t));
    t->det_rec_len = cpu_to_le16(sizeof(ext4_dirent_tail));
    t->det_reserved_ft = EXT4_FT_DIR_CSUM;
}

static void ext4_dir_csum_warning(inode* dir) {
    ext4_warning_inode(dir, "No space for directory leaf checksum. Please run e2fsck -D.");
}

// Stores a leaf block's checksum and dirties it in the handle.
int ext4_handle_dirty_dirblock(handle_t* h, inode* dir, buffer_head* bh) {
    // The checksum covers the records as they are now, so this call comes after the last change to
    // the block, and write access must have been obtained before the first one. A leaf without
    // room for a tail gets a warning but is still written.
    if (ext4_has_metadata_csum(dir->i_sb)) {
        ext4_dirent_tail* t = ext4_dirblock_tail_locate(dir, bh->b_bytes);
        if (t) t->det_checksum = cpu_to_le32(dirblock_csum(dir, bh->b_bytes, (u32)((char*)t - bh->b_bytes)));
        else ext4_dir_csum_warning(dir);
    }
    set_buffer_verified(bh);
    return __ext4_handle_dirty_metadata(__func__, __LINE__, h, dir, bh);
}

// Stores an index block's checksum over its current count and dirties it.
int ext4_handle_dirty_dx_node(handle_t* h, inode* dir, buffer_head* bh) {
    // Index blocks, block 0 of an indexed directory included, must be written through here and not
    // through ext4_handle_dirty_dirblock, as the checksum lies behind the entry slots. If the
    // layout cannot be recognised the fault is reported and the block is dirtied with its old
    // checksum.
    if (ext4_has_metadata_csum(dir->i_sb)) {
        auto* de = (ext4_dirent*)bh->b_bytes;
        int count_offset;
        dx_header* c = ext4_dx_countlimit_locate(dir, de, &count_offset);
        if (!c) {
            ext4_error_inode(dir, 0, EUCLEAN, "dir seems corrupt?  Run e2fsck -D.");
        } else if ((u32)count_offset + c->limit.get() * sizeof(dx_index_entry) >
                   dir->i_sb->s_blocksize - sizeof(dx_tail)) {
            ext4_dir_csum_warning(dir);
        } else {
            auto* t = (dx_tail*)((dx_index_entry*)c + c->limit.get());
            t->dt_checksum = cpu_to_le32(ext4_dx_node_checksum(dir, de, count_offset, c->count.get(), t));
        }
    }
    set_buffer_verified(bh);
    return __ext4_handle_dirty_metadata(__func__, __LINE__, h, dir, bh);
}

// Without the directory-index feature no directory keeps the index flag.
void ext4_dir_index_flag_check(inode* dir) {
    if (!ext4_has_compat(dir->i_sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && ext4_test_inode_flag(dir, EXT4_INDEX_FL))
        __atomic_fetch_and(&EXT4_I(dir)->i_flags, ~(unsigned long)EXT4_INDEX_FL, __ATOMIC_SEQ_CST);
}

// A slot for a name of len bytes in a leaf block: an unused entry or the
// slack after a used one. -ENOSPC when the block has none; -EEXIST when
// the name is there already.
static int ext4_find_dirent_slot(inode* dir, buffer_head* bh, const char* name, u32 len, ext4_dirent** slot) {
    u32 bs = (u32)dir->i_sb->s_blocksize, need = ext4_dirent_min_len(len);
    u32 space = dirblock_space(dir);
    u32 offset = 0;
    // The scan ends as soon as the rest of the block is too short for the new record, so records
    // at the very end may go unread. That is no loss, as they could not hold the name.
    while (offset + need <= space) {
        auto* de = (ext4_dirent*)(bh->b_bytes + offset);
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_bytes, bs, offset)) return -EUCLEAN;
        // Names are compared just up to the first slot that fits. Success therefore does not prove
        // that the name is absent from the block.
        if (de->inode.get() && de->name_len == len && !memcmp(de->name, name, len)) return -EEXIST;
        u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
        // A live entry needs the minimal length for its name and the rest of its record is slack;
        // an unused one offers its whole record. A live "abc" in a 40-byte record uses 12, so a
        // 6-byte name, which needs 16, fits: 12 + 16 <= 40.
        u32 used = de->inode.get() ? ext4_dirent_min_len(de->name_len) : 0;
        if (rlen >= used + need) {
            *slot = de;
            return 0;
        }
        offset += rlen;
    }
    return -ENOSPC;
}

// The same room rule as in ext4_find_dirent_slot, for a slot the caller already has. It neither
// validates the entry nor looks for a duplicate.
static bool ext4_dirent_has_room(inode* dir, ext4_dirent* de, u32 len) {
    u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), (u32)dir->i_sb->s_blocksize);
    u32 used = de->inode.get() ? ext4_dirent_min_len(de->name_len) : 0;
    return rlen >= used + ext4_dirent_min_len(len);
}

// Writes the entry for i into de: a live entry keeps what it uses and the
// rest of its record becomes the new entry.
static void ext4_dirent_fill(inode* dir, inode* i, ext4_dirent* de, const char* name, u32 len) {
    u32 bs = (u32)dir->i_sb->s_blocksize;
    u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
    // The old length is read before it is cut, and the new record starts where the live entry's
    // own bytes end. From a 40-byte record with "abc" the old entry keeps 12 bytes and the new one
    // gets 28, so the chain of records still ends at the same place.
    if (de->inode.get()) {
        u32 used = ext4_dirent_min_len(de->name_len);
        auto* n = (ext4_dirent*)((char*)de + used);
        n->rec_len = cpu_to_le16(ext4_dirent_len_encode(rlen - used, bs));
        de->rec_len = cpu_to_le16(ext4_dirent_len_encode(used, bs));
        de = n;
    }
    de->file_type = 0;
    de->inode = cpu_to_le32((u32)i->i_number);
    de->file_type = ext4_mode_to_filetype(i->i_sb, i->i_mode);
    de->name_len = (u8)len;
    memcpy(de->name, name, len);
}

// Adds the name to one leaf block, into de when the caller found the slot.
static int add_dirent_to_buf(handle_t* h, inode* dir, buffer_head* bh, const char* name, u32 len, inode* i,
                             ext4_dirent* de) {
    // A slot handed in is used just if the name fits; otherwise the whole block is searched.
    // -ENOSPC is returned before anything has changed, which lets the callers split the leaf or go
    // on to the next block.
    if (de && !ext4_dirent_has_room(dir, de, len)) de = nullptr;
    if (!de) {
        int err = ext4_find_dirent_slot(dir, bh, name, len, &de);
        if (err) return err;
    }
    // The journal must know of the block before its bytes change, since the running commit may
    // still need the old contents.
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, dir->i_sb, bh, 0);
    if (err) {
        ext4_report_errno_error(dir->i_sb, __func__, __LINE__, err);
        return err;
    }
    ext4_dirent_fill(dir, i, de, name, len);
    timespec64 now = inode_set_ctime_current(dir);
    inode_set_mtime_to_ts(dir, now);
    ext4_dir_index_flag_check(dir);
    inode_maybe_inc_iversion(dir, false);
    // The entry is already in the block here, so a failure to record the inode does not stop the
    // block from being written. The block's own error takes precedence in the result.
    int err2 = ext4_mark_inode_dirty(h, dir);
    err = ext4_handle_dirty_dirblock(h, dir, bh);
    if (err) ext4_report_errno_error(dir->i_sb, __func__, __LINE__, err);
    return err ? err : err2;
}

// A new block at the end of the directory, zeroed, with write access; the
// directory grows by it.
static buffer_head* ext4_append(handle_t* h, inode* dir, u32* block) {
    super_block* sb = dir->i_sb;
    ext4_mount_info* sbi = EXT4_SB(sb);
    u32 bs = (u32)sb->s_blocksize;
    // The size limit is in units of 1024 bytes and is tested before growth, so a directory that
    // has just reached it gets no further block.
    if (sbi->s_max_dir_size_kb && ((u64)dir->i_size >> 10) >= sbi->s_max_dir_size_kb)
        return (buffer_head*)ERR_PTR(-ENOSPC);
    *block = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
    ext4_map_request map = {};
    map.m_lblk = *block;
    map.m_len = 1;
    // The block right after the end must not be mapped yet. If it is, the size and the block map
    // disagree, and using the block could overwrite something that is still in use.
    int r = ext4_map_blocks(nullptr, dir, &map, 0);
    if (r < 0) return (buffer_head*)ERR_PTR(r);
    if (r > 0) {
        ext4_error_inode(dir, *block, EUCLEAN, "Logical block already allocated");
        return (buffer_head*)ERR_PTR(-EUCLEAN);
    }
    buffer_head* bh = ext4_getblk(h, dir, *block, EXT4_GET_BLOCKS_CREATE);
    if (IS_ERR(bh)) return bh;
    if (!bh) return (buffer_head*)ERR_PTR(-EIO);
    // Both the size in memory and the one for the disk grow in the handle that allocated the
    // block. Later reads depend on this, because ext4_dirblock_read refuses a block past i_size.
    dir->i_size += bs;
    EXT4_I(dir)->i_disksize = dir->i_size;
    int err = ext4_mark_inode_dirty(h, dir);
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (err) {
        __brelse(bh);
        ext4_report_errno_error(sb, __func__, __LINE__, err);
        return (buffer_head*)ERR_PTR(err);
    }
    // The buffer's old contents are of no interest. It is zeroed and marked up to date by hand so
    // that nothing tries to read the block from disk. Its records are still missing, and laying
    // them out is up to the caller.
    memset(bh->b_bytes, 0, bs);
    __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    return bh;
}

// A fresh leaf: one unused entry over the whole block (up to the tail).
static void ext4_dirblock_init_empty(inode* dir, buffer_head* bh) {
    // The single record has inode 0 and so counts as free over its whole length, 4084 bytes in a
    // 4096-byte block with checksums. add_dirent_to_buf can then use the block like any other.
    u32 bs = (u32)dir->i_sb->s_blocksize;
    memset(bh->b_bytes, 0, bs);
    auto* de = (ext4_dirent*)bh->b_bytes;
    de->rec_len = cpu_to_le16(ext4_dirent_len_encode(dirblock_space(dir), bs));
    ext4_dirblock_tail_init(dir, bh->b_bytes);
}

namespace {
// One live entry of a leaf being split.
struct dx_sort_entry {
    u32 hash;
    u16 offs;  // in 4-byte units
    u16 size;  // decoded record length
};
}  // namespace

// The sort map of a leaf: hash, place and record length of each live entry
// with a name. The entry count, or -EUCLEAN for a damaged block.
static int dx_make_map(inode* dir, buffer_head* bh, ext4_hash_info* hinfo, dx_sort_entry* map) {
    // The map must have room for the most entries a block can hold. do_split sizes it from the
    // 12-byte minimal record: 4096 / 12 + 1 = 342 places.
    u32 bs = (u32)dir->i_sb->s_blocksize, space = dirblock_space(dir);
    int count = 0;
    for (u32 off = 0; off < space;) {
        auto* de = (ext4_dirent*)(bh->b_bytes + off);
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_bytes, bs, off)) return -EUCLEAN;
        u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
        if (de->name_len && de->inode.get()) {
            // Works on a copy, because hinfo holds the hash of the name being added and do_split
            // still needs it after this walk.
            ext4_hash_info h = *hinfo;
            __ext4fs_dirhash(dir, de->name, de->name_len, &h);
            map[count].hash = h.hash;
            map[count].offs = (u16)(off >> 2);
            map[count].size = (u16)rlen;
            count++;
        }
        off += rlen;
    }
    return count;
}

// Comb sort by hash, finished by bubble passes.
static void dx_sort_map(dx_sort_entry* map, int count) {
    // The gap shrinks by 10/13 each round, with 9 and 10 replaced by 11. For 13 entries the gaps
    // are 11, 8, 6, 4, 3 and 2. These rounds bring far-off entries close to their place; the
    // bubble passes below then run until one finds nothing to swap, which is what guarantees the
    // order.
    int gap = count;
    while (gap > 2) {
        gap = gap * 10 / 13;
        if (gap == 9 || gap == 10) gap = 11;
        for (int k = 0; k + gap < count; k++)
            if (map[k + gap].hash < map[k].hash) {
                dx_sort_entry t = map[k];
                map[k] = map[k + gap];
                map[k + gap] = t;
            }
    }
    for (bool more = true; more;) {
        more = false;
        for (int k = 0; k + 1 < count; k++)
            if (map[k + 1].hash < map[k].hash) {
                dx_sort_entry t = map[k];
                map[k] = map[k + 1];
                map[k + 1] = t;
                more = true;
            }
    }
}

// Enters (hash, block) into an index level after its current entry.
static void dx_insert_block(dx_level* frame, u32 hash, u32 block) {
    // The caller must already have write access to the block and must dirty it afterwards. The two
    // checks stop the machine instead of letting the shift write past the index slots.
    dx_index_entry* entries = frame->entries;
    dx_index_entry* old = frame->at;
    u32 count = dx_head(entries)->count.get();
    if (!(count < dx_head(entries)->limit.get())) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, "fs/ext4/namei", __LINE__,
               "count < dx_get_limit(entries)");
        BUG();
    }
    if (!(old < entries + count)) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, "fs/ext4/namei", __LINE__,
               "old < entries + count");
        BUG();
    }
    // The new slot is 1 or higher, so slot 0 with the limit and count is not shifted. Order is
    // kept as long as the hash lies between the current entry's and the next one's, which holds
    // for the halves of a block that the current entry points to.
    dx_index_entry* at = old + 1;
    memmove(at + 1, at, (size_t)((entries + count) - at) * sizeof(dx_index_entry));
    at->hash = cpu_to_le32(hash);
    at->block = cpu_to_le32(block);
    dx_head(entries)->count = cpu_to_le16((u16)(count + 1));
}

// Packs the live entries of a leaf from its start at their minimal record
// lengths; the last one takes the rest of the block. The last entry.
static ext4_dirent* dx_pack_dirents(inode* dir, char* base) {
    // Records just move towards the start, and the length of each is read before the move. The
    // copy ends no later than the old record did, so the next one is still intact when the walk
    // reaches it.
    u32 bs = (u32)dir->i_sb->s_blocksize, space = dirblock_space(dir);
    char* to = base;
    ext4_dirent* prev = nullptr;
    for (u32 off = 0; off < space;) {
        auto* de = (ext4_dirent*)(base + off);
        u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
        if (!rlen) break;
        if (de->inode.get() && de->name_len) {
            u32 min = ext4_dirent_min_len(de->name_len);
            if ((char*)de != to) memmove(to, de, min);
            prev = (ext4_dirent*)to;
            prev->rec_len = cpu_to_le16(ext4_dirent_len_encode(min, bs));
            to += min;
        }
        off += rlen;
    }
    // With no live entry left the block still needs a valid record: an unused one at the start,
    // which is then stretched over the usable space.
    if (!prev) {
        prev = (ext4_dirent*)base;
        memset(prev, 0, 8);
    }
    prev->rec_len = cpu_to_le16(ext4_dirent_len_encode(space - (u32)((char*)prev - base), bs));
    memset((char*)prev + ext4_dirent_min_len(prev->name_len), 0,
           space - (u32)((char*)prev - base) - ext4_dirent_min_len(prev->name_len));
    return prev;
}

// Splits the full leaf *bhp of frame's index block by hash: the upper half
// moves to a new block, entered in the index. *bhp becomes the block the
// hash belongs in; the entry with room for the name is returned.
static ext4_dirent* do_split(handle_t* h, inode* dir, buffer_head** bhp, dx_level* frame, ext4_hash_info* hinfo) {
    // Takes over the caller's reference in *bhp. On failure both leaves are released and *bhp is
    // null, so a caller's cleanup must test it. On success the reference in *bhp belongs to the
    // leaf meant for the name, which may be the new one. The index block in frame must have a free
    // slot.
    super_block* sb = dir->i_sb;
    u32 bs = (u32)sb->s_blocksize, space = dirblock_space(dir);
    buffer_head* bh = *bhp;
    u32 newblock;
    int err;
    dx_sort_entry* map = nullptr;
    int count, split, move = 0;
    u32 size = 0, hash2;
    bool continued;
    ext4_dirent *de, *de2;
    buffer_head* bh2 = ext4_append(h, dir, &newblock);
    if (IS_ERR(bh2)) {
        __brelse(bh);
        *bhp = nullptr;
        return (ext4_dirent*)bh2;
    }
    // Both the old leaf and the index block change below, so access to each is obtained before the
    // first byte moves. The new block already got it in ext4_append.
    err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
    if (!err) err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, frame->bh, 0);
    if (err) goto journal_error;
    map = (dx_sort_entry*)kmalloc(sizeof(dx_sort_entry) * (bs / 12 + 1), GFP_NOFS);
    if (!map) {
        err = -ENOMEM;
        goto fail;
    }
    count = dx_make_map(dir, bh, hinfo, map);
    if (count < 0) {
        err = count;
        goto fail;
    }
    dx_sort_map(map, count);
    // The entries whose records lie more than half in the upper half of
    // the block move.
    {
        int k = count - 1;
        for (; k >= 0; k--) {
            if (size + map[k].size / 2 > bs / 2) break;
            size += map[k].size;
            move++;
        }
        // If the loop used up the entries, the live records fill little more than half a block and
        // moving them all would leave nothing behind; the entries are then divided by number.
        // Otherwise the sizes decide. With 1000, 1000, 1000 and 1084 in hash order in a 4096-byte
        // block, the last two move and split is 2.
        split = k >= 0 ? count - move : count / 2;
    }
    // A split of 0 means fewer than two live entries, which does not fit a leaf that was too full
    // for one more name. Going on would also read the map in front of its first element.
    if (!split) {
        WARN_ON_ONCE(1);
        ext4_error_inode(dir, bh->b_blocknr, EUCLEAN, "bad indexed directory? hash=%08x:%08x count=%d move=%u",
                         hinfo->hash, hinfo->minor_hash, count, (unsigned)move);
        err = -EUCLEAN;
        goto fail;
    }
    hash2 = map[split].hash;
    // When the last name that stays and the first that moves share a hash, the new leaf's key gets
    // bit 0 set. ext4_htree_next_block recognises it and lets a lookup go on from the old leaf
    // into the new one.
    continued = map[split - 1].hash == hash2;
    // Move the upper entries in hash order; their old slots are wiped.
    {
        char* to = bh2->b_bytes;
        ext4_dirent* last = nullptr;
        for (int k = split; k < count; k++) {
            auto* from = (ext4_dirent*)(bh->b_bytes + map[k].offs * 4);
            u32 min = ext4_dirent_min_len(from->name_len);
            memcpy(to, from, min);
            last = (ext4_dirent*)to;
            last->rec_len = cpu_to_le16(ext4_dirent_len_encode(min, bs));
            u32 rlen = ext4_dirent_len_decode(from->rec_len.get(), bs);
            // The old record keeps its length while its inode and name are cleared.
            // dx_pack_dirents walks the block by these lengths afterwards, so they must survive
            // until then.
            memset(&from->name_len, 0, rlen - offsetof(ext4_dirent, name_len));
            from->inode = cpu_to_le32(0);
            to += min;
        }
        last->rec_len = cpu_to_le16(ext4_dirent_len_encode(space - (u32)((char*)last - bh2->b_bytes), bs));
        de2 = last;
    }
    de = dx_pack_dirents(dir, bh->b_bytes);
    ext4_dirblock_tail_init(dir, bh->b_bytes);
    ext4_dirblock_tail_init(dir, bh2->b_bytes);
    kfree(map);
    map = nullptr;
    dx_insert_block(frame, hash2 + (continued ? 1 : 0), newblock);
    // Names from hash2 upward are now in the new block. After the swap bh is the leaf for the new
    // name and bh2 the other one, and de is the last entry of the chosen leaf, which holds its
    // slack.
    if (hinfo->hash >= hash2) {
        buffer_head* t = bh;
        bh = bh2;
        bh2 = t;
        de = de2;
    }
    // Just the other leaf and the index block are written here. The chosen leaf is left to the
    // caller, whose add_dirent_to_buf puts the name in and then stores the checksum and dirties
    // the block.
    err = ext4_handle_dirty_dirblock(h, dir, bh2);
    if (err) goto journal_error;
    err = ext4_handle_dirty_dx_node(h, dir, frame->bh);
    if (err) goto journal_error;
    __brelse(bh2);
    *bhp = bh;
    return de;
journal_error:
    ext4_report_errno_error(sb, __func__, __LINE__, err);
fail:
    kfree(map);
    __brelse(bh);
    __brelse(bh2);
    *bhp = nullptr;
    return (ext4_dirent*)ERR_PTR(err);
}

// Adds the name through the index: into its leaf, splitting the leaf when
// it is full, and index blocks above it (or growing the index a level)
// when they are full too.
static int ext4_dx_add_entry(handle_t* h, inode* dir, const char* name, u32 len, inode* i) {
    super_block* sb = dir->i_sb;
    ext4_lookup_name fname = {};
    fname.name = (const unsigned char*)name;
    fname.len = len;
    for (;;) {
        // Each round starts from an empty path and a new descent. A round that just made room
        // higher up ends without adding the name, as its path no longer matches the tree.
        dx_level frames[EXT4_HTREE_LEVEL] = {};
        bool restart = false;
        buffer_head* bh = nullptr;
        ext4_dirent* de = nullptr;
        int err = 0;
        dx_level* frame = dx_probe(&fname, dir, nullptr, frames);
        if (IS_ERR(frame)) return (int)PTR_ERR(frame);
        dx_index_entry* entries = frame->entries;
        dx_index_entry* at = frame->at;
        bh = ext4_dirblock_read(dir, dx_get_block(at), DIRENT_HTREE, __func__, __LINE__);
        if (IS_ERR(bh)) {
            err = (int)PTR_ERR(bh);
            bh = nullptr;
            goto cleanup;
        }
        err = add_dirent_to_buf(h, dir, bh, name, len, i, nullptr);
        // Anything but -ENOSPC settles the matter: the name is in, it exists already, or a real
        // error occurred.
        if (err != -ENOSPC) goto cleanup;
        if (dx_head(entries)->count.get() >= dx_head(entries)->limit.get()) {
            // The leaf's index block is full: split the highest full level
            // below one with room, or grow the index by a level.
            int levels = (int)(frame - frames) + 1;
            bool add_level = true;
            // Climbs while the parent is full as well. It stops with frame on a full block whose
            // parent has a free slot, or on the root if there is none. Having climbed means that
            // the levels below are still full, so after the change the work has to start over.
            while (frame > frames) {
                dx_index_entry* up = (frame - 1)->entries;
                if (dx_head(up)->count.get() < dx_head(up)->limit.get()) {
                    add_level = false;
                    break;
                }
                frame--;
                at = frame->at;
                entries = frame->entries;
                restart = true;
            }
            if (add_level && levels == ext4_dir_max_index_depth(sb)) {
                ext4_warning(sb, "Directory (ino: %llu) index full, reach max htree level :%d",
                             (unsigned long long)dir->i_number, levels);
                if (ext4_dir_max_index_depth(sb) < EXT4_HTREE_LEVEL)
                    ext4_warning(sb, "Large directory feature is not enabled on this filesystem");
                err = -ENOSPC;
                goto cleanup;
            }
            u32 icount = dx_head(entries)->count.get();
            u32 newblock;
            buffer_head* bh2 = ext4_append(h, dir, &newblock);
            if (IS_ERR(bh2)) {
                err = (int)PTR_ERR(bh2);
                goto cleanup;
            }
            // The new index block opens with an unused record over its whole length. Linear scans
            // then skip it, and ext4_dirblock_read and ext4_dx_countlimit_locate recognise it as
            // an index block by that shape.
            auto* fake = (ext4_dirent*)bh2->b_bytes;
            memset(fake, 0, 8);
            fake->rec_len = cpu_to_le16(ext4_dirent_len_encode((u32)sb->s_blocksize, (u32)sb->s_blocksize));
            auto* entries2 = (dx_index_entry*)(bh2->b_bytes + 8);
            err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, frame->bh, 0);
            if (err) {
                __brelse(bh2);
                goto journal_error;
            }
            if (!add_level) {
                // The lower half stays and the upper half moves; 511 entries become 255 and 256.
                // The first moved entry lands in slot 0, where the limit and count overwrite its
                // hash, so the hash is saved first and goes into the parent as the new block's
                // key.
                u32 icount1 = icount / 2, icount2 = icount - icount1;
                u32 hash2 = dx_get_hash(entries + icount1);
                err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, (frame - 1)->bh, 0);
                if (err) {
                    __brelse(bh2);
                    goto journal_error;
                }
                memcpy(entries2, entries + icount1, icount2 * sizeof(dx_index_entry));
                dx_head(entries)->count = cpu_to_le16((u16)icount1);
                dx_head(entries2)->count = cpu_to_le16((u16)icount2);
                dx_head(entries2)->limit = cpu_to_le16((u16)ext4_dx_node_limit(dir));
                // If the current leaf's entry was among those moved, the path is switched to the
                // new block so that a following leaf split is entered in the right half. The
                // buffers trade places as well: frame->bh stays with the path, and bh2 is the half
                // to release.
                if (at - entries >= (ptrdiff_t)icount1) {
                    // The current position moved to the new block.
                    frame->at = at - entries - icount1 + entries2;
                    frame->entries = entries = entries2;
                    buffer_head* t = frame->bh;
                    frame->bh = bh2;
                    bh2 = t;
                }
                dx_insert_block(frame - 1, hash2, newblock);
                err = ext4_handle_dirty_dx_node(h, dir, bh2);
                if (!err) err = ext4_handle_dirty_dx_node(h, dir, (frame - 1)->bh);
                if (!err) err = ext4_handle_dirty_dx_node(h, dir, frame->bh);
                __brelse(bh2);
                if (err) goto journal_error;
                // Without a climb the leaf's own index block now has room, and the leaf can be
                // split at once below. After a climb the tree has to be descended again.
                if (restart) goto cleanup;
            } else {
                // The root's entries go one level down into the new block.
                memcpy(entries2, entries, icount * sizeof(dx_index_entry));
                dx_head(entries2)->limit = cpu_to_le16((u16)ext4_dx_node_limit(dir));
                // The root keeps its place and its limit but now has a single pointer, in slot 0,
                // that covers the whole hash range. The level count must rise in the same step, or
                // a descent would take the new index block for a leaf.
                dx_head(entries)->count = cpu_to_le16(1);
                entries[0].block = cpu_to_le32(newblock);
                auto* root = (dx_root_header*)(frames[0].bh->b_bytes + 24);
                root->indirect_levels++;
                err = ext4_handle_dirty_dx_node(h, dir, frame->bh);
                if (!err) err = ext4_handle_dirty_dx_node(h, dir, bh2);
                __brelse(bh2);
                if (err) goto journal_error;
                restart = true;
                goto cleanup;
            }
        }
        de = do_split(h, dir, &bh, frame, &fname.hinfo);
        if (IS_ERR(de)) {
            err = (int)PTR_ERR(de);
            goto cleanup;
        }
        // The split has returned the entry that holds the slack. If the name does not fit there,
        // the leaf is searched, and a remaining -ENOSPC goes to the caller.
        err = add_dirent_to_buf(h, dir, bh, name, len, i, de);
        goto cleanup;
    journal_error:
        ext4_report_errno_error(sb, __func__, __LINE__, err);
    cleanup:
        if (bh) __brelse(bh);
        ext4_dx_path_release(frames);
        if (!(restart && !err)) return err;
    }
}

// The two first entries of a one-block directory that is to become
// indexed must be "." and "..".
static int ext4_check_dx_root(inode* dir, char* data) {
    // The conversion rewrites the start of block 0 and relies on these two records. The lengths
    // are bounded as well: ".." must end before the block does, because the records to be moved
    // start behind it.
    u32 bs = (u32)dir->i_sb->s_blocksize;
    auto* de = (ext4_dirent*)data;
    const char* what = nullptr;
    u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
    if (de->name_len != 1) what = "invalid name_len for '.'";
    else if (de->name[0] != '.') what = "invalid name for '.'";
    else if (rlen < 12 || rlen >= bs) what = "invalid rec_len for '.'";
    if (!what) {
        de = (ext4_dirent*)(data + rlen);
        u32 rlen2 = ext4_dirent_len_decode(de->rec_len.get(), bs);
        if (de->name_len != 2) what = "invalid name_len for '..'";
        else if (de->name[0] != '.' || de->name[1] != '.') what = "invalid name for '..'";
        else if (rlen2 < 12 || rlen + rlen2 >= bs) what = "invalid rec_len for '..'";
    }
    if (!what) return 0;
    ext4_error_inode(dir, 0, EUCLEAN, "Corrupt dir, %s, running e2fsck is recommended", what);
    return -EUCLEAN;
}

// A full one-block directory becomes indexed: its names move to block 1,
// block 0 becomes the index root, and block 1 is split at once.
static int make_indexed_dir(handle_t* h, inode* dir, buffer_head* bh0, const char* name, u32 len, inode* i) {
    super_block* sb = dir->i_sb;
    u32 bs = (u32)sb->s_blocksize, space = dirblock_space(dir);
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh0, 0);
    if (err) {
        ext4_report_errno_error(sb, __func__, __LINE__, err);
        return err;
    }
    // Tested before anything is changed, so a damaged directory is left as it was.
    err = ext4_check_dx_root(dir, bh0->b_bytes);
    if (err) return err;
    auto* dot = (ext4_dirent*)bh0->b_bytes;
    auto* dotdot = ext4_dirent_next(dot, bs);
    // The names to move start after "..", and the count of bytes ends at the usable space so that
    // the old tail is not copied along as a record.
    char* first = (char*)ext4_dirent_next(dotdot, bs);
    u32 moved = (u32)(bh0->b_bytes + space - first);
    u32 block;
    buffer_head* bh1 = ext4_append(h, dir, &block);
    if (IS_ERR(bh1)) return (int)PTR_ERR(bh1);
    memcpy(bh1->b_bytes, first, moved);
    memset(first, 0, moved);
    __atomic_fetch_or(&EXT4_I(dir)->i_flags, (unsigned long)EXT4_INDEX_FL, __ATOMIC_SEQ_CST);
    // The moved entries: checked, the last one reaching the usable end.
    ext4_dirent* last = nullptr;
    for (u32 off = 0; off < moved;) {
        auto* de = (ext4_dirent*)(bh1->b_bytes + off);
        if (ext4_check_dir_entry(dir, nullptr, de, bh1, bh1->b_bytes, bs, off)) {
            __brelse(bh1);
            return -EUCLEAN;
        }
        last = de;
        off += ext4_dirent_len_decode(de->rec_len.get(), bs);
    }
    // The names now start at the block's beginning and no longer after the dots, so they end short
    // of the usable space. The last record is stretched to close the gap; a walk would otherwise
    // run into zeroed bytes.
    if (last) last->rec_len = cpu_to_le16(ext4_dirent_len_encode(space - (u32)((char*)last - bh1->b_bytes), bs));
    ext4_dirblock_tail_init(dir, bh1->b_bytes);
    // Block 0: "." and ".." around the root.
    dot->rec_len = cpu_to_le16(12);
    dotdot = (ext4_dirent*)(bh0->b_bytes + 12);
    // ".." now spans the rest of block 0 and hides the index from linear readers. It runs to the
    // very end of the block, as an index block has its own kind of tail and not that of a leaf.
    dotdot->rec_len = cpu_to_le16(ext4_dirent_len_encode(bs - 12, bs));
    memset(bh0->b_bytes + 24, 0, bs - 24);
    auto* root = (dx_root_header*)(bh0->b_bytes + 24);
    root->info_length = sizeof(dx_root_header);
    root->hash_version = (u8)(dir_stores_hashes(dir) ? DX_HASH_SIPHASH : EXT4_SB(sb)->s_def_hash_version);
    auto* entries = (dx_index_entry*)(root + 1);
    dx_head(entries)->limit = cpu_to_le16((u16)ext4_dx_root_limit(dir, sizeof(dx_root_header)));
    dx_head(entries)->count = cpu_to_le16(1);
    // The only entry is slot 0, which has no lower bound, so for the moment each hash leads to the
    // one leaf.
    entries[0].block = cpu_to_le32(block);
    // The name's hash, as a descent of the new index would compute it.
    ext4_hash_info hinfo = {};
    hinfo.hash_version = root->hash_version;
    if (hinfo.hash_version <= DX_HASH_TEA) hinfo.hash_version += EXT4_SB(sb)->s_hash_unsigned;
    hinfo.seed = EXT4_SB(sb)->s_hash_seed;
    if (!dir_stores_hashes(dir)) {
        err = __ext4fs_dirhash(dir, name, (int)len, &hinfo);
        if (err < 0) {
            __brelse(bh1);
            ext4_mark_inode_dirty(h, dir);
            return err;
        }
    }
    // A hand-made path level that stands for a descent to the new root. It borrows the caller's
    // reference to block 0, so it is not released here.
    dx_level frame = {bh0, entries, entries};
    err = ext4_handle_dirty_dx_node(h, dir, bh0);
    if (!err) err = ext4_handle_dirty_dirblock(h, dir, bh1);
    if (!err) {
        ext4_dirent* de = do_split(h, dir, &bh1, &frame, &hinfo);
        if (IS_ERR(de)) err = (int)PTR_ERR(de);
        else err = add_dirent_to_buf(h, dir, bh1, name, len, i, de);
    }
    // do_split clears bh1 when it fails, since it has already released the buffer.
    if (bh1) __brelse(bh1);
    // The directory has grown and carries the index flag by now, so the inode is recorded even
    // though the name was not added.
    if (err) ext4_mark_inode_dirty(h, dir);
    return err;
}

// Enters name for inode i in dir.
int __ext4_add_entry(handle_t* h, inode* dir, const char* name, u32 len, inode* i) {
    // Runs inside the caller's handle, which must have credits for a split. The link count of i is
    // not changed here; callers do that and undo it on failure.
    if (!len || len > EXT4_NAME_LEN) return -ENAMETOOLONG;
    super_block* sb = dir->i_sb;
    int err;
    // A name that does not fit in an inline directory makes it a block
    // directory first.
    if (ext4_inline_data_present(dir)) {
        err = ext4_try_add_inline_entry(h, dir, name, len, i);
        if (err) {
            // The inline attempt has three outcomes: positive when the name was added, negative on
            // an error, and 0 when there is no room and the directory has to move to blocks.
            if (err > 0) goto out;
            return err;
        }
        err = ext4_convert_inline_data(dir);
        if (err) return err;
    }
    {
        bool dx_fallback = false;
        if (is_dx_dir(dir)) {
            err = ext4_dx_add_entry(h, dir, name, len, i);
            if (err != ERR_BAD_DX_DIR) {
                if (!err) goto out;
                return err;
            }
            // With checksums a damaged index is treated as real corruption and the add fails.
            // Without them the index flag is dropped, and the names stay reachable by a linear
            // scan, because index blocks look like unused records to it.
            if (ext4_has_metadata_csum(sb)) {
                ext4_error_inode(dir, 0, EUCLEAN, "Directory has corrupted htree index.");
                return -EUCLEAN;
            }
            // A damaged index: the directory goes on as a linear one.
            __atomic_fetch_and(&EXT4_I(dir)->i_flags, ~(unsigned long)EXT4_INDEX_FL, __ATOMIC_SEQ_CST);
            dx_fallback = true;
            err = ext4_mark_inode_dirty(h, dir);
            if (err) return err;
        }
        u32 nblocks = (u32)((u64)dir->i_size >> sb->s_blocksize_bits);
        for (u32 b = 0; b < nblocks; b++) {
            buffer_head* bh = ext4_dirblock_read(dir, b, DIRENT, __func__, __LINE__);
            if (IS_ERR(bh)) return (int)PTR_ERR(bh);
            if (!bh) {
                // A hole: a fresh block takes its place.
                bh = ext4_getblk(h, dir, b, EXT4_GET_BLOCKS_CREATE);
                if (IS_ERR(bh)) return (int)PTR_ERR(bh);
                if (!bh) return -EIO;
                err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
                if (err) {
                    __brelse(bh);
                    return err;
                }
                ext4_dirblock_init_empty(dir, bh);
                __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
            }
            err = add_dirent_to_buf(h, dir, bh, name, len, i, nullptr);
            if (err != -ENOSPC) {
                __brelse(bh);
                if (err) return err;
                goto out;
            }
            // Just a directory whose single block is full becomes indexed. After a damaged index
            // was given up it stays linear, so the index is not rebuilt in the same call over the
            // old index blocks.
            if (nblocks == 1 && !dx_fallback && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) {
                err = make_indexed_dir(h, dir, bh, name, len, i);
                __brelse(bh);
                if (err) return err;
                goto out;
            }
            __brelse(bh);
        }
        u32 block;
        // No block had room: the directory grows by one, whose single free record is passed on as
        // the slot.
        buffer_head* bh = ext4_append(h, dir, &block);
        if (IS_ERR(bh)) return (int)PTR_ERR(bh);
        ext4_dirblock_init_empty(dir, bh);
        err = add_dirent_to_buf(h, dir, bh, name, len, i, (ext4_dirent*)bh->b_bytes);
        __brelse(bh);
        if (err) return err;
    }
out:
    ext4_set_inode_state(i, EXT4_STATE_NEWENTRY);
    return 0;
}

// Removes the entry de of block bh: its record joins the one before; the
// first entry of a block only loses its inode. The freed bytes are zeroed.
int ext4_delete_entry(handle_t* h, inode* dir, ext4_dirent* de_del, buffer_head* bh) {
    if (ext4_inline_data_present(dir)) return ext4_delete_inline_entry(h, dir, de_del, bh);
    u32 bs = (u32)dir->i_sb->s_blocksize;
    u32 space = dirblock_space(dir);
    ext4_dirent* prev = nullptr;
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, dir->i_sb, bh, 0);
    if (err) goto out;
    err = -ENOENT;
    for (u32 offset = 0; offset < space;) {
        // The walk is needed to learn the preceding record, which the entry itself does not name.
        // The entry is recognised by its address, so de_del must point into this very buffer.
        auto* de = (ext4_dirent*)(bh->b_bytes + offset);
        if (ext4_check_dir_entry(dir, nullptr, de, bh, bh->b_bytes, bs, offset)) {
            err = -EUCLEAN;
            break;
        }
        u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
        if (de == de_del) {
            // The previous record swallows the freed one: lengths 16 and 20 become 36. The first
            // record of a block has nothing before it, so it keeps its length and turns into a
            // free slot.
            if (prev) {
                prev->rec_len = cpu_to_le16(
                    ext4_dirent_len_encode(ext4_dirent_len_decode(prev->rec_len.get(), bs) + rlen, bs));
                memset(de, 0, rlen);
            } else {
                de->inode = cpu_to_le32(0);
                memset(&de->name_len, 0, rlen - offsetof(ext4_dirent, name_len));
            }
            inode_maybe_inc_iversion(dir, false);
            err = ext4_handle_dirty_dirblock(h, dir, bh);
            break;
        }
        offset += rlen;
        prev = de;
    }
out:
    // -ENOENT means that the entry is no longer a record of this block. It is not reported as a
    // volume error, because ext4_rename_delete answers it by looking the name up again.
    if (err && err != -ENOENT) ext4_report_errno_error(dir->i_sb, __func__, __LINE__, err);
    return err;
}

// Finds name in dir and removes its entry.
int ext4_dir_remove_name(handle_t* h, inode* dir, const char* name, u32 len) {
    ext4_dirent* de = nullptr;
    buffer_head* bh = ext4_dir_find_name(dir, name, len, &de, nullptr);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (!bh) return -ENOENT;
    int err = ext4_delete_entry(h, dir, de, bh);
    __brelse(bh);
    return err;
}

// The first block of a new directory: "." and "..", then the entries it
// carries from its inline form.
int ext4_dirblock_init_dots(handle_t* h, inode* i, buffer_head* bh, u32 parent_ino, const char* carried,
                            u32 carried_size) {
    super_block* sb = i->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    u32 csum = ext4_has_metadata_csum(sb) ? sizeof(ext4_dirent_tail) : 0;
    auto* dot = (ext4_dirent*)bh->b_bytes;
    dot->inode = cpu_to_le32((u32)i->i_number);
    dot->name_len = 1;
    dot->rec_len = cpu_to_le16(12);
    dot->name[0] = '.';
    dot->file_type = ext4_mode_to_filetype(sb, S_IFDIR);
    auto* dotdot = (ext4_dirent*)(bh->b_bytes + 12);
    dotdot->inode = cpu_to_le32(parent_ino);
    dotdot->name_len = 2;
    dotdot->name[0] = dotdot->name[1] = '.';
    dotdot->file_type = dot->file_type;
    if (carried && carried_size) {
        // With names carried over, ".." shrinks to 12 bytes and they follow at offset 24. Their
        // last record was cut for the smaller inline area, so it is found by walking and stretched
        // to the end of the usable space.
        dotdot->rec_len = cpu_to_le16(12);
        memcpy(bh->b_bytes + 24, carried, carried_size);
        ext4_dirent* last = nullptr;
        for (u32 off = 24; off < 24 + carried_size;) {
            last = (ext4_dirent*)(bh->b_bytes + off);
            u32 rl = ext4_dirent_len_decode(last->rec_len.get(), bs);
            if (rl < 8) break;
            off += rl;
        }
        if (last)
            last->rec_len = cpu_to_le16(ext4_dirent_len_encode(bs - csum - (u32)((char*)last - bh->b_bytes), bs));
    } else {
        // In a 4096-byte block with checksums ".." gets 4096 - 12 - 12 = 4072 bytes, and its slack
        // takes the first names.
        dotdot->rec_len = cpu_to_le16(ext4_dirent_len_encode(bs - 12 - csum, bs));
    }
    ext4_dirblock_tail_init(i, bh->b_bytes);
    __atomic_fetch_or(&bh->b_state, BS_UPTODATE, __ATOMIC_SEQ_CST);
    set_buffer_verified(bh);
    return ext4_handle_dirty_dirblock(h, i, bh);
}

// The first block of a new directory.
static int ext4_init_new_dir(handle_t* h, inode* dir, inode* i) {
    super_block* sb = i->i_sb;
    // With inline data a new directory starts inside its inode.
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_INLINE_DATA) &&
        EXT4_SB(sb)->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
        int err = ext4_inline_dir_create(h, dir, i);
        // -ENOSPC says just that the inline area cannot be used; the directory then starts with a
        // block like on a volume without the feature.
        if (err != -ENOSPC) return err;
    }
    // The first block is block 0 even when a replayed record already
    // gave the inode its size.
    set_nlink(i, 2);
    i->i_size = 0;
    u32 block;
    buffer_head* bh = ext4_append(h, i, &block);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    int err = ext4_dirblock_init_dots(h, i, bh, (u32)dir->i_number, nullptr, 0);
    __brelse(bh);
    return err;
}

int ext4_new_dir_first_block(handle_t* h, inode* dir, inode* i) { return ext4_init_new_dir(h, dir, i); }

// Only "." and ".." are left.
static bool ext4_empty_dir(inode* i) {
    if (ext4_inline_data_present(i)) return empty_inline_dir(i);
    super_block* sb = i->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    u32 nblocks = (u32)((u64)i->i_size >> sb->s_blocksize_bits);
    for (u32 b = 0; b < nblocks; b++) {
        buffer_head* bh = ext4_dirblock_read(i, b, EITHER, __func__, __LINE__);
        // A block that cannot be read counts as "not empty", so a directory whose contents are
        // unknown is not removed.
        if (IS_ERR(bh)) return false;
        if (!bh) continue;
        auto* de = (ext4_dirent*)bh->b_bytes;
        char* top = bh->b_bytes + bs;
        // The root's index data follows its two dot records, and the lower index blocks hold no
        // names at all. Both are kept out of the walk so that index data is not taken for entries.
        bool index_root = b == 0 && is_dx_dir(i);
        bool index_node = b != 0 && is_dx_dir(i) && !de->inode.get() && ext4_dirent_len_decode(de->rec_len.get(), bs) == bs;
        if (index_node) {
            __brelse(bh);
            continue;
        }
        int seen = 0;
        while ((char*)de < top - 8) {
            u32 rlen = ext4_dirent_len_decode(de->rec_len.get(), bs);
            if (rlen < 8) break;
            if (de->inode.get() && de->file_type != EXT4_FT_DIR_CSUM) {
                bool dots = (de->name_len == 1 && de->name[0] == '.') ||
                            (de->name_len == 2 && de->name[0] == '.' && de->name[1] == '.');
                // A live entry is accepted just as one of the first two records of block 0 and
                // with a dot name. A "." found later, or in another block, makes the directory
                // count as not empty.
                if (!(b == 0 && dots && seen < 2)) {
                    __brelse(bh);
                    return false;
                }
            }
            seen++;
            if (index_root && seen == 2) break;
            de = (ext4_dirent*)((char*)de + rlen);
        }
        __brelse(bh);
    }
    return true;
}

// ---- inode operations ----

// Journal credits of the directory operations, with and without extents.
static int ext4_dir_credits(super_block* sb, int with_extents, int without) {
    return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? with_extents : without;
}
// Credits bound how many metadata blocks a handle may change. An operation that starts to touch
// more blocks needs a higher figure here, or the journal runs out of reserved room in the middle
// of it.
static int ext4_create_credits(super_block* sb) { return ext4_dir_credits(sb, 39, 27); }
static int ext4_link_credits(super_block* sb) { return ext4_dir_credits(sb, 37, 25); }
static int ext4_unlink_credits(super_block* sb) { return ext4_dir_credits(sb, 24, 12); }
static int ext4_rename_credits(super_block* sb) { return ext4_dir_credits(sb, 62, 38); }
static int ext4_exchange_credits(super_block* sb) { return ext4_dir_credits(sb, 74, 50); }
constexpr int kTmpfileCredits = 10;
constexpr unsigned kExt4LinkMax = 65000;

static bool ext4_dir_is_sync(inode* dir) {
    return (dir->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) ||
           (EXT4_I(dir)->i_flags & (EXT4_SYNC_FL | EXT4_DIRSYNC_FL));
}

static void ext4_handle_mark_sync(handle_t* h) {
    if (ext4_handle_valid(h)) h->h_sync = 1;
}

// A directory counts its subdirectories in its link count up to the limit;
// an indexed one past it (or one not counting any more) keeps 1.
static void ext4_dir_link_add(inode* i) {
    // A count past 65000 falls to 1, meaning "not counted". A directory that counts has at least
    // 2, so reaching exactly 2 by this step means it was at 1, and it is put back there. For
    // inodes without the index flag this is a plain increment, which is how __ext4_link uses it
    // for files.
    inc_nlink(i);
    if (is_dx_dir(i) && (i->i_nlink > kExt4LinkMax || i->i_nlink == 2)) set_nlink(i, 1);
}

static void ext4_dir_link_drop(inode* i) {
    // A directory at 2 has no counted subdirectory, and one at 1 has given up counting, so neither
    // goes lower. Other inodes simply lose a link.
    if (!S_ISDIR(i->i_mode) || i->i_nlink > 2) drop_nlink(i);
}

// Whether dir may take another subdirectory.
static bool ext4_dir_may_link(inode* dir) {
    if (dir->i_nlink < kExt4LinkMax) return true;
    return ext4_has_ro_compat(dir->i_sb, EXT4_FEATURE_RO_COMPAT_DIR_NLINK) && is_dx_dir(dir);
}

// A new inode that did not get its name: no links, on the orphan list, and
// freed by its last reference (or by orphan processing after a crash).
static void ext4_new_inode_abandon(handle_t* h, inode* i) {
    // Must run while the handle is open, as the orphan entry has to reach the disk in the
    // transaction that allocated the inode. The caller's reference ends here, so the inode must
    // not be used afterwards.
    clear_nlink(i);
    ext4_mark_inode_dirty(h, i);
    ext4_orphan_add(h, i);
    unlock_new_inode(i);
    iput(i);
}

// Adds the name of a new non-directory and binds the dentry to it.
static int ext4_add_nondir(handle_t* h, inode* dir, dentry* d, inode* i) {
    // On failure the inode is already disposed of, and callers just pass the error on. Its
    // operation tables have to be set before this call, because a successful one makes the inode
    // visible through the dentry.
    int err = __ext4_add_entry(h, dir, (const char*)d->d_qname.name, d->d_qname.len, i);
    if (err) {
        ext4_new_inode_abandon(h, i);
        return err;
    }
    err = ext4_mark_inode_dirty(h, i);
    if (ext4_dir_is_sync(dir)) ext4_handle_mark_sync(h);
    d_instantiate_new(d, i);
    return err;
}

// The common frame of the creating operations: a handle of credits, a new
// inode of mode, the operation, and the whole again after -ENOSPC while
// a commit may still free space.
template <typename Op>
static int ext4_create_with_retry(inode* dir, int credits, u16 mode, const hashed_name* name, mount_id_map* idmap,
                                  Op op) {
    int retries = 0, err;
    // The new inode's ACLs from the directory's default one go into the
    // same handle (twice for a directory: access and default).
    if (EXT4_SB(dir->i_sb)->s_journal) {
        posix_acl* def = get_inode_acl(dir, ACL_KIND_DEFAULT);
        if (IS_ERR(def)) return (int)PTR_ERR(def);
        if (def) {
            credits += (S_ISDIR(mode) ? 2 : 1) * ext4_xattr_credits_for_new(dir->i_sb, 8 * def->count);
            posix_acl_release(def);
        }
    }
    // Each try has its own handle and its own new inode; op must have disposed of the inode when
    // it returns an error. The handle is closed before the retry check, since a commit that frees
    // space cannot finish while this handle holds its transaction open.
    do {
        err = ext4_fs_stopped_errno(dir->i_sb);
        if (err) return err;
        handle_t* h = ext4_handle_begin_inode(dir, __LINE__, ext4_op_dir, credits, 0);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        inode* i = ext4_new_inode(idmap, h, dir, mode, name, 0);
        err = IS_ERR(i) ? (int)PTR_ERR(i) : op(h, i);
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        // The operation's error wins over the one from closing the handle, so -ENOSPC still
        // reaches the loop condition.
        if (!err) err = e2;
    } while (err == -ENOSPC && ext4_alloc_retry_check(dir->i_sb, &retries));
    return err;
}

static int ext4_create(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, bool excl) {
    (void)excl;
    return ext4_create_with_retry(dir, ext4_create_credits(dir->i_sb), (u16)(S_IFREG | (mode & 07777)), &d->d_qname,
                                  idmap, [&](handle_t* h, inode* i) {
                                      i->i_ops = &ext4_regular_file_inode_ops;
                                      i->i_fops = &ext4_regular_file_ops;
                                      ext4_select_aops(i);
                                      int err = ext4_add_nondir(h, dir, d, i);
                                      if (!err) __ext4_fc_note_create(h, i, d);
                                      return err;
                                  });
}

static int ext4_mknod(mount_id_map* idmap, inode* dir, dentry* d, u16 mode, u32 dev) {
    return ext4_create_with_retry(dir, ext4_create_credits(dir->i_sb), mode, &d->d_qname, idmap,
                                  [&](handle_t* h, inode* i) {
                                      // The device number has 20 bits of minor below the major. If
                                      // both parts fit in 8 bits the short form goes into slot 0:
                                      // 8:1 is stored as 0x801. Otherwise slot 1 takes the long
                                      // form, with the minor's upper bits moved above the major:
                                      // 259:300 gives 0x2C | 0x10300 | 0x100000 = 0x11032C.
                                      u32 major = dev >> 20, minor = dev & 0xFFFFF;
                                      ext4_incore_inode* ei = EXT4_I(i);
                                      if (major < 256 && minor < 256) {
                                          ei->i_data[0] = cpu_to_le32(major << 8 | minor);
                                      } else {
                                          ei->i_data[1] = cpu_to_le32((minor & 0xFF) | (major << 8) |
                                                                      ((minor & ~0xFFu) << 12));
                                      }
                                      init_special_inode(i, mode, dev);
                                      i->i_ops = &ext4_special_inode_ops;
                                      int err = ext4_add_nondir(h, dir, d, i);
                                      if (!err) __ext4_fc_note_create(h, i, d);
                                      return err;
                                  });
}

// An unnamed regular file on the orphan list, linked later or freed at
// its last close.
static int ext4_tmpfile(mount_id_map* idmap, inode* dir, file* f, u16 mode) {
    return ext4_create_with_retry(dir, kTmpfileCredits, (u16)(S_IFREG | (mode & 07777)), nullptr, idmap,
                                  [&](handle_t* h, inode* i) {
                                      i->i_ops = &ext4_regular_file_inode_ops;
                                      i->i_fops = &ext4_regular_file_ops;
                                      ext4_select_aops(i);
                                      dentry* d = dentry_alloc_bare(dir->i_sb, nullptr);
                                      // The file has no name from the start, so the orphan list is
                                      // the one place that leads to it after a crash.
                                      int err = d ? ext4_orphan_add(h, i) : -ENOMEM;
                                      if (err) {
                                          if (d) dput(d);
                                          clear_nlink(i);
                                          ext4_mark_inode_dirty(h, i);
                                          unlock_new_inode(i);
                                          iput(i);
                                          return err;
                                      }
                                      clear_nlink(i);
                                      // The link count is 0 by now. If the file gets a name later,
                                      // __ext4_link raises the count to 1 and takes that as the
                                      // sign to remove it from the orphan list.
                                      err = ext4_mark_inode_dirty(h, i);
                                      d_instantiate(d, i);
                                      f->path.dentry = d;
                                      unlock_new_inode(i);
                                      return err;
                                  });
}

static int ext4_mkdir(mount_id_map* idmap, inode* dir, dentry* d, u16 mode) {
    if (!ext4_dir_may_link(dir)) return -EMLINK;
    return ext4_create_with_retry(
        dir, ext4_create_credits(dir->i_sb), (u16)(S_IFDIR | (mode & 07777)), &d->d_qname, idmap,
        [&](handle_t* h, inode* i) {
            i->i_ops = &ext4_dir_inode_ops;
            i->i_fops = &ext4_dir_file_ops;
            ext4_select_aops(i);
            // The directory gets its own "." and ".." before its name is entered in the parent, so
            // the name does not lead to a directory without contents.
            int err = ext4_init_new_dir(h, dir, i);
            if (!err) err = ext4_mark_inode_dirty(h, i);
            if (!err) err = __ext4_add_entry(h, dir, (const char*)d->d_qname.name, d->d_qname.len, i);
            if (err) {
                ext4_new_inode_abandon(h, i);
                return err;
            }
            // The parent gains a link for the child's ".." entry, and just after the name is in.
            // The failure path above therefore has nothing to undo in the parent.
            ext4_dir_link_add(dir);
            ext4_dir_index_flag_check(dir);
            err = ext4_mark_inode_dirty(h, dir);
            d_instantiate_new(d, i);
            __ext4_fc_note_create(h, i, d);
            if (ext4_dir_is_sync(dir)) ext4_handle_mark_sync(h);
            return err;
        });
}

static int ext4_symlink(mount_id_map* idmap, inode* dir, dentry* d, const char* target) {
    super_block* sb = dir->i_sb;
    // The length includes the terminator, so a target may have at most one byte less than a block.
    u32 len = (u32)strlen(target) + 1;
    if (len > sb->s_blocksize) return -ENAMETOOLONG;
    return ext4_create_with_retry(dir, ext4_create_credits(sb), S_IFLNK | 0777, &d->d_qname, idmap, [&](handle_t* h,
                                                                                                      inode* i) {
        int err = 0;
        ext4_incore_inode* ei = EXT4_I(i);
        // The block array has 60 bytes, so targets of up to 59 characters are kept in the inode
        // and need no block. The size recorded leaves out the terminator, and the zeroed array
        // supplies it.
        if (len <= sizeof(ei->i_data)) {
            // The text lives in the inode's block array.
            ei->i_flags &= ~EXT4_EXTENTS_FL;
            memset(ei->i_data, 0, sizeof(ei->i_data));
            memcpy(ei->i_data, target, len - 1);
            i->i_ops = &ext4_fast_symlink_inode_ops;
            i->i_special = (char*)ei->i_data;
            i->i_size = len - 1;
            ei->i_disksize = i->i_size;
        } else {
            // The text goes into the first block as metadata, where the
            // link operation reads it.
            i->i_ops = &ext4_symlink_inode_ops;
            ext4_select_aops(i);
            buffer_head* bh = ext4_getblk(h, i, 0, EXT4_GET_BLOCKS_CREATE);
            if (IS_ERR(bh)) {
                err = (int)PTR_ERR(bh);
            } else {
                err = __ext4_journal_get_write_access(__func__, __LINE__, h, sb, bh, 0);
                if (!err) {
                    // The block is zeroed before the copy, which leaves the text terminated, as
                    // len - 1 is less than the block size.
                    memset(bh->b_bytes, 0, sb->s_blocksize);
                    memcpy(bh->b_bytes, target, len - 1);
                    err = __ext4_handle_dirty_metadata(__func__, __LINE__, h, i, bh);
                }
                __brelse(bh);
                i->i_size = len - 1;
                ei->i_disksize = i->i_size;
            }
        }
        if (!err) err = ext4_mark_inode_dirty(h, i);
        if (err) {
            ext4_new_inode_abandon(h, i);
            return err;
        }
        return ext4_add_nondir(h, dir, d, i);
    });
}

// Gives inode i another name in dir (d: the dentry, none during replay).
int __ext4_link(inode* dir, inode* i, const char* name, u32 len, dentry* d) {
    int retries = 0, err;
    do {
        handle_t* h = ext4_handle_begin_inode(dir, __LINE__, ext4_op_dir, ext4_link_credits(dir->i_sb), 0);
        if (IS_ERR(h)) return (int)PTR_ERR(h);
        if (ext4_dir_is_sync(dir)) ext4_handle_mark_sync(h);
        inode_set_ctime_current(i);
        // The link is counted before the name goes in and taken back if that fails. A count of
        // exactly 1 afterwards means that it was 0, which is the state of an unnamed temporary
        // file still on the orphan list.
        ext4_dir_link_add(i);
        err = __ext4_add_entry(h, dir, name, len, i);
        if (!err) {
            err = ext4_mark_inode_dirty(h, i);
            // A temporary file linked for the first time.
            if (i->i_nlink == 1) ext4_orphan_del(h, i);
            if (d) __ext4_fc_note_link(h, i, d);
        } else {
            drop_nlink(i);
        }
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    } while (err == -ENOSPC && ext4_alloc_retry_check(dir->i_sb, &retries));
    return err;
}

static int ext4_link_op(dentry* old, inode* dir, dentry* d) {
    inode* i = d_inode(old);
    if (i->i_nlink >= kExt4LinkMax) return -EMLINK;
    if (ext4_test_inode_flag(dir, EXT4_ENCRYPT_FL)) return -EOPNOTSUPP;
    // A directory that hands its project down accepts just inodes of the same project; otherwise
    // the file's space would be charged to a project it is no longer only part of. -EXDEV makes
    // tools fall back to copying.
    if (ext4_test_inode_flag(dir, EXT4_PROJINHERIT_FL) && EXT4_I(dir)->i_projid != EXT4_I(i)->i_projid)
        return -EXDEV;
    int err = __ext4_link(dir, i, (const char*)d->d_qname.name, d->d_qname.len, d);
    if (!err) {
        // The new dentry needs an inode reference of its own beside the one the old dentry holds.
        ihold(i);
        d_instantiate(d, i);
    }
    return err;
}

// Removes the name of inode i from dir (d: the dentry, none during replay).
int __ext4_unlink(inode* dir, const char* name, u32 len, inode* i, dentry* d) {
    super_block* sb = dir->i_sb;
    ext4_dirent* de = nullptr;
    bool skip_remove = false;
    buffer_head* bh = ext4_dir_find_name(dir, name, len, &de, nullptr);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (!bh) return -ENOENT;
    if (de->inode.get() != i->i_number) {
        // A replay may find the name already given to another inode.
        if (!(EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY)) {
            __brelse(bh);
            return -ENOENT;
        }
        // During replay the entry of the other inode stays untouched, while the link count of i is
        // still lowered below.
        skip_remove = true;
    }
    handle_t* h = ext4_handle_begin_inode(dir, __LINE__, ext4_op_dir, ext4_unlink_credits(sb), 0);
    if (IS_ERR(h)) {
        __brelse(bh);
        return (int)PTR_ERR(h);
    }
    if (ext4_dir_is_sync(dir)) ext4_handle_mark_sync(h);
    int err = 0;
    if (!skip_remove) {
        err = ext4_delete_entry(h, dir, de, bh);
        if (!err) {
            timespec64 now = inode_set_ctime_current(dir);
            inode_set_mtime_to_ts(dir, now);
            ext4_dir_index_flag_check(dir);
            err = ext4_mark_inode_dirty(h, dir);
        }
    }
    __brelse(bh);
    if (!err) {
        // A count of 0 on a named file is an inconsistency. It is reported and left at 0, since
        // lowering it would wrap around.
        if (!i->i_nlink) ext4_warning_inode(i, "Deleting file '%.*s' with no links", (int)len, name);
        else drop_nlink(i);
        // The inode goes on the orphan list in the same handle that removed its last name. After a
        // crash its blocks are then still found and freed, even if the file was open at the time.
        if (!i->i_nlink) ext4_orphan_add(h, i);
        inode_set_ctime_current(i);
        err = ext4_mark_inode_dirty(h, i);
        if (!err && d) __ext4_fc_note_unlink(h, i, d);
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

static int ext4_unlink_op(inode* dir, dentry* d) {
    int err = ext4_fs_stopped_errno(dir->i_sb);
    if (err) return err;
    return __ext4_unlink(dir, (const char*)d->d_qname.name, d->d_qname.len, d_inode(d), d);
}

static int ext4_rmdir(inode* dir, dentry* d) {
    inode* i = d_inode(d);
    int err = ext4_fs_stopped_errno(dir->i_sb);
    if (err) return err;
    ext4_dirent* de = nullptr;
    buffer_head* bh = ext4_dir_find_name(dir, (const char*)d->d_qname.name, d->d_qname.len, &de, nullptr);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (!bh) return -ENOENT;
    // The entry has to name the inode of the dentry, and the directory has to be empty. Both are
    // checked before a handle is started, so a refusal costs no journal space.
    if (de->inode.get() != i->i_number) err = -EUCLEAN;
    else if (!ext4_empty_dir(i)) err = -ENOTEMPTY;
    if (err) {
        __brelse(bh);
        return err;
    }
    handle_t* h = ext4_handle_begin_inode(dir, __LINE__, ext4_op_dir, ext4_unlink_credits(dir->i_sb), 0);
    if (IS_ERR(h)) {
        __brelse(bh);
        return (int)PTR_ERR(h);
    }
    if (ext4_dir_is_sync(dir)) ext4_handle_mark_sync(h);
    err = ext4_delete_entry(h, dir, de, bh);
    __brelse(bh);
    if (!err) {
        if (i->i_nlink != 1 && i->i_nlink != 2)
            ext4_warning_inode(i, "empty directory '%.*s' has too many links (%u)", (int)d->d_qname.len,
                               d->d_qname.name, (unsigned)i->i_nlink);
        inode_maybe_inc_iversion(i, false);
        // A directory's two links, its name and its own ".", disappear together, so the count is
        // cleared and not lowered by one.
        clear_nlink(i);
        i->i_size = 0;
        ext4_orphan_add(h, i);
        timespec64 now = inode_set_ctime_current(dir);
        inode_set_mtime_to_ts(dir, now);
        inode_set_ctime_to_ts(i, now);
        err = ext4_mark_inode_dirty(h, i);
        if (!err) {
            // The child's ".." pointed at the parent, so the parent loses one link. This waits
            // until the child's new state has been recorded.
            ext4_dir_link_drop(dir);
            ext4_dir_index_flag_check(dir);
            __ext4_fc_note_unlink(h, i, d);
            err = ext4_mark_inode_dirty(h, dir);
        }
    }
    int e2 = ext4_handle_end(__func__, __LINE__, h);
    return err ? err : e2;
}

// ---- rename ----

#define RENAME_NOREPLACE RENAME_FLAG_NOREPLACE
#define RENAME_EXCHANGE RENAME_FLAG_EXCHANGE
#define RENAME_WHITEOUT RENAME_FLAG_WHITEOUT

namespace {
// One name of a rename: its directory, dentry and inode, the entry and
// its block, and for a directory that changes parent its ".." entry.
struct ext4_rename_side {
    // Both rename functions fill this structure by position, so adding or reordering fields means
    // changing those initialisers as well.
    inode* dir;
    dentry* d;
    inode* i;
    bool is_dir;
    // The change to the link count of dir, -1, 0 or 1. Just an exchange sets it; a plain rename
    // adjusts the counts directly.
    int dir_nlink_delta;
    buffer_head* bh;
    ext4_dirent* de;
    // The entry lies in the directory's inode and not in a block, so ext4_setent has to change it
    // through the inline functions.
    bool inlined;
    buffer_head* dir_bh;
    ext4_dirent* parent_de;
    // The moved directory itself is inline. It has no block to hold, and its parent is rewritten
    // through ext4_inline_dir_parent_record.
    bool dir_inlined;
};
}  // namespace

static void ext4_rename_side_release(ext4_rename_side* s) {
    if (s->bh) __brelse(s->bh);
    if (s->dir_bh) __brelse(s->dir_bh);
    s->bh = s->dir_bh = nullptr;
}

// Finds ".." of a directory that moves to another parent and gets write
// access to its block.
static int ext4_rename_dir_prepare(handle_t* h, ext4_rename_side* s, bool parent_changes) {
    // Set also when the parent stays the same, because the callers use it for the link counts and
    // to choose how the change is noted for fast commits.
    s->is_dir = true;
    if (!parent_changes) return 0;
    inode* i = s->i;
    if (ext4_inline_data_present(i)) {
        s->dir_inlined = true;
        return 0;
    }
    u32 bs = (u32)i->i_sb->s_blocksize;
    buffer_head* bh = ext4_dirblock_read(i, 0, EITHER, __func__, __LINE__);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    if (!bh) return -EUCLEAN;
    auto* dot = (ext4_dirent*)bh->b_bytes;
    if (ext4_check_dir_entry(i, nullptr, dot, bh, bh->b_bytes, bs, 0) || dot->inode.get() != i->i_number ||
        dot->name_len != 1 || dot->name[0] != '.') {
        __brelse(bh);
        ext4_error_inode(i, 0, EUCLEAN, "directory missing '.'");
        return -EUCLEAN;
    }
    u32 off = ext4_dirent_len_decode(dot->rec_len.get(), bs);
    auto* de = ext4_dirent_next(dot, bs);
    if (ext4_check_dir_entry(i, nullptr, de, bh, bh->b_bytes, bs, off) || !de->inode.get() || de->name_len != 2 ||
        de->name[0] != '.' || de->name[1] != '.') {
        __brelse(bh);
        ext4_error_inode(i, 0, EUCLEAN, "directory missing '..'");
        return -EUCLEAN;
    }
    // ".." must still name the directory the move starts from. If it does not, the tree is already
    // inconsistent and changing the entry would hide that.
    if (de->inode.get() != s->dir->i_number) {
        __brelse(bh);
        return -EUCLEAN;
    }
    int err = __ext4_journal_get_write_access(__func__, __LINE__, h, i->i_sb, bh, 0);
    if (err) {
        __brelse(bh);
        return err;
    }
    // The buffer is handed to the side just after each check has passed and write access is
    // granted. Earlier failures release it here, and from now on ext4_rename_side_release does.
    s->dir_bh = bh;
    s->parent_de = de;
    return 0;
}

// Points the moved directory's ".." at its new parent.
static int ext4_rename_dir_finish(handle_t* h, ext4_rename_side* s, inode* new_parent) {
    int err;
    if (s->dir_inlined) {
        err = ext4_inline_dir_parent_record(h, s->i, new_parent);
    } else if (s->dir_bh) {
        s->parent_de->inode = cpu_to_le32((u32)new_parent->i_number);
        // Block 0 of an indexed directory carries its checksum as an index block, so it has to be
        // written through the matching function although just its ".." entry changed.
        err = is_dx_dir(s->i) ? ext4_handle_dirty_dx_node(h, s->i, s->dir_bh)
                              : ext4_handle_dirty_dirblock(h, s->i, s->dir_bh);
    } else {
        return 0;
    }
    if (err) ext4_report_errno_error(s->dir->i_sb, __func__, __LINE__, err);
    return err;
}

// Points the side's entry at inode target with file type ft.
static int ext4_setent(handle_t* h, ext4_rename_side* s, inode* target, u8 ft) {
    inode* dir = s->dir;
    int err;
    if (s->inlined) {
        err = ext4_inline_set_entry(h, dir, s->de, s->bh, target);
        timespec64 now = inode_set_ctime_current(dir);
        inode_set_mtime_to_ts(dir, now);
        int e2 = ext4_mark_inode_dirty(h, dir);
        return err ? err : e2;
    }
    err = __ext4_journal_get_write_access(__func__, __LINE__, h, dir->i_sb, s->bh, 0);
    if (err) return err;
    s->de->inode = cpu_to_le32((u32)target->i_number);
    // Without the file type feature the byte keeps its value, as it has no meaning as a type on
    // disk.
    if (ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_FILETYPE)) s->de->file_type = ft;
    inode_maybe_inc_iversion(dir, false);
    timespec64 now = inode_set_ctime_current(dir);
    inode_set_mtime_to_ts(dir, now);
    int e2 = ext4_mark_inode_dirty(h, dir);
    // Comes after the entry has its new inode and type, since the checksum is taken over the block
    // as it stands.
    err = ext4_handle_dirty_dirblock(h, dir, s->bh);
    if (err) {
        ext4_report_errno_error(dir->i_sb, __func__, __LINE__, err);
        return err;
    }
    return e2;
}

// Points the side's name, found again, back at target (undoing a whiteout).
static void ext4_resetent(handle_t* h, ext4_rename_side* s, inode* target, u8 ft) {
    // Works on a copy without buffers. Adding the new name may have split the block or moved the
    // entries, so the entry is looked up again, while the buffers of the original side stay for
    // its own release.
    ext4_rename_side o = *s;
    o.bh = o.dir_bh = nullptr;
    int has_inline = 0;
    o.bh = ext4_dir_find_name(s->dir, (const char*)s->d->d_qname.name, s->d->d_qname.len, &o.de, &has_inline);
    int err = IS_ERR(o.bh) ? (int)PTR_ERR(o.bh) : o.bh ? 0 : -ENOENT;
    if (err) {
        o.bh = nullptr;
        ext4_report_errno_error(s->dir->i_sb, __func__, __LINE__, err);
        return;
    }
    o.inlined = has_inline;
    ext4_setent(h, &o, target, ft);
    __brelse(o.bh);
}

static int ext4_update_dir_count(handle_t* h, ext4_rename_side* s) {
    if (!s->dir_nlink_delta) return 0;
    if (s->dir_nlink_delta < 0) ext4_dir_link_drop(s->dir);
    else ext4_dir_link_add(s->dir);
    return ext4_mark_inode_dirty(h, s->dir);
}

// Removes the old name: directly when its entry is still the one found,
// else by looking the name up again.
static int ext4_rename_delete(handle_t* h, ext4_rename_side* s, bool force_reread) {
    const hashed_name* n = &s->d->d_qname;
    // The remembered entry is trusted just if it still carries the old inode and name. Adding the
    // new name can split the leaf or repack its records, and then something else may lie at that
    // address.
    if (force_reread || s->de->inode.get() != s->i->i_number || s->de->name_len != n->len ||
        memcmp(s->de->name, n->name, n->len))
        return ext4_dir_remove_name(h, s->dir, (const char*)n->name, n->len);
#ifdef CONFIG_KTEST
    // A test hook: it makes one removal fail and resets itself, so the error path of the rename
    // can be exercised.
    if (EXT4_SB(s->dir->i_sb)->s_fail_old_entry_removal) {
        EXT4_SB(s->dir->i_sb)->s_fail_old_entry_removal = false;
        return -EIO;
    }
#endif
    int err = ext4_delete_entry(h, s->dir, s->de, s->bh);
    // The bytes matched but are not a record of the block's chain any more, for instance a
    // leftover copy; the name itself is then looked up.
    if (err == -ENOENT) err = ext4_dir_remove_name(h, s->dir, (const char*)n->name, n->len);
    return err;
}

static int ext4_rename_find(ext4_rename_side* s);

// The handle of a rename, synchronous when either directory is.
static int ext4_rename_handle_begin(inode* old_dir, inode* new_dir, int credits, handle_t** hp) {
    handle_t* h = ext4_handle_begin_inode(old_dir, __LINE__, ext4_op_dir, credits, 0);
    if (IS_ERR(h)) {
        *hp = nullptr;
        return (int)PTR_ERR(h);
    }
    if (ext4_dir_is_sync(old_dir) || ext4_dir_is_sync(new_dir)) ext4_handle_mark_sync(h);
    *hp = h;
    return 0;
}

// Finds both names; the old one must carry the old inode.
static int ext4_rename_find_both(ext4_rename_side* old, ext4_rename_side* nw) {
    // Either side may already hold a buffer when this fails, so callers release both sides on each
    // path. A missing new name is no error: nw->bh is then null.
    int err = ext4_rename_find(old);
    if (err) return err;
    if (!old->bh || old->de->inode.get() != old->i->i_number) return -ENOENT;
    return ext4_rename_find(nw);
}

static int ext4_rename_find(ext4_rename_side* s) {
    int has_inline = 0;
    s->bh = ext4_dir_find_name(s->dir, (const char*)s->d->d_qname.name, s->d->d_qname.len, &s->de, &has_inline);
    if (IS_ERR(s->bh)) {
        int err = (int)PTR_ERR(s->bh);
        // An error pointer must not stay in the side, because ext4_rename_side_release drops
        // whatever is not null.
        s->bh = nullptr;
        return err;
    }
    s->inlined = has_inline;
    return 0;
}

static int ext4_rename(mount_id_map* idmap, inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d,
                       unsigned flags) {
    super_block* sb = old_dir->i_sb;
    ext4_rename_side old = {old_dir, old_d, d_inode(old_d), false, 0, nullptr, nullptr, false, nullptr, nullptr, false};
    ext4_rename_side nw = {new_dir, new_d, d_inode(new_d), false, 0, nullptr, nullptr, false, nullptr, nullptr, false};
    handle_t* h = nullptr;
    inode* whiteout = nullptr;
    bool force_reread = false;
    int err;
    // A target without links has already been deleted, so replacing it would drop a count that is
    // 0.
    if (nw.i && !nw.i->i_nlink) {
        ext4_error_inode(nw.i, 0, EUCLEAN, "target of rename is already freed");
        return -EUCLEAN;
    }
    if (ext4_test_inode_flag(new_dir, EXT4_PROJINHERIT_FL) && EXT4_I(new_dir)->i_projid != EXT4_I(old.i)->i_projid)
        return -EXDEV;
    err = ext4_rename_find_both(&old, &nw);
    if (err) goto release;
    if (nw.bh && !nw.i) {
        // A name the dentry does not know of: it is not replaced.
        __brelse(nw.bh);
        nw.bh = nullptr;
    }
    // Programs often write a new file and rename it over the old one. If the data still waits for
    // its blocks, a crash after the rename could leave an empty file under the name, so the
    // write-out is started first.
    if (nw.i && !test_opt(sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC) && EXT4_I(old.i)->i_reserved_data_blocks)
        filemap_flush(old.i->i_mapping);
    if (flags & RENAME_WHITEOUT) {
        int retries = 0;
        for (;;) {
            // The whiteout is a new inode, so its handle gets 10 credits more than a plain rename
            // and is started here. Each failed try closes its handle before the retry check.
            h = ext4_handle_begin_inode(old_dir, __LINE__, ext4_op_dir, ext4_rename_credits(sb) + 10, 0);
            if (IS_ERR(h)) {
                err = (int)PTR_ERR(h);
                h = nullptr;
                goto release;
            }
            whiteout = ext4_new_inode(idmap, h, old_dir, S_IFCHR | 0, &old_d->d_qname, 0);
            if (!IS_ERR(whiteout)) break;
            err = (int)PTR_ERR(whiteout);
            whiteout = nullptr;
            ext4_handle_end(__func__, __LINE__, h);
            h = nullptr;
            if (!(err == -ENOSPC && ext4_alloc_retry_check(sb, &retries))) goto release;
        }
        init_special_inode(whiteout, S_IFCHR, 0);
        whiteout->i_ops = &ext4_special_inode_ops;
        if (ext4_dir_is_sync(old_dir) || ext4_dir_is_sync(new_dir)) ext4_handle_mark_sync(h);
    } else {
        err = ext4_rename_handle_begin(old_dir, new_dir, ext4_rename_credits(sb), &h);
        if (err) goto release;
    }
    if (S_ISDIR(old.i->i_mode)) {
        if (nw.i) {
            // The error is set before the test it belongs to, so the jump carries it. An existing
            // target directory must be empty; without a target, the new parent must be able to
            // take one more link.
            err = -ENOTEMPTY;
            if (!ext4_empty_dir(nw.i)) goto end_rename;
        } else {
            err = -EMLINK;
            if (new_dir != old_dir && !ext4_dir_may_link(new_dir)) goto end_rename;
        }
        err = ext4_rename_dir_prepare(h, &old, new_dir != old_dir);
        if (err) goto end_rename;
    }
    // Adding the new name may move an inline directory's entries out.
    force_reread = new_dir == old_dir && ext4_inline_data_present(new_dir);
    if (whiteout) {
        err = ext4_setent(h, &old, whiteout, EXT4_FT_CHRDEV);
        if (err) goto end_rename;
        err = ext4_mark_inode_dirty(h, whiteout);
        if (err) goto end_rename;
    }
    if (!nw.bh) {
        err = __ext4_add_entry(h, new_dir, (const char*)new_d->d_qname.name, new_d->d_qname.len, old.i);
        if (err) goto end_rename;
    } else {
        err = ext4_setent(h, &nw, old.i, old.de->file_type);
        if (err) goto end_rename;
    }
    // The second look settles it: just if the directory was inline before and is not any more have
    // its entries moved, making the remembered old entry useless.
    if (force_reread) force_reread = !ext4_inline_data_present(new_dir);
    inode_set_ctime_current(old.i);
    ext4_mark_inode_dirty(h, old.i);
    // With a whiteout the old name stays, as its entry now leads to the whiteout inode; there is
    // nothing to remove.
    if (!whiteout) {
        err = ext4_rename_delete(h, &old, force_reread);
        if (err) {
            // Both names now lead to an inode counted once: the volume is
            // inconsistent and the rename failed.
            ext4_warning_inode(old.dir, "Deleting old file: nlink %d, error=%d", (int)old.i->i_nlink, err);
            ext4_report_fs_error(sb, __func__, __LINE__, false, -err, 0, "rename of inode %llu left two names",
                                 (unsigned long long)old.i->i_number);
            goto end_rename;
        }
    }
    if (nw.i) {
        ext4_dir_link_drop(nw.i);
        inode_set_ctime_current(nw.i);
    }
    {
        timespec64 now = inode_set_ctime_current(old.dir);
        inode_set_mtime_to_ts(old.dir, now);
    }
    ext4_dir_index_flag_check(old.dir);
    if (old.is_dir) {
        err = ext4_rename_dir_finish(h, &old, new_dir);
        if (err) goto end_rename;
        // The old parent loses the link from "..", and the new one gains it. Within one directory
        // the two steps cancel out. When an empty directory is replaced there is no gain, because
        // the target's ".." disappears together with it.
        ext4_dir_link_drop(old.dir);
        if (nw.i) {
            // The target was an empty directory.
            clear_nlink(nw.i);
        } else {
            ext4_dir_link_add(new_dir);
            ext4_dir_index_flag_check(new_dir);
            err = ext4_mark_inode_dirty(h, new_dir);
            if (err) goto end_rename;
        }
    }
    err = ext4_mark_inode_dirty(h, old.dir);
    if (err) goto end_rename;
    if (old.is_dir) {
        // The fast-commit log is not used for a moved directory; the change goes through a full
        // journal commit.
        ext4_fc_disqualify(sb, EXT4_FC_REASON_RENAME_DIR, h);
    } else {
        if (nw.i) __ext4_fc_note_unlink(h, nw.i, new_d);
        if (!(EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY)) {
            // The notes follow the order of the changes: the file gains its new name, loses the
            // old one, and the whiteout then takes the old name. With the new name first, the file
            // is not nameless between two notes.
            __ext4_fc_note_link(h, old.i, new_d);
            __ext4_fc_note_unlink(h, old.i, old_d);
            if (whiteout) __ext4_fc_note_create(h, whiteout, old_d);
        }
    }
    if (nw.i) {
        ext4_mark_inode_dirty(h, nw.i);
        // The replaced inode has lost its last name. On the orphan list it is freed by its last
        // user, or after a crash.
        if (!nw.i->i_nlink) ext4_orphan_add(h, nw.i);
    }
    err = 0;
end_rename:
    if (whiteout) {
        if (err) {
            // The old name goes back to the moved inode; the whiteout is
            // orphaned and freed.
            ext4_resetent(h, &old, old.i, old.de->file_type);
            drop_nlink(whiteout);
            ext4_mark_inode_dirty(h, whiteout);
            ext4_orphan_add(h, whiteout);
        }
        unlock_new_inode(whiteout);
        {
            int e2 = ext4_handle_end(__func__, __LINE__, h);
            if (!err) err = e2;
        }
        iput(whiteout);
    } else if (h) {
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    }
release:
    ext4_rename_side_release(&old);
    ext4_rename_side_release(&nw);
    return err;
}

// Exchanges two names atomically.
static int ext4_cross_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
    super_block* sb = old_dir->i_sb;
    ext4_rename_side old = {old_dir, old_d, d_inode(old_d), false, 0, nullptr, nullptr, false, nullptr, nullptr, false};
    ext4_rename_side nw = {new_dir, new_d, d_inode(new_d), false, 0, nullptr, nullptr, false, nullptr, nullptr, false};
    handle_t* h = nullptr;
    u8 old_ft, new_ft;
    int err;
    // Both inodes change directory, so the project rule is tested in both directions.
    if ((ext4_test_inode_flag(new_dir, EXT4_PROJINHERIT_FL) &&
         EXT4_I(new_dir)->i_projid != EXT4_I(old.i)->i_projid) ||
        (ext4_test_inode_flag(old_dir, EXT4_PROJINHERIT_FL) && EXT4_I(old_dir)->i_projid != EXT4_I(nw.i)->i_projid))
        return -EXDEV;
    err = ext4_rename_find_both(&old, &nw);
    if (err) goto release;
    // An exchange needs both names to exist and to lead to the inodes of their dentries; a plain
    // rename accepts a missing target.
    if (!nw.bh || nw.de->inode.get() != nw.i->i_number) {
        err = -ENOENT;
        goto release;
    }
    err = ext4_rename_handle_begin(old_dir, new_dir, ext4_exchange_credits(sb), &h);
    if (err) goto release;
    if (S_ISDIR(old.i->i_mode)) {
        err = ext4_rename_dir_prepare(h, &old, old_dir != new_dir);
        if (err) goto end;
    }
    if (S_ISDIR(nw.i->i_mode)) {
        err = ext4_rename_dir_prepare(h, &nw, old_dir != new_dir);
        if (err) goto end;
    }
    // A directory exchanged for a non-directory moves its link count
    // between the parents.
    if (old_dir != new_dir && old.is_dir != nw.is_dir) {
        // If old is the directory, its parent loses a link and the other parent gains one, giving
        // -1 and 1; if new is the directory it is the other way round. The parent that gains must
        // have room for the link. Two directories, or none, leave the counts alone.
        old.dir_nlink_delta = old.is_dir ? -1 : 1;
        nw.dir_nlink_delta = -old.dir_nlink_delta;
        err = -EMLINK;
        if ((old.dir_nlink_delta > 0 && !ext4_dir_may_link(old_dir)) ||
            (nw.dir_nlink_delta > 0 && !ext4_dir_may_link(new_dir)))
            goto end;
    }
    // Both types are read before either entry is rewritten; the first ext4_setent overwrites the
    // type that the second entry needs.
    old_ft = old.de->file_type;
    new_ft = nw.de->file_type;
    err = ext4_setent(h, &nw, old.i, old_ft);
    if (err) goto end;
    err = ext4_setent(h, &old, nw.i, new_ft);
    if (err) goto end;
    inode_set_ctime_current(old.i);
    inode_set_ctime_current(nw.i);
    err = ext4_mark_inode_dirty(h, old.i);
    if (!err) err = ext4_mark_inode_dirty(h, nw.i);
    if (err) goto end;
    ext4_fc_disqualify(sb, EXT4_FC_REASON_CROSS_RENAME, h);
    // A side has one of these set just when it is a directory whose parent changes; its ".." then
    // has to name the other directory.
    if (old.dir_bh || old.dir_inlined) {
        err = ext4_rename_dir_finish(h, &old, new_dir);
        if (err) goto end;
    }
    if (nw.dir_bh || nw.dir_inlined) {
        err = ext4_rename_dir_finish(h, &nw, old_dir);
        if (err) goto end;
    }
    ext4_update_dir_count(h, &old);
    ext4_update_dir_count(h, &nw);
    err = 0;
end:
    {
        int e2 = ext4_handle_end(__func__, __LINE__, h);
        if (!err) err = e2;
    }
release:
    ext4_rename_side_release(&old);
    ext4_rename_side_release(&nw);
    return err;
}

static int ext4_rename_op(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    int err = ext4_fs_stopped_errno(old_dir->i_sb);
    if (err) return err;
    // Unknown flags are refused and not ignored, so a caller cannot believe that a rule was
    // applied when it was not.
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
    if (ext4_test_inode_flag(old_dir, EXT4_ENCRYPT_FL) || ext4_test_inode_flag(new_dir, EXT4_ENCRYPT_FL))
        return -EOPNOTSUPP;
    // An exchange goes its own way, since neither name is removed and no inode loses a link to its
    // name.
    if (flags & RENAME_EXCHANGE) return ext4_cross_rename(old_dir, old_d, new_dir, new_d);
    return ext4_rename(&nop_mnt_idmap, old_dir, old_d, new_dir, new_d, flags);
}

const inode_ops ext4_dir_inode_ops = {
    .lookup = ext4_lookup,
    .get_inode_acl = ext4_acl_get,
    .create = ext4_create,
    .link = ext4_link_op,
    .unlink = ext4_unlink_op,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .rmdir = ext4_rmdir,
    .mknod = ext4_mknod,
    .rename = ext4_rename_op,
    .setattr = ext4_setattr,
    .getattr = ext4_attributes_get,
    .listxattr = ext4_xattr_list,
    .tmpfile = ext4_tmpfile,
    .set_acl = ext4_set_acl,
    .fileattr_set = ext4_file_attr_flags_set,
    .fileattr_get = ext4_file_attr_flags_get,
};
