// The device-information list: INQUIRY vendor and model to device flags,
// from a built-in table of compatible entries, the "scsi_mod.dev_flags"
// setting and writes to /proc/scsi/device_info.  Entries added later go in
// front of the built-in ones, so they win.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/list.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "scsi_priv.h"

struct scsi_devinfo_entry {
    list_head link;
    char vendor[8];
    char model[16];
    u64 flags;
    bool compatible;
};

struct scsi_devinfo_table {
    list_head link;
    list_head entries;
    const char* name;
    int key;
};

namespace {
LIST_HEAD(devinfo_tables);

char dev_flags_text[256];
u64 default_dev_flags;

struct builtin_row {
    const char* vendor;
    const char* model;
    u64 flags;
};
const builtin_row builtin_rows[] = {
#include "scsi_devinfo_rows.inc"
};

scsi_devinfo_table* table_of(int key) {
    scsi_devinfo_table* t;
    list_for_each_entry(t, &devinfo_tables, link)
        if (t->key == key) return t;
    return nullptr;
}

// Compatible entries are padded with zero bytes, others with spaces (they
// compare against the raw INQUIRY fields).
void copy_field(char* to, size_t size, const char* from, bool compatible, const char* what) {
    size_t n = strlen(from);
    if (n > size) {
        printk(KERN_WARNING "%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", what, from);
        n = size;
    }
    memcpy(to, from, n);
    memset(to + n, compatible ? 0 : ' ', size - n);
}

// A field with leading spaces skipped and trailing ones dropped.
void trim(const char* field, size_t size, const char** start, size_t* len) {
    size_t b = 0, e = size;
    while (b < e && field[b] == ' ') b++;
    while (e > b && (field[e - 1] == ' ' || !field[e - 1])) e--;
    *start = field + b;
    *len = e - b;
}

bool entry_matches(const scsi_devinfo_entry* e, const char* vendor, const char* model) {
    if (!e->compatible) return !memcmp(e->vendor, vendor, 8) && !memcmp(e->model, model, 16);
    const char *v, *m;
    size_t vl, ml;
    trim(vendor, 8, &v, &vl);
    trim(model, 16, &m, &ml);
    size_t evl = strnlen(e->vendor, 8), eml = strnlen(e->model, 16);
    return vl == evl && !memcmp(v, e->vendor, vl) && ml >= eml && !memcmp(m, e->model, eml);
}

// Cuts the next field off the text at one of the stop characters.
char* next_field(char** text, const char* stops) {
    if (!*text) return nullptr;
    char* field = *text;
    char* end = strpbrk(field, stops);
    if (end) {
        *end = 0;
        *text = end + 1;
    } else {
        *text = nullptr;
    }
    return field;
}
}  // namespace

