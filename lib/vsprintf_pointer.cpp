// The "%p" extensions of the formatted-output engine.  Each extension
// checks its pointer, builds its text in a small stack buffer where the
// text is short, and writes through the engine's bounded position.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errname.h>
#include <orvex/ioport.h>
#include <orvex/kallsyms.h>
#include <orvex/kernel.h>
#include <orvex/of.h>
#include <orvex/preempt.h>
#include <orvex/fwnode.h>
#include <orvex/printk.h>
#include <orvex/notifier.h>
#include <orvex/random.h>
#include <orvex/fs.h>
#include <orvex/siphash.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/time64.h>

#include "vsprintf_internal.h"

using namespace vsprintf_impl;

// Formats what a pointer refers to, or the pointer itself, by the letters after "%p".
// pointer_extension picks a formatter by the first letter and usually passes fmt on unchanged, so
// fmt[1] and later hold the options; the two node formatters get it moved past their two letters.
// Formatters return the new position, which may lie beyond end. Letters without a case reach
// ptr_to_id, which prints a hash made with ptr_key, or "(ptrval)" until that key exists. The mode
// parsed from the options takes effect once hash_pointers_finalize has set no_hash_pointers.
int kptr_restrict;

namespace {

char* device_node_string(char* buf, char* end, const of_node* np, format_spec field, const char* fmt);

// A firmware node: its full name (fw: every ancestor's prefix and name,
// top first) or its own name (fwP), through the node's own operations.
char* fwnode_string(char* buf, char* end, const fwnode_handle* fw, format_spec field, const char* fmt) {
    if (check_pointer(&buf, end, fw, field)) return buf;
    auto name_of = [](const fwnode_handle* n) {
        const char* t = n->ops && n->ops->get_name ? n->ops->get_name(n) : nullptr;
        return t ? t : "";
    };
    char tmp[256];
    size_t len = 0;
    if (*fmt == 'P') return string(buf, end, name_of(fw), field);
    const fwnode_handle* chain[32];
    int depth = 0;
    // Climbs from the node towards the root, at most 32 levels, and stops at null or an error
    // pointer. chain[0] is the caller's own node.
    for (const fwnode_handle* n = fw; n && !IS_ERR(n) && depth < 32;
         n = n->ops && n->ops->get_parent ? n->ops->get_parent(n) : nullptr)
        chain[depth++] = n;
    for (int i = depth - 1; i >= 0; i--) {
        const fwnode_handle* n = chain[i];
        const char* prefix = n->ops && n->ops->get_name_prefix ? n->ops->get_name_prefix(n) : nullptr;
        // scnprintf returns what it stored, so len stays below sizeof(tmp) and a long path is cut
        // short.
        len += scnprintf(tmp + len, sizeof(tmp) - len, "%s%s", prefix ? prefix : "", name_of(n));
        // The parents were taken with a reference each.
        if (i && n->ops && n->ops->put) n->ops->put(const_cast<fwnode_handle*>(n));
    }
    return string(buf, end, tmp, field);
}

// ---- pointer hashing ------------------------------------------------------

siphash_key_t ptr_key;
// ptr_to_id must see this as true before it uses ptr_key.
volatile bool ptr_key_ready;
// False until hash_pointers_finalize decides, so early output is hashed.
bool no_hash_pointers;
bool debug_boot_weak_hash;
int hash_pointers_mode;  // 0 auto, 1 always, 2 never

int fill_ptr_key(notifier_entry*, unsigned long, void*) {
    get_random_bytes(&ptr_key, sizeof(ptr_key));
    barrier();  // the key is complete before readers see the flag
    WRITE_ONCE(ptr_key_ready, true);
    return 0;
}
notifier_entry ptr_key_callback = {fill_ptr_key, nullptr, 0};

// Prints the value itself in lowercase hex. Without a width it is padded with zeros to two digits
// a byte, 8 for a 4-byte pointer; a given width is used as it is.
char* pointer_string(char* buf, char* end, const void* ptr, format_spec field) {
    field.base = 16;
    field.flags |= SMALL;
    if (field.width == -1) {
        field.width = 2 * sizeof(ptr);
        field.flags |= ZEROPAD;
    }
    return number(buf, end, (unsigned long)ptr, field);
}

char* ptr_to_id(char* buf, char* end, const void* ptr, format_spec field) {
    // Null and error pointers carry no address, and a hash would hide what they are, so they print
    // as they stand.
    if (no_hash_pointers || !ptr || IS_ERR(ptr)) return pointer_string(buf, end, ptr, field);
    unsigned long hashval;
    if (unlikely(debug_boot_weak_hash)) {
        // This hash needs no key, so it works before random numbers are ready.
        hashval = (u32)(unsigned long)ptr * 0x61c88647u;
    } else {
        if (!READ_ONCE(ptr_key_ready)) {
            // The placeholder gets the width of a full pointer, so columns line up with the hashes
            // printed later.
            field.width = 2 * sizeof(ptr);
            return error_string(buf, end, "(ptrval)", field);
        }
        hashval = (u32)siphash_one_u32((u32)(unsigned long)ptr, &ptr_key);
    }
    // Equal pointers give equal hashes under the same key, so output lines can still be matched
    // with each other.
    return pointer_string(buf, end, (const void*)hashval, field);
}

// 0 hashes like a plain %p, 1 shows the real address to a caller with the rights, and other values
// print zeros.
char* restricted_pointer(char* buf, char* end, const void* ptr, format_spec field) {
    switch (kptr_restrict) {
    case 0: return ptr_to_id(buf, end, ptr, field);
    case 1:
        // Hard interrupt, serving a softirq, or a non-maskable interrupt.
        if (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_OFFSET | NMI_MASK)) {
            // In interrupt context current is whichever task was interrupted, so its rights say
            // nothing about who asked.
            if (field.width == -1) field.width = 2 * sizeof(ptr);
            return error_string(buf, end, "pK-error", field);
        }
        // Failing either test prints zeros, not an error text.
        if (!has_capability_noaudit(current, CAP_SYSLOG) || !current_cred_effective_is_real()) ptr = nullptr;
        break;
    default: ptr = nullptr; break;
    }
    return pointer_string(buf, end, ptr, field);
}

// ---- symbols --------------------------------------------------------------

