// Option patterns: literal text with %s (optionally %<width>s), %d, %u,
// %o, %x and %% conversions; up to three arguments.
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/parser.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

// A null pattern matches any text. args may be partly filled even when the result is false.
bool match_one(char* s, const char* p, substring_t args[]) {
    int argc = 0;
    if (!p) return true;
    for (;;) {
        int len = -1;
        const char* meta = strchr(p, '%');
        if (!meta) return strcmp(p, s) == 0;
        if (strncmp(p, s, (size_t)(meta - p))) return false;
        s += meta - p;
        p = meta + 1;
        if (isdigit(*p)) {
            len = (int)simple_strtoul(p, (char**)&p, 10);
        } else if (*p == '%') {
            if (*s++ != '%') return false;
            p++;
            continue;
        }
        if (argc >= MAX_OPT_ARGS) return false;
        args[argc].from = s;
        switch (*p++) {
        case 's': {
            size_t str_len = strlen(s);
            if (str_len == 0) return false;
            // Without a width the argument takes all the remaining text. A width is a maximum: %3s
            // takes abc from abcdef and leaves def for the rest of the pattern.
            if (len == -1 || (size_t)len > str_len) len = (int)str_len;
            args[argc].to = s + len;
            break;
        }
        // The converted value is discarded; only the end pointer counts, and an end equal to from
        // means there was no number.
        case 'd': simple_strtol(s, &args[argc].to, 0); goto num;
        case 'u': simple_strtoul(s, &args[argc].to, 0); goto num;
        case 'o': simple_strtoul(s, &args[argc].to, 8); goto num;
        case 'x':
            simple_strtoul(s, &args[argc].to, 16);
        num:
            if (args[argc].to == args[argc].from) return false;
            break;
        default: return false;
        }
        s = args[argc].to;
        argc++;
    }
}

}  // namespace

// The table must end with a null pattern, which stops the walk and supplies the fallback token.
// The first match wins, so order matters.
int match_token(char* s, const struct match_token* table, substring_t args[]) {
    const struct match_token* p = table;
    while (!match_one(s, p->pattern, args)) ++p;
    return p->token;
}

size_t match_strlcpy(char* dest, const substring_t* src, size_t size) {
    // The full length is returned even when the copy is cut: hello with size 4 stores hel and
    // returns 5. Size 0 writes nothing.
    size_t ret = (size_t)(src->to - src->from);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

int match_int(substring_t* s, int* result) {
    char buf[24];
    size_t len = (size_t)(s->to - s->from);
    // The copy exists to add the terminator kstrtoll needs, so the text may have at most 23
    // characters. *result is written only on success.
    if (len >= sizeof(buf)) return -ERANGE;
    memcpy(buf, s->from, len);
    buf[len] = '\0';
    long long val;
    int ret = kstrtoll(buf, 0, &val);
    if (ret) return ret;
    if (val < -0x80000000LL || val > 0x7fffffffLL) return -ERANGE;
    *result = (int)val;
    return 0;
}
