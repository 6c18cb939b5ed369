// Fragment queues shared by the IP versions' reassembly: the families'
// queue caches, a table of queues per namespace with its memory limit,
// runs of fragments ordered by offset with the duplicate and overlap
// rules, joining the fragments behind one head, and the reference counts
// and deferred frees of queues and directories.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_frag.h>
#include <orvex/jiffies.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/tcp_proto.h>
#include <orvex/workqueue.h>

namespace {

constexpr drop_reason REASM_TIMEOUT = (drop_reason)93;  // FRAG_REASM_TIMEOUT

// Directories waiting for their final free, and the one work item that
// frees them a second after the first arrives.
frag_dir* frag_dir_free_list;
DEFINE_SPINLOCK(frag_dir_free_lock);
delayed_work_item frag_dir_free_work;
bool frag_dir_free_work_ready;

skbuff* frag_of(rb_tree_node* n) {
    return n ? (skbuff*)((u8*)container_of(n, frag_skb_cb, node) - 24 - offsetof(skbuff, control_block)) : nullptr;
}

// A fragment starts a run of its own at link below parent.
void frag_new_run(frag_queue* q, skbuff* skb, rb_tree_node* parent, rb_tree_node** link) {
    FRAG_CB(skb)->next_frag = nullptr;
    FRAG_CB(skb)->frag_run_len = (int)skb->len;
    rb_link_node(&FRAG_CB(skb)->node, parent, link);
    rb_insert_color(&FRAG_CB(skb)->node, &q->rb_fragments);
}

void frag_queue_free_rcu(rcu_head* head) {
    frag_queue* q = container_of(head, frag_queue, rcu);
    frag_family* f = q->fqdir->f;
    if (f->destructor) f->destructor(q);
    kmem_cache_free(f->frags_cachep, q);
}

void frag_family_put(frag_family* f) {
    if (refcount_dec_and_test(&f->refcnt)) complete(&f->completion);
}

void frag_queue_drop_on_teardown(void* ptr, void*) {
    frag_queue* q = (frag_queue*)ptr;
    int count = timer_delete_sync(&q->timer) ? 1 : 0;
    spin_lock_bh(&q->lock);
    q->flags |= INET_FRAG_DROP;
    if (!(q->flags & INET_FRAG_COMPLETE)) {
        q->flags |= INET_FRAG_COMPLETE;
        count++;
    } else if (q->flags & INET_FRAG_HASH_DEAD) {
        count++;
    }
    spin_unlock_bh(&q->lock);
    frag_queue_put(q, count);
}

void frag_dir_free_batch(work_item*) {
    frag_dir* list;
    {
        spinlock_irqsave_guard g(&frag_dir_free_lock);
        list = frag_dir_free_list;
        frag_dir_free_list = nullptr;
    }
    // Pending frees of queues use their family's cache and destructor.
    rcu_barrier();
    while (list) {
        frag_dir* next = list->free_next;
        frag_family_put(list->f);
        kfree(list);
        list = next;
    }
}

void frag_dir_destroy_work(work_item* work) {
    frag_dir* fqdir = container_of(work, frag_dir, destroy_work);
    rhashtable_free_and_destroy(&fqdir->rhashtable, frag_queue_drop_on_teardown, nullptr);
    bool was_empty;
    {
        spinlock_irqsave_guard g(&frag_dir_free_lock);
        was_empty = frag_dir_free_list == nullptr;
        fqdir->free_next = frag_dir_free_list;
        frag_dir_free_list = fqdir;
        if (!frag_dir_free_work_ready) {
            INIT_DELAYED_WORK(&frag_dir_free_work, frag_dir_free_batch);
            frag_dir_free_work_ready = true;
        }
    }
    if (was_empty) queue_delayed_work(system_wq, &frag_dir_free_work, 1000);
}

frag_queue* frag_queue_alloc(frag_dir* fqdir, frag_family* f, void* arg) {
    frag_queue* q = (frag_queue*)kmem_cache_alloc(f->frags_cachep, GFP_ATOMIC);
    if (!q) return nullptr;
    memset(q, 0, f->qsize);
    q->fqdir = fqdir;
    f->constructor(q, arg);
    add_frag_mem_limit(fqdir, f->qsize);
    timer_setup(&q->timer, f->frag_expire, 0);
    spin_lock_init(&q->lock);
    refcount_set(&q->refcnt, 2);  // the table's and the timer's
    return q;
}

// A new queue for key, or the queue another creator put in first (*prev),
// or an error in *prev.
frag_queue* frag_queue_create(frag_dir* fqdir, void* arg, frag_queue** prev) {
    frag_family* f = fqdir->f;
    frag_queue* q = frag_queue_alloc(fqdir, f, arg);
    if (!q) {
        *prev = (frag_queue*)ERR_PTR(-ENOMEM);
        return nullptr;
    }
    *prev = (frag_queue*)rhashtable_lookup_get_insert_fast(&fqdir->rhashtable, &q->node, f->rhash_params);
    if (*prev) {
        q->flags |= INET_FRAG_COMPLETE;
        frag_queue_put(q, 2);
        return nullptr;
    }
    mod_timer(&q->timer, jiffies + (unsigned long)fqdir->timeout);
    return q;
}

}  // namespace

