// A Longmai USB key (wiisim --usb-as longmai): its row names the command
// set and transport the interface has anyway, which the probe reports; the
// disk works all the same.
#include "usbswitch_common.h"

UTEST(usbswitchlongmai_notice, unneeded_overrides_reported) {
    REQUIRE(switch_wait_for("/dev/sda"));
    CHECK(utest_log_contains("(04b4,b708,0100 S 06 P 50) has unneeded SubClass and Protocol entries in unusual_devs.cpp"));
    CHECK(utest_log_contains("Please send a copy of this message to"));
    CHECK(utest_log_contains("Quirks match for vid 04b4 pid b708: 2000000"));
}
