// Netlink attributes: validating parser, policy ranges, readers and the
// builders that append attributes to a socket buffer.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/nlattr.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// Depth starts at 0, so ten levels are parsed and an eleventh is refused. This bounds the
// recursion even when a policy's nested_policy leads back to itself.
constexpr unsigned MAX_POLICY_RECURSION_DEPTH = 10;

// Exact and minimum payload lengths by data type (0 = none).
constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
    [NLA_U8] = 1, [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8, [NLA_S8] = 1,
    [NLA_S16] = 2, [NLA_S32] = 4, [NLA_S64] = 8, [NLA_BE16] = 2, [NLA_BE32] = 4,
};
// Used when a policy entry gives no len of its own. NLA_MSECS has a minimum here but no exact
// length, so a longer payload passes without the length warning.
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    [NLA_U8] = 1, [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8, [NLA_MSECS] = 8, [NLA_NESTED] = NLA_HDRLEN,
    [NLA_S8] = 1, [NLA_S16] = 2, [NLA_S32] = 4, [NLA_S64] = 8, [NLA_BE16] = 2, [NLA_BE32] = 4,
};

const char* current_comm() { return get_current()->comm; }

// Reads value from the first four payload bytes and selector from the next four, so the caller
// must have checked for a length of 8. Both must stay inside the mask, and value may set only bits
// that selector picks: with mask 0x3, value 0x1 with selector 0x3 passes, while value 0x2 with
// selector 0x1 fails. A zero mask refuses everything.
int validate_nla_bitfield32(const nlattr* nla, u32 valid_flags_mask) {
    u32 value, selector;
    memcpy(&value, nla_data(nla), 4);
    memcpy(&selector, (const u8*)nla_data(nla) + 4, 4);
    if (!valid_flags_mask) return -EINVAL;
    if (selector & ~valid_flags_mask) return -EINVAL;
    if (value & ~valid_flags_mask) return -EINVAL;
    if (value & ~selector) return -EINVAL;
    return 0;
}

int validate_nla(const nlattr* nla, int maxtype, const nla_policy_entry* policy, unsigned int validate,
                 netlink_ext_ack* extack, unsigned int depth);

// The type of an array entry is ignored; its payload is a run of attributes checked against the
// one shared policy. Empty entries pass. The null tb means contents are checked but not collected.
int nla_validate_array(const nlattr* head, int len, int maxtype, const nla_policy_entry* policy,
                       netlink_ext_ack* extack, unsigned int validate, unsigned int depth) {
    const nlattr* entry;
    int rem;
    nla_for_each_attr(entry, head, len, rem) {
        if (nla_len(entry) == 0) continue;
        if (nla_len(entry) < NLA_HDRLEN) {
            NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
            return -ERANGE;
        }
        int ret = __nla_validate_parse((const nlattr*)nla_data(entry), nla_len(entry), maxtype, policy, validate,
                                       extack, nullptr, depth + 1);
        if (ret < 0) return ret;
    }
    return 0;
}

// NLA_BINARY is listed because its length, which is unsigned, is what gets range checked.
bool is_unsigned(u8 type) {
    switch (type) {
    case NLA_U8: case NLA_U16: case NLA_U32: case NLA_U64: case NLA_MSECS: case NLA_BINARY:
    case NLA_BE16: case NLA_BE32: case NLA_UINT:
        return true;
    default:
        return false;
    }
}

bool is_signed(u8 type) {
    return type == NLA_S8 || type == NLA_S16 || type == NLA_S32 || type == NLA_S64 || type == NLA_SINT;
}

// The number of bytes read follows from the type, so the payload length must have been checked
// first. memcpy puts no alignment demand on the payload.
u64 read_unsigned(const nlattr* nla, u8 type) {
    const u8* p = (const u8*)nla_data(nla);
    u8 v8;
    u16 v16;
    u32 v32;
    u64 v64;
    switch (type) {
    case NLA_U8:
        memcpy(&v8, p, 1);
        return v8;
    case NLA_U16:
    case NLA_BE16:
        memcpy(&v16, p, 2);
        return v16;
    case NLA_U32:
    case NLA_BE32:
        memcpy(&v32, p, 4);
        return v32;
    case NLA_UINT:
        if (nla_len(nla) == 4) {
            memcpy(&v32, p, 4);
            return v32;
        }
        // validate_nla admits only lengths 4 and 8 for NLA_UINT, so a payload that gets here has 8
        // bytes.
        [[fallthrough]];
    default:
        memcpy(&v64, p, 8);
        return v64;
    }
}

