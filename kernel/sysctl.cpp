// Sysctl value handlers: strings, integer vectors with bounds, booleans,
// bytes, scaled unsigned longs, large bitmaps and static-key switches.
#include <orvex/bitmap.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jump_label.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/time.h>
#include <orvex/jiffies.h>

// The addresses of these values serve as bound pointers in table entries, so an index is part of
// its users' contract: the tests take &sysctl_vals[6] as an upper bound of 200. Inserting a value
// in the middle would silently shift such bounds.
const int sysctl_vals[12] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1};
// Starts in strict mode. The table entry at the end of the file holds written values to -1..1.
int sysctl_writes_strict = 1;

namespace {

// Room for a minus sign, the 20 digits of the largest 64-bit value (18446744073709551615) and the
// closing NUL. The parser takes its limit on the length of a number from the same constant.
constexpr size_t TMPBUFLEN = 22;
constexpr size_t WRITE_MAX = 4095;

// The position rule of writes; true when the write is to be ignored.
bool write_pos_ignored(const ctl_table* table, s64* ppos, size_t* lenp) {
    if (!*ppos) return false;
    switch (sysctl_writes_strict) {
    case 1:
        *ppos += (s64)*lenp;
        *lenp = 0;
        // The callers then return 0 without parsing, so the stored value stays as it was.
        return true;
    case 0:
        // The write still goes ahead here, and a numeric handler stores from the first element
        // whatever the position says.
        pr_warn_once("%s wrote to %s when file position was not 0!\nThis will not be supported in the future. To "
                     "silence this\nwarning, set kernel.sysctl_writes_strict = -1\n",
                     current->comm, table->procname);
        return false;
    default: return false;
    }
}

// A write reads at most WRITE_MAX bytes: the count is cut to them, and
// true says that bytes were left out, so that a number running up to the
// cut may go on past it and must not be taken.
bool write_cut(size_t* lenp, size_t* left) {
    // Both counts shrink together because the callers report *lenp minus left as consumed;
    // lowering just one would falsify that difference. A write of 4095 bytes is not cut, one of
    // 4096 is.
    if (*lenp <= WRITE_MAX) return false;
    *lenp = *left = WRITE_MAX;
    return true;
}

void skip_spaces(char** buf, size_t* size) {
    while (*size && isspace(**buf)) {
        (*buf)++;
        (*size)--;
    }
}

// One number of the text; -EINVAL when it does not parse.
int sysctl_get_number(char** buf, size_t* size, unsigned long* val, bool* neg, const char* perm_tr, char* tr) {
    // Empty text is an error, so callers that accept the end of input test for it first. On
    // failure *buf and *size stay where they were, since they move after the last check.
    if (!*size) return -EINVAL;
    char tmp[TMPBUFLEN];
    size_t len = *size < TMPBUFLEN - 1 ? *size : TMPBUFLEN - 1;
    // The text is counted and need not end in NUL; the copy gets one, and the digit scan relies on
    // it to stop.
    memcpy(tmp, *buf, len);
    tmp[len] = 0;
    char* p = tmp;
    *neg = false;
    if (*p == '-') {
        *neg = true;
        p++;
    }
    // A lone "-" and "+5" are refused here, and so is a leading blank, which the vector handlers
    // skip beforehand.
    if (!isdigit(*p)) return -EINVAL;
    unsigned int base = 10;
    // The character after the x must be a hex digit. Otherwise "0x" falls to the octal branch,
    // reads as 0 and stops at the x, which no caller in this file permits as a terminator.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(p[2])) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // p stays on the leading zero so that a plain "0" still has a digit to read. "010" gives
        // 8, while "08" stops at the 8 and fails the terminator check.
        base = 8;
    }
    unsigned long long v = 0;
    char* q = p;
    while (*q) {
        int d = isdigit(*q) ? *q - '0' : isxdigit(*q) ? (tolower(*q) - 'a' + 10) : 99;
        if (d >= (int)base) break;
        v = v * base + d;
        // Tested after each digit: v is at most 0xffffffff when a digit is added, so v * 16 + 15
        // cannot wrap 64 bits.
        if (v > 0xffffffffull) return -EINVAL;
        q++;
    }
    size_t used = (size_t)(q - tmp);
    // The digits fill the whole copy of 21 characters, so the number may go on beyond it; it is
    // refused, not shortened. Leading zeros count towards this length.
    if (used == TMPBUFLEN - 1) return -EINVAL;
    // What follows the number must be a permitted terminator, so "12x" fails. A number that ends
    // the text needs none.
    if (used < *size && perm_tr && !memchr(perm_tr, *q, strlen(perm_tr))) return -EINVAL;
    // The terminator is reported but not consumed, and *tr keeps its old value when the number
    // ends the text.
    if (tr && used < *size) *tr = *q;
    *val = (unsigned long)v;
    *buf += used;
    *size -= used;
    return 0;
}

