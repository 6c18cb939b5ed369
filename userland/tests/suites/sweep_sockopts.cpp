// The socket-option boundary sweep: every option number 0-99 of every
// level a family answers (and the other levels, which must refuse), set
// and got on every family the caller may open, with hostile addresses as
// the value and as the length.  The lengths are the ones a caller gets
// wrong: 0-3, 4, 5, 7, 8, 64, the option's own size less and more one
// where it is a record, a huge one, and for a get negative ones.  A set
// through a hostile value (of a length above 0) and a get through a
// hostile value or length never succeed (a get that has nothing to write,
// length 0, is no fault), and the kernel's values stay as they were.  It
// runs as root (which may also open raw and packet sockets) and as 65534.
#include "inet6.h"
#include "sockets.h"
#include "sweep_common.h"

using namespace sweep;

namespace {

struct family {
    const char* name;
    int domain, type, protocol;
    bool root_only;
};
const family families[] = {
    {"IPv4 TCP", 2, 1, 0, false},         {"IPv4 UDP", 2, 2, 0, false},
    {"IPv4 ping", 2, 2, 1, false},        {"IPv6 TCP", 10, 1, 0, false},
    {"IPv6 UDP", 10, 2, 0, false},        {"IPv6 ping", 10, 2, 58, false},
    {"UNIX stream", 1, 1, 0, false},      {"UNIX datagram", 1, 2, 0, false},
    {"UNIX seqpacket", 1, 5, 0, false},   {"netlink route", 16, 3, 0, false},
    {"netlink generic", 16, 3, 16, false}, {"IPv4 raw ICMP", 2, 3, 1, true},
    {"IPv6 raw ICMPv6", 10, 3, 58, true}, {"packet", 17, 3, 0x0300, true},
};

struct level {
    const char* name;
    int number;
};
const level levels[] = {
    {"SOL_SOCKET", 1}, {"IP", 0},        {"TCP", 6},       {"UDP", 17},    {"IPv6", 41},
    {"ICMPv6", 58},    {"netlink", 270}, {"raw", 255},     {"packet", 263},
};

constexpr int kOptions = 100;
constexpr int kValueLen = 64;

// The lengths every option gets, set and got; a get also gets negative ones.
constexpr int kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, kValueLen, 0x7fffffff};
constexpr int kNegativeLengths[] = {-1, (int)0x80000000};

// Options whose value is a record of a size of its own (this machine's
// layout): they also get that size less and more one.
struct record_option {
    int level, option, size;
};
const record_option record_options[] = {
    {1, 13, 8},     // SO_LINGER
    {1, 17, 12},    // SO_PEERCRED
    {1, 20, 8},     // SO_RCVTIMEO (32-bit seconds)
    {1, 21, 8},     // SO_SNDTIMEO (32-bit seconds)
    {1, 25, 16},    // SO_BINDTODEVICE (a device name)
    {1, 26, 8},     // SO_ATTACH_FILTER (a program header)
    {1, 37, 12},    // SO_TIMESTAMPING (flags and a clock index)
    {1, 55, 36},    // SO_MEMINFO
    {1, 61, 8},     // SO_TXTIME
    {1, 66, 16},    // SO_RCVTIMEO (64-bit seconds)
    {1, 67, 16},    // SO_SNDTIMEO (64-bit seconds)
    {0, 4, 40},     // IP_OPTIONS (the largest)
    {0, 32, 12},    // IP_MULTICAST_IF (a request with an interface)
    {0, 35, 12},    // IP_ADD_MEMBERSHIP
    {0, 36, 12},    // IP_DROP_MEMBERSHIP
    {0, 39, 12},    // IP_ADD_SOURCE_MEMBERSHIP
    {0, 41, 20},    // IP_MSFILTER (no sources)
    {0, 42, 132},   // MCAST_JOIN_GROUP
    {6, 11, 232},   // TCP_INFO
    {6, 13, 16},    // TCP_CONGESTION
    {6, 29, 20},    // TCP_REPAIR_WINDOW
    {6, 33, 16},    // TCP_FASTOPEN_KEY (one key)
    {41, 20, 20},   // IPV6_ADD_MEMBERSHIP
    {41, 21, 20},   // IPV6_DROP_MEMBERSHIP
    {41, 50, 20},   // IPV6_PKTINFO
    {58, 1, 32},    // ICMP6_FILTER
    {255, 1, 4},    // ICMP_FILTER
    {263, 1, 16},   // PACKET_ADD_MEMBERSHIP
    {263, 2, 16},   // PACKET_DROP_MEMBERSHIP
    {263, 5, 16},   // PACKET_RX_RING (version 1 and 2)
    {263, 6, 8},    // PACKET_STATISTICS
    {263, 13, 16},  // PACKET_TX_RING
};
int record_size(int lv, int opt) {
    for (const record_option& r : record_options)
        if (r.level == lv && r.option == opt) return r.size;
    return 0;
}

