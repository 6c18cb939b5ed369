// The radix tree: the older index interface over the XArray's root and node
// format, the shared node cache and its preload list, and the ID-map helpers.
#include <orvex/radix-tree.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "lib_report.h"

kmem_cache* radix_tree_node_cachep;

static void node_ctor(void* arg) {
    radix_tree_node* node = (radix_tree_node*)arg;
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_init() {
    if (radix_tree_node_cachep) return;
    cache_args args = {};
    args.ctor = node_ctor;
    radix_tree_node_cachep = __kmem_cache_create_args("radix_tree_node", sizeof(radix_tree_node), &args, 0x4100);
}

// Runs after the grace period: leaves the node clean for its next user.
void radix_tree_node_rcu_free(rcu_head* head) {
    radix_tree_node* node = container_of(head, radix_tree_node, rcu_head);
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->marks, 0, sizeof(node->marks));
    INIT_LIST_HEAD(&node->private_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}
