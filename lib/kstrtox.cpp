// Strict number parsing (the kstrto family) and the raw digit scanner
// shared with the old parsers and sscanf.
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/uaccess.h>

extern "C" {

// Turns digit text into integers of fixed widths, and yes/no words into bools. The base is settled
// first and a "0x" stepped over, then the digit scanner builds the value, and kstrtoull_core
// insists that at most one newline follows it. The narrower parsers call the 64-bit ones and
// compare the result with its own cast to find values that do not fit. The kstrto functions return
// 0 or a negative error code and write *res only on success.
const char* parse_base_prefix(const char* s, unsigned int* base) {
    if (*base == 0) {
        if (s[0] == '0') {
            // The prefix counts only when a hex digit follows it: "0x1f" selects base 16, while
            // "0xg" selects base 8 and the scan then stops after the "0".
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') s += 2;
    return s;
}

// Returns the number of digits consumed, with KSTRTOX_OVERFLOW ORed in if the value did not fit,
// so test the flag before using the result as a length. With no valid digit the count and *p are
// both 0.
unsigned int parse_uint_base_limited(const char* s, unsigned int base, unsigned long long* p,
                                     size_t max_chars) {
    unsigned long long res = 0;
    unsigned int rv = 0;
    while (max_chars--) {
        unsigned int c = (u8)*s;
        // Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f', so one range test covers both cases.
        unsigned int lc = c | 0x20;
        unsigned int val;
        if (c >= '0' && c <= '9')
            val = c - '0';
        else if (lc >= 'a' && lc <= 'f')
            val = lc - 'a' + 10;
        else
            break;
        if (val >= base) break;
        // Below 2^60 neither the product nor the sum can overflow.
        if (unlikely(res & (~0ULL << 60))) {
            // This is res * base + val > max, rearranged so that the test itself cannot wrap. In
            // base 10 with val 6 the limit is 1844674407370955160, so a res of 1844674407370955161
            // overflows.
            if (res > (~0ULL - val) / base) {
                rv |= KSTRTOX_OVERFLOW;
                // The value stays pinned at the maximum while the remaining digits are still
                // consumed, so the count covers the whole number.
                res = ~0ULL;
                ++rv;
                ++s;
                continue;
            }
        }
        res = res * base + val;
        ++rv;
        ++s;
    }
    *p = res;
    return rv;
}

unsigned int parse_uint_base(const char* s, unsigned int base, unsigned long long* res) {
    return parse_uint_base_limited(s, base, res, 0x7fffffff);
}

}  // extern "C"

namespace {

int kstrtoull_core(const char* s, unsigned int base, unsigned long long* res) {
    unsigned long long value;
    s = parse_base_prefix(s, &base);
    unsigned int rv = parse_uint_base(s, base, &value);
    if (rv & KSTRTOX_OVERFLOW) return -ERANGE;
    // No digits at all: an empty string, or a bare "0x" with base 16 given.
    if (rv == 0) return -EINVAL;
    s += rv;
    // Text written from a shell usually ends in a newline, so one is accepted; "12\n\n" and "12 "
    // fail on the next test.
    if (*s == '\n') ++s;
    if (*s) return -EINVAL;
    *res = value;
    return 0;
}

}  // namespace

extern "C" {

int kstrtoull(const char* s, unsigned int base, unsigned long long* res) {
    if (s[0] == '+') ++s;
    return kstrtoull_core(s, base, res);
}

int kstrtoll(const char* s, unsigned int base, long long* res) {
    unsigned long long tmp;
    int rv;
    if (s[0] == '-') {
        // Calls the core directly because kstrtoull would skip a '+', and "-+5" must be refused.
        rv = kstrtoull_core(s + 1, base, &tmp);
        if (rv < 0) return rv;
        // A magnitude of 2^63 negates to the most negative value and passes; 2^63 + 1 negates to
        // 2^63 - 1, which is positive, and is out of range.
        if ((long long)(0ULL - tmp) > 0) return -ERANGE;
        *res = (long long)(0ULL - tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0) return rv;
        if ((long long)tmp < 0) return -ERANGE;
        *res = (long long)tmp;
    }
    return 0;
}

int _kstrtoul(const char* s, unsigned int base, unsigned long* res) {
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp != (unsigned long)tmp) return -ERANGE;
    *res = (unsigned long)tmp;
    return 0;
}

int _kstrtol(const char* s, unsigned int base, long* res) {
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp != (long)tmp) return -ERANGE;
    *res = (long)tmp;
    return 0;
}

int kstrtouint(const char* s, unsigned int base, unsigned int* res) {
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp != (unsigned int)tmp) return -ERANGE;
    *res = (unsigned int)tmp;
    return 0;
}