s64 read_signed(const nlattr* nla, u8 type) {
    const u8* p = (const u8*)nla_data(nla);
    s8 v8;
    s16 v16;
    s32 v32;
    s64 v64;
    switch (type) {
    case NLA_S8:
        memcpy(&v8, p, 1);
        // Returning the signed narrow variable sign-extends it: a payload byte of 0xff yields -1,
        // not 255.
        return v8;
    case NLA_S16:
        memcpy(&v16, p, 2);
        return v16;
    case NLA_S32:
        memcpy(&v32, p, 4);
        return v32;
    case NLA_SINT:
        if (nla_len(nla) == 4) {
            memcpy(&v32, p, 4);
            return v32;
        }
        [[fallthrough]];
    default:
        memcpy(&v64, p, 8);
        return v64;
    }
}

int nla_validate_range_unsigned(const nla_policy_entry* pt, const nlattr* nla, netlink_ext_ack* extack,
                                unsigned int validate) {
    netlink_range_validation range;
    u64 value = pt->type == NLA_BINARY ? (u64)nla_len(nla) : read_unsigned(nla, pt->type);
    nla_policy_range_unsigned(pt, &range);

    // Comes before the general range check so that an overlong binary can pass with a warning.
    // With a range of 4 to 8, a length of 10 gives 0, or -EINVAL under strict attribute checks,
    // while a length of 2 falls through to -ERANGE.
    if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY && value > range.max) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (___ratelimit(&rs, "nla_validate_range_unsigned"))
            pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current_comm(), pt->type);
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        return 0;  // too long is only warned about here
    }
    if (value < range.min || value > range.max) {
        bool binary = pt->type == NLA_BINARY;
        NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, binary ? "binary attribute size out of range" : "integer out of range");
        return -ERANGE;
    }
    return 0;
}

