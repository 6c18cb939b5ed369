// What a SCSI disk's revalidation makes of protection information, the
// Control mode page, permanent streams and the Block Limits page's atomic
// fields, on a software host that answers as a small disk (the USB hosts
// carry no protection and skip I/O hints).
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/string.h>

#include "scsi_ktest_finish.h"
#include "scsi_priv.h"
#include "sd.h"

namespace {

constexpr u32 kBlocks = 4096;

// What the disk says about itself.
struct disk_script {
    u8 p_type;         // READ CAPACITY(16) byte 12: P_TYPE << 1 | PROT_EN
    bool ato;          // the Control mode page's ATO bit
    bool control_page; // whether MODE SENSE answers the Control page at all
    u8 stream_descriptors, permanent_streams;
    bool rscs;
    u32 max_atomic, atomic_alignment, atomic_granularity;
    // The Caching page (absent, or its byte 2) and the mode header's
    // device-specific byte.
    bool no_caching_page;
    u8 caching_byte2, device_specific;
    // Device bits a low-level driver would set.
    bool wce_default_on, six_byte_rw;
    u8 rc16_byte14;          // LBPME 0x80, LBPRZ 0x40
    bool rotation_rate_1;    // the Block Device Characteristics page says "non-rotating"
    bool provisioning_page;  // the Logical Block Provisioning page, byte 5 below
    u8 provisioning_byte5;
};
disk_script disk;

// The last read of data as the disk saw it: its CDB and what the host was
// told to check.
struct {
    u8 cdb[SCSI_MAX_CDB];
    u8 prot_op, prot_type;
} last_read;

void put_be32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

void reply(scsi_command* cmd, const u8* data, size_t len) {
    size_t n = cmd->sdb.sgl ? sg_copy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, data, min<size_t>(len, cmd->sdb.length))
                            : 0;
    scsi_set_resid(cmd, cmd->sdb.length - (unsigned)n);
}

void refuse(scsi_command* cmd) {
    scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x24, 0);
    cmd->result = SAM_STAT_CHECK_CONDITION;
}

void vpd_page(scsi_command* cmd, u8 page) {
    static u8 b[64];
    memset(b, 0, sizeof b);
    b[1] = page;
    switch (page) {
    case 0x00: {
        static const u8 pages[] = {0x00, 0xb0, 0xb1, 0xb2, 0xb7};
        u8 n = 0;
        for (u8 p : pages)
            if (p != 0xb2 || disk.provisioning_page) b[4 + n++] = p;
        b[3] = n;
        return reply(cmd, b, 4u + n);
    }
    case 0xb1:
        b[3] = 0x3c;
        b[5] = disk.rotation_rate_1;
        return reply(cmd, b, 64);
    case 0xb2:
        if (!disk.provisioning_page) return refuse(cmd);
        b[3] = 4;
        b[5] = disk.provisioning_byte5;
        return reply(cmd, b, 8);
    case 0xb0:
        b[3] = 0x3c;
        put_be32(b + 44, disk.max_atomic);
        put_be32(b + 48, disk.atomic_alignment);
        put_be32(b + 52, disk.atomic_granularity);
        return reply(cmd, b, 64);
    case 0xb7:
        b[3] = 4;
        b[5] = disk.rscs;
        return reply(cmd, b, 8);
    default: return refuse(cmd);
    }
}

// MODE SENSE (6) or (10) of one page after its header, with no block descriptors.
void mode_sense(scsi_command* cmd) {
    bool ten = cmd->cmnd[0] == MODE_SENSE_10;
    u8 page = cmd->cmnd[2] & 0x3f, sub = cmd->cmnd[3];
    static u8 b[256];
    memset(b, 0, sizeof b);
    unsigned hdr = ten ? 8 : 4, len;
    u8* p = b + hdr;
    if (page == 0x3f && !sub && disk.no_caching_page) {
        len = 0;  // the header alone
    } else if ((page == 0x08 || page == 0x3f) && !sub && !disk.no_caching_page) {
        p[0] = 0x08;
        p[1] = 0x12;
        p[2] = disk.caching_byte2;
        len = 20;
    } else if (page == 0x0a && !sub && disk.control_page) {
        p[0] = 0x0a;
        p[1] = 0x0a;
        p[5] = disk.ato ? 0x80 : 0;
        len = 12;
    } else if (page == 0x0a && sub == 0x05) {
        // I/O advice hints: 16 bytes of page header, then the descriptors.
        len = 16 + 16u * disk.stream_descriptors;
        p[0] = 0x40 | 0x0a;
        p[1] = 0x05;
        p[2] = (u8)((len - 4) >> 8);
        p[3] = (u8)(len - 4);
        for (unsigned i = 0; i < disk.stream_descriptors; ++i) p[16 + 16 * i] = 0x04;  // streams enabled
    } else {
        return refuse(cmd);
    }
    unsigned total = hdr + len;
    if (ten) {
        b[0] = (u8)((total - 2) >> 8);
        b[1] = (u8)(total - 2);
        b[3] = disk.device_specific;
    } else {
        b[0] = (u8)(total - 1);
        b[2] = disk.device_specific;
    }
    reply(cmd, b, total);
}

