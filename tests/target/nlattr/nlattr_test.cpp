// Netlink attribute policies: a table of one-attribute cases per data type
// and validation type, nested and array payloads, leftovers, the readers
// and the builders on a socket buffer.
#include <orvex/bug.h>
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/errno.h>
#include <orvex/nlattr.h>
#include <orvex/skbuff.h>

#include "../../../net/core/skbuff_window.cpp"

// The room report stops the test program.
[[noreturn]] void skb_room_panic(skbuff*, unsigned int, void*, const char*) { BUG(); }

namespace {

// A stream under construction.
struct stream {
    // Headers are read and written in place through nlattr pointers, hence the 4-byte alignment.
    // The total must stay within 512 bytes; add() does not check it.
    alignas(4) u8 buf[512];
    int len = 0;
    // nla_len counts header and payload but not the padding, while len advances by the padded
    // size. With a 5-byte payload nla_len is 9, three zero bytes follow and len grows by 12. The
    // returned pointer lets a test alter the header afterwards.
    nlattr* add(int type, const void* payload, int plen) {
        nlattr* a = (nlattr*)(buf + len);
        a->nla_len = (u16)(NLA_HDRLEN + plen);
        a->nla_type = (u16)type;
        if (plen) memcpy(nla_data(a), payload, (size_t)plen);
        memset(buf + len + NLA_HDRLEN + plen, 0, (size_t)(NLA_ALIGN(plen) - plen));
        len += nla_total_size(plen);
        return a;
    }
    const nlattr* head() const { return (const nlattr*)buf; }
};

int validate_one(const nla_policy_entry& pt, const void* payload, int plen, unsigned flags,
                 netlink_ext_ack* ack = nullptr, int type_bits = 0) {
    // The payload is wrapped as the single attribute of type 1, with 1 as the highest type, so
    // policy[1] is the entry under test and entry 0 stays zeroed. type_bits adds flag bits such as
    // NLA_F_NESTED to the type field without changing which entry applies.
    nla_policy_entry policy[2] = {};
    policy[1] = pt;
    stream s;
    s.add(1 | type_bits, payload, plen);
    return __nla_validate(s.head(), s.len, 1, policy, flags, ack);
}

// Returns -EDOM because no built-in check in the table expects that code, so seeing it proves that
// the callback's own result was passed through.
int odd_only(const nlattr* a, netlink_ext_ack* ack) {
    return (*(const u8*)nla_data(a) & 1) ? 0 : -EDOM;
}

struct policy_case {
    const char* name;
    nla_policy_entry pt;
    // Integers are spelled most significant byte first, for the native types as well as the NLA_BE
    // ones, so the table relies on a big-endian target. Bytes past plen are not part of the
    // attribute.
    u8 payload[12];
    int plen;
    unsigned flags;
    int expect;
    const char* message;  // expected error report text, or null
};

// The meaning of len depends on the type: a maximum for strings and binary data, a minimum for
// NLA_UNSPEC, and the highest inner type for nested attributes.
nla_policy_entry entry(u8 type, u8 vt = NLA_VALIDATE_NONE, u16 len = 0) {
    nla_policy_entry e = {};
    e.type = type;
    e.validation_type = vt;
    e.len = len;
    return e;
}
// The bounds are 16-bit, so wider limits have to go through NLA_VALIDATE_RANGE_PTR. For a MIN or
// MAX check only one bound counts and the rows pass 0 for the other.
nla_policy_entry ranged(u8 type, u8 vt, s16 min, s16 max, u16 len = 0) {
    nla_policy_entry e = entry(type, vt, len);
    e.min = min;
    e.max = max;
    return e;
}
// The mask lists the permitted bits: with 0xf0 the value 0x30 passes, while 0x31 fails because of
// bit 0.
nla_policy_entry masked(u8 type, u32 mask) {
    nla_policy_entry e = entry(type, NLA_VALIDATE_MASK);
    e.mask = mask;
    return e;
}
// The payload is a value word followed by a selector word. Value bits must be selected, and
// selector bits must lie within valid: value 2 with selector 1 fails the first rule, selector 8
// with valid 7 the second. An entry whose valid is 0 refuses even an all-zero payload.
nla_policy_entry bitfield(u32 valid) {
    nla_policy_entry e = entry(NLA_BITFIELD32);
    e.bitfield32_valid = valid;
    return e;
}

// Both upper bounds are inclusive and are probed from either side: 2^32 passes and 2^32 + 1 fails,
// -3 passes and -2 fails. These limits do not fit the 16-bit min and max of a policy entry.
const netlink_range_validation big_range = {1000, 0x100000000ull};
const netlink_range_validation_signed neg_range = {-5000000000ll, -3};

}  // namespace