extern "C" int frag_family_setup(frag_family* f) {
    f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
    if (!f->frags_cachep) return -ENOMEM;
    refcount_set(&f->refcnt, 1);
    init_completion(&f->completion);
    return 0;
}

extern "C" void frag_family_teardown(frag_family* f) {
    frag_family_put(f);
    wait_for_completion(&f->completion);
    kmem_cache_destroy(f->frags_cachep);
    f->frags_cachep = nullptr;
}

extern "C" int frag_dir_create(frag_dir** fqdirp, frag_family* f, net* ns) {
    frag_dir* fqdir = (frag_dir*)kzalloc(sizeof(*fqdir), GFP_KERNEL);
    if (!fqdir) return -ENOMEM;
    fqdir->f = f;
    fqdir->ns = ns;
    int res = rhashtable_init(&fqdir->rhashtable, &f->rhash_params);
    if (res < 0) {
        kfree(fqdir);
        return res;
    }
    refcount_inc(&f->refcnt);
    *fqdirp = fqdir;
    return 0;
}

extern "C" void frag_dir_quiesce(frag_dir* fqdir) {
    WRITE_ONCE(fqdir->high_thresh, 0l);
    WRITE_ONCE(fqdir->dead, true);
    rhashtable_iter iter;
    rhashtable_walker_enter(&fqdir->rhashtable, &iter);
    for (;;) {
        rhashtable_walker_start(&iter);
        void* obj;
        int err = 0;
        while ((obj = rhashtable_walker_next(&iter))) {
            if (IS_ERR(obj)) {
                err = (int)PTR_ERR(obj);
                break;
            }
            frag_queue* q = (frag_queue*)obj;
            spin_lock_bh(&q->lock);
            if (!(q->flags & INET_FRAG_COMPLETE)) {
                frag_queue_purge_frags(q, SKB_NOT_DROPPED_YET);
            }
            spin_unlock_bh(&q->lock);
        }
        rhashtable_walker_stop(&iter);
        if (err != -EAGAIN) break;
    }
    rhashtable_walker_exit(&iter);
}

extern "C" void frag_dir_destroy_later(frag_dir* fqdir) {
    INIT_WORK(&fqdir->destroy_work, frag_dir_destroy_work);
    queue_work(system_wq, &fqdir->destroy_work);
}