// The rows of the SOL_SOCKET tables: which options a set and a get
// answer, and the length each takes.  A set of any option but 25 reads an
// int first, so a length below 4 is refused; min raises that bound, exact
// fixes the length.  A get's size is the record it copies out (the length
// written back is the smaller of the caller's and it); 0 where the answer
// is the option's own (a name, a program, a peer).  A get may answer
// EOPNOTSUPP where the family lacks what the option reads (oper).
struct sol_row {
    int option;
    bool set;
    int set_min, set_exact;
    bool get;
    int get_size, get_min, get_exact;
    bool oper;
};
const sol_row sol_rows[] = {
    {1, true, 0, 0, true, 4, 0, 0, false},     {2, true, 0, 0, true, 4, 0, 0, false},
    {3, true, 0, 0, true, 4, 0, 0, false},     {4, true, 0, 0, true, 4, 0, 0, false},
    {5, true, 0, 0, true, 4, 0, 0, false},     {6, true, 0, 0, true, 4, 0, 0, false},
    {7, true, 0, 0, true, 4, 0, 0, false},     {8, true, 0, 0, true, 4, 0, 0, false},
    {9, true, 0, 0, true, 4, 0, 0, false},     {10, true, 0, 0, true, 4, 0, 0, false},
    {11, true, 0, 0, true, 4, 0, 0, false},    {12, true, 0, 0, true, 4, 0, 0, false},
    {13, true, 8, 0, true, 8, 0, 0, false},    {14, true, 0, 0, true, 4, 0, 0, false},
    {15, true, 0, 0, true, 4, 0, 0, false},    {16, true, 0, 0, true, 4, 0, 0, false},
    {17, false, 0, 0, true, 4, 0, 0, false},   {18, true, 8, 0, true, 8, 0, 0, false},
    {19, true, 8, 0, true, 8, 0, 0, false},    {20, true, 0, 0, true, 4, 0, 0, true},
    {21, false, 0, 0, true, 12, 0, 0, false},  {25, true, 0, 0, true, 0, 0, 0, false},
    {26, true, 8, 8, true, 0, 0, 0, false},    {27, true, 0, 0, false, 0, 0, 0, false},
    {28, false, 0, 0, true, 0, 0, 0, false},   {29, true, 0, 0, true, 4, 0, 0, false},
    {30, false, 0, 0, true, 4, 0, 0, false},   {32, true, 0, 0, false, 0, 0, 0, false},
    {33, true, 0, 0, false, 0, 0, 0, false},   {34, true, 0, 0, true, 0, 0, 0, false},
    {35, true, 0, 0, true, 4, 0, 0, false},    {36, true, 0, 0, true, 4, 0, 0, false},
    {37, true, 0, 0, true, 8, 0, 0, false},    {38, true, 0, 0, true, 4, 0, 0, false},
    {39, true, 0, 0, true, 4, 0, 0, false},    {40, true, 0, 0, true, 4, 0, 0, false},
    {41, true, 0, 0, true, 4, 0, 0, false},    {42, true, 0, 0, true, 4, 0, 0, true},
    {43, true, 0, 0, true, 4, 0, 0, false},    {44, true, 0, 0, true, 4, 0, 0, false},
    {45, true, 0, 0, true, 4, 0, 0, false},    {46, true, 0, 0, true, 4, 0, 0, false},
    {47, true, 0, 0, true, 4, 0, 0, false},    {48, false, 0, 0, true, 4, 0, 0, false},
    {49, true, 0, 0, true, 4, 0, 0, false},    {50, true, 0, 4, false, 0, 0, 0, false},
    {51, true, 8, 8, false, 0, 0, 0, false},   {52, true, 0, 4, false, 0, 0, 0, false},
    {53, true, 0, 0, false, 0, 0, 0, false},   {55, false, 0, 0, true, 36, 0, 0, false},
    {56, false, 0, 0, true, 4, 0, 0, false},   {57, false, 0, 0, true, 8, 8, 0, false},
    {59, false, 0, 0, true, 0, 0, 0, false},   {60, true, 0, 0, true, 4, 0, 0, false},
    {61, true, 8, 8, true, 8, 0, 0, false},    {62, true, 0, 0, true, 4, 0, 0, false},
    {63, true, 0, 0, true, 4, 0, 0, false},    {64, true, 0, 0, true, 4, 0, 0, false},
    {65, true, 0, 0, true, 8, 0, 0, false},    {66, true, 16, 0, true, 16, 0, 0, false},
    {67, true, 16, 0, true, 16, 0, 0, false},  {68, true, 0, 0, false, 0, 0, 0, false},
    {69, true, 0, 0, true, 4, 0, 0, false},    {70, true, 0, 0, false, 0, 0, 0, false},
    {71, false, 0, 0, true, 8, 0, 8, false},   {72, true, 0, 0, true, 4, 0, 0, false},
    {73, true, 0, 0, true, 4, 0, 0, false},    {74, true, 0, 0, true, 4, 0, 0, true},
    {75, true, 0, 0, true, 4, 0, 0, false},    {76, true, 0, 0, true, 4, 0, 0, true},
    {77, false, 0, 0, true, 0, 0, 0, false},   {82, true, 0, 0, true, 4, 0, 0, false},
    {83, true, 0, 0, true, 4, 0, 0, true},
};
const sol_row* sol_row_of(int opt) {
    for (const sol_row& r : sol_rows)
        if (r.option == opt) return &r;
    return nullptr;
}

