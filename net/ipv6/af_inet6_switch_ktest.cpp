// The IPv6 socket-type switch keeps its permanent entries: neither a
// second registration of their protocol nor an unregistration moves them.
#include <orvex/inet_sock.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/list.h>
#include <orvex/socket.h>

KTEST(inet6_switch, permanent_entries_stay) {
    // A protocol number no family serves, on the raw type.
    inet_switch_entry first = {{}, SOCK_RAW, 253, nullptr, nullptr, INET_PROTOSW_PERMANENT};
    inet_switch_entry twin = first;
    inet6_switch_register(&first);
    KT_CHECK(first.list.prev->next == &first.list);
    KT_CHECK(ktest_logs_record("IPv6: Attempt to override permanent protocol 253", [&] { inet6_switch_register(&twin); }));
    KT_CHECK(first.list.next != &twin.list && first.list.prev != &twin.list);
    KT_CHECK(ktest_logs_record("IPv6: Attempt to unregister permanent protocol 253", [&] { inet6_switch_unregister(&first); }));
    KT_CHECK(first.list.prev->next == &first.list && first.list.next->prev == &first.list);
    // Only an entry that is not permanent leaves.
    first.flags = 0;
    KT_CHECK(!ktest_logs("permanent protocol", [&] { inet6_switch_unregister(&first); }));
}
