// The USB disk at full speed (on the OHCI companion, which takes
// scatter-gather lists) whose UAS setting lacks the data-out pipe-usage
// descriptor: it is not a complete UAS interface, so usb-storage drives it.
#include <stdio.h>

#include "uas_common.h"

UTEST(uasnp_disk, setting_without_a_pipe_usage_left_to_usb_storage) {
    REQUIRE(uas_wait_for_disk());
    CHECK(uas_driver_is("2-2:1.0", "usb-storage"));
    CHECK(!utest_log_contains("required by the UAS driver"));
    CHECK(uas_sector_has_stamp(4096));
}

UTEST(uasnp_disk, read_figure) {
    REQUIRE(uas_wait_for_disk());
    CHECK(uas_print_read_figure("usb-storage (bulk-only, full speed)"));
}
