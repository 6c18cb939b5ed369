// Ethtool's receive-side scaling commands: hash fields, the ring count,
// flow rules, the indirection table and the whole RSS configuration of the
// main context and of the contexts a driver keeps beyond it.
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/netdevice.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "ioctl_cmds.h"

namespace {

// Reads and changes how received packets are spread over the queues, through the driver's rule and
// hash operations. The main context's table and key are read back from the driver, while further
// contexts are kept as stored copies in the device's context array, guarded by the RSS lock.
// Setting a configuration first checks the whole request and gathers table and key in one buffer,
// then takes the lock and either creates, changes or drops a context or sets the main one. The
// size of a user-supplied main table is remembered on the device, which lets the queue query at
// the end tell it from a default table.
constexpr u32 kGetRxRings = 0x2d;
constexpr u32 kGetRuleAll = 0x30, kRuleInsert = 0x32;
// Bounds the location array, whether the count comes from the user or the driver: 1048576 entries
// of 4 bytes are 4 MiB.
constexpr u32 kMaxRuleLocs = 1u << 20;
constexpr u32 RXH_IP_SRC = 0x10, RXH_IP_DST = 0x20, RXH_L4_B_0_1 = 0x40, RXH_L4_B_2_3 = 0x80;

// Leaves *rings untouched on failure, so callers must check the result before using it.
int rx_rings(net_device* dev, u32* rings) {
    if (!dev->tool_ops->get_rxnfc) return -EOPNOTSUPP;
    ethtool_rxnfc info = {};
    info.cmd = kGetRxRings;
    int rc = dev->tool_ops->get_rxnfc(dev, &info, nullptr);
    if (!rc) *rings = (u32)info.data;
    return rc;
}

// Symmetric hashing works only on both addresses and both port halves,
// each pair whole or absent.
bool fields_symmetric(u64 fields) {
    // Any other hash field rules symmetry out, since nothing pairs it with a counterpart for the
    // opposite direction.
    if (fields & ~(u64)(RXH_IP_SRC | RXH_IP_DST | RXH_L4_B_0_1 | RXH_L4_B_2_3)) return false;
    // 0x30 (both addresses) and 0xf0 (addresses and ports) pass, as does 0; 0x10 or 0x70 fails
    // because one half of a pair is missing.
    return !!(fields & RXH_IP_SRC) == !!(fields & RXH_IP_DST) &&
           !!(fields & RXH_L4_B_0_1) == !!(fields & RXH_L4_B_2_3);
}

// The input transform of the main context or of another one.
u8 current_input_xfrm(net_device* dev, u32 context) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (context) {
        // Takes the RSS lock itself, so it must not be called with that lock held.
        mutex_guard g(&dev->ethtool.rss_lock);
        ethtool_rxfh_context* ctx = ethtool_rss_ctx_find(dev, context);
        return ctx ? ctx->input_xfrm : 0;
    }
    if (!ops->get_rxfh) return 0;
    ethtool_rxfh_param p = {};
    // Table and key pointers stay null because only the transform is wanted. A driver that fails
    // the query counts as having none.
    return ops->get_rxfh(dev, &p) ? 0 : p.input_xfrm;
}

// Every flow type's hash fields allow symmetric hashing: those of the
// context when the driver keeps fields per context, else the main ones.
int all_flows_symmetric(net_device* dev, u32 context) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_rxnfc) return 0;
    // Without per-context fields the main fields govern the context too, so those are the ones to
    // check.
    bool own = context && (ops->cap_bits & ETHTOOL_CAP_RSS_PER_CTX_FIELDS);
    for (u32 flow = 1; flow <= 30; flow++) {
        if (flow > 12 && flow < 16) continue;
        ethtool_rxnfc info = {};
        info.cmd = 0x29;
        info.flow_type = own ? flow | FLOW_RSS : flow;
        if (own) info.rss_context = context;
        // A flow type the driver can't report on is skipped and doesn't block symmetric hashing.
        if (ops->get_rxnfc(dev, &info, nullptr)) continue;
        if (!fields_symmetric(info.data)) return -EINVAL;
    }
    return 0;
}

