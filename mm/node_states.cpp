// The node-state masks of a machine with one memory node.
#include <orvex/gfp.h>

nodemask_t node_online_map = {{1}};
