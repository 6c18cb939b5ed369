// eventfd counters as the kernel's own users (asynchronous I/O) see them.
#pragma once

#include <orvex/types.h>

struct eventfd_state;
struct file;

eventfd_state* eventfd_get_from_fd(int fd);
eventfd_state* eventfd_get_from_file(file* f);
void eventfd_put(eventfd_state* s);
void eventfd_kernel_signal(eventfd_state* s, u32 mask);
// False inside an eventfd's own wake-up, where signalling one would recurse.
bool eventfd_signal_allowed();
