// Attribute-policy descriptions: the set of policies reachable from a
// command's, written as nested attributes that tell programs what each
// attribute type accepts.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "af_netlink.h"

// These values go out in NL_POLICY_TYPE_ATTR_TYPE, so their order is part of the message format:
// inserting one in the middle would renumber the later kinds for programs that read the dump.
enum {
    NL_ATTR_TYPE_INVALID, NL_ATTR_TYPE_FLAG, NL_ATTR_TYPE_U8, NL_ATTR_TYPE_U16, NL_ATTR_TYPE_U32, NL_ATTR_TYPE_U64,
    NL_ATTR_TYPE_S8, NL_ATTR_TYPE_S16, NL_ATTR_TYPE_S32, NL_ATTR_TYPE_S64, NL_ATTR_TYPE_BINARY, NL_ATTR_TYPE_STRING,
    NL_ATTR_TYPE_NUL_STRING, NL_ATTR_TYPE_NESTED, NL_ATTR_TYPE_NESTED_ARRAY, NL_ATTR_TYPE_BITFIELD32,
    NL_ATTR_TYPE_SINT, NL_ATTR_TYPE_UINT,
};
// Attribute numbers inside one entry's nest. They start at 1, and the PAD number is passed to the
// 64-bit puts for use as alignment filler.
enum {
    NL_POLICY_TYPE_ATTR_TYPE = 1, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, NL_POLICY_TYPE_ATTR_MAX_VALUE_S,
    NL_POLICY_TYPE_ATTR_MIN_VALUE_U, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, NL_POLICY_TYPE_ATTR_MIN_LENGTH,
    NL_POLICY_TYPE_ATTR_MAX_LENGTH, NL_POLICY_TYPE_ATTR_POLICY_IDX, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE,
    NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, NL_POLICY_TYPE_ATTR_PAD, NL_POLICY_TYPE_ATTR_MASK,
};

// The pair identifies a policy: the same table listed with two different maxtype values takes two
// slots. The table is only pointed to, so it must outlive the dump state.
struct policy_slot {
    const nla_policy_entry* policy;
    unsigned maxtype;
};

// Both the list of policies found and the cursor of the dump. Used slots are packed at the front,
// and the first null policy ends the list.
struct policy_dump_state {
    int policy_idx;
    int attr_idx;
    // Capacity of slots, not the number in use.
    int n_alloc;
    policy_slot* slots;
};

namespace {

// Appends the pair unless it is already listed, creating the state on first use. An empty policy
// counts as success and may leave *statep null.
int add_policy(policy_dump_state** statep, const nla_policy_entry* policy, unsigned maxtype) {
    if (!policy || !maxtype) return 0;
    policy_dump_state* state = *statep;
    if (!state) {
        state = (policy_dump_state*)kzalloc(sizeof(*state), GFP_KERNEL);
        if (!state) return -ENOMEM;
        // Zeroed memory matters here, because a null policy marks a free slot and ends each scan.
        state->slots = (policy_slot*)kzalloc(sizeof(policy_slot) * 10, GFP_KERNEL);
        if (!state->slots) {
            kfree(state);
            return -ENOMEM;
        }
        state->n_alloc = 10;
        *statep = state;
    }
    int i;
    for (i = 0; i < state->n_alloc; i++) {
        if (state->slots[i].policy == policy && state->slots[i].maxtype == maxtype) return 0;
        if (!state->slots[i].policy) break;
    }
    // No free slot was found, so the array grows by ten: with 10 used slots i is 10, the new
    // capacity is 20 and the pair lands in slot 10. The old array is released only after the copy,
    // so a failed allocation leaves the list intact. Existing indexes do not change.
    if (i == state->n_alloc) {
        policy_slot* n = (policy_slot*)kzalloc(sizeof(policy_slot) * (size_t)(state->n_alloc + 10), GFP_KERNEL);
        if (!n) return -ENOMEM;
        memcpy(n, state->slots, sizeof(policy_slot) * (size_t)state->n_alloc);
        kfree(state->slots);
        state->slots = n;
        state->n_alloc += 10;
    }
    state->slots[i].policy = policy;
    state->slots[i].maxtype = maxtype;
    return 0;
}

int put_range_u(skbuff* skb, const nla_policy_entry* pt) {
    netlink_range_validation r;
    nla_policy_range_unsigned(pt, &r);
    if (nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, r.min, NL_POLICY_TYPE_ATTR_PAD) ||
        nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, r.max, NL_POLICY_TYPE_ATTR_PAD))
        return -EMSGSIZE;
    return 0;
}

int put_range_s(skbuff* skb, const nla_policy_entry* pt) {
    netlink_range_validation_signed r;
    nla_policy_range_signed(pt, &r);
    if (nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, r.min, NL_POLICY_TYPE_ATTR_PAD) ||
        nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, r.max, NL_POLICY_TYPE_ATTR_PAD))
        return -EMSGSIZE;
    return 0;
}

