// The IPv6 established hash while its secrets are first drawn: a connect
// preempted inside the generator at the first draw, while another connect
// draws and hashes its tuple, must hash that tuple as the other did, or
// the other's connection is missing from every lookup after.
#include <orvex/inet6_hashtables.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/random.h>

namespace {

const in6_addr* const local = &in6addr_loopback;
const in6_addr* const peer = &in6addr_loopback;
constexpr u16 kLocalPort = 43590, kPeerPort = 56411;
u32 inner_hash;

void another_connect_draws_first(u32*) {
    random_secret_race = nullptr;
    inner_hash = ipv6_ehashfn(&init_net, local, kLocalPort, peer, kPeerPort);
}

}  // namespace

KTEST(inet6_ehash_secret, a_first_draw_raced_by_another_connect_hashes_alike) {
    u32 outer, again;
    u32 secret = 0, addr_secret = 0;
    {
        // No segment may be hashed with the cleared secrets meanwhile.
        irq_save_guard g;
        inet6_ehash_secrets_exchange(&secret, &addr_secret);
        random_secret_race = another_connect_draws_first;
        outer = ipv6_ehashfn(&init_net, local, kLocalPort, peer, kPeerPort);
        random_secret_race = nullptr;
        again = ipv6_ehashfn(&init_net, local, kLocalPort, peer, kPeerPort);
        // The sockets of the boot keep the secrets they were hashed with.
        inet6_ehash_secrets_exchange(&secret, &addr_secret);
    }
    KT_CHECK_EQ(outer, inner_hash);
    KT_CHECK_EQ(again, inner_hash);
}
