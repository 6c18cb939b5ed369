// The ext4 volumes of the in-kernel tests on the RAM test disk: a volume
// made by the host's tools is inflated onto a disk of its own, given a
// device node and a mount point, mounted, and taken apart again.
#pragma once

#include <orvex/blkdev.h>
#include <orvex/crc.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/irqflags.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <zlib.h>

#include "blk_testdisk.h"

namespace ext4_test {

inline voidpf z_alloc(voidpf, uInt items, uInt size) { return vmalloc((size_t)items * size); }
inline void z_free(voidpf, voidpf p) { vfree(p); }

// Inflates a gzip stream into out; the length or -1.
inline long gunzip(const unsigned char* in, const unsigned char* end, u8* out, size_t cap) {
    z_stream s{};
    s.zalloc = z_alloc;
    s.zfree = z_free;
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return -1;
    s.next_in = (Bytef*)in;
    s.avail_in = (uInt)(end - in);
    s.next_out = out;
    s.avail_out = (uInt)cap;
    int rc = inflate(&s, Z_FINISH);
    long n = (long)s.total_out;
    inflateEnd(&s);
    return rc == Z_STREAM_END ? n : -1;
}

inline u32 zcrc(const void* p, size_t n) { return ~crc32_le(0xFFFFFFFFu, p, n); }

struct volume {
    testdisk* td = nullptr;
    u32 size = 0;
    u32 crc = 0;  // of the whole image as loaded
    char dev[24], dir[24];
};

inline bool load(volume* v, const char* name, const unsigned char* gz, const unsigned char* gz_end, u32 size,
                 bool discard = false, bool zeroes_unmap = false, bool atomic = false) {
    testdisk_config cfg = testdisk_defaults(name, size / 512);
    if (atomic) {
        cfg.lim.features |= BLK_FEAT_ATOMIC_WRITES;
        cfg.lim.atomic_write_hw_max = cfg.lim.atomic_write_hw_unit_max = 4096;
        cfg.lim.atomic_write_hw_unit_min = 512;
    }
    if (discard) cfg.lim.max_hw_discard_sectors = cfg.lim.max_discard_sectors = 8192;
    if (zeroes_unmap) cfg.lim.max_write_zeroes_sectors = cfg.lim.max_hw_wzeroes_unmap_sectors = 8192;
    v->td = testdisk_create(&cfg);
    if (!v->td) return false;
    v->size = size;
    if (gunzip(gz, gz_end, v->td->view, size) != (long)size) return false;
    memcpy(v->td->media, v->td->view, size);
    v->crc = zcrc(v->td->view, size);
    snprintf(v->dev, sizeof(v->dev), "/dev-%s", name);
    snprintf(v->dir, sizeof(v->dir), "/mnt-%s", name);
    init_mknod(v->dev, S_IFBLK | 0600, disk_devt(v->td->disk));
    init_mkdir(v->dir, 0755);
    return true;
}

inline int vol_mount(volume* v, const char* opts = nullptr) {
    invalidate_bdev(testdisk_bdev(v->td));
    char data[64];
    if (opts) strscpy(data, opts, sizeof(data));
    return initfs_mount(v->dev, v->dir, "ext4", SB_RDONLY, opts ? data : nullptr);
}

// Mounts the loaded volume read-write, with the options.
inline int vol_mount_rw(volume* v, const char* opts = nullptr) {
    invalidate_bdev(testdisk_bdev(v->td));
    char data[64];
    if (opts) strscpy(data, opts, sizeof(data));
    int err = initfs_mount(v->dev, v->dir, "ext4", 0, opts ? data : nullptr);
    // Cases start with interrupts masked; the volume's I/O and timers need them.
    if (!err) local_irq_enable();
    return err;
}

// The mounted volume's super block, s_umount held shared and a passive
// reference taken (super_unlock_put_shared lets it go); null when none.
inline super_block* vol_super(volume* v) { return super_get_by_devnum(disk_devt(v->td->disk), false); }

// Opens the file leaf of the mounted volume for reading and writing, made
// if needed; its path goes to path (64 bytes). Null when that fails.
inline file* vol_open_file(volume* v, const char* leaf, char* path) {
    snprintf(path, 64, "%s/%s", v->dir, leaf);
    file* f = filp_open(path, O_CREAT | O_RDWR, 0644);
    return IS_ERR(f) ? nullptr : f;
}

// Mounts the loaded volume read-write (with the options) and opens the
// file leaf in it, made if needed; its path goes to path (64 bytes). Null
// when either fails.
inline file* vol_open_rw(volume* v, const char* leaf, char* path, const char* opts = nullptr) {
    return vol_mount_rw(v, opts) ? nullptr : vol_open_file(v, leaf, path);
}

// Unmounts dir and waits until the super block of the device devt is gone
// (the init thread's last references go with the work the return to user
// mode runs).
inline int umount_and_wait(const char* dir, u32 devt) {
    fput_flush_delayed();
    task_work_run_all();
    int err = initfs_umount(dir, 0);
    task_work_run_all();
    for (int k = 0; !err && k < 400; k++) {
        super_block* sb = super_get_by_devnum(devt, false);
        if (!sb) break;
        super_unlock_put_shared(sb);
        msleep(5);
    }
    return err;
}

// Unmounts the volume and waits until its super block is gone.
inline int vol_umount(volume* v) { return umount_and_wait(v->dir, disk_devt(v->td->disk)); }

// Pages of the device's cache still held once the volume is gone (a
// buffer reference that was never dropped keeps its page).
inline unsigned long held_pages(volume* v) {
    bdev* bd = testdisk_bdev(v->td);
    invalidate_bdev(bd);
    return ((page_cache_mapping*)bd->bd_mapping)->nrpages;
}

inline void unload(volume* v) {
    init_unlink(v->dev);
    init_rmdir(v->dir);
    if (v->td) testdisk_destroy(v->td);
    v->td = nullptr;
}

// The end of a case: unmounts, then lets the disk go; the unmount's result.
inline int vol_umount_unload(volume* v) {
    int err = vol_umount(v);
    unload(v);
    return err;
}

}  // namespace ext4_test
