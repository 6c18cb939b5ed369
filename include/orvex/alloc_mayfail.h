// A scope whose page requests may fail instead of having processes killed:
// work that holds a lock an exiting process needs (a namespace's set-up
// under the routing lock or the mount tree's) must not wait on the
// out-of-memory killer, whose victims may be the very processes queued
// behind that lock.  Requests in the scope act as __GFP_RETRY_MAYFAIL.
#pragma once

#include <orvex/sched.h>

struct alloc_mayfail_scope {
    alloc_mayfail_scope() { current->alloc_mayfail++; }
    ~alloc_mayfail_scope() { current->alloc_mayfail--; }
    alloc_mayfail_scope(const alloc_mayfail_scope&) = delete;
    alloc_mayfail_scope& operator=(const alloc_mayfail_scope&) = delete;
};

#ifdef CONFIG_KTEST
// Test builds: the nth slab request made in a may-fail scope from now on
// fails (0 arms nothing), so that a test can walk every failure point of
// a set-up; alloc_mayfail_nth_left() is 0 once the armed request failed.
extern "C" unsigned alloc_mayfail_nth;
extern "C" bool alloc_mayfail_nth_fails();
static inline void alloc_mayfail_fail_nth(unsigned n) { alloc_mayfail_nth = n; }
static inline unsigned alloc_mayfail_nth_left() { return alloc_mayfail_nth; }
#endif
