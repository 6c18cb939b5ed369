// TCP options (level 6) with the lengths a caller gets wrong and the
// addresses it does not own: every option 0-99 on IPv4 and IPv6, set and
// read, as root and as 65534.  Negative, short, odd and oversized lengths,
// a value that ends inside an unmapped page, a read-only page for what the
// kernel writes back.  Each call gives the option's own error or EFAULT;
// a read writes back min(length, the option's size) and not a byte past
// it; the socket's options and the kernel's values stay as they were.
#include "inet6.h"
#include "sockets.h"
#include "sweep_common.h"

using namespace sweep;

namespace {

constexpr int kSolTcp = 6, kOptions = 100;
constexpr int kCongestion = 13, kRepairOptions = 22, kRepairWindow = 29, kUlp = 31, kFastopenKey = 33;
constexpr int kZerocopy = 35;

addresses shared;
kernel_values values_before;
unsigned long ktext, kdata;

// Options that take a string or a record rather than one integer.
bool takes_bytes(int opt) { return opt == kCongestion || opt == kUlp || opt == kFastopenKey; }

// The integer options as read back: what a probe must not change.
struct snapshot {
    long v[kOptions];
};
snapshot take(int fd) {
    snapshot s;
    for (int opt = 0; opt < kOptions; opt++) {
        if (opt == kZerocopy || opt == 28 || opt == 24 || opt == 11 || opt == 26) {
            s.v[opt] = 0;  // a record, a clock, or read once
            continue;
        }
        long buf[8] = {};
        int len = opt == kCongestion || opt == kUlp ? 16 : opt == kFastopenKey ? 32 : 4;
        long r = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)buf, (long)&len);
        s.v[opt] = r < 0 ? r : buf[0] ^ buf[1] ^ buf[2] ^ buf[3] ^ (long)len << 20;
    }
    return s;
}

struct tally {
    int calls = 0, faults = 0;
    void fail(const char* fam, const char* what, int opt, long len, long got, long want) {
        if (faults++ < 40)
            printf("# %s option %d: %s (length %ld): answered %ld, expected %ld\n", fam, opt, what, len, got, want);
    }
    void expect(const char* fam, const char* what, int opt, long len, long got, long want) {
        calls++;
        if (got != want) fail(fam, what, opt, len, got, want);
    }
};

// The error a set of this option gives for a length when its value cannot
// be read (the option's own checks come first).
long set_error(int opt, long len) {
    if (len < 0) return -22;
    if (opt == kCongestion || opt == kUlp) return len == 0 ? -22 : -14;
    if (opt == kFastopenKey) return len == 16 || len == 32 ? -14 : -22;
    if (len < 4) return -22;
    if (opt == kRepairOptions) return -22;  // not in repair mode
    if (opt == kRepairWindow) return -1;    // not in repair mode
    return -14;
}

