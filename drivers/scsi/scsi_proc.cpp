// /proc/scsi, SCSI messages with their device prefixes, peripheral type
// names, sense texts and the device-information list.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/list.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

#include "scsi_priv.h"

// Kept for the tools that set it; no message of this layer depends on it.
static int scsi_logging_level;
module_param_named_prefix("scsi_mod", scsi_logging_level, scsi_logging_level, int, 0644);
static const ctl_table scsi_sysctl_table[] = {
    {.procname = "logging_level", .data = &scsi_logging_level, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec},
};

const char* scsi_device_type_name(unsigned type) {
    static const char* const names[] = {
        "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ", "WORM             ",
        "CD-ROM           ", "Scanner          ", "Optical Device   ", "Medium Changer   ", "Communications   ",
        "ASC IT8          ", "ASC IT8          ", "RAID             ", "Enclosure        ", "Direct-Access-RBC",
        "Optical card     ", "Bridge controller", "Object storage   ", "Automation/Drive ", "Security Manager ",
        "Direct-Access-ZBC",
    };
    if (type == 0x1e) return "Well-known LUN   ";
    if (type == 0x1f) return "No Device        ";
    return type < ARRAY_SIZE(names) ? names[type] : "Unknown          ";
}

// --- messages --------------------------------------------------------------------------

static void scsi_vprintk(const char* level, const char* prefix, const char* fmt, va_list ap) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    _printk("%s%s%s", level, prefix, text);
}

void sdev_prefix_printk(const char* level, const scsi_device* sdev, const char* name, const char* fmt, ...) {
    char prefix[96];
    const device* dev = &sdev->sdev_gendev;
    const char* drv = dev->driver ? dev->driver->name : "scsi";
    if (name)
        snprintf(prefix, sizeof prefix, "%s %s: [%s] ", drv, dev_name(dev), name);
    else
        snprintf(prefix, sizeof prefix, "%s %s: ", drv, dev_name(dev));
    va_list ap;
    va_start(ap, fmt);
    scsi_vprintk(level, prefix, fmt, ap);
    va_end(ap);
}

void scmd_printk(const char* level, scsi_command* cmd, const char* fmt, ...) {
    char prefix[112];
    scsi_device* sdev = cmd->device;
    const device* dev = &sdev->sdev_gendev;
    const char* drv = dev->driver ? dev->driver->name : "scsi";
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (rq->q->disk)
        snprintf(prefix, sizeof prefix, "%s %s: [%s] tag#%d ", drv, dev_name(dev), rq->q->disk->disk_name, rq->tag);
    else
        snprintf(prefix, sizeof prefix, "%s %s: tag#%d ", drv, dev_name(dev), rq->tag);
    va_list ap;
    va_start(ap, fmt);
    scsi_vprintk(level, prefix, fmt, ap);
    va_end(ap);
}

void shost_printk(const char* level, scsi_host* host, const char* fmt, ...) {
    char prefix[48];
    snprintf(prefix, sizeof prefix, "scsi host%u: ", host->host_no);
    va_list ap;
    va_start(ap, fmt);
    scsi_vprintk(level, prefix, fmt, ap);
    va_end(ap);
}

const char* scsi_sense_key_string(u8 key) {
    static const char* const keys[] = {
        "No Sense",       "Recovered Error", "Not Ready",      "Medium Error",    "Hardware Error", "Illegal Request",
        "Unit Attention", "Data Protect",    "Blank Check",    "Vendor Specific", "Copy Aborted",   "Aborted Command",
        "Equal",          "Volume Overflow", "Miscompare",     "Completed",
    };
    return key < ARRAY_SIZE(keys) ? keys[key] : nullptr;
}