TEST(nlattr, policy_table) {
    shim::install_task();
    nla_policy_entry ptr_u = entry(NLA_U64, NLA_VALIDATE_RANGE_PTR);
    ptr_u.range = &big_range;
    nla_policy_entry ptr_s = entry(NLA_S64, NLA_VALIDATE_RANGE_PTR);
    ptr_s.range_signed = &neg_range;
    nla_policy_entry fn = entry(NLA_U8, NLA_VALIDATE_FUNCTION);
    fn.validate = odd_only;
    nla_policy_entry reject = entry(NLA_REJECT);
    reject.reject_message = "this attribute is not for you";
    const char* failed = "Attribute failed policy validation";
    // Many rows sit right at a limit. The bytes 0x01, 0x2b are 299, one below the minimum of 300;
    // 0xfd is -3 and passes, 0xfc is -4 and fails. A plain string may exceed len by its trailing
    // NUL, so "abcd" plus NUL fits len 4. A NUL string must end within len + 1 bytes: with len 2,
    // the NUL after "abc" comes one byte too late. An integer that is too long passes with flags 0
    // but fails under NL_VALIDATE_STRICT_ATTRS.
    const policy_case cases[] = {
        {"u32 ok", entry(NLA_U32), {0, 0, 0, 7}, 4, 0, 0, nullptr},
        {"u32 short", entry(NLA_U32), {0, 7}, 2, 0, -ERANGE, failed},
        {"u32 long warns", entry(NLA_U32), {0, 0, 0, 7, 0, 0}, 6, 0, 0, nullptr},
        {"u32 long strict", entry(NLA_U32), {0, 0, 0, 7, 0, 0}, 6, NL_VALIDATE_STRICT_ATTRS, -EINVAL,
         "invalid attribute length"},
        {"u8 range in", ranged(NLA_U8, NLA_VALIDATE_RANGE, 3, 9), {9}, 1, 0, 0, nullptr},
        {"u8 range out", ranged(NLA_U8, NLA_VALIDATE_RANGE, 3, 9), {10}, 1, 0, -ERANGE, "integer out of range"},
        {"u16 min", ranged(NLA_U16, NLA_VALIDATE_MIN, 300, 0), {0x01, 0x2b}, 2, 0, -ERANGE, "integer out of range"},
        {"be16 max", ranged(NLA_BE16, NLA_VALIDATE_MAX, 0, 0x100), {0x01, 0x00}, 2, 0, 0, nullptr},
        {"be32 max over", ranged(NLA_BE32, NLA_VALIDATE_MAX, 0, 0x100), {0, 0, 1, 1}, 4, 0, -ERANGE,
         "integer out of range"},
        {"s8 range", ranged(NLA_S8, NLA_VALIDATE_RANGE, -3, 3), {0xfd}, 1, 0, 0, nullptr},
        {"s8 below", ranged(NLA_S8, NLA_VALIDATE_RANGE, -3, 3), {0xfc}, 1, 0, -ERANGE, "integer out of range"},
        {"s32 max", ranged(NLA_S32, NLA_VALIDATE_MAX, 0, -1), {0, 0, 0, 0}, 4, 0, -ERANGE, "integer out of range"},
        {"u64 range ptr", ptr_u, {0, 0, 0, 1, 0, 0, 0, 0}, 8, 0, 0, nullptr},
        {"u64 range ptr over", ptr_u, {0, 0, 0, 1, 0, 0, 0, 1}, 8, 0, -ERANGE, "integer out of range"},
        {"s64 range ptr", ptr_s, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd}, 8, 0, 0, nullptr},
        {"s64 range ptr over", ptr_s, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, 8, 0, -ERANGE,
         "integer out of range"},
        {"msecs short", entry(NLA_MSECS), {0, 0, 0, 0}, 4, 0, -ERANGE, failed},
        {"flag", entry(NLA_FLAG), {}, 0, 0, 0, nullptr},
        {"flag with data", entry(NLA_FLAG), {1}, 1, 0, -ERANGE, failed},
        {"string empty", entry(NLA_STRING), {}, 0, 0, -ERANGE, failed},
        {"string 4+NUL", entry(NLA_STRING, 0, 4), {'a', 'b', 'c', 'd', 0}, 5, 0, 0, nullptr},
        {"string 5", entry(NLA_STRING, 0, 4), {'a', 'b', 'c', 'd', 'e'}, 5, 0, -ERANGE, failed},
        {"nul string no NUL", entry(NLA_NUL_STRING), {'a', 'b'}, 2, 0, -EINVAL, failed},
        {"nul string", entry(NLA_NUL_STRING, 0, 3), {'a', 'b', 0}, 3, 0, 0, nullptr},
        {"nul string NUL too far", entry(NLA_NUL_STRING, 0, 2), {'a', 'b', 'c', 0}, 4, 0, -EINVAL, failed},
        {"binary max", entry(NLA_BINARY, 0, 3), {1, 2, 3, 4}, 4, 0, -ERANGE, failed},
        {"binary range", ranged(NLA_BINARY, NLA_VALIDATE_RANGE, 2, 3), {1}, 1, 0, -ERANGE,
         "binary attribute size out of range"},
        {"binary warn long", ranged(NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG, 0, 2), {1, 2, 3}, 3, 0, 0, nullptr},
        {"binary warn long strict", ranged(NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG, 0, 2), {1, 2, 3}, 3,
         NL_VALIDATE_STRICT_ATTRS, -EINVAL, "invalid attribute length"},
        {"mask ok", masked(NLA_U32, 0xf0), {0, 0, 0, 0x30}, 4, 0, 0, nullptr},
        {"mask reserved", masked(NLA_U32, 0xf0), {0, 0, 0, 0x31}, 4, 0, -EINVAL, "reserved bit set"},
        {"mask on string", masked(NLA_STRING, 0xf0), {'x'}, 1, 0, -EINVAL, nullptr},
        {"bitfield ok", bitfield(0x7), {0, 0, 0, 1, 0, 0, 0, 3}, 8, 0, 0, nullptr},
        {"bitfield unselected", bitfield(0x7), {0, 0, 0, 2, 0, 0, 0, 1}, 8, 0, -EINVAL, failed},
        {"bitfield outside mask", bitfield(0x7), {0, 0, 0, 0, 0, 0, 0, 8}, 8, 0, -EINVAL, failed},
        {"bitfield no mask", bitfield(0), {0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, -EINVAL, failed},
        {"bitfield short", bitfield(0x7), {0, 0, 0, 0}, 4, 0, -ERANGE, failed},
        {"reject", entry(NLA_REJECT), {}, 0, 0, -EINVAL, failed},
        {"reject message", reject, {}, 0, 0, -EINVAL, "this attribute is not for you"},
        {"uint 4", entry(NLA_UINT), {0, 0, 0, 1}, 4, 0, 0, nullptr},
        {"uint 2", entry(NLA_UINT), {0, 1}, 2, 0, -EINVAL, "invalid attribute length"},
        {"sint 8", ranged(NLA_SINT, NLA_VALIDATE_RANGE, -1, 1), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
         8, 0, -ERANGE, "integer out of range"},
        {"unspec", entry(NLA_UNSPEC), {1}, 1, 0, 0, nullptr},
        {"unspec strict", entry(NLA_UNSPEC), {1}, 1, NL_VALIDATE_UNSPEC, -EINVAL, "Unsupported attribute"},
        {"unspec len", entry(NLA_UNSPEC, 0, 4), {1}, 1, 0, -ERANGE, failed},
        {"function", fn, {3}, 1, 0, 0, nullptr},
        {"function refuses", fn, {2}, 1, 0, -EDOM, nullptr},
        {"nested empty", entry(NLA_NESTED), {}, 0, 0, 0, nullptr},
        {"nested short", entry(NLA_NESTED), {1, 2}, 2, 0, -ERANGE, failed},
        {"u32 policy len", entry(NLA_U32, 0, 6), {0, 0, 0, 1}, 4, 0, -ERANGE, failed},
    };
    for (const policy_case& c : cases) {
        // A fresh report for each row keeps a message left by an earlier row from satisfying this
        // one. Rows without an expected message are judged by the return code alone.
        netlink_ext_ack ack = {};
        int r = validate_one(c.pt, c.payload, c.plen, c.flags, &ack);
        bool ok = r == c.expect && (!c.message || (ack._msg && !strcmp(ack._msg, c.message)));
        if (!ok) tap_diag("%s: got %d (%s)", c.name, r, ack._msg ? ack._msg : "no message");
        CHECK(ok);
    }
}

