// Disk events over the RAM test disk: a media change found by the check at
// open time and an eject request found by the poll come out as change
// uevents of the disk, and the change asks for a partition rescan.
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "blk_testdisk.h"

namespace {

// A socket of the uevent group, and the next event it heard that mentions
// the disk (within about a second), as "ACTION@DEVPATH" then the variables
// separated by zero bytes.
socket* uevent_listener() {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, 16 /* AF_NETLINK */, 2 /* SOCK_DGRAM */, 15 /* KOBJECT_UEVENT */, &s)) return nullptr;
    sockaddr_nl a{16, 0, 0, 1};
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

int next_event_of(socket* s, const char* disk, char* buf, unsigned size) {
    for (int tries = 0; tries < 100; tries++) {
        msghdr m{};
        kvec v = {buf, size - 1};
        int n = kernel_recvmsg(s, &m, &v, 1, size - 1, 0x40 /* MSG_DONTWAIT */);
        if (n == -EAGAIN) {
            msleep(10);
            continue;
        }
        if (n <= 0) return n;
        buf[n] = 0;
        if (strstr(buf, disk)) return n;
    }
    return -ETIMEDOUT;
}

bool has_var(const char* buf, int n, const char* var) {
    for (int at = 0; at < n; at += (int)strlen(buf + at) + 1)
        if (!strcmp(buf + at, var)) return true;
    return false;
}

}  // namespace

KTEST(disk_events, media_change_and_eject_request_uevents) {
    socket* s = uevent_listener();
    KT_ASSERT(s);
    testdisk_config cfg = testdisk_defaults("ktev0", 64);
    cfg.events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    blk_disk* disk = td->disk;
    static char buf[1024];
    while (next_event_of(s, "ktev0", buf, sizeof buf) > 0) {
    }  // the disk's own add events
    // A media change seen by the check at open: one uevent, a rescan asked for.
    __atomic_fetch_and(&disk->state, ~GD_NEED_PART_SCAN, __ATOMIC_SEQ_CST);
    td->pending_events = DISK_EVENT_MEDIA_CHANGE;
    KT_CHECK(disk_check_media_change(disk));
    KT_CHECK(disk->state & GD_NEED_PART_SCAN);
    KT_CHECK_EQ(td->pending_events, 0u);  // cleared by the check
    int n = next_event_of(s, "ktev0", buf, sizeof buf);
    KT_ASSERT(n > 0);
    KT_CHECK(!strncmp(buf, "change@", 7));
    KT_CHECK(has_var(buf, n, "ACTION=change"));
    KT_CHECK(has_var(buf, n, "DISK_MEDIA_CHANGE=1"));
    KT_CHECK(!has_var(buf, n, "DISK_EJECT_REQUEST=1"));
    // Nothing new: no event, no rescan.
    KT_CHECK(!disk_check_media_change(disk));
    // An eject request found by the poll (100 ms), with its own variable.
    file* f = filp_open("/sys/block/ktev0/events_poll_msecs", O_WRONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, "100", 3, &pos), 3l);
    fput(f);
    td->pending_events = DISK_EVENT_EJECT_REQUEST;
    n = next_event_of(s, "ktev0", buf, sizeof buf);
    KT_ASSERT(n > 0);
    KT_CHECK(has_var(buf, n, "DISK_EJECT_REQUEST=1"));
    KT_CHECK(!has_var(buf, n, "DISK_MEDIA_CHANGE=1"));
    f = filp_open("/sys/block/ktev0/events_poll_msecs", O_WRONLY, 0);
    if (!IS_ERR(f)) {
        pos = 0;
        kernel_write(f, "0", 1, &pos);
        fput(f);
    }
    td->pending_events = 0;
    testdisk_destroy(td);
    sock_release(s);
}
