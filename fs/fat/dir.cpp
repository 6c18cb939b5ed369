// FAT directories: stepping through 32-byte entries, long-name slots,
// searching, listing (with the readdir ioctls), adding and removing
// entries and making the first cluster of a new directory.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "fat.h"

namespace {

// Reads the whole cluster ahead when its first block is asked for.
void fat_dir_readahead(inode* dir, u64 iblock, u64 phys) {
    super_block* sb = dir->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    // Acts on the first block of a cluster; a cluster of one block has nothing further to read
    // ahead.
    if ((iblock & (v->sec_per_clus - 1)) || v->sec_per_clus == 1) return;
    if (!is_fat32(v) && dir->i_number == FAT_ROOT_INO) return;
    // If the first block is already cached and valid, the read-ahead is skipped for the whole
    // cluster.
    buffer_head* bh = bh_lookup_cached((bdev*)sb->s_bdev, phys, (unsigned)sb->s_blocksize);
    if (bh && (bh->b_state & BS_UPTODATE)) {
        brelse(bh);
        return;
    }
    if (bh) brelse(bh);
    for (int sec = 0; sec < v->sec_per_clus; sec++)
        __breadahead((bdev*)sb->s_bdev, phys + sec, (unsigned)sb->s_blocksize);
}

// Returns the entry at *pos and leaves *pos just behind it, so callers find the entry itself 32
// bytes back. It releases the buffer in *bh and puts the new one there; on -1 *bh is null.
int fat__get_entry(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de) {
    super_block* sb = dir->i_sb;
    u64 phys, iblock;
    unsigned long mapped_blocks;
    int err, offset;
next:
    brelse(*bh);
    *bh = nullptr;
    iblock = (u64)*pos >> sb->s_blocksize_bits;
    err = fat_map_sector(dir, iblock, &phys, &mapped_blocks, 0, false);
    if (err || !phys) return -1;  // beyond the directory
    fat_dir_readahead(dir, iblock, phys);
    *bh = fat_sb_bread(sb, phys);
    if (*bh == nullptr) {
        if (__ratelimit(&MSDOS_SB(sb)->ratelimit))
            fat_log(sb, KERN_ERR, "Directory bread(block %llu) failed", (unsigned long long)phys);
        // Skip this block.
        *pos = (s64)((iblock + 1) << sb->s_blocksize_bits);
        goto next;
    }
    // Position 576 with 512-byte blocks is block 1, offset 64, the third entry of that block; *pos
    // becomes 608.
    offset = (int)(*pos & (s64)(sb->s_blocksize - 1));
    *pos += sizeof(fat_dir_entry);
    *de = (fat_dir_entry*)((*bh)->b_bytes + offset);
    return 0;
}

inline int fat_next_entry(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de) {
    // Fast stepping inside the current block.
    if (*bh && *de && (*de - (fat_dir_entry*)(*bh)->b_bytes) < (long)MSDOS_SB(dir->i_sb)->dir_per_block - 1) {
        *pos += sizeof(fat_dir_entry);
        (*de)++;
        return 0;
    }
    return fat__get_entry(dir, pos, bh, de);
}

// The next entry, or -1 at the end marker (pos then is the directory's size).
int fat_next_entry_until_end(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de) {
    int err = fat_next_entry(dir, pos, bh, de);
    // A first name byte of 0 marks the end. The buffer is released here and *bh nulled, so a
    // caller's final brelse has nothing left to drop.
    if (!err && (*de)->name[0] == 0) {
        brelse(*bh);
        *bh = nullptr;
        *pos = dir->i_size;
        return -1;
    }
    return err;
}

// The walk goes to the directory's end, past an end marker: a short name
// behind one still counts (a new name must not repeat it).  At the end
// nothing is held, so a search that misses has no buffer to release.
int fat_next_short_entry(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de) {
    // Long-name slots are passed over too, because their attribute value includes the volume bit.
    while (fat_next_entry(dir, pos, bh, de) >= 0)
        if (!IS_FREE((*de)->name) && !((*de)->attr & ATTR_VOLUME)) return 0;
    return -ENOENT;
}

// Converts up to the terminating zero or until the output is nearly full, and returns the length
// without the terminator. A character the character set lacks becomes '?', or with FATF_UNI_XLATE
// a colon and four hex digits: U+00E9 gives ":00e9".
int uni16_to_x8(super_block* sb, unsigned char* ascii, const wchar_t16* uni, int len, nls_charset* nls) {
    const wchar_t16* ip = uni;
    unsigned char* op = ascii;
    bool uni_xlate = MSDOS_SB(sb)->options.flags & FATF_UNI_XLATE;
    // Going on only while more than NLS_MAX_CHARSET_SIZE bytes are left keeps room for the longest
    // converted character and the final zero.
    while (*ip && ((len - NLS_MAX_CHARSET_SIZE) > 0)) {
        wchar_t16 ec = *ip++;
        int charlen = nls->uni2char(ec, op, NLS_MAX_CHARSET_SIZE);
        if (charlen > 0) {
            op += charlen;
            len -= charlen;
        } else {
            if (uni_xlate) {
                static const char hex[] = "0123456789abcdef";
                *op++ = ':';
                *op++ = (unsigned char)hex[(ec >> 12) & 15];
                *op++ = (unsigned char)hex[(ec >> 8) & 15];
                *op++ = (unsigned char)hex[(ec >> 4) & 15];
                *op++ = (unsigned char)hex[ec & 15];
                len -= 5;
            } else {
                *op++ = '?';
                len--;
            }
        }
    }
    if (*ip) fat_log(sb, KERN_WARNING, "filename was truncated while converting.");
    *op = 0;
    return (int)(op - ascii);
}

// Returns how many bytes were consumed. A byte that cannot be converted becomes '?' and counts as
// one, so the caller's loop moves on.
inline int fat_short2uni(nls_charset* t, const unsigned char* c, int clen, wchar_t16* uni) {
    int charlen = t->char2uni(c, clen, uni);
    if (charlen < 0) {
        *uni = 0x003f;  // '?'
        charlen = 1;
    }
    return charlen;
}

inline int fat_short2lower_uni(nls_charset* t, const unsigned char* c, int clen, wchar_t16* uni) {
    unsigned char nc = t->charset2lower[*c];
    // A 0 in the table means there is no lower-case form, and the byte is kept as it is.
    if (!nc) nc = *c;
    int charlen = t->char2uni(&nc, 1, uni);
    if (charlen < 0) {
        *uni = 0x003f;
        charlen = 1;
    } else if (charlen <= 1) {
        return charlen;
    }
    return charlen;
}

// One slot holds 13 UTF-16 units in three separate pieces of 5, 6 and 2; they are put side by side
// in out.
void fat_unpack_lfn(const fat_lfn_slot* ds, wchar_t16* out) {
    for (int k = 0; k < 5; k++) out[k] = get_le16(ds->name0_4 + 2 * k);
    for (int k = 0; k < 6; k++) out[5 + k] = get_le16(ds->name5_10 + 2 * k);
    for (int k = 0; k < 2; k++) out[11 + k] = get_le16(ds->name11_12 + 2 * k);
}

// These are positive so that they differ from 0 for success and from negative errors.
// PARSE_INVALID tells the caller to skip the record, PARSE_NOT_LONGNAME to parse the current entry
// afresh without stepping, and PARSE_EOF that the directory has ended.
enum { PARSE_INVALID = 1, PARSE_NOT_LONGNAME, PARSE_EOF };

// Expects *de at the first stored slot of a long name, which holds the name's last part, since
// slots are stored in reverse. On success *de has moved to the short entry behind the slots, and
// *nr_slots is their number, or 0 if they do not belong to it.
int fat_read_long_name(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de, wchar_t16** unicode,
                   unsigned char* nr_slots) {
    fat_lfn_slot* ds;
    unsigned char id, slot, slots, alias_checksum;
    // Allocated on first need and reused for later names; the caller frees it. The UTF-16 name
    // takes the front, at most 20 * 13 + 1 = 261 units, and the callers put the converted text
    // behind it, from FAT_MAX_UNI_SIZE on.
    if (!*unicode) {
        *unicode = (wchar_t16*)kmalloc(4096, GFP_KERNEL);
        if (!*unicode) {
            brelse(*bh);
            *bh = nullptr;
            return -ENOMEM;
        }
    }
parse_long:
    ds = (fat_lfn_slot*)*de;
    id = ds->id;
    // A sequence must start at the slot carrying the last-part flag; without it this is the middle
    // of a broken sequence.
    if (!(id & LAST_LONG_ENTRY)) return PARSE_INVALID;
    slots = id & ~LAST_LONG_ENTRY;
    // The count must be 1 to 20. An id of 0x43 is the flag plus 3, a name of three slots.
    if (slots > 20 || !slots) return PARSE_INVALID;
    alias_checksum = ds->alias_checksum;
    slot = slots;
    while (1) {
        int offset;
        slot--;
        // Slots fill the name from its end: with three slots the offsets are 26, 13 and 0.
        offset = slot * 13;
        fat_unpack_lfn(ds, *unicode + offset);
        // A last part that fills all 13 units has no terminator of its own, so one is put behind
        // it: index 39 for three slots, 260 for twenty.
        if (ds->id & LAST_LONG_ENTRY) (*unicode)[offset + 13] = 0;
        if (fat_next_entry_until_end(dir, pos, bh, de) < 0) return PARSE_EOF;
        if (slot == 0) break;
        ds = (fat_lfn_slot*)*de;
        if (ds->attr != ATTR_EXT) return PARSE_NOT_LONGNAME;
        // A slot with the wrong number or checksum breaks this sequence but may open another, so
        // parsing starts over at it.
        if ((ds->id & ~LAST_LONG_ENTRY) != slot) goto parse_long;
        if (ds->alias_checksum != alias_checksum) goto parse_long;
    }
    if ((*de)->name[0] == DELETED_FLAG) return PARSE_INVALID;
    // The short entry was due here; another slot means the sequence just read has no owner, and a
    // new one may begin.
    if ((*de)->attr == ATTR_EXT) goto parse_long;
    if (IS_FREE((*de)->name) || ((*de)->attr & ATTR_VOLUME)) return PARSE_INVALID;
    // The checksum ties the slots to the short name. If it differs, the long name is ignored and
    // the entry goes by its short name, which nr_slots 0 tells the caller.
    if (fat_checksum((*de)->name) != alias_checksum) *nr_slots = 0;
    else *nr_slots = slots;
    return 0;
}

// The short name as text in the I/O character set; 0 when it has none.
int fat_short_name_text(super_block* sb, const fat_dir_entry* de, unsigned char* name, int) {
    fat_volume* v = MSDOS_SB(sb);
    unsigned short opt_shortname = v->options.shortname;
    nls_charset* nls_disk = v->nls_disk;
    wchar_t16 uni_name[14];
    unsigned char work[MSDOS_NAME];
    int j = 0, uni_len = 0;
    memcpy(work, de->name, sizeof(work));
    // A name that really starts with byte 0xE5 is stored with 0x05, because 0xE5 in that place
    // marks a deleted entry.
    if (work[0] == 0x05) work[0] = 0xE5;
    // A part is shown in lower case if the mount options ask for that, or if the entry's own case
    // flag is set and the Win95 display option is not.
    auto lower_part = [&](u8 flag) {
        return (opt_shortname & VFAT_SFN_DISPLAY_LOWER) ||
               (!(opt_shortname & VFAT_SFN_DISPLAY_WIN95) && (de->lcase & flag));
    };
    // Advances j for each character but uni_len only past non-blanks, so padding at the end is
    // dropped and blanks inside the name stay. The limit to keeps a multi-byte character from
    // reaching beyond its part.
    auto convert = [&](int from, int to, bool lower) {
        for (int k = from; k < to;) {
            unsigned char c = work[k];
            int chl = lower ? fat_short2lower_uni(nls_disk, &work[k], to - k, &uni_name[j])
                            : fat_short2uni(nls_disk, &work[k], to - k, &uni_name[j]);
            k += chl > 0 ? chl : 1;
            j++;
            if (c != ' ') uni_len = j;
        }
    };
    convert(0, 8, lower_part(CASE_LOWER_BASE));
    // Stepping back over the padding puts the dot right behind the base: "FOO     TXT" leaves j at
    // 8 and uni_len at 3, the dot goes to index 3, and the result is "FOO.TXT" with uni_len 7.
    j = uni_len;
    if (work[8] != ' ') {
        uni_name[j++] = '.';
        convert(8, MSDOS_NAME, lower_part(CASE_LOWER_EXT));
    }
    uni_name[uni_len] = 0;
    // A name of blanks has no text; callers take the 0 as nothing to match or list.
    if (!uni_len) return 0;
    if (v->options.flags & FATF_UTF8) {
        int n = utf16s_to_utf8s(uni_name, uni_len, UTF16_HOST_ENDIAN, name, FAT_MAX_SHORT_SIZE - 1);
        name[n] = 0;
        return n;
    }
    return uni16_to_x8(sb, name, uni_name, FAT_MAX_SHORT_SIZE, v->nls_io);
}

// With name_check 's' the bytes must be identical; otherwise case is ignored by the rules of the
// I/O character set.
bool fat_name_match(fat_volume* v, const unsigned char* a, int a_len, const unsigned char* b, int b_len) {
    if (a_len != b_len) return false;
    if (v->options.name_check != 's') return nls_strnicmp_eq(v->nls_io, a, b, a_len);
    return !memcmp(a, b, (size_t)a_len);
}

}  // namespace