TEST(nlattr, length_warning_is_rate_limited) {
    shim::install_task();
    shim::log_reset();
    const u8 six[6] = {};
    // Six bytes for a 4-byte integer are accepted with a warning each time. Of thirty such calls
    // at most ten may reach the log, and the lower bound keeps the test from passing when nothing
    // is logged at all.
    for (int i = 0; i < 30; ++i) validate_one(entry(NLA_U32), six, 6, 0);
    CHECK(shim::log_count("has an invalid length") <= 10);
    CHECK(shim::log_count("has an invalid length") >= 1);
}

TEST(nlattr, nested_flag_rules) {
    shim::install_task();
    nla_policy_entry inner[3] = {entry(0), entry(NLA_U8), entry(NLA_U16)};
    // For a nested entry len is the highest type in the inner policy, here 2, which matches the
    // three-entry table.
    nla_policy_entry nested = entry(NLA_NESTED, 0, 2);
    nested.nested_policy = inner;
    stream in;
    u8 v8 = 1;
    u16 v16 = 2;
    in.add(1, &v8, 1);
    in.add(2, &v16, 2);
    netlink_ext_ack ack = {};
    // The same payload passes without NL_VALIDATE_NESTED, whether or not its type carries the
    // flag. With the check on, nested types must have NLA_F_NESTED and all other types must not.
    CHECK_EQ(validate_one(nested, in.buf, in.len, 0), 0);
    CHECK_EQ(validate_one(nested, in.buf, in.len, NL_VALIDATE_NESTED, &ack), -EINVAL);
    CHECK_STREQ(ack._msg, "NLA_F_NESTED is missing");
    CHECK_EQ(validate_one(nested, in.buf, in.len, NL_VALIDATE_NESTED, nullptr, NLA_F_NESTED), 0);
    CHECK_EQ(validate_one(entry(NLA_U8), &v8, 1, NL_VALIDATE_NESTED, &ack, NLA_F_NESTED), -EINVAL);
    CHECK_STREQ(ack._msg, "NLA_F_NESTED not expected");
    // A bad inner attribute fails the outer one.
    stream bad;
    // Type 2 expects a u16 and gets one byte. The inner -ERANGE must come back unchanged as the
    // result for the outer attribute.
    bad.add(2, &v8, 1);
    CHECK_EQ(validate_one(nested, bad.buf, bad.len, 0, &ack), -ERANGE);
    // The strict-start type in entry 0 turns on every check from that type up.
    nla_policy_entry policy[3] = {entry(0), entry(NLA_U32), entry(NLA_U32)};
    policy[0].strict_start_type = 2;
    stream s;
    u8 six[6] = {};
    // Type 1 lies below the strict start, so its two surplus bytes are tolerated. The same payload
    // under type 2 is refused although the caller passes no flags, and as type 1 is still in the
    // stream the error can only come from type 2.
    s.add(1, six, 6);
    CHECK_EQ(__nla_validate(s.head(), s.len, 2, policy, 0, nullptr), 0);
    s.add(2, six, 6);
    CHECK_EQ(__nla_validate(s.head(), s.len, 2, policy, 0, &ack), -EINVAL);
    CHECK_STREQ(ack._msg, "invalid attribute length");
}