// Every option number of SOL_SOCKET against its rows, through a zeroed
// value of each length: the length rule and the answer of an option
// without a row hold exactly; a get's written length is the row's.
bool hold_sol_socket_rows(const char* name, int fd, bool tcp, bool unix_stream, bool nobody) {
    constexpr int lengths[] = {-1, 0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 36, 64};
    alignas(8) static unsigned char value[kValueLen];
    bool ok = true;
    for (int opt = 0; opt < kOptions; opt++) {
        const sol_row* row = sol_row_of(opt);
        for (int len : lengths) {
            memset(value, 0, sizeof(value));
            long want = 1;  // 1: any answer but the length's and an unknown option's
            if (len < 0) want = -EINVAL;
            else if (opt == 25) want = 0;  // an empty name unbinds
            else if (len < 4) want = -EINVAL;
            else if (opt == 84 && unix_stream) want = len == 4 ? 0 : -EINVAL;  // the family's own option
            else if (!row || !row->set) want = -ENOPROTOOPT;
            else if (opt == 26 && tcp && nobody) want = -EPERM;  // before the program is read
            else if (len < row->set_min || (row->set_exact && len != row->set_exact)) want = -EINVAL;
            else if (opt == 3 || opt == 4 || opt == 38 || opt == 39) want = -ENOPROTOOPT;
            long r = raw_call(__NR_setsockopt, fd, 1, opt, (long)value, len);
            // An empty program and a port-sharing selector the socket has
            // no group for are refused for what they are.
            bool good = want == 1 ? r != -ENOPROTOOPT && (r != -EINVAL || opt == 26 || opt == 51 || opt == 68)
                                  : r == want;
            if (!good) {
                printf("# %s SOL_SOCKET option %d: set with length %d answered %ld, the rows give %s%ld\n", name, opt,
                       len, r, want == 1 ? "other than " : "", want == 1 ? (long)-EINVAL : want);
                ok = false;
            }
            int l = len;
            memset(value, 0, sizeof(value));
            r = raw_call(__NR_getsockopt, fd, 1, opt, (long)value, (long)&l);
            want = 1;
            if (len < 0) want = -EINVAL;
            else if (!row || !row->get) want = -ENOPROTOOPT;
            else if (len < row->get_min || (row->get_exact && len != row->get_exact)) want = -EINVAL;
            else if (opt == 34) want = -EOPNOTSUPP;
            else if (row->get_size && !row->oper) want = 0;
            bool got = want == 1 ? r != -ENOPROTOOPT && r != -EINVAL : r == want;
            if (opt == 25 && r == -EINVAL && len < 16) got = true;  // bound: the name needs 16 bytes
            if (opt == 28 && r == -EINVAL) got = true;  // a length above the peer's address length
            if (got && r == 0 && row && row->get_size) {
                int size = len < row->get_size ? len : row->get_size;
                if (l != size) {
                    printf("# %s SOL_SOCKET option %d: get with length %d wrote back %d, not %d\n", name, opt, len,
                           l, size);
                    ok = false;
                }
            }
            if (!got) {
                printf("# %s SOL_SOCKET option %d: get with length %d answered %ld, the rows give %s%ld\n", name, opt,
                       len, r, want == 1 ? "other than " : "", want == 1 ? (long)-EINVAL : want);
                ok = false;
            }
            if (opt == 77 && r == 0) close(*(int*)value);  // a peer's pidfd
        }
    }
    return ok;
}

