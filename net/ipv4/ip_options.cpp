// IPv4 header options: parsing and checking (of received packets and of
// sockets' requests), writing into outgoing headers, echoing for replies,
// thinning for later fragments, restoring for users, received source
// routes and the rewriting of forwarded packets' options.
#include <orvex/capability.h>
#include <orvex/checksum.h>
#include <orvex/icmp.h>
#include <orvex/if_packet.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/ip.h>
#include <orvex/ip_fib.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

// Option type bytes. END and NOOP stand alone as single bytes; the other types carry their total
// length in the next byte, which is why the walks over options handle those two before they read a
// length.
constexpr u8 IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_RR = 7, IPOPT_TS = 68, IPOPT_LSRR = 131, IPOPT_SSRR = 137,
             IPOPT_RA = 148, IPOPT_CIPSO = 134;
// Values of the low four bits of a timestamp option's fourth byte. The high four bits count the
// hosts that found the option full.
constexpr u8 IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3;
// Bit of the type byte that marks options to be repeated in later fragments: 131, 137, 148 and 134
// have it set, 7 and 68 do not.
constexpr u8 IPOPT_COPY = 0x80;

// The option bytes of a socket's request follow its compiled record.
u8* opt_bytes(ip_opts* opt) { return (u8*)(opt + 1); }

// memcpy is used because an address inside an option can start at any byte, where a direct u32
// access could be misaligned.
void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
u32 get32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// The right is judged in the user namespace that owns ns, so CAP_NET_RAW held there is enough.
bool raw_capable(net* ns) { return ns_capable(ns->owner_ns, CAP_NET_RAW); }

}  // namespace

