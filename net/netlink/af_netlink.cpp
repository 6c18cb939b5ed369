// Netlink in its least form: there are no sockets, so a uevent has no
// listeners.
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/least_form.h>

LEAST_FORM(uevent_net_broadcast);
int uevent_net_broadcast(const void*, const char*, size_t) { return -ESRCH; }