int nla_validate_range_signed(const nla_policy_entry* pt, const nlattr* nla, netlink_ext_ack* extack) {
    netlink_range_validation_signed range;
    s64 value = read_signed(nla, pt->type);
    nla_policy_range_signed(pt, &range);
    if (value < range.min || value > range.max) {
        NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

// A range rule on a type in neither list, such as NLA_STRING, warns once and refuses the
// attribute.
int nla_validate_int_range(const nla_policy_entry* pt, const nlattr* nla, netlink_ext_ack* extack,
                           unsigned int validate) {
    if (is_unsigned(pt->type)) return nla_validate_range_unsigned(pt, nla, extack, validate);
    if (is_signed(pt->type)) return nla_validate_range_signed(pt, nla, extack);
    WARN_ON_ONCE(1);
    return -EINVAL;
}

int nla_validate_mask(const nla_policy_entry* pt, const nlattr* nla, netlink_ext_ack* extack) {
    u64 value;
    switch (pt->type) {
    case NLA_U8: case NLA_U16: case NLA_BE16: case NLA_U32: case NLA_BE32: case NLA_U64: case NLA_UINT:
        value = read_unsigned(nla, pt->type);
        break;
    default:
        return -EINVAL;
    }
    // With mask 0x0f, a value of 0x1f leaves 0x10 and is refused.
    if (value & ~(u64)pt->mask) {
        NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
        return -EINVAL;
    }
    return 0;
}

// Checks one attribute in stages: fixed length, nested flag, layout by type, then the policy's
// extra validation. The last stage reads the payload by type, so it must stay behind the length
// checks. Callers must pass only types from 1 to maxtype, as __nla_validate_parse does, because
// the type indexes policy directly.
int validate_nla(const nlattr* nla, int maxtype, const nla_policy_entry* policy, unsigned int validate,
                 netlink_ext_ack* extack, unsigned int depth) {
    // Entry 0 can carry this table-wide setting because the parser never validates an attribute of
    // type 0.
    u16 strict_start_type = policy[0].strict_start_type;
    int type = nla_type(nla);
    const nla_policy_entry* pt = &policy[type];
    int attrlen = nla_len(nla);
    int err = -ERANGE;

    // validate is a by-value copy, so the added flags reach this attribute and whatever is nested
    // in it, but not its siblings. With a strict_start_type of 5, types 1 to 4 keep the caller's
    // flags.
    if (strict_start_type && type >= strict_start_type) validate |= NL_VALIDATE_STRICT;
    BUG_ON(pt->type > NLA_TYPE_MAX);

    // Without strict attribute checks a wrong size is only logged here, and the switch below
    // decides. If the policy sets no len, a 6-byte NLA_U32 then passes and range checks read its
    // first four bytes, while a 3-byte one fails with -ERANGE.
    if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (___ratelimit(&rs, "validate_nla"))
            pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current_comm(), type);
        if (validate & NL_VALIDATE_STRICT_ATTRS) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
    }

    if (validate & NL_VALIDATE_NESTED) {
        if ((pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) && !(nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        if (pt->type != NLA_NESTED && pt->type != NLA_NESTED_ARRAY && pt->type != NLA_UNSPEC &&
            (nla->nla_type & NLA_F_NESTED)) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED not expected");
            return -EINVAL;
        }
    }

    switch (pt->type) {
    case NLA_REJECT:
        // Returns at once because out_err would replace the policy's own message with the generic
        // one.
        if (extack && pt->reject_message) {
            NL_SET_BAD_ATTR(extack, nla);
            extack->_msg = pt->reject_message;
            return -EINVAL;
        }
        err = -EINVAL;
        goto out_err;

    case NLA_FLAG:
        if (attrlen > 0) goto out_err;
        break;

    case NLA_SINT:
    case NLA_UINT:
        if (attrlen != 4 && attrlen != 8) {
            NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        break;

    case NLA_BITFIELD32:
        if (attrlen != 8) goto out_err;
        err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
        if (err) goto out_err;
        break;

    case NLA_NUL_STRING:
        // Limits the NUL search to the longest allowed string plus its terminator. The full length
        // is restored afterwards for the shared string check: with len 4, a payload of "ab", a NUL
        // and five non-zero bytes passes the search but then fails because 8 > 4.
        if (pt->len)
            attrlen = attrlen < pt->len + 1 ? attrlen : pt->len + 1;
        if (attrlen == 0 || !memchr(nla_data(nla), '\0', (size_t)attrlen)) {
            err = -EINVAL;
            goto out_err;
        }
        attrlen = nla_len(nla);
        [[fallthrough]];
    case NLA_STRING:
        if (attrlen < 1) goto out_err;
        if (pt->len) {
            const char* buf = (const char*)nla_data(nla);
            // One trailing NUL does not count toward the limit: with len 4, "abcd" fits with or
            // without its terminator.
            if (buf[attrlen - 1] == '\0') attrlen--;
            if (attrlen > pt->len) goto out_err;
        }
        break;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len) goto out_err;
        break;

    case NLA_NESTED:
        if (attrlen == 0) break;
        if (attrlen < NLA_HDRLEN) goto out_err;
        if (pt->nested_policy) {
            // For nests pt->len is the highest attribute type in nested_policy, not a byte count.
            err = __nla_validate_parse((const nlattr*)nla_data(nla), nla_len(nla), pt->len, pt->nested_policy,
                                       validate, extack, nullptr, depth + 1);
            // Skips out_err so that the message and position recorded for the inner attribute are
            // not overwritten by this outer one.
            if (err < 0) return err;
        }
        break;

    case NLA_NESTED_ARRAY:
        if (attrlen == 0) break;
        if (attrlen < NLA_HDRLEN) goto out_err;
        if (pt->nested_policy) {
            err = nla_validate_array((const nlattr*)nla_data(nla), nla_len(nla), pt->len, pt->nested_policy,
                                     extack, validate, depth);
            if (err < 0) return err;
        }
        break;

    case NLA_UNSPEC:
        // Under this flag an attribute without a declared type is refused. Otherwise len is its
        // minimum size, and a len of 0 admits any payload.
        if (validate & NL_VALIDATE_UNSPEC) {
            NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
            return -EINVAL;
        }
        if (attrlen < pt->len) goto out_err;
        break;

    default:
        // Here len is a minimum that takes the place of the table's, whereas for strings and
        // NLA_BINARY it is a maximum.
        if (pt->len) {
            if (attrlen < pt->len) goto out_err;
        } else if (attrlen < nla_attr_minlen[pt->type]) {
            goto out_err;
        }
    }

    switch (pt->validation_type) {
    case NLA_VALIDATE_NONE:
        break;
    case NLA_VALIDATE_RANGE_PTR:
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
    case NLA_VALIDATE_MIN:
    case NLA_VALIDATE_MAX:
        err = nla_validate_int_range(pt, nla, extack, validate);
        if (err) return err;
        break;
    case NLA_VALIDATE_MASK:
        err = nla_validate_mask(pt, nla, extack);
        if (err) return err;
        break;
    case NLA_VALIDATE_FUNCTION:
        if (pt->validate) {
            err = pt->validate(nla, extack);
            if (err) return err;
        }
        break;
    }
    return 0;

out_err:
    NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
    return err;
}

// Writes the header and zeroes the padding, so stale buffer bytes do not leave with the message;
// the payload is left for the caller to fill. nla_len leaves out the padding: attrlen 5 gives
// nla_len 9, then three zero bytes, 12 in total. The field has 16 bits, so header plus payload
// must not exceed 65535.
void nla_put_header(skbuff* skb, nlattr* nla, int attrtype, int attrlen) {
    nla->nla_type = (u16)attrtype;
    nla->nla_len = (u16)(NLA_HDRLEN + attrlen);
    memset((u8*)nla + nla->nla_len, 0, (size_t)(nla_total_size(attrlen) - nla->nla_len));
}

}  // namespace

