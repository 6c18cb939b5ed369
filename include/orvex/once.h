// Run-once call sites: the body runs exactly once, after which the site's
// static key is switched off so later passes skip the test.
#pragma once

#include <orvex/types.h>

struct static_key;
struct module;

bool once_begin(bool* done, unsigned long* flags);
void once_finish(bool* done, static_key* once_key, unsigned long* flags, module* mod);
bool once_sleepable_begin(bool* done);
void once_sleepable_finish(bool* done, static_key* once_key, module* mod);

// The crash path's two flags.
extern int debug_locks;
extern int debug_locks_silent;
extern int oops_in_progress;
int lock_debug_switch_off();
void oops_progress_mark(int entering);