TEST(nlattr, nesting_depth_and_arrays) {
    shim::install_task();
    // Ten levels of nesting exceed the recursion limit.
    nla_policy_entry self[2] = {entry(0), entry(NLA_NESTED, 0, 1)};
    // The entry points back to its own table, so this one policy describes nesting of any depth
    // and only the recursion limit ends the descent.
    self[1].nested_policy = self;
    stream levels[11];
    u8 leaf = 0;
    levels[0].add(2, &leaf, 1);  // above the highest type: only walked
    // Each stream wraps the one before it in another type 1 attribute, so levels[d] holds d nested
    // layers around the leaf. Its length is 8 + 4 * d bytes, 48 for the deepest, well inside the
    // buffer. Ten layers must fail, and nine must still pass.
    for (int d = 1; d <= 10; ++d) levels[d].add(1, levels[d - 1].buf, levels[d - 1].len);
    netlink_ext_ack ack = {};
    CHECK_EQ(__nla_validate(levels[10].head(), levels[10].len, 1, self, 0, &ack), -EINVAL);
    CHECK_STREQ(ack._msg, "allowed policy recursion depth exceeded");
    CHECK_EQ(__nla_validate(levels[9].head(), levels[9].len, 1, self, 0, nullptr), 0);

    // Array elements: empty ones skipped, 1-3 bytes too short, others nested.
    nla_policy_entry inner[2] = {entry(0), entry(NLA_U8)};
    // Here len is the highest type inside an element, not a limit on the number of elements or on
    // their own types: the element of type 3 added below is still examined.
    nla_policy_entry array = entry(NLA_NESTED_ARRAY, 0, 1);
    array.nested_policy = inner;
    stream elem, arr;
    u8 v = 5;
    elem.add(1, &v, 1);
    arr.add(1, nullptr, 0);
    arr.add(2, elem.buf, elem.len);
    CHECK_EQ(validate_one(array, arr.buf, arr.len, 0), 0);
    // One byte cannot hold the 4-byte header of an inner attribute, so the element is an error,
    // whereas the empty element before it was simply skipped.
    arr.add(3, &v, 1);
    CHECK_EQ(validate_one(array, arr.buf, arr.len, 0, &ack), -ERANGE);
    CHECK_STREQ(ack._msg, "Array element too short");
}

