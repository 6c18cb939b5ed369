// Files in flight between local sockets, and the collector of the rings
// they can form. A passed local socket is a vertex of a graph whose edges
// run from it to the socket whose queue holds it (to the listener for a
// connection not yet accepted). A strongly connected group of vertices
// whose sockets are referenced only by those queues can no longer be
// reached by any process: the collector purges its queues, which drops
// the files.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/signal.h>
#include <orvex/signal_types.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/user_record.h>
#include <orvex/workqueue.h>

#include "af_unix.h"
#include "garbage.h"

struct inflight_vertex {
    list_head edges;  // edges leaving this socket
    list_head link;   // in a list's spare vertices, or in the unvisited or visited list
    list_head group;  // the ring of its group's vertices; the walk's vertex stack
    unsigned long inflight_refs;
    unsigned long visit_index;  // walk order, or one of the two marks
    unsigned long group_index;  // lowest visit_index reachable: equal values, one group
};

struct inflight_edge {
    unix_sock* passed_sock;
    unix_sock* receiver_sock;
    list_head vertex_link;  // in the edge list of the passed socket's vertex
    list_head stack_link;   // on the walk's edge stack
};

namespace {

constexpr unsigned long kThrottleInflight = 2024;

DEFINE_SPINLOCK(gc_graph_lock);
// Vertices not yet judged by the running walk, and those judged; between
// walks all are unvisited, their visit_index the unvisited mark.
LIST_HEAD(gc_unvisited_list);
LIST_HEAD(gc_visited_list);
// The two marks trade places after every full walk, so that the judged
// vertices are unvisited again without touching each of them.
unsigned long gc_unvisited_mark = 0, gc_grouped_mark = 1;
// Above every live group's index: a new vertex is in no old group.
unsigned long gc_max_group_index = 2;
int gc_graph_state;  // 0 no cycle possible, 1 changed, 2 cycles found and unchanged since
unsigned gc_cyclic_groups;
bool gc_running;
DEFINE_SPINLOCK(gc_peek_lock);
unsigned gc_peek_seq;

void gc_worker(work_item*);
work_item gc_work;
bool gc_work_ready;

inflight_vertex* vertex_of(unix_sock* u) { return (inflight_vertex*)u->gc_vertex; }

// A queue of a connection not yet accepted is reached only through its
// listener.
inflight_vertex* gc_edge_target_vertex(const inflight_edge* e) {
    unix_sock* r = e->receiver_sock;
    if (r->accept_parent) return vertex_of(unix_sk(r->accept_parent));
    return vertex_of(r);
}

}  // namespace

unix_sock* gc_file_local_sock(file* f) {
    if (!f || (f->mode & FM_PATH)) return nullptr;
    socket* sock = sock_file_socket(f);
    if (!sock || !sock->sk || !sock->ops || sock->ops->family != AF_UNIX) return nullptr;
    return unix_sk(sock->sk);
}

