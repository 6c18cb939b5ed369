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