TEST(nlattr, parse_index_leftovers_and_unknown_types) {
    shim::install_task();
    nla_policy_entry policy[3] = {entry(0), entry(NLA_U8), entry(NLA_U16)};
    stream s;
    u8 a = 1, b = 2;
    u16 w = 7;
    s.add(1, &a, 1);
    s.add(0, &a, 1);   // type 0: ignored
    s.add(9, &a, 1);   // above the highest type: ignored
    s.add(2, &w, 2);
    s.add(1, &b, 1);   // the last of a type wins
    // One slot per type from 0 to the highest, so a maximum of 2 needs three. The array starts
    // uninitialised, and the parser has to clear it before filling in the types it finds.
    nlattr* tb[3];
    CHECK_EQ(__nla_parse(tb, 2, s.head(), s.len, policy, 0, nullptr), 0);
    CHECK(tb[0] == nullptr);
    CHECK(tb[1] && *(u8*)nla_data(tb[1]) == 2);
    CHECK(tb[2] && *(u16*)nla_data(tb[2]) == 7);
    netlink_ext_ack ack = {};
    // The stream that just parsed is now refused, because NL_VALIDATE_MAXTYPE turns types outside
    // the policy from ignored into errors.
    CHECK_EQ(__nla_parse(tb, 2, s.head(), s.len, policy, NL_VALIDATE_MAXTYPE, &ack), -EINVAL);
    CHECK_STREQ(ack._msg, "Unknown attribute type");

    // Three trailing bytes, and an attribute whose length runs past the end.
    shim::log_reset();
    // Three bytes are too few for a header. s.len is left alone and the longer length is passed in
    // each call, so the valid attributes before the tail stay the same. By default the tail is
    // only reported; NL_VALIDATE_TRAILING makes it an error.
    s.buf[s.len] = s.buf[s.len + 1] = s.buf[s.len + 2] = 0xee;
    CHECK_EQ(__nla_parse(tb, 2, s.head(), s.len + 3, policy, 0, &ack), 0);
    CHECK_STREQ(ack._msg, "bytes leftover after parsing attributes");
    CHECK_EQ(shim::log_count("netlink: 3 bytes leftover after parsing attributes in process `"), 1);
    CHECK_EQ(__nla_parse(tb, 2, s.head(), s.len + 3, policy, NL_VALIDATE_TRAILING, nullptr), -EINVAL);
    stream t;
    nlattr* over = t.add(1, &a, 1);
    // The attribute occupies 8 bytes of the stream but now claims 12, so the walk cannot accept it
    // and the whole of it counts as trailing data.
    over->nla_len = 12;
    CHECK_EQ(__nla_parse(tb, 2, t.head(), t.len, policy, NL_VALIDATE_TRAILING, nullptr), -EINVAL);
    // The earlier parse had filled this slot; finding it null shows that the table is cleared even
    // when parsing fails.
    CHECK(tb[1] == nullptr);
    over->nla_len = 3;  // below the header size
    CHECK_EQ(__nla_parse(tb, 2, t.head(), t.len, policy, NL_VALIDATE_TRAILING, nullptr), -EINVAL);
}