char* symbol_string(char* buf, char* end, void* ptr, format_spec field, const char* fmt) {
    char sym[KSYM_SYMBOL_LEN];
    unsigned long value = (unsigned long)ptr;
    // The b may follow the first letter directly or come after an R: "Sb" and "SRb" both ask for
    // the build id.
    bool with_build_id = fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b');
    // s gives the bare name, while S ends in the last branch, which adds the offset.
    if (*fmt == 'B')
        with_build_id ? symbol_format_backtrace_build_id(sym, value)
                      : symbol_format_backtrace(sym, value);
    else if (*fmt == 's')
        symbol_name_of_address(sym, value);
    else
        with_build_id ? symbol_format_with_offset_build_id(sym, value) : symbol_format_with_offset(sym, value);
    return string_nocheck(buf, end, sym, field);
}

// ---- resources ------------------------------------------------------------

char* resource_string(char* buf, char* end, const resource* res, format_spec field, const char* fmt) {
    // Where SPECIAL is set the width includes the prefix: 6 is 0x and 4 digits, 10 is 0x and 8.
    // Bus numbers get 2 digits and no prefix.
    constexpr format_spec io_spec = {SMALL | ZEROPAD | SPECIAL, 16, -1, 6};
    constexpr format_spec mem_spec = {SMALL | ZEROPAD | SPECIAL, 16, -1, 10};
    constexpr format_spec bus_spec = {SMALL | ZEROPAD, 16, -1, 2};
    constexpr format_spec str_spec = {0, 10, 10, -1};
    char sym[64];
    char* p = sym;
    char* pend = sym + sizeof(sym);
    // R spells the flags out as words, r prints them as one hex number.
    bool decode = fmt[0] == 'R';
    if (check_pointer(&buf, end, res, field)) return buf;

    *p++ = '[';
    format_spec specp;
    if (res->flags & IORESOURCE_IO) {
        p = string_nocheck(p, pend, "io  ", str_spec);
        specp = io_spec;
    } else if (res->flags & IORESOURCE_MEM) {
        p = string_nocheck(p, pend, "mem ", str_spec);
        specp = mem_spec;
    } else if (res->flags & IORESOURCE_IRQ) {
        p = string_nocheck(p, pend, "irq ", str_spec);
        specp = default_dec_spec;
    } else if (res->flags & IORESOURCE_DMA) {
        p = string_nocheck(p, pend, "dma ", str_spec);
        specp = default_dec_spec;
    } else if (res->flags & IORESOURCE_BUS) {
        p = string_nocheck(p, pend, "bus ", str_spec);
        specp = bus_spec;
    } else {
        p = string_nocheck(p, pend, "??? ", str_spec);
        specp = mem_spec;
        // An unknown type shows its raw flags even with R.
        decode = false;
    }
    // With no address assigned yet, the size is the useful figure.
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        p = string_nocheck(p, pend, "size ", str_spec);
        p = number(p, pend, resource_size(res), specp);
    } else {
        p = number(p, pend, res->start, specp);
        // A single value prints once, as in "[irq 5]" with R.
        if (res->start != res->end) {
            *p++ = '-';
            p = number(p, pend, res->end, specp);
        }
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64) p = string_nocheck(p, pend, " 64bit", str_spec);
        if (res->flags & IORESOURCE_PREFETCH) p = string_nocheck(p, pend, " pref", str_spec);
        if (res->flags & IORESOURCE_WINDOW) p = string_nocheck(p, pend, " window", str_spec);
        if (res->flags & IORESOURCE_DISABLED) p = string_nocheck(p, pend, " disabled", str_spec);
    } else {
        p = string_nocheck(p, pend, " flags ", str_spec);
        p = number(p, pend, res->flags, default_flag_spec);
    }
    *p++ = ']';
    *p = '\0';
    return string_nocheck(buf, end, sym, field);
}

char* range_string(char* buf, char* end, const range* r, format_spec field) {
    // 18 is 0x and 16 digits. The longest text is 7 + 18 + 1 + 18 + 1 = 45 characters, which fits
    // sym with its terminator.
    constexpr format_spec range_spec = {SMALL | ZEROPAD | SPECIAL, 16, -1, 18};
    char sym[64];
    char* p = sym;
    char* pend = sym + sizeof(sym);
    if (check_pointer(&buf, end, r, field)) return buf;
    p = string_nocheck(p, pend, "[range ", default_str_spec);
    p = number(p, pend, r->start, range_spec);
    if (r->start != r->end) {
        *p++ = '-';
        p = number(p, pend, r->end, range_spec);
    }
    *p++ = ']';
    *p = '\0';
    return string_nocheck(buf, end, sym, field);
}

// ---- byte buffers ---------------------------------------------------------

char* hex_string(char* buf, char* end, const u8* addr, format_spec field, const char* fmt) {
    // The width is the number of bytes to dump, not a column count: at most 64, and 1 when none is
    // given. Zero returns before the pointer is examined.
    if (field.width == 0) return buf;
    if (check_pointer(&buf, end, addr, field)) return buf;
    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    int len = field.width > 0 ? min(field.width, 64) : 1;
    for (int i = 0; i < len; ++i) {
        buf = put(buf, end, hex_asc[addr[i] >> 4]);
        buf = put(buf, end, hex_asc[addr[i] & 0xf]);
        // Nothing follows the last byte: three bytes with C print as 0a:1b:2c.
        if (separator && i != len - 1) buf = put(buf, end, separator);
    }
    return buf;
}

char* bitmap_string(char* buf, char* end, const unsigned long* bitmap, format_spec field) {
    // The width is the number of bits in the map, which must therefore be at least that long.
    int nr_bits = max(field.width, 0);
    if (check_pointer(&buf, end, bitmap, field)) return buf;
    // The top chunk holds the odd bits: 36 bits print as one digit for the upper 4, a comma and 8
    // digits for the lower 32.
    int chunksz = nr_bits & 31;
    if (chunksz == 0) chunksz = 32;
    format_spec hex = {SMALL | ZEROPAD, 16, -1, 0};
    bool first = true;
    // Runs from the highest word down. With no bits the start is -32 and nothing is printed.
    for (int i = ((nr_bits + 31) / 32 - 1) * 32; i >= 0; i -= 32) {
        // A full chunk is handled apart because shifting a 32-bit value by 32 is undefined. The
        // mask hides stray bits above nr_bits in the top word.
        u32 chunkmask = chunksz == 32 ? 0xffffffffu : (1u << chunksz) - 1;
        u32 val = bitmap[i / 32] & chunkmask;
        if (!first) buf = put(buf, end, ',');
        first = false;
        hex.width = (chunksz + 3) / 4;
        buf = number(buf, end, val, hex);
        chunksz = 32;
    }
    return buf;
}