void sysctl_put_number(char** buf, size_t* size, unsigned long val, bool neg) {
    char tmp[TMPBUFLEN];
    size_t len = (size_t)snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    // Digits that do not fit are lost, since the numeric handlers answer a later read at a
    // non-zero position with nothing.
    if (len > *size) len = *size;
    memcpy(*buf, tmp, len);
    *size -= len;
    *buf += len;
}

// Drops the character when the buffer is full, so code that builds output needs no room check of
// its own.
void put_char(char** buf, size_t* size, char c) {
    if (*size) {
        **buf = c;
        (*size)--;
        (*buf)++;
    }
}

// Default mapping between a parsed sign and magnitude and a stored int. One callback serves both
// directions: a write fills *valp, a read fills *negp and *lvalp.
int do_int_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*) {
    if (write) {
        if (*negp) {
            if (*lvalp > 2147483648ul) return -EINVAL;
            *valp = -(int)*lvalp;
        } else {
            if (*lvalp > 2147483647ul) return -EINVAL;
            *valp = (int)*lvalp;
        }
    } else {
        // Widened to long long before the negation, because -2147483648 has no positive int
        // counterpart; it comes out as magnitude 2147483648 with the sign flag set.
        int v = *valp;
        *negp = v < 0;
        *lvalp = v < 0 ? (unsigned long)(-(long long)v) : (unsigned long)v;
    }
    return 0;
}

// Handed to the conversion callback through its void* argument. A null pointer leaves that side
// unbounded.
struct minmax {
    int* min;
    int* max;
};

int do_int_minmax_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void* data) {
    minmax* m = (minmax*)data;
    int tmp;
    // A write converts into tmp, so a value out of bounds is refused before the live variable
    // changes. A read takes *valp directly and is not checked against the bounds.
    int ret = do_int_conv(negp, lvalp, write ? &tmp : valp, write, nullptr);
    if (ret) return ret;
    if (write) {
        if ((m->min && *m->min > tmp) || (m->max && *m->max < tmp)) return -EINVAL;
        *valp = tmp;
    }
    return 0;
}

