// Klists: lists whose nodes are reference counted, so that an iterator can
// drop the list lock while it works on a node and still continue after the
// node was removed.  A removed node stays linked, marked dead, until the
// last iterator leaves it.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct klist_node;

struct klist {
    // The lock has no storage: taking it disables preemption.
    list_head k_list;
    void (*get)(klist_node* node);
    void (*put)(klist_node* node);
};

struct klist_node {
    unsigned long n_klist;  // the klist; bit 0 set = dead
    list_head n_node;
    int n_ref;
};

struct klist_iter {
    klist* i_klist;
    klist_node* i_cur;
};

void klist_setup(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_append(klist_node* n, klist* k);
bool klist_node_in_list(const klist_node* n);
void klist_remove_node(klist_node* n);
void klist_remove_wait(klist_node* n);
void klist_iter_begin(klist* k, klist_iter* i);
void klist_iter_begin_at(klist* k, klist_iter* i, klist_node* n);
klist_node* klist_iter_advance(klist_iter* i);
klist_node* klist_iter_back(klist_iter* i);
void klist_iter_end(klist_iter* i);
