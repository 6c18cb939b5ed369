// A Sierra Wireless modem (wiisim --usb-as sierra): its SWoC information
// (SKU 0x2233) keeps it a disk with "truinst"; "usb_storage.swi_tru_install"
// 2 forces the disk, 3 switches it to the modem at the next probe.
#include "usbswitch_common.h"

UTEST(usbswitchsierra_truinst, kept_as_a_disk_by_its_sku_then_switched) {
    REQUIRE(switch_wait_for("/dev/sda"));
    const char* truinst = "/sys/bus/usb/devices/1-2:1.0/truinst";
    char buf[64];
    CHECK(utest_read_file(truinst, buf, sizeof buf) > 0 && !strcmp(buf, "REV=01 SKU=2233 VER=0104\n"));
    CHECK(utest_write_file("/sys/module/usb_storage/parameters/swi_tru_install", "2") == 0);
    CHECK(utest_read_file(truinst, buf, sizeof buf) > 0 && !strcmp(buf, "Forced Mass Storage\n"));
    // Switched at once: the probe fails and the file goes with the driver.
    CHECK(utest_write_file("/sys/module/usb_storage/parameters/swi_tru_install", "3") == 0);
    CHECK(switch_unbind() == 0);
    CHECK(!switch_exists(truinst));
    CHECK(switch_bind() < 0);
    CHECK(!switch_bound());
    // Back to the SWoC rule: bound again, the file made again.
    CHECK(utest_write_file("/sys/module/usb_storage/parameters/swi_tru_install", "1") == 0);
    CHECK(switch_bind() == 0);
    CHECK(switch_bound());
    CHECK(utest_read_file(truinst, buf, sizeof buf) > 0 && !strcmp(buf, "REV=01 SKU=2233 VER=0104\n"));
}