// Converts to UTF-8 or to the I/O character set, as mounted. fat_find_by_name and fat_read_dir go
// by the returned length.
int fat_uni_to_iocharset(super_block* sb, const wchar_t16* uni, unsigned char* buf, int size) {
    fat_volume* v = MSDOS_SB(sb);
    if (v->options.flags & FATF_UTF8) {
        int n = utf16s_to_utf8s(uni, FAT_MAX_UNI_CHARS, UTF16_HOST_ENDIAN, buf, size);
        return n;
    }
    return uni16_to_x8(sb, buf, uni, size, v->nls_io);
}

// Compares the name with both the short and the long name of each entry. On success sinfo takes
// over the buffer reference, which the caller must release; on failure no buffer is held and sinfo
// is unchanged.
int fat_find_by_name(inode* dir, const unsigned char* name, int name_len, fat_entry_loc* sinfo) {
    super_block* sb = dir->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    wchar_t16* unicode = nullptr;
    unsigned char bufname[FAT_MAX_SHORT_SIZE];
    s64 cpos = 0;
    int err, len;
    err = -ENOENT;
    while (1) {
        if (fat_next_entry_until_end(dir, &cpos, &bh, &de) == -1) goto end_of_dir;
    parse_record:
        unsigned char nr_slots = 0;
        if (de->name[0] == DELETED_FLAG) continue;
        if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME)) continue;
        if (de->attr != ATTR_EXT && IS_FREE(de->name)) continue;
        if (de->attr == ATTR_EXT) {
            // From here de is no longer the first slot but the entry where the parser stopped, so
            // parse_record examines it without stepping again.
            int status = fat_read_long_name(dir, &cpos, &bh, &de, &unicode, &nr_slots);
            if (status < 0) {
                err = status;
                goto end_of_dir;
            } else if (status == PARSE_INVALID) {
                continue;
            } else if (status == PARSE_NOT_LONGNAME) {
                goto parse_record;
            } else if (status == PARSE_EOF) {
                goto end_of_dir;
            }
        }
        len = fat_short_name_text(sb, de, bufname, 0);
        if (len && fat_name_match(v, name, name_len, bufname, len)) goto found;
        if (nr_slots) {
            // The converted name shares the allocation with the UTF-16 one and starts behind the
            // area reserved for it.
            unsigned char* longname = (unsigned char*)unicode + FAT_MAX_UNI_SIZE;
            int size = 4096 - FAT_MAX_UNI_SIZE;
            len = fat_uni_to_iocharset(sb, unicode, longname, size);
            if (fat_name_match(v, name, name_len, longname, len)) goto found;
        }
        continue;
    found:
        nr_slots++;  // the short entry
        // cpos is already behind the short entry, so the whole record is counted back from there:
        // two slots and a short entry at 160 give cpos 192, and 192 - 3 * 32 = 96 is the first
        // slot.
        sinfo->slot_off = cpos - nr_slots * (s64)sizeof(*de);
        sinfo->nr_slots = nr_slots;
        sinfo->de = de;
        sinfo->bh = bh;
        // The position identifies the short entry on the volume: block number times entries per
        // block, plus the index. Entry 5 of block 100 with 16 entries per block is 1605.
        sinfo->i_pos = ((s64)bh->b_blocknr << v->dir_per_block_bits) | (de - (fat_dir_entry*)bh->b_bytes);
        err = 0;
        break;
    }