int gc_file_list_prepare(passed_file_list* fpl) {
    user_record* user = current_cred()->user;
    if (user && user->unix_inflight > current->signal->rlim[RLIMIT_NOFILE].rlim_cur &&
        !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
        return -ETOOMANYREFS;
    fpl->user = user ? user_record_get(user) : nullptr;
    fpl->count_local = 0;
    for (int i = 0; i < fpl->count; i++) fpl->count_local += gc_file_local_sock(fpl->fp[i]) != nullptr;
    if (fpl->count_local) {
        fpl->edges = (inflight_edge*)kcalloc(fpl->count_local, sizeof(inflight_edge), GFP_KERNEL);
        if (!fpl->edges) return -ENOMEM;
        for (int i = 0; i < fpl->count_local; i++) {
            auto* v = (inflight_vertex*)kzalloc(sizeof(inflight_vertex), GFP_KERNEL);
            if (!v) return -ENOMEM;  // the list's release frees what was made
            list_add_tail(&v->link, &fpl->spare_vertices);
        }
    }
    gc_kick(fpl->user);
    return 0;
}

namespace {

void gc_edges_add(passed_file_list* fpl, unix_sock* receiver) {
    {
        spinlock_guard g(&gc_graph_lock);
        int j = 0;
        for (int i = 0; i < fpl->count && j < fpl->count_local; i++) {
            unix_sock* passed = gc_file_local_sock(fpl->fp[i]);
            if (!passed) continue;
            inflight_edge* e = &fpl->edges[j++];
            e->passed_sock = passed;
            e->receiver_sock = receiver;
            inflight_vertex* v = vertex_of(passed);
            if (!v) {
                v = list_first_entry(&fpl->spare_vertices, inflight_vertex, link);
                list_move_tail(&v->link, &gc_unvisited_list);
                INIT_LIST_HEAD(&v->edges);
                INIT_LIST_HEAD(&v->group);
                v->inflight_refs = 0;
                v->visit_index = gc_unvisited_mark;
                v->group_index = ++gc_max_group_index;
                passed->gc_vertex = v;
            }
            v->inflight_refs++;
            list_add_tail(&e->vertex_link, &v->edges);
            if (gc_edge_target_vertex(e)) gc_graph_state = 1;
        }
        receiver->sockets_queued += fpl->count_local;
        if (fpl->user) fpl->user->unix_inflight += fpl->count;
        fpl->in_graph = true;
    }
    inflight_vertex *v, *n;
    list_for_each_entry_safe(v, n, &fpl->spare_vertices, link) {
        list_del(&v->link);
        kfree(v);
    }
}

void gc_edges_del(passed_file_list* fpl) {
    spinlock_guard g(&gc_graph_lock);
    for (int j = 0; j < fpl->count_local; j++) {
        inflight_edge* e = &fpl->edges[j];
        if (!fpl->purged && gc_edge_target_vertex(e)) gc_graph_state = 1;
        inflight_vertex* v = vertex_of(e->passed_sock);
        list_del(&e->vertex_link);
        if (--v->inflight_refs == 0) {
            e->passed_sock->gc_vertex = nullptr;
            list_move_tail(&v->link, &fpl->spare_vertices);
            list_del_init(&v->group);
        }
    }
    if (!fpl->purged && fpl->count_local) fpl->edges[0].receiver_sock->sockets_queued -= fpl->count_local;
    if (fpl->user) fpl->user->unix_inflight -= fpl->count;
    fpl->in_graph = false;
}

}  // namespace

void unix_files_account_add(unix_sock* receiver, skbuff* skb) {
    passed_file_list* fpl = UNIXCB(skb).fp;
    if (!fpl || !fpl->count) return;
    atomic_fetch_add(fpl->count, &receiver->files_queued);
    gc_edges_add(fpl, receiver);
}

void unix_files_account_del(unix_sock* u, skbuff* skb) {
    passed_file_list* fpl = UNIXCB(skb).fp;
    if (!fpl || !fpl->count) return;
    atomic_fetch_sub(fpl->count, &u->files_queued);
    if (fpl->in_graph) gc_edges_del(fpl);
}

void gc_file_list_release(passed_file_list* fpl) {
    if (!fpl) return;
    if (fpl->in_graph) gc_edges_del(fpl);
    kfree(fpl->edges);
    fpl->edges = nullptr;
    fpl->count_local = 0;
    inflight_vertex *v, *n;
    list_for_each_entry_safe(v, n, &fpl->spare_vertices, link) {
        list_del(&v->link);
        kfree(v);
    }
    if (fpl->user) user_record_put(fpl->user);
    fpl->user = nullptr;
}

void gc_note_peek(const passed_file_list* fpl) {
    if (!fpl || !fpl->count_local || !READ_ONCE(gc_running)) return;
    spinlock_guard g(&gc_peek_lock);
    WRITE_ONCE(gc_peek_seq, gc_peek_seq + 1);
    WRITE_ONCE(gc_peek_seq, gc_peek_seq + 1);
}

void gc_accept_update(unix_sock* accepted) {
    if (!accepted->sockets_queued) {
        accepted->accept_parent = nullptr;
        return;
    }
    spinlock_guard g(&gc_graph_lock);
    if (accepted->accept_parent && vertex_of(unix_sk(accepted->accept_parent))) gc_graph_state = 1;
    accepted->accept_parent = nullptr;
}

void gc_kick(user_record* user) {
    if (!READ_ONCE(gc_graph_state)) return;
    if (user && READ_ONCE(user->unix_inflight) < kThrottleInflight) return;
    if (!READ_ONCE(gc_work_ready)) {
        spinlock_guard g(&gc_graph_lock);
        if (!gc_work_ready) INIT_WORK(&gc_work, gc_worker);
        gc_work_ready = true;
    }
    if (!READ_ONCE(gc_running)) schedule_work(&gc_work);
    // A sender that keeps many files in flight waits for the collection.
    if (user && READ_ONCE(gc_cyclic_groups)) flush_work(&gc_work);
}

namespace {

unsigned peek_seq_begin() {
    for (;;) {
        unsigned s = READ_ONCE(gc_peek_seq);
        if (!(s & 1)) return s;
        barrier();
    }
}

// A group is dead when every edge of its vertices ends inside the group
// and no socket of it has a reference beyond its in-flight ones. Its
// vertices are judged: they move to the visited list (marked grouped in
// a full walk). Files peeked meanwhile keep it alive.
bool gc_group_dead(list_head* members, bool fast) {
    const unsigned seq = peek_seq_begin();
    bool dead = true;
    inflight_vertex *v, *n;
    list_for_each_entry_safe(v, n, members, group) {
        list_move_tail(&v->link, &gc_visited_list);
        if (!fast) v->visit_index = gc_grouped_mark;
        if (!dead) continue;
        inflight_edge* e;
        list_for_each_entry(e, &v->edges, vertex_link) {
            inflight_vertex* w = gc_edge_target_vertex(e);
            if (!w || w->group_index != v->group_index) {
                dead = false;
                break;
            }
        }
        if (!dead) continue;
        socket* sock = list_first_entry(&v->edges, inflight_edge, vertex_link)->passed_sock->sk.sk_socket;
        long refs = sock && sock->file ? file_count(sock->file) : 0;
        if (refs != (long)v->inflight_refs) dead = false;
    }
    return dead && READ_ONCE(gc_peek_seq) == seq;
}

void queue_splice_out(skbuff_queue* q, skbuff_queue* hitlist) {
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    skbuff* skb;
    while ((skb = __skb_dequeue(q)) != nullptr) __skb_queue_tail(hitlist, skb);
    spin_unlock_irqrestore(&q->lock, flags);
}

// The queues of a dead group move to the hit list; a listener's include
// those of its connections not yet accepted.
void gc_group_collect(list_head* members, skbuff_queue* hitlist) {
    inflight_vertex* v;
    list_for_each_entry(v, members, group) {
        unix_sock* u = list_first_entry(&v->edges, inflight_edge, vertex_link)->passed_sock;
        struct sock* sk = &u->sk;
        if (sk->sk_state == TCP_LISTEN) {
            unsigned long flags;
            spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
            for (skbuff* skb = sk->sk_receive_queue.next; skb != (skbuff*)&sk->sk_receive_queue; skb = skb->next)
                if (skb->sk && skb->sk != sk) queue_splice_out(&skb->sk->sk_receive_queue, hitlist);
            spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
        } else {
            queue_splice_out(&sk->sk_receive_queue, hitlist);
        }
    }
}

bool gc_group_is_cyclic(inflight_vertex* root, list_head* group) {
    if (group->next->next != group) return true;  // more than one vertex
    inflight_edge* e;
    list_for_each_entry(e, &root->edges, vertex_link)
        if (gc_edge_target_vertex(e) == root) return true;
    return false;
}

// The strongly connected groups reachable from start (Tarjan's walk, with
// explicit vertex and edge stacks): dead ones go to the hit list; the
// number of live cyclic ones.
unsigned gc_walk_from(inflight_vertex* start, unsigned long* next_index, skbuff_queue* hitlist) {
    LIST_HEAD(vertex_stack);
    LIST_HEAD(edge_stack);
    unsigned cyclic = 0;
    inflight_vertex* v = start;
    inflight_edge* resume = nullptr;  // v goes on after this edge
    for (;;) {
        if (!resume) {
            list_move(&v->group, &vertex_stack);
            v->visit_index = v->group_index = (*next_index)++;
        }
        list_head* pos = resume ? resume->vertex_link.next : v->edges.next;
        resume = nullptr;
        inflight_vertex* descend = nullptr;
        for (; pos != &v->edges; pos = pos->next) {
            inflight_edge* e = list_entry(pos, inflight_edge, vertex_link);
            inflight_vertex* w = gc_edge_target_vertex(e);
            if (!w) continue;
            if (w->visit_index == gc_unvisited_mark) {
                list_add(&e->stack_link, &edge_stack);
                descend = w;
                break;
            }
            if (w->visit_index != gc_grouped_mark && w->group_index < v->group_index)
                v->group_index = w->group_index;  // w is on the stack
        }
        if (descend) {
            v = descend;
            continue;
        }
        if (v->visit_index == v->group_index) {
            // v roots a group: the vertices above it on the stack.
            LIST_HEAD(group);
            inflight_vertex* m;
            do {
                m = list_first_entry(&vertex_stack, inflight_vertex, group);
                list_move_tail(&m->group, &group);
                // A member's own index may still be one it lowered to
                // from a neighbour; the dead test and later fast walks
                // need one index for the whole group: the root's.
                m->group_index = v->group_index;
            } while (m != v);
            const bool ring = gc_group_is_cyclic(v, &group);
            if (gc_group_dead(&group, false)) {
                gc_group_collect(&group, hitlist);
            } else {
                if (gc_max_group_index < v->group_index) gc_max_group_index = v->group_index;
                cyclic += ring;
            }
            list_del(&group);  // the members stay linked in their ring
        }
        if (list_empty(&edge_stack)) return cyclic;
        inflight_edge* e = list_first_entry(&edge_stack, inflight_edge, stack_link);
        list_del(&e->stack_link);
        inflight_vertex* u = vertex_of(e->passed_sock);
        if (v->group_index < u->group_index) u->group_index = v->group_index;
        v = u;
        resume = e;
    }
}

// Every vertex judged anew; the marks trade places afterwards.
unsigned gc_full_walk(skbuff_queue* hitlist) {
    gc_max_group_index = 2;
    unsigned long next_index = 2;
    unsigned cyclic = 0;
    while (!list_empty(&gc_unvisited_list))
        cyclic += gc_walk_from(list_first_entry(&gc_unvisited_list, inflight_vertex, link), &next_index, hitlist);
    list_splice_init(&gc_visited_list, &gc_unvisited_list);
    const unsigned long m = gc_unvisited_mark;
    gc_unvisited_mark = gc_grouped_mark;
    gc_grouped_mark = m;
    return cyclic;
}

// The graph has not changed since the last full walk: only references
// dropped since can have killed its cyclic groups.
unsigned gc_fast_walk(unsigned cyclic, skbuff_queue* hitlist) {
    while (!list_empty(&gc_unvisited_list)) {
        inflight_vertex* v = list_first_entry(&gc_unvisited_list, inflight_vertex, link);
        LIST_HEAD(group);
        list_add(&group, &v->group);
        if (gc_group_dead(&group, true)) {
            cyclic -= 1;
            gc_group_collect(&group, hitlist);
        }
        list_del(&group);
    }
    list_splice_init(&gc_visited_list, &gc_unvisited_list);
    return cyclic;
}

void gc_worker(work_item*) {
    WRITE_ONCE(gc_running, true);
    skbuff_queue hitlist;
    skb_queue_head_init(&hitlist);
    {
        spinlock_guard g(&gc_graph_lock);
        if (gc_graph_state) {
            unsigned cyclic =
                gc_graph_state == 2 ? gc_fast_walk(gc_cyclic_groups, &hitlist) : gc_full_walk(&hitlist);
            gc_graph_state = cyclic ? 2 : 0;
            gc_cyclic_groups = cyclic;
        }
    }
    for (skbuff* skb = hitlist.next; skb != (skbuff*)&hitlist; skb = skb->next)
        if (UNIXCB(skb).fp) UNIXCB(skb).fp->purged = true;
    skbuff* skb;
    while ((skb = __skb_dequeue(&hitlist)) != nullptr) kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_CLOSE);
    WRITE_ONCE(gc_running, false);
}

}  // namespace


