// Counting semaphores: a count with a first-come queue of waiters.
#pragma once

#include <orvex/types.h>

// Keeps a semaphore as a bare count plus the head of a waiter list, with static and run-time
// initialisers and thin inline names that forward to the semaphore_ variants.
struct semaphore_wait_entry;

struct counting_semaphore {
    int count;
    semaphore_wait_entry* first_waiter;
};
typedef counting_semaphore semaphore;

// Values are positional, so the order must follow the struct's fields; name is not used in the
// expansion.
#define __SEMAPHORE_INITIALIZER(name, n) counting_semaphore{(n), nullptr}
#define DEFINE_SEMAPHORE(name, n) counting_semaphore name = __SEMAPHORE_INITIALIZER(name, n)
static inline void sema_init(counting_semaphore* sem, int val) {
    sem->count = val;
    // Overwrites the list head without waking anyone, so initialise only while no thread is
    // queued.
    sem->first_waiter = nullptr;
}

void down(counting_semaphore* sem);
int semaphore_down_interruptible(counting_semaphore* sem);
int semaphore_down_killable(counting_semaphore* sem);
int semaphore_down_timeout(counting_semaphore* sem, long jiffies);
int down_trylock(counting_semaphore* sem);
void up(counting_semaphore* sem);
static inline int down_interruptible(counting_semaphore* sem) { return semaphore_down_interruptible(sem); }
static inline int down_killable(counting_semaphore* sem) { return semaphore_down_killable(sem); }
static inline int down_timeout(counting_semaphore* sem, long j) { return semaphore_down_timeout(sem, j); }
