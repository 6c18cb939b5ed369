// An Option "ZeroCD" modem (wiisim --usb-as option): its initialiser finds
// the genuine vendor in INQUIRY and sends REZERO UNIT, so the disk is not
// bound; with "usb_storage.option_zero_cd" 2 it stays a disk.
#include "usbswitch_common.h"

UTEST(usbswitchopt_zerocd, switched_away_then_kept_as_a_disk) {
    REQUIRE(switch_wait_for("/sys/bus/usb/devices/1-2:1.0"));
    switch_wait_probed();
    CHECK(!switch_bound());
    CHECK(!switch_exists("/dev/sda"));
    CHECK(utest_write_file("/sys/module/usb_storage/parameters/option_zero_cd", "2") == 0);
    CHECK(switch_bind() == 0);
    REQUIRE(switch_wait_for("/dev/sda"));
    char buf[32];
    CHECK(utest_read_file("/sys/block/sda/device/vendor", buf, sizeof buf) > 0 && !strcmp(buf, "ZCOPTION\n"));
}
