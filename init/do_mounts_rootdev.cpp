// Root-device names: "root=" turned into a device number, and the list of
// disks and partitions printed when the root cannot be found.
#include <orvex/block_early.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

static u32 devt_make(u32 major, u32 minor) { return major << 20 | minor; }

// The device number of partition partno of d, 0 when there is none.
// Numbers inside the disk's reserved range follow from its first minor;
// partitions beyond it carry their own.
static u32 disk_part_devt(const early_disk* d, int partno) {
    if (partno < d->minors) return devt_make(d->major, d->first_minor + (u32)partno);
    if (partno < 1 || partno > d->nr_parts || !d->parts[partno - 1].sectors) return 0;
    return d->parts[partno - 1].dev;
}

struct by_name {
    const char* name;
    int partno;
    u32 dev;
};

static int match_name(early_disk* d, void* arg) {
    auto* q = (by_name*)arg;
    if (strcmp(d->name, q->name)) return 0;
    q->dev = disk_part_devt(d, q->partno);
    return q->dev != 0;
}

u32 blk_devt_by_name(const char* name, int partno) {
    by_name q = {name, partno, 0};
    early_disks_walk(match_name, &q);
    return q.dev;
}

// "/dev/" names: a disk, a disk and a partition number, or (for disks whose
// own name ends in a digit) disk "p" partition.
static int devt_from_devname(const char* name, u32* dev) {
    char s[32];
    size_t len = strlen(name);
    if (len > 31) return -EINVAL;
    for (size_t i = 0; i <= len; i++) s[i] = name[i] == '/' ? '!' : name[i];
    *dev = blk_devt_by_name(s, 0);
    if (*dev) return 0;
    char* p = s + len;
    while (p > s && isdigit(p[-1])) p--;
    if (p == s || !*p || *p == '0') return -ENODEV;
    int partno = (int)simple_strtoul(p, nullptr, 10);
    *p = 0;
    *dev = blk_devt_by_name(s, partno);
    if (*dev) return 0;
    if (p < s + 2 || p[-1] != 'p' || !isdigit(p[-2])) return -ENODEV;
    p[-1] = 0;
    *dev = blk_devt_by_name(s, partno);
    return *dev ? 0 : -ENODEV;
}

struct by_uuid {
    const char* uuid;
    size_t len;
    const char* label;  // set: match labels instead
    int offset;
    u32 dev;
    bool found;
};

static int match_part(early_disk* d, void* arg) {
    auto* q = (by_uuid*)arg;
    for (int k = 0; k < d->nr_parts; k++) {
        const early_part* part = &d->parts[k];
        if (!part->sectors) continue;
        bool hit = q->label ? (part->label && !strcmp(part->label, q->label))
                            : (part->uuid && !strncasecmp(part->uuid, q->uuid, q->len));
        if (!hit) continue;
        q->found = true;
        q->dev = q->offset ? disk_part_devt(d, k + 1 + q->offset) : part->dev;
        return 1;
    }
    return 0;
}

static int devt_from_partuuid(const char* text, u32* dev) {
    const char* slash = strchr(text, '/');
    by_uuid q = {text, slash ? (size_t)(slash - text) : strlen(text), nullptr, 0, 0, false};
    if (!q.len) goto invalid;
    if (slash) {
        char c;
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &q.offset, &c) != 1) goto invalid;
    }
    early_disks_walk(match_part, &q);
    if (!q.found || !q.dev) return -ENODEV;
    *dev = q.dev;
    return 0;
invalid:
    printk(KERN_ERR "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    return -EINVAL;
}

static int devt_from_partlabel(const char* label, u32* dev) {
    by_uuid q = {nullptr, 0, label, 0, 0, false};
    early_disks_walk(match_part, &q);
    if (!q.found) return -ENODEV;
    *dev = q.dev;
    return 0;
}

// "major:minor", "major:minor:n", or the hexadecimal user encoding of a
// device number (minor low byte, 12 bits of major, the high minor bits).
static int devt_from_devnum(const char* name, u32* dev) {
    unsigned major, minor, extra;
    char c;
    if (sscanf(name, "%u:%u%c", &major, &minor, &c) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &major, &minor, &extra, &c) == 3) {
        if (major >= 1u << 12 || minor >= 1u << 20) return -EINVAL;
        *dev = devt_make(major, minor);
        return 0;
    }
    char* end;
    unsigned long v = simple_strtoul(name, &end, 16);
    if (end == name || *end) return -EINVAL;
    *dev = devt_make((u32)(v & 0xfff00) >> 8, (u32)((v & 0xff) | ((v >> 12) & 0xfff00)));
    return 0;
}

int root_devt_parse(const char* name, u32* dev) {
    if (!strncmp(name, "PARTUUID=", 9)) return devt_from_partuuid(name + 9, dev);
    if (!strncmp(name, "PARTLABEL=", 10)) return devt_from_partlabel(name + 10, dev);
    if (!strncmp(name, "/dev/", 5)) return devt_from_devname(name + 5, dev);
    return devt_from_devnum(name, dev);
}

// ---- the list printed before a failed root mount ends the boot ----

static void devt_text(u32 dev, char* buf, size_t size) {
    u32 major = dev >> 20, minor = dev & 0xfffff;
    if (major < 256 && minor < 256)
        snprintf(buf, size, "%02x%02x", major, minor);
    else
        snprintf(buf, size, "%03x:%05x", major, minor);
}

// A partition's name: the disk's, with "p" between when it ends in a digit.
static void part_name(const early_disk* d, int partno, char* buf, size_t size) {
    size_t n = strlen(d->name);
    if (!partno)
        snprintf(buf, size, "%s", d->name);
    else
        snprintf(buf, size, "%s%s%d", d->name, n && isdigit(d->name[n - 1]) ? "p" : "", partno);
}

static int print_disk(early_disk* d, void*) {
    if (!d->sectors || (d->flags & EARLY_DISK_HIDDEN)) return 0;
    char num[16], name[40];
    for (int k = 0; k <= d->nr_parts; k++) {
        const early_part* p = k ? &d->parts[k - 1] : nullptr;
        u64 sectors = p ? p->sectors : d->sectors;
        if (!sectors) continue;
        devt_text(p ? p->dev : devt_make(d->major, d->first_minor), num, sizeof(num));
        part_name(d, k, name, sizeof(name));
        const char* uuid = p && p->uuid ? p->uuid : "";
        if (p)
            printk("  %-9s %10llu %s %s\n", num, (unsigned long long)(sectors >> 1), name, uuid);
        else if (d->driver)
            printk("%-9s %10llu %s %s driver: %s\n", num, (unsigned long long)(sectors >> 1), name, uuid, d->driver);
        else
            printk("%-9s %10llu %s %s (driver?)\n", num, (unsigned long long)(sectors >> 1), name, uuid);
    }
    return 0;
}

void partitions_list_print() { early_disks_walk(print_disk, nullptr); }
