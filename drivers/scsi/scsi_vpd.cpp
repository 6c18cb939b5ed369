// Identity data of a logical unit: vital product data pages (read, sized
// and kept with the device), REPORT SUPPORTED OPERATION CODES, the
// world-wide identifier and serial number texts, and a BIOS-style geometry
// from the partition table on the medium.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "scsi_priv.h"

// Fetches vital product data by asking for a page's size first and its contents second, and hangs
// the pages that have a slot on the scsi_device. A refresh walks the list in page 0 and swaps
// fresh copies in under inquiry_mutex, freeing the old ones after an RCU grace period. The serial
// and identifier texts are made from those cached copies under rcu_read_lock(), with no command to
// the device, so they need an earlier refresh. Opcode reports do go to the device, and the
// detection of command-duration limits builds on them. The geometry code works from sector 0 and
// the capacity.
#define SCSI_VPD_HEADER 4
#define SCSI_VPD_PG0_LEN 36
#define SCSI_VPD_DEFAULT_LEN 255

// Returns the size the device claims for the whole page, header included, which can exceed len: a
// 4-byte read of a page whose length field is 60 returns 64. The callers' sizing and retry rest on
// that. An empty page counts as an error.
int scsi_vpd_read(scsi_device* sdev, u8* buf, u8 page, unsigned len) {
    if (len < SCSI_VPD_HEADER) return -EINVAL;
    u8 cdb[6] = {INQUIRY, 1, page, (u8)(len >> 8), (u8)len, 0};
    memset(buf, 0, len);
    int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buf, len, 30000, 3, nullptr);
    if (result) return -EIO;
    if (buf[1] != page) return -EIO;
    unsigned page_len = (unsigned)(buf[2] << 8 | buf[3]);
    if (!page_len) return -EIO;
    return (int)page_len + SCSI_VPD_HEADER;
}

bool scsi_device_supports_vpd(const scsi_device* sdev) {
    return sdev->try_vpd_pages || (sdev->scsi_level >= 5 && !sdev->skip_vpd_pages);
}

// Sizes a page in up to two commands: page 0 must list it, then a header-only read gives its
// length. Zero means the page cannot be had. A device flagged no_vpd_size is sent neither command
// and gets the fixed 255.
int scsi_get_vpd_size(scsi_device* sdev, u8 page) {
    if (sdev->no_vpd_size) return SCSI_VPD_DEFAULT_LEN;
    u8 buf[SCSI_VPD_PG0_LEN];
    if (page != 0) {
        int n = scsi_vpd_read(sdev, buf, 0, sizeof buf);
        if (n < SCSI_VPD_HEADER) return 0;
        if (n > SCSI_VPD_PG0_LEN) {
            static bool warned;
            if (!warned) {
                warned = true;
                sdev_printk(KERN_WARNING, sdev, "%s: long VPD page 0 length: %d bytes\n", "scsi_get_vpd_size", n);
            }
            // Just 36 bytes were fetched, so the search below must stop there; a page listed after
            // the first 32 entries is taken as absent.
            n = SCSI_VPD_PG0_LEN;
        }
        bool listed = false;
        for (int i = SCSI_VPD_HEADER; i < n; ++i) listed |= buf[i] == page;
        if (!listed) return 0;
    }
    int n = scsi_vpd_read(sdev, buf, page, SCSI_VPD_HEADER);
    if (n < 0) return 0;
    if (n < SCSI_VPD_HEADER) {
        static bool warned;
        if (!warned) {
            warned = true;
            sdev_printk(KERN_WARNING, sdev, "%s: short VPD page 0x%02x length: %d bytes\n", "scsi_get_vpd_size", page, n);
        }
        return 0;
    }
    return n;
}

// Fills the buffer with as much of the page as fits and leaves the rest zero. Truncation does not
// show in the result, which is 0 either way.
int scsi_get_vpd_page(scsi_device* sdev, u8 page, u8* buf, int len) {
    if (!scsi_device_supports_vpd(sdev)) return -EINVAL;
    int size = scsi_get_vpd_size(sdev, page);
    if (size <= 0) return -EINVAL;
    memset(buf, 0, (size_t)len);
    int want = min(size, len);
    int n = scsi_vpd_read(sdev, buf, page, (unsigned)want);
    if (n < 0) return -EINVAL;
    if (n > want) {
        static bool warned;
        if (!warned) {
            warned = true;
            sdev_printk(KERN_WARNING, sdev, "%s: VPD page 0x%02x result %d > %d bytes\n", "scsi_get_vpd_page", page, n,
                        want);
        }
    }
    return 0;
}