end_of_dir:
    kfree(unicode);
    return err;
}

// ---- listing ----

namespace {

struct fat_ioctl_dirent;

// State of one readdir ioctl. ctx is embedded so that the actors can get back to this structure
// with container_of. result is 0 before an entry is stored, 1 after it, or -EFAULT.
struct fat_ioctl_filldir_callback {
    dir_iter_context ctx;
    user_ptr<fat_ioctl_dirent> dirent;
    int result;
    const char* longname;
    int long_len;
    const char* shortname;
    int short_len;
};

// The record layout user space sees; the ioctl fills two of them lying back to back. d_reclen
// carries the length of the name, not of the record.
struct fat_ioctl_dirent {
    s32 d_ino;
    s32 d_off;
    u16 d_reclen;
    char d_name[256];
    u8 pad[2];
};
static_assert(sizeof(fat_ioctl_dirent) == 268);

// Lists entries from ctx->pos on until the actor refuses one or the directory ends, and leaves
// ctx->pos where the next call must resume. With both set, an entry that has a long name is handed
// over as a pair through that structure.
int fat_read_dir(inode* i, file* f, dir_iter_context* ctx, int short_only, fat_ioctl_filldir_callback* both) {
    super_block* sb = i->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    wchar_t16* unicode = nullptr;
    unsigned char bufname[FAT_MAX_SHORT_SIZE];
    int isvfat = v->options.flags & FATF_ISVFAT;
    unsigned char* fill_name = nullptr;
    int fill_len = 0;
    int ret = 0, short_len = 0, len = 0;
    s64 cpos;
    // Held for the whole listing, the actor's calls included, and released at out, which the early
    // exits below must therefore use.
    mutex_lock(&v->s_lock);
    cpos = ctx->pos;
    // The root has no "." and ".." entries: positions 0 and 1 are them.
    if (i->i_number == FAT_ROOT_INO) {
        if (cpos == 0) {
            if (!dir_emit(ctx, ".", 1, FAT_ROOT_INO, DT_DIR)) goto out;
            ctx->pos = cpos = 1;
        }
        if (cpos == 1) {
            if (!dir_emit(ctx, "..", 2, d_parent_ino(f->path.dentry), DT_DIR)) goto out;
            ctx->pos = cpos = 2;
        }
        // In the root, position 2 stands for byte offset 0, as 0 and 1 are taken by the two
        // made-up entries.
        if (cpos == 2) cpos = 0;
    }
    // Any other position must be a multiple of 32, or it would point into the middle of an entry.
    if (cpos & (s64)(sizeof(fat_dir_entry) - 1)) {
        ret = -ENOENT;
        goto out;
    }
    while (1) {
        if (fat_next_entry_until_end(i, &cpos, &bh, &de) == -1) goto end_of_dir;
    parse_record:
        unsigned char nr_slots = 0;
        if (de->name[0] == DELETED_FLAG) goto record_end;
        if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME)) goto record_end;
        if (de->attr != ATTR_EXT && IS_FREE(de->name)) goto record_end;
        if (isvfat && de->attr == ATTR_EXT) {
            // With short names wanted, the slots are stepped over one by one and the short entry
            // behind them is then listed by itself.
            if (short_only) goto record_end;
            int status = fat_read_long_name(i, &cpos, &bh, &de, &unicode, &nr_slots);
            if (status < 0) {
                // fat_read_long_name has released the buffer already; the null keeps out from
                // releasing it again.
                bh = nullptr;
                ret = status;
                goto end_of_dir;
            } else if (status == PARSE_INVALID) {
                goto record_end;
            } else if (status == PARSE_NOT_LONGNAME) {
                goto parse_record;
            } else if (status == PARSE_EOF) {
                goto end_of_dir;
            }
            // Zero slots mean that the long name belonged to another entry, and the short name
            // below is used.
            if (nr_slots) {
                unsigned char* longname = (unsigned char*)unicode + FAT_MAX_UNI_SIZE;
                int size = 4096 - FAT_MAX_UNI_SIZE;
                len = fat_uni_to_iocharset(sb, unicode, longname, size);
                fill_name = longname;
                fill_len = len;
                short_len = fat_short_name_text(sb, de, bufname, 0);
                if (both) {
                    if (!short_len) goto record_end;
                    both->longname = (const char*)fill_name;
                    both->long_len = len;
                    both->shortname = (const char*)bufname;
                    both->short_len = short_len;
                    // A null fill_name makes the emit below pass both->shortname, the pointer by
                    // which fat_ioctl_filldir_both recognises a pair.
                    fill_name = nullptr;
                    fill_len = 0;
                }
                goto start_filldir;
            }
        }
        short_len = fat_short_name_text(sb, de, bufname, 0);
        if (!short_len) goto record_end;
        fill_name = bufname;
        fill_len = short_len;
    start_filldir: {
        // The record starts at its first long-name slot. Storing that position before the emit
        // means a refused entry is read again from its slots and keeps its long name.
        s64 entry_pos = cpos - (nr_slots + 1) * (s64)sizeof(fat_dir_entry);
        ctx->pos = entry_pos;
        // The first record of the root lies at offset 0, which as a position would mean "." again,
        // so 2 is stored instead.
        if (i->i_number == FAT_ROOT_INO && ctx->pos < 2) ctx->pos = 2;
        u64 inum;
        unsigned dtype = (de->attr & ATTR_DIR) ? DT_DIR : DT_REG;
        if (!memcmp(de->name, MSDOS_DOT, MSDOS_NAME)) {
            inum = i->i_number;
        } else if (!memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
            inum = d_parent_ino(f->path.dentry);
        } else {
            s64 i_pos = ((s64)bh->b_blocknr << v->dir_per_block_bits) | (de - (fat_dir_entry*)bh->b_bytes);
            // An inode in memory lends its own number, and the reference from the search is
            // dropped at once; for others a fresh unique number is made up.
            inode* tmp = fat_find_inode(sb, i_pos);
            if (tmp) {
                inum = tmp->i_number;
                iput(tmp);
            } else {
                inum = iunique(sb, FAT_ROOT_INO);
            }
        }
        const char* nm = both ? (const char*)(fill_name ? fill_name : (unsigned char*)both->shortname) : (const char*)fill_name;
        int nl = both ? (fill_name ? fill_len : both->short_len) : fill_len;
        if (!dir_emit(ctx, nm, nl, inum, dtype)) goto fill_failed;
    }
    record_end:
        // The record is done with, listed or skipped, so the next call starts behind it.
        ctx->pos = cpos;
        if (i->i_number == FAT_ROOT_INO && ctx->pos < 2) ctx->pos = 2;
        continue;
    fill_failed:
        // The position stays at the refused entry.
        goto out;
    }
