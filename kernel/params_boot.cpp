// The start-up command line: early options, the parameter table, and
// what is left over for the init process (arguments and environment).
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

const char* init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char* init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=orvex", nullptr};
const char* init_panic_later;
const char* init_panic_param;

namespace {

// The option's name without its "=".
// A dash and an underscore are the same in option names ("ihash-entries=512"
// sets ihash_entries).
bool option_name_is(const obs_kernel_param* p, const char* name) {
    size_t n = strlen(p->str);
    if (n && p->str[n - 1] == '=') n--;
    if (strlen(name) != n) return false;
    for (size_t i = 0; i < n; i++) {
        char a = p->str[i] == '-' ? '_' : p->str[i], b = name[i] == '-' ? '_' : name[i];
        if (a != b) return false;
    }
    return true;
}

int early_option(char* param, char* val, const char*, void*) {
    for (const obs_kernel_param* p = __setup_start; p < __setup_end; p++) {
        if (!p->early || !option_name_is(p, param)) continue;
        if (p->setup_func(val ? val : (char*)"") != 0) _printk(KERN_WARNING "Malformed early option '%s'\n", param);
    }
    return 0;
}

// Puts back the "=" that splitting removed, so the environment gets
// "name=value".
void env_string_repair(char* param, char* val) {
    if (val) {
        if (val == param + strlen(param) + 1)
            val[-1] = '=';
        else if (val == param + strlen(param) + 2) {
            val[-2] = '=';
            memmove(val - 1, val, strlen(val) + 1);
        }
    }
}

bool obsolete_setup(char* param, char* val) {
    bool had = false;
    for (const obs_kernel_param* p = __setup_start; p < __setup_end; p++) {
        if (!option_name_is(p, param)) continue;
        if (p->early) {
            // Already run by the early pass.
            had = true;
            continue;
        }
        size_t n = strlen(p->str);
        bool wants_value = n && p->str[n - 1] == '=';
        if (wants_value != (val != nullptr)) continue;
        if (p->setup_func(val ? val : (char*)"")) return true;
        had = true;
    }
    return had;
}

int unknown_boot_option(char* param, char* val, const char*, void*) {
    if (obsolete_setup(param, val)) return 0;
    env_string_repair(param, val);
    // A parameter of a module that is not built in.
    size_t namelen = val ? (size_t)(val - param - 1) : strlen(param);
    if (memchr(param, '.', namelen)) return 0;
    if (init_panic_later) return 0;
    if (val) {
        unsigned i;
        for (i = 0; init_envp[i]; i++) {
            if (i == MAX_INIT_ENVS) {
                init_panic_later = "env";
                init_panic_param = param;
                return 0;
            }
            if (!strncmp(param, init_envp[i], namelen + 1)) break;
        }
        init_envp[i] = param;
    } else {
        unsigned i;
        for (i = 0; init_argv[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                init_panic_later = "init";
                init_panic_param = param;
                return 0;
            }
        }
        init_argv[i] = param;
    }
    return 0;
}

int set_init_arg(char* param, char* val, const char*, void*) {
    if (init_panic_later) return 0;
    env_string_repair(param, val);
    unsigned i;
    for (i = 0; init_argv[i]; i++) {
        if (i == MAX_INIT_ARGS) {
            init_panic_later = "init";
            init_panic_param = param;
            return 0;
        }
    }
    init_argv[i] = param;
    return 0;
}

void unknown_options_print() {
    size_t len = 0;
    unsigned n = 0;
    for (const char** p = &init_argv[1]; *p; p++, n++) len += strlen(*p) + 1;
    for (const char** p = &init_envp[2]; *p; p++, n++) len += strlen(*p) + 1;
    if (!n) return;
    static char list[2048 + 8];
    char* end = list;
    for (const char** p = &init_argv[1]; *p; p++) end += snprintf(end, list + sizeof(list) - end, " %s", *p);
    for (const char** p = &init_envp[2]; *p; p++) end += snprintf(end, list + sizeof(list) - end, " %s", *p);
    (void)len;
    _printk(KERN_NOTICE "Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
            list + 1);
}

char early_copy[2048];

}  // namespace

// Once: the tree scan runs them, and the start-up's later call finds
// them done.
void early_options_parse(const char* cmdline) {
    static bool done;
    if (done) return;
    done = true;
    strscpy(early_copy, cmdline, sizeof(early_copy));
    params_parse_string("early options", early_copy, nullptr, 0, 0, 0, nullptr, early_option);
}

static char static_command_line[2048];

void boot_command_line_parse(const char* cmdline) {
    char* line = static_command_line;
    strscpy(line, cmdline, sizeof(static_command_line));
    char* after = params_parse_string("Booting kernel", line, __start___param,
                                      (unsigned)(__stop___param - __start___param), -128, 127, nullptr,
                                      unknown_boot_option);
    unknown_options_print();
    // Everything after "--" is for init.
    if (!IS_ERR_OR_NULL(after))
        params_parse_string("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

// Whether an option written as `name` selects the "__setup" entry `option`
// (for tests: the entries themselves are gone once start-up is over).
bool boot_option_name_matches(const char* option, const char* name) {
    obs_kernel_param p = {option, nullptr, 0};
    return option_name_is(&p, name);
}
