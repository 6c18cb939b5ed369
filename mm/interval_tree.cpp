// Interval trees of areas by page index: red-black trees keyed by the
// interval start, each node also holding the largest interval end of its
// subtree, so that an overlap query skips every subtree that ends before
// it.  One design serves a file's areas and an anon_vma's chain links.
#include <orvex/mm_area.h>

namespace {

// Answers which areas overlap an inclusive range of page indexes, in order of start, for two kinds
// of node through one template. The two small structs tell the template where a node keeps its
// links, subtree maximum and bounds, and the functions at the end expose each instance. Insertion
// raises the maxima on its way down, and the rebalancing code calls back to repair them as nodes
// rotate or leave. A query starts with first and continues with next over the same range until
// null. No lock is taken here, so the tree must stay unchanged during a query.
struct file_nodes {
    using T = vm_area_struct;
    static rb_tree_node* node(T* a) { return &a->shared_rb; }
    static T* of(rb_tree_node* n) { return rb_entry(n, vm_area_struct, shared_rb); }
    static unsigned long& sub(T* a) { return a->interval_subtree_last; }
    static unsigned long start(const T* a) { return a->vm_pgoff; }
    static unsigned long last(const T* a) { return area_last_index(a); }
};

struct anon_nodes {
    using T = anon_vma_chain;
    static rb_tree_node* node(T* c) { return &c->rb; }
    static T* of(rb_tree_node* n) { return rb_entry(n, anon_vma_chain, rb); }
    static unsigned long& sub(T* c) { return c->rb_subtree_last; }
    // As for file areas, the bounds are read from the area at each use and not kept in the node,
    // so they may change only while the node is out of the tree.
    static unsigned long start(const T* c) { return c->vma->vm_pgoff; }
    static unsigned long last(const T* c) { return area_last_index(c->vma); }
};

template <typename N>
struct itree {
    using T = typename N::T;

    // Takes the larger of the node's own last index and its children's stored maxima, which must
    // already be right. A node ending at 4 whose children store 9 and 6 gives 9.
    static unsigned long compute(T* t) {
        unsigned long m = N::last(t);
        rb_tree_node* n = N::node(t);
        if (n->rb_left && N::sub(N::of(n->rb_left)) > m) m = N::sub(N::of(n->rb_left));
        if (n->rb_right && N::sub(N::of(n->rb_right)) > m) m = N::sub(N::of(n->rb_right));
        return m;
    }
    static void propagate(rb_tree_node* n, rb_tree_node* stop) {
        while (n != stop) {
            T* t = N::of(n);
            unsigned long v = compute(t);
            // Ancestors depend on this node only through its stored maximum, so once that is
            // unchanged nothing above needs recomputing.
            if (N::sub(t) == v) break;
            N::sub(t) = v;
            n = rb_parent(n);
        }
    }
    static void copy(rb_tree_node* o, rb_tree_node* n) { N::sub(N::of(n)) = N::sub(N::of(o)); }
    static void rotate(rb_tree_node* o, rb_tree_node* n) {
        // n now heads the same set of nodes that o did, so it inherits o's maximum. The copy must
        // come first, because o is then recomputed over its smaller subtree.
        N::sub(N::of(n)) = N::sub(N::of(o));
        N::sub(N::of(o)) = compute(N::of(o));
    }
    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};

    static void insert(T* t, rb_tree_root_cached* root) {
        unsigned long s = N::start(t), l = N::last(t);
        rb_tree_node** link = &root->rb_root.rb_node;
        rb_tree_node* parent = nullptr;
        bool leftmost = true;
        while (*link) {
            parent = *link;
            T* p = N::of(parent);
            // Each node passed becomes an ancestor of t, so raising its maximum here saves a
            // second pass back up.
            if (N::sub(p) < l) N::sub(p) = l;
            // Equal starts go right, behind the nodes already there. Only a path without a single
            // right turn makes t the new leftmost node.
            if (s < N::start(p)) {
                link = &parent->rb_left;
            } else {
                link = &parent->rb_right;
                leftmost = false;
            }
        }
        N::sub(t) = l;
        rb_link_node(N::node(t), parent, link);
        if (leftmost) root->rb_leftmost = N::node(t);
        __rb_insert_augmented(N::node(t), &root->rb_root, rotate);
    }