struct asc_text {
    u16 code;
    const char* text;
};
static const asc_text asc_texts[] = {
    {0x0000, "No additional sense information"},
    {0x0401, "Logical unit is in process of becoming ready"},
    {0x0402, "Logical unit not ready, initializing command required"},
    {0x0c00, "Write error"},
    {0x1100, "Unrecovered read error"},
    {0x1400, "Recorded entity not found"},
    {0x2000, "Invalid command operation code"},
    {0x2100, "Logical block address out of range"},
    {0x2400, "Invalid field in cdb"},
    {0x2500, "Logical unit not supported"},
    {0x2700, "Write protected"},
    {0x2800, "Not ready to ready change, medium may have changed"},
    {0x2900, "Power on, reset, or bus device reset occurred"},
    {0x2a09, "Capacity data has changed"},
    {0x3a00, "Medium not present"},
};

const char* scsi_extd_sense_format(u8 asc, u8 ascq, const char** fmt) {
    *fmt = nullptr;
    u16 code = (u16)(asc << 8 | ascq);
    for (const asc_text& a : asc_texts)
        if (a.code == code) return a.text;
    return nullptr;
}


// --- command, result and sense messages ---------------------------------------------
// Each message is built in a 128-byte buffer taken without sleeping, so
// completions may print; a message that cannot get one is dropped.

namespace {
constexpr size_t kLogBuffer = 128;

struct log_line {
    char* buf;
    size_t len;
    void add(const char* fmt, ...) __printf(2, 3) {
        if (len >= kLogBuffer - 1) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, kLogBuffer - len, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        if ((size_t)n >= kLogBuffer - len) {
            WARN_ON(true);
            len = kLogBuffer - 1;
        } else {
            len += (size_t)n;
        }
    }
};

// "[disk] tag#N " of a command, as far as it has them.
void add_command_header(log_line* l, scsi_command* cmd, const char* name, bool tag) {
    blk_request* rq = cmd ? scsi_cmd_to_rq(cmd) : nullptr;
    if (!name && rq && rq->q->disk) name = rq->q->disk->disk_name;
    if (name) l->add("[%s] ", name);
    if (tag && rq && rq->tag >= 0) l->add("tag#%d ", rq->tag);
}

void print_line(const char* level, const scsi_device* sdev, const log_line& l) {
    const device* dev = &sdev->sdev_gendev;
    _printk("%s%s %s: %s\n", level, dev->driver ? dev->driver->name : "scsi", dev_name(dev), l.buf);
}

template <typename Build>
void with_line(Build build) {
    char* buf = (char*)kmalloc(kLogBuffer, GFP_ATOMIC);
    if (!buf) return;
    buf[0] = 0;
    log_line l{buf, 0};
    build(l);
    kfree(buf);
}

bool opcode_has_service_action(u8 op) {
    static const u8 ops[] = {0x5e, 0x5f, 0x83, 0x84, 0x9d, 0x9e, 0x9f, 0xa3, 0xa4, 0xa9, 0xab};
    for (u8 o : ops)
        if (o == op) return true;
    return false;
}

void add_opcode(log_line* l, const u8* cdb) {
    u8 op = cdb[0];
    if (op == 0x7f) {
        if (cdb[7] < 2) l->add("short variable length command, len=%d", cdb[7] + 8);
        else l->add("opcode=0x%x, sa=0x%x", op, (cdb[8] << 8) | cdb[9]);
    } else if (opcode_has_service_action(op)) {
        l->add("opcode=0x%x, sa=0x%x", op, cdb[1] & 0x1f);
    } else {
        l->add("opcode=0x%x", op);
        if (op >= 0xc0) l->add(" (vendor)");
        else if (op >= 0x60 && op <= 0x7d) l->add(" (reserved)");
    }
}

void sense_header_lines(const scsi_device* sdev, scsi_command* cmd, const char* name, const scsi_sense_header* s) {
    with_line([&](log_line& l) {
        add_command_header(&l, cmd, name, cmd != nullptr);
        l.add("Sense Key : ");
        l.add("0x%x ", s->sense_key);
        l.add("%s", s->response_code == 0x71 || s->response_code == 0x73 ? "[deferred] " : "[current] ");
        if (s->response_code >= 0x72) l.add("[descriptor] ");
        print_line(KERN_INFO, sdev, l);
    });
    with_line([&](log_line& l) {
        add_command_header(&l, cmd, name, cmd != nullptr);
        if (s->asc >= 0x80) l.add("<<vendor>>");
        l.add("ASC=0x%x ", s->asc);
        if (s->ascq >= 0x80) l.add("<<vendor>>");
        l.add("ASCQ=0x%x ", s->ascq);
        print_line(KERN_INFO, sdev, l);
    });
}

void sense_lines(const scsi_device* sdev, scsi_command* cmd, const char* name, const u8* sense, int len) {
    scsi_sense_header s;
    if (scsi_normalize_sense(sense, len, &s)) {
        sense_header_lines(sdev, cmd, name, &s);
        return;
    }
    for (int at = 0; at < len; at += 16)
        with_line([&](log_line& l) {
            add_command_header(&l, cmd, name, cmd != nullptr);
            for (int k = at; k < len && k < at + 16; k++) l.add("%02x ", sense[k]);
            print_line(KERN_INFO, sdev, l);
        });
}
}  // namespace