end_of_dir:
    // An empty root ends with cpos 0; storing 2 keeps the next call from listing "." and ".." once
    // more.
    if (i->i_number == FAT_ROOT_INO) ctx->pos = max<s64>(cpos, 2);
    else ctx->pos = cpos;
out:
    brelse(bh);
    kfree(unicode);
    mutex_unlock(&v->s_lock);
    return ret;
}

int fat_readdir_op(file* f, dir_iter_context* ctx) { return fat_read_dir(f->inode, f, ctx, 0, nullptr); }

// Stores one entry and refuses the next, which ends fat_read_dir with the position at the refused
// entry: one ioctl call yields one entry. A plain name goes to record 1; a null name means the
// pair in buf, with the short name in record 1 and the long one in record 2.
bool fat_ioctl_filldir(dir_iter_context* ctx, const char* name, int name_len, s64 offset, u64 ino, unsigned) {
    auto* buf = container_of(ctx, fat_ioctl_filldir_callback, ctx);
    user_ptr<fat_ioctl_dirent> d1 = buf->dirent, d2 = d1 + 1;
    user_ptr<char> name1 = user_ptr_cast<char>(user_ptr_member(d1, d_name));
    user_ptr<char> name2 = user_ptr_cast<char>(user_ptr_member(d2, d_name));
    if (buf->result) return false;
    buf->result++;
    u16 zero = 0;
    if (name) {
        // Only a name: record 1 takes it.
        if (copy_to_user(name2, &zero, 1) || copy_to_user(user_ptr_member(d2, d_reclen), &zero, 2)) goto efault;
        // d_name has 256 bytes, so 255 characters and the closing zero fit.
        if (name_len > 255) name_len = 255;
        if (copy_to_user(name1, name, (unsigned long)name_len) || copy_to_user(name1 + name_len, &zero, 1))
            goto efault;
        u16 rl = (u16)name_len;
        if (copy_to_user(user_ptr_member(d1, d_reclen), &rl, 2)) goto efault;
    } else {
        s32 dino = (s32)ino, doff = (s32)offset;
        // Both lengths are cut the same way before they serve as copy sizes and as d_reclen.
        int ll = min(buf->long_len, 255), sl = min(buf->short_len, 255);
        u16 lr = (u16)ll, sr = (u16)sl;
        if (copy_to_user(user_ptr_member(d2, d_ino), &dino, 4) || copy_to_user(user_ptr_member(d2, d_off), &doff, 4) ||
            copy_to_user(name2, buf->longname, (unsigned long)ll) ||
            copy_to_user(name2 + ll, &zero, 1) || copy_to_user(user_ptr_member(d2, d_reclen), &lr, 2) ||
            copy_to_user(name1, buf->shortname, (unsigned long)sl) || copy_to_user(name1 + sl, &zero, 1) ||
            copy_to_user(user_ptr_member(d1, d_reclen), &sr, 2))
            goto efault;
    }
    return true;
efault:
    // Replaces the count of 1 set above, so fat_dir_ctl returns the fault to the caller.
    buf->result = -EFAULT;
    return false;
}

// Both names reach the callback with a null name; one name as itself.
bool fat_ioctl_filldir_both(dir_iter_context* ctx, const char* name, int name_len, s64 offset, u64 ino, unsigned t) {
    auto* buf = container_of(ctx, fat_ioctl_filldir_callback, ctx);
    // Compares pointers, not text: fat_read_dir passes the very pointer in shortname when it hands
    // over a pair.
    if (buf->longname && name == buf->shortname) {
        bool r = fat_ioctl_filldir(ctx, nullptr, 0, offset, ino, t);
        // Cleared after use, as the next entry may have just a short name in the same buffer and
        // must not be taken for a pair with the old long name.
        buf->longname = nullptr;
        return r;
    }
    return fat_ioctl_filldir(ctx, name, name_len, offset, ino, t);
}