// Counts 32 bits to a word, as bitmap_string does; both depend on the width of unsigned long.
bool bit_set(const unsigned long* map, int bit) { return (map[bit / 32] >> (bit % 32)) & 1; }

char* bitmap_list_string(char* buf, char* end, const unsigned long* bitmap, format_spec field) {
    int nr_bits = max(field.width, 0);
    if (check_pointer(&buf, end, bitmap, field)) return buf;
    bool first = true;
    for (int rbot = 0; rbot < nr_bits;) {
        if (!bit_set(bitmap, rbot)) {
            ++rbot;
            continue;
        }
        // Extends the run while the next bit is set: bits 0, 1, 2, 3 and 7 print as 0-3,7.
        int rtop = rbot;
        while (rtop + 1 < nr_bits && bit_set(bitmap, rtop + 1)) ++rtop;
        if (!first) buf = put(buf, end, ',');
        first = false;
        buf = number(buf, end, rbot, default_dec_spec);
        if (rtop != rbot) {
            buf = put(buf, end, '-');
            buf = number(buf, end, rtop, default_dec_spec);
        }
        rbot = rtop + 1;
    }
    return buf;
}

char* mac_address_string(char* buf, char* end, const u8* addr, format_spec field, const char* fmt) {
    // Exactly six pairs, five separators and the terminator: 12 + 5 + 1 = 18.
    char mac[3 * 6];
    char* p = mac;
    char separator = ':';
    bool reversed = false, uc = false;
    if (check_pointer(&buf, end, addr, field)) return buf;
    if (fmt[0] == 'M') {
        // Options are read by position: first R for reversed bytes or F for dashes, then U for
        // upper case. A U placed before the R would hide it.
        int i = 1;
        if (fmt[i] == 'R')
            reversed = true, ++i;
        else if (fmt[i] == 'F')
            separator = '-', ++i;
        if (fmt[i] == 'U') uc = true;
    } else {
        separator = 0;
        if (fmt[1] == 'R') reversed = true;
    }
    const char* digits = uc ? hex_asc_upper : hex_asc;
    for (int i = 0; i < 6; ++i) {
        u8 b = reversed ? addr[5 - i] : addr[i];
        *p++ = digits[b >> 4];
        *p++ = digits[b & 0xf];
        if (separator && i != 5) *p++ = separator;
    }
    *p = '\0';
    return string_nocheck(buf, end, mac, field);
}

// ---- IP addresses ---------------------------------------------------------

char* ip4_text(char* p, const u8* addr, const char* fmt) {
    bool leading_zeros = fmt[0] == 'i';
    int index = 0, step = 1;
    // l walks from the last byte to the first, for an address stored low byte first.
    if (fmt[2] == 'l') index = 3, step = -1;
    for (int i = 0; i < 4; ++i) {
        char tmp[4];
        char* e = tmp;
        unsigned v = addr[index];
        // Digits come out lowest first, so they are copied back in reverse. The do loop makes 0
        // print as one digit.
        do { *e++ = (char)('0' + v % 10); v /= 10; } while (v);
        int digits = (int)(e - tmp);
        if (leading_zeros)
            for (int z = digits; z < 3; ++z) *p++ = '0';
        while (e > tmp) *p++ = *--e;
        if (i < 3) *p++ = '.';
        index += step;
    }
    *p = '\0';
    // Points at the terminator, so a caller can append a port there.
    return p;
}

char* ip6_compressed_text(char* p, const u8* addr) {
    u16 w[8];
    for (int i = 0; i < 8; ++i) w[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);
    u32 word2 = (u32)w[4] << 16 | w[5];
    bool v4mapped = !w[0] && !w[1] && !w[2] && !w[3] && !w[4] && w[5] == 0xffff;
    bool isatap = word2 == 0x00005efe || word2 == 0x02005efe;
    // Both forms hold an IPv4 address in the last four bytes. It is printed in dotted decimal, so
    // only the first six groups go through the zero search.
    bool use_ipv4 = v4mapped || isatap;
    int range = use_ipv4 ? 6 : 8;

    int longest = 1, colonpos = -1;
    for (int i = 0; i < range; ++i) {
        int run = 0;
        for (int j = i; j < range && !w[j]; ++j) ++run;
        // The strict comparison lets the first of equally long runs win. Since longest starts at
        // 1, a lone zero group is not shortened.
        if (run > longest) longest = run, colonpos = i;
    }
    if (longest == 1) colonpos = -1;

    bool needcolon = false;
    for (int i = 0; i < range; ++i) {
        if (i == colonpos) {
            // 2001:db8:0:0:0:0:0:1 has colonpos 2 and longest 5. Two colons are written, i moves
            // to 6 and the loop's increment to 7, and the 1 follows without a further colon:
            // 2001:db8::1.
            if (needcolon || i == 0) *p++ = ':';
            *p++ = ':';
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon) *p++ = ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nib = (w[i] >> shift) & 0xf;
            // Drops leading zeros, but the last digit is written even when it is 0.
            if (nib || started || shift == 0) *p++ = hex_asc[nib], started = true;
        }
        needcolon = true;
    }
    if (use_ipv4) {
        if (needcolon) *p++ = ':';
        p = ip4_text(p, addr + 12, "I4");
    }
    *p = '\0';
    return p;
}

char* ip6_text(char* p, const u8* addr, const char* fmt) {
    for (int i = 0; i < 8; ++i) {
        *p++ = hex_asc[addr[2 * i] >> 4];
        *p++ = hex_asc[addr[2 * i] & 0xf];
        *p++ = hex_asc[addr[2 * i + 1] >> 4];
        *p++ = hex_asc[addr[2 * i + 1] & 0xf];
        // Groups keep their leading zeros, so the i form without colons has a fixed 32 digits.
        if (fmt[0] == 'I' && i != 7) *p++ = ':';
    }
    *p = '\0';
    return p;
}

// I6 and i6 print every group; I6c the compressed form.
char* ip6_addr_string(char* buf, char* end, const u8* addr, format_spec field, const char* fmt) {
    char text[48];
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_text(text, addr);
    else
        ip6_text(text, addr, fmt);
    return string_nocheck(buf, end, text, field);
}

char* ip4_addr_string(char* buf, char* end, const u8* addr, format_spec field, const char* fmt) {
    char text[16];
    ip4_text(text, addr, fmt);
    return string_nocheck(buf, end, text, field);
}

// Laid over the caller's socket address, so the members must keep their order and sizes. Port and
// address are bytes in network order, which avoids any dependence on the processor's byte order.
struct sockaddr_in_view {
    u16 family;
    u8 port[2];
    u8 addr[4];
};
// The IPv6 counterpart; scope_id is a plain number in the processor's own order, unlike the byte
// arrays before it.
struct sockaddr_in6_view {
    u16 family;
    u8 port[2];
    u8 flowinfo[4];
    u8 addr[16];
    u32 scope_id;
};

