// Intrusive red-black trees.  The user descends and compares keys itself,
// links the new node with rb_link_node() and calls the library to rebalance,
// erase and iterate.
#pragma once

#include <orvex/compiler.h>
#include <orvex/kernel.h>
#include <orvex/types.h>

// Parent address with the colour in bit 0 (0 red, 1 black), then the children.
struct rb_tree_node {
    unsigned long __rb_parent_color;
    rb_tree_node* rb_right;
    rb_tree_node* rb_left;
} __aligned(4);

struct rb_tree_root {
    rb_tree_node* rb_node;
};

// A root that also caches its leftmost (smallest) node.
struct rb_tree_root_cached {
    rb_tree_root rb_root;
    rb_tree_node* rb_leftmost;
};

// A tree whose nodes are also kept on an in-order doubly linked list.
struct rb_node_linked {
    rb_tree_node node;
    rb_node_linked* prev;
    rb_node_linked* next;
};

struct rb_root_linked {
    rb_tree_root rb_root;
    rb_node_linked* rb_first;
};

// Callbacks of trees that keep a value per subtree.
struct rb_augment_callbacks {
    void (*propagate)(rb_tree_node* node, rb_tree_node* stop);
    void (*copy)(rb_tree_node* old_node, rb_tree_node* new_node);
    void (*rotate)(rb_tree_node* old_node, rb_tree_node* new_node);
};

#define RB_RED 0
#define RB_BLACK 1

#define RB_ROOT (rb_tree_root{nullptr})
#define RB_ROOT_CACHED (rb_tree_root_cached{{nullptr}, nullptr})

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                        \
    ({                                                                         \
        __typeof__(ptr) rb_p_ = (ptr);                                         \
        rb_p_ ? rb_entry(rb_p_, type, member) : (type*)nullptr;                \
    })

static inline rb_tree_node* rb_parent(const rb_tree_node* n) {
    return (rb_tree_node*)(n->__rb_parent_color & ~3ul);
}
static inline bool rb_is_black(const rb_tree_node* n) { return n->__rb_parent_color & 1; }
static inline bool rb_is_red(const rb_tree_node* n) { return !rb_is_black(n); }

static inline bool RB_EMPTY_ROOT(const rb_tree_root* root) { return READ_ONCE(root->rb_node) == nullptr; }
// A node whose parent word points at itself is in no tree.
static inline bool RB_EMPTY_NODE(const rb_tree_node* n) { return n->__rb_parent_color == (unsigned long)n; }
static inline void RB_CLEAR_NODE(rb_tree_node* n) { n->__rb_parent_color = (unsigned long)n; }

static inline void rb_link_node(rb_tree_node* node, rb_tree_node* parent, rb_tree_node** link) {
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    WRITE_ONCE(*link, node);
}

void rb_insert_color(rb_tree_node* node, rb_tree_root* root);
void __rb_insert_augmented(rb_tree_node* node, rb_tree_root* root,
                           void (*rotate)(rb_tree_node* old_node, rb_tree_node* new_node));
void rb_erase(rb_tree_node* node, rb_tree_root* root);
void __rb_erase_color(rb_tree_node* parent, rb_tree_root* root,
                      void (*rotate)(rb_tree_node* old_node, rb_tree_node* new_node));
void rb_erase_augmented(rb_tree_node* node, rb_tree_root* root, const rb_augment_callbacks* augment);
void rb_replace_node(rb_tree_node* victim, rb_tree_node* new_node, rb_tree_root* root);

rb_tree_node* rb_next(const rb_tree_node* node);
rb_tree_node* rb_prev(const rb_tree_node* node);
rb_tree_node* rb_first(const rb_tree_root* root);
rb_tree_node* rb_last(const rb_tree_root* root);
rb_tree_node* rb_first_postorder(const rb_tree_root* root);
rb_tree_node* rb_next_postorder(const rb_tree_node* node);

// Cached-root forms: the caller says whether the new node went left all the way.
void rb_insert_color_cached(rb_tree_node* node, rb_tree_root_cached* root, bool leftmost);
void rb_erase_cached(rb_tree_node* node, rb_tree_root_cached* root);
static inline rb_tree_node* rb_first_cached(const rb_tree_root_cached* root) { return root->rb_leftmost; }

bool rb_erase_linked(rb_node_linked* node, rb_root_linked* root);
