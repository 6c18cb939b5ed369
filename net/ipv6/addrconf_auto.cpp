// Addresses without a user: the link-local address of a device (from its
// hardware address, from a stable secret or at random), addresses from
// the prefix options of router advertisements (stateless
// autoconfiguration), the temporary (privacy) addresses made from them,
// and the router-solicitation timer that keeps asking for advertisements.
#include <orvex/crypto/sha1.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

namespace {

constexpr int RTM_NEWPREFIX = 52, RTNLGRP_IPV6_PREFIX = 18;
constexpr u8 PIO_ONLINK = 0x80, PIO_AUTONOMOUS = 0x40, PIO_PFLAG = 0x10;

bool identifier_reserved(const u8* id) {
    static const u8 zero[8] = {};
    if (!memcmp(id, zero, 8)) return true;
    if (id[0] == 0x02 && id[1] == 0x00 && id[2] == 0x5e && id[3] == 0xff && id[4] == 0xfe) return true;
    if (id[0] == 0xfd && id[1] == 0xff && id[2] == 0xff && id[3] == 0xff && id[4] == 0xff && id[5] == 0xff &&
        id[6] == 0xff && id[7] >= 0x80)
        return true;
    return false;
}

// The ISATAP identifier of an IPv4 address (network order).
int isatap_identifier(u8* eui, const u8* v4) {
    if (!(v4[0] | v4[1] | v4[2] | v4[3])) return -1;
    u32 a = (u32)v4[0] << 24 | (u32)v4[1] << 16 | (u32)v4[2] << 8 | v4[3];
    auto in = [&](u32 net, int len) { return (a >> (32 - len)) == (net >> (32 - len)); };
    bool priv = in(0x0a000000, 8) || in(0x7f000000, 8) || in(0xa9fe0000, 16) || in(0xac100000, 12) ||
                in(0xc0000200, 24) || in(0xc0586300, 24) || in(0xc0a80000, 16) || in(0xc6120000, 15) ||
                in(0xe0000000, 4) || a == 0xffffffffu;
    eui[0] = priv ? 0x00 : 0x02;
    eui[1] = 0x00;
    eui[2] = 0x5e;
    eui[3] = 0xfe;
    memcpy(eui + 4, v4, 4);
    return 0;
}

void eui48_to_64(u8* eui, const u8* mac, bool flip) {
    memcpy(eui, mac, 3);
    eui[3] = 0xff;
    eui[4] = 0xfe;
    memcpy(eui + 5, mac + 3, 3);
    if (flip) eui[0] ^= 2;
}

DEFINE_SPINLOCK(stable_lock);
u8 stable_block[64];

}  // namespace

extern "C" int ipv6_iid_from_hwaddr(u8* eui, const net_device* dev) {
    const u8* a = dev->dev_addr;
    switch (dev->type) {
    case 1:    // Ethernet
    case 774:  // FDDI
        if (dev->addr_len != 6) return -1;
        eui48_to_64(eui, a, true);
        return 0;
    case 825:  // 6LoWPAN
        if (dev->addr_len == 6) {
            eui48_to_64(eui, a, false);
            return 0;
        }
        if (dev->addr_len != 8) return -1;
        memcpy(eui, a, 8);
        eui[0] ^= 2;
        return 0;
    case 7:  // ARCnet
        if (dev->addr_len != 1) return -1;
        memset(eui, 0, 7);
        eui[7] = a[0];
        return 0;
    case 32:  // InfiniBand
        if (dev->addr_len != 20) return -1;
        memcpy(eui, a + 12, 8);
        eui[0] |= 2;
        return 0;
    case 24:  // IEEE 1394
        if (dev->addr_len != 16) return -1;
        memcpy(eui, a, 8);
        eui[0] ^= 2;
        return 0;
    case 768:  // IPv4-in-IPv4
    case 778:  // IPv4 GRE
        if (dev->addr_len < 4) return -1;
        return isatap_identifier(eui, a);
    case 519:  // raw IP
    case 769:  // IPv6-in-IPv6
    case 823:  // IPv6 GRE
        eui48_to_64(eui, dev->perm_addr, true);
        return 0;
    }
    return -1;
}

