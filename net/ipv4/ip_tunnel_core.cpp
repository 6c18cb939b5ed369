// Shared services of IPv4 tunnels and route requests: the IP-protocol
// attribute of route-get requests.
#include <orvex/errno.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/route.h>

extern "C" int rtm_getroute_ip_proto(const nlattr* attr, u8* ip_proto, u8 family, netlink_ext_ack* extack) {
    *ip_proto = nla_get_u8(attr);
    switch (*ip_proto) {
    case 6:
    case 17: return 0;
    case 1:
        if (family == 2) return 0;
        break;
    case 58:
        if (family == 10) return 0;
        break;
    default: break;
    }
    NL_SET_ERR_MSG(extack, "Unsupported ip proto");
    return -EOPNOTSUPP;
}