TEST(nlattr, readers) {
    shim::install_task();
    stream s;
    s.add(1, "hello", 5);
    // The flag bit in the type must not hide the attribute: the lookup for plain type 2 below
    // still has to find it.
    s.add(2 | NLA_F_NESTED, "abc\0\0", 5);
    const u8 bytes[3] = {1, 2, 3};
    s.add(3, bytes, 3);
    nlattr* str = nla_find(s.head(), s.len, 1);
    nlattr* nul = nla_find(s.head(), s.len, 2);
    nlattr* bin = nla_find(s.head(), s.len, 3);
    CHECK(str && nul && bin);
    CHECK(nla_find(s.head(), s.len, 4) == nullptr);

    char small[4], big[16];
    memset(big, 'x', sizeof(big));
    // Four bytes hold three characters and the terminator, so the copy is cut to "hel" and
    // reported as -E2BIG rather than as a length.
    CHECK_EQ(nla_strscpy(small, str, sizeof(small)), -E2BIG);
    CHECK_STREQ(small, "hel");
    CHECK_EQ(nla_strscpy(big, str, sizeof(big)), 5);
    // The buffer was filled with 'x', so this shows that all 11 bytes after the text are zeroed,
    // not just the terminator. With size 0 there is no room even for a NUL, hence the error on the
    // next call.
    CHECK(!memchr_inv(big + 5, 0, 11));
    CHECK_EQ(nla_strscpy(big, str, 0), -E2BIG);
    CHECK_EQ(nla_strscpy(big, nul, sizeof(big)), 4);  // one trailing NUL is not counted

    // The payload of str has no terminator, so the comparison has to go by the attribute length. A
    // payload that merely extends the given string sorts after it.
    CHECK_EQ(nla_strcmp(str, "hello"), 0);
    CHECK(nla_strcmp(str, "hellp") < 0);
    CHECK_EQ(nla_strcmp(nul, "abc"), 0);  // every trailing NUL is dropped
    CHECK(nla_strcmp(str, "hell") > 0);
    CHECK_EQ(nla_compare_bytes(bin, bytes, 3), 0);
    // The first two bytes agree, so the non-zero result comes from the length difference, 3
    // against 2.
    CHECK_EQ(nla_compare_bytes(bin, bytes, 2), 1);

    // The copy gains the terminator that the payload lacks, and the caller must free it.
    char* dup = nla_strdup(str, GFP_KERNEL);
    CHECK_STREQ(dup, "hello");
    kfree(dup);

    u8 out[8];
    memset(out, 0xee, sizeof(out));
    // Three payload bytes go into an 8-byte destination: the return value is 3, and the remaining
    // five bytes must be zeroed over the 0xee fill.
    CHECK_EQ(nla_memcpy(out, bin, 8), 3);
    CHECK(out[2] == 3 && !memchr_inv(out + 3, 0, 5));
    const u8 be64[8] = {0, 0, 0, 0, 0, 0, 1, 2};
    stream q;
    q.add(1, be64, 8);
    q.add(2, be64, 2);
    CHECK_EQ(nla_read_u64(q.head()), 0x102ull);
    CHECK_EQ(nla_read_u64(nla_find(q.head(), q.len, 2)), 0ull);  // missing bytes read as zero
}

