// Static-branch sites: the table is sorted once at start-up, and a site
// is switched between a branch to its target and a no-op.
#include <asm/code-patching.h>
#include <orvex/jump_label.h>
#include <orvex/mutex.h>
#include <orvex/sort.h>

extern "C" char _sinittext[], __init_end[];
extern mutex static_key_patch_mutex;

bool static_keys_ready;

void static_branch_transform(jump_entry* entry, int mode) {
    u32* addr = (u32*)jump_entry_code(entry);
    if (mode == 1)
        text_patch_branch(addr, jump_entry_target(entry), 0);
    else
        text_patch_word(addr, PPC_NOP);
}

namespace {

int jump_entry_cmp(const void* a, const void* b) {
    const jump_entry *x = (const jump_entry*)a, *y = (const jump_entry*)b;
    unsigned long kx = (unsigned long)jump_entry_key(x), ky = (unsigned long)jump_entry_key(y);
    if (kx != ky) return kx < ky ? -1 : 1;
    unsigned long cx = jump_entry_code(x), cy = jump_entry_code(y);
    if (cx != cy) return cx < cy ? -1 : 1;
    return 0;
}

// Swapping moves each record; its relative fields move with it.
void jump_entry_swap(void* a, void* b, int) {
    jump_entry* x = (jump_entry*)a;
    jump_entry* y = (jump_entry*)b;
    long delta = (long)((char*)a - (char*)b);
    jump_entry t = *x;
    x->code = y->code - (s32)delta;
    x->target = y->target - (s32)delta;
    x->key = y->key - (s32)delta;
    y->code = t.code + (s32)delta;
    y->target = t.target + (s32)delta;
    y->key = t.key + (s32)delta;
}

}  // namespace

// Sorts a table by key, then site, and marks its init sites; returns
// nothing (the key words are the caller's business).
void jump_table_sort(jump_entry* start, jump_entry* stop, unsigned long init_lo, unsigned long init_hi) {
    sort(start, (size_t)(stop - start), sizeof(jump_entry), jump_entry_cmp, jump_entry_swap);
    for (jump_entry* e = start; e < stop; e++) {
        unsigned long code = jump_entry_code(e);
        unsigned long keyfield = (unsigned long)&e->key + e->key;
        bool init = code >= init_lo && code + 1 <= init_hi;
        keyfield = (keyfield & ~2ul) | (init ? 2ul : 0ul);
        e->key = (s32)(keyfield - (unsigned long)&e->key);
    }
}

void jump_label_init() {
    if (static_keys_ready) return;
    mutex_lock(&static_key_patch_mutex);
    jump_table_sort(__start___jump_table, __stop___jump_table, (unsigned long)_sinittext,
                    (unsigned long)__init_end);
    static_key* prev = nullptr;
    for (jump_entry* e = __start___jump_table; e < __stop___jump_table; e++) {
        static_key* key = jump_entry_key(e);
        if (key == prev) continue;
        key->sites_word = (unsigned long)e | (key->sites_word & JUMP_TYPE_MASK);
        prev = key;
    }
    static_keys_ready = true;
    mutex_unlock(&static_key_patch_mutex);
}