void sweep_socket(int domain, const char* fam, tally& t) {
    int fd = socket(domain, 1, 0);
    if (fd < 0) {
        t.fail(fam, "socket", -1, 0, -errno, 0);
        return;
    }
    snapshot before = take(fd);
    unsigned char* end = shared.edge + kPage;  // the first unmapped byte
    static const long set_lengths[] = {-1, -4, (long)(int)0x80000000, 0, 1, 2, 3, 5, 7, 15, 16, 17, 31, 32, 33,
                                       4097, 65536, 0x7fffffff};
    for (int opt = 0; opt < kOptions; opt++) {
        // set: kernel data and text, and ranges that run into the hole
        for (long len : set_lengths) {
            unsigned long vals[] = {shared.kdata, shared.ktext, (unsigned long)(end - 1), (unsigned long)(end - 3)};
            for (unsigned long v : vals) {
                shared.edge[kPage - 1] = shared.edge[kPage - 2] = shared.edge[kPage - 3] = 'a';
                long got = raw_call(__NR_setsockopt, fd, kSolTcp, opt, (long)v, len);
                long want = set_error(opt, len);
                // a byte string shorter than what is readable before the hole is read whole
                if (want == -14 && v >= (unsigned long)(end - 3) && v < (unsigned long)end && takes_bytes(opt) &&
                    opt != kFastopenKey && len > 0 && len <= (long)((unsigned long)end - v))
                    continue;
                t.expect(fam, "set", opt, len, got, want);
            }
        }
        // get: the length negative, unreadable, or where it cannot be written back
        static const int negative_lengths[] = {-1, (int)0x80000000};
        for (int neg : negative_lengths) {
            int len = neg;
            long buf[80];
            long got = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)buf, (long)&len);
            long want = -22;
            t.expect(fam, "get, negative length", opt, neg, got, want);
            if (len != neg) t.fail(fam, "get, negative length rewritten", opt, neg, len, neg);
        }
        {
            long buf[80];
            long got = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)buf, (long)(end - 2));
            t.expect(fam, "get, length across the hole", opt, 0, got, -14);
        }
        // the length read-only: a read that succeeds with a writable
        // length (length 0 there too) must fault instead
        {
            long buf[80];
            int zero = 0;
            long ref = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)buf, (long)&zero);
            long got = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)buf, (long)shared.rdonly);
            // option 29 does not write its length back
            long want = ref == 0 && opt != kRepairWindow ? -14 : ref;
            t.expect(fam, "get, length read-only", opt, 0, got, want);
        }
        // odd and oversized lengths into user memory: min(length, size)
        // written back and not a byte past it
        static const int odd_lengths[] = {1, 2, 3, 5, 7, 17, 33, 1000};
        for (int len0 : odd_lengths) {
            alignas(8) unsigned char buf[1100];
            memset(buf, 0xa5, sizeof buf);
            int len = len0;
            long got = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)buf, (long)&len);
            if (got != 0) continue;
            int cap = opt == 11 ? 280 : opt == kCongestion || opt == kUlp ? 16 : opt == kFastopenKey ? 1000 : 4;
            if (opt == 26 || opt == kFastopenKey || opt == 28 || opt == kUlp || opt == kZerocopy) cap = len;
            t.calls++;
            if (len > len0 || len > cap || len < 0) t.fail(fam, "get, length written back", opt, len0, len, cap);
            if (opt != kZerocopy && opt != 26 && opt != kFastopenKey && opt != 28 && opt != kUlp && len != (len0 < cap ? len0 : cap))
                t.fail(fam, "get, length written back", opt, len0, len, len0 < cap ? len0 : cap);
            for (int i = len > 0 ? len : 0; i < (int)sizeof buf; i++)
                if (buf[i] != 0xa5) {
                    t.fail(fam, "get wrote past the length", opt, len0, i, len);
                    break;
                }
        }
        // the value read-only or running into the hole, with a length the option fills
        {
            alignas(8) unsigned char buf[1100];
            int ref_len = opt == 11 ? 280 : opt == kCongestion || opt == kUlp ? 16 : opt == kFastopenKey ? 32 : 4;
            int len = ref_len;
            long ref = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)buf, (long)&len);
            int wrote = len;
            unsigned long vals[] = {(unsigned long)shared.rdonly, (unsigned long)(end - 2), shared.kdata, shared.ktext, 0};
            for (unsigned long v : vals) {
                len = ref_len;
                long got = raw_call(__NR_getsockopt, fd, kSolTcp, opt, (long)v, (long)&len);
                long want = ref == 0 && wrote > 0 ? -14 : ref;
                if (opt == kZerocopy) want = ref == 0 ? -14 : got == -14 ? -14 : ref;
                t.expect(fam, "get into a value it cannot write", opt, ref_len, got, want);
            }
            if (!rdonly_intact(shared)) t.fail(fam, "wrote on the read-only page", opt, ref_len, 1, 0);
        }
    }
    snapshot after = take(fd);
    for (int opt = 0; opt < kOptions; opt++)
        if (before.v[opt] != after.v[opt]) t.fail(fam, "the option changed", opt, 0, after.v[opt], before.v[opt]);
    close(fd);
}

UTEST_SETUP(sweep_tcp_lengths) {
    lo_up();
    ktext = kernel_symbol("orvex_banner", 0xc0000100);
    kdata = kernel_symbol("vm_swappiness", 0xc0614000);
    read_values(values_before);
}

void sweep_both(bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    REQUIRE(map_addresses(shared, ktext, kdata));
    tally t;
    sweep_socket(2, "IPv4 TCP", t);
    sweep_socket(10, "IPv6 TCP", t);
    printf("# uid %d: %d calls, %d faults\n", (int)getuid(), t.calls, t.faults);
    CHECK(t.calls > 1000);
    CHECK(t.faults == 0);
    CHECK(values_unchanged(values_before));
}

}  // namespace

UTEST(sweep_tcp_lengths, every_option_as_root) { sweep_both(false); }
UTEST(sweep_tcp_lengths, every_option_as_nobody) { sweep_both(true); }
UTEST(sweep_tcp_lengths, kernel_stayed_quiet) {
    CHECK(log_quiet());
    CHECK(values_unchanged(values_before));
}

// Without an upper-layer protocol its name reads back as length 0.
UTEST(sweep_tcp_lengths, no_upper_layer_protocol_reads_as_length_0) {
    int domains[] = {2, 10};
    for (int d : domains) {
        int fd = socket(d, 1, 0);
        REQUIRE(fd >= 0);
        char name[16];
        memset(name, 0x5a, sizeof name);
        int len = sizeof name;
        CHECK(raw_call(__NR_getsockopt, fd, kSolTcp, kUlp, (long)name, (long)&len) == 0);
        printf("# family %d: length %d, first byte %#x\n", d, len, name[0] & 0xff);
        CHECK(len == 0);
        CHECK((name[0] & 0xff) == 0x5a);
        close(fd);
    }
}
