// Classification of IPv6 addresses into type bits and scope.
#include <orvex/ipv6.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>

namespace {

// Builds an address from 16-bit groups 0, 1, 5, 6 and 7; groups 2 to 4 stay zero. Group 5 is the
// low half of the third 32-bit word, so 0xffff there makes a mapped address.
in6_addr addr(u16 a0, u16 a1, u16 a5, u16 a6, u16 a7) {
    in6_addr a = {};
    u16 w[8] = {a0, a1, 0, 0, 0, a5, a6, a7};
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = (u8)(w[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)w[i];
    }
    return a;
}

} // namespace

// The expected values are written as plain numbers, so a changed constant shows up too. In 0x20011
// for ::1 the 2 is the link-local scope, 0x10 the loopback bit and 1 unicast. febf and dfff sit at
// the upper edge of their ranges.
KTEST(ipv6_addr, types_and_scopes_of_each_class) {
    struct {
        const char* text;
        in6_addr a;
        u32 type;
    } cases[] = {
        {"::", addr(0, 0, 0, 0, 0), 0},
        {"::1", addr(0, 0, 0, 0, 1), 0x20011},
        {"::ffff:1.2.3.4", addr(0, 0, 0xffff, 0x0102, 0x0304), 0xe1000},
        {"::1.2.3.4", addr(0, 0, 0, 0x0102, 0x0304), 0xe0081},
        {"::1:0:0:1 (w2 other)", addr(0, 0, 1, 0, 1), 0xe0001},
        {"0:1::", addr(0, 1, 0, 0, 0), 0xe0001},
        {"fe80::1", addr(0xfe80, 0, 0, 0, 1), 0x20021},
        {"febf::1", addr(0xfebf, 0, 0, 0, 1), 0x20021},
        {"fec0::1", addr(0xfec0, 0, 0, 0, 1), 0x50041},
        {"fd00::1", addr(0xfd00, 0, 0, 0, 1), 0xe0001},
        {"e000::1", addr(0xe000, 0, 0, 0, 1), 0xe0001},
        {"2001:db8::1", addr(0x2001, 0xdb8, 0, 0, 1), 0xe0001},
        {"dfff::", addr(0xdfff, 0, 0, 0, 0), 0xe0001},
        {"ff01::1", addr(0xff01, 0, 0, 0, 1), 0x10012},
        {"ff02::1", addr(0xff02, 0, 0, 0, 1), 0x20022},
        {"ff05::2", addr(0xff05, 0, 0, 0, 2), 0x50042},
        {"ff0e::1", addr(0xff0e, 0, 0, 0, 1), 0xe0002},
        {"ff08::1", addr(0xff08, 0, 0, 0, 1), 0x80002},
    };
    for (auto& c : cases) {
        u32 got = __ipv6_addr_type(&c.a);
        // Prints the address text first, because the check alone would not tell which row failed.
        if (got != c.type) printk("ipv6_addr: %s gave %#x, wanted %#x\n", c.text, got, c.type);
        KT_CHECK_EQ(got, c.type);
    }
}

KTEST(ipv6_addr, prefixes_compare_by_leading_bits) {
    // 0xdb8 and 0xdb9 differ only in their last bit, the 32nd of the address. The prefixes are
    // therefore equal at length 31 and differ at 32, while length 0 compares nothing.
    in6_addr a = addr(0x2001, 0xdb8, 0, 0, 1), b = addr(0x2001, 0xdb9, 0, 0, 1);
    KT_CHECK(ipv6_prefix_equal(&a, &b, 31));
    KT_CHECK(!ipv6_prefix_equal(&a, &b, 32));
    KT_CHECK(ipv6_prefix_equal(&a, &a, 128));
    KT_CHECK(ipv6_prefix_equal(&a, &b, 0));
}
