// The table of upper protocols: 256 slots by IPv4 protocol number, filled
// and emptied by compare-and-swap and read without locks (the offload
// records have their own array, in ip_offload.cpp).
#include <orvex/ip.h>
#include <orvex/rcupdate.h>

namespace {
const inet_upper_proto* inet_protos[256];

// An empty slot takes the record; -1 when it is taken.
template <typename T>
int slot_fill(const T** slot, const T* rec) {
    const T* expected = nullptr;
    return __atomic_compare_exchange_n(slot, &expected, rec, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED) ? 0 : -1;
}

// A slot holding the record is emptied once no reader can see it; -1 when
// it holds another.
template <typename T>
int slot_empty(const T** slot, const T* rec) {
    const T* expected = rec;
    if (!__atomic_compare_exchange_n(slot, &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return -1;
    synchronize_rcu();
    return 0;
}
}  // namespace

extern "C" int inet_add_protocol(const inet_upper_proto* prot, unsigned char protocol) {
    return slot_fill(&inet_protos[protocol], prot);
}

extern "C" int inet_del_protocol(const inet_upper_proto* prot, unsigned char protocol) {
    return slot_empty(&inet_protos[protocol], prot);
}

extern "C" const inet_upper_proto* inet_protocol_lookup(unsigned char protocol) {
    return __atomic_load_n(&inet_protos[protocol], __ATOMIC_ACQUIRE);
}