// Walks optlen bytes of options and records in opt where each known one starts. With skb it reads
// a received header and fills in addresses and times at once; without skb it reads a socket's
// request behind opt and only reserves those slots for ip_options_write. opt must come in zeroed
// apart from optlen, since a nonzero offset counts as a duplicate. Returns 0 or -EINVAL, with the
// place of the error in *info.
extern "C" int ip_options_parse(net* ns, ip_opts* opt, skbuff* skb, u32* info) {
    u8* pp_ptr = nullptr;
    u8* optptr;
    u8* iph;
    rtable* rt = skb ? skb_rtable(skb) : nullptr;
    if (skb) {
        iph = skb_network_header(skb);
        optptr = iph + sizeof(iphdr);
    } else {
        optptr = opt_bytes(opt);
        // There is no header before a stored request, so iph is a made-up base 20 bytes earlier.
        // Offsets then mean the same in both cases: the first option is at 20.
        iph = optptr - sizeof(iphdr);
    }
    int l = opt->optlen;
    for (; l > 0;) {
        switch (*optptr) {
        case IPOPT_END:
            // Bytes after END are cleared. In a received header that alters checksummed data, so
            // is_changed asks for a new checksum later.
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr) {
                    *optptr = IPOPT_END;
                    opt->is_changed = 1;
                }
            }
            goto eol;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        // A type byte needs a length byte after it, so one leftover byte is an error.
        if (l < 2) {
            pp_ptr = optptr;
            goto error;
        }
        int optlen = optptr[1];
        // A length below 2 would stop the walk from advancing over its own two bytes, and one
        // above l would run past the options.
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // A second source route is refused, whether strict or loose, because opt has room for
            // one offset only.
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                // A request must start unused (pointer 4) and hold whole addresses, at least one:
                // lengths 7, 11, 15 and so on.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                // The first hop becomes the packet's destination, so it moves to faddr and the
                // rest shift down. With length 11 and hops A, B, faddr is A and B moves to index
                // 3; the freed last slot gets the final destination in ip_options_write.
                opt->faddr = get32(&optptr[3]);
                if (optlen > 7) memmove(&optptr[3], &optptr[7], (size_t)(optlen - 7));
            }
            opt->is_strictroute = optptr[0] == IPOPT_SSRR;
            // Offsets count from the IP header, so a present option has at least 20 and 0 can mean
            // absent.
            opt->srr = (u8)(optptr - iph);
            break;
        case IPOPT_RR:
            if (opt->rr) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // The pointer is 1-based, so a value above optlen means the list is full. That is
            // legal: the option is recorded but nothing is added.
            if (optptr[2] <= optlen) {
                // A whole 4-byte slot must remain. With length 7, pointer 4 passes (4 + 3 = 7) and
                // pointer 5 fails.
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                // Without a route no address can be chosen yet, but the slot is still reserved
                // below.
                if (rt) {
                    u32 a = fib_reply_source(skb);
                    put32(&optptr[optptr[2] - 1], a);
                    opt->is_changed = 1;
                }
                // The pointer moves past the slot even when it is still empty. Code that fills it
                // later therefore looks back: pointer 8 minus 5 is index 3, the start of the slot.
                optptr[2] = (u8)(optptr[2] + 4);
                opt->rr_needaddr = 1;
            }
            opt->rr = (u8)(optptr - iph);
            break;
        case IPOPT_TS:
            if (opt->ts) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                u8* timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb) timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] = (u8)(optptr[2] + 4);
                    break;
                case IPOPT_TS_TSANDADDR:
                    // Address and time need 8 bytes together. Length 12 with pointer 5 just fits:
                    // address at index 4, time at index 8, and the pointer becomes 13.
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        put32(&optptr[optptr[2] - 1], fib_reply_source(skb));
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    optptr[2] = (u8)(optptr[2] + 8);
                    break;
                case IPOPT_TS_PRESPEC:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    {
                        u32 addr = get32(&optptr[optptr[2] - 1]);
                        // The next listed address belongs to another host, so this break leaves
                        // the whole switch: no time is written, no flag is set and the pointer
                        // stays for that host.
                        if (inet_table_addr_type(ns, addr, 0) == RTN_UNICAST) break;
                        if (skb) timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needtime = 1;
                    optptr[2] = (u8)(optptr[2] + 8);
                    break;
                default:
                    // Unknown timestamp modes are tolerated in received packets, but a socket
                    // needs raw rights to send them.
                    if (!skb && !raw_capable(ns)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    u32 midtime = inet_ms_since_midnight();
                    memcpy(timeptr, &midtime, 4);
                    opt->is_changed = 1;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                // With no room left, the four-bit counter of skipped hosts goes up instead. At 15
                // it cannot grow, and the packet is refused. The prespecified mode does not count.
                unsigned overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = (u8)((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            opt->ts = (u8)(optptr - iph);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Only a zero value is recorded as a router alert; other values pass without effect.
            if (optptr[2] == 0 && optptr[3] == 0) opt->router_alert = (u8)(optptr - iph);
            break;
        case IPOPT_CIPSO:
            if ((!skb && !raw_capable(ns)) || opt->cipso) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 8) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // The four bytes after the length must not all be zero.
            if (!get32(&optptr[2])) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // Tags start at index 6, each with a type byte and then a length byte that covers the
            // whole tag.
            for (int t = 6; t < optlen;) {
                // Refuses a tag with no room for its length byte, one of length 0, on which this
                // loop would never advance, and one that runs past the option.
                if (t == optlen - 1 || optptr[t + 1] == 0 || t + optptr[t + 1] > optlen) {
                    pp_ptr = optptr + t;
                    goto error;
                }
                t += optptr[t + 1];
            }
            opt->cipso = (u8)(optptr - iph);
            break;
        default:
            if (!skb && !raw_capable(ns)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }
eol:
    if (!pp_ptr) return 0;
error:
    // The offset of the bad byte goes in the top byte, the form icmp_send gets for a parameter
    // problem. A bad pointer in a record route that comes first gives 22 << 24.
    if (info) *info = (u32)(pp_ptr - iph) << 24;
    return -EINVAL;
}

// A received packet's sender is told about the bad byte; for a socket's request only the error
// code is returned. skb is not freed here.
extern "C" int ip_options_check(net* ns, ip_opts* opt, skbuff* skb) {
    u32 info = 0;
    int ret = ip_options_parse(ns, opt, skb, &info);
    if (ret < 0 && skb) icmp_send(skb, ICMP_PARAMETERPROB, 0, info);
    return ret;
}

// Puts a parsed request into an outgoing header and fills the slots that ip_options_parse
// reserved. The caller must already have made room for optlen bytes after the basic header. daddr
// is the final destination, not the first hop of a source route.
extern "C" void ip_options_write(skbuff* skb, const ip_opts* opt, u32 daddr, rtable* rt) {
    u8* iph = skb_network_header(skb);
    memcpy(&IPCB(skb)->opt, opt, sizeof(ip_opts));
    memcpy(iph + sizeof(iphdr), opt_bytes((ip_opts*)opt), opt->optlen);
    // From here on the packet's own copy of the record is used, so the socket's shared one stays
    // unchanged.
    ip_opts* o = &IPCB(skb)->opt;
    // The final destination goes in the last slot of the source route, which parsing left free.
    // With length 11 that is index 7.
    if (o->srr) put32(iph + o->srr + iph[o->srr + 1] - 4, daddr);
    if (o->rr_needaddr) ip_route_source_for_options(iph + o->rr + iph[o->rr + 2] - 5, skb, rt);
    // The pointer is already past address and time: 13 minus 9 is index 4, the address. The time
    // is written at 13 minus 5, index 8.
    if (o->ts_needaddr) ip_route_source_for_options(iph + o->ts + iph[o->ts + 2] - 9, skb, rt);
    if (o->ts_needtime) {
        u32 midtime = inet_ms_since_midnight();
        memcpy(iph + o->ts + iph[o->ts + 2] - 5, &midtime, 4);
    }
}

// Builds in dopt the options for a reply to skb, whose header sopt must describe. The bytes are
// laid out behind dopt, where the caller needs up to 40 bytes of room. Unlike a parsed request,
// the result has its slots reserved and its route reversed already, so it can go straight to
// ip_options_write. After -EINVAL dopt is only partly built.
extern "C" int ip_options_echo_build(net* ns, ip_opts* dopt, skbuff* skb, const ip_opts* sopt) {
    memset(dopt, 0, sizeof(ip_opts));
    if (sopt->optlen == 0) return 0;
    const u8* sptr = skb_network_header(skb);
    u8* dptr = opt_bytes(dopt);
    if (sopt->rr) {
        int optlen = sptr[sopt->rr + 1];
        int soffset = sptr[sopt->rr + 2];
        dopt->rr = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr, (size_t)optlen);
        // The reply records this host too when a slot is free. With length 11 and pointer 8, the
        // pointer becomes 12 and ip_options_write fills index 7.
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen) return -EINVAL;
            dptr[2] = (u8)(soffset + 4);
            dopt->rr_needaddr = 1;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        int optlen = sptr[sopt->ts + 1];
        int soffset = sptr[sopt->ts + 2];
        dopt->ts = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts, (size_t)optlen);
        if (soffset <= optlen) {
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen) return -EINVAL;
                dopt->ts_needaddr = 1;
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen) return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else {
                    // In prespecified mode a time is added only if the next listed address is not
                    // another host's. The flag is decided anew, as the received one was about the
                    // entry before.
                    dopt->ts_needtime = 0;
                    if (soffset + 7 <= optlen) {
                        u32 addr = get32(dptr + soffset - 1);
                        if (inet_table_addr_type(ns, addr, 0) != RTN_UNICAST) {
                            dopt->ts_needtime = 1;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = (u8)soffset;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        const u8* start = sptr + sopt->srr;
        int optlen = start[1];
        int soffset = start[2];
        // An exhausted route is treated as if its pointer stood just past the end, so stepping
        // back 4 lands on the last visited hop.
        if (soffset > optlen) soffset = optlen + 1;
        soffset -= 4;
        int doffset = 0;
        u32 faddr = 0;
        // Reverses the visited hops. With length 11, pointer 12 and hops A, B: B becomes faddr,
        // the reply's first hop, A is copied to index 3, and doffset ends at 8. If nothing was
        // visited, no route is made.
        if (soffset > 3) {
            memcpy(&faddr, &start[soffset - 1], 4);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // A route through the sender itself loses that hop.
            if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0) doffset -= 4;
        }
        // doffset counts the hops without faddr, plus the final slot that ip_options_write fills.
        // In the example the option is 11 bytes long, or 7 if A is the sender itself. At 0 the
        // reply goes directly and no option is added.
        if (doffset > 3) {
            dopt->faddr = faddr;
            dptr[0] = start[0];
            dptr[1] = (u8)(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = (u8)(dopt->optlen + sizeof(iphdr));
            dopt->optlen = (u8)(dopt->optlen + doffset + 3);
            dopt->is_strictroute = sopt->is_strictroute;
        }
    }
    if (sopt->cipso) {
        int optlen = sptr[sopt->cipso + 1];
        dopt->cipso = (u8)(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->cipso, (size_t)optlen);
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    // The header length counts 4-byte words, so the options are padded to a multiple of four.
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

// Blanks the options that belong only in the first fragment. They become NOOPs of the same total
// length, so the header size and the offsets of the remaining options stay valid. The bytes
// change, so callers must recompute the checksum before sending a header thinned here.
extern "C" void ip_options_thin_for_fragments(skbuff* skb) {
    u8* optptr = skb_network_header(skb) + sizeof(iphdr);
    ip_opts* opt = &IPCB(skb)->opt;
    int l = opt->optlen;
    while (l > 0) {
        if (*optptr == IPOPT_END) break;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l) return;
        if (!(*optptr & IPOPT_COPY)) memset(optptr, IPOPT_NOOP, (size_t)optlen);
        l -= optlen;
        optptr += optlen;
    }
    // The slots these fields pointed to are now NOOPs, and a later fill would write an address or
    // time over them.
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

// Undoes what parsing did to a stored request, so that the user gets back the bytes that were set.
// It works in place, so it must run once on a copy, not on a record still used for sending.
extern "C" void ip_options_restore(ip_opts* opt) {
    // A stored request sits behind its record; a received one is relative
    // to its header, which starts 20 bytes before the same bytes.
    u8* iph = opt_bytes(opt) - sizeof(iphdr);
    if (opt->srr) {
        u8* optptr = iph + opt->srr;
        // Makes room at the front and puts the first hop back. With length 11 one address moves
        // from index 3 to 7; with length 7 nothing moves.
        memmove(optptr + 7, optptr + 3, (size_t)(optptr[1] - 7));
        memcpy(optptr + 3, &opt->faddr, 4);
    }
    if (opt->rr_needaddr) {
        u8* optptr = iph + opt->rr;
        optptr[2] = (u8)(optptr[2] - 4);
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts) {
        u8* optptr = iph + opt->ts;
        // Time is undone before the address, the reverse of how the pointer advanced. In address
        // mode 13 goes to 9 and then 5, clearing both slots.
        if (opt->ts_needtime) {
            optptr[2] = (u8)(optptr[2] - 4);
            memset(&optptr[optptr[2] - 1], 0, 4);
            // The prespecified address came from the user, so the pointer steps back over it but
            // its bytes stay.
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC) optptr[2] = (u8)(optptr[2] - 4);
        }
        if (opt->ts_needaddr) {
            optptr[2] = (u8)(optptr[2] - 4);
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}

// Follows a received source route once the packet has reached the address it was sent to. Hops
// that are also this host are consumed here; the first foreign one is left in opt for
// ip_forward_options. The packet must have a source route, as opt->srr is used unchecked. On
// failure skb still belongs to the caller.
extern "C" int ip_options_source_route_input(skbuff* skb, net_device* dev) {
    ip_opts* opt = &IPCB(skb)->opt;
    rtable* rt = skb_rtable(skb);
    if (!rt) return 0;
    if (skb->pkttype != PACKET_HOST) return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        // The packet is only passing through. A loose route allows that, but a strict one should
        // have named this host, so the sender is pointed to byte 16, the destination address.
        if (!opt->is_strictroute) return 0;
        icmp_send(skb, ICMP_PARAMETERPROB, 0, 16u << 24);
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL) return -EINVAL;
    iphdr* iph = ip_hdr(skb);
    u8* optptr = skb_network_header(skb) + opt->srr;
    for (int srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, (u32)(opt->srr + 2) << 24);
            return -EINVAL;
        }
        u32 nexthop = get32(&optptr[srrptr - 1]);
        // The old route is set aside so that the lookup can install another. It is put back on
        // failure and released on success, unless it was held without a reference.
        unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        int err = ip_route_input_packet(skb, nexthop, iph->saddr, iph->tos, dev);
        rtable* rt2 = skb_rtable(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->dst_ref = orefdst;
            return -EINVAL;
        }
        if (orefdst && !(orefdst & SKB_DST_NOREF)) dst_release((dst_record*)orefdst);
        // The foreign hop is only noted. The header keeps its destination until ip_forward_options
        // swaps the addresses.
        if (rt2->rt_type != RTN_LOCAL) {
            opt->srr_is_hit = 1;
            opt->nexthop = nexthop;
            opt->is_changed = 1;
            break;
        }
        // This hop is local too, so it becomes the destination and the next one is tried. The
        // option's pointer is not moved here.
        memcpy(&iph->daddr, &optptr[srrptr - 1], 4);
        opt->is_changed = 1;
    }
    return 0;
}

// Completes the options once the outgoing route is known, replacing the addresses that parsing
// wrote with the one used on the way out.
extern "C" void ip_forward_options(skbuff* skb) {
    ip_opts* opt = &IPCB(skb)->opt;
    rtable* rt = skb_rtable(skb);
    u8* raw = skb_network_header(skb);
    if (opt->rr_needaddr) {
        u8* optptr = raw + opt->rr;
        ip_route_source_for_options(&optptr[optptr[2] - 5], skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        u8* optptr = raw + opt->srr;
        int srrptr, srrspace;
        // Searches for the noted hop from the old pointer, since local hops may have been passed.
        // With pointer 4 and hops A (local), B, it stops at 8; B becomes the destination, this
        // host's address takes its slot, and the pointer becomes 12.
        for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace) break;
            if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0) break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            ip_route_source_for_options(&optptr[srrptr - 1], skb, rt);
            optptr[2] = (u8)(srrptr + 4);
        } else if (net_ratelimit()) {
            pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt->ts_needaddr) {
            optptr = raw + opt->ts;
            ip_route_source_for_options(&optptr[optptr[2] - 9], skb, rt);
            opt->is_changed = 1;
        }
    }
    // One checksum at the end covers these edits and the earlier ones by parsing and source
    // routing, which share the flag.
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}