// Shared engine of the int handlers: it pairs text numbers with vector elements and leaves the
// mapping to conv. Elements are stored as they are parsed, so a bad second number returns an error
// with the first element already changed. Fewer numbers than elements leave the remaining ones
// alone.
int do_int_vec(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos, sysctl_int_conv* conv,
               void* data) {
    int* i = (int*)table->data;
    // A read at a non-zero position is answered as end of file, so the whole vector has to fit in
    // one read. An empty write also ends here, with 0 and no change.
    if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (!conv) conv = do_int_conv;
    // Counts whole ints: a maxlen of 10 gives two elements.
    unsigned vleft = (unsigned)table->maxlen / sizeof(int);
    size_t left = *lenp;
    char* p = (char*)buffer;
    int err = 0;
    bool first = true, cut = false;
    if (write) {
        if (write_pos_ignored(table, ppos, lenp)) return 0;
        cut = write_cut(lenp, &left);
        skip_spaces(&p, &left);
    }
    // The loop step clears first, and a break skips that step, so first stays true until one
    // element is complete. The check for a write that stored nothing depends on this.
    for (; left && vleft--; i++, first = false) {
        unsigned long lval;
        bool neg;
        if (write) {
            skip_spaces(&p, &left);
            if (!left) break;
            size_t before = left;
            if (sysctl_get_number(&p, &left, &lval, &neg, " \t\n", nullptr)) {
                err = -EINVAL;
                break;
            }
            if (cut && !left) {  // its digits may go on past the cut: not read
                left = before;
                break;
            }
            if (conv(&neg, &lval, i, 1, data)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, data)) {
                err = -EINVAL;
                break;
            }
            if (!first) put_char(&p, &left, '\t');
            sysctl_put_number(&p, &left, lval, neg);
        }
    }
    if (!write && !first && left && !err) put_char(&p, &left, '\n');
    // Trailing blanks count as consumed, surplus numbers do not: for two elements "1 2 3" reports
    // 4 bytes and leaves the "3".
    if (write && !err && left) skip_spaces(&p, &left);
    // Blanks alone store nothing and fail, unlike the empty write that returned 0 at the top.
    if (write && first) return err ? err : -EINVAL;
    if (err) return err;
    *lenp -= left;
    *ppos += (s64)*lenp;
    return 0;
}

// Single-value counterpart of do_int_vec for unsigned ints, with optional inclusive bounds.
int do_uint(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos, unsigned* min,
            unsigned* max) {
    unsigned* i = (unsigned*)table->data;
    if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // Accepts room for one unsigned int; 8 bytes, a vector of two, is refused.
    if (table->maxlen < 4 || table->maxlen > 7) return -EINVAL;
    size_t left = *lenp;
    char* p = (char*)buffer;
    if (write) {
        if (write_pos_ignored(table, ppos, lenp)) return 0;
        bool cut = write_cut(lenp, &left);
        skip_spaces(&p, &left);
        if (!left) return -EINVAL;
        unsigned long lval;
        bool neg;
        // The sign flag alone is enough to refuse, so "-0" fails too. There is no earlier value to
        // accept, so a number that runs into the cut fails the whole write.
        if (sysctl_get_number(&p, &left, &lval, &neg, " \t\n", nullptr) || neg || (cut && !left)) return -EINVAL;
        // The parser caps lval at 0xffffffff, so the cast that follows drops no bits.
        if ((min && lval < *min) || (max && lval > *max)) return -EINVAL;
        *i = (unsigned)lval;
        skip_spaces(&p, &left);
    } else {
        sysctl_put_number(&p, &left, *i, false);
        put_char(&p, &left, '\n');
    }
    *lenp -= left;
    *ppos += (s64)*lenp;
    return 0;
}

}  // namespace

int sysctl_dointvec_with_conv(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos,
                              sysctl_int_conv* conv, void* data) {
    return do_int_vec(table, write, buffer, lenp, ppos, conv, data);
}

int proc_dointvec(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return do_int_vec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    // Each bound points to a single int, so the same pair applies to each element of a vector. m
    // lives on the stack, which is enough because the callback runs within this call.
    minmax m = {(int*)table->extra1, (int*)table->extra2};
    return do_int_vec(table, write, buffer, lenp, ppos, do_int_minmax_conv, &m);
}

int proc_dobool(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    bool* data = (bool*)table->data;
    if (table->maxlen != 1) return -EINVAL;
    // Seeded with the current value: an empty or ignored write returns 0 without touching tmp, and
    // the store at the end then puts the same value back.
    int tmp = *data;
    ctl_table t = *table;
    t.data = &tmp;
    t.maxlen = sizeof(tmp);
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    // A non-zero int of either sign counts as true, so "7" and "-1" both store true.
    if (!ret && write) *data = tmp != 0;
    return ret;
}