void default_table(u32* indir, u32 size, u32 rings) {
    // Spreads the entries round robin: 8 entries over 3 rings become 0 1 2 0 1 2 0 1. With no
    // rings everything is 0, which also avoids a division by zero.
    for (u32 i = 0; i < size; i++) indir[i] = rings ? i % rings : 0;
}

}  // namespace

int ethtool_rxnfc_cmd(net_device* dev, user_ptr<void> user, u32 cmd) {
    const ethtool_ops_table* ops = dev->tool_ops;
    // These three commands change state and need the driver's set operation; the others go through
    // its get operation.
    bool set = cmd == 0x2a || cmd == 0x31 || cmd == kRuleInsert;
    if (set ? !ops->set_rxnfc : !ops->get_rxnfc) return -EOPNOTSUPP;
    ethtool_rxnfc info = {};
    size_t size = sizeof(info);
    // Hash-field blocks are 16 bytes unless they name an RSS context.
    if (cmd == 0x29 || cmd == 0x2a) {
        if (copy_from_user(&info, user, 16)) return -EFAULT;
        if (info.flow_type & FLOW_RSS) size = sizeof(info);
        else size = 16;
    }
    if (copy_from_user(&info, user, size)) return -EFAULT;
    if (info.cmd != cmd) return -EINVAL;
    if (cmd == 0x29 || cmd == 0x2a) {
        u32 context = (info.flow_type & FLOW_RSS) ? info.rss_context : 0;
        if (context && !(ops->cap_bits & ETHTOOL_CAP_RSS_PER_CTX_FIELDS)) return -EINVAL;
        // The counterpart of the check in ethtool_set_rxfh: once a symmetric transform is active,
        // hash fields that would break the symmetry are refused.
        if (cmd == 0x2a && (current_input_xfrm(dev, context) & (RXH_XFRM_SYM_XOR | RXH_XFRM_SYM_OR_XOR)) &&
            !fields_symmetric(info.data))
            return -EINVAL;
    }
    if (cmd == kRuleInsert && (info.fs.flow_type & FLOW_RSS)) {
        if (!(ops->cap_bits & ETHTOOL_CAP_RSS_CTX_IN_RULES)) return -EINVAL;
        mutex_guard g(&dev->ethtool.rss_lock);
        // A rule can only point at a context that exists; 0 is refused as well, since the lookup
        // finds nothing for it.
        if (!ethtool_rss_ctx_find(dev, info.rss_context)) return -EINVAL;
    }
    if (set) {
        int rc = ops->set_rxnfc(dev, &info);
        // Inserting is the only change whose block goes back to the user, with whatever the driver
        // filled in.
        if (rc || cmd != kRuleInsert) return rc;
        return copy_to_user(user, &info, size) ? -EFAULT : 0;
    }
    u32* locs = nullptr;
    if (cmd == kGetRuleAll) {
        if (info.rule_cnt > kMaxRuleLocs) return -ENOMEM;
        // With a count of 0 no array is allocated and locs stays null, so the driver gets no
        // buffer to write to.
        if (info.rule_cnt && !(locs = (u32*)kcalloc(info.rule_cnt, 4, GFP_KERNEL))) return -ENOMEM;
    }
    int rc = ops->get_rxnfc(dev, &info, locs);
    if (!rc && copy_to_user(user, &info, size)) rc = -EFAULT;
    if (!rc && locs && copy_to_user(user_ptr_cast<u8>(user) + offsetof(ethtool_rxnfc, rule_locs), locs, info.rule_cnt * 4ul))
        rc = -EFAULT;
    kfree(locs);
    return rc;
}

