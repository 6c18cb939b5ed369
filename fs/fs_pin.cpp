// Pins: things attached to a mount or a super block that are told, through
// their kill routine, before the mount goes or the super block turns
// read-only.  The kill routine unlinks the pin and marks it done.
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>

static DEFINE_SPINLOCK(pin_lock);
// The done word of every pin changes under this lock, interrupts off.
static DEFINE_SPINLOCK(pin_done_lock);

static void pin_link(kill_pin* p, kill_pin** head, bool sb) {
    kill_pin** next = sb ? &p->s_next : &p->m_next;
    kill_pin*** pprev = sb ? &p->s_pprev : &p->m_pprev;
    *next = *head;
    if (*head) (sb ? (*head)->s_pprev : (*head)->m_pprev) = next;
    *head = p;
    *pprev = head;
}

static void pin_unlink(kill_pin* p, bool sb) {
    kill_pin** next = sb ? &p->s_next : &p->m_next;
    kill_pin*** pprev = sb ? &p->s_pprev : &p->m_pprev;
    if (!*pprev) return;
    **pprev = *next;
    if (*next) (sb ? (*next)->s_pprev : (*next)->m_pprev) = *pprev;
    *next = nullptr;
    *pprev = nullptr;
}

void pin_insert(kill_pin* p, mount* m) {
    init_waitqueue_head(&p->wait);
    p->done = 0;
    spinlock_guard g(&pin_lock);
    pin_link(p, &m->mnt_sb->s_pins, true);
    pin_link(p, &m->mnt_pins, false);
}

void pin_remove(kill_pin* p) {
    {
        spinlock_guard g(&pin_lock);
        pin_unlink(p, false);
        pin_unlink(p, true);
    }
    {
        spinlock_irqsave_guard g(&pin_done_lock.rlock);
        p->done = 1;
    }
    wake_up_all(&p->wait);
}

// Entered inside an RCU read section, which it leaves.
void kill_pin_kill(kill_pin* p) {
    if (!p) {
        rcu_read_unlock();
        return;
    }
    int done;
    {
        spinlock_irqsave_guard g(&pin_done_lock.rlock);
        done = p->done;
        if (!done) p->done = -1;
    }
    if (done == 0) {
        rcu_read_unlock();
        p->kill(p);
        return;
    }
    rcu_read_unlock();
    if (done > 0) return;
    // Another task is killing it: wait until its routine marked it done.
    wait_event(p->wait, READ_ONCE(p->done) > 0);
}

void mount_kill_pins(mount* m) {
    for (;;) {
        rcu_read_lock();
        kill_pin* p = READ_ONCE(m->mnt_pins);
        if (!p) {
            rcu_read_unlock();
            return;
        }
        kill_pin_kill(p);
    }
}

void sb_kill_pins(kill_pin** list) {
    for (;;) {
        rcu_read_lock();
        kill_pin* p = READ_ONCE(*list);
        if (!p) {
            rcu_read_unlock();
            return;
        }
        kill_pin_kill(p);
    }
}