int disk_queuecommand(scsi_host*, scsi_command* cmd) {
    const u8* cdb = cmd->cmnd;
    cmd->result = 0;
    scsi_set_resid(cmd, 0);
    switch (cdb[0]) {
    case INQUIRY:
        if (cdb[1] & 1) {
            vpd_page(cmd, cdb[2]);
        } else {
            u8 inq[36] = {TYPE_DISK, 0, 0x06, 0x02, 31, 0x01};  // SPC-4, PROTECT
            memcpy(inq + 8, "Orvex   Feature disk    0001", 28);
            reply(cmd, inq, sizeof inq);
        }
        break;
    case SERVICE_ACTION_IN_16: {
        u8 b[32] = {};
        if ((cdb[1] & 0x1f) == SAI_READ_CAPACITY_16) {
            put_be32(b + 4, kBlocks - 1);
            put_be32(b + 8, 512);
            b[12] = disk.p_type;
            b[14] = disk.rc16_byte14;
            reply(cmd, b, sizeof b);
        } else if ((cdb[1] & 0x1f) == SAI_GET_STREAM_STATUS) {
            unsigned id = (unsigned)cdb[4] << 8 | cdb[5];
            put_be32(b, 8);
            b[8] = id < disk.permanent_streams ? 0x80 : 0;
            b[11] = (u8)id;
            reply(cmd, b, 16);
        } else {
            refuse(cmd);
        }
        break;
    }
    case READ_CAPACITY: {
        u8 b[8] = {};
        put_be32(b, kBlocks - 1);
        put_be32(b + 4, 512);
        reply(cmd, b, sizeof b);
        break;
    }
    case MODE_SENSE:
    case MODE_SENSE_10: mode_sense(cmd); break;
    case VARIABLE_LENGTH_CMD:
        if (cdb[9] != 0x09) {  // reads only
            refuse(cmd);
            break;
        }
        [[fallthrough]];
    case READ_6:
    case READ_10: {
        memcpy(last_read.cdb, cdb, SCSI_MAX_CDB);
        last_read.prot_op = cmd->prot_op;
        last_read.prot_type = cmd->prot_type;
        static u8 zeros[512];
        for (unsigned done = 0; done < cmd->sdb.length; done += 512)
            sg_pcopy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, zeros, 512, done);
        break;
    }
    case TEST_UNIT_READY:
    case SYNCHRONIZE_CACHE:
    case START_STOP:
    case ALLOW_MEDIUM_REMOVAL: break;
    default: refuse(cmd); break;
    }
    return ktest_finish_later(cmd);
}

int disk_configure(scsi_device* sdev, queue_limits_record*) {
    if (disk.wce_default_on) sdev->wce_default_on = 1;
    if (disk.six_byte_rw) sdev->use_10_for_rw = 0;
    return 0;
}

void parent_release(device*) {}
device parent;

// A host with the disk on LUN 0, its sd disk revalidated: the disk record.
scsi_host* disk_host(unsigned prot_caps, scsi_disk** out) {
    if (!parent.kobj.name) {
        device_initialize(&parent);
        parent.release = parent_release;
        dev_set_name(&parent, "sd-features-ktest");
        if (device_add(&parent)) return nullptr;
    }
    static scsi_host_tmpl t{};
    t.name = "sd-features";
    t.proc_name = "sd-features";
    t.cmd_size = sizeof(ktest_finish_later_rec);
    t.queuecommand = disk_queuecommand;
    t.sdev_configure = disk_configure;
    t.can_queue = 1;
    t.cmd_per_lun = 1;
    t.sg_tablesize = 8;
    t.this_id = -1;
    scsi_host* host = scsi_host_create(&t, 0);
    if (!host) return nullptr;
    host->max_id = 1;
    host->max_lun = 1;
    host->max_cmd_len = 32;
    host->prot_capabilities = prot_caps;
    if (scsi_host_register(host, &parent, nullptr)) {
        scsi_host_drop_ref(host);
        return nullptr;
    }
    scsi_scan_selected(host, 0, 0, 0, SCSI_SCAN_MANUAL);
    *out = nullptr;
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
    if (!sdev) return host;
    for (int i = 0; i < 200; ++i) {  // sd probes in the background
        auto* sdkp = (scsi_disk*)dev_get_drvdata(&sdev->sdev_gendev);
        if (sdkp && !sdkp->first_scan) {
            msleep(20);
            *out = sdkp;
            break;
        }
        msleep(10);
    }
    scsi_device_put(sdev);
    return host;
}

