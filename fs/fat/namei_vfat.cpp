// The long-name flavour "vfat": names in UTF-16 slots, generated short
// aliases, case-insensitive dentries, and the namespace operations.
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/fs_parser.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/module.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "fat.h"

namespace {

// ---- dentries ----

inline bool vfat_d_anon_disconn(dentry* d) { return IS_ROOT(d) && (d->d_flags & DENTRY_DISCONNECTED); }
inline u64 vfat_d_version(dentry* d) { return d->d_fs_time; }
// Callers pass the directory's version cut to 32 bits, and vfat_revalidate_shortname cuts the live
// one the same way. With the mask on one side only, a counter past 32 bits would never match.
inline void vfat_d_version_set(dentry* d, u64 version) { d->d_fs_time = (unsigned long)version; }

// A negative dentry holds only while the directory still has the version stored in it. An entry
// added since may have brought the name into being, perhaps as a generated alias, so a changed
// version gives 0 and forces a new lookup.
int vfat_revalidate_shortname(dentry* d, inode* dir) {
    int ret = 1;
    if (vfat_d_version(d) != (inode_query_iversion(dir) & 0xffffffffu)) ret = 0;
    return ret;
}

// -ECHILD asks for the walk to be repeated outside RCU mode. A positive dentry is kept as it is;
// only a negative one depends on the directory's version.
int vfat_keep_negative(inode* dir, const hashed_name*, dentry* d, unsigned flags) {
    if (flags & PW_RCU) return -ECHILD;
    if (d_inode(d)) return 1;
    return vfat_revalidate_shortname(d, dir);
}

// With no flags the purpose of the lookup is unknown and could be a creation, so a negative dentry
// is dropped then as well.
int vfat_keep_negative_nocase(inode* dir, const hashed_name*, dentry* d, unsigned flags) {
    if (flags & PW_RCU) return -ECHILD;
    if (d_inode(d)) return 1;
    // Creation under a name that differs only in case must not be
    // shadowed by a negative dentry.
    if (!flags) return 0;
    if (flags & (PW_CREATE | PW_RENAME_TARGET)) return 0;
    return vfat_revalidate_shortname(d, dir);
}

// Trailing dots do not count, so "a.." and "a" are one name. A name made of dots alone gives 0,
// which vfat_insert_name and vfat_lookup_name turn into -ENOENT.
unsigned __vfat_striptail_len(unsigned len, const char* name) {
    while (len && name[len - 1] == '.') len--;
    return len;
}

unsigned vfat_striptail_len(const hashed_name* qstr) {
    return __vfat_striptail_len(qstr->len, (const char*)qstr->name);
}

int vfat_hash_exact(const dentry* parent, hashed_name* qstr) {
    qstr->hash = full_name_hash(parent, (const char*)qstr->name, vfat_striptail_len(qstr));
    return 0;
}

// Folds each byte to lower case and leaves trailing dots out, because names that
// vfat_compare_nocase treats as equal must get the same hash. Starting from the parent's address
// helps to keep equal names of different directories apart.
int vfat_hash_nocase(const dentry* parent, hashed_name* qstr) {
    nls_charset* t = MSDOS_SB(parent->d_super)->nls_io;
    const unsigned char* name = qstr->name;
    unsigned len = vfat_striptail_len(qstr);
    unsigned long hash = (unsigned long)parent;
    while (len--) {
        unsigned long c = nls_tolower(t, *name++);
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    qstr->hash = (u32)(hash * 0x61C88647u);
    return 0;
}

// Returns 0 for a match and 1 otherwise, as the dentry cache expects. The lengths are compared
// after the trailing dots are cut, so both sides follow the rule used by the hash.
int vfat_compare_nocase(const dentry* d, unsigned len, const char* str, const hashed_name* name) {
    nls_charset* t = MSDOS_SB(d->d_super)->nls_io;
    unsigned alen = __vfat_striptail_len(len, str);
    unsigned blen = __vfat_striptail_len(name->len, (const char*)name->name);
    if (alen == blen && nls_strnicmp_eq(t, (const unsigned char*)name->name, (const unsigned char*)str, (int)alen))
        return 0;
    return 1;
}

int vfat_compare_exact(const dentry*, unsigned len, const char* str, const hashed_name* name) {
    unsigned alen = __vfat_striptail_len(len, str);
    unsigned blen = __vfat_striptail_len(name->len, (const char*)name->name);
    if (alen == blen && !strncmp((const char*)name->name, str, alen)) return 0;
    return 1;
}

// The hash and the compare belong together: an exact hash beside a caseless compare could put "A"
// and "a" in different chains, and the match would never be found.
const dentry_ops vfat_ci_dentry_ops = {
    .revalidate = vfat_keep_negative_nocase,
    .hash = vfat_hash_nocase,
    .compare = vfat_compare_nocase,
};

const dentry_ops vfat_dentry_ops = {
    .revalidate = vfat_keep_negative,
    .hash = vfat_hash_exact,
    .compare = vfat_compare_exact,
};

// ---- names ----

inline bool vfat_bad_char(wchar_t16 w) {
    return (w < 0x0020) || (w == '*') || (w == '?') || (w == '<') || (w == '>') || (w == '|') || (w == '"') ||
           (w == ':') || (w == '/') || (w == '\\');
}

// These may stand in a long name but not in a short one. vfat_short_char writes '_' for them and
// clears valid, which makes the long-name slots necessary.
inline bool vfat_replace_char(wchar_t16 w) {
    return (w == '[') || (w == ']') || (w == ';') || (w == ',') || (w == '+') || (w == '=');
}

inline bool vfat_skip_char(wchar_t16 w) { return (w == '.') || (w == ' '); }

int vfat_is_used_badchars(const wchar_t16* s, int len) {
    for (int i = 0; i < len; i++)
        if (vfat_bad_char(s[i])) return -EINVAL;
    // Reads the last unit, so len must be at least 1; vfat_insert_name stops empty names before
    // they get here.
    if (s[len - 1] == ' ') return -EINVAL;  // a trailing space
    return 0;
}

// Returns 0 when the name is taken and a negative value when it is free, so the "< 0" tests in
// vfat_make_short_name look for a free alias. Only existence matters, hence the buffer is released
// at once.
int vfat_short_name_taken(inode* dir, const unsigned char* name) {
    fat_entry_loc sinfo;
    int err = fat_find_short_name(dir, name, &sinfo);
    if (err) return -ENOENT;
    brelse(sinfo.bh);
    return 0;
}

// lower and upper start at 1 and are cleared by the first letter that contradicts them. A part
// without letters, such as "123", keeps both; "ReadMe" loses both. valid falls when a character
// had to be replaced or left out.
struct vfat_case_info {
    unsigned char lower : 1, upper : 1, valid : 1;
};
#define INIT_SHORTNAME_INFO(x) \
    do {                       \
        (x)->lower = 1;        \
        (x)->upper = 1;        \
        (x)->valid = 1;        \
    } while (0)

// Returns the number of bytes put in buf for one character, or 0 when the alias leaves it out, and
// records in info what the alias can no longer express.
inline int vfat_short_char(nls_charset* nls, unsigned char* buf, int buf_size, wchar_t16* src,
                             vfat_case_info* info) {
    int len;
    if (vfat_skip_char(*src)) {
        info->valid = 0;
        return 0;
    }
    if (vfat_replace_char(*src)) {
        info->valid = 0;
        buf[0] = '_';
        return 1;
    }
    len = nls->uni2char(*src, buf, buf_size);
    // A character that the character set cannot express also becomes '_', and the long name then
    // has to carry the real one.
    if (len <= 0) {
        info->valid = 0;
        buf[0] = '_';
        len = 1;
    } else if (len == 1) {
        unsigned char prev = buf[0];
        // Bytes from 0x7F up count as neither lower nor upper case. With both flags at 0, the
        // WIN95 and the WINNT rule each ask for a long name.
        if (buf[0] >= 0x7F) {
            info->lower = 0;
            info->upper = 0;
        }
        buf[0] = nls_toupper(nls, buf[0]);
        if (isalpha(buf[0])) {
            if (buf[0] == prev) info->lower = 0;
            else info->upper = 0;
        }
    } else {
        info->lower = 0;
        info->upper = 0;
    }
    return len;
}

// Forms the short name of a long one: as it is where it fits, else an
// alias with a numeric tail.  1 when a long name is needed too.
int vfat_make_short_name(inode* dir, nls_charset* nls, wchar_t16* uname, int ulen, unsigned char* name_res,
                          unsigned char* lcase) {
    fat_options* opts = &MSDOS_SB(dir->i_sb)->options;
    wchar_t16 *ip, *ext_start, *end, *name_start;
    unsigned char base[9], ext[4], buf[5], *p;
    unsigned char charbuf[NLS_MAX_CHARSET_SIZE];
    int chl, chi;
    int sz = 0, extlen, baselen, i, numtail_baselen, numtail2_baselen;
    int is_shortname;
    vfat_case_info base_info, ext_info;
    is_shortname = 1;
    INIT_SHORTNAME_INFO(&base_info);
    INIT_SHORTNAME_INFO(&ext_info);
    // The extension is what follows the last dot.
    ext_start = end = &uname[ulen];
    // Walks back from the end; stopping at uname - 1 means that there is no dot. "archive.tar.gz"
    // stops at the second dot, so sz becomes 11 and the extension is "gz". A dot in last place
    // starts no extension, and sz then covers the whole name.
    while (--ext_start >= uname) {
        if (*ext_start == 0x002E) {
            if (ext_start == end - 1) {
                sz = ulen;
                ext_start = nullptr;
            }
            break;
        }
    }
    if (ext_start == uname - 1) {
        sz = ulen;
        ext_start = nullptr;
    } else if (ext_start) {
        // Dots and spaces before it only: no extension.
        name_start = &uname[0];
        // For ".profile" name_start equals ext_start at once, so the whole name goes into the
        // base, which skips the dot and becomes PROFILE.
        while (name_start < ext_start) {
            if (!vfat_skip_char(*name_start)) break;
            name_start++;
        }
        if (name_start != ext_start) {
            sz = (int)(ext_start - uname);
            ext_start++;
        } else {
            sz = ulen;
            ext_start = nullptr;
        }
    }
    // These are the longest prefixes that leave room for a tail in eight bytes: 6 before "~1", and
    // 2 before four hex digits with "~1".
    numtail_baselen = 6;
    numtail2_baselen = 2;
    for (baselen = i = 0, p = base, ip = uname; i < sz; i++, ip++) {
        chl = vfat_short_char(nls, charbuf, sizeof(charbuf), ip, &base_info);
        if (chl == 0) continue;
        // Moves the cut back to a character boundary so that a tail never splits a multibyte
        // character. With 5 bytes stored and a two-byte character next, numtail_baselen becomes 5
        // instead of 6.
        if (baselen < 2 && (baselen + chl) > 2) numtail2_baselen = baselen;
        if (baselen < 6 && (baselen + chl) > 6) numtail_baselen = baselen;
        for (chi = 0; chi < chl; chi++) {
            *p++ = charbuf[chi];
            baselen++;
            if (baselen >= 8) break;
        }
        if (baselen >= 8) {
            // The base is full. After the break chi is the index of the last byte copied, so the
            // first test finds a character that was cut and the second finds characters left over;
            // in both cases the short form is not the whole name.
            if ((chi < chl - 1) || (ip + 1) - uname < sz) is_shortname = 0;
            break;
        }
    }
    // Nothing but dots and spaces was found, so there is nothing to build an alias from.
    if (baselen == 0) return -EINVAL;
    extlen = 0;
    if (ext_start) {
        for (p = ext, ip = ext_start; extlen < 3 && ip < end; ip++) {
            chl = vfat_short_char(nls, charbuf, sizeof(charbuf), ip, &ext_info);
            if (chl == 0) continue;
            // A character that does not fit whole is left out of the extension, which therefore
            // never ends in half a character.
            if ((extlen + chl) > 3) {
                is_shortname = 0;
                break;
            }
            for (chi = 0; chi < chl; chi++) {
                *p++ = charbuf[chi];
                extlen++;
            }
            if (extlen >= 3) {
                if (ip + 1 != end) is_shortname = 0;
                break;
            }
        }
    }
    ext[extlen] = '\0';
    base[baselen] = '\0';
    // A leading 0xE5 is stored as 0x05.
    if (base[0] == DELETED_FLAG) base[0] = 0x05;
    memset(name_res, ' ', MSDOS_NAME);
    memcpy(name_res, base, (size_t)baselen);
    memcpy(name_res + 8, ext, (size_t)extlen);
    *lcase = 0;
    if (is_shortname && base_info.valid && ext_info.valid) {
        // The short form is the requested name itself here, so a clash means that the name exists
        // already. Trying a numeric tail would create a second file under the same name.
        if (vfat_short_name_taken(dir, name_res) == 0) return -EEXIST;
        if (opts->shortname & VFAT_SFN_CREATE_WIN95) {
            // A result of 1 tells vfat_build_slots that the short entry alone is enough, and 0
            // that long-name slots must be written too. README.TXT gives 1 here; readme.txt gives
            // 0, because its case would otherwise be lost.
            return (base_info.upper && ext_info.upper);
        } else if (opts->shortname & VFAT_SFN_CREATE_WINNT) {
            // Here each part only needs to be of one case, and lower case is noted in lcase.
            // "readme.TXT" is stored as README.TXT with CASE_LOWER_BASE and returns 1;
            // "ReadMe.txt" has both base flags at 0 and needs slots.
            if ((base_info.upper || base_info.lower) && (ext_info.upper || ext_info.lower)) {
                if (!base_info.upper && base_info.lower) *lcase |= CASE_LOWER_BASE;
                if (!ext_info.upper && ext_info.lower) *lcase |= CASE_LOWER_EXT;
                return 1;
            }
            return 0;
        } else {
            // The mount options have to select one of the two create rules before a name can be
            // made.
            BUG();
        }
    }
    // Without FATF_NUMTAIL the plain cut form is tried first, so "longfilename.txt" becomes
    // LONGFILE.TXT if that is free. With the flag the search starts at LONGFI~1.TXT.
    if (!(opts->flags & FATF_NUMTAIL)) {
        if (vfat_short_name_taken(dir, name_res) < 0) return 0;
    }
    // A numeric tail: ~1 .. ~9 first.
    if (baselen > 6) {
        baselen = numtail_baselen;
        // With a cut at 5 the tail fills bytes 5 and 6 only, and the eighth byte would still show
        // a letter of the old base.
        name_res[7] = ' ';
    }
    name_res[baselen] = '~';
    for (i = 1; i < 10; i++) {
        name_res[baselen + 1] = (unsigned char)(i + '0');
        if (vfat_short_name_taken(dir, name_res) < 0) return 0;
    }
    // Then four hex digits from the tick counter.
    i = (int)jiffies;
    sz = (int)((jiffies >> 16) & 0x7);
    if (baselen > 2) {
        baselen = numtail2_baselen;
        name_res[7] = ' ';
    }
    name_res[baselen + 4] = '~';
    name_res[baselen + 5] = (unsigned char)('1' + sz);
    // With base LO, the low 16 bits of i at 0x1A2B and sz at 0, the first try is LO1A2B~1. Each
    // clash steps i down by 11; as 11 is odd, all 65536 values come up before one repeats.
    while (1) {
        snprintf((char*)buf, sizeof(buf), "%04X", i & 0xffff);
        memcpy(&name_res[baselen], buf, 4);
        if (vfat_short_name_taken(dir, name_res) < 0) break;
        i -= 11;
    }
    return 0;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name in the I/O character set as UTF-16 units.
int xlate_to_uni(const unsigned char* name, int len, unsigned char* outname, int* longlen, int* outlen, int escape,
                 int utf8, nls_charset* nls) {
    const unsigned char* ip;
    unsigned char* op;
    int i, fill;
    int charlen;
    if (utf8) {
        *outlen = utf8s_to_utf16s(name, len, UTF16_HOST_ENDIAN, (wchar_t16*)outname, FAT_LFN_LEN + 2);
        // The call above allows two units more than the limit, so a name that is too long shows up
        // as a count above FAT_LFN_LEN and is refused here rather than silently cut.
        if (*outlen < 0) return *outlen;
        else if (*outlen > FAT_LFN_LEN) return -ENAMETOOLONG;
        op = &outname[*outlen * sizeof(wchar_t16)];
    } else {
        for (i = 0, ip = name, op = outname, *outlen = 0; i < len && *outlen < FAT_LFN_LEN; *outlen += 1) {
            if (escape && (*ip == ':')) {
                // An escape takes five bytes, a colon and four hex digits, so ":20ac" gives the
                // unit 0x20AC. Fewer than five bytes left means it is incomplete, and the check
                // keeps the reads of ip[1] to ip[4] inside the name.
                if (i > len - 5) return -EINVAL;
                int h0 = hex_value(ip[1]), h1 = hex_value(ip[2]), h2 = hex_value(ip[3]), h3 = hex_value(ip[4]);
                if (h0 < 0 || h1 < 0 || h2 < 0 || h3 < 0) return -EINVAL;
                wchar_t16 ec = (wchar_t16)(h0 << 12 | h1 << 8 | h2 << 4 | h3);
                *(wchar_t16*)op = ec;
                ip += 5;
                i += 5;
            } else {
                charlen = nls->char2uni(ip, len - i, (wchar_t16*)op);
                if (charlen < 0) return -EINVAL;
                ip += charlen;
                i += charlen;
            }
            op += 2;
        }
        // The loop stopped at the length limit with input still left over.
        if (i < len) return -ENAMETOOLONG;
    }
    *longlen = *outlen;
    // Pads the name to full slots of 13 units, first with one 0 and then with 0xFFFF. 20 units
    // become 21 with the terminator and 26 with five fillers, hence two slots; exactly 13 units
    // fill one slot and get no terminator. longlen keeps the length before padding.
    if (*outlen % 13) {
        *op++ = 0;
        *op++ = 0;
        *outlen += 1;
        if (*outlen % 13) {
            fill = 13 - (*outlen % 13);
            for (i = 0; i < fill; i++) {
                *op++ = 0xff;
                *op++ = 0xff;
            }
            *outlen += fill;
        }
    }
    return 0;
}

void put_lfn_unit(u8* p, wchar_t16 w) { put_le16(p, w); }

int vfat_build_slots(inode* dir, const unsigned char* name, int len, int is_dir, int cluster, timespec64* ts,
                     fat_lfn_slot* slots, int* nr_slots) {
    fat_volume* v = MSDOS_SB(dir->i_sb);
    fat_options* opts = &v->options;
    fat_lfn_slot* ps;
    fat_dir_entry* de;
    unsigned char cksum, lcase;
    unsigned char msdos_name[MSDOS_NAME];
    wchar_t16* uname;
    u16 time, date;
    u8 time_cs;
    int err, ulen, usize, i;
    s64 offset;
    *nr_slots = 0;
    uname = (wchar_t16*)kmalloc(4096, GFP_KERNEL);
    if (!uname) return -ENOMEM;
    err = xlate_to_uni(name, len, (unsigned char*)uname, &ulen, &usize, opts->flags & FATF_UNI_XLATE,
                       opts->flags & FATF_UTF8, v->nls_io);
    if (err) goto out_free;
    err = vfat_is_used_badchars(uname, ulen);
    if (err) goto out_free;
    // The alias is formed in the disk's character set, while the name itself was read in the I/O
    // character set.
    err = vfat_make_short_name(dir, v->nls_disk, uname, ulen, msdos_name, &lcase);
    if (err < 0) goto out_free;
    else if (err == 1) {
        // No slots are needed, so the short entry takes the first place of the array; a slot and a
        // directory entry have the same size.
        de = (fat_dir_entry*)slots;
        err = 0;
        goto shortname;
    }
    // The long-name slots, highest number first.
    cksum = fat_checksum(msdos_name);
    *nr_slots = usize / 13;
    // Slots are stored in reverse, so the start of the name lies right before the short entry.
    // With 26 units, slot 2 comes first with units 13 to 25 and slot 1 follows with units 0 to 12.
    for (ps = slots, i = *nr_slots; i > 0; i--, ps++) {
        ps->id = (u8)i;
        ps->attr = ATTR_EXT;
        ps->reserved = 0;
        // Ties the slot to its short entry: if that entry is later changed without regard to the
        // slots, the checksum no longer fits and a reader can ignore them.
        ps->alias_checksum = cksum;
        ps->start = 0;
        offset = (i - 1) * 13;
        for (int k = 0; k < 5; k++) put_lfn_unit(ps->name0_4 + 2 * k, uname[offset + k]);
        for (int k = 0; k < 6; k++) put_lfn_unit(ps->name5_10 + 2 * k, uname[offset + 5 + k]);
        for (int k = 0; k < 2; k++) put_lfn_unit(ps->name11_12 + 2 * k, uname[offset + 11 + k]);
    }
    // The first slot on disk has the highest number; the mark tells a reader that the name's run
    // begins here and how many slots follow.
    slots[0].id |= LAST_LONG_ENTRY;
    de = (fat_dir_entry*)ps;
// Both paths meet here with de at the place after the slots, if there are any. The short entry is
// counted in nr_slots as well, so the caller adds the whole run in one go.
shortname:
    (*nr_slots)++;
    memcpy(de->name, msdos_name, MSDOS_NAME);
    de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
    de->lcase = lcase;
    unix_to_fat_time(v, ts, &time, &date, &time_cs);
    de->time = de->ctime = le16(time);
    de->date = de->cdate = de->adate = le16(date);
    de->ctime_cs = time_cs;
    fat_set_start(de, (u32)cluster);
    de->size = 0;
out_free:
    kfree(uname);
    return err;
}

// Callers hold s_lock, since the alias found to be free must still be free when the entries are
// added. On success sinfo holds the buffer of the new entry, and the caller has to release it.
int vfat_insert_name(inode* dir, const hashed_name* qname, int is_dir, int cluster, timespec64* ts,
                   fat_entry_loc* sinfo) {
    fat_lfn_slot* slots;
    unsigned len;
    int err, nr_slots;
    len = vfat_striptail_len(qname);
    if (len == 0) return -ENOENT;
    slots = (fat_lfn_slot*)kmalloc_array(MSDOS_SLOTS, sizeof(*slots), GFP_NOFS);
    if (slots == nullptr) return -ENOMEM;
    err = vfat_build_slots(dir, qname->name, (int)len, is_dir, cluster, ts, slots, &nr_slots);
    if (err) goto cleanup;
    err = fat_add_entries(dir, slots, nr_slots, sinfo);
    if (err) goto cleanup;
    // The directory changed now.
    fat_stamp_times(dir, ts, 2);
    // The entry is already in place at this point, so a failed write of the directory's own inode
    // does not turn the insertion into an error.
    if (fat_dir_sync(dir)) (void)fat_write_entry_sync(dir);
    else mark_inode_dirty(dir);
cleanup:
    kfree(slots);
    return err;
}

int vfat_lookup_name(inode* dir, const hashed_name* qname, fat_entry_loc* sinfo) {
    unsigned len = vfat_striptail_len(qname);
    if (len == 0) return -ENOENT;
    return fat_find_by_name(dir, qname->name, (int)len, sinfo);
}

dentry* vfat_lookup(inode* dir, dentry* d, unsigned) {
    super_block* sb = dir->i_sb;
    fat_entry_loc sinfo;
    inode* i;
    dentry* alias;
    int err;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    err = vfat_lookup_name(dir, &d->d_qname, &sinfo);
    if (err) {
        if (err == -ENOENT) {
            // A missing name is a normal result: i stays null and d becomes a negative dentry.
            i = nullptr;
            goto out;
        }
        goto error;
    }
    i = fat_inode_for_entry(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(i)) {
        err = (int)PTR_ERR(i);
        goto error;
    }
    // A file can be reached by its long name and by its alias, so the inode may already have a
    // dentry under the other one.
    alias = d_find_alias(i);
    // A file under its other name in the same directory moves here.
    if (alias && alias->d_parent_dentry == d->d_parent_dentry && !vfat_d_anon_disconn(alias)) {
        if (!S_ISDIR(i->i_mode)) d_move(alias, d);
        // The alias holds its own reference to the inode, so the one obtained from
        // fat_inode_for_entry is given back.
        iput(i);
        mutex_unlock(&MSDOS_SB(sb)->s_lock);
        return alias;
    } else {
        dput(alias);
    }
out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    // Only negative dentries are checked against the version, so only they are stamped. Without
    // the stamp, vfat_revalidate_shortname would compare the directory with a meaningless value.
    if (!i) vfat_d_version_set(d, inode_query_iversion(dir) & 0xffffffffu);
    return d_splice_alias(i, d);
error:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return (dentry*)ERR_PTR(err);
}

int vfat_create(mount_id_map* idmap, inode* dir, dentry* d, u16, bool) {
    super_block* sb = dir->i_sb;
    inode* i;
    fat_entry_loc sinfo;
    int err;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    timespec64 ts = current_time(dir);
    err = vfat_insert_name(dir, &d->d_qname, 0, 0, &ts, &sinfo);
    if (err) goto out;
    inode_maybe_inc_iversion(dir, true);
    i = fat_inode_for_entry(sb, sinfo.de, sinfo.i_pos);
    // sinfo.de points into this buffer, so it may be released only after the inode has been built
    // from it.
    brelse(sinfo.bh);
    if (IS_ERR(i)) {
        err = (int)PTR_ERR(i);
        goto out;
    }
    inode_maybe_inc_iversion(i, true);
    d_instantiate(d, i);
out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return err;
}

int vfat_rmdir(inode* dir, dentry* d) {
    inode* i = d_inode(d);
    super_block* sb = dir->i_sb;
    fat_entry_loc sinfo;
    int err;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    // The test runs under s_lock, which vfat_create and vfat_mkdir take too, so nothing can be
    // added between the test and the deletion.
    err = fat_dir_is_empty(i);
    if (err) goto out;
    err = vfat_lookup_name(dir, &d->d_qname, &sinfo);
    if (err) goto out;
    err = fat_delete_entries(dir, &sinfo);
    if (err) goto out;
    // A directory counts 2 links plus one for each subdirectory, so a parent that still has this
    // child should be at 3 or more. A lower count is reported and left alone instead of being
    // taken down further.
    if (dir->i_nlink <= 2) fat_volume_error_report(sb, "parent dir link count too low (%u)", dir->i_nlink);
    else drop_nlink(dir);
    clear_nlink(i);
    {
        timespec64 now = current_time(i);
        fat_stamp_times(i, &now, 3);
    }
    // The entry's position can be used again from now on, so the inode must no longer be found
    // under it.
    fat_unhash(i);
    vfat_d_version_set(d, inode_query_iversion(dir) & 0xffffffffu);
out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return err;
}

// Follows the steps of vfat_rmdir, but a file needs no test for emptiness and does not count in
// the parent's links.
int vfat_unlink(inode* dir, dentry* d) {
    inode* i = d_inode(d);
    super_block* sb = dir->i_sb;
    fat_entry_loc sinfo;
    int err;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    err = vfat_lookup_name(dir, &d->d_qname, &sinfo);
    if (err) goto out;
    err = fat_delete_entries(dir, &sinfo);
    if (err) goto out;
    clear_nlink(i);
    {
        timespec64 now = current_time(i);
        fat_stamp_times(i, &now, 3);
    }
    fat_unhash(i);
    // Lets d serve as a negative dentry until the directory changes again.
    vfat_d_version_set(d, inode_query_iversion(dir) & 0xffffffffu);
out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return err;
}

int vfat_mkdir(mount_id_map* idmap, inode* dir, dentry* d, u16) {
    super_block* sb = dir->i_sb;
    inode* i;
    fat_entry_loc sinfo;
    int err, cluster;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    timespec64 ts = current_time(dir);
    // The cluster is prepared before the entry that names it, so the directory never shows an
    // entry without its contents. If the insertion fails, out_free gives the cluster back.
    cluster = fat_make_dir_cluster(dir, &ts);
    if (cluster < 0) {
        err = cluster;
        goto out;
    }
    err = vfat_insert_name(dir, &d->d_qname, 1, cluster, &ts, &sinfo);
    if (err) goto out_free;
    inode_maybe_inc_iversion(dir, true);
    // The ".." of the new directory is a link to its parent.
    inc_nlink(dir);
    i = fat_inode_for_entry(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(i)) {
        err = (int)PTR_ERR(i);
        // The entry on disk already refers to the cluster, so this path must skip out_free;
        // freeing it would leave the entry pointing at free space.
        goto out;
    }
    inode_maybe_inc_iversion(i, true);
    set_nlink(i, 2);
    d_instantiate(d, i);
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return 0;
out_free:
    fat_free_clusters(dir, cluster);
out:
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return err;
}

int vfat_get_dotdot_de(inode* i, buffer_head** bh, fat_dir_entry** de) {
    // Anything but a directory has no "..", so bh and de keep the null that the callers put there,
    // and later steps use this to skip the update.
    if (S_ISDIR(i->i_mode)) {
        if (fat_find_dotdot(i, bh, de)) return -EIO;
    }
    return 0;
}

// An inode moved to a new entry fills it at once: the entry was made with no
// cluster and size 0, and the folder's fsync writes only the folder's own
// buffers, so a promise of the file and the folder would otherwise end in an
// empty entry (or a folder pointing at the root) once the medium goes.
int vfat_sync_ipos(inode* dir, inode* i) {
    if (fat_dir_sync(dir)) return fat_write_entry_sync(i);
    int err = fat_fill_entry(i, dir);
    mark_inode_dirty(i);
    return err;
}

// A moved folder's ".." is written now: the fsyncs of the parents that
// promise the move write only their own blocks, and a ".." left naming
// the old parent is damage.
int vfat_update_dotdot_de(inode* dir, inode* i, buffer_head* dotdot_bh, fat_dir_entry* dotdot_de) {
    fat_set_start(dotdot_de, MSDOS_I(dir)->i_logstart);
    fat_mark_meta_dirty(dotdot_bh, i);
    return sync_dirty_buffer(dotdot_bh);
}

void vfat_update_dir_metadata(inode* dir, timespec64* ts) {
    inode_maybe_inc_iversion(dir, true);
    fat_stamp_times(dir, ts, 2);
    if (fat_dir_sync(dir)) (void)fat_write_entry_sync(dir);
    else mark_inode_dirty(dir);
}

// Keeps the moved inode reachable throughout: the target entry is made or taken over, the inode is
// hashed there and its entry filled, ".." is pointed at the new parent, and only then is the old
// entry deleted. An interruption in between leaves two entries rather than none.
int vfat_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
    buffer_head* dotdot_bh;
    fat_dir_entry* dotdot_de = nullptr;
    inode *old_inode, *new_inode;
    fat_entry_loc old_sinfo, sinfo;
    s64 new_i_pos;
    int err, is_dir, corrupt = 0;
    super_block* sb = old_dir->i_sb;
    // The common exit releases all three buffers, so they must be null until something is stored
    // in them.
    old_sinfo.bh = sinfo.bh = dotdot_bh = nullptr;
    old_inode = d_inode(old_dentry);
    new_inode = d_inode(new_dentry);
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    err = vfat_lookup_name(old_dir, &old_dentry->d_qname, &old_sinfo);
    if (err) goto out;
    // Only a move to another directory changes "..". It is read before anything is altered, so a
    // read error leaves the volume as it was.
    if (old_dir != new_dir) {
        err = vfat_get_dotdot_de(old_inode, &dotdot_bh, &dotdot_de);
        if (err) goto out;
    }
    is_dir = S_ISDIR(old_inode->i_mode);
    {
        timespec64 ts = current_time(old_dir);
        if (new_inode) {
            if (is_dir) {
                err = fat_dir_is_empty(new_inode);
                if (err) goto out;
            }
            // An existing target gives its entry to the moved inode: no slots are added, and the
            // name stored on disk stays the target's.
            new_i_pos = MSDOS_I(new_inode)->i_pos;
            fat_unhash(new_inode);
        } else {
            err = vfat_insert_name(new_dir, &new_dentry->d_qname, is_dir, 0, &ts, &sinfo);
            if (err) goto out;
            new_i_pos = sinfo.i_pos;
        }
        inode_maybe_inc_iversion(new_dir, true);
        // The inode leaves its old position before it takes the new one; vfat_sync_ipos then fills
        // the entry at the new position.
        fat_unhash(old_inode);
        fat_hash_at(old_inode, new_i_pos);
        err = vfat_sync_ipos(new_dir, old_inode);
        if (err) goto error_inode;
        if (dotdot_de) {
            err = vfat_update_dotdot_de(new_dir, old_inode, dotdot_bh, dotdot_de);
            if (err) goto error_dotdot;
            // The moved directory's ".." now counts for new_dir. If it replaces another directory,
            // new_dir loses one subdirectory and gains one, so its count stays the same.
            drop_nlink(old_dir);
            if (!new_inode) inc_nlink(new_dir);
        }
        err = fat_delete_entries(old_dir, &old_sinfo);
        // fat_delete_entries has used up the buffer, and the exit path must not release it a
        // second time.
        old_sinfo.bh = nullptr;
        if (err) goto error_dotdot;
        vfat_update_dir_metadata(old_dir, &ts);
        if (new_inode) {
            drop_nlink(new_inode);
            // A directory has a second link through its own ".", so the replaced one goes from 2
            // to 0.
            if (is_dir) drop_nlink(new_inode);
            timespec64 now = current_time(new_inode);
            inode_set_ctime_to_ts(new_inode, now);
        }
    }
out:
    brelse(sinfo.bh);
    brelse(dotdot_bh);
    brelse(old_sinfo.bh);
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return err;

error_dotdot:
    // Put the ".." entry back first.
    corrupt = 1;
    if (dotdot_de) corrupt = vfat_update_dotdot_de(old_dir, old_inode, dotdot_bh, dotdot_de);
error_inode:
    fat_unhash(old_inode);
    // The position in old_sinfo remains usable even after its buffer has been given up.
    fat_hash_at(old_inode, old_sinfo.i_pos);
    if (new_inode) {
        fat_hash_at(new_inode, new_i_pos);
        // The target's entry may already hold the moved inode.
        if (corrupt) corrupt |= fat_write_entry_sync(new_inode);
        else (void)fat_fill_entry(new_inode, new_dir);
    } else {
        // Undo the added entry.
        int err2 = fat_delete_entries(new_dir, &sinfo);
        sinfo.bh = nullptr;
        if (corrupt) corrupt |= err2;
    }
    if (corrupt < 0) fat_volume_error_report(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", "vfat_rename", (long long)new_i_pos);
    goto out;
}

// Both inodes are unhashed before either is hashed again, so the two never share a position. A
// second call with the positions swapped restores the first state, which the error path relies on.
void vfat_exchange_ipos(inode* old_inode, inode* new_inode, s64 old_i_pos, s64 new_i_pos) {
    fat_unhash(old_inode);
    fat_unhash(new_inode);
    fat_hash_at(old_inode, new_i_pos);
    fat_hash_at(new_inode, old_i_pos);
}

void vfat_move_nlink(inode* src, inode* dst) {
    drop_nlink(src);
    inc_nlink(dst);
}

// No entry is added or deleted: the two names stay where they are on disk, and the inodes trade
// the entries behind them. For directories that change parents, ".." is rewritten as well.
int vfat_rename_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
    buffer_head *old_dotdot_bh = nullptr, *new_dotdot_bh = nullptr;
    fat_dir_entry *old_dotdot_de = nullptr, *new_dotdot_de = nullptr;
    inode* old_inode = d_inode(old_dentry);
    inode* new_inode = d_inode(new_dentry);
    s64 old_i_pos = MSDOS_I(old_inode)->i_pos;
    s64 new_i_pos = MSDOS_I(new_inode)->i_pos;
    super_block* sb = old_dir->i_sb;
    int err;
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    if (old_dir != new_dir) {
        err = vfat_get_dotdot_de(old_inode, &old_dotdot_bh, &old_dotdot_de);
        if (err) goto out;
        err = vfat_get_dotdot_de(new_inode, &new_dotdot_bh, &new_dotdot_de);
        if (err) goto out;
    }
    {
        timespec64 ts = current_time(old_dir);
        vfat_exchange_ipos(old_inode, new_inode, old_i_pos, new_i_pos);
        // The arguments are crossed on purpose, since new_inode now lives in old_dir and old_inode
        // in new_dir.
        err = vfat_sync_ipos(old_dir, new_inode);
        if (err) goto error_exchange;
        err = vfat_sync_ipos(new_dir, old_inode);
        if (err) goto error_exchange;
        if (old_dotdot_de) {
            err = vfat_update_dotdot_de(new_dir, old_inode, old_dotdot_bh, old_dotdot_de);
            if (err) goto error_old_dotdot;
        }
        if (new_dotdot_de) {
            err = vfat_update_dotdot_de(old_dir, new_inode, new_dotdot_bh, new_dotdot_de);
            if (err) goto error_new_dotdot;
        }
        if (old_dir != new_dir) {
            // The link counts change only if exactly one of the two is a directory. With two
            // directories, each parent loses one subdirectory and gains one.
            if (S_ISDIR(old_inode->i_mode) && !S_ISDIR(new_inode->i_mode)) vfat_move_nlink(old_dir, new_dir);
            else if (!S_ISDIR(old_inode->i_mode) && S_ISDIR(new_inode->i_mode)) vfat_move_nlink(new_dir, old_dir);
        }
        vfat_update_dir_metadata(old_dir, &ts);
        if (old_dir != new_dir) vfat_update_dir_metadata(new_dir, &ts);
    }
out:
    brelse(old_dotdot_bh);
    brelse(new_dotdot_bh);
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return err;
// The labels undo the steps in reverse and fall through, so a late failure also takes back what
// came before it. The failed step is undone too, because its buffer was changed before the write.
error_new_dotdot:
    if (new_dotdot_de) {
        int e = vfat_update_dotdot_de(new_dir, new_inode, new_dotdot_bh, new_dotdot_de);
        if (e) goto error_corrupt;
    }
error_old_dotdot:
    if (old_dotdot_de) {
        int e = vfat_update_dotdot_de(old_dir, old_inode, old_dotdot_bh, old_dotdot_de);
        if (e) goto error_corrupt;
    }
error_exchange:
    vfat_exchange_ipos(old_inode, new_inode, new_i_pos, old_i_pos);
    // Each entry is filled again with its former inode. If that fails, the disk may hold a mix of
    // both states, which is why the volume error is raised.
    if (vfat_sync_ipos(new_dir, new_inode) || vfat_sync_ipos(old_dir, old_inode)) goto error_corrupt;
    goto out;
error_corrupt:
    fat_volume_error_report(sb, "%s: Filesystem corrupted (i_pos %lld, %lld)", "vfat_rename_exchange", (long long)old_i_pos,
                 (long long)new_i_pos);
    goto out;
}

// RENAME_FLAG_NOREPLACE is accepted but makes no difference here: vfat_rename does not receive the
// flags. An exchange together with it is still an exchange.
int vfat_rename2(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags) {
    if (flags & ~(RENAME_FLAG_NOREPLACE | RENAME_FLAG_EXCHANGE)) return -EINVAL;
    if (flags & RENAME_FLAG_EXCHANGE) return vfat_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    return vfat_rename(old_dir, old_dentry, new_dir, new_dentry);
}

const inode_ops vfat_dir_inode_operations = {
    .lookup = vfat_lookup,
    .create = vfat_create,
    .unlink = vfat_unlink,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .rename = vfat_rename2,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
    .update_time = fat_touch_time,
    .fileattr_get = fat_fileattr_get,
};

void vfat_setup(super_block* sb) {
    MSDOS_SB(sb)->dir_ops = &vfat_dir_inode_operations;
    // Every value but 's' selects caseless names. The two sets hash differently, so a dentry
    // hashed by one could not be found through the other.
    if (MSDOS_SB(sb)->options.name_check != 's') set_default_d_op(sb, &vfat_ci_dentry_ops);
    else set_default_d_op(sb, &vfat_dentry_ops);
}

// Hands vfat_setup to the shared mount code as a callback, which is how a volume gets the
// operations of this flavour.
int vfat_fill_super(super_block* sb, fs_context* fc) { return fat_mount_volume(sb, fc, vfat_setup); }
int vfat_get_tree(fs_context* fc) { return get_tree_bdev(fc, vfat_fill_super); }
int vfat_parse_param(fs_context* fc, fsctx_param* param) { return fat_parse_option(fc, param, true); }

const fs_context_ops vfat_context_ops = {
    .free = fat_free_context,
    .parse_param = vfat_parse_param,
    .get_tree = vfat_get_tree,
    .reconfigure = fat_volume_remount,
};

int vfat_init_context(fs_context* fc) {
    int err = fat_init_fs_context(fc, true);
    if (err) return err;
    // The operations are set only once the context has been initialised, so a failed start leaves
    // none of them behind.
    fc->ops = &vfat_context_ops;
    return 0;
}

}  // namespace

// FST_REQUIRES_DEV fits the other callbacks: get_tree_bdev opens a block device for the mount, and
// kill_block_super lets it go again.
fs_type vfat_fs_type = {
    .name = "vfat",
    .fs_flags = FST_REQUIRES_DEV | FST_ALLOW_IDMAP,
    .init_fs_context = vfat_init_context,
    .parameters = nullptr,
    .kill_sb = kill_block_super,
};

namespace {

int init_vfat_fs() {
    // This has to succeed before the registration, because a mount can arrive as soon as the type
    // is known.
    int err = fat_inode_init();
    if (err) return err;
    return register_filesystem(&vfat_fs_type);
}

}  // namespace

fs_initcall(init_vfat_fs);