TEST(nlattr, builders) {
    shim::install_task();
    alignas(4) u8 area[64];
    skbuff skb = {};
    // An empty linear buffer with 24 bytes of room, set up by hand over a larger array. The 0xee
    // fill makes both cleared padding and untouched memory recognisable.
    skb.head = skb.data = skb.tail = area;
    skb.end = area + 24;
    memset(area, 0xee, sizeof(area));
    const char payload[] = "abcde";
    CHECK_EQ(nla_put(&skb, 7, 5, payload), 0);  // 4 + 5 -> 12 with padding
    CHECK_EQ(skb.len, 12u);
    const nlattr* a = (const nlattr*)area;
    CHECK_EQ(a->nla_len, 9);
    CHECK_EQ(a->nla_type, 7);
    CHECK(!memcmp(area + 4, "abcde", 5));
    CHECK(area[9] == 0 && area[10] == 0 && area[11] == 0);
    // Eleven bytes of room for a 12-byte attribute: refused, buffer unchanged.
    skb.end = skb.tail + 11;
    CHECK_EQ(nla_put(&skb, 8, 5, payload), -EMSGSIZE);
    // The refused put must not have written a header or payload past the first attribute, and the
    // reserve calls below must fail in the same way.
    CHECK(!memchr_inv(area + 12, 0xee, 20));
    CHECK(nla_reserve(&skb, 8, 5) == nullptr);
    CHECK(nla_reserve_payload(&skb, 12) == nullptr);
    // A header of 4 and a payload of 8 need exactly 12 bytes, so this one fits and leaves no room
    // at all.
    skb.end = skb.tail + 12;
    nlattr* r = nla_reserve(&skb, 9, 8);
    CHECK(r != nullptr);
    CHECK_EQ(nla_len(r), 8);
    CHECK_EQ(skb_tailroom(&skb), 0u);
    // Paged data leaves no tail room.
    skb.end += 16;
    skb.data_len = 1;
    CHECK_EQ(nla_put_64bit(&skb, 1, 4, payload, 0), -EMSGSIZE);
    skb.data_len = 0;
    // A bare payload gets no header, but its size is still rounded up, from 5 to 8, and all 8
    // bytes are cleared. The total is then 12 + 12 + 8 = 32.
    u8* p = (u8*)nla_reserve_payload(&skb, 5);
    CHECK(p && !memchr_inv(p, 0, 8));
    CHECK_EQ(skb.len, 12u + 12 + 8);
    // The stream parses back.
    nlattr* tb[10];
    // Only the first 24 bytes are parsed, because the 8 reserved bytes after them carry no header.
    // With the trailing check on, success proves that the two attributes fill those 24 bytes
    // exactly. A null policy means that only the structure is checked, not the contents.
    CHECK_EQ(__nla_parse(tb, 9, (const nlattr*)area, 24, nullptr, NL_VALIDATE_TRAILING, nullptr), 0);
    CHECK(tb[7] && tb[9]);
}