// The caller owns the returned copy and frees it with kfree(). len is set only once the whole page
// is known to have fitted.
scsi_vpd* scsi_get_vpd_buf(scsi_device* sdev, u8 page) {
    int size = scsi_get_vpd_size(sdev, page);
    while (size > 0) {
        auto* v = (scsi_vpd*)kzalloc(sizeof(scsi_vpd) + (size_t)size, GFP_KERNEL);
        if (!v) return nullptr;
        int n = scsi_vpd_read(sdev, v->data, page, (unsigned)size);
        if (n < 0) {
            kfree(v);
            return nullptr;
        }
        if (n > size) {
            // The page grew since it was sized: read it again.
            static bool warned;
            if (!warned) {
                warned = true;
                sdev_printk(KERN_WARNING, sdev, "%s: VPD page 0x%02x result %d > %d bytes\n", "scsi_get_vpd_buf", page,
                            n, size);
            }
            kfree(v);
            size = n;
            continue;
        }
        v->len = (unsigned)n;
        return v;
    }
    return nullptr;
}

// Maps a page code to its field in the device; null means the page is not cached. A page added
// here also needs an entry in scsi_free_vpd_cache().
static scsi_vpd** scsi_vpd_slot(scsi_device* sdev, u8 page) {
    switch (page) {
    case 0x00: return &sdev->vpd_pg0;
    case 0x80: return &sdev->vpd_pg80;
    case 0x83: return &sdev->vpd_pg83;
    case 0x89: return &sdev->vpd_pg89;
    case 0xb0: return &sdev->vpd_pgb0;
    case 0xb1: return &sdev->vpd_pgb1;
    case 0xb2: return &sdev->vpd_pgb2;
    case 0xb7: return &sdev->vpd_pgb7;
    default: return nullptr;
    }
}

// Takes ownership of v. The page must have a slot, as the pointer is used unchecked;
// scsi_refresh_vpd_cache() tests that first.
static void scsi_vpd_swap(scsi_device* sdev, u8 page, scsi_vpd* v) {
    scsi_vpd** slot = scsi_vpd_slot(sdev, page);
    scsi_vpd* old;
    {
        mutex_guard m(&sdev->inquiry_mutex);
        old = *slot;
        *slot = v;
    }
    if (old) {
        // Readers such as scsi_lun_wwid_text() may still hold the old copy. The wait can sleep,
        // which bars calls from atomic context.
        synchronize_rcu();
        kfree(old);
    }
}

// A page that cannot be read keeps its earlier copy. Page 0 itself is cached only if its own list
// names it, by a second read; pg0 here is a private copy.
void scsi_refresh_vpd_cache(scsi_device* sdev) {
    if (!scsi_device_supports_vpd(sdev)) return;
    scsi_vpd* pg0 = scsi_get_vpd_buf(sdev, 0);
    if (!pg0) return;
    for (unsigned i = SCSI_VPD_HEADER; i < pg0->len; ++i) {
        u8 page = pg0->data[i];
        if (!scsi_vpd_slot(sdev, page)) continue;
        scsi_vpd* v = scsi_get_vpd_buf(sdev, page);
        if (v) scsi_vpd_swap(sdev, page, v);
    }
    kfree(pg0);
}

// Frees at once, with no grace period, so it belongs to a time when no reader can be left. Each
// code in the list must have a case in scsi_vpd_slot(), or a null slot would be dereferenced.
void scsi_free_vpd_cache(scsi_device* sdev) {
    static const u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xb0, 0xb1, 0xb2, 0xb7};
    for (u8 p : pages) {
        scsi_vpd** slot = scsi_vpd_slot(sdev, p);
        kfree(*slot);
        *slot = nullptr;
    }
}