// Lengths below which an option reads or writes no byte of its value, so
// that its success through a hostile address is its own.
struct short_length {
    int level, option;  // option -1: every option of the level
    bool set;
    int below;
    const char* why;
};
const short_length short_lengths[] = {
    {270, -1, true, 4, "a netlink value shorter than an int counts as 0 and is not read"},
    {270, 9, false, 4, "the membership list copies whole words that fit, then answers the length it needs"},
};
bool short_allowed(int lv, int opt, bool set, int len) {
    for (const short_length& s : short_lengths)
        if (s.level == lv && (s.option < 0 || s.option == opt) && s.set == set && len >= 0 && len < s.below)
            return true;
    return false;
}

// A hostile value of a length: a range into the hole starts at the hole
// itself when the length is below an int's (an option may take one byte
// of such a length, which the byte before the hole would give it), else
// one byte before it, which is what a successful get may have written.
unsigned long value_at(const addresses& a, int h, int len, int* mapped) {
    unsigned long v = hostile_address(a, h);
    *mapped = 0;
    if (h == h_unmapped) {
        if (len >= 4) *mapped = 1;
        else v += 1;
    }
    return v;
}

// A hostile address must answer EFAULT: the copy is what meets it. Another
// error is the option's own only when the same call through a good
// address (a zeroed value of the same length) answers it too: the option
// refused the call before its copy (an unknown option or level, a length
// it never takes, a privilege the caller lacks, a state it needs).
bool refusal_ok(long hostile, long well_formed) { return hostile == -14 || (hostile < 0 && hostile == well_formed); }

// Options whose copy fault is answered with another error, as their
// handler gives it.
struct copy_fault {
    int level, option;
    bool set;
    long error;
    const char* why;
};
const copy_fault copy_faults[] = {
    {263, 5, true, -22, "the receive-ring request answers a copy fault with EINVAL"},
    {263, 13, true, -22, "the transmit-ring request answers a copy fault with EINVAL"},
};
bool fault_answer_ok(int lv, int opt, bool set, long hostile, long well_formed) {
    for (const copy_fault& c : copy_faults)
        if (c.level == lv && c.option == opt && c.set == set && c.error == hostile) return true;
    return refusal_ok(hostile, well_formed);
}

// Values that change from one get to the next: their bytes are not
// compared.
bool value_varies(int lv, int opt) {
    return lv == 6 && (opt == 11 /* TCP_INFO: the connection's times */ || opt == 24 /* the timestamp clock */);
}

// An option the socket answers gets and sets through buffers that are
// valid but not present as through a present one: the same answer, the
// same length and the same bytes.
bool same_when_absent(const family& f, const level& lv, int fd, int opt) {
    alignas(8) static unsigned char present[kValueLen];
    memset(present, 0, sizeof(present));
    // the set first: a get after it sees what each later set leaves
    static const unsigned char zeros[8] = {};
    long pset4 = raw_call(__NR_setsockopt, fd, lv.number, opt, (long)zeros, 4);
    int plen = kValueLen;
    long pget = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)present, (long)&plen);
    int plen0 = 0;
    long pget0 = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)present, (long)&plen0);
    if (pget == -ENOPROTOOPT && pset4 == -ENOPROTOOPT) return true;  // no such option here
    bool ok = true;
    absent_buffer ab;
    for (int k = 0; k < a_count; k++) {
        unsigned char* b = ab.make(k, kValueLen);
        int len = kValueLen;
        if (!b) {
            printf("# %s: no buffer of %s\n", f.name, absent_name(k));
            return false;
        }
        long r = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)b, (long)&len);
        if (r != pget || len != plen ||
            (r == 0 && plen > 0 && !value_varies(lv.number, opt) && memcmp(b, present, plen < kValueLen ? plen : kValueLen))) {
            printf("# %s %s option %d: get into %s answered %ld, length %d; into a present buffer %ld, length %d%s\n",
                   f.name, lv.name, opt, absent_name(k), r, len, pget, plen,
                   r == pget && len == plen ? " (other bytes)" : "");
            ok = false;
        }
        // the length word itself where it is not present (a zero length)
        int* lp = (int*)ab.make(k, 4);
        long rl = lp ? raw_call(__NR_getsockopt, fd, lv.number, opt, (long)present, (long)lp) : -1;
        if (!lp || rl != pget0 || *lp != plen0) {
            printf("# %s %s option %d: get with its length word in %s answered %ld, length %d; present %ld, %d\n",
                   f.name, lv.name, opt, absent_name(k), rl, lp ? *lp : -1, pget0, plen0);
            ok = false;
        }
        b = ab.make(k, 4);
        long rs = b ? raw_call(__NR_setsockopt, fd, lv.number, opt, (long)b, 4) : -1;
        if (rs != pset4) {
            printf("# %s %s option %d: set from %s answered %ld, from a present buffer %ld\n", f.name, lv.name, opt,
                   absent_name(k), rs, pset4);
            ok = false;
        }
    }
    return ok;
}

