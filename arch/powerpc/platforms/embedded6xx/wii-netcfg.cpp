// The network-configuration hand-off: a reserved block that the boot
// loader may fill with the console's network settings ("WIINETC" and 7004
// bytes), offered once to user space through the misc device "wii-netcfg"
// and then wiped and given back.
#include <asm/mmu.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/miscdevice.h>
#include <orvex/mutex.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "wii-netcfg.h"

namespace {

constexpr size_t kMagicSize = 8, kConfigSize = 7004, kRegionSize = kMagicSize + kConfigSize;
// Seven letters and the terminating NUL fill the eight bytes, and the later comparison covers the
// NUL too.
constexpr char kMagic[kMagicSize] = "WIINETC";
constexpr phys_addr_t kPage = 4096;

// A non-zero size means a block has been recorded; a non-null map means its contents can still be
// handed out. The file operations take the lock before they look at map or the two flags.
struct {
    phys_addr_t base, size;
    u8* map;
    bool opened, read_done;
    mutex lock;
} handoff = {0, 0, nullptr, false, false, __MUTEX_INITIALIZER(handoff.lock)};

int netcfg_handoff_record(phys_addr_t base, phys_addr_t size) {
    if (handoff.size) {
        printk(KERN_ERR "wii-netcfg-handoff: multiple handoff regions specified\n");
        return -EBUSY;
    }
    // Both conditions must hold: exactly 8 + 7004 = 7012 bytes, and the low 12 bits of the base
    // clear. A refused block leaves the record unchanged.
    if (size != kRegionSize || (base & (kPage - 1))) {
        printk(KERN_ERR "wii-netcfg-handoff: handoff region must be %lu bytes and page-aligned\n",
               (unsigned long)kRegionSize);
        return -EINVAL;
    }
    handoff.base = base;
    handoff.size = size;
    return 0;
}
RESERVED_MEM_HANDLER(wii_netcfg, "nintendo,wii-netcfg", netcfg_handoff_record);

miscdevice netcfg_misc;

// Wipes the block and gives back the pages wholly inside it (the rest of
// the last page may belong to someone else).
void netcfg_release_block() {
    // The wipe has to come before the pages are given back, since they may be reused from then on.
    memset(handoff.map, 0, handoff.size);
    phys_addr_t first = (handoff.base + kPage - 1) & ~(kPage - 1);
    // For a base of 0x10000, the block ends at 0x11b64, which rounds down to 0x11000. One page is
    // freed, and the 2916 bytes after it are wiped but stay reserved.
    phys_addr_t end = (handoff.base + handoff.size) & ~(kPage - 1);
    if (end > first) {
        int err = memblock_phys_free(first, end - first);
        if (err) printk(KERN_WARNING "wii-netcfg-handoff: failed to remove reserved-memory range: %d\n", err);
    }
    // From here on, open and read answer -ENODATA.
    handoff.map = nullptr;
    handoff.base = handoff.size = 0;
}

int netcfg_open(inode*, file*) {
    mutex_guard g(&handoff.lock);
    if (!handoff.map) return -ENODATA;
    // One opener at a time. Closing clears the flag, so a program that closed without a successful
    // read can open the device again.
    if (handoff.opened) return -EBUSY;
    handoff.opened = true;
    return 0;
}

long netcfg_read(file*, user_ptr<char> buf, size_t count, s64* ppos) {
    mutex_guard g(&handoff.lock);
    if (!handoff.map) return -ENODATA;
    // The configuration is handed over whole: the read must start at offset 0 and ask for exactly
    // 7004 bytes. The position is not advanced, so read_done is what refuses a second read.
    if (*ppos || count != kConfigSize || handoff.read_done) return -EINVAL;
    // A failed copy leaves read_done false, so the reader may try again.
    if (copy_to_user(buf, handoff.map + kMagicSize, kConfigSize)) return -EFAULT;
    handoff.read_done = true;
    return (long)kConfigSize;
}

int netcfg_close(inode*, file*) {
    bool release;
    {
        mutex_guard g(&handoff.lock);
        handoff.opened = false;
        // The block goes only after a complete read; otherwise it stays on offer for the next
        // opener.
        release = handoff.read_done && handoff.map;
        if (release) netcfg_release_block();
    }
    // Runs after the guard's scope has ended, so handoff.lock is not held across the call. An open
    // that slips in before it finds map null and fails.
    if (release) misc_deregister(&netcfg_misc);
    return 0;
}

const file_ops netcfg_fops = {
    .read = netcfg_read,
    .open = netcfg_open,
    .release = netcfg_close,
};

}  // namespace

int wii_netcfg_handoff_init() {
    if (!handoff.size) return 0;
    // __va reaches low memory only, so the whole block must lie below its end. A block that ends
    // exactly at lowmem_end_addr is accepted.
    if (handoff.base + handoff.size > lowmem_end_addr) {
        printk(KERN_ERR "wii-netcfg-handoff: failed to map handoff memory\n");
        return -ENOMEM;
    }
    handoff.map = (u8*)__va(handoff.base);
    handoff.read_done = false;
    if (memcmp(handoff.map, kMagic, kMagicSize)) {
        netcfg_release_block();
        printk(KERN_INFO "wii-netcfg-handoff: no configuration present; handoff memory released\n");
        return 0;
    }
    netcfg_misc = {.minor = MISC_DYNAMIC_MINOR, .name = "wii-netcfg", .fops = &netcfg_fops, .mode = 0600};
    int err = misc_register(&netcfg_misc);
    if (err) {
        printk(KERN_ERR "wii-netcfg-handoff: failed to register misc device: %d\n", err);
        netcfg_release_block();
        return err;
    }
    printk(KERN_INFO "wii-netcfg-handoff: configuration available in /dev/%s\n", "wii-netcfg");
    return 0;
}
device_initcall(wii_netcfg_handoff_init);

int wii_netcfg_handoff_record(phys_addr_t base, phys_addr_t size) { return netcfg_handoff_record(base, size); }
int wii_netcfg_minor() { return netcfg_misc.minor; }
