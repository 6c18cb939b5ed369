// The USB disk with its UAS setting at high speed, on EHCI: that controller
// takes no scatter-gather lists, so the UAS driver refuses the interface
// with two warnings and usb-storage drives it over bulk-only.
#include <stdio.h>

#include "uas_common.h"

UTEST(uashs_disk, left_to_usb_storage_without_scatter_gather) {
    REQUIRE(uas_wait_for_disk());
    CHECK(uas_driver_is("1-2:1.0", "usb-storage"));
    CHECK(utest_log_contains("does not support scatter-gather which is"));
    CHECK(utest_log_contains("required by the UAS driver. Please try an other USB controller if you wish to use UAS."));
    char alt[16];
    CHECK(utest_read_file("/sys/bus/usb/devices/1-2:1.0/bAlternateSetting", alt, sizeof alt) > 0 && strstr(alt, "0"));
    CHECK(uas_sector_has_stamp(4096));
}