// Returns a zeroed record, as ip_options_parse needs, with room for the padding: 5 option bytes
// get 8. Only the inner ip_opts is handed out, so it must be released by the functions below and
// not by kfree directly.
ip_opts* ip_opts_stored_alloc(int optlen, gfp_t gfp) {
    auto* st = (ip_opts_stored*)kzalloc(sizeof(ip_opts_stored) + (size_t)((optlen + 3) & ~3), gfp);
    return st ? &st->opt : nullptr;
}

void ip_opts_stored_free(ip_opts* opt) {
    if (opt) kfree(container_of(opt, ip_opts_stored, opt));
}

namespace {
void stored_free_rcu(rcu_head* h) { kfree(container_of(h, ip_opts_stored, rcu)); }
}  // namespace

// For a record that readers may still hold under RCU: the memory goes only after a grace period.
// ip_opts_stored_free releases it at once.
void ip_opts_stored_free_rcu(ip_opts* opt) {
    if (opt) call_rcu(&container_of(opt, ip_opts_stored, opt)->rcu, stored_free_rcu);
}

namespace {
// The options just copied into opt: padded, parsed and put in *optp.
int ip_options_install(net* ns, ip_opts** optp, ip_opts* opt, int optlen) {
    while (optlen & 3) opt_bytes(opt)[optlen++] = IPOPT_END;
    opt->optlen = (u8)optlen;
    // An empty request skips parsing and installs a record of length 0. On failure the new record
    // is freed here and *optp keeps the old one, so a bad request changes nothing.
    if (optlen && ip_options_parse(ns, opt, nullptr, nullptr)) {
        ip_opts_stored_free(opt);
        return -EINVAL;
    }
    // The old record is freed at once, so no reader may still be using it.
    ip_opts_stored_free(*optp);
    *optp = opt;
    return 0;
}
}  // namespace