extern "C" int ipv6_iid_stable(in6_addr* addr, u8 dad_count, const inet6_device* idev) {
    net* ns = dev_net(idev->dev);
    const in6_addr* secret = nullptr;
    if (idev->conf.stable_secret.is_set)
        secret = &idev->conf.stable_secret.secret;
    else if (ns->ipv6.devconf_dflt->stable_secret.is_set)
        secret = &ns->ipv6.devconf_dflt->stable_secret.secret;
    if (!secret) return -1;
    const net_device* dev = idev->dev;
    for (;;) {
        spin_lock_bh(&stable_lock);
        memset(stable_block, 0, sizeof(stable_block));
        memcpy(stable_block, secret->s6_addr, 16);
        memcpy(stable_block + 16, addr->s6_addr, 8);
        unsigned hw = dev->addr_len < 32 ? dev->addr_len : 32;
        memcpy(stable_block + 24, dev->perm_addr, hw);
        stable_block[56] = dad_count;
        // One compression of the single block: no final padding block.
        sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, stable_block, 64);
        u8 id[8];
        for (int w = 0; w < 2; w++)
            for (int b = 0; b < 4; b++) id[4 * w + b] = (u8)(ctx.state.h[w] >> (24 - 8 * b));
        spin_unlock_bh(&stable_lock);
        if (!identifier_reserved(id)) {
            memcpy(addr->s6_addr + 8, id, 8);
            return 0;
        }
        if (++dad_count > (u8)ns->ipv6.sysctl.idgen_retries) return -1;
    }
}

namespace {

inet6_address* add_auto_address(inet6_device* idev, const in6_addr* a, unsigned plen, u32 flags, u32 valid,
                                u32 preferred, u8 proto, bool can_block) {
    inet6_addr_config cfg = {};
    cfg.pfx = a;
    cfg.plen = plen;
    cfg.ifa_proto = proto;
    cfg.ifa_flags = flags;
    cfg.valid_lft = valid;
    cfg.preferred_lft = preferred;
    cfg.scope = (u16)ipv6_addr_scope(a);
    inet6_address* ifp = inet6_addr_create(idev, &cfg, can_block, nullptr);
    return IS_ERR(ifp) ? nullptr : ifp;
}

void add_linklocal(inet6_device* idev, const in6_addr* a, u32 extra) {
    inet6_address* ifp = add_auto_address(idev, a, 64, IFA_F_PERMANENT | extra, INFINITY_LIFE_TIME,
                                          INFINITY_LIFE_TIME, IFAPROT_KERNEL_LL, true);
    if (!ifp) return;
    static const in6_addr ll_prefix = {{{0xfe, 0x80}}};
    addrconf_add_prefix_route(&ll_prefix, 64, 256, idev->dev, 0, 0, GFP_ATOMIC);
    dad_begin_address(ifp);
    inet6_addr_release(ifp);
}

}  // namespace

extern "C" void addrconf_make_linklocal(inet6_device* idev) {
    in6_addr a = {};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    int mode = idev->conf.addr_gen_mode;
    if (mode == 3) {
        if (!idev->conf.stable_secret.is_set) {
            get_random_bytes(idev->conf.stable_secret.secret.s6_addr, 16);
            idev->conf.stable_secret.is_set = true;
        }
        mode = 2;
    }
    if (mode == 2) {
        if (!ipv6_iid_stable(&a, 0, idev)) add_linklocal(idev, &a, IFA_F_STABLE_PRIVACY);
    } else if (mode == 0) {
        if (!ipv6_iid_from_hwaddr(a.s6_addr + 8, idev->dev)) add_linklocal(idev, &a, 0);
    }
}