// Sweeps one level of one family's socket in this (child) process.
bool sweep_level(const family& f, const level& lv, const addresses& a) {
    int fd = socket(f.domain, f.type | 0x800 /* SOCK_NONBLOCK */, f.protocol);
    if (fd < 0) {
        printf("# %s: socket: errno %d\n", f.name, errno);
        return false;
    }
    arm_interrupt();
    alignas(8) static unsigned char value[kValueLen];
    bool ok = true;
    if (lv.number == 1) {
        ok = hold_sol_socket_rows(f.name, fd, f.domain != 1 && f.type == 1, f.domain == 1 && f.type == 1, getuid() != 0);
        close(fd);
        fd = socket(f.domain, f.type | 0x800 /* SOCK_NONBLOCK */, f.protocol);
        if (fd < 0) return false;
    }
    int sets = 0, gets = 0;
    for (int opt = 0; opt < kOptions; opt++) {
        int lengths[16], n = 0;
        for (int len : kLengths) lengths[n++] = len;
        if (int size = record_size(lv.number, opt)) {
            lengths[n++] = size - 1;
            lengths[n++] = size + 1;
        }
        // set: the value hostile, each length (0 reads nothing), then the
        // same through a zeroed value
        for (int i = 0; i < n; i++) {
            int len = lengths[i];
            long hostile[h_count];
            for (int h = h_null; h < h_rdonly; h++) {
                interrupt_after(30);
                int mapped;
                long r = raw_call(__NR_setsockopt, fd, lv.number, opt, (long)value_at(a, h, len, &mapped), len);
                interrupt_after(0);
                sets++;
                hostile[h] = r;
                if (r >= 0 && len != 0 && !short_allowed(lv.number, opt, true, len)) {
                    printf("# %s %s option %d: set from %s (length %d) answered %ld\n", f.name, lv.name, opt,
                           hostile_name(h), len, r);
                    ok = false;
                }
            }
            if (len <= 0 || len > kValueLen) continue;
            memset(value, 0, sizeof(value));
            interrupt_after(30);
            long good = raw_call(__NR_setsockopt, fd, lv.number, opt, (long)value, len);
            interrupt_after(0);
            for (int h = h_null; h < h_rdonly; h++)
                if (hostile[h] < 0 && !fault_answer_ok(lv.number, opt, true, hostile[h], good)) {
                    printf("# %s %s option %d: set from %s (length %d) answered %ld, not EFAULT (a good value: %ld)\n",
                           f.name, lv.name, opt, hostile_name(h), len, hostile[h], good);
                    ok = false;
                }
        }
        for (int neg : kNegativeLengths) lengths[n++] = neg;
        // get: the value hostile with each length, then the length itself;
        // each judged against the same get into a good buffer
        long good_get[16];
        for (int i = 0; i < n; i++) {
            int len = lengths[i];
            alignas(8) static unsigned char big[kValueLen * 4];
            interrupt_after(30);
            good_get[i] = len > kValueLen * 4 ? 1 : raw_call(__NR_getsockopt, fd, lv.number, opt, (long)big, (long)&len);
            interrupt_after(0);
        }
        // The read-only page is readable: a length there is a length of 0.
        int len64 = kValueLen, len0 = 0;
        interrupt_after(30);
        long good_len = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)value, (long)&len64);
        long good_len0 = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)value, (long)&len0);
        interrupt_after(0);
        for (int h = h_null; h < h_count; h++) {
            long r;
            for (int i = 0; i < n; i++) {
                int len = lengths[i];
                interrupt_after(30);
                int mapped;
                unsigned long v = value_at(a, h, len, &mapped);
                r = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)v, (long)&len);
                interrupt_after(0);
                gets++;
                if (r >= 0 && len != 0 && !(len > 0 && len <= mapped) && !short_allowed(lv.number, opt, false, lengths[i])) {
                    printf("# %s %s option %d: get into %s (length %d) answered %ld, length %d\n", f.name,
                           lv.name, opt, hostile_name(h), lengths[i], r, len);
                    ok = false;
                } else if (r < 0 && good_get[i] <= 0 && !fault_answer_ok(lv.number, opt, false, r, good_get[i])) {
                    printf("# %s %s option %d: get into %s (length %d) answered %ld, not EFAULT (a good buffer: %ld)\n",
                           f.name, lv.name, opt, hostile_name(h), lengths[i], r, good_get[i]);
                    ok = false;
                }
            }
            interrupt_after(30);
            r = raw_call(__NR_getsockopt, fd, lv.number, opt, (long)value, (long)hostile_address(a, h));
            interrupt_after(0);
            gets++;
            if (r >= 0) {
                printf("# %s %s option %d: get with its length at %s answered %ld\n", f.name, lv.name, opt,
                       hostile_name(h), r);
                ok = false;
            } else if (!refusal_ok(r, h == h_rdonly ? good_len0 : good_len)) {
                printf("# %s %s option %d: get with its length at %s answered %ld, not EFAULT (a good length: %ld)\n",
                       f.name, lv.name, opt, hostile_name(h), r, good_len);
                ok = false;
            }
        }
        if (!rdonly_intact(a)) {
            printf("# %s %s option %d: wrote on the read-only page\n", f.name, lv.name, opt);
            return false;
        }
        ok &= same_when_absent(f, lv, fd, opt);
    }
    close(fd);
    return ok;
}