// Appends at p and returns the new end without a terminator, which the callers add last.
char* put_decimal_text(char* p, unsigned long v) {
    char tmp[12];
    char* e = tmp;
    do { *e++ = (char)('0' + v % 10); v /= 10; } while (v);
    while (e > tmp) *p++ = *--e;
    return p;
}

char* ip6_sockaddr_string(char* buf, char* end, const sockaddr_in6_view* sa, format_spec field,
                          const char* fmt) {
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    char text[80];
    char* p = text;
    // fmt + 2 skips "IS". Letters just set options, so their order does not matter: the suffixes
    // come out as port, flow, scope.
    for (fmt += 2; isalpha(*fmt); ++fmt) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'f': have_f = true; break;
        case 's': have_s = true; break;
        case 'c': have_c = true; break;
        }
    }
    // Brackets keep the colons of the address apart from the suffix, as in [::1]:80.
    bool bracket = have_p || have_s || have_f;
    if (bracket) *p++ = '[';
    p = have_c ? ip6_compressed_text(p, sa->addr) : ip6_text(p, sa->addr, "I6");
    if (bracket) *p++ = ']';
    if (have_p) {
        *p++ = ':';
        // The high byte is stored first: 0x1f, 0x90 gives 8080.
        p = put_decimal_text(p, (unsigned)sa->port[0] << 8 | sa->port[1]);
    }
    if (have_f) {
        *p++ = '/';
        // Assembled high byte first, then cut to the low 28 bits.
        u32 flow = ((u32)sa->flowinfo[0] << 24 | sa->flowinfo[1] << 16 | sa->flowinfo[2] << 8 |
                    sa->flowinfo[3]) & 0x0fffffff;
        p = number(p, text + sizeof(text), flow, default_flag_spec);
    }
    if (have_s) {
        *p++ = '%';
        p = number(p, text + sizeof(text), sa->scope_id, default_dec_spec);
    }
    *p = '\0';
    return string_nocheck(buf, end, text, field);
}

char* ip4_sockaddr_string(char* buf, char* end, const sockaddr_in_view* sa, format_spec field,
                          const char* fmt) {
    // A small format of its own for ip4_text, which looks at order[2]. That stays a terminator
    // unless a byte-order letter is found; of several, the last one counts.
    char order[4] = "I4";
    bool have_p = false;
    for (fmt += 2; isalpha(*fmt); ++fmt) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'h': case 'l': case 'n': case 'b': order[2] = *fmt; break;
        }
    }
    char text[24];
    char* p = ip4_text(text, sa->addr, order);
    if (have_p) {
        *p++ = ':';
        p = put_decimal_text(p, (unsigned)sa->port[0] << 8 | sa->port[1]);
    }
    *p = '\0';
    return string_nocheck(buf, end, text, field);
}

char* ip_addr_string(char* buf, char* end, const void* ptr, format_spec field, const char* fmt) {
    const char* err_fmt = fmt[0] == 'i' ? "(%pi?)" : "(%pI?)";
    if (check_pointer(&buf, end, ptr, field)) return buf;
    switch (fmt[1]) {
    case '6': return ip6_addr_string(buf, end, (const u8*)ptr, field, fmt);
    case '4': return ip4_addr_string(buf, end, (const u8*)ptr, field, fmt);
    case 'S': {
        // Both layouts begin with the family, so it can be read before the type is known: 2 leads
        // to the IPv4 form and 10 to the IPv6 form.
        u16 family = *(const u16*)ptr;
        if (family == 2) return ip4_sockaddr_string(buf, end, (const sockaddr_in_view*)ptr, field, fmt);
        if (family == 10) return ip6_sockaddr_string(buf, end, (const sockaddr_in6_view*)ptr, field, fmt);
        return error_string(buf, end, "(einval)", field);
    }
    }
    return error_string(buf, end, err_fmt, field);
}

// ---- escaped strings, UUIDs, flags ----------------------------------------

char* escaped_string(char* buf, char* end, const u8* addr, format_spec field, const char* fmt) {
    // As in hex_string, the width counts input bytes and not columns; without one a single byte is
    // escaped.
    if (field.width == 0) return buf;
    if (check_pointer(&buf, end, addr, field)) return buf;
    unsigned flags = 0;
    for (++fmt; isalpha(*fmt); ++fmt) {
        switch (*fmt) {
        case 'a': flags |= ESCAPE_ANY; break;
        case 'c': flags |= ESCAPE_SPECIAL; break;
        case 'h': flags |= ESCAPE_HEX; break;
        case 'n': flags |= ESCAPE_NULL; break;
        case 'o': flags |= ESCAPE_OCTAL; break;
        case 'p': flags |= ESCAPE_NP; break;
        case 's': flags |= ESCAPE_SPACE; break;
        // The first letter that is not an option ends the list; options before it still count.
        default: goto done;
        }
    }
done:
    if (!flags) flags = ESCAPE_ANY_NP;
    int len = field.width < 0 ? 1 : field.width;
    // string_escape_mem returns the length of the whole escaped text even when the room is short
    // or zero, so the position keeps counting correctly.
    buf += string_escape_mem((const char*)addr, (size_t)len, buf, buf < end ? (size_t)(end - buf) : 0,
                             flags, nullptr);
    return buf;
}

char* uuid_string(char* buf, char* end, const u8* addr, format_spec field, const char* fmt) {
    static const u8 be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The first three fields are stored low byte first, so the indexes 3, 2, 1, 0, then 5, 4, then
    // 7, 6 put them back in reading order. The last eight bytes stay as they are.
    static const u8 le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    char uuid[37];
    char* p = uuid;
    const u8* index = be;
    bool uc = false;
    if (check_pointer(&buf, end, addr, field)) return buf;
    switch (fmt[1]) {
    // L is l in upper case, hence the fall through to the same byte order.
    case 'L': uc = true; [[fallthrough]];
    case 'l': index = le; break;
    case 'B': uc = true; break;
    }
    const char* digits = uc ? hex_asc_upper : hex_asc;
    for (int i = 0; i < 16; ++i) {
        u8 b = addr[index[i]];
        *p++ = digits[b >> 4];
        *p++ = digits[b & 0xf];
        // Gives the 8-4-4-4-12 grouping; 32 digits, 4 dashes and the terminator fill the 37 bytes.
        if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
    }
    *p = '\0';
    return string_nocheck(buf, end, uuid, field);
}