int ethtool_get_rxfh_indir(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_rxfh_indir_size || !ops->get_rxfh) return -EOPNOTSUPP;
    u32 size = ops->get_rxfh_indir_size(dev);
    if (!size) return -EOPNOTSUPP;
    u32 h[2];
    if (copy_from_user(h, user, sizeof(h))) return -EFAULT;
    // A count of 0 asks for the size only, so user space can call once to learn it and again with
    // a buffer that fits.
    if (!h[1]) {
        h[1] = size;
        return copy_to_user(user, h, sizeof(h)) ? -EFAULT : 0;
    }
    if (h[1] != size) return -EINVAL;
    u32* indir = (u32*)kcalloc(size, 4, GFP_KERNEL);
    if (!indir) return -ENOMEM;
    ethtool_rxfh_param p = {};
    p.indir_size = size;
    p.indir = indir;
    int rc = ops->get_rxfh(dev, &p);
    if (!rc && copy_to_user(user_ptr_cast<u8>(user) + sizeof(h), indir, size * 4ul)) rc = -EFAULT;
    kfree(indir);
    return rc;
}

int ethtool_set_rxfh_indir(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_rxfh_indir_size || !ops->set_rxfh) return -EOPNOTSUPP;
    u32 size = ops->get_rxfh_indir_size(dev);
    if (!size) return -EOPNOTSUPP;
    u32 h[2];
    if (copy_from_user(h, user, sizeof(h))) return -EFAULT;
    // A count of 0 is a request to restore the default table; otherwise the table must be
    // complete.
    if (h[1] && h[1] != size) return -EINVAL;
    u32 rings;
    int rc = rx_rings(dev, &rings);
    if (rc) return rc;
    u32* indir = (u32*)kcalloc(size, 4, GFP_KERNEL);
    if (!indir) return -ENOMEM;
    if (!h[1]) {
        default_table(indir, size, rings);
    } else if (copy_from_user(indir, user_ptr_cast<u8>(user) + sizeof(h), size * 4ul)) {
        rc = -EFAULT;
    } else {
        // Queues run from 0 to rings - 1, so with 4 rings an entry of 3 passes and 4 is refused.
        // An unchecked entry would steer packets to a queue that isn't there.
        for (u32 i = 0; i < size && !rc; i++)
            if (indir[i] >= rings) rc = -EINVAL;
    }
    if (!rc) {
        ethtool_rxfh_param p = {};
        p.indir_size = size;
        p.indir = indir;
        // Must be set explicitly: a zeroed field would mean no transform and not an unchanged one.
        p.input_xfrm = RXH_XFRM_NO_CHANGE;
        mutex_guard g(&dev->ethtool.rss_lock);
        rc = ops->set_rxfh(dev, &p, nullptr);
        // Recorded only after the driver accepts. Restoring the default stores 0, which marks the
        // table as no longer the user's.
        if (!rc) dev->rss_indir_user_size = h[1];
    }
    kfree(indir);
    return rc;
}

namespace {

// The head of commands 0x46/0x47, then the table and the key.
struct rxfh_head {
    // cmd must stay first, and the position of rss_context matters as well: create_context writes
    // the new identifier back at its offset.
    u32 cmd, rss_context, indir_size, key_size;
    u8 hfunc, input_xfrm, rsvd8[2];
    u32 rsvd32;
};
// Four words, four single bytes and one more word: 16 + 4 + 4 = 24. The table, or the key when no
// table is sent, starts right after.
static_assert(sizeof(rxfh_head) == 24);

u32 key_size_of(net_device* dev) {
    return dev->tool_ops->get_rxfh_key_size ? dev->tool_ops->get_rxfh_key_size(dev) : 0;
}
u32 indir_size_of(net_device* dev) {
    return dev->tool_ops->get_rxfh_indir_size ? dev->tool_ops->get_rxfh_indir_size(dev) : 0;
}

// Calls fn with each flow rule the driver holds until fn answers non-zero;
// that answer, or 0.
template <typename F>
int for_each_rule(net_device* dev, F fn) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_rxnfc) return 0;
    ethtool_rxnfc info = {};
    info.cmd = 0x2e;
    // This query yields the number of rules, which sizes the array for the listing below.
    if (ops->get_rxnfc(dev, &info, nullptr) || !info.rule_cnt || info.rule_cnt > kMaxRuleLocs) return 0;
    u32 count = info.rule_cnt;
    u32* locs = (u32*)kcalloc(count, 4, GFP_KERNEL);
    if (!locs) return 0;
    info.cmd = kGetRuleAll;
    info.rule_cnt = count;
    int answer = 0;
    if (!ops->get_rxnfc(dev, &info, locs)) {
        // The listing may rewrite rule_cnt, so the loop is bounded by both that and the size of
        // the array.
        for (u32 i = 0; i < info.rule_cnt && i < count && !answer; i++) {
            ethtool_rxnfc rule = {};
            rule.cmd = 0x2f;
            rule.fs.location = locs[i];
            // A rule that can't be read back is skipped, and the walk goes on with the next one.
            if (!ops->get_rxnfc(dev, &rule, nullptr)) answer = fn(rule);
        }
    }
    kfree(locs);
    return answer;
}

