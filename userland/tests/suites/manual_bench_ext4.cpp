// Guest-instruction figures of mounting ext4 from the SD card, measured with
// the time base (12 instructions per tick in the console model). Run by
// hand with a card made by "tests/user/ext4_image.py make-bench IMAGE"
// (a clean 1 GiB volume) or "make-bench IMAGE replay" (one that needs its
// journal replayed):
//   wiisim --cmdline "norandmaps -- /bin/sh /test/run-ext4 manual_bench_ext4" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none --sd IMAGE build/target/bootpack
#include "ext4_common.h"

using namespace ext4t;

namespace {
unsigned long tbl() {
    unsigned long t;
    __asm__ __volatile__("mftb %0" : "=r"(t));
    return t;
}
}  // namespace

UTEST(manual_bench_ext4, mount_of_the_card_volume) {
    wait_for_disk();
    mkdir(kMnt, 0755);
    unsigned long t0 = tbl();
    int r = mount(kVolumeDev, kMnt, "ext4", MS_RDONLY, nullptr);
    unsigned long t1 = tbl();
    REQUIRE(r == 0);
    printf("# mount: %lu instructions\n", (t1 - t0) * 12);
    t0 = tbl();
    REQUIRE(umount2(kMnt, 0) == 0);
    t1 = tbl();
    printf("# unmount: %lu instructions\n", (t1 - t0) * 12);
}