long fat_dir_ctl(file* f, unsigned cmd, user_ptr<void> arg) {
    inode* i = f->inode;
    user_ptr<fat_ioctl_dirent> d1 = user_ptr_cast<fat_ioctl_dirent>(arg);
    int short_only;
    switch (cmd) {
    case VFAT_IOCTL_READDIR_SHORT: short_only = 1; break;
    case VFAT_IOCTL_READDIR_BOTH: short_only = 0; break;
    default: return fat_generic_ioctl(f, cmd, arg);
    }
    // The range must cover both records, since the actors write to the second as well.
    if (!user_range_ok(d1, 2 * sizeof(fat_ioctl_dirent))) return -EFAULT;
    u16 zero = 0;
    // If the directory has ended, no actor runs, and this zero length in record 1 is what the
    // caller finds.
    if (copy_to_user(user_ptr_member(d1, d_reclen), &zero, 2)) return -EFAULT;
    fat_ioctl_filldir_callback buf = {};
    buf.ctx.actor = short_only ? fat_ioctl_filldir : fat_ioctl_filldir_both;
    buf.ctx.pos = f->pos;
    buf.dirent = d1;
    int ret = -ENOENT;
    inode_lock_shared(i);
    // A removed directory is not read; ret stays -ENOENT and the file position is unchanged.
    if (!(i->i_attr_flags & INODE_FL_DEAD)) {
        ret = fat_read_dir(i, f, &buf.ctx, short_only, short_only ? nullptr : &buf);
        f->pos = buf.ctx.pos;
    }
    inode_unlock_shared(i);
    // Unless the listing failed, the result is the actor's: 1 for an entry, 0 at the end of the
    // directory, or -EFAULT.
    if (ret >= 0) ret = buf.result;
    return ret;
}

}  // namespace

const file_ops fat_dir_operations = {
    .seek = generic_file_llseek,
    .iterate = fat_readdir_op,
    .ioctl = fat_dir_ctl,
    .fsync = fat_file_fsync,
};

// On success the caller owns the buffer in *bh; on failure both the reference and the pointer are
// gone.
int fat_find_dotdot(inode* dir, buffer_head** bh, fat_dir_entry** de) {
    s64 offset = 0;
    *de = nullptr;
    while (fat_next_short_entry(dir, &offset, bh, de) >= 0) {
        if (!strncmp((const char*)(*de)->name, MSDOS_DOTDOT, MSDOS_NAME)) return 0;
    }
    brelse(*bh);
    *bh = nullptr;
    return -ENOENT;
}

namespace {

// The next short entry a folder holds: none after the end mark once the
// walk leaves the mark's block (what lies there is stale, left by a cut);
// a live entry behind the mark in its own block, written whole, is damage
// and still counts.
int fat_next_held_entry(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de, u64* end_block) {
    while (fat_next_entry(dir, pos, bh, de) >= 0) {
        // Tested before the entry is looked at, so the first entry of a later block already ends
        // the walk. The buffer is still held then, and the callers release it. A value of ~0 means
        // no end mark was met yet, so end_block must be kept from call to call.
        if (*end_block != ~0ull && (*bh)->b_blocknr != *end_block) break;
        if ((*de)->name[0] == 0 && *end_block == ~0ull) *end_block = (*bh)->b_blocknr;
        if (!IS_FREE((*de)->name) && !((*de)->attr & ATTR_VOLUME)) return 0;
    }
    return -ENOENT;
}

}  // namespace