    // Right after prev in iteration order: its right child, or the
    // leftmost node of its right subtree.
    static void insert_after(T* t, T* prev, rb_tree_root_cached* root) {
        // The maxima of prev and of its ancestors are not raised, so t must end no later than
        // prev's subtree already does, as it does when both cover the same pages. Its start must
        // also fit the order at that place. The cached leftmost node cannot change, since t comes
        // after prev.
        unsigned long l = N::last(t);
        rb_tree_node* parent = N::node(prev);
        rb_tree_node** link;
        if (!parent->rb_right) {
            link = &parent->rb_right;
        } else {
            parent = parent->rb_right;
            if (N::sub(N::of(parent)) < l) N::sub(N::of(parent)) = l;
            while (parent->rb_left) {
                parent = parent->rb_left;
                if (N::sub(N::of(parent)) < l) N::sub(N::of(parent)) = l;
            }
            link = &parent->rb_left;
        }
        N::sub(t) = l;
        rb_link_node(N::node(t), parent, link);
        __rb_insert_augmented(N::node(t), &root->rb_root, rotate);
    }

    static void remove(T* t, rb_tree_root_cached* root) {
        // The successor is found through t's links, so this must precede the erase.
        if (root->rb_leftmost == N::node(t)) root->rb_leftmost = rb_next(N::node(t));
        rb_erase_augmented(N::node(t), &root->rb_root, &callbacks);
    }

    // The leftmost node of t's subtree overlapping [first, last]; the
    // caller knows first <= t's subtree last.
    static T* subtree_search(T* t, unsigned long first, unsigned long last) {
        for (;;) {
            rb_tree_node* n = N::node(t);
            // Some node on the left ends at or after first. If the earliest such node starts
            // beyond last, so does everything to its right, so the search never has to come back
            // up. For [7, 8] with root [2, 9], left child [0, 3] and right child [5, 6], the left
            // is skipped (3 < 7) and the root is returned.
            if (n->rb_left && N::sub(N::of(n->rb_left)) >= first) {
                t = N::of(n->rb_left);
                continue;
            }
            if (N::start(t) > last) return nullptr;
            if (N::last(t) >= first) return t;
            if (!n->rb_right || N::sub(N::of(n->rb_right)) < first) return nullptr;
            t = N::of(n->rb_right);
        }
    }

    static T* first(rb_tree_root_cached* root, unsigned long first, unsigned long last) {
        rb_tree_node* r = root->rb_root.rb_node;
        if (!r) return nullptr;
        T* t = N::of(r);
        if (N::sub(t) < first) return nullptr;
        // The smallest start in the tree is already past the range, so the descent can be skipped.
        if (N::start(N::of(root->rb_leftmost)) > last) return nullptr;
        return subtree_search(t, first, last);
    }

    // Needs t still linked and the same range as before. Later nodes lie in t's right subtree, or
    // at an ancestor reached from its left side and in that ancestor's right subtree, which the
    // next turn of the loop tries through rb.
    static T* next(T* t, unsigned long first, unsigned long last) {
        rb_tree_node* rb = N::node(t)->rb_right;
        for (;;) {
            if (rb && N::sub(N::of(rb)) >= first) return subtree_search(N::of(rb), first, last);
            // Up until arriving from a left child.
            rb_tree_node* prev;
            do {
                rb = rb_parent(N::node(t));
                if (!rb) return nullptr;
                prev = N::node(t);
                t = N::of(rb);
                rb = rb->rb_right;
            } while (prev == rb);
            if (N::start(t) > last) return nullptr;
            if (N::last(t) >= first) return t;
        }
    }
};

using file_tree = itree<file_nodes>;
using anon_tree = itree<anon_nodes>;

}  // namespace

void file_itree_insert(vm_area_struct* a, rb_tree_root_cached* root) { file_tree::insert(a, root); }
void file_itree_insert_after(vm_area_struct* a, vm_area_struct* prev, rb_tree_root_cached* root) {
    file_tree::insert_after(a, prev, root);
}
void file_itree_remove(vm_area_struct* a, rb_tree_root_cached* root) { file_tree::remove(a, root); }
vm_area_struct* file_itree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last) {
    return file_tree::first(root, first, last);
}
vm_area_struct* file_itree_next(vm_area_struct* a, unsigned long first, unsigned long last) {
    return file_tree::next(a, first, last);
}

void anon_itree_insert(anon_vma_chain* c, rb_tree_root_cached* root) { anon_tree::insert(c, root); }
void anon_itree_remove(anon_vma_chain* c, rb_tree_root_cached* root) { anon_tree::remove(c, root); }
anon_vma_chain* anon_itree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last) {
    return anon_tree::first(root, first, last);
}
anon_vma_chain* anon_itree_next(anon_vma_chain* c, unsigned long first, unsigned long last) {
    return anon_tree::next(c, first, last);
}