// The description of one entry: -ENODATA when the kind is not described.
int write_policy_attr(skbuff* skb, policy_dump_state* state, const nla_policy_entry* pt, int nestattr) {
    // Everything below goes into this nest, so cancelling it removes a partly written description
    // in one step.
    nlattr* attr = nla_nest_start(skb, nestattr);
    if (!attr) return -ENOBUFS;
    int type;
    switch (pt->type) {
    case NLA_U8: case NLA_U16: case NLA_U32: case NLA_U64: case NLA_MSECS: case NLA_UINT:
        type = pt->type == NLA_U8 ? NL_ATTR_TYPE_U8 : pt->type == NLA_U16 ? NL_ATTR_TYPE_U16
             : pt->type == NLA_U32 ? NL_ATTR_TYPE_U32 : pt->type == NLA_U64 ? NL_ATTR_TYPE_U64 : NL_ATTR_TYPE_UINT;
        // A mask replaces the min/max pair. With a validation function neither is written, leaving
        // just the type.
        if (pt->validation_type == NLA_VALIDATE_MASK) {
            if (nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask, NL_POLICY_TYPE_ATTR_PAD)) goto nla_put_failure;
        } else if (pt->validation_type != NLA_VALIDATE_FUNCTION) {
            if (put_range_u(skb, pt)) goto nla_put_failure;
        }
        break;
    case NLA_S8: case NLA_S16: case NLA_S32: case NLA_S64: case NLA_SINT:
        type = pt->type == NLA_S8 ? NL_ATTR_TYPE_S8 : pt->type == NLA_S16 ? NL_ATTR_TYPE_S16
             : pt->type == NLA_S32 ? NL_ATTR_TYPE_S32 : pt->type == NLA_S64 ? NL_ATTR_TYPE_S64 : NL_ATTR_TYPE_SINT;
        if (pt->validation_type != NLA_VALIDATE_FUNCTION && put_range_s(skb, pt)) goto nla_put_failure;
        break;
    case NLA_BINARY: case NLA_STRING: case NLA_NUL_STRING:
        type = pt->type == NLA_BINARY ? NL_ATTR_TYPE_BINARY : pt->type == NLA_STRING ? NL_ATTR_TYPE_STRING
                                                                                     : NL_ATTR_TYPE_NUL_STRING;
        if (pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG) {
            netlink_range_validation r;
            nla_policy_range_unsigned(pt, &r);
            // Limits that restrict nothing are left out: a minimum of 0, or a maximum of 65535 and
            // above. A range of 4 to 65535 therefore yields only MIN_LENGTH 4.
            if (r.min && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, (u32)r.min)) goto nla_put_failure;
            if (r.max < 65535 && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, (u32)r.max)) goto nla_put_failure;
        } else if (pt->len && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len)) {
            goto nla_put_failure;
        }
        break;
    case NLA_FLAG:
        type = NL_ATTR_TYPE_FLAG;
        break;
    case NLA_NESTED: case NLA_NESTED_ARRAY:
        type = pt->type == NLA_NESTED ? NL_ATTR_TYPE_NESTED : NL_ATTR_TYPE_NESTED_ARRAY;
        // The index refers to a slot in the same dump, so it is written only when there is a
        // state. A zero len is skipped because add_policy never lists such a policy and the lookup
        // would warn.
        if (state && pt->nested_policy && pt->len &&
            (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX, (u32)policy_dump_index(state, pt->nested_policy, pt->len)) ||
             nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len)))
            goto nla_put_failure;
        break;
    case NLA_BITFIELD32:
        type = NL_ATTR_TYPE_BITFIELD32;
        if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid)) goto nla_put_failure;
        break;
    default:
        nla_nest_cancel(skb, attr);
        return -ENODATA;
    }
    if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, (u32)type)) goto nla_put_failure;
    nla_nest_end(skb, attr);
    // Checks the size table against what was really written. For a bitfield that is a 4-byte nest
    // header plus two 8-byte u32 attributes, 20 in all, within the 24 promised. New attributes
    // here need a matching change in policy_dump_entry_size.
    WARN_ON(attr->nla_len > policy_dump_entry_size(pt));
    return 0;
nla_put_failure:
    nla_nest_cancel(skb, attr);
    return -ENOBUFS;
}

}  // namespace

