// The registry of character-set tables, the built-in default table and the
// UTF-8, UTF-16 and UTF-32 conversions.
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/nls.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/umh.h>

// ---- UTF-8 ----

namespace {

// One row per sequence length, so a row's position plus one is its byte count. cmask and cval
// recognise the lead byte, shift is the number of payload bits that follow it, and lmask and lval
// bound the values the length may carry.
struct utf8_row {
    int cmask, cval, shift;
    long lmask, lval;
};
// Lead mask, lead value, shift, largest value, smallest value.
const utf8_row utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
};
constexpr u32 UNICODE_MAX = 0x10FFFF;
constexpr u32 SURROGATE_MASK = 0xFFFFF800, SURROGATE_PAIR = 0xD800, SURROGATE_LOW = 0x400, SURROGATE_BITS = 0x3FF;
constexpr u32 PLANE_SIZE = 0x10000;

// The mask keeps every bit above the low eleven, so U+D800 to U+DFFF match while 0x1D800 does not.
inline bool is_surrogate(u32 u) { return (u & SURROGATE_MASK) == SURROGATE_PAIR; }

wchar_t16 get_utf16(wchar_t16 c, utf16_endian endian) {
    if (endian == UTF16_LITTLE_ENDIAN) return (wchar_t16)__builtin_bswap16(c);
    return c;  // host and big-endian are the same on this machine
}
void put_utf16(wchar_t16* s, unsigned c, utf16_endian endian) {
    *s = endian == UTF16_LITTLE_ENDIAN ? (wchar_t16)__builtin_bswap16((u16)c) : (wchar_t16)c;
}

}  // namespace

// Returns the number of bytes consumed. The sequence E2 82 AC gathers 0xE2, 0x3882, then 0xE20AC;
// the third row matches the lead and masks this to 0x20AC, giving 3.
int utf8_to_utf32(const u8* s, int inlen, u32* pu) {
    // A length of zero or less still decodes one byte, so s must point at a readable byte.
    if (inlen < 1) inlen = 1;
    long c0 = *s, l = c0;
    *pu = 0;
    int nc = 0;
    for (const utf8_row& t : utf8_table) {
        nc++;
        if ((c0 & t.cmask) == t.cval) {
            l &= t.lmask;
            // The lower bound rejects overlong forms: C0 80 yields 0, below the 0x80 a two-byte
            // sequence must reach. The five- and six-byte rows start above UNICODE_MAX, so they
            // end here too.
            if (l < t.lval || l > (long)UNICODE_MAX || is_surrogate((u32)l)) return -EILSEQ;
            *pu = (u32)l;
            return nc;
        }
        // The lead calls for more bytes than the input holds; this is checked before the next byte
        // is read.
        if (inlen <= nc) return -EOVERFLOW;
        s++;
        // Flipping the top bit turns 10xxxxxx into a plain six-bit value; any other byte, NUL
        // included, keeps one of its top two bits set and is refused.
        long c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0) return -EILSEQ;
        l = (l << 6) | c;
    }
    return -EILSEQ;
}

