// The multi-block allocator's set-up and teardown at mount and unmount.
#include <orvex/least_form.h>

#include "ext4.h"

// A volume mounted read-only allocates nothing: no allocator state is built.
LEAST_FORM(ext4_mb_setup);
int ext4_mb_setup(super_block*) { return 0; }

LEAST_FORM(ext4_mb_teardown);
void ext4_mb_teardown(super_block*) {}

// Nothing is freed by a volume that is never written.
LEAST_FORM(ext4_mb_release_committed);
void ext4_mb_release_committed(super_block*, jbd2_transaction*) {}