// Collects the given policy and everything reachable from it through nested entries. Repeated
// calls with the same state add further policies to one list.
int policy_dump_add(policy_dump_state** statep, const nla_policy_entry* policy, unsigned maxtype) {
    if (!policy) return 0;
    bool created = !*statep;
    int err = add_policy(statep, policy, maxtype);
    if (err) goto fail;
    // The list doubles as the work queue: nested policies are appended behind idx and visited
    // later. Policies that refer to themselves or each other still terminate, since add_policy
    // ignores listed pairs. The slots are read through *statep on each pass because growth
    // replaces the array.
    for (int idx = 0; *statep && idx < (*statep)->n_alloc && (*statep)->slots[idx].policy; idx++) {
        const nla_policy_entry* p = (*statep)->slots[idx].policy;
        unsigned mt = (*statep)->slots[idx].maxtype;
        // maxtype is the highest valid index, hence the inclusive bound.
        for (unsigned type = 0; type <= mt; type++) {
            const nla_policy_entry* e = &p[type];
            if ((e->type == NLA_NESTED || e->type == NLA_NESTED_ARRAY) && e->nested_policy) {
                err = add_policy(statep, e->nested_policy, e->len);
                if (err) goto fail;
            }
        }
    }
    return 0;
fail:
    // Only a state created by this call is freed. One passed in stays with the caller, including
    // any slots added before the failure.
    if (created && *statep) {
        policy_dump_free(*statep);
        *statep = nullptr;
    }
    return err;
}

// Finds the slot number that nested entries use as a reference. It must match the exact pair that
// was added; a miss warns and returns 0, which is also a valid index.
int policy_dump_index(policy_dump_state* state, const nla_policy_entry* policy, unsigned maxtype) {
    if (!state || !policy) {
        WARN_ON_ONCE(1);
        return 0;
    }
    for (int i = 0; i < state->n_alloc; i++)
        if (state->slots[i].policy == policy && state->slots[i].maxtype == maxtype) return i;
    WARN_ON_ONCE(1);
    return 0;
}

// The second test stops at the first unused slot, the first at a completely full array.
bool policy_dump_more(policy_dump_state* state) {
    return state->policy_idx < state->n_alloc && state->slots[state->policy_idx].policy;
}

static void policy_dump_advance(policy_dump_state* state) {
    // A maxtype of 2 gives attributes 0, 1 and 2, then the cursor moves to attribute 0 of the next
    // slot.
    if (++state->attr_idx > (int)state->slots[state->policy_idx].maxtype) {
        state->attr_idx = 0;
        state->policy_idx++;
    }
}

// Writes one entry as a nest numbered by policy, holding a nest numbered by attribute. Returns 0
// after each entry and -ENODATA once the list is exhausted.
int policy_dump_write_next(skbuff* skb, policy_dump_state* state) {
    for (;;) {
        if (!policy_dump_more(state)) return -ENODATA;
        const nla_policy_entry* pt = &state->slots[state->policy_idx].policy[state->attr_idx];
        nlattr* policy = nla_nest_start(skb, state->policy_idx);
        if (!policy) return -ENOBUFS;
        int err = write_policy_attr(skb, state, pt, state->attr_idx);
        // Kinds without a description are passed over, and the empty outer nest is removed so that
        // it does not reach the reader.
        if (err == -ENODATA) {
            nla_nest_cancel(skb, policy);
            policy_dump_advance(state);
            continue;
        }
        // The cursor stays put when the buffer is full, so a later call with a new buffer starts
        // again at the same entry.
        if (err) {
            nla_nest_cancel(skb, policy);
            return -ENOBUFS;
        }
        nla_nest_end(skb, policy);
        policy_dump_advance(state);
        return 0;
    }
}

int policy_dump_write_entry(skbuff* skb, const nla_policy_entry* pt, int nestattr) {
    // Without a state there are no slot numbers, so a nested entry is reported by type alone.
    return write_policy_attr(skb, nullptr, pt, nestattr);
}

// Upper bound in bytes for the nest write_policy_attr produces, header included. Zero stands for
// the kinds it answers with -ENODATA.
int policy_dump_entry_size(const nla_policy_entry* pt) {
    switch (pt->type) {
    case NLA_UNSPEC: case NLA_REJECT: case NLA_BE16: case NLA_BE32:
        return 0;
    case NLA_FLAG:
        return 16;
    case NLA_BITFIELD32:
        return 24;
    case NLA_BINARY: case NLA_STRING: case NLA_NUL_STRING: case NLA_NESTED: case NLA_NESTED_ARRAY:
        return 32;
    case NLA_U8: case NLA_U16: case NLA_U32: case NLA_U64: case NLA_MSECS: case NLA_UINT:
    case NLA_S8: case NLA_S16: case NLA_S32: case NLA_S64: case NLA_SINT:
        return 48;
    default:
        return 0;
    }
}

// Accepts null. The policy tables themselves are not freed, as the slots merely point to them.
void policy_dump_free(policy_dump_state* state) {
    if (!state) return;
    kfree(state->slots);
    kfree(state);
}
