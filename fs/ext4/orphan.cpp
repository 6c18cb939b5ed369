// Orphan handling at mount: inodes left in mid-deletion or mid-truncation.
#include <orvex/least_form.h>

#include "ext4.h"

LEAST_FORM(ext4_init_orphan_info);
int ext4_init_orphan_info(super_block*) { return 0; }

LEAST_FORM(ext4_release_orphan_info);
void ext4_release_orphan_info(super_block*) {}

// A read-only mount leaves the orphan list as it found it.
LEAST_FORM(ext4_orphans_process);
void ext4_orphans_process(super_block*, ext4_super_block*) {}

LEAST_FORM(ext4_orphan_file_empty);
bool ext4_orphan_file_empty(super_block*) { return true; }
