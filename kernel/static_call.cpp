// Static calls: the target of a key changes by rewriting its trampoline.
// Call sites of this build go through their trampoline only, so the
// trampoline is the one place to rewrite.
#include <orvex/bug.h>
#include <orvex/mutex.h>
#include <orvex/static_call.h>

namespace {
DEFINE_MUTEX(static_call_patch_mutex);
int static_calls_ready = 1;
}  // namespace

void __static_call_update(static_call_record* key, void* tramp, void* func) {
    mutex_lock(&static_call_patch_mutex);
    if (key->func != func) {
        key->func = func;
        arch_static_call_transform(nullptr, tramp, func, false);
    }
    mutex_unlock(&static_call_patch_mutex);
}

void static_call_ready_raise() {
    WARN_ON_ONCE(!static_calls_ready);
    static_calls_ready++;
}

bool static_call_text_overlaps(void*, void*) { return false; }
