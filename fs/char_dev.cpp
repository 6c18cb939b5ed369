// Character devices in their least form: no driver is registered, so an
// opened device node finds none.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/least_form.h>

LEAST_FORM(chrdev_open);
int chrdev_open(inode*, file*) { return -ENXIO; }

const file_ops def_chr_fops = {.open = chrdev_open};
