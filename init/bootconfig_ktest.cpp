// A boot configuration block at the end of the ramdisk is cut off only
// when its size and checksum hold.
#include <orvex/initrd.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

namespace {
// "abc" + padding-free block of data "k=v\n" + size, sum, magic, then pad bytes.
unsigned long ramdisk_make(u8* buf, u32 size_word, u32 sum_adjust, unsigned pad) {
    unsigned long n = 0;
    memcpy(buf, "abc", 3);
    n = 3;
    const char data[] = "k=v\n";
    memcpy(buf + n, data, 4);
    u32 sum = 0;
    for (int i = 0; i < 4; i++) sum += (u8)data[i];
    n += 4;
    sum += sum_adjust;
    for (int i = 0; i < 4; i++) buf[n + i] = (u8)(size_word >> (8 * i));
    for (int i = 0; i < 4; i++) buf[n + 4 + i] = (u8)(sum >> (8 * i));
    n += 8;
    memcpy(buf + n, "#BOOTCONFIG\n", 12);
    n += 12;
    memset(buf + n, 0, pad);
    return n + pad;
}
}  // namespace

KTEST(bootconfig, block_removed_only_when_sound) {
    static u8 buf[64];
    const struct {
        u32 size;
        u32 sum_adjust;
        unsigned pad;
        unsigned long expect;  // 0: the length is unchanged
    } cases[] = {
        {4, 0, 0, 3}, {4, 0, 3, 3},  // good block, with and without padding
        {4, 1, 0, 0},                // wrong checksum
        {100, 0, 0, 0},              // larger than the ramdisk
        {4, 0, 4, 0},                // magic too far from the end
    };
    ktest_log_text texts[] = {ktest_log_record("bootconfig checksum failed"), {"bootconfig size 100 is greater than initrd", 0}};
    ktest_log_watch(texts, 2);
    for (const auto& c : cases) {
        unsigned long len = ramdisk_make(buf, c.size, c.sum_adjust, c.pad);
        KT_CHECK_EQ(initrd_bootconfig_strip(buf, len), c.expect ? c.expect : len);
    }
    ktest_log_unwatch();
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    static const u8 plain[] = "070701 not a block";
    KT_CHECK_EQ(initrd_bootconfig_strip(plain, 5), 5ul);
}
