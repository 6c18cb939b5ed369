// The node-state masks of a machine with one memory node.
#include <orvex/gfp.h>
#include <orvex/least_form.h>

LEAST_FORM(node_online_map);
nodemask_t node_online_map = {{1}};
