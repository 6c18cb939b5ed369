// Block-device cache flushing. No disk driver registers block devices on
// this system, so there is no device cache to start, wait for or flush.
#include <orvex/block_early.h>
#include <orvex/least_form.h>

LEAST_FORM(bdev_start_flush);
int bdev_start_flush(void*) { return 0; }

LEAST_FORM(sync_blockdev);
int sync_blockdev(void*) { return 0; }

LEAST_FORM(bdevs_sync_all);
void bdevs_sync_all(int) {}
