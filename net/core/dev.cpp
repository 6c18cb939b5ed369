// The network device layer as sockets reach it: name and index lookups in
// a namespace.
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/sock.h>

// No device is registered in any namespace yet.
LEAST_FORM(dev_index_by_name);
int dev_index_by_name(net*, const char*) { return 0; }

LEAST_FORM(dev_name_by_index);
int dev_name_by_index(net*, int, char*) { return -ENODEV; }