extern "C" void frag_queue_finish(frag_queue* fq, int* refs) {
    if (timer_delete(&fq->timer)) (*refs)++;
    if (!(fq->flags & INET_FRAG_COMPLETE)) {
        frag_dir* fqdir = fq->fqdir;
        fq->flags |= INET_FRAG_COMPLETE;
        rcu_read_lock();
        // Once the directory is dead its table's teardown owns that reference.
        if (!READ_ONCE(fqdir->dead)) {
            rhashtable_remove_fast(&fqdir->rhashtable, &fq->node, fqdir->f->rhash_params);
            (*refs)++;
        } else {
            fq->flags |= INET_FRAG_HASH_DEAD;
        }
        rcu_read_unlock();
    }
}

// The fragments leave the queue, and their memory the directory, at once:
// every way out of reassembly that drops them goes through here.
extern "C" unsigned int frag_queue_purge_frags(frag_queue* q, drop_reason reason) {
    if (reason == SKB_NOT_DROPPED_YET) reason = REASM_TIMEOUT;
    rb_tree_root* root = &q->rb_fragments;
    unsigned int sum = 0;
    rb_tree_node* p = rb_first(root);
    while (p) {
        skbuff* skb = frag_of(p);
        p = rb_next(p);
        rb_erase(&FRAG_CB(skb)->node, root);
        while (skb) {
            skbuff* next = FRAG_CB(skb)->next_frag;
            sum += skb->true_size;
            kfree_skb_reason(skb, reason);
            skb = next;
        }
    }
    *root = RB_ROOT;
    q->fragments_tail = q->last_run_head = nullptr;
    sub_frag_mem_limit(q->fqdir, (long)sum);
    return sum;
}

extern "C" void frag_queue_destroy(frag_queue* q) {
    WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
    WARN_ON(timer_pending(&q->timer));
    frag_dir* fqdir = q->fqdir;
    frag_family* f = fqdir->f;
    frag_queue_purge_frags(q, (q->flags & INET_FRAG_DROP) ? REASM_TIMEOUT : SKB_CONSUMED);
    long qsize = (long)f->qsize;
    call_rcu(&q->rcu, frag_queue_free_rcu);
    sub_frag_mem_limit(fqdir, qsize);
}

extern "C" frag_queue* frag_queue_lookup_create(frag_dir* fqdir, void* key) {
    long high = READ_ONCE(fqdir->high_thresh);
    if (!high || frag_mem_limit(fqdir) > high) return nullptr;
    rcu_read_lock();
    frag_queue* prev = (frag_queue*)rhashtable_lookup(&fqdir->rhashtable, key, fqdir->f->rhash_params);
    frag_queue* fq = nullptr;
    if (!prev) fq = frag_queue_create(fqdir, key, &prev);
    if (prev && !IS_ERR(prev)) fq = prev;
    else if (IS_ERR(prev)) fq = nullptr;
    rcu_read_unlock();
    return fq;
}

extern "C" int frag_queue_insert_frag(frag_queue* q, skbuff* skb, int offset, int end) {
    skbuff* last = q->fragments_tail;
    skbuff_shinfo* sh = skb_shinfo(skb);
    sh->gso_size = 0;
    sh->gso_segs = 0;
    sh->gso_type = 0;
    if (!last) {
        rb_tree_node* parent = q->last_run_head ? &FRAG_CB(q->last_run_head)->node : nullptr;
        frag_new_run(q, skb, parent, parent ? &parent->rb_right : &q->rb_fragments.rb_node);
        q->fragments_tail = q->last_run_head = skb;
    } else if (FRAG_CB(last)->offset + (int)last->len < end) {
        int tail_end = FRAG_CB(last)->offset + (int)last->len;
        if (offset < tail_end) return IPFRAG_OVERLAP;
        if (offset == tail_end) {
            FRAG_CB(q->last_run_head)->frag_run_len += (int)skb->len;
            FRAG_CB(last)->next_frag = skb;
            FRAG_CB(skb)->next_frag = nullptr;
            RB_CLEAR_NODE(&FRAG_CB(skb)->node);
            q->fragments_tail = skb;
        } else {
            rb_tree_node* parent = &FRAG_CB(q->last_run_head)->node;
            frag_new_run(q, skb, parent, &parent->rb_right);
            q->fragments_tail = q->last_run_head = skb;
        }
    } else {
        rb_tree_node** rbn = &q->rb_fragments.rb_node;
        rb_tree_node* parent = nullptr;
        while (*rbn) {
            parent = *rbn;
            skbuff* curr = frag_of(parent);
            int curr_end = FRAG_CB(curr)->offset + FRAG_CB(curr)->frag_run_len;
            if (end <= FRAG_CB(curr)->offset)
                rbn = &parent->rb_left;
            else if (offset >= curr_end)
                rbn = &parent->rb_right;
            else if (offset >= FRAG_CB(curr)->offset && end <= curr_end)
                return IPFRAG_DUP;
            else
                return IPFRAG_OVERLAP;
        }
        frag_new_run(q, skb, parent, rbn);
    }
    FRAG_CB(skb)->offset = offset;
    return IPFRAG_OK;
}

