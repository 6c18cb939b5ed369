// Notifier chains: priority-ordered callbacks raised for an event.
#pragma once

#include <orvex/types.h>

// Defines chains of callbacks, linked through their own entries, in raw, atomic, blocking and SRCU
// kinds that differ in how walkers and changes are kept apart. A callback answers with a code
// whose top bit, NOTIFY_STOP_MASK, asks for the walk to end. An errno can travel inside that code
// through notifier_from_errno and be recovered with notifier_to_errno.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

struct notifier_entry;
typedef int (*notifier_fn_t)(notifier_entry* nb, unsigned long action, void* data);

// Linked through its own next field, so an entry can sit on one chain at a time and must stay
// allocated while it is there.
struct notifier_entry {
    notifier_fn_t notifier_call;
    notifier_entry* next;
    int priority;
};
typedef notifier_entry notifier_block;

struct raw_notifier_head {
    notifier_entry* head;
};
struct atomic_notifier_head {
    notifier_entry* head;
};
// Walkers may sleep; changes after early start-up are serialised.
struct blocking_notifier_head {
    notifier_entry* head;
};

#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_head name = {nullptr}
#define BLOCKING_NOTIFIER_HEAD(name) blocking_notifier_head name = {nullptr}
#define RAW_NOTIFIER_HEAD(name) raw_notifier_head name = {nullptr}

// Shifts the errno by one so that it cannot be mistaken for NOTIFY_DONE or NOTIFY_OK: -12 becomes
// 1 + 12 = 13, and with the stop bit 0x800d. Expects err to be zero or negative.
static inline int notifier_from_errno(int err) { return err ? (NOTIFY_STOP_MASK | (NOTIFY_OK - err)) : NOTIFY_OK; }
static inline int notifier_to_errno(int ret) {
    // The stop bit has to go first, or the subtraction below would include it: 0x800d becomes 13,
    // and 1 - 13 gives -12. NOTIFY_STOP reduces to 1 and so yields 0, while NOTIFY_BAD reduces to
    // 2 and yields -1.
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int raw_notifier_add(raw_notifier_head* nh, notifier_entry* n);
int raw_notifier_remove(raw_notifier_head* nh, notifier_entry* n);
int raw_notifier_invoke(raw_notifier_head* nh, unsigned long val, void* v);
int raw_notifier_invoke_robust(raw_notifier_head* nh, unsigned long val_up, unsigned long val_down, void* v);

int atomic_notifier_add(atomic_notifier_head* nh, notifier_entry* n);
int atomic_notifier_add_unique(atomic_notifier_head* nh, notifier_entry* n);
int atomic_notifier_remove(atomic_notifier_head* nh, notifier_entry* n);
int atomic_notifier_invoke(atomic_notifier_head* nh, unsigned long val, void* v);
bool atomic_notifier_is_empty(atomic_notifier_head* nh);

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_entry* n);
int blocking_notifier_add_unique(blocking_notifier_head* nh, notifier_entry* n);
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_entry* n);
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v);
int blocking_notifier_invoke_robust(blocking_notifier_head* nh, unsigned long val_up, unsigned long val_down, void* v);

// Walkers in an SRCU read-side section; changes under the mutex.
#include <orvex/mutex.h>
#include <orvex/srcu.h>
// Holds a mutex and an SRCU domain besides the list, and has no static initialiser like the three
// above, so srcu_notifier_init must run before the first add or invoke.
struct srcu_notifier_head {
    mutex mtx;
    srcu_domain srcu;
    notifier_entry* head;
};
void srcu_notifier_init(srcu_notifier_head* nh);
int srcu_notifier_add(srcu_notifier_head* nh, notifier_entry* n);
int srcu_notifier_remove(srcu_notifier_head* nh, notifier_entry* n);
int srcu_notifier_invoke(srcu_notifier_head* nh, unsigned long val, void* v);

struct register_frame;
// The die chain's record.
struct die_args {
    register_frame* regs;
    const char* str;
    long err;
    int trapnr;
    int signr;
};
extern atomic_notifier_head die_chain;
// Events of the die chain.
enum die_event { DIE_OOPS = 1, DIE_IABR_MATCH, DIE_DABR_MATCH, DIE_BPT, DIE_SSTEP };
extern "C" int die_notifier_invoke(int val, const char* str, register_frame* regs, long err, int trap, int sig);
