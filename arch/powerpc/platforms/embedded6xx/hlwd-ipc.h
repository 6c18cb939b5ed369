// The mailbox driver's checks, shared with its tests.
#pragma once

#include <orvex/types.h>

struct hlwd_ipc_state;

// 0 when both rings have a power-of-two count and lie in the firmware's
// area of MEM2; -EINVAL otherwise.
int mini_ipc_rings_check(u32 in_phys, u32 in_count, u32 out_phys, u32 out_count);
int mini_ipc_probe(hlwd_ipc_state* s);