namespace {

// A fragment charged to its sender's send memory: the charge follows its
// true size when the fragment becomes the head or takes the others in.
bool send_hook(const skbuff* skb) {
    return skb->sk && (skb->release_hook == sk_wbuf_uncharge || skb->release_hook == sk_wbuf_uncharge_plain ||
                       skb->release_hook == tcp_tx_done);
}

}  // namespace

extern "C" void* frag_reasm_head_prepare(frag_queue* q, skbuff* skb, skbuff* parent) {
    skbuff* head = frag_of(rb_first(&q->rb_fragments));
    struct sock* sk = nullptr;
    void (*hook)(skbuff*) = nullptr;
    unsigned int orig_truesize = 0;
    void* link = nullptr;
    if (send_hook(skb)) {
        sk = skb->sk;
        hook = skb->release_hook;
        orig_truesize = skb->true_size;
    }
    if (head != skb) {
        // The completing fragment becomes the head: the caller holds it.
        skbuff* fp = skb_clone(skb, GFP_ATOMIC);
        if (!fp) goto out_restore;
        FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
        FRAG_CB(fp)->offset = FRAG_CB(skb)->offset;
        FRAG_CB(fp)->frag_run_len = FRAG_CB(skb)->frag_run_len;
        if (RB_EMPTY_NODE(&FRAG_CB(skb)->node)) {
            FRAG_CB(parent)->next_frag = fp;
            RB_CLEAR_NODE(&FRAG_CB(fp)->node);
        } else {
            rb_replace_node(&FRAG_CB(skb)->node, &FRAG_CB(fp)->node, &q->rb_fragments);
        }
        if (q->fragments_tail == skb) q->fragments_tail = fp;
        if (q->last_run_head == skb) q->last_run_head = fp;
        if (sk) {
            skb->sk = nullptr;
            skb->release_hook = nullptr;
        }
        frag_skb_cb hcb = *FRAG_CB(head);
        skb_become_clone(skb, head);
        *FRAG_CB(skb) = hcb;
        rb_replace_node(&FRAG_CB(head)->node, &FRAG_CB(skb)->node, &q->rb_fragments);
        if (q->fragments_tail == head) q->fragments_tail = skb;
        if (q->last_run_head == head) q->last_run_head = skb;
        kfree_skb(head);
        head = skb;
    }
    WARN_ON(FRAG_CB(head)->offset != 0);
    {
        int delta = -(int)head->true_size;
        if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC)) goto out_restore;
        delta += (int)head->true_size;
        if (delta) add_frag_mem_limit(q->fqdir, delta);
    }
    if (skb_shinfo(head)->fraglist) {
        skbuff* clone = skb_alloc(0, GFP_ATOMIC);
        if (!clone) goto out_restore;
        skb_shinfo(clone)->fraglist = skb_shinfo(head)->fraglist;
        skb_shinfo(head)->fraglist = clone;
        unsigned int plen = 0;
        for (int i = 0; i < skb_shinfo(head)->nr_frags; i++) plen += skb_shinfo(head)->frags[i].len;
        clone->data_len = head->data_len - plen;
        clone->len = clone->data_len;
        head->true_size += clone->true_size;
        clone->csum = 0;
        clone->ip_summed = head->ip_summed;
        add_frag_mem_limit(q->fqdir, clone->true_size);
        link = &clone->next;
    } else {
        link = &skb_shinfo(head)->fraglist;
    }