// Returns 0 if there is nothing but the "." and ".." entries, else -ENOTEMPTY.
int fat_dir_is_empty(inode* dir) {
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    s64 cpos = 0;
    u64 end_block = ~0ull;
    int result = 0;
    while (fat_next_held_entry(dir, &cpos, &bh, &de, &end_block) >= 0) {
        // The comparison covers the 11 bytes with their padding, so a name that merely begins with
        // a dot does not pass.
        if (strncmp((const char*)de->name, MSDOS_DOT, MSDOS_NAME) &&
            strncmp((const char*)de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
            result = -ENOTEMPTY;
            break;
        }
    }
    brelse(bh);
    return result;
}

// Counts the "." and ".." entries as well, since they carry the directory attribute: a folder
// without subfolders gives 2.
int fat_subdir_count(inode* dir) {
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    s64 cpos = 0;
    u64 end_block = ~0ull;
    int count = 0;
    while (fat_next_held_entry(dir, &cpos, &bh, &de, &end_block) >= 0) {
        if (de->attr & ATTR_DIR) count++;
    }
    brelse(bh);
    return count;
}

namespace {

// The search shared by fat_find_short_name and fat_find_by_start. On a match sinfo keeps the
// buffer reference and the caller must release it; on a miss nothing is held.
int fat_scan_with(inode* dir, fat_entry_loc* sinfo, bool (*match)(const fat_dir_entry*, const void*, fat_volume*),
                  const void* key) {
    super_block* sb = dir->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    sinfo->slot_off = 0;
    sinfo->bh = nullptr;
    sinfo->de = nullptr;
    while (fat_next_short_entry(dir, &sinfo->slot_off, &sinfo->bh, &sinfo->de) >= 0) {
        if (match(sinfo->de, key, v)) {
            // The walk has moved slot_off behind the entry, so it goes back by one.
            sinfo->slot_off -= sizeof(*sinfo->de);
            // Only the short entry is described, not the slots of its long name;
            // fat_delete_entries given this sinfo would mark that single entry.
            sinfo->nr_slots = 1;
            sinfo->i_pos = ((s64)sinfo->bh->b_blocknr << v->dir_per_block_bits) |
                           (sinfo->de - (fat_dir_entry*)sinfo->bh->b_bytes);
            return 0;
        }
    }
    return -ENOENT;
}

}  // namespace

int fat_find_short_name(inode* dir, const unsigned char* name, fat_entry_loc* sinfo) {
    // Compares the 11 stored bytes as they are, so the name must already be in on-disk form,
    // padded and without a dot.
    return fat_scan_with(
        dir, sinfo,
        [](const fat_dir_entry* de, const void* key, fat_volume*) { return !memcmp(de->name, key, MSDOS_NAME); },
        name);
}

int fat_find_by_start(inode* dir, int i_logstart, fat_entry_loc* sinfo) {
    // The key points at the parameter, which lives long enough because the scan is over before
    // this function returns.
    return fat_scan_with(
        dir, sinfo,
        [](const fat_dir_entry* de, const void* key, fat_volume* v) {
            return (int)fat_get_start(v, de) == *(const int*)key;
        },
        &i_logstart);
}

// ---- changing directories ----

namespace {

// Marks nr_slots entries from pos on as deleted, block by block.
int __fat_remove_entries(inode* dir, s64 pos, int nr_slots) {
    super_block* sb = dir->i_sb;
    buffer_head* bh = nullptr;
    fat_dir_entry* de = nullptr;
    int err = 0;
    while (nr_slots) {
        // This leaves pos 32 bytes behind de, and the step at the loop's end allows for it: entry
        // 576 gives pos 608, then (576 | 511) + 1 = 1024, the start of the next block.
        if (fat__get_entry(dir, &pos, &bh, &de) < 0) {
            err = -EIO;
            break;
        }
        fat_dir_entry* endp = (fat_dir_entry*)(bh->b_bytes + sb->s_blocksize);
        while (nr_slots && de < endp) {
            de->name[0] = DELETED_FLAG;
            de++;
            nr_slots--;
        }
        fat_mark_meta_dirty(bh, dir);
        if (fat_dir_sync(dir)) err = sync_dirty_buffer(bh);
        brelse(bh);
        // fat__get_entry releases whatever *bh holds, so a pointer left here would be released
        // twice.
        bh = nullptr;
        if (err) break;
        // The rest starts at the first entry of the next block.
        pos = (s64)((((u64)pos - sizeof(fat_dir_entry)) | (sb->s_blocksize - 1)) + 1);
    }
    return err;
}

}  // namespace

// Marks the short entry and then its slots as deleted, going backwards inside the short entry's
// block. It takes over the buffer in sinfo and clears the pointers there. An error in writing that
// first block is returned; later ones are not.
int fat_delete_entries(inode* dir, fat_entry_loc* sinfo) {
    super_block* sb = dir->i_sb;
    fat_dir_entry* de;
    buffer_head* bh;
    int err = 0, nr_slots;
    nr_slots = sinfo->nr_slots;
    de = sinfo->de;
    sinfo->de = nullptr;
    bh = sinfo->bh;
    sinfo->bh = nullptr;
    // Stops at the start of the block. For a record at 448 to 575 in 512-byte blocks, the entries
    // at 544 and 512 are marked here, and two are left for the block before.
    while (nr_slots && de >= (fat_dir_entry*)bh->b_bytes) {
        de->name[0] = DELETED_FLAG;
        de--;
        nr_slots--;
    }
    fat_mark_meta_dirty(bh, dir);
    if (fat_dir_sync(dir)) err = sync_dirty_buffer(bh);
    brelse(bh);
    if (err) return err;
    inode_maybe_inc_iversion(dir, true);
    if (nr_slots) {
        // Slots left in earlier blocks.
        err = __fat_remove_entries(dir, sinfo->slot_off, nr_slots);
        // The short entry is already marked by now, so slots left behind belong to no name, and a
        // warning is enough.
        if (err) fat_log(sb, KERN_WARNING, "Couldn't remove the long name slots");
    }
    timespec64 now = current_time(dir);
    fat_stamp_times(dir, &now, 3);
    if (fat_dir_sync(dir)) (void)fat_write_entry_sync(dir);
    else mark_inode_dirty(dir);
    return 0;
}

namespace {

// owner: the inode whose fsync must write the blocks. The cluster's blocks
// reach the medium here, before any entry or FAT link can name it: the
// medium's old bytes there would read as entries of the folder.
int fat_zeroed_cluster(inode* dir, inode* owner, u64 blknr, int nr_used, buffer_head** bhs, int nr_bhs) {
    super_block* sb = dir->i_sb;
    // Taken before blknr moves past the blocks in use, so it is the end of the cluster. The
    // buffers passed in bhs are released here on success and on failure, and the caller must not
    // touch them again. nr_used must be below nr_bhs while blocks remain to be zeroed.
    u64 last_blknr = blknr + MSDOS_SB(sb)->sec_per_clus;
    int err = 0, n;
    // The blocks already filled by the caller are in bhs; zero the rest.
    blknr += nr_used;
    n = nr_used;
    while (blknr < last_blknr) {
        bhs[n] = fat_sb_getblk(sb, blknr);
        if (!bhs[n]) {
            err = -ENOMEM;
            goto error;
        }
        bh_lock(bhs[n]);
        memset(bhs[n]->b_bytes, 0, sb->s_blocksize);
        // The block was not read from the medium, so it has to be marked valid or a later reader
        // would fetch the old bytes over the zeros.
        bhs[n]->b_state |= BS_UPTODATE;
        unlock_buffer(bhs[n]);
        fat_mark_meta_dirty(bhs[n], owner);
        n++;
        blknr++;
        // A full batch is written and released so that the array can be used again. With 32 blocks
        // to a cluster, one in use and room for 8, the first batch has 7 zeroed blocks and the
        // next three have 8.
        if (n == nr_bhs) {
            err = fat_sync_bhs(bhs, n);
            if (err) goto error;
            for (int k = 0; k < n; k++) brelse(bhs[k]);
            n = 0;
        }
    }
    // Writes what is left over, which can be nothing if the last batch came out full.
    err = fat_sync_bhs(bhs, n);
    if (err) goto error;
    for (int k = 0; k < n; k++) brelse(bhs[k]);
    return 0;
error:
    // n counts just the buffers still held, so batches released earlier are not released twice.
    for (int k = 0; k < n; k++) brelse(bhs[k]);
    return err;
}

// Size of the buffer arrays below and so the largest batch fat_zeroed_cluster writes at once.
constexpr int MAX_BUF_PER_PAGE = 8;

}  // namespace

// Prepares the first cluster of a folder to be made in dir, and returns its number or a negative
// error. Nothing names the cluster yet; the caller has to enter it in the parent or free it.
int fat_make_dir_cluster(inode* dir, timespec64* ts) {
    super_block* sb = dir->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    buffer_head* bhs[MAX_BUF_PER_PAGE];
    fat_dir_entry* de;
    inode* owner;
    u64 blknr;
    u16 date, time;
    u8 time_cs;
    int err, cluster;
    err = fat_claim_clusters(dir, &cluster, 1);
    if (err) goto error;
    blknr = fat_clus_to_blknr(v, (u32)cluster);
    bhs[0] = fat_sb_getblk(sb, blknr);
    if (!bhs[0]) {
        err = -ENOMEM;
        goto error_free;
    }
    unix_to_fat_time(v, ts, &time, &date, &time_cs);
    bh_lock(bhs[0]);
    de = (fat_dir_entry*)bhs[0]->b_bytes;
    memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
    memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
    // de is the first entry here, so both the "." and ".." entries become directories.
    de->attr = de[1].attr = ATTR_DIR;
    de[0].lcase = de[1].lcase = 0;
    de[0].time = de[1].time = le16(time);
    de[0].date = de[1].date = le16(date);
    if (v->options.flags & FATF_ISVFAT) {
        de[0].ctime = de[1].ctime = le16(time);
        de[0].ctime_cs = de[1].ctime_cs = time_cs;
        de[0].adate = de[0].cdate = de[1].adate = de[1].cdate = le16(date);
    } else {
        de[0].ctime = de[1].ctime = 0;
        de[0].ctime_cs = de[1].ctime_cs = 0;
        de[0].adate = de[0].cdate = de[1].adate = de[1].cdate = 0;
    }
    // "." leads to the new cluster itself and ".." to the start of the parent.
    fat_set_start(&de[0], (u32)cluster);
    fat_set_start(&de[1], MSDOS_I(dir)->i_logstart);
    de[0].size = de[1].size = 0;
    // Zeroing the rest of the block also sets the end mark, right behind the two entries.
    memset(de + 2, 0, sb->s_blocksize - 2 * sizeof(*de));
    bhs[0]->b_state |= BS_UPTODATE;
    unlock_buffer(bhs[0]);
    // The new folder's blocks go with the FAT inode, whose buffers every
    // fsync of the volume writes: the parent's fsync must write them (its
    // new entry names the cluster), and so must the new folder's, whose
    // entries land in them before they are clean (a buffer keeps the
    // owner it was first dirtied for).
    owner = v->fat_inode ? v->fat_inode : dir;
    fat_mark_meta_dirty(bhs[0], owner);
    // The first block is passed as already filled; its reference is gone after the call, so
    // error_free has just the cluster to give back.
    err = fat_zeroed_cluster(dir, owner, blknr, 1, bhs, MAX_BUF_PER_PAGE);
    if (err) goto error_free;
    return cluster;
error_free:
    fat_free_clusters(dir, cluster);
error:
    return err;
}

namespace {

// Writes the slots into freshly claimed clusters and links these to the directory's chain. Returns
// the first cluster, with *de and *bh at the short entry and the buffer held for the caller, or a
// negative error.
int fat_add_new_entries(inode* dir, void* slots, int nr_slots, int* nr_cluster, fat_dir_entry** de,
                        buffer_head** bh) {
    super_block* sb = dir->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    buffer_head* bhs[MAX_BUF_PER_PAGE];
    u64 blknr;
    int err, i, n, offset, cluster[2];
    int size = nr_slots * (int)sizeof(fat_dir_entry);
    *nr_cluster = (size + (int)(v->cluster_size - 1)) >> v->cluster_bits;
    // cluster has room for two. Twenty slots and the short entry take 21 * 32 = 672 bytes, which
    // with 512-byte clusters is (672 + 511) >> 9 = 2.
    BUG_ON(*nr_cluster > 2);
    err = fat_claim_clusters(dir, cluster, *nr_cluster);
    if (err) goto error;
    i = n = 0;
    do {
        int start = i;
        blknr = fat_clus_to_blknr(v, (u32)cluster[i]);
        u64 last_blknr = blknr + v->sec_per_clus;
        n = 0;
        while (blknr < last_blknr) {
            bhs[n] = fat_sb_getblk(sb, blknr);
            if (!bhs[n]) {
                err = -ENOMEM;
                goto error_nomem;
            }
            // The last block is filled partly and zeroed behind the slots, which puts an end mark
            // there.
            int copy = min(size, (int)sb->s_blocksize);
            bh_lock(bhs[n]);
            memcpy(bhs[n]->b_bytes, slots, (size_t)copy);
            memset(bhs[n]->b_bytes + copy, 0, sb->s_blocksize - (size_t)copy);
            bhs[n]->b_state |= BS_UPTODATE;
            unlock_buffer(bhs[n]);
            fat_mark_meta_dirty(bhs[n], dir);
            slots = (char*)slots + copy;
            size -= copy;
            n++;
            blknr++;
            if (!size) break;
        }
        (void)start;
        // Zero the rest of this cluster.
        err = fat_zeroed_cluster(dir, dir, fat_clus_to_blknr(v, (u32)cluster[i]), n, bhs, MAX_BUF_PER_PAGE);
        // fat_zeroed_cluster has released the buffers in either case, so this jump goes past
        // error_nomem.
        if (err) goto error_free;
        i++;
    } while (size > 0 && i < *nr_cluster);
    // Linked only now, when the contents of the clusters have been written, so the chain does not
    // lead to old bytes.
    err = fat_chain_add(dir, cluster[0], *nr_cluster);
    if (err) goto error_free;
    {
        // The short entry is the last slot written.
        int last = nr_slots * (int)sizeof(fat_dir_entry) - (int)sizeof(fat_dir_entry);
        // With 21 slots and 512-byte clusters, last is 640: cluster index 1, offset 128.
        int cl = last >> v->cluster_bits;
        offset = last & (int)(v->cluster_size - 1);
        u64 b = fat_clus_to_blknr(v, (u32)cluster[cl]) + (offset >> sb->s_blocksize_bits);
        *bh = fat_sb_bread(sb, b);
        if (!*bh) {
            err = -EIO;
            // The clusters belong to the chain by now, so they are not freed; the chain would
            // otherwise lead to free clusters.
            goto error;
        }
        *de = (fat_dir_entry*)((*bh)->b_bytes + (offset & (int)(sb->s_blocksize - 1)));
    }
    return cluster[0];
error_nomem:
    for (int k = 0; k < n; k++) brelse(bhs[k]);
error_free:
    fat_free_clusters(dir, cluster[0]);
error:
    return err;
}

}  // namespace

namespace {

// Makes the entry at pos, the first behind new entries that took the end
// mark's place, the end mark. In a block after the old mark's own it and
// the rest of its block are stale and cleared, and that block is written
// now unless it also holds the new entries (last). In the old mark's own
// block only the one entry becomes the mark: a live entry further on is
// damage, left for the allocator to report.
int fat_end_mark_after(inode* dir, s64 pos, buffer_head* last, u64 end_block) {
    super_block* sb = dir->i_sb;
    buffer_head* bh = nullptr;
    fat_dir_entry* de;
    int err = 0;
    // No entry follows, so the directory ends right behind the new entries and needs no mark.
    if (fat_next_entry(dir, &pos, &bh, &de) < 0) return 0;
    if (bh->b_blocknr == end_block) {
        if (de->name[0] != 0) {
            memset(de, 0, sizeof(*de));
            fat_mark_meta_dirty(bh, dir);
            if (fat_dir_sync(dir)) err = sync_dirty_buffer(bh);
        }
    } else {
        fat_dir_entry* endp = (fat_dir_entry*)(bh->b_bytes + sb->s_blocksize);
        bool stale = false;
        // A block whose remaining entries all start with 0 is left alone, which saves a write.
        for (fat_dir_entry* p = de; p < endp; p++) stale |= p->name[0] != 0;
        if (stale) {
            memset(de, 0, (size_t)((char*)endp - (char*)de));
            fat_mark_meta_dirty(bh, dir);
            // If the block is the one the new entries go into, their own write takes the cleared
            // part along.
            if (bh != last || fat_dir_sync(dir)) err = sync_dirty_buffer(bh);
        }
    }
    brelse(bh);
    return err;
}

}  // namespace

// Looks for nr_slots free entries in a row and copies the slots there. Free entries at the
// directory's very end are used as well, and what does not fit goes into new clusters. On success
// sinfo describes the record and holds a buffer reference for the caller.
int fat_add_entries(inode* dir, void* slots, int nr_slots, fat_entry_loc* sinfo) {
    super_block* sb = dir->i_sb;
    fat_volume* v = MSDOS_SB(sb);
    buffer_head* bh = nullptr;
    buffer_head* prev = nullptr;
    fat_dir_entry* de = nullptr;
    int err, free_slots, i, nr_bhs;
    s64 pos;
    sinfo->nr_slots = nr_slots;
    // First look for free entries.
    free_slots = nr_bhs = 0;
    bh = prev = nullptr;
    pos = 0;
    err = -ENOSPC;
    // Nothing after the end mark is valid. A live entry behind it in a later
    // block is what a cut leaves when that block reached the medium and the
    // one with the mark did not: stale, so free. Behind it in the mark's own
    // block, which is written whole, it is damage.
    bool seen_end = false;
    u64 end_block = 0;
    while (fat_next_entry(dir, &pos, &bh, &de) > -1) {
        // err is still -ENOSPC from above, so a directory at its size limit reports no space.
        if (pos >= FAT_MAX_DIR_SIZE) goto error;
        if (IS_FREE(de->name) || (seen_end && bh->b_blocknr != end_block)) {
            if (de->name[0] == 0 && !seen_end) {
                seen_end = true;
                end_block = bh->b_blocknr;
            }
            // prev has its own reference to the block of the latest free entry, because stepping
            // to another block releases bh.
            if (prev != bh) {
                if (prev) brelse(prev);
                bh_get(bh);
                prev = bh;
            }
            // pos is already behind the entry, so the run's start is one entry back.
            if (free_slots == 0) sinfo->slot_off = pos - (s64)sizeof(*de);
            free_slots++;
            if (free_slots == nr_slots) goto found;
        } else {
            if (seen_end) {
                fat_volume_error_limited(sb, "allocated dir entry found after end-of-directory marker (i_pos %lld)",
                                       (long long)MSDOS_I(dir)->i_pos);
                err = -EIO;
                goto error;
            }
            // An entry in use ends the run, and counting starts over, as a record must lie in
            // consecutive entries.
            if (prev) brelse(prev);
            prev = nullptr;
            free_slots = 0;
        }
    }
    if (dir->i_number == FAT_ROOT_INO) {
        // This root has a fixed size and no chain to extend, so the result stays -ENOSPC.
        if (!is_fat32(v)) goto error;
    } else if (MSDOS_I(dir)->i_start == 0) {
        fat_log(sb, KERN_ERR, "Corrupted directory (i_pos %lld)", (long long)MSDOS_I(dir)->i_pos);
        err = -EIO;
        goto error;
    }
found:
    // Entries behind the new ones past the end mark may be stale: the
    // first of them becomes the end mark, on the medium before the new
    // names can be.
    if (seen_end) {
        err = fat_end_mark_after(dir, pos, prev, end_block);
        if (err) goto error;
    }
    err = 0;
    pos -= (s64)free_slots * (s64)sizeof(*de);
    // What remains is for new clusters: if 3 slots are needed and the last 2 entries of the
    // directory are free, 1 remains. After a jump to found it is 0.
    nr_slots -= free_slots;
    if (free_slots) {
        // Copy into the free entries found.
        int offset;
        s64 p = sinfo->slot_off;
        buffer_head* wb = nullptr;
        fat_dir_entry* wde = nullptr;
        int copied = 0;
        brelse(bh);
        bh = nullptr;
        if (prev) brelse(prev);
        prev = nullptr;
        for (i = 0; i < free_slots; i++) {
            // Starts with no buffer and walks from slot_off again, since the search's buffers were
            // released above.
            if (fat_next_entry(dir, &p, &wb, &wde) < 0) {
                err = -EIO;
                break;
            }
            memcpy(wde, (fat_dir_entry*)slots + i, sizeof(*wde));
            fat_mark_meta_dirty(wb, dir);
            copied++;
            // Write each block as it is finished when the directory is synchronous.
            offset = (int)((p) & (s64)(sb->s_blocksize - 1));
            // p is behind the entry just written, so offset 0 means that entry was the last of its
            // block; the second test catches a final block filled partly.
            if (fat_dir_sync(dir) && (offset == 0 || i == free_slots - 1)) {
                err = sync_dirty_buffer(wb);
                if (err) break;
            }
        }
        if (err) {
            brelse(wb);
            goto error_remove;
        }
        if (!nr_slots) {
            // The short entry is the last one written.
            sinfo->bh = wb;
            sinfo->de = wde;
            sinfo->i_pos = ((s64)wb->b_blocknr << v->dir_per_block_bits) | (wde - (fat_dir_entry*)wb->b_bytes);
            return 0;
        }
        brelse(wb);
        (void)copied;
    } else {
        brelse(bh);
        bh = nullptr;
        if (prev) brelse(prev);
        prev = nullptr;
        // With no free entry at the end, the record begins where the directory ended, at the first
        // byte of the new cluster.
        sinfo->slot_off = pos;
    }
    {
        // The rest goes into new clusters.
        int cluster, nr_cluster;
        cluster = fat_add_new_entries(dir, (fat_dir_entry*)slots + free_slots, nr_slots, &nr_cluster, &de, &bh);
        if (cluster < 0) {
            err = cluster;
            // The slots already copied are marked deleted again, so that no part of a record stays
            // behind.
            goto error_remove;
        }
        // A directory's size should be a whole number of clusters; an odd one is rounded up first,
        // for instance 4097 to 8192 with 4096-byte clusters, so the growth below starts on a
        // cluster boundary.
        if (dir->i_size & (s64)(v->cluster_size - 1)) {
            fat_volume_error_report(sb, "Odd directory size");
            dir->i_size = (dir->i_size + v->cluster_size - 1) & ~((s64)v->cluster_size - 1);
        }
        dir->i_size += (s64)nr_cluster << v->cluster_bits;
        // Kept in step with i_size: the new clusters are fully written, so all of them count as
        // initialised.
        MSDOS_I(dir)->mmu_private += (s64)nr_cluster << v->cluster_bits;
        sinfo->bh = bh;
        sinfo->de = de;
        sinfo->i_pos = ((s64)bh->b_blocknr << v->dir_per_block_bits) | (de - (fat_dir_entry*)bh->b_bytes);
    }
    return 0;
error:
    // bh and prev may be the same block, but each has a reference of its own.
    brelse(bh);
    if (prev) brelse(prev);
    return err;
error_remove:
    if (free_slots) __fat_remove_entries(dir, sinfo->slot_off, free_slots);
    return err;
}