bool rule_uses_context(net_device* dev, u32 context) {
    // The first match turns into a non-zero answer and ends the walk.
    return for_each_rule(dev, [context](const ethtool_rxnfc& rule) {
        return (rule.fs.flow_type & FLOW_RSS) && rule.rss_context == context;
    });
}

// A context's table, key, hash function and transform after a request:
// the stored values where the request leaves them alone.
struct rxfh_request {
    // The request only borrows the header and buffer of ethtool_set_rxfh, so it must not be kept
    // beyond that call.
    const rxfh_head& h;
    const u32* indir;  // null: the table stays
    const u8* key;     // null: the key stays
};

void apply_request(ethtool_rxfh_context* ctx, const rxfh_request& r) {
    // The lengths come from the context, so a table or key in the request must have the device's
    // full size; ethtool_set_rxfh checks this beforehand.
    if (r.indir) memcpy(ctx->indir, r.indir, ctx->indir_size * 4ul);
    if (r.key) memcpy(ctx->key, r.key, ctx->key_size);
    // Here 0 means keep the hash function, while for the transform 0 is a real setting and a
    // separate marker means keep.
    if (r.h.hfunc) ctx->hfunc = r.h.hfunc;
    if (r.h.input_xfrm != RXH_XFRM_NO_CHANGE) ctx->input_xfrm = r.h.input_xfrm;
}

// The result points into the context's own table and key, so the context has to outlive it.
ethtool_rxfh_param param_of(ethtool_rxfh_context* ctx, u32 id) {
    ethtool_rxfh_param p = {};
    p.hfunc = ctx->hfunc;
    p.input_xfrm = ctx->input_xfrm;
    p.indir_size = ctx->indir_size;
    p.indir = ctx->indir;
    p.key_size = ctx->key_size;
    p.key = ctx->key_size ? ctx->key : nullptr;
    p.rss_context = id;
    return p;
}

