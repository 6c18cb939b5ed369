// Waits and teardown shared by connection-oriented sockets (the caller
// holds the socket lock; the waits release it while sleeping).
#pragma once

#include <orvex/types.h>

struct sock;

extern "C" {
bool stream_send_space_free(const struct sock* sk, int wake);
void stream_write_space_ready(struct sock* sk);
int stream_wait_connected(struct sock* sk, long* timeo);
int stream_wait_send_memory(struct sock* sk, long* timeo);
void stream_wait_closed(struct sock* sk, long timeout);
int stream_send_error(struct sock* sk, int flags, int err);
void stream_drop_queues(struct sock* sk);
}
