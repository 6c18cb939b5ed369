// Flip buffers: drivers insert received characters into a chain of chunks
// (often in interrupt context); a work item feeds them to the discipline.
#include <asm/barrier.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tty.h>

namespace {

constexpr u32 kMinChunk = 256;
constexpr u32 kMaxStep = 1792;
constexpr int kDefaultCap = 0xa0000;

u8* chunk_chars(flip_chunk* c, u32 at) { return c->data() + at; }
u8* chunk_flags(flip_chunk* c, u32 at) { return c->data() + c->size + at; }

void chunk_reset(flip_chunk* c, u32 size) {
    c->next = nullptr;
    c->used = c->commit = c->lookahead = c->read = 0;
    c->size = size;
    c->flags = true;
}

workqueue_struct* flip_wq(tty_port* port) {
    return port->buf.flip_queue ? port->buf.flip_queue : system_unbound_wq;
}

void flip_chunk_free(tty_port* port, flip_chunk* c) {
    flip_buffer& b = port->buf;
    if (atomic_sub_return((int)c->size, &b.mem_in_use) < 0) pr_warn("flip buffer: memory count below zero\n");
    if (c->size > kMinChunk) {
        kfree(c);
    } else if (c->size) {
        // Small chunks are kept for reuse (single producer and consumer
        // run under the port's exclusion, so a plain push is enough).
        c->next = b.free;
        b.free = c;
    }
}

flip_chunk* flip_chunk_alloc(tty_port* port, u32 size) {
    flip_buffer& b = port->buf;
    size = (size + kMinChunk - 1) & ~(kMinChunk - 1);
    flip_chunk* c = nullptr;
    if (size <= kMinChunk && b.free) {
        c = b.free;
        b.free = c->next;
    } else {
        if (atomic_read(&b.mem_in_use) > b.mem_cap) return nullptr;
        c = (flip_chunk*)kmalloc(sizeof(flip_chunk) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
        if (!c) return nullptr;
    }
    chunk_reset(c, size);
    atomic_add((int)size, &b.mem_in_use);
    return c;
}

u32 flip_request_room(tty_port* port, u32 size, bool need_flags) {
    flip_buffer& b = port->buf;
    flip_chunk* t = b.tail;
    u32 left = (t->flags ? t->size : 2 * t->size) - t->used;
    bool change = !t->flags && need_flags;
    if (change || left < size) {
        flip_chunk* n = flip_chunk_alloc(port, size);
        if (!n) return change ? 0 : left;
        n->flags = need_flags;
        smp_store_release(&t->commit, t->used);
        smp_store_release(&t->next, n);
        b.tail = n;
        return size;
    }
    return size;
}

void flip_feed_work(work_item* w) {
    tty_port* port = container_of(w, tty_port, buf.work);
    flip_buffer& b = port->buf;
    mutex_lock(&b.lock);
    for (;;) {
        if (atomic_read(&b.priority)) break;
        flip_chunk* head = b.head;
        flip_chunk* next = smp_load_acquire(&head->next);
        u32 count = smp_load_acquire(&head->commit) - head->read;
        if (!count) {
            if (!next) break;
            b.head = next;
            flip_chunk_free(port, head);
            continue;
        }
        u8* chars = chunk_chars(head, head->read);
        u8* flags = head->flags ? chunk_flags(head, head->read) : nullptr;
        size_t done = 0;
        if (port->client_hooks && port->client_hooks->receive_chars)
            done = port->client_hooks->receive_chars(port, chars, flags, count);
        memset(chars, 0, done);
        head->read += done;
        if (done < count) {
            if (head->lookahead < head->read) head->lookahead = head->read;
            for (flip_chunk* c = head; c; c = smp_load_acquire(&c->next)) {
                u32 commit = smp_load_acquire(&c->commit);
                if (commit > c->lookahead && port->client_hooks && port->client_hooks->lookahead_scan)
                    port->client_hooks->lookahead_scan(port, chunk_chars(c, c->lookahead),
                                                       c->flags ? chunk_flags(c, c->lookahead) : nullptr,
                                                       commit - c->lookahead);
                c->lookahead = commit;
            }
        }
        if (!done) break;
    }
    mutex_unlock(&b.lock);
}

}  // namespace

extern "C" {

void flip_init(tty_port* port) {
    flip_buffer& b = port->buf;
    mutex_init(&b.lock);
    chunk_reset(&b.sentinel, 0);
    b.head = b.tail = &b.sentinel;
    b.free = nullptr;
    atomic_set(&b.mem_in_use, 0);
    atomic_set(&b.priority, 0);
    INIT_WORK(&b.work, flip_feed_work);
    b.mem_cap = kDefaultCap;
}

size_t __tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, bool per_char,
                                      size_t count) {
    bool need_flags = per_char || (flags && *flags != TTY_NORMAL);
    size_t copied = 0;
    while (copied < count) {
        u32 goal = count - copied < kMaxStep ? (u32)(count - copied) : kMaxStep;
        u32 space = flip_request_room(port, goal, need_flags);
        if (!space) break;
        if (space > goal) space = goal;
        flip_chunk* t = port->buf.tail;
        memcpy(chunk_chars(t, t->used), chars + copied, space);
        if (t->flags) {
            if (per_char)
                memcpy(chunk_flags(t, t->used), flags + copied, space);
            else
                memset(chunk_flags(t, t->used), flags ? *flags : TTY_NORMAL, space);
        } else if (need_flags) {
            pr_warn("flip buffer: flags dropped on a flagless chunk\n");
        }
        t->used += space;
        copied += space;
    }
    return copied;
}

void tty_flip_buffer_push(tty_port* port) {
    flip_chunk* t = port->buf.tail;
    smp_store_release(&t->commit, t->used);
    queue_work(flip_wq(port), &port->buf.work);
}

size_t flip_insert_and_push(tty_port* port, const u8* chars, size_t count) {
    size_t n;
    {
        spinlock_irqsave_guard g(&port->lock);
        u8 normal = TTY_NORMAL;
        n = __tty_insert_flip_string_flags(port, chars, &normal, false, count);
        if (n) smp_store_release(&port->buf.tail->commit, port->buf.tail->used);
    }
    queue_work(flip_wq(port), &port->buf.work);
    return n;
}

int flip_space_avail(tty_port* port) {
    int s = port->buf.mem_cap - atomic_read(&port->buf.mem_in_use);
    return s < 0 ? 0 : s;
}

int flip_set_limit(tty_port* port, int limit) {
    if (limit < (int)kMinChunk) return -EINVAL;
    port->buf.mem_cap = limit;
    return 0;
}

void flip_flush(tty* t, tty_ldisc_instance* ld) {
    tty_port* port = t->port;
    flip_buffer& b = port->buf;
    atomic_inc(&b.priority);
    mutex_lock(&b.lock);
    flip_chunk* next;
    while ((next = smp_load_acquire(&b.head->next)) != nullptr) {
        flip_chunk* old = b.head;
        b.head = next;
        flip_chunk_free(port, old);
    }
    b.head->read = b.head->commit;
    b.head->lookahead = b.head->read;
    if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(t);
    atomic_dec(&b.priority);
    mutex_unlock(&b.lock);
}

void flip_lock_exclusive(tty_port* port) {
    atomic_inc(&port->buf.priority);
    mutex_lock(&port->buf.lock);
}

void flip_unlock_exclusive(tty_port* port) {
    flip_chunk* h = port->buf.head;
    bool data = h->commit != h->read;
    atomic_dec(&port->buf.priority);
    mutex_unlock(&port->buf.lock);
    if (data) queue_work(flip_wq(port), &port->buf.work);
}

bool flip_restart_work(tty_port* port) { return queue_work(flip_wq(port), &port->buf.work); }
void flip_cancel_work(tty_port* port) { cancel_work_sync(&port->buf.work); }
void flip_wait_idle(tty_port* port) { flush_work(&port->buf.work); }
void port_link_flip_wq(tty_port* port, workqueue_struct* wq) { port->buf.flip_queue = wq; }

void flip_free_all(tty_port* port) {
    flip_buffer& b = port->buf;
    int freed = 0;
    while (flip_chunk* c = b.head) {
        b.head = c->next;
        freed += c->size;
        if (c->size) kfree(c);
    }
    while (flip_chunk* c = b.free) {
        b.free = c->next;
        kfree(c);
    }
    chunk_reset(&b.sentinel, 0);
    b.head = b.tail = &b.sentinel;
    int was = atomic_xchg(&b.mem_in_use, 0);
    if (was != freed) pr_warn("we still have not freed %d bytes!", was - freed);
}

size_t ldisc_deliver(tty_ldisc_instance* ld, const u8* chars, const u8* flags, size_t count) {
    tty* t = ld->line;
    if (ld->ops->receive_chars_room) return ld->ops->receive_chars_room(t, chars, flags, count);
    if (count > t->receive_space) count = t->receive_space;
    if (count && ld->ops->receive_chars) ld->ops->receive_chars(t, chars, flags, count);
    return count;
}


}