struct flag_name {
    unsigned long mask;
    const char* name;
};

// A name is printed when all bits of its mask are set, and those bits are then cleared so that
// later entries cannot claim them again. Bits left at the end print as one hex number; a zero
// value prints nothing.
char* format_flags(char* buf, char* end, unsigned long flags, const flag_name* names, size_t n) {
    for (size_t i = 0; i < n && flags; ++i) {
        unsigned long mask = names[i].mask;
        if ((flags & mask) != mask) continue;
        buf = string(buf, end, names[i].name, default_str_spec);
        flags &= ~mask;
        if (flags) buf = put(buf, end, '|');
    }
    if (flags) buf = number(buf, end, flags, default_flag_spec);
    return buf;
}

// Names come out in table order, which is not bit order: 0x82 prints waiters|writeback.
const flag_name pageflag_names[] = {
    {0x1, "locked"}, {0x80, "waiters"}, {0x4, "referenced"}, {0x8, "uptodate"},
    {0x10, "dirty"}, {0x20, "lru"}, {0x100, "active"}, {0x200, "workingset"},
    {0x400, "owner_priv_1"}, {0x800, "owner_2"}, {0x1000, "arch_1"}, {0x2000, "reserved"},
    {0x4000, "private"}, {0x8000, "private_2"}, {0x2, "writeback"}, {0x40, "head"},
    {0x10000, "reclaim"}, {0x20000, "swapbacked"}, {0x40000, "unevictable"},
    {0x80000, "dropbehind"}, {0x100000, "mlocked"},
};

const flag_name vmaflag_names[] = {
    {0x1, "read"}, {0x2, "write"}, {0x4, "exec"}, {0x8, "shared"}, {0x10, "mayread"},
    {0x20, "maywrite"}, {0x40, "mayexec"}, {0x80, "mayshare"}, {0x100, "growsdown"},
    {0x200, "uffd_missing"}, {0x400, "pfnmap"}, {0x800, "maybe_guard"}, {0x1000, "uffd_wp"},
    {0x2000, "locked"}, {0x4000, "io"}, {0x8000, "seqread"}, {0x10000, "randread"},
    {0x20000, "dontcopy"}, {0x40000, "dontexpand"}, {0x80000, "lockonfault"},
    {0x100000, "account"}, {0x200000, "noreserve"}, {0x400000, "hugetlb"}, {0x800000, "sync"},
    {0x1000000, "arch_1"}, {0x2000000, "wipeonfork"}, {0x4000000, "dontdump"},
    {0x10000000, "mixedmap"}, {0x20000000, "hugepage"}, {0x40000000, "nohugepage"},
    {0x1000000, "droppable"}, {0x80000000, "mergeable"},
};