int proc_douintvec(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return do_uint(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_douintvec_minmax(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return do_uint(table, write, buffer, lenp, ppos, (unsigned*)table->extra1, (unsigned*)table->extra2);
}

int sysctl_handle_u8_minmax(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    if (table->maxlen != 1) return -EINVAL;
    u8* data = (u8*)table->data;
    unsigned tmp = *data;
    // Bounds are unsigned ints, as the table check reads them.
    unsigned min = table->extra1 ? *(const unsigned*)table->extra1 : 0,
             max = table->extra2 ? *(const unsigned*)table->extra2 : 255;
    // do_uint needs 4 bytes of storage, so a copy of the table is pointed at the widened
    // temporary; the caller's table stays unchanged.
    ctl_table t = *table;
    t.data = &tmp;
    t.maxlen = sizeof(tmp);
    int ret = do_uint(&t, write, buffer, lenp, ppos, &min, &max);
    // Without extra2 the limit of 255 keeps this cast lossless: "256" has already failed in
    // do_uint.
    if (!ret && write) *data = (u8)tmp;
    return ret;
}

// A write stores number * convmul / convdiv and a read shows the inverse. Both divisions round
// down: with factors 250 and 1000, writing 100 stores 25 and reads back as 100, but writing 5
// stores 1 and reads back as 4.
int sysctl_ulong_vector_with_scale(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos,
                                   unsigned long convmul, unsigned long convdiv) {
    unsigned long* i = (unsigned long*)table->data;
    unsigned long* min = (unsigned long*)table->extra1;
    unsigned long* max = (unsigned long*)table->extra2;
    if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    unsigned vleft = (unsigned)table->maxlen / sizeof(unsigned long);
    size_t left = *lenp;
    char* p = (char*)buffer;
    bool first = true, cut = false;
    int err = 0;
    if (write) {
        if (write_pos_ignored(table, ppos, lenp)) return 0;
        cut = write_cut(lenp, &left);
        skip_spaces(&p, &left);
    }
    for (; left && vleft--; i++, first = false) {
        unsigned long val;
        bool neg;
        if (write) {
            skip_spaces(&p, &left);
            if (!left) break;
            size_t before = left;
            if (sysctl_get_number(&p, &left, &val, &neg, " \t\n", nullptr) || neg) {
                err = -EINVAL;
                break;
            }
            if (cut && !left) {  // its digits may go on past the cut: not read
                left = before;
                break;
            }
            // Multiplying first keeps small numbers alive: 100 / 1000 would already be 0. A zero
            // divisor gives the largest value instead of a division by zero.
            val = convdiv ? (unsigned long)((unsigned long long)val * convmul / convdiv) : ~0ul;
            // Compared after scaling, so the bounds are in stored units.
            if ((min && val < *min) || (max && val > *max)) {
                err = -EINVAL;
                break;
            }
            *i = val;
        } else {
            val = convmul ? (unsigned long)((unsigned long long)*i * convdiv / convmul) : ~0ul;
            if (!first) put_char(&p, &left, '\t');
            sysctl_put_number(&p, &left, val, false);
        }
    }
    if (!write && !first && left) put_char(&p, &left, '\n');
    if (write && first) return err ? err : -EINVAL;
    if (err) return err;
    if (write && left) skip_spaces(&p, &left);  // the whole text counts as written
    *lenp -= left;
    *ppos += (s64)*lenp;
    return 0;
}

int proc_doulongvec_minmax(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return sysctl_ulong_vector_with_scale(table, write, buffer, lenp, ppos, 1, 1);
}

// Values kept in jiffies, shown and written in the user's clock ticks
// (USER_HZ) or in milliseconds.
namespace {
// An integer division, so the conversion is exact where HZ is a multiple of USER_HZ.
constexpr unsigned long jiffies_per_user_tick = HZ / USER_HZ;

int userhz_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*) {
    if (write) {
        // Tested before the multiplication so that the product fits an int: at 10 jiffies a tick
        // the limit is 214748364.
        if (*lvalp > 0x7fffffffUL / jiffies_per_user_tick) return -EINVAL;
        unsigned long j = *lvalp * jiffies_per_user_tick;
        *valp = *negp ? -(int)j : (int)j;
        return 0;
    }
    // The magnitude is divided and the sign travels apart: -20 jiffies at 10 a tick become 2 with
    // *negp set. Part ticks are dropped.
    int val = *valp;
    *negp = val < 0;
    *lvalp = (val < 0 ? (unsigned long)-(long)val : (unsigned long)val) / jiffies_per_user_tick;
    return 0;
}
}  // namespace

int sysctl_int_userhz_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    return sysctl_dointvec_with_conv(table, write, buffer, lenp, ppos, userhz_conv, nullptr);
}