// Returns 1 if the device reports the command as supported, 0 if it does not, and a negative error
// if the query was not possible. An sa of 0 asks about the opcode alone.
int scsi_report_opcode(scsi_device* sdev, u8* buf, unsigned len, u8 opcode, u16 sa) {
    if (sdev->no_report_opcodes || sdev->scsi_level < 6) return -EINVAL;
    // The answer is a 4-byte header and one byte for each CDB byte: READ(16) needs 4 + 16 = 20.
    unsigned request = 4 + scsi_command_size(&opcode);
    if (len < request) {
        static bool warned;
        if (!warned) {
            warned = true;
            sdev_printk(KERN_WARNING, sdev, "%s: len %u bytes, opcode 0x%02x needs %u\n", "scsi_report_opcode", len,
                        opcode, request);
        }
        return -EINVAL;
    }
    u8 cdb[12] = {0xa3, 0x0c};
    if (!sa) {
        cdb[2] = 1;
        cdb[3] = opcode;
    } else {
        cdb[2] = 3;
        cdb[3] = opcode;
        cdb[4] = (u8)(sa >> 8);
        cdb[5] = (u8)sa;
    }
    cdb[6] = (u8)(request >> 24);
    cdb[7] = (u8)(request >> 16);
    cdb[8] = (u8)(request >> 8);
    cdb[9] = (u8)request;
    memset(buf, 0, len);
    scsi_sense_header sshdr;
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buf, request, 30000, 3, &args);
    if (result < 0) return result;
    if (result && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
        (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0)
        return -EINVAL;
    return (buf[1] & 3) == 3 ? 1 : 0;
}

// Returns the length without the terminator. Blanks and null bytes go from both ends, while those
// inside the text stay.
int scsi_lun_serial_text(scsi_device* sdev, char* text, size_t len) {
    rcu_read_lock();
    const scsi_vpd* v = rcu_dereference(sdev->vpd_pg80);
    if (!v || v->len < SCSI_VPD_HEADER) {
        rcu_read_unlock();
        return -ENXIO;
    }
    const u8* p = v->data + SCSI_VPD_HEADER;
    const u8* end = v->data + v->len;
    while (p < end && (*p == ' ' || *p == '\t' || *p == 0)) ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == 0)) --end;
    size_t n = (size_t)(end - p);
    if (n + 1 > len) {
        rcu_read_unlock();
        return -EINVAL;
    }
    memcpy(text, p, n);
    text[n] = 0;
    rcu_read_unlock();
    return (int)n;
}

// Walks the designators and writes the one of highest priority as text. Returns -ENXIO without a
// cached page and -EINVAL when none is usable. The minimum of 21 covers a 4-character prefix, 8
// bytes in hex and the terminator.
int scsi_lun_wwid_text(scsi_device* sdev, char* text, size_t len) {
    if (len < 21) return -EINVAL;
    memset(text, 0, len);
    rcu_read_lock();
    const scsi_vpd* v = rcu_dereference(sdev->vpd_pg83);
    if (!v) {
        rcu_read_unlock();
        return -ENXIO;
    }
    int best = 0, id_len = -1;
    const u8* d = v->data + SCSI_VPD_HEADER;
    const u8* end = v->data + v->len;
    // Both the 4-byte descriptor header and the body it announces must lie within the page, so an
    // overlong length ends the walk.
    while (d + 4 <= end && d + 4 + d[3] <= end) {
        int dlen = d[3];
        const u8* body = d + 4;
        int prio = 0;
        // Nonzero association bits mark an identifier of a port or target, not of this logical
        // unit.
        if ((d[1] & 0x30) || !dlen) goto next;
        switch (d[1] & 0x0f) {
        case 1: prio = 1; break;
        case 2: prio = dlen == 16 ? 7 : dlen == 12 ? 6 : dlen == 8 ? 3 : 0; break;
        case 3: {
            int naa = body[0] >> 4;
            prio = naa == 6 ? 8 : naa == 5 ? 5 : naa == 4 ? 4 : naa == 3 ? 1 : 0;
            break;
        }
        case 8: prio = (size_t)dlen > len ? 2 : 9; break;
        default: break;
        }
        // Equal priority passes, so a later designator replaces an earlier one of the same rank
        // unless a length test below stops it.
        if (!prio || prio < best) goto next;
        switch (d[1] & 0x0f) {
        case 1: {
            int n = min<int>(dlen, (int)len - 5);
            if (n < id_len) goto next;
            int k = snprintf(text, len, "t10.");
            for (int i = 0; i < n && k + 1 < (int)len; ++i)
                text[k++] = body[i] >= 0x20 && body[i] < 0x7f ? (char)body[i] : '.';
            text[k] = 0;
            id_len = k;
            break;
        }
        case 2:
            id_len = snprintf(text, len, "eui.");
            for (int i = 0; i < dlen && id_len + 3 <= (int)len; ++i) id_len += snprintf(text + id_len, 3, "%02x", body[i]);
            break;
        case 3: {
            int n = dlen == 16 ? 16 : 8;
            id_len = snprintf(text, len, "naa.");
            for (int i = 0; i < n && i < dlen && id_len + 3 <= (int)len; ++i)
                id_len += snprintf(text + id_len, 3, "%02x", body[i]);
            break;
        }
        case 8:
            if (dlen < id_len) goto next;
            id_len = dlen;
            memcpy(text, body, min<size_t>((size_t)dlen, len - 1));
            text[min<size_t>((size_t)dlen, len - 1)] = 0;
            break;
        }
        best = prio;
    next:
        d += 4 + dlen;
    }
    rcu_read_unlock();
    return id_len < 0 ? -EINVAL : id_len;
}

