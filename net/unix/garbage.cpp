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
    list_head edges;   // edges leaving this socket
    list_head link;    // in a list's spare vertices, or in gc_vertices
    list_head member;  // in the group being judged
    inflight_vertex* parent;     // the walk came from there
    inflight_edge* next_edge;    // the walk goes on with this edge
    unsigned long inflight_refs;
    long index, low;            // walk order and lowest reachable index
    long group;                 // group number once grouped
    bool on_stack;
};

struct inflight_edge {
    unix_sock* passed;
    unix_sock* receiver;
    list_head vertex_link;  // in the edge list of the passed socket's vertex
};

namespace {

constexpr unsigned long kThrottleInflight = 2024;

DEFINE_SPINLOCK(gc_graph_lock);
LIST_HEAD(gc_vertices);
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
    unix_sock* r = e->receiver;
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

int gc_file_list_prepare(scm_file_list* fpl) {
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

void gc_edges_add(scm_file_list* fpl, unix_sock* receiver) {
    {
        spinlock_guard g(&gc_graph_lock);
        int j = 0;
        for (int i = 0; i < fpl->count && j < fpl->count_local; i++) {
            unix_sock* passed = gc_file_local_sock(fpl->fp[i]);
            if (!passed) continue;
            inflight_edge* e = &fpl->edges[j++];
            e->passed = passed;
            e->receiver = receiver;
            inflight_vertex* v = vertex_of(passed);
            if (!v) {
                v = list_first_entry(&fpl->spare_vertices, inflight_vertex, link);
                list_move_tail(&v->link, &gc_vertices);
                INIT_LIST_HEAD(&v->edges);
                INIT_LIST_HEAD(&v->member);
                v->inflight_refs = 0;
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

void gc_edges_del(scm_file_list* fpl) {
    spinlock_guard g(&gc_graph_lock);
    for (int j = 0; j < fpl->count_local; j++) {
        inflight_edge* e = &fpl->edges[j];
        if (!fpl->purged && gc_edge_target_vertex(e)) gc_graph_state = 1;
        inflight_vertex* v = vertex_of(e->passed);
        list_del(&e->vertex_link);
        if (--v->inflight_refs == 0) {
            e->passed->gc_vertex = nullptr;
            list_move_tail(&v->link, &fpl->spare_vertices);
        }
    }
    if (!fpl->purged && fpl->count_local) fpl->edges[0].receiver->sockets_queued -= fpl->count_local;
    if (fpl->user) fpl->user->unix_inflight -= fpl->count;
    fpl->in_graph = false;
}

}  // namespace

void unix_files_account_add(unix_sock* receiver, skbuff* skb) {
    scm_file_list* fpl = UNIXCB(skb).fp;
    if (!fpl || !fpl->count) return;
    atomic_fetch_add(fpl->count, &receiver->files_queued);
    gc_edges_add(fpl, receiver);
}

void unix_files_account_del(unix_sock* u, skbuff* skb) {
    scm_file_list* fpl = UNIXCB(skb).fp;
    if (!fpl || !fpl->count) return;
    atomic_fetch_sub(fpl->count, &u->files_queued);
    if (fpl->in_graph) gc_edges_del(fpl);
}

void gc_file_list_release(scm_file_list* fpl) {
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

void gc_note_peek(const scm_file_list* fpl) {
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
// and no socket of it has a reference beyond its in-flight ones.
bool gc_group_dead(list_head* group) {
    const unsigned seq = peek_seq_begin();
    inflight_vertex* v;
    list_for_each_entry(v, group, member) {
        inflight_edge* first = list_first_entry(&v->edges, inflight_edge, vertex_link);
        inflight_edge* e;
        list_for_each_entry(e, &v->edges, vertex_link) {
            inflight_vertex* w = gc_edge_target_vertex(e);
            if (!w || w->group != v->group) return false;
        }
        socket* sock = first->passed->sk.sk_socket;
        long refs = sock && sock->file ? file_count(sock->file) : 0;
        if (refs != (long)v->inflight_refs) return false;
    }
    return READ_ONCE(gc_peek_seq) == seq;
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
void gc_group_collect(list_head* group, skbuff_queue* hitlist) {
    inflight_vertex* v;
    list_for_each_entry(v, group, member) {
        unix_sock* u = list_first_entry(&v->edges, inflight_edge, vertex_link)->passed;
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

// One walk over the whole graph (Tarjan's strongly connected components,
// with the recursion kept in the vertices); the number of live groups
// that still hold a cycle.
unsigned walk_graph(skbuff_queue* hitlist) {
    inflight_vertex* v;
    list_for_each_entry(v, &gc_vertices, link) {
        v->index = -1;
        v->on_stack = false;
        v->group = -1;
    }
    long next = 0, groups = 0;
    unsigned cyclic = 0;
    LIST_HEAD(stack);  // vertices not yet grouped, through their member link
    list_for_each_entry(v, &gc_vertices, link) {
        if (v->index >= 0) continue;
        inflight_vertex* cur = v;
        cur->parent = nullptr;
        for (bool entering = true;;) {
            if (entering) {
                cur->index = cur->low = next++;
                cur->on_stack = true;
                list_add(&cur->member, &stack);
                cur->next_edge = list_empty(&cur->edges) ? nullptr
                                                         : list_first_entry(&cur->edges, inflight_edge, vertex_link);
                entering = false;
            }
            if (cur->next_edge) {
                inflight_edge* e = cur->next_edge;
                cur->next_edge =
                    e->vertex_link.next == &cur->edges ? nullptr : list_next_entry(e, vertex_link);
                inflight_vertex* w = gc_edge_target_vertex(e);
                if (!w) continue;
                if (w->index < 0) {
                    w->parent = cur;
                    cur = w;
                    entering = true;
                } else if (w->on_stack && w->index < cur->low) {
                    cur->low = w->index;
                }
                continue;
            }
            if (cur->low == cur->index) {
                // cur roots a group: the vertices above it on the stack.
                LIST_HEAD(group);
                const long id = groups++;
                inflight_vertex* m;
                do {
                    m = list_first_entry(&stack, inflight_vertex, member);
                    list_move_tail(&m->member, &group);
                    m->on_stack = false;
                    m->group = id;
                } while (m != cur);
                if (gc_group_dead(&group)) {
                    gc_group_collect(&group, hitlist);
                } else {
                    bool ring = !list_is_singular(&group);
                    if (!ring) {
                        inflight_edge* e;
                        list_for_each_entry(e, &cur->edges, vertex_link) ring |= gc_edge_target_vertex(e) == cur;
                    }
                    cyclic += ring;
                }
                while (!list_empty(&group)) list_del_init(group.next);
            }
            inflight_vertex* p = cur->parent;
            if (!p) break;
            if (cur->low < p->low) p->low = cur->low;
            cur = p;
        }
    }
    return cyclic;
}

void gc_worker(work_item*) {
    WRITE_ONCE(gc_running, true);
    skbuff_queue hitlist;
    skb_queue_head_init(&hitlist);
    {
        spinlock_guard g(&gc_graph_lock);
        if (gc_graph_state) {
            // Every collection walks the whole graph: its size is that of
            // the files in flight, and a walk is linear in it.
            unsigned cyclic = walk_graph(&hitlist);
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