extern "C" int ip_options_from_buffer(net* ns, ip_opts** optp, const void* data, int optlen) {
    // An IPv4 header has at most 60 bytes, which leaves 40 for options.
    if (optlen < 0 || optlen > 40) return -EINVAL;
    ip_opts* opt = ip_opts_stored_alloc(optlen, GFP_KERNEL);
    if (!opt) return -ENOMEM;
    memcpy(opt_bytes(opt), data, (size_t)optlen);
    return ip_options_install(ns, optp, opt, optlen);
}

// Like ip_options_from_buffer, but the copy from user memory can fail, and the new record is then
// freed before it was parsed or installed.
extern "C" int ip_options_from_user(net* ns, ip_opts** optp, user_ptr<const void> data, int optlen) {
    if (optlen < 0 || optlen > 40) return -EINVAL;
    ip_opts* opt = ip_opts_stored_alloc(optlen, GFP_KERNEL);
    if (!opt) return -ENOMEM;
    if (optlen && copy_from_user(opt_bytes(opt), data, (size_t)optlen)) {
        ip_opts_stored_free(opt);
        return -EFAULT;
    }
    return ip_options_install(ns, optp, opt, optlen);
}

// The setting for all devices and the one of this device must both allow it. A device without IPv4
// state refuses. The caller must be in an RCU read section for the device lookup.
extern "C" bool ip_source_route_accepted(net* ns, net_device* dev) {
    in_device* in = __in_dev_get_rcu(dev);
    return ns->ipv4.devconf_all && ns->ipv4.devconf_all->data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] && in &&
           in_devconf(in, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE);
}
