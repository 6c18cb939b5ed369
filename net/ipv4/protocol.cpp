// The table of upper protocols and its twin of offload records: 256 slots
// by IPv4 protocol number each, filled and emptied by compare-and-swap and
// read without locks.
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

namespace {
const inet_offload_record* inet_offloads[256];
}  // namespace

// The offload array follows the same rules as the protocol table.
extern "C" int inet_offload_add(const inet_offload_record* rec, unsigned char protocol) {
    const inet_offload_record* expected = nullptr;
    return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, rec, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED)
               ? 0
               : -1;
}

extern "C" int inet_offload_del(const inet_offload_record* rec, unsigned char protocol) {
    const inet_offload_record* expected = rec;
    if (!__atomic_compare_exchange_n(&inet_offloads[protocol], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return -1;
    synchronize_rcu();
    return 0;
}

extern "C" const inet_offload_record* inet_offload_lookup(unsigned char protocol) {
    return __atomic_load_n(&inet_offloads[protocol], __ATOMIC_ACQUIRE);
}
