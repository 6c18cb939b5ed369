// A page that small sends fill piece by piece: a socket's own, or the
// task's, shared by all sockets the task writes to.
#pragma once

#include <orvex/types.h>

struct page;

struct page_frag_holder {
    struct page* page;
    u32 offset;
    u32 size;
};
