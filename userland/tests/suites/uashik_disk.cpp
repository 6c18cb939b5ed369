// The USB disk with a complete UAS setting at full speed (on the OHCI
// companion, which takes scatter-gather lists), as the HIKSEMI MD202
// (0bda:9210): its UAS firmware is known bad, so usb-storage drives it.
#include <stdio.h>

#include "uas_common.h"

UTEST(uashik_disk, known_product_left_to_usb_storage) {
    REQUIRE(uas_wait_for_disk());
    CHECK(uas_driver_is("2-2:1.0", "usb-storage"));
    CHECK(utest_log_contains("UAS is ignored for this device, using usb-storage instead"));
    char alt[16];
    CHECK(utest_read_file("/sys/bus/usb/devices/2-2:1.0/bAlternateSetting", alt, sizeof alt) > 0 && strstr(alt, "0"));
    CHECK(uas_sector_has_stamp(4096));
}