// The geometry a partition table on sector 0 implies, or the usual
// translation when it has none.
int scsi_bios_geometry_from(const u8* sector, sector_t capacity, unsigned* heads, unsigned* sectors,
                            unsigned* cylinders) {
    if (sector && sector[510] == 0x55 && sector[511] == 0xaa) {
        const u8* best = nullptr;
        unsigned best_cyl = 0;
        for (int i = 0; i < 4; ++i) {
            const u8* e = sector + 446 + 16 * i;
            if (!e[4]) continue;
            // The cylinder has 10 bits, the top two of them stored in bits 7-6 of the sector byte.
            unsigned start_cyl = e[3] | (unsigned)(e[2] & 0xc0) << 2;
            if (!best || start_cyl > best_cyl) {
                best = e;
                best_cyl = start_cyl;
            }
        }
        if (best) {
            unsigned h = best[5], s = best[6] & 0x3f, c = best[7] | (unsigned)(best[6] & 0xc0) << 2;
            u64 start = (u64)best[8] | (u64)best[9] << 8 | (u64)best[10] << 16 | (u64)best[11] << 24;
            u64 count = (u64)best[12] | (u64)best[13] << 8 | (u64)best[14] << 16 | (u64)best[15] << 24;
            u64 lend = start + count;
            u64 hs = (u64)(h + 1) * s;
            // The end address must agree with start + count. At cylinder 1023, where the field is
            // full, a whole number of cylinders will do: with 255 heads and 63 sectors, an end of
            // 32130000 is 2000 * 16065.
            if (s && (lend == (u64)(c + 1) * hs || (c == 1023 && lend == ((lend - hs) / (h + 1) / s + 1) * hs))) {
                *heads = h + 1;
                *sectors = s;
                *cylinders = (unsigned)(capacity / hs);
                return 0;
            }
        }
    }
    bool error = true;
    unsigned h = 0, s = 0, c = 0;
    if (capacity < (1ull << 32)) {
        c = 1024;
        s = 62;
        u32 cap = (u32)capacity;
        // 63488 is 1024 * 62. Heads are rounded up first, then sectors, which keeps cylinders
        // within 1024: capacity 131072 gives h 2 then 3, s 42 then 43, and c = 131072 / 129 =
        // 1016.
        h = cap / 63488;
        if (cap % 63488) {
            h++;
            s = cap / (1024 * h);
            if (cap % (1024 * h)) {
                s++;
                c = cap / (h * s);
            }
        }
        error = c == 0;
    }
    if (error || h > 255 || s > 63) {
        // At 64 by 32 a cylinder is 2048 sectors; beyond 65534 of those, 255 by 63 is used.
        // 16777216 sectors would need 265 heads above, so they end here as 64, 32, 8192.
        if (capacity / 2048 > 65534) {
            h = 255;
            s = 63;
        } else {
            h = 64;
            s = 32;
        }
        // 1052819775 is 65535 * 16065, beyond which the count is held at 65535.
        c = capacity > 1052819775 ? 65535 : (unsigned)(capacity / (h * s));
    }
    *heads = h;
    *sectors = s;
    *cylinders = c;
    return 0;
}

