// Block-device names at start-up. No disk driver registers block devices
// on this system, so no name resolves to a disk and there are no
// partitions to list.
#include <orvex/block_early.h>
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// "major:minor" names a device number directly; "/dev/..." and the
// "PARTUUID="/"PARTLABEL=" forms name devices, none of which exists here;
// anything else is not a device name.
LEAST_FORM(block_device_lookup_early);
int block_device_lookup_early(const char* name, u32* dev) {
    if (!strncmp(name, "/dev/", 5) || !strncmp(name, "PARTUUID=", 9) || !strncmp(name, "PARTLABEL=", 10))
        return -ENODEV;
    char* end;
    unsigned long major = simple_strtoul(name, &end, 10);
    if (end == name || *end != ':') return -EINVAL;
    const char* m = end + 1;
    unsigned long minor = simple_strtoul(m, &end, 10);
    if (end == m || *end || major >= 0x1000 || minor >= 0x100000) return -EINVAL;
    *dev = (u32)(major << 20 | minor);
    return 0;
}

LEAST_FORM(block_partitions_print);
void block_partitions_print() {}
