// Static keys: a rarely changing condition whose test sites are patched
// between a no-op and a branch when the key is switched.
#pragma once

#include <orvex/atomic.h>
#include <orvex/compiler.h>
#include <orvex/types.h>

// Two words: the enable count (-1 while being switched on) and the sites
// word (bit 0 initially true, bit 1 linked; the rest the first jump entry
// or the owner list).
struct static_key {
    atomic_t enable_count;
    unsigned long sites_word;
};

#define JUMP_TYPE_FALSE 0ul
#define JUMP_TYPE_TRUE 1ul
#define JUMP_TYPE_LINKED 2ul
#define JUMP_TYPE_MASK 3ul

struct static_key_true {
    static_key key;
};
struct static_key_false {
    static_key key;
};

#define STATIC_KEY_INIT_TRUE static_key{ATOMIC_INIT(1), JUMP_TYPE_TRUE}
#define STATIC_KEY_INIT_FALSE static_key{ATOMIC_INIT(0), JUMP_TYPE_FALSE}
#define DEFINE_STATIC_KEY_TRUE(name) static_key_true name = {STATIC_KEY_INIT_TRUE}
#define DEFINE_STATIC_KEY_FALSE(name) static_key_false name = {STATIC_KEY_INIT_FALSE}

// One site: three offsets, each from the field that holds it.
struct jump_entry {
    s32 code;
    s32 target;
    s32 key;
};
static_assert(sizeof(jump_entry) == 12);

static inline unsigned long jump_entry_code(const jump_entry* e) { return (unsigned long)&e->code + e->code; }
static inline unsigned long jump_entry_target(const jump_entry* e) { return (unsigned long)&e->target + e->target; }
static inline static_key* jump_entry_key(const jump_entry* e) {
    return (static_key*)(((unsigned long)&e->key + e->key) & ~3ul);
}
static inline bool jump_entry_is_branch(const jump_entry* e) { return ((unsigned long)&e->key + e->key) & 1; }
static inline bool jump_entry_is_init(const jump_entry* e) { return ((unsigned long)&e->key + e->key) & 2; }

extern "C" {
extern jump_entry __start___jump_table[], __stop___jump_table[];
}

#ifdef __KERNEL__
// A no-op that the key's switch turns into a branch to l_yes.
template <bool Branch> static __always_inline bool arch_static_branch(static_key* key) {
    asm goto("1: nop\n\t"
             ".pushsection __jump_table, \"aw\"\n\t"
             ".balign 4\n\t"
             ".long 1b - ., %l[l_yes] - .\n\t"
             ".long %c0 + %c1 - .\n\t"
             ".popsection\n\t"
             :
             : "i"(key), "i"((int)Branch)
             :
             : l_yes);
    return false;
l_yes:
    return true;
}
template <bool Branch> static __always_inline bool arch_static_branch_jump(static_key* key) {
    asm goto("1: b %l[l_yes]\n\t"
             ".pushsection __jump_table, \"aw\"\n\t"
             ".balign 4\n\t"
             ".long 1b - ., %l[l_yes] - .\n\t"
             ".long %c0 + %c1 - .\n\t"
             ".popsection\n\t"
             :
             : "i"(key), "i"((int)Branch)
             :
             : l_yes);
    return false;
l_yes:
    return true;
}
#define static_branch_likely(x)                                                                                  \
    likely(__is_same(__typeof__(*(x)), static_key_true) ? !arch_static_branch<true>(&(x)->key)                  \
                                                         : !arch_static_branch_jump<true>(&(x)->key))
#define static_branch_unlikely(x)                                                                                \
    unlikely(__is_same(__typeof__(*(x)), static_key_true) ? arch_static_branch_jump<false>(&(x)->key)            \
                                                           : arch_static_branch<false>(&(x)->key))
#else
#define static_branch_likely(x) likely(atomic_read(&(x)->key.enable_count) > 0)
#define static_branch_unlikely(x) unlikely(atomic_read(&(x)->key.enable_count) > 0)
#endif

// The key's enable count (1 while it is being switched on).
int static_key_enable_count(static_key* key);
bool static_key_fast_inc_not_disabled(static_key* key);
bool static_key_slow_inc(static_key* key);
void static_key_slow_dec(static_key* key);
void static_key_switch_on(static_key* key);
void static_key_switch_off(static_key* key);
void static_key_enable_cpuslocked(static_key* key);
void static_key_disable_cpuslocked(static_key* key);
static inline void static_key_slow_dec_cpuslocked(static_key* key) { static_key_slow_dec(key); }
bool static_key_text_overlaps(void* start, void* end);
void jump_label_init();
void jump_label_events_init();
// Writes one site: a branch to its target (mode 1) or a no-op.
void static_branch_transform(jump_entry* entry, int mode);

// A key whose last decrement waits a time-out before its sites change.
#include <orvex/workqueue.h>
struct static_key_delayed {
    static_key key;
    delayed_work_item work;
    unsigned long timeout;
};
void __static_key_slow_dec_deferred(static_key* key, delayed_work_item* work, unsigned long timeout);
void __static_key_deferred_flush(void* key, delayed_work_item* work);
void jump_label_rate_limit(static_key_delayed* key, unsigned long rl);

#define static_branch_enable(x) static_key_switch_on(&(x)->key)
#define static_branch_disable(x) static_key_switch_off(&(x)->key)
#define static_branch_inc(x) static_key_slow_inc(&(x)->key)
#define static_branch_dec(x) static_key_slow_dec(&(x)->key)
