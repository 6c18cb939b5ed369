// Block plugs in their least form: requests are issued as they are made,
// so a task's plug never holds anything to issue.
#include <orvex/blkdev.h>
#include <orvex/least_form.h>

LEAST_FORM(blk_plug_flush);
void blk_plug_flush(blk_plug*, bool) {}
