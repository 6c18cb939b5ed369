// /proc/scsi, SCSI messages with their device prefixes, peripheral type
// names, sense texts and the device-information list.
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "scsi_priv.h"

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

void scsi_print_sense_hdr(const scsi_device* sdev, const char* name, const scsi_sense_header* s) {
    sdev_prefix_printk(KERN_INFO, sdev, name, "Sense Key : 0x%x %s%s\n", s->sense_key,
                       s->response_code == 0x71 || s->response_code == 0x73 ? "[deferred] " : "[current] ",
                       s->response_code >= 0x72 ? "[descriptor] " : "");
    sdev_prefix_printk(KERN_INFO, sdev, name, "%sASC=0x%x %sASCQ=0x%x \n", s->asc >= 0x80 ? "<<vendor>>" : "",
                       s->asc, s->ascq >= 0x80 ? "<<vendor>>" : "", s->ascq);
}

// --- the device-information list --------------------------------------------------------

struct devinfo_entry {
    const char* vendor;
    const char* model;
    u64 flags;
};
// Devices known to need special treatment; none of the console's.
static const devinfo_entry devinfo_table[] = {
    {"", "", 0},
};

u64 scsi_devinfo_lookup(const char* vendor, const char* model) {
    for (const devinfo_entry& e : devinfo_table) {
        if (!e.vendor[0]) continue;
        size_t vl = strlen(e.vendor), ml = strlen(e.model);
        if (!strncmp(vendor, e.vendor, vl) && !strncmp(model, e.model, ml)) return e.flags;
    }
    return 0;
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

// One directory per template name, made by its first host.
struct proc_host_dir {
    const char* name;
    proc_dir_entry* dir;
    int hosts;
};
static proc_host_dir proc_host_dirs[8];

static proc_host_dir* proc_dir_of(const char* name, bool create) {
    for (proc_host_dir& d : proc_host_dirs)
        if (d.name && !strcmp(d.name, name)) return &d;
    if (!create) return nullptr;
    for (proc_host_dir& d : proc_host_dirs) {
        if (d.name) continue;
        d.dir = proc_mkdir(name, proc_scsi);
        if (!d.dir) return nullptr;
        d.name = name;
        return &d;
    }
    return nullptr;
}

void scsi_proc_host_add(scsi_host* host) {
    const scsi_host_tmpl* t = host->hostt;
    if (!t->show_info || !proc_scsi || !t->proc_name) return;
    proc_host_dir* d = proc_dir_of(t->proc_name, true);
    char name[16];
    snprintf(name, sizeof name, "%u", host->host_no);
    if (!d || !proc_create_single_data(name, 0444, d->dir, proc_host_show, host)) {
        pr_err("%s: Failed to register host %d in %s\n", "scsi_proc_host_add", host->host_no, t->proc_name);
        return;
    }
    d->hosts++;
}

void scsi_proc_host_rm(scsi_host* host) {
    const scsi_host_tmpl* t = host->hostt;
    if (!t->show_info || !proc_scsi || !t->proc_name) return;
    proc_host_dir* d = proc_dir_of(t->proc_name, false);
    if (!d) return;
    char name[16];
    snprintf(name, sizeof name, "%u", host->host_no);
    remove_proc_entry(name, d->dir);
    if (--d->hosts == 0) {
        remove_proc_entry(d->name, proc_scsi);
        d->name = nullptr;
        d->dir = nullptr;
    }
}

static int proc_device_info_show(seq_file* m, void*) {
    for (const devinfo_entry& e : devinfo_table)
        if (e.vendor[0]) seq_printf(m, "'%.8s' '%.16s' 0x%llx\n", e.vendor, e.model, (unsigned long long)e.flags);
    return 0;
}

int scsi_proc_init() {
    proc_scsi = proc_mkdir("scsi", nullptr);
    if (!proc_scsi) return -ENOMEM;
    if (!proc_create_single("scsi/scsi", 0444, nullptr, proc_scsi_show)) return -ENOMEM;
    if (!proc_create_single("scsi/device_info", 0444, nullptr, proc_device_info_show)) return -ENOMEM;
    return 0;
}