// Returns the bytes written, without a terminator. U+20AC takes the third row: 0xE0 | 2 gives E2,
// then the loop emits 82 and AC.
int utf32_to_utf8(u32 u, u8* s, int maxout) {
    if (!s) return 0;
    long l = u;
    if (l > (long)UNICODE_MAX || is_surrogate(u)) return -EILSEQ;
    int nc = 0;
    for (const utf8_row& t : utf8_table) {
        nc++;
        if (l <= t.lmask) {
            // Tested before the first store, so a character that does not fit leaves the buffer
            // untouched.
            if (nc > maxout) return -EOVERFLOW;
            int c = t.shift;
            *s = (u8)(t.cval | (l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = (u8)(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -EILSEQ;
}

// Stops at a NUL, at the end of input or when the output is full, and returns the count of 16-bit
// units. No terminator is added, and a malformed sequence fails the whole call.
int utf8s_to_utf16s(const u8* s, int inlen, utf16_endian endian, wchar_t16* pwcs, int maxout) {
    wchar_t16* op = pwcs;
    while (inlen > 0 && maxout > 0 && *s) {
        if (*s & 0x80) {
            u32 u;
            int size = utf8_to_utf32(s, inlen, &u);
            if (size < 0) return -EINVAL;
            s += size;
            inlen -= size;
            if (u >= PLANE_SIZE) {
                // A pair is never split: with one unit left, the character is dropped and the
                // count so far returned.
                if (maxout < 2) break;
                // U+1F600 becomes 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits
                // 0x200 give DE00.
                u -= PLANE_SIZE;
                put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
                put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
                maxout -= 2;
            } else {
                put_utf16(op++, u, endian);
                maxout--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            inlen--;
            maxout--;
        }
    }
    return (int)(op - pwcs);
}

// Unlike the opposite direction, unpaired surrogates are skipped rather than reported. The result
// is a byte count with no terminator.
int utf16s_to_utf8s(const wchar_t16* pwcs, int inlen, utf16_endian endian, u8* s, int maxout) {
    u8* op = s;
    while (inlen > 0 && maxout > 0) {
        u32 u = get_utf16(*pwcs, endian);
        if (!u) break;
        pwcs++;
        inlen--;
        if (u > 0x7F) {
            if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
                if (u & SURROGATE_LOW) continue;  // a lone low surrogate
                if (inlen <= 0) break;            // a high one at the very end
                u32 v = get_utf16(*pwcs, endian);
                // The second unit is not consumed here, so the next pass handles it as a character
                // of its own.
                if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) continue;
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            int size = utf32_to_utf8(u, op, maxout);
            // Ends on a whole character instead of writing part of one.
            if (size == -EOVERFLOW) break;
            if (size < 0) continue;
            op += size;
            maxout -= size;
        } else {
            *op++ = (u8)u;
            maxout--;
        }
    }
    return (int)(op - s);
}

// ---- single-byte tables ----

int nls_single_uni2char(const nls_single_byte* t, wchar_t16 uni, unsigned char* out, int boundlen) {
    if (boundlen <= 0) return -ENAMETOOLONG;
    const unsigned char* page = t->page_uni2charset[uni >> 8];
    // Zero marks an unmapped entry, so U+0000 itself also gives -EINVAL.
    if (!page || !page[uni & 0xFF]) return -EINVAL;
    out[0] = page[uni & 0xFF];
    return 1;
}

int nls_single_char2uni(const nls_single_byte* t, const unsigned char* raw, int boundlen, wchar_t16* uni) {
    if (boundlen <= 0) return -ENAMETOOLONG;
    *uni = t->char2uni[*raw];
    // On this failure *uni has already been overwritten with 0.
    if (*uni == 0) return -EINVAL;
    return 1;
}

// ---- the default table: byte b is U+00bb, ASCII case ----

namespace {

struct identity_maps {
    u16 char2uni[256];
    unsigned char page00[256];
    unsigned char lower[256], upper[256];
};
constexpr identity_maps make_identity() {
    // Value-initialisation zeroes the arrays, so case entries the second loop does not set stay 0.
    identity_maps m{};
    for (int b = 0; b < 256; b++) {
        m.char2uni[b] = (u16)b;
        m.page00[b] = (unsigned char)b;
    }
    for (int b = 'A'; b <= 'Z'; b++) {
        m.lower[b] = (unsigned char)(b + 0x20);
        m.upper[b + 0x20] = (unsigned char)b;
    }
    return m;
}
constexpr identity_maps identity = make_identity();
// Only page 0 is present; code points above U+00FF find a null page and are refused.
const unsigned char* const identity_pages[256] = {identity.page00};
const nls_single_byte identity_table = {identity.char2uni, identity_pages};

int default_uni2char(wchar_t16 uni, unsigned char* out, int boundlen) {
    return nls_single_uni2char(&identity_table, uni, out, boundlen);
}
int default_char2uni(const unsigned char* raw, int boundlen, wchar_t16* uni) {
    return nls_single_char2uni(&identity_table, raw, boundlen, uni);
}

nls_charset default_table = {"default", nullptr, default_uni2char, default_char2uni,
                             identity.lower, identity.upper, nullptr, nullptr};

nls_charset* tables = &default_table;
DEFINE_SPINLOCK(nls_lock);

// On success the caller holds a reference on the owning module, to be dropped through unload_nls.
nls_charset* find_nls(const char* name) {
    spin_lock(&nls_lock);
    nls_charset* nls = tables;
    for (; nls; nls = nls->next) {
        if (!strcmp(nls->charset, name)) break;
        if (nls->alias && !strcmp(nls->alias, name)) break;
    }
    // The reference is taken while the lock still keeps the table on the list; a module that
    // cannot be pinned counts as not found.
    if (nls && !try_module_get(nls->owner)) nls = nullptr;
    spin_unlock(&nls_lock);
    return nls;
}

}  // namespace

int register_charset(nls_charset* nls, module* owner) {
    if (nls->next) return -EBUSY;
    // Set before linking, because find_nls uses owner as soon as the table is reachable.
    nls->owner = owner;
    spin_lock(&nls_lock);
    // The last table on the list has a null next, so the test above cannot tell that it is
    // registered; only the walk can.
    for (nls_charset* t = tables; t; t = t->next) {
        if (t == nls) {
            spin_unlock(&nls_lock);
            return -EBUSY;
        }
    }
    // New tables go in front, so on a shared name the latest registration is found first.
    nls->next = tables;
    tables = nls;
    spin_unlock(&nls_lock);
    return 0;
}

int unregister_nls(nls_charset* nls) {
    spin_lock(&nls_lock);
    // Walking the links rather than the nodes lets the head be removed like any other entry.
    for (nls_charset** p = &tables; *p; p = &(*p)->next) {
        if (*p == nls) {
            *p = nls->next;
            // Clearing next lets the table pass the check in register_charset again.
            nls->next = nullptr;
            spin_unlock(&nls_lock);
            return 0;
        }
    }
    spin_unlock(&nls_lock);
    return -EINVAL;
}

nls_charset* load_nls(const char* name) {
    nls_charset* nls = find_nls(name);
    if (nls) return nls;
    // Runs without nls_lock held, since a module that registers its table during loading takes
    // that lock.
    request_module("nls_%s", name);
    return find_nls(name);
}

// Never returns null: the built-in table stands in when the lookup and module load fail.
nls_charset* load_nls_default() {
    nls_charset* nls = load_nls("iso8859-1");
    return nls ? nls : &default_table;
}

void unload_nls(nls_charset* nls) {
    if (nls) module_put(nls->owner);
}

// Compares addresses, so another table named "default" does not count.
bool nls_is_default_table(const nls_charset* nls) { return nls == &default_table; }
