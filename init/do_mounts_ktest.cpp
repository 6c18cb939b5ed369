// The root-mount helpers that run without a device: the type list of
// "rootfstype=" split into names.
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

KTEST(root_mount, fstype_list_split) {
    static char buf[4096];
    const struct {
        const char* list;
        int count;
        const char* second;  // the second name, when there is one
    } cases[] = {
        {"tmpfs", 1, nullptr},
        {"ext4,vfat", 2, "vfat"},
        {"a,,b", 3, ""},
        {"ramfs,tmpfs,", 3, "tmpfs"},
    };
    for (const auto& c : cases) {
        KT_CHECK_EQ(fstype_list_split(buf, c.list), c.count);
        if (c.second) KT_CHECK_STREQ(buf + strlen(buf) + 1, c.second);
    }
    KT_CHECK_STREQ(buf, "ramfs");
}