// Combined masks must come before the single bits they contain, because format_flags clears what
// it has matched. 0xdc0 first matches GFP_KERNEL (0xcc0) and leaves 0x100, giving
// GFP_KERNEL|__GFP_ZERO; with __GFP_IO in front the combination would fall apart.
const flag_name gfpflag_names[] = {
    {0x1c24ca, "GFP_TRANSHUGE"}, {0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
    {0x100cca, "GFP_HIGHUSER_MOVABLE"}, {0x100cc2, "GFP_HIGHUSER"}, {0x100cc0, "GFP_USER"},
    {0x400cc0, "GFP_KERNEL_ACCOUNT"}, {0xcc0, "GFP_KERNEL"}, {0xc40, "GFP_NOFS"},
    {0x820, "GFP_ATOMIC"}, {0xc00, "GFP_NOIO"}, {0x2800, "GFP_NOWAIT"}, {0x1, "GFP_DMA"},
    {0x4, "GFP_DMA32"}, {0xc00, "__GFP_RECLAIM"}, {0x1, "__GFP_DMA"}, {0x2, "__GFP_HIGHMEM"},
    {0x4, "__GFP_DMA32"}, {0x8, "__GFP_MOVABLE"}, {0x10, "__GFP_RECLAIMABLE"},
    {0x20, "__GFP_HIGH"}, {0x40, "__GFP_IO"}, {0x80, "__GFP_FS"}, {0x100, "__GFP_ZERO"},
    {0x400, "__GFP_DIRECT_RECLAIM"}, {0x800, "__GFP_KSWAPD_RECLAIM"}, {0x1000, "__GFP_WRITE"},
    {0x2000, "__GFP_NOWARN"}, {0x4000, "__GFP_RETRY_MAYFAIL"}, {0x8000, "__GFP_NOFAIL"},
    {0x10000, "__GFP_NORETRY"}, {0x20000, "__GFP_MEMALLOC"}, {0x40000, "__GFP_COMP"},
    {0x80000, "__GFP_NOMEMALLOC"}, {0x100000, "__GFP_HARDWALL"}, {0x200000, "__GFP_THISNODE"},
    {0x400000, "__GFP_ACCOUNT"}, {0x800000, "__GFP_ZEROTAGS"},
};

char* page_flags_string(char* buf, char* end, unsigned long flags) {
    buf = number(buf, end, flags, default_flag_spec);
    buf = put(buf, end, '(');
    // The low 21 bits are printed by name; bits between them and the zone show up just in the raw
    // number. 0x24 gives 0x24(referenced|lru|zone=0).
    unsigned long main_flags = flags & ((1ul << 21) - 1);
    bool appended = main_flags != 0;
    if (main_flags) buf = format_flags(buf, end, main_flags, pageflag_names, ARRAY_SIZE(pageflag_names));
    // Without named flags the bar is left out, so the text does not start with one.
    if (appended) buf = put(buf, end, '|');
    buf = string(buf, end, "zone=", default_str_spec);
    buf = number(buf, end, flags >> 31, default_dec_spec);
    return put(buf, end, ')');
}

char* flags_string(char* buf, char* end, const void* flags_ptr, format_spec field, const char* fmt) {
    if (check_pointer(&buf, end, flags_ptr, field)) return buf;
    // Flags are passed by address: the argument is a pointer to the word, not the word itself.
    unsigned long flags = *(const unsigned long*)flags_ptr;
    switch (fmt[1]) {
    case 'p': return page_flags_string(buf, end, flags);
    case 'v': return format_flags(buf, end, flags, vmaflag_names, ARRAY_SIZE(vmaflag_names));
    case 'g': return format_flags(buf, end, *(const gfp_t*)flags_ptr, gfpflag_names, ARRAY_SIZE(gfpflag_names));
    }
    return error_string(buf, end, "(%pG?)", field);
}

char* fourcc_string(char* buf, char* end, const u32* fourcc, format_spec field, const char* fmt) {
    if (check_pointer(&buf, end, fourcc, field)) return buf;
    if (fmt[1] != 'c') return error_string(buf, end, "(%p4?)", field);
    u32 orig = *fourcc;
    u32 val = orig;
    bool legacy = false, swap = false;
    switch (fmt[2]) {
    case 'b': break;
    case 'h': swap = fmt[3] == 'R'; break;
    case 'l': swap = true; break;
    case 'c':
        legacy = true;
        // Bit 31 is the big-endian mark and is cleared so that it does not spoil the fourth
        // character. The first character sits in the low byte, hence the swap: 0x34325258 prints
        // as XR24 little-endian (0x34325258).
        val = orig & ~(1u << 31);
        swap = true;
        break;
    default: return error_string(buf, end, "(%p4?)", field);
    }
    if (swap) val = __builtin_bswap32(val);
    char output[64];
    char* p = output;
    for (int i = 0; i < 4; ++i) {
        // Takes the top byte first. Unprintable bytes become dots, so the code keeps four
        // characters.
        u8 c = (u8)(val >> ((3 - i) * 8));
        *p++ = isascii(c) && isprint(c) ? (char)c : '.';
    }
    if (legacy) {
        const char* e = (orig & (1u << 31)) ? " big-endian" : " little-endian";
        while (*e) *p++ = *e++;
    }
    *p++ = ' ';
    *p++ = '(';
    // Shows the value as it was read, before clearing or swapping.
    p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
    *p++ = ')';
    *p = '\0';
    return string(buf, end, output, field);
}

// ---- times ----------------------------------------------------------------

char* date_text(char* buf, char* end, const rtc_time* tm, bool raw) {
    // The year counts from 1900 and the month from 0. Raw output leaves the fields as stored, so
    // March 2024 shows as 0124-02.
    buf = number(buf, end, (unsigned)(tm->tm_year + (raw ? 0 : 1900)), default_dec04_spec);
    buf = put(buf, end, '-');
    buf = number(buf, end, (unsigned)(tm->tm_mon + (raw ? 0 : 1)), default_dec02_spec);
    buf = put(buf, end, '-');
    return number(buf, end, (unsigned)tm->tm_mday, default_dec02_spec);
}

char* time_text(char* buf, char* end, const rtc_time* tm) {
    buf = number(buf, end, (unsigned)tm->tm_hour, default_dec02_spec);
    buf = put(buf, end, ':');
    buf = number(buf, end, (unsigned)tm->tm_min, default_dec02_spec);
    buf = put(buf, end, ':');
    return number(buf, end, (unsigned)tm->tm_sec, default_dec02_spec);
}

// fmt points at "t" and the record letter; then d or t, then r and s.
char* rtc_string(char* buf, char* end, const rtc_time* tm, const char* fmt) {
    bool have_d = true, have_t = true, raw = false, separator_t = true;
    // A d or t must come first, then r and s in either order: "Rdr" is the raw date alone, and
    // "Rs" puts a space where the T would be.
    int i = 2;
    if (fmt[i] == 'd')
        have_t = false, ++i;
    else if (fmt[i] == 't')
        have_d = false, ++i;
    for (;; ++i) {
        if (fmt[i] == 'r')
            raw = true;
        else if (fmt[i] == 's')
            separator_t = false;
        else
            break;
    }
    if (have_d) buf = date_text(buf, end, tm, raw);
    if (have_d && have_t) buf = put(buf, end, separator_t ? 'T' : ' ');
    if (have_t) buf = time_text(buf, end, tm);
    return buf;
}

char* time64_string(char* buf, char* end, time64_t seconds, const char* fmt) {
    struct tm tm;
    // An offset of 0 keeps the result in UTC.
    time64_to_tm(seconds, 0, &tm);
    // Positional initializers: they must follow the member order of rtc_time, seconds first.
    rtc_time rtc = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, (int)tm.tm_year,
                    tm.tm_wday, tm.tm_yday, 0};
    return rtc_string(buf, end, &rtc, fmt);
}

char* time_and_date(char* buf, char* end, const void* ptr, format_spec field, const char* fmt) {
    // The record letter decides which type to read, so a wrong one is reported before the pointer
    // is looked at.
    if (fmt[1] != 'R' && fmt[1] != 'T' && fmt[1] != 'S') return error_string(buf, end, "(%pt?)", field);
    if (check_pointer(&buf, end, ptr, field)) return buf;
    switch (fmt[1]) {
    case 'R': return rtc_string(buf, end, (const rtc_time*)ptr, fmt);
    case 'T': return time64_string(buf, end, *(const time64_t*)ptr, fmt);
    }
    const timespec64* ts = (const timespec64*)ptr;
    // p prints the seconds as one signed number; otherwise the options are read from the same
    // place as for R and T.
    if (fmt[2] == 'p') {
        format_spec dec = default_dec_spec;
        dec.flags |= SIGN;
        buf = number(buf, end, (unsigned long long)ts->tv_sec, dec);
    } else {
        buf = time64_string(buf, end, ts->tv_sec, fmt);
    }
    buf = put(buf, end, '.');
    // The nanoseconds are a fraction, so leading zeros matter: 5 prints as .000000005.
    constexpr format_spec nsec_spec = {ZEROPAD, 10, -1, 9};
    return number(buf, end, (unsigned long)ts->tv_nsec, nsec_spec);
}

char* error_pointer_string(char* buf, char* end, const void* ptr, format_spec field) {
    // An ordinary pointer is treated like a plain %p.
    if (!IS_ERR(ptr)) return ptr_to_id(buf, end, ptr, field);
    int err = (int)PTR_ERR(ptr);
    const char* sym = error_name_of(err);
    if (sym) return string_nocheck(buf, end, sym, field);
    // A code without a name prints as a number. It is negative, so it needs SIGN and the signed
    // widening below to appear as -5 and not as a huge value.
    field.flags |= SIGN;
    field.base = 10;
    return number(buf, end, (unsigned long long)(long long)err, field);
}

char* va_format_string(char* buf, char* end, const va_format* vaf, format_spec field) {
    if (check_pointer(&buf, end, vaf, field)) return buf;
    va_list va;
    // Works on a copy, because reading from the caller's list directly would use it up.
    va_copy(va, *vaf->va);
    // Beyond the end the size is 0 and the nested call just counts. It returns the full length, so
    // the position stays exact, and the terminator it stores is overwritten by whatever follows.
    buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, vaf->fmt, va);
    va_end(va);
    return buf;
}