addresses shared_addresses;
kernel_values values_before;
unsigned long ktext, kdata;

UTEST_SETUP(sweep_sockopts) {
    lo_up();
    // every group may open ping sockets, so that both callers sweep them
    utest_write_once("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    ktext = kernel_symbol("orvex_banner", 0xc0000100);
    kdata = kernel_symbol("vm_swappiness", 0xc0614000);
    read_values(values_before);
}

// Sweeps the families whose names hold part (all: nullptr).
void sweep_families(const char* part, bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    int swept = 0, failed = 0;
    for (const family& f : families) {
        if (part && !strstr(f.name, part)) continue;
        if (f.root_only && nobody) continue;
        for (const level& lv : levels) {
            char what[64];
            snprintf(what, sizeof(what), "%s %s", f.name, lv.name);
            swept++;
            if (!in_child(what, 3000, [&] { return sweep_level(f, lv, shared_addresses); })) failed++;
        }
    }
    printf("# %s as uid %d: %d family levels swept, %d with faults\n", part ? part : "all", (int)getuid(), swept,
           failed);
    CHECK(swept > 0);
    CHECK(failed == 0);
    CHECK(values_unchanged(values_before));
}

}  // namespace

UTEST(sweep_sockopts, udp_and_ping_as_root) {
    sweep_families("UDP", false);
    sweep_families("ping", false);
}
UTEST(sweep_sockopts, udp_and_ping_as_nobody) {
    sweep_families("UDP", true);
    sweep_families("ping", true);
}
UTEST(sweep_sockopts, unix_as_root) { sweep_families("UNIX", false); }
UTEST(sweep_sockopts, unix_as_nobody) { sweep_families("UNIX", true); }
UTEST(sweep_sockopts, netlink_as_root) { sweep_families("netlink", false); }
UTEST(sweep_sockopts, netlink_as_nobody) { sweep_families("netlink", true); }
UTEST(sweep_sockopts, raw_and_packet_as_root) {
    sweep_families("raw", false);
    sweep_families("packet", false);
}

// TCP last: its options are the ones most likely to hurt the kernel.
UTEST(sweep_sockopts, tcp_as_root) { sweep_families("TCP", false); }
UTEST(sweep_sockopts, tcp_as_nobody) { sweep_families("TCP", true); }

UTEST(sweep_sockopts, kernel_stayed_quiet) {
    CHECK(log_quiet());
    CHECK(values_unchanged(values_before));
}
