// Id mappings of mounts: the identity mapping every mount starts with.
#include <orvex/fs.h>
#include <orvex/least_form.h>

LEAST_FORM(nop_mnt_idmap);
mnt_idmap nop_mnt_idmap = {1};