// The last one to four components of a directory entry's path, joined by
// "/"; a root reached on the way contributes an empty name, so the text
// starts with "/".
static char* dentry_name(char* buf, char* end, const dentry* d, format_spec field, const char* fmt) {
    // Without a digit from 2 to 4 just the last component is printed; comp has room for the
    // largest depth.
    int depth = fmt[1] >= '2' && fmt[1] <= '4' ? fmt[1] - '0' : 1;
    const dentry* comp[4];
    int n = 0;
    bool reached_root = false;
    for (const dentry* p = d; n < depth; p = p->d_parent_dentry) {
        // A root is its own parent. Met after other entries, it ends the walk without being
        // stored; if d itself is the root, it is stored and its own name is printed.
        if (p->d_parent_dentry == p && n > 0) {
            reached_root = true;
            break;
        }
        comp[n++] = p;
        if (p->d_parent_dentry == p) break;
    }
    char* start = buf;
    int limit = field.precision >= 0 ? field.precision : 0x7fffffff;
    int written = 0;
    auto emit = [&](char c) {
        // The precision limits the whole joined path, slashes included, not each name.
        if (written < limit) {
            buf = put(buf, end, c);
            written++;
        }
    };
    // For /usr/bin/ls a depth of 2 gives bin/ls. A depth of 4 collects three names, meets the root
    // and gives /usr/bin/ls.
    if (reached_root) emit('/');
    for (int k = n - 1; k >= 0; k--) {
        for (const unsigned char* c = comp[k]->d_qname.name; *c; c++) emit((char)*c);
        if (k) emit('/');
    }
    // start is needed for the length, since padding applies to the whole text and not to its last
    // piece.
    return widen_string(buf, (int)(buf - start), end, field);
}

// A block device: its disk's name, and for a partition its number, with
// "p" between them when the name ends in a digit.
char* bdev_name_string(char* buf, char* end, const bdev* bd, format_spec field) {
    if (check_pointer(&buf, end, bd, field)) return buf;
    char* start = buf;
    auto emit = [&](char c) {
        if (buf < end) *buf = c;
        buf++;
    };
    const char* name = bd->bd_disk ? bd->bd_disk->disk_name : "?";
    size_t n = 0;
    for (const char* c = name; *c; c++, n++) emit(*c);
    if (unsigned partno = bdev_partno(bd)) {
        // Partition 2 of disk0 prints as disk0p2, since disk02 would read like another disk;
        // partition 1 of sda is simply sda1.
        if (n && name[n - 1] >= '0' && name[n - 1] <= '9') emit('p');
        char digits[4];
        int k = 0;
        // Digits are gathered lowest first and emitted from the last one back.
        do digits[k++] = (char)('0' + partno % 10); while ((partno /= 10) && k < 4);
        while (k) emit(digits[--k]);
    }
    return widen_string(buf, (int)(buf - start), end, field);
}

}  // namespace

// fmt points just behind the p. For a plain %p that is ordinary text or the terminator, which
// matches no case, so the call ends in ptr_to_id at the bottom. A space or punctuation after %p
// keeps following text from being taken as an extension.
char* vsprintf_impl::pointer_extension(const char* fmt, char* buf, char* end, void* ptr, format_spec field) {
    switch (*fmt) {
    case 'S': case 's': case 'B': return symbol_string(buf, end, ptr, field, fmt);
    case 'R': case 'r':
        if (fmt[1] == 'a') return range_string(buf, end, (const range*)ptr, field);
        return resource_string(buf, end, (const resource*)ptr, field, fmt);
    case 'h': return hex_string(buf, end, (const u8*)ptr, field, fmt);
    case 'b':
        if (fmt[1] == 'l') return bitmap_list_string(buf, end, (const unsigned long*)ptr, field);
        return bitmap_string(buf, end, (const unsigned long*)ptr, field);
    case 'M': case 'm': return mac_address_string(buf, end, (const u8*)ptr, field, fmt);
    case 'I': case 'i': return ip_addr_string(buf, end, ptr, field, fmt);
    case 'E': return escaped_string(buf, end, (const u8*)ptr, field, fmt);
    case 'U': return uuid_string(buf, end, (const u8*)ptr, field, fmt);
    case 'V': return va_format_string(buf, end, (const va_format*)ptr, field);
    case 'K': return restricted_pointer(buf, end, ptr, field);
    case 'N':
        if (check_pointer(&buf, end, ptr, field)) return buf;
        if (fmt[1] != 'F') return error_string(buf, end, "(%pN?)", field);
        // Prints the 64-bit value stored at ptr, not ptr itself.
        return special_hex_number(buf, end, *(const u64*)ptr, sizeof(u64));
    case 'a':
        if (check_pointer(&buf, end, ptr, field)) return buf;
        // Here too ptr is the address of the value, of which 32 bits are read.
        return special_hex_number(buf, end, *(const u32*)ptr, sizeof(u32));
    case 't': return time_and_date(buf, end, ptr, field, fmt);
    case 'C': return error_string(buf, end, "(%pC?)", field);
    case 'G': return flags_string(buf, end, ptr, field, fmt);
    case 'd':
        if (check_pointer(&buf, end, ptr, field)) return buf;
        return dentry_name(buf, end, (const dentry*)ptr, field, fmt);
    case 'D':
        if (check_pointer(&buf, end, ptr, field)) return buf;
        return dentry_name(buf, end, ((const file*)ptr)->path.dentry, field, fmt);
    case 'g': return bdev_name_string(buf, end, (const bdev*)ptr, field);
    // Bypasses both the hashing and kptr_restrict, so the real address is printed.
    case 'x': return pointer_string(buf, end, ptr, field);
    case 'e': return error_pointer_string(buf, end, ptr, field);
    case 'u': case 'k':
        if (fmt[1] == 's') return string(buf, end, (const char*)ptr, field);
        return error_string(buf, end, "(einval)", field);
    case 'A':
        WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
        return error_string(buf, end, "(%pA?)", field);
    case '4': return fourcc_string(buf, end, (const u32*)ptr, field, fmt);
    case 'O':
        if (fmt[1] != 'F') return error_string(buf, end, "(%pO?)", field);
        // Moves past "OF" so that the field letters come first.
        return device_node_string(buf, end, (const of_node*)ptr, field, fmt + 2);
    case 'f':
        if (fmt[1] != 'w') return error_string(buf, end, "(%pf?)", field);
        return fwnode_string(buf, end, (const fwnode_handle*)ptr, field, fmt + 2);
    }
    return ptr_to_id(buf, end, ptr, field);
}


