// Netlink attributes: the type-length-value format, the policies that
// describe what each attribute type must look like, the validating parser
// and the helpers that read and build attributes.
#pragma once

#include <orvex/netlink.h>
#include <orvex/types.h>

// Describes attributes that sit back to back in a buffer, each a 4-byte header, a payload and
// padding up to the next multiple of 4. Reading goes through nla_ok, which must pass before an
// attribute is touched, and then nla_next, which steps over the padding. The parser takes a policy
// table and a tb array of attribute pointers, while the typed getters read a payload directly and
// rely on its length having been checked. The typed builders funnel into nla_put or nla_put_64bit
// on an skbuff.
struct skbuff;

struct nlattr {
    u16 nla_len;   // header plus payload, without padding
    u16 nla_type;  // type bits 0-13 and the two flags below
};

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
// Works out as 0x3fff, so a type number above 16383 would collide with the flag bits.
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffff)
#define NLA_ALIGNTO 4
// Rounds up to a multiple of 4: for 5, (5 + 3) & ~3 gives 8, while 8 stays 8.
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
// The cast to int keeps length arithmetic signed; with the unsigned type of sizeof, nla_len on a
// short header would wrap to a huge value instead of going negative.
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(nlattr)))

enum nla_data_type {
    NLA_UNSPEC, NLA_U8, NLA_U16, NLA_U32, NLA_U64, NLA_STRING, NLA_FLAG, NLA_MSECS, NLA_NESTED,
    NLA_NESTED_ARRAY, NLA_NUL_STRING, NLA_BINARY, NLA_S8, NLA_S16, NLA_S32, NLA_S64, NLA_BITFIELD32,
    NLA_REJECT, NLA_BE16, NLA_BE32, NLA_SINT, NLA_UINT,
    __NLA_TYPE_MAX,
};
// Follows the sentinel, so it is NLA_UINT (21) now and moves by itself when a type is added before
// __NLA_TYPE_MAX.
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

enum nla_validation {
    NLA_VALIDATE_NONE, NLA_VALIDATE_RANGE, NLA_VALIDATE_RANGE_WARN_TOO_LONG, NLA_VALIDATE_MIN,
    NLA_VALIDATE_MAX, NLA_VALIDATE_MASK, NLA_VALIDATE_RANGE_PTR, NLA_VALIDATE_FUNCTION,
};

// Validation flags of the parser.
#define NL_VALIDATE_TRAILING 0x01
#define NL_VALIDATE_MAXTYPE 0x02
#define NL_VALIDATE_UNSPEC 0x04
#define NL_VALIDATE_STRICT_ATTRS 0x08
#define NL_VALIDATE_NESTED 0x10
// All five bits above joined: 0x01 | 0x02 | 0x04 | 0x08 | 0x10. A new flag has to be added here by
// hand.
#define NL_VALIDATE_STRICT 0x1f
#define NL_VALIDATE_LIBERAL 0

struct netlink_range_validation {
    u64 min, max;
};
struct netlink_range_validation_signed {
    s64 min, max;
};

struct nla_policy_entry {
    u8 type;             // nla_data_type
    u8 validation_type;  // nla_validation
    u16 len;
    // The members share storage, so type and validation_type decide which one may be read; filling
    // in two of them overwrites the first.
    union {
        u16 strict_start_type;  // entry 0 only
        struct {
            // Inline bounds reach only from -32768 to 32767; wider limits need the 64-bit
            // structures behind range or range_signed.
            s16 min, max;
        };
        const void* validation_data;
        const nla_policy_entry* nested_policy;
        const netlink_range_validation* range;
        const netlink_range_validation_signed* range_signed;
        int (*validate)(const nlattr* attr, netlink_ext_ack* extack);
        const char* reject_message;
        u32 mask;
        u32 bitfield32_valid;
    };
};

