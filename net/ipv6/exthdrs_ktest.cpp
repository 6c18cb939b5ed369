// The extension-header handlers in the upper-protocol table: removed and
// installed again, and an installation that finds a slot taken leaves
// none of its handlers behind.
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>

namespace {

int taken_receive(skbuff*) { return 0; }
const inet6_upper_proto taken = {taken_receive, nullptr, INET6_PROTO_NOPOLICY};

bool slots_are(bool filled) {
    const unsigned char nexthdrs[] = {IPPROTO_ROUTING, IPPROTO_DSTOPTS, IPPROTO_NONE};
    for (unsigned char n : nexthdrs)
        if ((inet6_upper_protos[n] != nullptr) != filled) return false;
    return true;
}

}  // namespace

KTEST(ipv6_exthdrs, handlers_come_and_go_together) {
    KT_ASSERT(slots_are(true));
    const inet6_upper_proto* kept[3] = {inet6_upper_protos[IPPROTO_ROUTING], inet6_upper_protos[IPPROTO_DSTOPTS],
                                        inet6_upper_protos[IPPROTO_NONE]};
    ipv6_ext_handlers_remove();
    KT_CHECK(slots_are(false));
    // The last slot taken: the first two come out again.
    KT_ASSERT(inet6_upper_proto_add(&taken, IPPROTO_NONE) == 0);
    KT_CHECK(ipv6_exthdrs_init() < 0);
    KT_CHECK(!inet6_upper_protos[IPPROTO_ROUTING] && !inet6_upper_protos[IPPROTO_DSTOPTS]);
    KT_CHECK(inet6_upper_protos[IPPROTO_NONE] == &taken);
    KT_CHECK(inet6_upper_proto_del(&taken, IPPROTO_NONE) == 0);
    KT_CHECK(ipv6_exthdrs_init() == 0);
    KT_CHECK(inet6_upper_protos[IPPROTO_ROUTING] == kept[0] && inet6_upper_protos[IPPROTO_DSTOPTS] == kept[1] &&
             inet6_upper_protos[IPPROTO_NONE] == kept[2]);
}
