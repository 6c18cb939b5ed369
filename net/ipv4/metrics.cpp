// A route's metrics attribute turned into a metrics record.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ip_fib.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Builds a refcounted array of metric values from a run of netlink attributes, one slot per
// attribute type, and drops references to it. A null attribute gives the shared default record,
// which is neither counted nor freed. Failures come back as an ERR_PTR, so callers must test with
// IS_ERR, not for null.
extern "C" dst_metrics_record* route_metrics_from_attr(nlattr* fc_mx, int fc_mx_len, netlink_ext_ack* extack) {
    if (!fc_mx) return (dst_metrics_record*)&dst_default_metrics;
    dst_metrics_record* m = (dst_metrics_record*)kzalloc(sizeof(*m), GFP_KERNEL);
    if (!m) return (dst_metrics_record*)ERR_PTR(-ENOMEM);
    bool ecn_ca = false;
    int rem = fc_mx_len;
    for (const nlattr* nla = fc_mx; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
        int type = nla->nla_type & 0x3fff;
        // Type 0 has no slot, since slots are indexed by type - 1.
        if (!type) continue;
        if (type > RTAX_MAX) {
            NL_SET_ERR_MSG(extack, "Invalid metric type");
            goto err;
        }
        u32 val;
        if (type == RTAX_CC_ALGO) {
            char tmp[16] = {};
            nla_strscpy(tmp, nla, sizeof(tmp));
            val = tcp_ca_key_by_name(tmp, &ecn_ca);
            if (!val) {
                NL_SET_ERR_MSG(extack, "Unknown tcp congestion algorithm");
                goto err;
            }
        } else {
            if (nla_len(nla) != 4) {
                NL_SET_ERR_MSG(extack, "Invalid attribute in metrics");
                goto err;
            }
            val = nla_get_u32(nla);
        }
        // Oversized values are clamped, not refused: a hop limit of 300 is stored as 255.
        if (type == RTAX_ADVMSS && val > 65495) val = 65495;
        if (type == RTAX_MTU && val > 65520) val = 65520;
        if (type == RTAX_HOPLIMIT && val > 255) val = 255;
        if (type == RTAX_FEATURES && (val & ~0x1Fu)) {
            NL_SET_ERR_MSG(extack, "Unknown flag set in feature mask in metrics attribute");
            goto err;
        }
        m->metrics[type - 1] = val;
    }
    // Done after the loop, because a features attribute that follows the algorithm would overwrite
    // the bit.
    if (ecn_ca) m->metrics[RTAX_FEATURES - 1] |= 0x80000000u;
    refcount_set(&m->refcnt, 1);
    return m;
err:
    kfree(m);
    return (dst_metrics_record*)ERR_PTR(-EINVAL);
}

extern "C" void route_metrics_put(dst_metrics_record* m) {
    if (m != &dst_default_metrics && refcount_dec_and_test(&m->refcnt)) kfree(m);
}