extern "C" void addrconf_auto_configure(net_device* dev) {
    ASSERT_RTNL();
    switch (dev->type) {
    case 772: {  // loopback
        inet6_device* idev = inet6_dev_find_or_create(dev);
        if (IS_ERR_OR_NULL(idev)) return;
        in6_addr lo = {};
        lo.s6_addr[15] = 1;
        inet6_address* ifp = add_auto_address(idev, &lo, 128, IFA_F_PERMANENT, INFINITY_LIFE_TIME,
                                              INFINITY_LIFE_TIME, IFAPROT_KERNEL_LO, true);
        if (!ifp) return;
        spin_lock_bh(&ifp->lock);
        ifp->flags &= ~IFA_F_TENTATIVE;
        spin_unlock_bh(&ifp->lock);
        inet6_addr_announce(0, ifp);
        inet6_addr_release(ifp);
        return;
    }
    case 1: case 7: case 24: case 32: case 519: case 768: case 769: case 774: case 823: case 825: case 0xfffe: {
        if (addrconf_prepare_dev(dev)) return;
        inet6_device* idev = inet6_dev_peek(dev);
        if (!idev) return;
        if (dev->type == 0xfffe && idev->conf.addr_gen_mode == 0) idev->conf.addr_gen_mode = 3;
        addrconf_make_linklocal(idev);
        return;
    }
    default: {
        inet6_device* idev = inet6_dev_peek(dev);
        if (idev && netif_running(dev) && (dev->flags & IFF_MULTICAST)) mld_device_up(idev);
        return;
    }
    }
}

// ---- temporary addresses ----