// No memory or an unreadable sector 0 is not an error: the geometry then comes from the capacity
// alone.
int scsi_bios_geometry(blk_disk* disk, sector_t capacity, int geom[3]) {
    u8* sector = (u8*)kmalloc(512, GFP_KERNEL);
    bool have = false;
    if (sector) {
        auto* m = disk->part0 ? (page_cache_mapping*)disk->part0->bd_mapping : nullptr;
        folio* f = m ? read_cache_folio(m, 0, nullptr, nullptr) : nullptr;
        if (f && !IS_ERR(f)) {
            memcpy(sector, folio_address(f), 512);
            folio_put(f);
            have = true;
        }
    }
    unsigned h, s, c;
    scsi_bios_geometry_from(have ? sector : nullptr, capacity, &h, &s, &c);
    kfree(sector);
    geom[0] = (int)h;
    geom[1] = (int)s;
    geom[2] = (int)c;
    return 0;
}

// Command-duration limits: supported when READ(16), WRITE(16) or the two
// variable-length commands report a limits page.
void scsi_cdl_detect(scsi_device* sdev) {
    sdev->cdl_supported = 0;
    if (sdev->scsi_level < 8) return;
    u8* buf = (u8*)kmalloc(64, GFP_KERNEL);
    if (!buf) return;
    static const struct {
        u8 op;
        u16 sa;
    } cmds[] = {{READ_16, 0}, {WRITE_16, 0}, {0x7f, 0x0009}, {0x7f, 0x000b}};
    bool supported = false;
    for (const auto& c : cmds) {
        if (scsi_report_opcode(sdev, buf, 64, c.op, c.sa) == 1 && ((buf[1] >> 3) & 3) >= 1 && ((buf[1] >> 3) & 3) <= 2)
            supported = true;
    }
    kfree(buf);
    if (!supported) return;
    // The limit index has a place in the 16-byte commands but not in the 10-byte ones, see
    // sd_setup_rw(). cdl_supported must be set before the switch, which refuses without it.
    sdev->use_16_for_rw = 1;
    sdev->use_10_for_rw = 0;
    sdev->cdl_supported = 1;
    scsi_cdl_switch(sdev, sdev->cdl_enable);
}

// For an ATA device the setting is also written to the device through a mode page; for others just
// the flag changes, which sd_setup_rw() reads for each command. On failure cdl_enable keeps its
// old value, and the error can be a positive command result.
int scsi_cdl_switch(scsi_device* sdev, bool enable) {
    if (!sdev->cdl_supported) return -EOPNOTSUPP;
    if (sdev->is_ata) {
        u8* buf = (u8*)kzalloc(64, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        scsi_mode_data data;
        scsi_sense_header sshdr;
        int ret = scsi_mode_sense(sdev, 0x08, 0x0a, 0xf2, buf, 64, 5000, 3, &data, &sshdr);
        if (ret) {
            kfree(buf);
            return -EINVAL;
        }
        int off = data.header_length + data.block_descriptor_length;
        u8* page = buf + off;
        u8 want = enable ? 2 : 0;
        if ((page[4] & 3) != want) {
            page[4] = (u8)((page[4] & ~3) | want);
            int len = min<int>(64, (int)data.length - off);
            ret = scsi_send_mode_select(sdev, 1, 0, page, len, 5000, 3, &data, &sshdr);
            if (ret) {
                if (ret > 0 && scsi_sense_valid(&sshdr)) scsi_sense_header_print(sdev, nullptr, &sshdr);
                kfree(buf);
                return ret;
            }
        }
        kfree(buf);
    }
    sdev->cdl_enable = enable;
    return 0;
}