int sysctl_ulong_ms_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    // A write turns milliseconds into jiffies, so the table's bounds have to be given in jiffies.
    return sysctl_ulong_vector_with_scale(table, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_dostring(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    char* data = (char*)table->data;
    size_t maxlen = (size_t)table->maxlen;
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        // Called for its warning alone; in mode 0 it returns false and alters neither count nor
        // position.
        if (*ppos && sysctl_writes_strict == 0) write_pos_ignored(table, ppos, lenp);
        size_t len = 0;
        if (sysctl_writes_strict == 1) {
            len = strnlen(data, maxlen);
            if (len > maxlen - 1) len = maxlen - 1;
            // Storing past the end of the current text would leave a gap, so such a write returns
            // 0 and changes nothing. Inside the text it overwrites from the position on, and the
            // old tail goes: "X" at position 2 of "abcdef" gives "abX".
            if ((size_t)*ppos > len) return 0;
            len = (size_t)*ppos;
        } else {
            *ppos = 0;
        }
        const char* p = (const char*)buffer;
        // One byte is held back for the NUL. Text that does not fit is dropped without an error,
        // and the full count still stands as written.
        for (size_t i = 0; i < *lenp && len < maxlen - 1; i++) {
            char c = p[i];
            if (!c || c == '\n') break;
            data[len++] = c;
        }
        data[len] = 0;
        *ppos += (s64)*lenp;
        return 0;
    }
    size_t len = strnlen(data, maxlen);
    // A position equal to the length still has the closing newline to deliver, in case the
    // previous buffer had no room for it. A roomy read of "abc" returns 4 bytes, and the next one,
    // at position 4, gets nothing.
    if ((size_t)*ppos > len) {
        *lenp = 0;
        return 0;
    }
    data += *ppos;
    len -= (size_t)*ppos;
    if (len > *lenp) len = *lenp;
    memcpy(buffer, data, len);
    if (len < *lenp) {
        ((char*)buffer)[len] = '\n';
        len++;
    }
    *lenp = len;
    *ppos += (s64)len;
    return 0;
}

