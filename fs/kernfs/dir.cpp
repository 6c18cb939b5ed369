// kernfs nodes in their least form: no node is ever created.
#include <orvex/least_form.h>
#include <orvex/sysfs.h>

LEAST_FORM(kernfs_node_hold);
void kernfs_node_hold(kernfs_node*) {}
LEAST_FORM(kernfs_put);
void kernfs_put(kernfs_node*) {}
LEAST_FORM(kernfs_enable_namespace);
void kernfs_enable_namespace(kernfs_node*) {}
