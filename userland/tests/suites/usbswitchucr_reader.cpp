// A Desknote UCR-61S2B card reader (wiisim --usb-as ucr61s2b): its vendor
// command block goes first, then it is an ordinary disk.
#include "usbswitch_common.h"

UTEST(usbswitchucr_reader, set_up_then_a_disk) {
    REQUIRE(switch_wait_for("/dev/sda"));
    CHECK(switch_bound());
    char buf[32];
    CHECK(utest_read_file("/sys/block/sda/device/vendor", buf, sizeof buf) > 0 && !strcmp(buf, "Orvex   \n"));
}