void scsi_sense_header_print(const scsi_device* sdev, const char* name, const scsi_sense_header* s) {
    sense_header_lines(sdev, nullptr, name, s);
}

void __scsi_print_sense(const scsi_device* sdev, const char* name, const u8* sense, int len) {
    sense_lines(sdev, nullptr, name, sense, len);
}

void scsi_command_sense_print(scsi_command* cmd) {
    sense_lines(cmd->device, cmd, nullptr, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
}

void scsi_command_print(scsi_command* cmd) {
    const u8* cdb = cmd->cmnd;
    with_line([&](log_line& l) {
        add_command_header(&l, cmd, nullptr, true);
        l.add("CDB: ");
        add_opcode(&l, cdb);
        if (cmd->cmd_len <= 16)
            for (unsigned k = 0; k < cmd->cmd_len; k++) l.add(k ? " %02x" : " %02x", cdb[k]);
        print_line(KERN_INFO, cmd->device, l);
    });
    if (cmd->cmd_len <= 16) return;
    for (unsigned at = 0; at < cmd->cmd_len; at += 16)
        with_line([&](log_line& l) {
            add_command_header(&l, cmd, nullptr, true);
            l.add("CDB[%02x]: ", at);
            for (unsigned k = at; k < cmd->cmd_len && k < at + 16; k++) l.add("%02x ", cdb[k]);
            print_line(KERN_INFO, cmd->device, l);
        });
}

void scsi_result_print(scsi_command* cmd, const char* text, int disposition) {
    with_line([&](log_line& l) {
        add_command_header(&l, cmd, nullptr, true);
        if (text) l.add("%s: ", text);
        l.add("UNKNOWN(0x%02x) ", disposition);
        l.add("Result: ");
        l.add("hostbyte=0x%02x ", host_byte(cmd->result));
        l.add("driverbyte=DRIVER_OK ");
        l.add("cmd_age=%lus", (jiffies - cmd->jiffies_at_alloc) / HZ);
        print_line(KERN_INFO, cmd->device, l);
    });
}

// --- sense descriptors and LUNs ----------------------------------------------------------

const u8* scsi_sense_find_descriptor(const u8* sense, int len, int type) {
    if (len < 8 || !sense[7] || (sense[0] != 0x72 && sense[0] != 0x73)) return nullptr;
    int area = min(len - 8, (int)sense[7]);
    const u8* d = sense + 8;
    for (int at = 0; at + 1 < area;) {
        int dlen = d[at + 1] + 2;
        if (at + dlen > area) break;
        if (d[at] == type) return d + at;
        at += dlen;
    }
    return nullptr;
}

// Four 16-bit levels, the first in bytes 0-1 of the 8-byte form and in the
// low bits of the number.
u64 scsi_lun_to_u64(const u8* lun) {
    u64 v = 0;
    for (int level = 0; level < 4; level++) v |= (u64)(lun[2 * level] << 8 | lun[2 * level + 1]) << (16 * level);
    return v;
}

void scsi_u64_to_lun(u64 v, u8* lun) {
    for (int level = 0; level < 4; level++) {
        lun[2 * level] = (u8)(v >> (16 * level + 8));
        lun[2 * level + 1] = (u8)(v >> (16 * level));
    }
}

// --- /proc/scsi ------------------------------------------------------------------------------

static proc_dir_entry* proc_scsi;

static void print_field(seq_file* m, const u8* p, int n) {
    for (int i = 0; i < n; ++i) seq_putc(m, p[i] >= 0x20 ? (char)p[i] : ' ');
}

struct scsi_proc_walk {
    seq_file* m;
    bool first;
};

static int proc_print_sdev(device* dev, const void* data) {
    auto* w = (scsi_proc_walk*)const_cast<void*>(data);
    if (w->first) {
        seq_puts(w->m, "Attached devices:\n");
        w->first = false;
    }
    if (!scsi_is_sdev_device(dev)) return 0;
    scsi_device* sdev = to_scsi_device(dev);
    seq_file* m = w->m;
    seq_printf(m, "Host: scsi%u Channel: %02u Id: %02u Lun: %02llu\n  Vendor: ", sdev->host->host_no, sdev->channel,
               sdev->id, (unsigned long long)sdev->lun);
    static const u8 blank[16] = {};
    const u8* inq = sdev->inquiry;
    print_field(m, inq ? inq + 8 : blank, 8);
    seq_puts(m, " Model: ");
    print_field(m, inq ? inq + 16 : blank, 16);
    seq_puts(m, " Rev: ");
    print_field(m, inq ? inq + 32 : blank, 4);
    seq_puts(m, "\n");
    seq_printf(m, "  Type:   %s ", scsi_device_type_name((unsigned)sdev->type));
    seq_printf(m, "               ANSI  SCSI revision: %02x", sdev->scsi_level - (sdev->scsi_level > 1));
    if (sdev->scsi_level == 2)
        seq_puts(m, " CCS\n");
    else
        seq_puts(m, "\n");
    return 0;
}

static int proc_scsi_show(seq_file* m, void*) {
    scsi_proc_walk w{m, true};
    bus_find_device(&scsi_bus, nullptr, &w, proc_print_sdev);  // walks them all
    return 0;
}

static int proc_host_show(seq_file* m, void*) {
    auto* host = (scsi_host*)m->sf_private;
    if (host->hostt->show_info) return host->hostt->show_info(m, host);
    return 0;
}

// One directory per template with a show-info operation, made by its
// first host and removed with its last.
struct scsi_proc_hostdir {
    list_head link;
    const scsi_host_tmpl* tmpl;
    proc_dir_entry* dir;
    u32 refs;
};
static LIST_HEAD(hostdirs);
static DEFINE_MUTEX(hostdirs_mutex);

static scsi_proc_hostdir* hostdir_of(const scsi_host_tmpl* t) {
    scsi_proc_hostdir* d;
    list_for_each_entry(d, &hostdirs, link)
        if (d->tmpl == t) return d;
    return nullptr;
}

int scsi_proc_hostdir_add(const scsi_host_tmpl* t) {
    if (!t->show_info) return 0;
    mutex_guard g(&hostdirs_mutex);
    scsi_proc_hostdir* d = hostdir_of(t);
    if (!d) {
        d = (scsi_proc_hostdir*)kzalloc(sizeof(*d), GFP_KERNEL);
        if (!d) return -ENOMEM;
        d->tmpl = t;
    }
    if (d->refs++ == 0) {
        d->dir = proc_mkdir(t->proc_name, proc_scsi);
        if (!d->dir) {
            printk(KERN_ERR "%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", t->proc_name);
            kfree(d);
            return -ENOMEM;
        }
        list_add_tail(&d->link, &hostdirs);
    }
    return 0;
}

void scsi_proc_hostdir_remove(const scsi_host_tmpl* t) {
    if (!t->show_info) return;
    mutex_guard g(&hostdirs_mutex);
    scsi_proc_hostdir* d = hostdir_of(t);
    if (!d || --d->refs) return;
    remove_proc_entry(t->proc_name, proc_scsi);
    list_del(&d->link);
    kfree(d);
}

static long proc_host_write(file* f, user_ptr<const char> ubuf, size_t len, s64*) {
    auto* host = (scsi_host*)((seq_file*)f->private_data)->sf_private;
    if (len > 3072) return -EOVERFLOW;
    if (!host->hostt->write_info) return -EINVAL;
    char* text;
    long err = scsi_proc_text_from_user(ubuf, len, &text);
    if (err) return err;
    err = host->hostt->write_info(host, text, (int)len);
    free_page((unsigned long)text);
    return err;
}

static int proc_host_open(inode* i, file* f) {
    return single_open_size(f, proc_host_show, pde_data(i), 16384);
}

static const proc_entry_ops proc_host_ops = {
    .proc_open = proc_host_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_host_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

void scsi_proc_host_add(scsi_host* host) {
    const scsi_host_tmpl* t = host->hostt;
    if (!t->show_info) return;
    mutex_guard g(&hostdirs_mutex);
    scsi_proc_hostdir* d = hostdir_of(t);
    if (!d) {
        dev_err(&host->shost_gendev, "%s: Failed to register host (%s failed)\n", "scsi_proc_host_add",
                "scsi_proc_hostdir_add()");
        return;
    }
    char name[16];
    snprintf(name, sizeof name, "%u", host->host_no);
    if (!proc_create_data(name, 0644, d->dir, &proc_host_ops, host))
        dev_err(&host->shost_gendev, "%s: Failed to register host (%s failed)\n", "scsi_proc_host_add",
                "proc_create_data()");
}

void scsi_proc_host_remove(scsi_host* host) {
    const scsi_host_tmpl* t = host->hostt;
    if (!t->show_info) return;
    mutex_guard g(&hostdirs_mutex);
    scsi_proc_hostdir* d = hostdir_of(t);
    if (!d) return;
    char name[16];
    snprintf(name, sizeof name, "%u", host->host_no);
    remove_proc_entry(name, d->dir);
}

// "scsi add-single-device H C I L" and "scsi remove-single-device H C I L".
static long proc_scsi_write(file*, user_ptr<const char> ubuf, size_t len, s64*) {
    char* text;
    long err = scsi_proc_text_from_user(ubuf, len, &text);
    if (err) return err;
    unsigned long long n[4] = {};
    bool add = !strncmp(text, "scsi add-single-device", 22);
    bool remove = !add && !strncmp(text, "scsi remove-single-device", 25);
    if (!add && !remove) {
        free_page((unsigned long)text);
        return -EINVAL;
    }
    char* p = text + (add ? 23 : 26);
    char* end_of_text = text + strlen(text);
    for (auto& v : n) {
        if (p >= end_of_text) break;
        char* end;
        v = simple_strtoul(p, &end, 0);
        p = end + 1;
    }
    free_page((unsigned long)text);
    scsi_host* host = scsi_host_find((unsigned)n[0]);
    if (!host) return -ENXIO;
    if (add) {
        // No transport class here offers a scan of its own.
        err = scsi_scan_selected(host, (unsigned)n[1], (unsigned)n[2], n[3], 1);
    } else {
        scsi_device* sdev = scsi_device_lookup_in_host(host, (unsigned)n[1], (unsigned)n[2], n[3]);
        if (sdev) {
            scsi_device_remove(sdev);
            scsi_device_put(sdev);
        } else {
            err = -ENXIO;
        }
    }
    scsi_host_drop_ref(host);
    return err ? err : (long)len;
}

static int proc_scsi_open(inode*, file* f) { return single_open(f, proc_scsi_show, nullptr); }

static const proc_entry_ops proc_scsi_ops = {
    .proc_open = proc_scsi_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_scsi_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

int scsi_proc_init() {
    proc_scsi = proc_mkdir("scsi", nullptr);
    if (!proc_scsi) return -ENOMEM;
    int err = scsi_devinfo_init();
    if (err) return err;
    if (!register_sysctl_sz("dev/scsi", scsi_sysctl_table, ARRAY_SIZE(scsi_sysctl_table))) return -ENOMEM;
    if (!proc_create("scsi/scsi", 0, nullptr, &proc_scsi_ops)) {
        remove_proc_entry("scsi", nullptr);
        return -ENOMEM;
    }
    return 0;
}