// A new context: the default table and the system's key unless the
// request gives its own; its identifier goes back in the block.
int create_context(net_device* dev, user_ptr<void> user, const rxfh_request& r, u32 rings) {
    const ethtool_ops_table* ops = dev->tool_ops;
    ethtool_rxfh_context* ctx = ethtool_rss_ctx_alloc(indir_size_of(dev), key_size_of(dev));
    if (!ctx) return -ENOMEM;
    // Defaults go in first and the request is laid over them, so parts it leaves out still hold
    // usable values.
    default_table(ctx->indir, ctx->indir_size, rings);
    if (ctx->key_size) ethtool_rss_key_fill(ctx->key, ctx->key_size);
    ctx->input_xfrm = 0;
    apply_request(ctx, r);
    // Identifiers start at 1 because 0 stands for the main context. A driver maximum of 8
    // therefore gives 1 to 7.
    u32 limit = ops->rxfh_max_num_contexts ? ops->rxfh_max_num_contexts - 1 : 0xfffffffeu;
    u32 id;
    int rc = xa_alloc(&dev->ethtool.rss_ctx, &id, ctx, XA_LIMIT(1, limit), GFP_KERNEL);
    if (rc) {
        kfree(ctx);
        // A full identifier range shows up as -EBUSY and is reported to the user as -ENOMEM.
        return rc == -EBUSY ? -ENOMEM : rc;
    }
    ethtool_rxfh_param p = param_of(ctx, id);
    rc = ops->create_rxfh_context(dev, ctx, &p, nullptr);
    // User space can't address the context without its identifier, so if that can't be delivered
    // the creation is undone in the driver too.
    if (!rc && copy_to_user(user_ptr_cast<u8>(user) + offsetof(rxfh_head, rss_context), &id, 4)) {
        if (ops->remove_rxfh_context) ops->remove_rxfh_context(dev, ctx, id, nullptr);
        rc = -EFAULT;
    }
    if (rc) {
        // Taken out of the array before it is freed, so that no lookup can find a dangling
        // pointer.
        xa_erase(&dev->ethtool.rss_ctx, id);
        kfree(ctx);
    }
    return rc;
}

// An existing context changed, or dropped when the request's table size
// is 0 (not while a flow rule still sends traffic to it).
int change_context(net_device* dev, u32 id, const rxfh_request& r) {
    const ethtool_ops_table* ops = dev->tool_ops;
    // The caller holds the RSS lock, which keeps ctx valid throughout this function.
    ethtool_rxfh_context* ctx = ethtool_rss_ctx_find(dev, id);
    if (!ctx) return -ENOENT;
    if (!r.h.indir_size) {
        if (rule_uses_context(dev, id)) return -EBUSY;
        if (!ops->remove_rxfh_context) return -EOPNOTSUPP;
        // The driver goes first: if it refuses, the stored context stays in place and still
        // matches the hardware.
        int rc = ops->remove_rxfh_context(dev, ctx, id, nullptr);
        if (rc) return rc;
        xa_erase(&dev->ethtool.rss_ctx, id);
        kfree(ctx);
        return 0;
    }
    if (!ops->modify_rxfh_context) return -EOPNOTSUPP;
    // The driver sees the whole new configuration; the stored copy takes
    // it only when the driver accepts it.
    ethtool_rxfh_context* next = ethtool_rss_ctx_alloc(ctx->indir_size, ctx->key_size);
    if (!next) return -ENOMEM;
    memcpy(next->indir, ctx->indir, ctx->indir_size * 4ul);
    memcpy(next->key, ctx->key, ctx->key_size);
    next->hfunc = ctx->hfunc;
    next->input_xfrm = ctx->input_xfrm;
    apply_request(next, r);
    ethtool_rxfh_param p = param_of(next, id);
    // The driver is handed the old state in ctx and the new one in p, so it can compare them.
    int rc = ops->modify_rxfh_context(dev, ctx, &p, nullptr);
    if (!rc) {
        // Copied in place so that ctx keeps its address in the array; next was only scratch space
        // and is freed either way.
        memcpy(ctx->indir, next->indir, ctx->indir_size * 4ul);
        memcpy(ctx->key, next->key, ctx->key_size);
        ctx->hfunc = next->hfunc;
        ctx->input_xfrm = next->input_xfrm;
    }
    kfree(next);
    return rc;
}

}  // namespace