int kstrtoint(const char* s, unsigned int base, int* res) {
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp != (int)tmp) return -ERANGE;
    *res = (int)tmp;
    return 0;
}

int kstrtou16(const char* s, unsigned int base, u16* res) {
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp != (u16)tmp) return -ERANGE;
    *res = (u16)tmp;
    return 0;
}

int kstrto_short(const char* s, unsigned int base, s16* res) {
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp != (s16)tmp) return -ERANGE;
    *res = (s16)tmp;
    return 0;
}

int kstrtou8(const char* s, unsigned int base, u8* res) {
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    // For example 300 casts to 44, which differs from 300, so it is out of range.
    if (tmp != (u8)tmp) return -ERANGE;
    *res = (u8)tmp;
    return 0;
}

int kstrtos8(const char* s, unsigned int base, s8* res) {
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0) return rv;
    // For example 200 casts to -56 and is refused, while -128 survives the cast.
    if (tmp != (s8)tmp) return -ERANGE;
    *res = (s8)tmp;
    return 0;
}

// Judges by the first character, and by the second after 'o', so "yes", "Y" and "1abc" are all
// true. Null or unknown text gives -EINVAL.
int kstrtobool(const char* s, bool* res) {
    if (!s) return -EINVAL;
    switch (s[0]) {
    case 'y': case 'Y': case 't': case 'T': case 'e': case 'E': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case 'f': case 'F': case 'd': case 'D': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        switch (s[1]) {
        case 'n': case 'N': *res = true; return 0;
        case 'f': case 'F': *res = false; return 0;
        }
        break;
    }
    return -EINVAL;
}

// The user forms copy a bounded prefix of the text, terminate it and parse.
int kstrtoul_from_user(user_ptr<const char> user_s, size_t count, unsigned int base, unsigned long* res) {
    // Room for a sign, one binary digit per bit, a newline and the terminator: 67 bytes when long
    // has 64 bits.
    char buf[1 + sizeof(unsigned long) * 8 + 1 + 1];
    count = min(count, sizeof(buf) - 1);
    if (copy_from_user(buf, user_s, count)) return -EFAULT;
    buf[count] = '\0';
    return _kstrtoul(buf, base, res);
}

int kstrtouint_user(user_ptr<const char> user_s, size_t count, unsigned int base, unsigned int* res) {
    char buf[1 + sizeof(unsigned int) * 8 + 1 + 1];
    count = min(count, sizeof(buf) - 1);
    if (copy_from_user(buf, user_s, count)) return -EFAULT;
    buf[count] = '\0';
    return kstrtouint(buf, base, res);
}

int kstrtoull_user(user_ptr<const char> user_s, size_t count, unsigned int base, unsigned long long* res) {
    char buf[1 + sizeof(unsigned long long) * 8 + 1 + 1];
    count = min(count, sizeof(buf) - 1);
    if (copy_from_user(buf, user_s, count)) return -EFAULT;
    buf[count] = '\0';
    return kstrtoull(buf, base, res);
}

int kstrtobool_from_user(user_ptr<const char> user_s, size_t count, bool* res) {
    // kstrtobool looks at no more than two characters, so three bytes of text are enough. A count
    // of 0 yields an empty string and -EINVAL.
    char buf[4];
    count = min(count, sizeof(buf) - 1);
    if (copy_from_user(buf, user_s, count)) return -EFAULT;
    buf[count] = '\0';
    return kstrtobool(buf, res);
}

}