// table->data holds the address of the bitmap pointer, and maxlen counts bits, not bytes. The text
// form is a list of bits and ranges such as "1-3,7".
int sysctl_large_bitmap(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    unsigned long* bitmap = *(unsigned long**)table->data;
    unsigned long bitmap_len = (unsigned long)table->maxlen;
    if (!bitmap || !bitmap_len || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    size_t left = *lenp;
    char* p = (char*)buffer;
    int err = 0;
    if (write) {
        bool cut = write_cut(lenp, &left);
        // The text is parsed into a zeroed scratch map first, so a bad entry leaves the live
        // bitmap as it was.
        unsigned long* tmp = (unsigned long*)kzalloc(BITS_TO_LONGS(bitmap_len) * sizeof(long), GFP_KERNEL);
        if (!tmp) return -ENOMEM;
        char c = 0;
        while (!err && left) {
            // Newlines alone set no bits, so writing "\n" at position 0 clears the bitmap.
            while (left && *p == '\n') {
                p++;
                left--;
            }
            if (!left) break;
            size_t before = left;
            unsigned long a, b;
            bool neg;
            c = 0;
            err = sysctl_get_number(&p, &left, &a, &neg, "-,\n", &c);
            if (err || neg || a >= bitmap_len) {
                err = -EINVAL;
                break;
            }
            b = a;
            if (left && c == '-') {
                p++;
                left--;
                c = 0;
                err = sysctl_get_number(&p, &left, &b, &neg, ",\n", &c);
                // A reversed range such as "5-2" is refused; equal ends pass as a single bit.
                if (err || neg || b >= bitmap_len || b < a) {
                    err = -EINVAL;
                    break;
                }
            }
            if (cut && !left) {  // a number cut at the end of the piece is left for the next write
                left = before;
                break;
            }
            for (unsigned long bit = a; bit <= b; bit++) __set_bit((unsigned)bit, tmp);
            if (left && (c == ',' || c == '\n')) {
                p++;
                left--;
            }
        }
        if (!err) {
            // Position 0 replaces the map. A later position is taken as a continuation, so its
            // bits are added to those already stored.
            if (*ppos)
                __bitmap_or(bitmap, bitmap, tmp, (unsigned)bitmap_len);
            else
                bitmap_copy(bitmap, tmp, (unsigned)bitmap_len);
        }
        kfree(tmp);
    } else {
        bool first = true;
        for (unsigned long bit = 0; bit < bitmap_len && left; bit++) {
            if (!test_bit((unsigned)bit, bitmap)) continue;
            // Finds the last bit of the run, so that bits 1, 2 and 3 print as "1-3".
            unsigned long end = bit;
            while (end + 1 < bitmap_len && test_bit((unsigned)(end + 1), bitmap)) end++;
            if (!first) put_char(&p, &left, ',');
            sysctl_put_number(&p, &left, bit, false);
            if (end > bit) {
                put_char(&p, &left, '-');
                sysctl_put_number(&p, &left, end, false);
            }
            first = false;
            // The loop's own increment then moves past the run.
            bit = end;
        }
        // An empty map reads as a bare newline.
        put_char(&p, &left, '\n');
    }
    if (err) return err;
    *lenp -= left;
    *ppos += (s64)*lenp;
    return 0;
}

int sysctl_static_key_switch(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    // One lock shared by the keys behind this handler; it holds reading the state, parsing and
    // switching together, so two writers cannot interleave.
    static DEFINE_MUTEX(static_key_sysctl_mutex);
    if (write && !has_capability_noaudit(current, 21)) return -EPERM;
    static_key* key = (static_key*)table->data;
    mutex_lock(&static_key_sysctl_mutex);
    // Folds the enable count to 0 or 1. An empty or ignored write leaves val at this state, which
    // is then applied again.
    int val = static_key_enable_count(key) > 0;
    ctl_table t = *table;
    t.data = &val;
    t.maxlen = sizeof(val);
    // With bounds of 0 and 1 a "2" fails in the int handler before the key is touched.
    t.extra1 = SYSCTL_ZERO;
    t.extra2 = SYSCTL_ONE;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !ret) {
        if (val)
            static_key_switch_on(key);
        else
            static_key_switch_off(key);
    }
    mutex_unlock(&static_key_sysctl_mutex);
    return ret;
}

// "sysctl_writes_strict": how the numeric and string handlers treat a
// write at a non-zero position (-1 legacy, 0 legacy with a warning, 1 strict).
static const ctl_table sysctl_writes_sysctls[] = {
    {"sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_NEG_ONE,
     SYSCTL_ONE, nullptr},
};
static int sysctl_writes_sysctl_init() {
    sysctl_register_or_warn("kernel", sysctl_writes_sysctls, "sysctl_writes_sysctls", 1);
    return 0;
}
__define_initcall(sysctl_writes_sysctl_init, 4);