out_restore:
    if (sk) {
        head->sk = sk;
        head->release_hook = hook;
        if (link)
            __atomic_add_fetch(&sk->sk_wmem_alloc.refs.counter, (int)(head->true_size - orig_truesize),
                               __ATOMIC_SEQ_CST);
    }
    return link;
}

extern "C" void frag_reasm_finish_chain(frag_queue* q, skbuff* head, void* reasm_data, bool try_coalesce) {
    skbuff** nextp = (skbuff**)reasm_data;
    struct sock* sk = send_hook(head) ? head->sk : nullptr;
    unsigned int orig_truesize = head->true_size;
    skb_push(head, (unsigned)(head->data - skb_network_header(head)));
    rb_tree_node* rbn = rb_next(&FRAG_CB(head)->node);
    rb_erase(&FRAG_CB(head)->node, &q->rb_fragments);
    unsigned int sum_truesize = head->true_size;
    skbuff* fp = FRAG_CB(head)->next_frag;
    while (rbn || fp) {
        while (fp) {
            skbuff* next_frag = FRAG_CB(fp)->next_frag;
            sum_truesize += fp->true_size;
            if (head->ip_summed != fp->ip_summed)
                head->ip_summed = CHECKSUM_NONE;
            else if (head->ip_summed == CHECKSUM_COMPLETE) {
                u32 s = head->csum + fp->csum;
                head->csum = s + (s < fp->csum);
            }
            bool stolen;
            int delta;
            if (try_coalesce && skb_coalesce_into(head, fp, &stolen, &delta)) {
                skb_free_maybe_stolen(fp, stolen);
            } else {
                fp->prev = nullptr;
                FRAG_CB(fp)->next_frag = nullptr;
                head->data_len += fp->len;
                head->len += fp->len;
                head->true_size += fp->true_size;
                *nextp = fp;
                nextp = &fp->next;
            }
            fp = next_frag;
        }
        if (rbn) {
            rb_tree_node* rbnext = rb_next(rbn);
            fp = frag_of(rbn);
            rb_erase(rbn, &q->rb_fragments);
            rbn = rbnext;
        }
    }
    sub_frag_mem_limit(q->fqdir, (long)sum_truesize);
    *nextp = nullptr;
    head->next = head->prev = nullptr;
    head->timestamp = q->stamp;
    head->stamp_kind = q->tstamp_type;
    if (sk) __atomic_add_fetch(&sk->sk_wmem_alloc.refs.counter, (int)(sum_truesize - orig_truesize), __ATOMIC_SEQ_CST);
}

extern "C" skbuff* frag_queue_pull_first(frag_queue* q) {
    rb_tree_node* p = rb_first(&q->rb_fragments);
    if (!p) return nullptr;
    skbuff* head = frag_of(p);
    skbuff* skb = FRAG_CB(head)->next_frag;
    if (skb) {
        FRAG_CB(skb)->frag_run_len = FRAG_CB(head)->frag_run_len - (int)head->len;
        rb_replace_node(&FRAG_CB(head)->node, &FRAG_CB(skb)->node, &q->rb_fragments);
    } else {
        rb_erase(p, &q->rb_fragments);
    }
    RB_CLEAR_NODE(&FRAG_CB(head)->node);
    FRAG_CB(head)->next_frag = nullptr;
    head->next = nullptr;
    if (head == q->fragments_tail) q->fragments_tail = nullptr;
    if (head == q->last_run_head) q->last_run_head = skb;
    sub_frag_mem_limit(q->fqdir, head->true_size);
    return head;
}