int scsi_devinfo_table_add(int key, const char* name) {
    if (table_of(key)) return -EEXIST;
    auto* t = (scsi_devinfo_table*)kzalloc(sizeof(scsi_devinfo_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    INIT_LIST_HEAD(&t->entries);
    t->name = name;
    t->key = key;
    list_add_tail(&t->link, &devinfo_tables);
    return 0;
}

int scsi_devinfo_table_remove(int key) {
    scsi_devinfo_table* t = table_of(key);
    if (!t) return -EINVAL;
    scsi_devinfo_entry *e, *n;
    list_for_each_entry_safe(e, n, &t->entries, link) kfree(e);
    list_del(&t->link);
    kfree(t);
    return 0;
}

int scsi_dev_info_list_add_keyed(bool compatible, const char* vendor, const char* model, const char* flag_text,
                                 u64 flags, int key) {
    scsi_devinfo_table* t = table_of(key);
    if (!t) return -EINVAL;
    auto* e = (scsi_devinfo_entry*)kzalloc(sizeof(scsi_devinfo_entry), GFP_KERNEL);
    if (!e) {
        printk(KERN_ERR "%s: no memory\n", "scsi_dev_info_list_add_keyed");
        return -ENOMEM;
    }
    copy_field(e->vendor, sizeof(e->vendor), vendor, compatible, "vendor");
    copy_field(e->model, sizeof(e->model), model, compatible, "model");
    if (flag_text) {
        int err = kstrtoull(flag_text, 0, &flags);
        if (err) {
            kfree(e);
            return err;
        }
    }
    if (flags & BLIST_UNUSED_MASK) {
        printk(KERN_ERR "scsi_devinfo (%s:%s): unsupported flags 0x%llx\n", vendor, model,
               (unsigned long long)(flags & BLIST_UNUSED_MASK));
        kfree(e);
        return -EINVAL;
    }
    e->flags = flags;
    e->compatible = compatible;
    if (compatible) list_add_tail(&e->link, &t->entries);
    else list_add(&e->link, &t->entries);
    return 0;
}

// "vendor:model:flags[,vendor:model:flags...]", optionally in double quotes.
int scsi_dev_info_list_add_str(char* text) {
    const char* flag_end = ",";
    if (*text == '"') {
        text++;
        flag_end = ",\"";
    }
    char* rest = text;
    int err = 0;
    while (!err && rest) {
        char* vendor = next_field(&rest, ":");
        if (!vendor || !*vendor) break;
        char* model = next_field(&rest, ":");
        char* flags = model ? next_field(&rest, flag_end) : nullptr;
        if (!model || !flags) {
            printk(KERN_ERR "%s: bad dev info string '%s' '%s' '%s'\n", "scsi_dev_info_list_add_str", vendor,
                   model ? model : "", flags ? flags : "");
            err = -EINVAL;
        } else {
            err = scsi_dev_info_list_add_keyed(false, vendor, model, flags, 0, 0);
        }
    }
    return err;
}

u64 scsi_devinfo_flags_get(const scsi_device* sdev, const char* vendor, const char* model, int key) {
    scsi_devinfo_table* t = table_of(key);
    if (t) {
        scsi_devinfo_entry* e;
        list_for_each_entry(e, &t->entries, link)
            if (entry_matches(e, vendor, model)) return e->flags;
    }
    if (key != 0) return 0;
    return sdev && sdev->sdev_bflags ? sdev->sdev_bflags : default_dev_flags;
}

// ---- /proc/scsi/device_info ----

static int devinfo_show(seq_file* m, void*) {
    scsi_devinfo_table* t;
    list_for_each_entry(t, &devinfo_tables, link) {
        bool first = true;
        scsi_devinfo_entry* e;
        list_for_each_entry(e, &t->entries, link) {
            if (first && t->name) seq_printf(m, "[%s]:\n", t->name);
            first = false;
            seq_printf(m, "'%.8s' '%.16s' 0x%llx\n", e->vendor, e->model, (unsigned long long)e->flags);
        }
    }
    return 0;
}

long scsi_proc_text_from_user(user_ptr<const char> ubuf, size_t len, char** out) {
    if (!ubuf || len > PAGE_SIZE) return -EINVAL;
    char* page = (char*)__get_free_page(GFP_KERNEL);
    if (!page) return -ENOMEM;
    if (copy_from_user(page, ubuf, len)) {
        free_page((unsigned long)page);
        return -EFAULT;
    }
    if (len == PAGE_SIZE) {
        if (page[PAGE_SIZE - 1]) {
            free_page((unsigned long)page);
            return -EINVAL;
        }
    } else {
        page[len] = 0;
    }
    *out = page;
    return 0;
}

static long devinfo_write(file*, user_ptr<const char> ubuf, size_t len, s64*) {
    char* text;
    long err = scsi_proc_text_from_user(ubuf, len, &text);
    if (err) return err;
    scsi_dev_info_list_add_str(text);
    free_page((unsigned long)text);
    return (long)len;
}

static int devinfo_open(inode* i, file* f) { return single_open(f, devinfo_show, nullptr); }

static const proc_entry_ops devinfo_proc_ops = {
    .proc_open = devinfo_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = devinfo_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

int scsi_devinfo_init() {
    int err = scsi_devinfo_table_add(0, nullptr);
    if (err) return err;
    if (dev_flags_text[0]) err = scsi_dev_info_list_add_str(dev_flags_text);
    for (const builtin_row& r : builtin_rows) {
        if (err) break;
        err = scsi_dev_info_list_add_keyed(true, r.vendor, r.model, nullptr, r.flags, 0);
    }
    if (!err && !proc_create("scsi/device_info", 0, nullptr, &devinfo_proc_ops)) err = -ENOMEM;
    if (err) {
        remove_proc_entry("scsi/device_info", nullptr);
        scsi_devinfo_table_remove(0);
    }
    return err;
}

static const param_string_desc dev_flags_desc = {sizeof(dev_flags_text), dev_flags_text};
define_param_entry(scsi_mod_dev_flags, "scsi_mod.dev_flags", &param_ops_string, &dev_flags_desc, 0, -1, 0);
module_param_named_prefix("scsi_mod", default_dev_flags, default_dev_flags, ullong, 0644);

// --- flag names ---------------------------------------------------------------------------

static const char* const scsi_devinfo_flag_names[35] = {
    "NOLUN",          "FORCELUN",       "BORKEN",       "KEY",           "SINGLELUN",     "NOTQ",
    "SPARSELUN",      "MAX5LUN",        "ISROM",        "LARGELUN",      "INQUIRY_36",    "IGN_MEDIA_CHANGE",
    "NOSTARTONADD",   "NO_VPD_SIZE",    nullptr,        nullptr,         nullptr,         "REPORTLUN2",
    "NOREPORTLUN",    "NOT_LOCKABLE",   "NO_ULD_ATTACH", "SELECT_NO_ATN", "RETRY_HWERROR", "MAX_512",
    nullptr,          "NO_DIF",         "SKIP_VPD_PAGES", nullptr,       "TRY_VPD_PAGES", "NO_RSOC",
    "MAX_1024",       "UNMAP_LIMIT_WS", "RETRY_ITF",    "RETRY_ASC_C1",  "SKIP_IO_HINTS",
};

const char* scsi_devinfo_flag_name(unsigned bit) {
    return bit < ARRAY_SIZE(scsi_devinfo_flag_names) ? scsi_devinfo_flag_names[bit] : nullptr;
}

int scsi_devinfo_flags_text(u64 flags, char* buf, size_t len) {
    size_t n = 0;
    for (unsigned bit = 0; bit < 64 && n < len; ++bit) {
        if (!(flags & (1ull << bit))) continue;
        const char* sep = n ? " " : "";
        const char* name = scsi_devinfo_flag_name(bit);
        int w = name ? snprintf(buf + n, len - n, "%s%s", sep, name)
                     : snprintf(buf + n, len - n, "%sINVALID_BIT(%u)", sep, bit);
        n = min(n + (size_t)w, len - 1);
    }
    if (n && n + 1 < len) buf[n++] = '\n';
    if (n < len) buf[n] = 0;
    return (int)n;
}
