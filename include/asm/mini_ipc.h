// The co-processor firmware "mini": 32-byte request and response ring
// entries behind the Hollywood IPC mailbox.
#pragma once

#include <orvex/types.h>

#define MINI_IPC_MAX_ARGS 6
#define MINI_IPC_ENTRY_BYTES 32

struct mini_ipc_entry {
    u32 code;
    u32 tag;
    u32 args[MINI_IPC_MAX_ARGS];
};
static_assert(sizeof(mini_ipc_entry) == MINI_IPC_ENTRY_BYTES);

struct hlwd_ipc_state;
struct mini_ipc_state;

// Callers serialise their use of the rings (send and receive are not
// locked here).
hlwd_ipc_state* mini_ipc_get();
int mini_ipc_send(u32 code, u32 tag, int argc, const u32* args);
int mini_ipc_recv(mini_ipc_entry* out, int wait_limit);
int mini_ipc_recv_tagged(mini_ipc_entry* out, u32 code, u32 tag, int wait_limit, int attempts);
int mini_ipc_call(mini_ipc_entry* out, u32 code, int wait_limit, int attempts, int argc, const u32* args);
// A tag no other caller is using: the mini state's next tag, advanced
// (0 is never handed out).
u32 mini_ipc_tag_take();
