// The "#!" loader: the first line of the file names an interpreter and at
// most one argument; the interpreter runs with the script's path.
#include <orvex/binfmts.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/string.h>

// Recognises a script by its first two bytes and redirects the exec request to the interpreter it
// names. load_script cuts the line apart inside bprm->header, replaces the old first argument and
// opens the interpreter. The parse checks all come before the header is modified.
static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static int load_script(exec_params* bprm) {
    char* buf = bprm->header;
    const int size = EXEC_HEADER_SIZE;
    if (buf[0] != '#' || buf[1] != '!') return -ENOEXEC;
    char* end = (char*)memchr(buf, '\n', size);
    // Without a newline the line may be cut short. The name must still end at a blank or zero byte
    // inside the header.
    if (!end) {
        int i = 2;
        while (i < size && is_blank(buf[i])) i++;
        if (i >= size) return -ENOEXEC;
        while (i < size && buf[i] && !is_blank(buf[i])) i++;
        if (i >= size) return -ENOEXEC;  // the name is cut off
        end = buf + size - 1;
    }
    while (end > buf + 2 && is_blank(end[-1])) end--;
    char* name = buf + 2;
    while (name < end && is_blank(*name)) name++;
    if (name >= end || !*name) return -ENOEXEC;
    char* p = name;
    while (p < end && *p && !is_blank(*p)) p++;
    char* arg = nullptr;
    if (p < end && is_blank(*p)) {
        char* a = p;
        while (a < end && is_blank(*a)) a++;
        if (a < end) arg = a;
    }
    if (bprm->interp_bits & EXEC_INTERP_PATH_INACCESSIBLE) return -ENOENT;
    *p = 0;
    *end = 0;
    // Strings are pushed last one first, so a line naming /bin/sh with -e yields /bin/sh, -e,
    // script path.
    int err = remove_arg_zero(bprm);
    if (err) return err;
    err = copy_string_kernel(bprm->interp_name, bprm);
    if (err) return err;
    bprm->argc++;
    if (arg) {
        err = copy_string_kernel(arg, bprm);
        if (err) return err;
        bprm->argc++;
    }
    err = copy_string_kernel(name, bprm);
    if (err) return err;
    bprm->argc++;
    err = bprm_change_interp(name, bprm);
    if (err) return err;
    file* f = open_exec(name);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    bprm->interpreter = f;
    return 0;
}

extern "C" {
binary_format script_format = {{nullptr, nullptr}, nullptr, load_script, nullptr, 0};
}