void host_remove(scsi_host* host) {
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}

}  // namespace

// Type 1 on a host that carries it: kept, the application tag owned, two
// permanent streams of three, atomic writes in units of 4 to 16 blocks.
KTEST(sd_features, protection_ato_streams_and_atomic_writes) {
    disk = {.p_type = 0x01, .ato = true, .control_page = true, .stream_descriptors = 3, .permanent_streams = 2,
            .rscs = false, .max_atomic = 16, .atomic_alignment = 4, .atomic_granularity = 4};
    ktest_log_text texts[] = {{"Enabling DIF Type 1 protection", 0}, {"permanent stream count = 2", 0},
                              {"Disabling DIF", 0}};
    ktest_log_watch(texts, 3);
    scsi_disk* sdkp;
    scsi_host* host = disk_host(1u << 0, &sdkp);
    ktest_log_unwatch();
    KT_ASSERT(host);
    KT_ASSERT(sdkp);
    KT_CHECK_EQ(sdkp->protection_type, (u8)1);
    KT_CHECK_EQ(sdkp->ATO, 1u);
    KT_CHECK_EQ(sdkp->permanent_stream_count, (u16)2);
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    KT_CHECK_EQ(texts[2].seen, 0u);
    // The partition scan's read asked the host to check protection.
    KT_CHECK_EQ(last_read.cdb[0], (u8)READ_10);
    KT_CHECK_EQ(last_read.cdb[1] & 0x20, 0x20);
    KT_CHECK_EQ(last_read.prot_op, (u8)SCSI_PROT_READ_PASS);
    KT_CHECK_EQ(last_read.prot_type, (u8)1);
    const queue_limits_record& lim = sdkp->device->request_queue->limits;
    KT_CHECK(lim.features & BLK_FEAT_ATOMIC_WRITES);
    KT_CHECK_EQ(lim.atomic_write_hw_max, 16u * 512);
    KT_CHECK_EQ(lim.atomic_write_hw_unit_min, 4u * 512);
    KT_CHECK_EQ(lim.atomic_write_hw_unit_max, 16u * 512);
    KT_CHECK_EQ(get_capacity(sdkp->disk), (sector_t)kBlocks);
    host_remove(host);
}

// Type 2 on a host without protection: dropped (announced as type 0), no
// Control page so no ATO, no atomic writes with type 2, and RSCS without
// two permanent streams noted.
KTEST(sd_features, protection_the_host_cannot_carry) {
    disk = {.p_type = 0x03, .ato = true, .control_page = false, .stream_descriptors = 2, .permanent_streams = 0,
            .rscs = true, .max_atomic = 16, .atomic_alignment = 0, .atomic_granularity = 0};
    ktest_log_text texts[] = {{"Disabling DIF Type 2 protection", 0},
                              {"Enabling DIF Type 0 protection", 0},
                              {"getting Control mode page failed, assume no ATO", 0},
                              {"Unexpected: RSCS has been set and the permanent stream count is 0", 0}};
    ktest_log_watch(texts, 4);
    scsi_disk* sdkp;
    scsi_host* host = disk_host(0, &sdkp);
    ktest_log_unwatch();
    KT_ASSERT(host);
    KT_ASSERT(sdkp);
    for (const auto& t : texts) KT_CHECK_EQ(t.seen, 1u);
    KT_CHECK_EQ(sdkp->protection_type, (u8)0);
    KT_CHECK_EQ(sdkp->ATO, 0u);
    KT_CHECK(!(sdkp->device->request_queue->limits.features & BLK_FEAT_ATOMIC_WRITES));
    KT_CHECK_EQ(get_capacity(sdkp->disk), (sector_t)kBlocks);
    host_remove(host);
}

// A disk formatted with type 4 is not used: capacity 0. Atomic units that
// the granularity does not divide leave atomic writes off.
KTEST(sd_features, unsupported_protection_type_and_odd_atomic_units) {
    disk = {.p_type = 0x07, .ato = false, .control_page = true, .stream_descriptors = 0, .permanent_streams = 0,
            .rscs = false, .max_atomic = 12, .atomic_alignment = 0, .atomic_granularity = 3};
    scsi_disk* sdkp;
    bool logged = ktest_logs("formatted with unsupported protection type 4. Disabling disk!", [&] {
        scsi_host* host = disk_host(7, &sdkp);
        KT_ASSERT(host);
        KT_ASSERT(sdkp);
        KT_CHECK_EQ(sdkp->capacity, (sector_t)0);
        KT_CHECK_EQ(get_capacity(sdkp->disk), (sector_t)0);
        host_remove(host);
    });
    KT_CHECK(logged);
    disk.p_type = 0;
    scsi_host* host = disk_host(0, &sdkp);
    KT_ASSERT(host);
    KT_ASSERT(sdkp);
    KT_CHECK(!(sdkp->device->request_queue->limits.features & BLK_FEAT_ATOMIC_WRITES));
    host_remove(host);
}

