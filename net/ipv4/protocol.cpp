// The table of upper protocols: 256 slots by IPv4 protocol number, filled
// and emptied by compare-and-swap and read without locks.
#include <orvex/ip.h>
#include <orvex/rcupdate.h>

namespace {
const inet_upper_proto* inet_protos[256];
} // namespace

extern "C" int inet_add_protocol(const inet_upper_proto* prot, unsigned char protocol) {
    const inet_upper_proto* expected = nullptr;
    return __atomic_compare_exchange_n(&inet_protos[protocol], &expected, prot, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED)
               ? 0
               : -1;
}

extern "C" int inet_del_protocol(const inet_upper_proto* prot, unsigned char protocol) {
    const inet_upper_proto* expected = prot;
    if (!__atomic_compare_exchange_n(&inet_protos[protocol], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return -1;
    synchronize_rcu();
    return 0;
}

extern "C" const inet_upper_proto* inet_protocol_lookup(unsigned char protocol) {
    return __atomic_load_n(&inet_protos[protocol], __ATOMIC_ACQUIRE);
}