extern "C" int ipv6_create_tempaddr(inet6_address* pub, bool can_block) {
    inet6_device* idev = pub->owner_dev;
    net_device* dev = idev->dev;
    for (;;) {
        if (idev->conf.use_tempaddr <= 0) {
            printk(KERN_INFO "IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
            return -1;
        }
        spin_lock_bh(&pub->lock);
        int tries = pub->regen_tries++;
        spin_unlock_bh(&pub->lock);
        if (tries >= idev->conf.regen_max_retry) {
            idev->conf.use_tempaddr = -1;
            printk(KERN_WARNING "IPv6: %s: regeneration time exceeded - disabled temporary address support\n",
                   dev->name);
            return -1;
        }
        in6_addr a = pub->address;
        do {
            get_random_bytes(a.s6_addr + 8, 8);
        } while (identifier_reserved(a.s6_addr + 8));
        unsigned long now = jiffies;
        u32 age = (u32)((now - pub->updated) / HZ);
        int retrans = idev->nd_params ? neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME) : 1000;
        if (retrans < 10) retrans = 10;
        u32 regen_advance = (u32)idev->conf.regen_min_advance +
                            (u32)((long long)idev->conf.regen_max_retry * idev->conf.dad_transmits * retrans / HZ);
        long long max_desync = (long long)idev->conf.temp_prefered_lft - regen_advance;
        if (max_desync > idev->conf.max_desync_factor) max_desync = idev->conf.max_desync_factor;
        if (idev->temp_desync > max_desync)
            idev->temp_desync = max_desync > 0 ? get_random_u32() % (u32)max_desync : 0;
        spin_lock_bh(&pub->lock);
        u32 pub_valid = pub->valid_life, pub_pref = pub->preferred_life;
        spin_unlock_bh(&pub->lock);
        u32 valid = (u32)idev->conf.temp_valid_lft + age;
        if (pub_valid < valid) valid = pub_valid;
        u32 preferred = (u32)idev->conf.temp_prefered_lft + age - idev->temp_desync;
        if (pub_pref < preferred) preferred = pub_pref;
        if (valid < preferred) preferred = valid;
        u32 age2 = (u32)((now - pub->updated + 20) / HZ);
        if (preferred <= regen_advance + age2) {
            preferred = regen_advance + age2 + 1;
            if (preferred > valid || preferred > pub_pref) return -1;
        }
        u32 flags = IFA_F_TEMPORARY | (pub->flags & IFA_F_OPTIMISTIC);
        inet6_address* ift = add_auto_address(idev, &a, pub->plen, flags, valid, preferred, IFAPROT_UNSPEC, can_block);
        if (!ift) {
            printk(KERN_INFO "IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
            continue;
        }
        inet6_addr_hold(pub);
        spin_lock_bh(&ift->lock);
        ift->public_addr = pub;
        ift->created = now;
        ift->updated = pub->updated;
        spin_unlock_bh(&ift->lock);
        dad_begin_address(ift);
        inet6_addr_release(ift);
        return 0;
    }
}

extern "C" void tempaddr_sync(inet6_device* idev, inet6_address* pub, u32 valid, u32 preferred, bool create,
                              unsigned long now) {
    bool first = true;
    spin_lock_bh(&idev->lock);
    inet6_address* ift;
    list_for_each_entry(ift, &idev->temp_addresses, tmp_link) {
        if (ift->public_addr != pub) continue;
        long age = (long)((now - ift->created) / HZ);
        long tv = (long)idev->conf.temp_valid_lft - age;
        long tp = (long)idev->conf.temp_prefered_lft - (long)idev->temp_desync - age;
        u32 v = tv > 0 ? (u32)tv : 0, p = tp > 0 ? (u32)tp : 0;
        if (valid < v) v = valid;
        if (preferred < p) p = preferred;
        spin_lock(&ift->lock);
        ift->valid_life = v;
        ift->preferred_life = p;
        ift->updated = now;
        if (p) ift->flags &= ~IFA_F_DEPRECATED;
        if (first && preferred) ift->regen_tries = 0;
        bool tentative = ift->flags & IFA_F_TENTATIVE;
        spin_unlock(&ift->lock);
        first = false;
        if (!tentative) {
            inet6_addr_hold(ift);
            spin_unlock_bh(&idev->lock);
            inet6_addr_announce(0, ift);
            inet6_addr_release(ift);
            spin_lock_bh(&idev->lock);
        }
    }
    bool empty = list_empty(&idev->temp_addresses);
    spin_unlock_bh(&idev->lock);
    if (idev->conf.use_tempaddr > 0 && (create || (empty && (valid || preferred)))) ipv6_create_tempaddr(pub, false);
}

extern "C" void tempaddr_drop_all(inet6_device* idev, inet6_address* pub) {
    for (;;) {
        inet6_address* victim = nullptr;
        spin_lock_bh(&idev->lock);
        inet6_address* ift;
        list_for_each_entry(ift, &idev->temp_addresses, tmp_link) {
            if (ift->public_addr == pub && ift->dad_state != DAD_DEAD) {
                victim = ift;
                inet6_addr_hold(victim);
                break;
            }
        }
        spin_unlock_bh(&idev->lock);
        if (!victim) return;
        inet6_addr_remove(victim);
    }
}

// ---- prefixes from router advertisements ----

namespace {

void inet6_prefix_notify(inet6_device* idev, const u8* pinfo) {
    net* ns = dev_net(idev->dev);
    skbuff* skb = nlmsg_new(60, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        nlmsghdr* nlh = nlmsg_put(skb, 0, 0, RTM_NEWPREFIX, 12, 0);
        if (nlh) {
            u8* body = (u8*)nlmsg_data(nlh);
            memset(body, 0, 12);
            body[0] = 10;
            s32 ifindex = idev->dev->ifindex;
            memcpy(body + 4, &ifindex, 4);
            body[8] = pinfo[0];
            body[9] = pinfo[2];
            body[10] = pinfo[3];
            u32 ci[2] = {get_unaligned_be32(pinfo + 8), get_unaligned_be32(pinfo + 4)};
            if (!nla_put(skb, 1, 16, pinfo + 16) && !nla_put(skb, 2, 8, ci)) {
                nlmsg_end(skb, nlh);
                rtnl_send_notification(skb, ns, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
                return;
            }
            nlmsg_cancel(skb, nlh);
        }
        kfree_skb(skb);
    }
    rtnl_mark_group_error(ns, RTNLGRP_IPV6_PREFIX, err);
}

// The address of a prefix: added when new, its lifetimes renewed (with
// the two-hour rule) when known; its temporary addresses follow.
int addrconf_slaac_address(inet6_device* idev, const in6_addr* a, unsigned plen, u32 flags, u32 valid,
                           u32 preferred, bool via_token) {
    net_device* dev = idev->dev;
    net* ns = dev_net(dev);
    bool created = false;
    inet6_address* ifp = inet6_addr_lookup(ns, a, dev, 1);
    if (!ifp && valid) {
        int max = idev->conf.max_addresses;
        if (max && inet6_addr_count(idev) >= max) return 0;
        ifp = add_auto_address(idev, a, plen, flags, valid, preferred, IFAPROT_KERNEL_RA, false);
        if (!ifp) return -1;
        spin_lock_bh(&ifp->lock);
        ifp->flags |= IFA_F_MANAGETEMPADDR;
        ifp->created = jiffies;
        ifp->via_token = via_token;
        spin_unlock_bh(&ifp->lock);
        dad_begin_address(ifp);
        created = true;
    }
    if (!ifp) return 0;
    unsigned long now = jiffies;
    if (!created) {
        spin_lock_bh(&ifp->lock);
        u32 elapsed = (u32)((now - ifp->updated) / HZ);
        u32 stored = ifp->valid_life == INFINITY_LIFE_TIME ? INFINITY_LIFE_TIME
                     : ifp->valid_life > elapsed           ? ifp->valid_life - elapsed
                                                           : 0;
        bool tentative = ifp->flags & IFA_F_TENTATIVE;
        bool update = stored != 0;
        if (update) {
            if (!idev->conf.ra_honor_pio_life) {
                u32 floor = stored < 7200 ? stored : 7200;
                if (valid < floor) valid = floor;
            }
            ifp->valid_life = valid;
            ifp->preferred_life = preferred;
            ifp->updated = now;
            ifp->flags &= ~IFA_F_DEPRECATED;
        }
        spin_unlock_bh(&ifp->lock);
        if (update && !tentative) inet6_addr_announce(0, ifp);
    }
    tempaddr_sync(idev, ifp, valid, preferred, created, now);
    inet6_addr_release(ifp);
    addrconf_lifetime_check_now(ns);
    return 0;
}

}  // namespace

extern "C" void addrconf_prefix_option(net_device* dev, u8* opt, int len, bool sllao) {
    if (len < 32) return;
    const u8* p = opt;
    unsigned plen = p[2];
    u8 flags = p[3];
    u32 valid = get_unaligned_be32(p + 4), preferred = get_unaligned_be32(p + 8);
    in6_addr prefix;
    memcpy(prefix.s6_addr, p + 16, 16);
    u32 type = ipv6_addr_type(&prefix);
    if (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) return;
    if (preferred > valid) {
        if (net_ratelimit()) printk(KERN_WARNING "IPv6: addrconf: prefix option has invalid lifetime\n");
        return;
    }
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return;
    if (valid && valid < (u32)idev->conf.accept_ra_min_lft) return;
    if (flags & PIO_ONLINK) {
        unsigned long lifetime = 0;
        bool infinite = valid == INFINITY_LIFE_TIME;
        if (!infinite) lifetime = (unsigned long)(valid < 2147483u ? valid : 2147483u) * HZ;
        in6_addr masked = {};
        for (unsigned i = 0; i < plen && i < 128; i++)
            if (prefix.s6_addr[i / 8] & (0x80 >> (i % 8))) masked.s6_addr[i / 8] |= (u8)(0x80 >> (i % 8));
        fib6_route* rt = addrconf_prefix_route_lookup(dev, &masked, (int)plen, RTF_ADDRCONF | RTF_PREFIX_RT,
                                                      RTF_DEFAULT | RTF_GATEWAY);
        if (rt) {
            if (!valid) {
                fib6_route_delete(dev_net(dev), rt, false);
            } else {
                if (infinite) {
                    rt->flags &= ~RTF_EXPIRES;
                    rt->expires = 0;
                    fib6_gc_list_remove(rt);
                } else {
                    rt->expires = jiffies + lifetime;
                    rt->flags |= RTF_EXPIRES;
                    fib6_gc_list_add(rt);
                }
                fib6_route_release(rt);
            }
        } else if (valid) {
            addrconf_add_prefix_route(&masked, (int)plen, 256, dev, infinite ? 0 : lifetime,
                                      RTF_ADDRCONF | RTF_PREFIX_RT | (infinite ? 0 : RTF_EXPIRES), GFP_ATOMIC);
        }
    }
    if ((flags & PIO_AUTONOMOUS) && idev->conf.autoconf) {
        if (idev->conf.ra_honor_pio_pflag && (flags & PIO_PFLAG)) goto notify;
        if (plen != 64) goto notify;
        {
            in6_addr a = {};
            memcpy(a.s6_addr, prefix.s6_addr, 8);
            u32 aflags = 0;
            bool via_token = false, made = false;
            static const u8 zero8[8] = {};
            spin_lock_bh(&idev->lock);
            bool token = memcmp(idev->iid_token.s6_addr + 8, zero8, 8) != 0;
            if (token) memcpy(a.s6_addr + 8, idev->iid_token.s6_addr + 8, 8);
            spin_unlock_bh(&idev->lock);
            if (token) {
                via_token = made = true;
            } else if ((idev->conf.addr_gen_mode == 2 || idev->conf.addr_gen_mode == 3) && !ipv6_iid_stable(&a, 0, idev)) {
                aflags |= IFA_F_STABLE_PRIVACY;
                made = true;
            } else if (!ipv6_iid_from_hwaddr(a.s6_addr + 8, dev)) {
                made = true;
            } else {
                spin_lock_bh(&idev->lock);
                inet6_address* ifp;
                list_for_each_entry_reverse(ifp, &idev->addresses, if_link) {
                    if (ifp->scope == IFA_LINK && !(ifp->flags & IFA_F_TENTATIVE)) {
                        memcpy(a.s6_addr + 8, ifp->address.s6_addr + 8, 8);
                        made = true;
                        break;
                    }
                }
                spin_unlock_bh(&idev->lock);
            }
            if (made) addrconf_slaac_address(idev, &a, plen, aflags, valid, preferred, via_token);
        }
    }
notify:
    (void)sllao;
    inet6_prefix_notify(idev, opt);
}

// ---- router solicitations ----

extern "C" void addrconf_rs_retry(wheel_timer* t) {
    inet6_device* idev = container_of(t, inet6_device, rs_retry_timer);
    net_device* dev = idev->dev;
    bool accept = idev->conf.forwarding ? idev->conf.accept_ra == 2 : idev->conf.accept_ra != 0;
    if (idev->dying || !(idev->link_flags & IF6_READY) || !accept || (idev->link_flags & IF6_RA_SEEN)) {
        inet6_dev_release(idev);
        return;
    }
    spin_lock(&idev->lock);
    int count = idev->rs_count++;
    bool more = idev->conf.router_solicitations < 0 || count < idev->conf.router_solicitations;
    spin_unlock(&idev->lock);
    if (more) {
        in6_addr src;
        if (ipv6_usable_linklocal(dev, &src, IFA_F_TENTATIVE)) {
            inet6_dev_release(idev);
            return;
        }
        static const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
        ndisc_router_solicit_send(dev, &src, &all_routers);
        long long backoff = (long long)idev->rs_backoff * (1900000 + __get_random_u32_below(200001)) / 1000000;
        if (backoff > idev->conf.router_solicitation_max_interval)
            backoff = (long long)idev->conf.router_solicitation_max_interval *
                      (900000 + __get_random_u32_below(200001)) / 1000000;
        idev->rs_backoff = (s32)backoff;
        bool last = idev->conf.router_solicitations >= 0 && idev->rs_count >= idev->conf.router_solicitations;
        unsigned long delay = last ? (unsigned long)idev->conf.router_solicitation_delay : (unsigned long)backoff;
        if (!mod_timer(&idev->rs_retry_timer, jiffies + delay)) return;  // keeps this reference
    }
    inet6_dev_release(idev);
}