namespace {

// A device-tree node: the fields the letters after "OF" select, joined by ':'.
char* device_node_string(char* buf, char* end, const of_node* np, format_spec field, const char* fmt) {
    if (check_pointer(&buf, end, np, field)) return buf;
    static const char fields[] = "fnpPFcC";
    char letters[16];
    int n = 0;
    // strchr also finds the terminator, so *fmt is tested separately. Without a field letter the
    // full path is printed, as if f had been given.
    if (!*fmt || !strchr(fields, *fmt)) {
        letters[n++] = 'f';
    } else {
        while (*fmt && strchr(fields, *fmt) && n < 15) letters[n++] = *fmt++;
    }
    char tmp[256];
    size_t len = 0;
    for (int i = 0; i < n; i++) {
        if (i) len += scnprintf(tmp + len, sizeof(tmp) - len, ":");
        switch (letters[i]) {
        case 'f': {
            const of_node* chain[32];
            int depth = 0;
            // Collects the nodes from np upwards and leaves out the root, which has no parent.
            // Printed backwards they read from the top, as in /soc/serial@1000; for the root
            // itself depth is 0 and "/" is printed.
            for (const of_node* q = np; q && q->parent && depth < 32; q = q->parent) chain[depth++] = q;
            if (!depth) len += scnprintf(tmp + len, sizeof(tmp) - len, "/");
            while (depth--) len += scnprintf(tmp + len, sizeof(tmp) - len, "/%s", chain[depth]->full_name);
            break;
        }
        case 'n': {
            // Cuts the name before its unit address: serial@1000 gives serial.
            const char* at = strchr(np->full_name, '@');
            int l = at ? (int)(at - np->full_name) : (int)strlen(np->full_name);
            len += scnprintf(tmp + len, sizeof(tmp) - len, "%.*s", l, np->full_name);
            break;
        }
        case 'p': len += scnprintf(tmp + len, sizeof(tmp) - len, "%u", np->phandle); break;
        // Prints the node's own name with its unit address; an empty name shows as "/".
        case 'P': len += scnprintf(tmp + len, sizeof(tmp) - len, "%s", np->full_name[0] ? np->full_name : "/"); break;
        case 'F':
            // Four fixed positions, with a '-' for a clear flag, so a letter can be found by its
            // column.
            len += scnprintf(tmp + len, sizeof(tmp) - len, "%c%c%c%c", of_node_check_flag(np, 1) ? 'D' : '-',
                             of_node_check_flag(np, OF_DETACHED) ? 'd' : '-',
                             of_node_check_flag(np, OF_POPULATED) ? 'P' : '-',
                             of_node_check_flag(np, OF_POPULATED_BUS) ? 'B' : '-');
            break;
        case 'c':
        case 'C': {
            const of_property* pp = np->properties;
            while (pp && strcmp(pp->name, "compatible")) pp = pp->next;
            if (!pp || pp->length <= 0) break;
            // The value is a run of strings, each with its own terminator. Comparing strnlen with
            // the bytes left stops the loop at a last string that lacks one, so "%s" and strlen
            // stay inside the property.
            const char *c = (const char*)pp->value, *stop = c + pp->length;
            for (bool first = true; c < stop && strnlen(c, stop - c) < (size_t)(stop - c); first = false) {
                // c prints the first string bare and stops; C goes on and prints them quoted, with
                // commas between.
                if (letters[i] == 'c') {
                    len += scnprintf(tmp + len, sizeof(tmp) - len, "%s", c);
                    break;
                }
                len += scnprintf(tmp + len, sizeof(tmp) - len, "%s\"%s\"", first ? "" : ",", c);
                c += strlen(c) + 1;
            }
            break;
        }
        }
    }
    return string_nocheck(buf, end, tmp, field);
}

}  // namespace

extern "C" {

// Registers fill_ptr_key to run when random numbers are available. Until it has run, hashed
// pointers print as "(ptrval)" unless the weak hash is on.
void vsprintf_hash_pointers_init() { run_when_rng_ready(&ptr_key_callback); }

// Just records the mode, so it must run before hash_pointers_finalize to have an effect. Empty or
// unknown text falls back to auto with a warning, and the result is 0 in these cases too.
int hash_pointers_mode_parse(const char* value) {
    if (!value || !*value) {
        pr_warn("Hash pointers mode empty; falling back to auto.\n");
        hash_pointers_mode = 0;
    } else if (!strcmp(value, "auto")) {
        hash_pointers_mode = 0;
    } else if (!strcmp(value, "never")) {
        hash_pointers_mode = 2;
    } else if (!strcmp(value, "always")) {
        hash_pointers_mode = 1;
    } else {
        pr_warn("Unknown hash_pointers mode '%s' specified; assuming auto.\n", value);
        hash_pointers_mode = 0;
    }
    // Indexed by hash_pointers_mode, so the order must follow the values 0, 1 and 2.
    static const char* const names[] = {"auto", "always", "never"};
    pr_info("Hash pointers mode set to %s.\n", names[hash_pointers_mode]);
    return 0;
}

// Has the same effect as the mode "never"; its own argument is ignored.
int no_hash_pointers_option(const char*) { return hash_pointers_mode_parse("never"); }

// Needs no finalizing step, because ptr_to_id tests this flag directly. It has no effect where
// no_hash_pointers is set, which is tested first.
int debug_boot_weak_hash_option(const char*) {
    debug_boot_weak_hash = true;
    pr_info("debug_boot_weak_hash enabled\n");
    return 0;
}

void hash_pointers_finalize(bool slab_debug) {
    // "never" turns hashing off, "always" keeps it on, and auto turns it off when slab_debug is
    // true.
    no_hash_pointers = hash_pointers_mode == 2 || (hash_pointers_mode == 0 && slab_debug);
    // The notice below is for systems that print real addresses, so hashing ends the function
    // here.
    if (!no_hash_pointers) return;
    static const char* const notice[] = {
        "**********************************************************",
        "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
        "**                                                      **",
        "** This system shows unhashed kernel memory addresses   **",
        "** via the console, logs, and other interfaces. This    **",
        "** might reduce the security of your system.            **",
        "**                                                      **",
        "** If you see this message and you are not debugging    **",
        "** the kernel, report this immediately to your system   **",
        "** administrator!                                       **",
        "**                                                      **",
        "** Use hash_pointers=always to force this mode off      **",
        "**                                                      **",
        "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
        "**********************************************************",
    };
    for (const char* line : notice) pr_warn("%s\n", line);
}

}
