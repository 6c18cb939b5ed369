// Command-line parsing helpers and argument splitting.
#include <orvex/cmdline.h>
#include <orvex/ctype.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "lib_alloc.h"

extern "C" {

int int_option_next(char** str, int* pint) {
    char* cur = *str;
    if (!cur || !*cur) return 0;
    int value;
    if (*cur == '-')
        value = -(int)simple_text_to_u64(++cur, str, 0);
    else
        value = (int)simple_text_to_u64(cur, str, 0);
    if (pint) *pint = value;
    if (cur == *str) return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-') return 3;
    return 1;
}

unsigned long long memparse(const char* ptr, char** retptr) {
    char* endptr;
    unsigned long long ret = simple_text_to_u64(ptr, &endptr, 0);
    if (endptr != ptr) {
        int shift = 0;
        switch (*endptr) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        case 'P': case 'p': shift = 50; break;
        case 'E': case 'e': shift = 60; break;
        }
        if (shift) {
            ret = (ret >> (64 - shift)) ? ~0ULL : ret << shift;
            endptr++;
        }
    }
    if (retptr) *retptr = endptr;
    return ret;
}

char* next_arg(char* args, char** param, char** val) {
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote) break;
        if (equals == 0 && args[i] == '=') equals = i;
        if (args[i] == '"') in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        // The quotes around a value are not part of it.
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"') args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
    if (args[i]) {
        args[i] = '\0';
        args += i + 1;
    } else {
        args += i;
    }
    return skip_spaces(args);
}

bool option_list_contains(const char* list, const char* option) {
    size_t len = strlen(option);
    while (*list) {
        if (!strncmp(list, option, len)) {
            list += len;
            if (!*list || *list == ',') return true;
        }
        while (*list && *list != ',') list++;
        if (*list == ',') list++;
    }
    return false;
}

bool mac_pton(const char* s, u8* mac) {
    constexpr size_t maxlen = 3 * 6 - 1;
    if (strnlen(s, maxlen) < maxlen) return false;
    for (int i = 0; i < 6; i++) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1])) return false;
        if (i != 5 && s[i * 3 + 2] != ':') return false;
    }
    for (int i = 0; i < 6; i++) mac[i] = (u8)(hex_to_bin((u8)s[i * 3]) << 4 | hex_to_bin((u8)s[i * 3 + 1]));
    return true;
}

}  // extern "C"

char** args_split(gfp_t gfp, const char* str, int* argcp) {
    constexpr size_t max_copy = 4194303;  // the largest allocation less one
    size_t len = strnlen(str, max_copy);
    char* copy = (char*)lib_kmalloc(len + 1, gfp);
    if (!copy) return nullptr;
    memcpy(copy, str, len);
    copy[len] = '\0';

    size_t argc = 0;
    bool was_space = true;
    for (const char* p = copy; *p; ++p) {
        if (isspace(*p))
            was_space = true;
        else if (was_space)
            was_space = false, ++argc;
    }
    if (argc + 2 > ~(size_t)0 / sizeof(char*)) {
        kfree(copy);
        return nullptr;
    }
    char** argv = (char**)lib_kmalloc((argc + 2) * sizeof(char*), gfp);
    if (!argv) {
        kfree(copy);
        return nullptr;
    }
    // The slot before the first word keeps the copy for args_free.
    argv[0] = copy;
    char** words = argv + 1;
    char** out = words;
    was_space = true;
    for (char* p = copy; *p; ++p) {
        if (isspace(*p)) {
            was_space = true;
            *p = '\0';
        } else if (was_space) {
            was_space = false;
            *out++ = p;
        }
    }
    *out = nullptr;
    if (argcp) *argcp = (int)argc;
    return words;
}

void args_free(char** argv) {
    if (!argv) return;
    argv--;
    kfree(argv[0]);
    kfree(argv);
}

namespace {
const char* const sys_info_bit_names[8] = {"tasks", "mem", "timers", "locks", "ftrace", nullptr, "all_bt",
                                           "blocked_tasks"};
}

unsigned long sys_info_parse(const char* text) {
    unsigned long selection = 0;
    while (*text) {
        const char* end = strchrnul(text, ',');
        size_t len = (size_t)(end - text);
        for (int bit = 0; bit < 8; ++bit) {
            const char* name = sys_info_bit_names[bit];
            if (name && strlen(name) == len && !strncmp(name, text, len)) selection |= 1ul << bit;
        }
        text = *end ? end + 1 : end;
    }
    return selection;
}

int sys_info_names(char* buf, size_t size, unsigned long selection) {
    int len = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const char* name = sys_info_bit_names[bit];
        if (!name || !(selection & (1ul << bit))) continue;
        len += scnprintf(buf + len, size - (size_t)len, "%s%s", len ? "," : "", name);
    }
    if (size && !len) buf[0] = '\0';
    return len;
}