// Starts from the full range of the type and narrows it by the validation type: NLA_U8 with
// NLA_VALIDATE_MAX and max 10 yields 0 to 10. An unlisted type warns and returns with range
// unwritten, so a caller must not read it then.
void nla_policy_range_unsigned(const nla_policy_entry* pt, netlink_range_validation* range) {
    switch (pt->type) {
    case NLA_U8:
        range->max = 0xff;
        break;
    case NLA_U16:
    case NLA_BINARY:
    case NLA_BE16:
        range->max = 0xffff;
        break;
    case NLA_U32:
    case NLA_BE32:
        range->max = 0xffffffffu;
        break;
    case NLA_U64:
    case NLA_UINT:
    case NLA_MSECS:
        range->max = ~0ull;
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    range->min = 0;
    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
    case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
        range->min = (u64)(s64)pt->min;
        range->max = (u64)(s64)pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range;
        break;
    case NLA_VALIDATE_MIN:
        range->min = (u64)(s64)pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = (u64)(s64)pt->max;
        break;
    default:
        break;
    }
    // A bound of -1 has become 0xffffffffffffffff by now, which is no sensible unsigned limit.
    // Only the fields the validation type uses are tested, and the range stands even after the
    // warning. NLA_VALIDATE_RANGE_PTR is left out because its bounds come from the separate range
    // struct.
    if (pt->validation_type != NLA_VALIDATE_RANGE_PTR) {
        bool negative = false;
        switch (pt->validation_type) {
        case NLA_VALIDATE_RANGE:
        case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
            negative = pt->min < 0 || pt->max < 0;
            break;
        case NLA_VALIDATE_MIN:
            negative = pt->min < 0;
            break;
        case NLA_VALIDATE_MAX:
            negative = pt->max < 0;
            break;
        default:
            break;
        }
        WARN_ON_ONCE(negative);
    }
}