// Payload bytes without padding. It is negative when the header's length is below 4, which nla_ok
// rules out.
static inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
static inline void* nla_data(const nlattr* nla) { return (char*)nla + NLA_HDRLEN; }
static inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
// Space taken in the message, padding included: a 5-byte payload gives NLA_ALIGN(9) = 12, although
// the header's length field would say 9.
static inline int nla_total_size(int payload) { return NLA_ALIGN(NLA_HDRLEN + payload); }
// The order matters: the header is read only once it is known to fit. The lower bound on nla_len
// makes nla_next move forward, as a length of 0 would loop forever. The cast of sizeof to int lets
// a negative remaining fail the test instead of turning into a large unsigned number.
static inline bool nla_ok(const nlattr* nla, int remaining) {
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
static inline nlattr* nla_next(const nlattr* nla, int* remaining) {
    unsigned int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= (int)totlen;
    return (nlattr*)((char*)nla + totlen);
}
// Whatever is left in rem afterwards tells how the walk ended: a positive value means trailing
// bytes that did not form an attribute. rem must be a signed variable, since its address goes to
// nla_next.
#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

int __nla_validate_parse(const nlattr* head, int len, int maxtype, const nla_policy_entry* policy,
                         unsigned int validate, netlink_ext_ack* extack, nlattr** tb, unsigned int depth);
int __nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy_entry* policy,
                unsigned int validate, netlink_ext_ack* extack);
int __nla_validate(const nlattr* head, int len, int maxtype, const nla_policy_entry* policy,
                   unsigned int validate, netlink_ext_ack* extack);
void nla_policy_range_unsigned(const nla_policy_entry* pt, netlink_range_validation* range);
void nla_policy_range_signed(const nla_policy_entry* pt, netlink_range_validation_signed* range);

nlattr* nla_find(const nlattr* head, int len, int attrtype);
int nla_memcpy(void* dest, const nlattr* src, int count);
u64 nla_read_u64(const nlattr* nla);
ssize_t nla_strscpy(char* dst, const nlattr* nla, size_t dstsize);
char* nla_strdup(const nlattr* nla, gfp_t flags);
int nla_strcmp(const nlattr* nla, const char* str);
int nla_compare_bytes(const nlattr* nla, const void* data, size_t size);

nlattr* nla_reserve_unchecked(skbuff* skb, int attrtype, int attrlen);
nlattr* nla_reserve(skbuff* skb, int attrtype, int attrlen);
nlattr* nla_reserve_aligned64(skbuff* skb, int attrtype, int attrlen, int padattr);
void nla_put_unchecked(skbuff* skb, int attrtype, int attrlen, const void* data);
int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data);
int nla_put_64bit(skbuff* skb, int attrtype, int attrlen, const void* data, int padattr);
void* nla_reserve_payload_unchecked(skbuff* skb, int attrlen);
void* nla_reserve_payload(skbuff* skb, int attrlen);

// Typed builders and readers.
static inline int nla_put_u8(skbuff* skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
static inline int nla_put_u16(skbuff* skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
static inline int nla_put_u32(skbuff* skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
static inline int nla_put_s32(skbuff* skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
// With a 4-byte header and 4-byte alignment, an 8-byte payload may land on an address that is not
// a multiple of 8, so the caller also names a pad attribute type for the aligned variant.
static inline int nla_put_u64_64bit(skbuff* skb, int type, u64 v, int pad) { return nla_put_64bit(skb, type, 8, &v, pad); }
static inline int nla_put_s64(skbuff* skb, int type, s64 v, int pad) { return nla_put_64bit(skb, type, 8, &v, pad); }
// Carries no payload, so its presence is the value; it takes just the 4 header bytes.
static inline int nla_put_flag(skbuff* skb, int type) { return nla_put(skb, type, 0, nullptr); }
int nla_put_string(skbuff* skb, int type, const char* s);
static inline u8 nla_get_u8(const nlattr* a) { return *(const u8*)nla_data(a); }
static inline u16 nla_get_u16(const nlattr* a) { return *(const u16*)nla_data(a); }
// Reads four bytes in host order without looking at the length or at NLA_F_NET_BYTEORDER, so the
// attribute must already be known to hold them.
static inline u32 nla_get_u32(const nlattr* a) { return *(const u32*)nla_data(a); }
static inline s32 nla_get_s32(const nlattr* a) { return *(const s32*)nla_data(a); }
// A nest: open it, add attributes, close it (or cancel everything since it opened).
nlattr* nla_nest_start_noflag(skbuff* skb, int type);
// Sets the nested bit in the stored type: type 3 is written as 0x8003, and nla_type gives 3 back.
static inline nlattr* nla_nest_start(skbuff* skb, int type) { return nla_nest_start_noflag(skb, type | NLA_F_NESTED); }
int nla_nest_end(skbuff* skb, nlattr* start);
void nla_nest_cancel(skbuff* skb, nlattr* start);
