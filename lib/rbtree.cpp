// Red-black tree rebalancing, erase and iteration.
#include <orvex/rbtree.h>

namespace {

typedef void (*rotate_fn)(rb_tree_node*, rb_tree_node*);

void dummy_propagate(rb_tree_node*, rb_tree_node*) {}
void dummy_copy(rb_tree_node*, rb_tree_node*) {}
void dummy_rotate(rb_tree_node*, rb_tree_node*) {}
const rb_augment_callbacks plain_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

inline void set_parent(rb_tree_node* n, rb_tree_node* p) {
    n->__rb_parent_color = (n->__rb_parent_color & 1) | (unsigned long)p;
}
inline void set_parent_color(rb_tree_node* n, rb_tree_node* p, int color) {
    n->__rb_parent_color = (unsigned long)p | color;
}
inline void set_black(rb_tree_node* n) { n->__rb_parent_color |= RB_BLACK; }
inline bool is_black_or_null(const rb_tree_node* n) { return !n || rb_is_black(n); }

inline void change_child(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_node* parent,
                         rb_tree_root* root) {
    if (!parent)
        WRITE_ONCE(root->rb_node, new_node);
    else if (parent->rb_left == old_node)
        WRITE_ONCE(parent->rb_left, new_node);
    else
        WRITE_ONCE(parent->rb_right, new_node);
}

// new_node takes old_node's place and colour; old_node becomes its child.
inline void rotate_set_parents(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_root* root,
                               int color) {
    rb_tree_node* parent = rb_parent(old_node);
    new_node->__rb_parent_color = old_node->__rb_parent_color;
    set_parent_color(old_node, new_node, color);
    change_child(old_node, new_node, parent, root);
}

void insert_fixup(rb_tree_node* node, rb_tree_root* root, rotate_fn rotate) {
    rb_tree_node* parent = rb_parent(node);
    for (;;) {
        if (!parent) {
            set_parent_color(node, nullptr, RB_BLACK);
            return;
        }
        if (rb_is_black(parent)) return;
        rb_tree_node* gparent = rb_parent(parent);
        rb_tree_node* tmp = gparent->rb_right;
        if (parent != tmp) {  // parent is the left child
            if (tmp && rb_is_red(tmp)) {
                set_parent_color(tmp, gparent, RB_BLACK);
                set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_right;
            if (node == tmp) {  // inner child: rotate it above its parent
                tmp = node->rb_left;
                WRITE_ONCE(parent->rb_right, tmp);
                WRITE_ONCE(node->rb_left, parent);
                if (tmp) set_parent_color(tmp, parent, RB_BLACK);
                set_parent_color(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->rb_right;
            }
            WRITE_ONCE(gparent->rb_left, tmp);
            WRITE_ONCE(parent->rb_right, gparent);
            if (tmp) set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            return;
        } else {
            tmp = gparent->rb_left;
            if (tmp && rb_is_red(tmp)) {
                set_parent_color(tmp, gparent, RB_BLACK);
                set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_left;
            if (node == tmp) {
                tmp = node->rb_right;
                WRITE_ONCE(parent->rb_left, tmp);
                WRITE_ONCE(node->rb_right, parent);
                if (tmp) set_parent_color(tmp, parent, RB_BLACK);
                set_parent_color(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->rb_left;
            }
            WRITE_ONCE(gparent->rb_right, tmp);
            WRITE_ONCE(parent->rb_left, gparent);
            if (tmp) set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            return;
        }
    }
}

// Unlinks node; returns the parent of a removed black leaf position, where
// rebalancing must start, or NULL.
rb_tree_node* erase_unlink(rb_tree_node* node, rb_tree_root* root, const rb_augment_callbacks* aug) {
    rb_tree_node* child = node->rb_right;
    rb_tree_node* tmp = node->rb_left;
    rb_tree_node *parent, *rebalance;

    if (!tmp) {
        // At most a right child, which then is red: it takes the node's colour.
        unsigned long pc = node->__rb_parent_color;
        parent = rb_parent(node);
        change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = (pc & RB_BLACK) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        unsigned long pc = node->__rb_parent_color;
        parent = rb_parent(node);
        tmp->__rb_parent_color = pc;
        change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // Two children: the successor takes the node's place.
        rb_tree_node* successor = child;
        rb_tree_node* child2;
        tmp = child->rb_left;
        if (!tmp) {
            parent = successor;
            child2 = successor->rb_right;
            aug->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            WRITE_ONCE(parent->rb_left, child2);
            WRITE_ONCE(successor->rb_right, child);
            set_parent(child, successor);
            aug->copy(node, successor);
            aug->propagate(parent, successor);
        }
        tmp = node->rb_left;
        WRITE_ONCE(successor->rb_left, tmp);
        set_parent(tmp, successor);
        unsigned long pc = node->__rb_parent_color;
        change_child(node, successor, rb_parent(node), root);
        if (child2) {
            set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->__rb_parent_color = pc;
        tmp = successor;
    }
    aug->propagate(tmp, nullptr);
    return rebalance;
}

void erase_fixup(rb_tree_node* parent, rb_tree_root* root, rotate_fn rotate) {
    rb_tree_node *node = nullptr, *sibling, *tmp1, *tmp2;
    for (;;) {
        sibling = parent->rb_right;
        if (node != sibling) {  // node is the left child
            if (rb_is_red(sibling)) {
                tmp1 = sibling->rb_left;
                WRITE_ONCE(parent->rb_right, tmp1);
                WRITE_ONCE(sibling->rb_left, parent);
                set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_right;
            if (is_black_or_null(tmp1)) {
                tmp2 = sibling->rb_left;
                if (is_black_or_null(tmp2)) {
                    set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent) continue;
                    }
                    return;
                }
                // Near child red: rotate it into the sibling's place.
                tmp1 = tmp2->rb_right;
                WRITE_ONCE(sibling->rb_left, tmp1);
                WRITE_ONCE(tmp2->rb_right, sibling);
                WRITE_ONCE(parent->rb_right, tmp2);
                if (tmp1) set_parent_color(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            // Far child red: rotate the sibling above the parent.
            tmp2 = sibling->rb_left;
            WRITE_ONCE(parent->rb_right, tmp2);
            WRITE_ONCE(sibling->rb_left, parent);
            set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2) set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            return;
        } else {
            sibling = parent->rb_left;
            if (rb_is_red(sibling)) {
                tmp1 = sibling->rb_right;
                WRITE_ONCE(parent->rb_left, tmp1);
                WRITE_ONCE(sibling->rb_right, parent);
                set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_left;
            if (is_black_or_null(tmp1)) {
                tmp2 = sibling->rb_right;
                if (is_black_or_null(tmp2)) {
                    set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent) continue;
                    }
                    return;
                }
                tmp1 = tmp2->rb_left;
                WRITE_ONCE(sibling->rb_right, tmp1);
                WRITE_ONCE(tmp2->rb_left, sibling);
                WRITE_ONCE(parent->rb_left, tmp2);
                if (tmp1) set_parent_color(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->rb_right;
            WRITE_ONCE(parent->rb_left, tmp2);
            WRITE_ONCE(sibling->rb_right, parent);
            set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2) set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            return;
        }
    }
}

}  // namespace

void rb_insert_color(rb_tree_node* node, rb_tree_root* root) { insert_fixup(node, root, dummy_rotate); }

void __rb_insert_augmented(rb_tree_node* node, rb_tree_root* root, rotate_fn rotate) {
    insert_fixup(node, root, rotate);
}

void __rb_erase_color(rb_tree_node* parent, rb_tree_root* root, rotate_fn rotate) {
    erase_fixup(parent, root, rotate);
}

void rb_erase(rb_tree_node* node, rb_tree_root* root) {
    rb_tree_node* rebalance = erase_unlink(node, root, &plain_callbacks);
    if (rebalance) erase_fixup(rebalance, root, dummy_rotate);
}

void rb_erase_augmented(rb_tree_node* node, rb_tree_root* root, const rb_augment_callbacks* augment) {
    rb_tree_node* rebalance = erase_unlink(node, root, augment);
    if (rebalance) erase_fixup(rebalance, root, augment->rotate);
}

void rb_insert_color_cached(rb_tree_node* node, rb_tree_root_cached* root, bool leftmost) {
    if (leftmost) root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}

void rb_erase_cached(rb_tree_node* node, rb_tree_root_cached* root) {
    if (root->rb_leftmost == node) root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
}

void rb_replace_node(rb_tree_node* victim, rb_tree_node* new_node, rb_tree_root* root) {
    rb_tree_node* parent = rb_parent(victim);
    *new_node = *victim;
    if (victim->rb_left) set_parent(victim->rb_left, new_node);
    if (victim->rb_right) set_parent(victim->rb_right, new_node);
    change_child(victim, new_node, parent, root);
}

rb_tree_node* rb_first(const rb_tree_root* root) {
    rb_tree_node* n = root->rb_node;
    if (!n) return nullptr;
    while (n->rb_left) n = n->rb_left;
    return n;
}

rb_tree_node* rb_last(const rb_tree_root* root) {
    rb_tree_node* n = root->rb_node;
    if (!n) return nullptr;
    while (n->rb_right) n = n->rb_right;
    return n;
}

rb_tree_node* rb_next(const rb_tree_node* node) {
    if (RB_EMPTY_NODE(node)) return nullptr;
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left) node = node->rb_left;
        return (rb_tree_node*)node;
    }
    rb_tree_node* parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right) node = parent;
    return parent;
}

rb_tree_node* rb_prev(const rb_tree_node* node) {
    if (RB_EMPTY_NODE(node)) return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right) node = node->rb_right;
        return (rb_tree_node*)node;
    }
    rb_tree_node* parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left) node = parent;
    return parent;
}

static rb_tree_node* deepest_first(const rb_tree_node* node) {
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return (rb_tree_node*)node;
    }
}

rb_tree_node* rb_first_postorder(const rb_tree_root* root) {
    return root->rb_node ? deepest_first(root->rb_node) : nullptr;
}

rb_tree_node* rb_next_postorder(const rb_tree_node* node) {
    if (!node) return nullptr;
    rb_tree_node* parent = rb_parent(node);
    if (parent && node == parent->rb_left && parent->rb_right) return deepest_first(parent->rb_right);
    return parent;
}

bool rb_erase_linked(rb_node_linked* node, rb_root_linked* root) {
    if (node->prev)
        node->prev->next = node->next;
    else
        root->rb_first = node->next;
    if (node->next) node->next->prev = node->prev;
    rb_erase(&node->node, &root->rb_root);
    RB_CLEAR_NODE(&node->node);
    node->prev = node->next = nullptr;
    return root->rb_first != nullptr;
}