// Narrows like nla_policy_range_unsigned but keeps negative bounds: NLA_S8 with NLA_VALIDATE_MIN
// and min -5 gives -5 to 127.
void nla_policy_range_signed(const nla_policy_entry* pt, netlink_range_validation_signed* range) {
    switch (pt->type) {
    case NLA_S8:
        range->min = -128;
        range->max = 127;
        break;
    case NLA_S16:
        range->min = -32768;
        range->max = 32767;
        break;
    case NLA_S32:
        // Written as a subtraction because 2147483648 does not fit an int and so cannot simply be
        // negated as one.
        range->min = -2147483647 - 1;
        range->max = 2147483647;
        break;
    case NLA_S64:
    case NLA_SINT:
        range->min = -9223372036854775807ll - 1;
        range->max = 9223372036854775807ll;
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    switch (pt->validation_type) {
    case NLA_VALIDATE_RANGE:
        range->min = pt->min;
        range->max = pt->max;
        break;
    case NLA_VALIDATE_RANGE_PTR:
        *range = *pt->range_signed;
        break;
    case NLA_VALIDATE_MIN:
        range->min = pt->min;
        break;
    case NLA_VALIDATE_MAX:
        range->max = pt->max;
        break;
    default:
        break;
    }
}

// Shared walk behind __nla_parse and __nla_validate, entered again through validate_nla for nested
// payloads. tb is either null, to validate only, or an array of maxtype + 1 pointers, cleared
// first so that absent attributes read as null. With a null policy only the type bound and
// trailing bytes are checked.
int __nla_validate_parse(const nlattr* head, int len, int maxtype, const nla_policy_entry* policy,
                         unsigned int validate, netlink_ext_ack* extack, nlattr** tb, unsigned int depth) {
    if (depth >= MAX_POLICY_RECURSION_DEPTH) {
        NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
        return -EINVAL;
    }
    if (tb) memset(tb, 0, sizeof(nlattr*) * (size_t)(maxtype + 1));

    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        // Besides filtering, this keeps type within the bounds of both policy and tb.
        if (type == 0 || type > maxtype) {
            if (validate & NL_VALIDATE_MAXTYPE) {
                NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        if (policy) {
            int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
            if (err < 0) return err;
        }
        // Stores a pointer into the message, not a copy, so tb is usable only while that buffer
        // lives. If a type repeats, the last one wins. After an error, entries stored before the
        // failure remain set.
        if (tb) tb[type] = (nlattr*)nla;
    }

    // rem is what the walk could not consume as whole attributes. The extack message is set even
    // when NL_VALIDATE_TRAILING is clear and the call returns 0.
    if (rem > 0) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (___ratelimit(&rs, "__nla_validate_parse"))
            pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
                    current_comm());
        NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
        if (validate & NL_VALIDATE_TRAILING) return -EINVAL;
    }
    return 0;
}