int ethtool_get_rxfh(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_rxfh) return -EOPNOTSUPP;
    rxfh_head h;
    if (copy_from_user(&h, user, sizeof(h))) return -EFAULT;
    if (h.rsvd8[0] || h.rsvd8[1] || h.rsvd32) return -EINVAL;
    if (h.rss_context && !(ops->cap_bits & ETHTOOL_CAP_RSS_CTX)) return -EOPNOTSUPP;
    u32 isz = indir_size_of(dev), ksz = key_size_of(dev);
    // A size is either 0 or exactly the device's own; partial tables and keys are not supported.
    if ((h.indir_size && h.indir_size != isz) || (h.key_size && h.key_size != ksz)) return -EINVAL;
    bool sizes_only = !h.indir_size && !h.key_size;
    h.indir_size = isz;
    h.key_size = ksz;
    // Table and key share one buffer: 128 entries and a 40-byte key put the key at offset 512. The
    // extra byte keeps the allocation non-empty when the device has neither.
    u8* buf = (u8*)kzalloc(isz * 4ul + ksz + 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    int rc = 0;
    if (h.rss_context) {
        // The lock keeps the context from being changed or freed while it is copied out.
        mutex_guard g(&dev->ethtool.rss_lock);
        ethtool_rxfh_context* ctx = ethtool_rss_ctx_find(dev, h.rss_context);
        if (!ctx) {
            rc = -ENOENT;
        } else {
            memcpy(buf, ctx->indir, isz * 4ul);
            memcpy(buf + isz * 4ul, ctx->key, ksz);
            h.hfunc = ctx->hfunc;
            h.input_xfrm = ctx->input_xfrm;
        }
    } else {
        ethtool_rxfh_param p = {};
        p.indir_size = isz;
        p.indir = isz ? (u32*)buf : nullptr;
        p.key_size = ksz;
        p.key = ksz ? buf + isz * 4ul : nullptr;
        // The main context has no stored copy here, so the driver fills the buffer itself.
        rc = ops->get_rxfh(dev, &p);
        h.hfunc = p.hfunc;
        h.input_xfrm = p.input_xfrm;
    }
    if (!rc) {
        if (copy_to_user(user, &h, sizeof(h))) rc = -EFAULT;
        else if (!sizes_only && copy_to_user(user_ptr_cast<u8>(user) + sizeof(h), buf, isz * 4ul + ksz)) rc = -EFAULT;
    }
    kfree(buf);
    return rc;
}