// Type 2 carried by the host: reads of data go out as 32-byte commands
// with the protect field, and atomic writes stay off.
KTEST(sd_features, type_2_reads_are_variable_length_commands) {
    disk = {.p_type = 0x03, .ato = false, .control_page = true, .stream_descriptors = 0, .permanent_streams = 0,
            .rscs = false, .max_atomic = 16, .atomic_alignment = 0, .atomic_granularity = 0};
    memset(&last_read, 0, sizeof last_read);
    scsi_disk* sdkp;
    scsi_host* host = disk_host(1u << 1, &sdkp);
    KT_ASSERT(host);
    KT_ASSERT(sdkp);
    KT_CHECK_EQ(sdkp->protection_type, (u8)2);
    KT_CHECK_EQ(last_read.cdb[0], (u8)VARIABLE_LENGTH_CMD);
    KT_CHECK_EQ(last_read.cdb[7], (u8)0x18);
    KT_CHECK_EQ(last_read.cdb[10] & 0x20, 0x20);
    KT_CHECK_EQ(last_read.prot_type, (u8)2);
    KT_CHECK(!(sdkp->device->request_queue->limits.features & BLK_FEAT_ATOMIC_WRITES));
    host_remove(host);
}

// The caching mode page and the provisioning pages as revalidation reads
// them, one disk per case.
KTEST(sd_features, cache_and_provisioning_cases) {
    struct {
        const char* what;
        disk_script script;
        const char* message;  // logged once, or null
        u8 wce, rcd, dpofua;
        u8 provisioning, zeroing;
        u32 discard_sectors;
        bool rotational;
    } const cases[] = {
        {"no Caching page, write cache on by default",
         {.no_caching_page = true, .wce_default_on = true},
         "Assuming drive cache: write back", 1, 0, 0, SD_LBP_FULL, SD_ZERO_WS, 0, true},
        {"FUA on a disk of 6-byte reads and writes",
         {.caching_byte2 = 0x04, .device_specific = 0x10, .six_byte_rw = true},
         "Uses READ/WRITE(6), disabling FUA", 1, 0, 0, SD_LBP_FULL, SD_ZERO_WS, 0, true},
        {"provisioning without its page: WRITE SAME(16) over the most blocks",
         {.rc16_byte14 = 0x80, .rotation_rate_1 = true},
         nullptr, 0, 0, 0, SD_LBP_WS16, SD_ZERO_WS, 0x7fffff, false},
        {"unmapped blocks read as zero, WRITE SAME(16) with UNMAP",
         {.rc16_byte14 = 0xc0, .provisioning_page = true, .provisioning_byte5 = 0x40},
         nullptr, 0, 0, 0, SD_LBP_WS16, SD_ZERO_WS16_UNMAP, 0x7fffff, true},
    };
    for (const auto& c : cases) {
        pr_info("sd_features ktest: %s\n", c.what);
        disk = c.script;
        ktest_log_text text[] = {{c.message ? c.message : "", 0}};
        if (c.message) ktest_log_watch(text, 1);
        scsi_disk* sdkp;
        scsi_host* host = disk_host(0, &sdkp);
        if (c.message) ktest_log_unwatch();
        KT_ASSERT(host);
        KT_ASSERT(sdkp);
        if (c.message) KT_CHECK_EQ(text[0].seen, 1u);
        KT_CHECK_EQ((unsigned)sdkp->WCE, (unsigned)c.wce);
        KT_CHECK_EQ((unsigned)sdkp->RCD, (unsigned)c.rcd);
        KT_CHECK_EQ((unsigned)sdkp->DPOFUA, (unsigned)c.dpofua);
        KT_CHECK_EQ((unsigned)sdkp->provisioning_mode, (unsigned)c.provisioning);
        KT_CHECK_EQ((unsigned)sdkp->zeroing_mode, (unsigned)c.zeroing);
        const queue_limits_record& lim = sdkp->device->request_queue->limits;
        KT_CHECK_EQ((u32)lim.max_hw_discard_sectors, c.discard_sectors);
        KT_CHECK_EQ((lim.features & BLK_FEAT_ROTATIONAL) != 0, c.rotational);
        host_remove(host);
    }
}