int __nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy_entry* policy,
                unsigned int validate, netlink_ext_ack* extack) {
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int __nla_validate(const nlattr* head, int len, int maxtype, const nla_policy_entry* policy,
                   unsigned int validate, netlink_ext_ack* extack) {
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

// The first match wins here, whereas tb in __nla_validate_parse keeps the last.
nlattr* nla_find(const nlattr* head, int len, int attrtype) {
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) if (nla_type(nla) == attrtype) return (nlattr*)nla;
    return nullptr;
}

// Returns the bytes taken from the attribute, not count. A 2-byte attribute read with count 8
// copies 2, zeroes the other 6 and returns 2, so dest has no unset tail.
int nla_memcpy(void* dest, const nlattr* src, int count) {
    int minlen = count < nla_len(src) ? count : nla_len(src);
    memcpy(dest, nla_data(src), (size_t)minlen);
    if (count > minlen) memset((char*)dest + minlen, 0, (size_t)(count - minlen));
    return minlen;
}

u64 nla_read_u64(const nlattr* nla) {
    u64 tmp;
    nla_memcpy(&tmp, nla, sizeof(tmp));
    return tmp;
}

// Accepts a payload with or without a trailing NUL, terminates dst and zeroes its unused rest.
// "hello" into 4 bytes stores "hel" plus a NUL and returns -E2BIG; into 8 bytes it returns 5. A
// dstsize of 0 or of 65536 and above is refused with dst untouched.
ssize_t nla_strscpy(char* dst, const nlattr* nla, size_t dstsize) {
    if (dstsize == 0 || WARN_ON_ONCE(dstsize >= 65536)) return -E2BIG;
    size_t srclen = (size_t)nla_len(nla);
    const char* src = (const char*)nla_data(nla);
    if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
    ssize_t ret;
    size_t len;
    if (srclen >= dstsize) {
        len = dstsize - 1;
        ret = -E2BIG;
    } else {
        len = srclen;
        ret = (ssize_t)len;
    }
    memcpy(dst, src, len);
    memset(dst + len, 0, dstsize - len);
    return ret;
}

// The caller owns the returned copy and must free it; a failed allocation gives null. The added
// NUL terminates the copy even when the payload has none.
char* nla_strdup(const nlattr* nla, gfp_t flags) {
    size_t srclen = (size_t)nla_len(nla);
    const char* src = (const char*)nla_data(nla);
    if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
    char* dst = (char*)kmalloc(srclen + 1, flags);
    if (dst) {
        memcpy(dst, src, srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

// Ignores all trailing NULs, not just one. Length is compared before content, so the sign is not
// dictionary order: "b" against "aa" gives -1.
int nla_strcmp(const nlattr* nla, const char* str) {
    int len = nla_len(nla);
    const char* buf = (const char*)nla_data(nla);
    while (len > 0 && buf[len - 1] == '\0') len--;
    int d = len - (int)strlen(str);
    if (d == 0) d = memcmp(nla_data(nla), str, (size_t)len);
    return d;
}

int nla_compare_bytes(const nlattr* nla, const void* data, size_t size) {
    int d = nla_len(nla) - (int)size;
    if (d == 0) d = memcmp(nla_data(nla), data, size);
    return d;
}

// The caller must already have made sure of nla_total_size(attrlen) bytes of tailroom, as
// nla_reserve and nla_put do.
nlattr* nla_reserve_unchecked(skbuff* skb, int attrtype, int attrlen) {
    nlattr* nla = (nlattr*)skb_put(skb, (unsigned int)nla_total_size(attrlen));
    nla_put_header(skb, nla, attrtype, attrlen);
    return nla;
}

nlattr* nla_reserve(skbuff* skb, int attrtype, int attrlen) {
    if ((int)skb_tailroom(skb) < nla_total_size(attrlen)) return nullptr;
    return nla_reserve_unchecked(skb, attrtype, attrlen);
}

// 4-byte alignment is all this processor needs, so no padding attribute.
nlattr* nla_reserve_aligned64(skbuff* skb, int attrtype, int attrlen, int padattr) {
    return nla_reserve(skb, attrtype, attrlen);
}

void nla_put_unchecked(skbuff* skb, int attrtype, int attrlen, const void* data) {
    nlattr* nla = nla_reserve_unchecked(skb, attrtype, attrlen);
    memcpy(nla_data(nla), data, (size_t)attrlen);
}

int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data) {
    // Testing before any write leaves the buffer unchanged on -EMSGSIZE, so the caller can still
    // cancel an open nest.
    if ((int)skb_tailroom(skb) < nla_total_size(attrlen)) return -EMSGSIZE;
    nla_put_unchecked(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_64bit(skbuff* skb, int attrtype, int attrlen, const void* data, int padattr) {
    return nla_put(skb, attrtype, attrlen, data);
}

// Unlike nla_reserve_unchecked, this adds no attribute header and zeroes the whole area, padding
// included.
void* nla_reserve_payload_unchecked(skbuff* skb, int attrlen) {
    void* start = skb_put(skb, (unsigned int)NLA_ALIGN(attrlen));
    memset(start, 0, (size_t)NLA_ALIGN(attrlen));
    return start;
}

void* nla_reserve_payload(skbuff* skb, int attrlen) {
    if ((int)skb_tailroom(skb) < NLA_ALIGN(attrlen)) return nullptr;
    return nla_reserve_payload_unchecked(skb, attrlen);
}

int nla_put_string(skbuff* skb, int attrtype, const char* str) {
    // The extra byte sends the terminator, which an NLA_NUL_STRING policy demands.
    return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}

// Opens a nest as an empty attribute; the caller appends children and then passes the result to
// nla_nest_end or nla_nest_cancel. The tail is taken before nla_put because the header lands
// there. NLA_F_NESTED is not added, so validation with NL_VALIDATE_NESTED refuses the nest unless
// attrtype carries it.
nlattr* nla_nest_start_noflag(skbuff* skb, int attrtype) {
    nlattr* start = (nlattr*)skb_tail_pointer(skb);
    if (nla_put(skb, attrtype, 0, nullptr) < 0) return nullptr;
    return start;
}

int nla_nest_end(skbuff* skb, nlattr* start) {
    // Replaces the header-only length with the distance to the current tail, which covers the
    // children and their padding. It must fit the 16-bit field.
    start->nla_len = (u16)(skb_tail_pointer(skb) - (u8*)start);
    return skb->len;
}

// Cuts the buffer back to where the nest header began, dropping the children with it. Null is
// accepted, so the result of a failed nla_nest_start_noflag can be passed in.
void nla_nest_cancel(skbuff* skb, nlattr* start) {
    if (start) skb_trim(skb, (unsigned int)((u8*)start - skb->data));
}