int ethtool_set_rxfh(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_rxfh || !ops->set_rxfh) return -EOPNOTSUPP;
    rxfh_head h;
    if (copy_from_user(&h, user, sizeof(h))) return -EFAULT;
    if (h.rsvd8[0] || h.rsvd8[1] || h.rsvd32) return -EINVAL;
    if (h.rss_context && !(ops->cap_bits & ETHTOOL_CAP_RSS_CTX)) return -EOPNOTSUPP;
    // This marker in place of an identifier asks for a new context.
    bool create = h.rss_context == ETH_RXFH_CONTEXT_ALLOC;
    u32 isz = indir_size_of(dev), ksz = key_size_of(dev);
    if ((h.indir_size && h.indir_size != ETH_RXFH_INDIR_NO_CHANGE && h.indir_size != isz) ||
        (h.key_size && h.key_size != ksz))
        return -EINVAL;
    // Lets through 0, 1, 2 and the no-change marker, so the two symmetric transforms can't be
    // combined.
    if (h.input_xfrm >= 3 && h.input_xfrm != RXH_XFRM_NO_CHANGE) return -EINVAL;
    if (h.input_xfrm != RXH_XFRM_NO_CHANGE && (h.input_xfrm & ~ops->supported_input_xfrm)) return -EOPNOTSUPP;
    // Without per-context keys a request for another context may carry a table only; a hash
    // function, key or transform is refused.
    if (h.rss_context && !(ops->cap_bits & ETHTOOL_CAP_RSS_PER_CTX_KEY) &&
        (h.hfunc || h.key_size || h.input_xfrm != RXH_XFRM_NO_CHANGE))
        return -EOPNOTSUPP;
    if (h.input_xfrm != RXH_XFRM_NO_CHANGE && (h.input_xfrm & (RXH_XFRM_SYM_XOR | RXH_XFRM_SYM_OR_XOR))) {
        // Must run before the RSS lock is taken, as it may query many flow types. A new context
        // has no identifier yet, so the main fields are checked for it.
        int rc = all_flows_symmetric(dev, create ? 0 : h.rss_context);
        if (rc) return rc;
    }
    u32 rings = 0;
    // A new context gets a table whatever the request says.
    bool table = (create || h.indir_size != ETH_RXFH_INDIR_NO_CHANGE) && isz;
    // The ring count is needed both to fill a default table and to check the entries of a user's
    // table.
    if (table) {
        int rc = rx_rings(dev, &rings);
        if (rc) return rc;
    }
    u8* buf = (u8*)kzalloc(isz * 4ul + ksz + 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    u32* indir = (u32*)buf;
    u8* key = buf + isz * 4ul;
    user_ptr<u8> at = user_ptr_cast<u8>(user) + sizeof(h);
    int rc = 0;
    // True only if table entries really follow the header; a size of 0 or the no-change marker
    // sends none.
    bool user_table = table && h.indir_size && h.indir_size != ETH_RXFH_INDIR_NO_CHANGE;
    if (table && !user_table) {
        default_table(indir, isz, rings);
    } else if (user_table) {
        if (copy_from_user(indir, at, isz * 4ul)) rc = -EFAULT;
        for (u32 i = 0; i < isz && !rc; i++)
            if (indir[i] >= rings) rc = -EINVAL;
        // The key follows the table only when one was sent: with 128 entries it starts at 24 + 512
        // = 536, otherwise at 24.
        at += isz * 4ul;
    }
    if (!rc && h.key_size && copy_from_user(key, at, ksz)) rc = -EFAULT;
    if (!rc) {
        mutex_guard g(&dev->ethtool.rss_lock);
        // A default table is passed on as null here: create_context builds its own, and for an
        // existing context a table size of 0 means drop it.
        rxfh_request r{h, user_table ? indir : nullptr, h.key_size ? key : nullptr};
        if (create) {
            rc = create_context(dev, user, r, rings);
        } else if (h.rss_context) {
            rc = change_context(dev, h.rss_context, r);
        } else {
            ethtool_rxfh_param p = {};
            p.hfunc = h.hfunc;
            p.input_xfrm = h.input_xfrm;
            p.indir_size = isz;
            // For the main context a size of 0 hands the driver the default table filled in above,
            // while no-change gives it null.
            p.indir = table ? indir : nullptr;
            p.key_size = ksz;
            p.key = h.key_size ? key : nullptr;
            rc = ops->set_rxfh(dev, &p, nullptr);
            // Holds 0 after a reset to the default, which makes ethtool_user_indir_max_queue
            // answer -1; a request that leaves the table alone leaves this alone too.
            if (!rc && table) dev->rss_indir_user_size = h.indir_size;
        }
    }
    kfree(buf);
    return rc;
}

int ethtool_user_indir_max_queue(net_device* dev) {
    const ethtool_ops_table* ops = dev->tool_ops;
    u32 size = indir_size_of(dev);
    // A default table doesn't count as the user's choice, so only a recorded user size leads to a
    // look at the entries.
    if (!dev->rss_indir_user_size || !size || !ops->get_rxfh) return -1;
    u32* indir = (u32*)kcalloc(size, 4, GFP_KERNEL);
    if (!indir) return -1;
    ethtool_rxfh_param p = {};
    p.indir_size = size;
    p.indir = indir;
    int highest = -1;
    if (!ops->get_rxfh(dev, &p))
        for (u32 i = 0; i < size; i++)
            if ((int)indir[i] > highest) highest = (int)indir[i];
    kfree(indir);
    return highest;
}

int ethtool_rules_max_queue(net_device* dev) {
    int highest = -1;
    for_each_rule(dev, [&highest](const ethtool_rxnfc& rule) {
        // Dropping rules and those that go to an RSS context name no queue.
        if (rule.fs.ring_cookie == ~0ull || (rule.fs.flow_type & FLOW_RSS)) return 0;
        // Only the low 32 bits of the cookie are taken as the queue. Rules for queues 3 and 7 plus
        // a dropping one give 7.
        int q = (int)(u32)rule.fs.ring_cookie;
        if (q > highest) highest = q;
        return 0;
    });
    return highest;
}
