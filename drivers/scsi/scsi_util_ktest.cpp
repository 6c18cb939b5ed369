// SCSI helpers without a device: disk names and majors, sense decoding and
// its dispositions, the pass-through command filter.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_ioctl.h"
#include "scsi_priv.h"
#include "sd.h"

// Checks SCSI helpers against tables of fixed inputs and expected results, with no disk or host
// behind them. Covered are disk naming and numbering, both sense formats, the fate of a command
// after an error, the pass-through filter, and the mapping of reservation types and statuses. Most
// checks are independent calls. The disposition test is the exception: it builds a bare device,
// target and command and reuses them from case to case, so its later checks depend on what the
// earlier ones left.
KTEST(scsi_util, disk_names_and_numbers) {
    // The indexes sit at the edges of the numbering. There are 26 one-letter and 676 two-letter
    // names, so 25 is the last of the first kind, 701 the last of the second, and 702 starts three
    // letters.
    struct {
        int index;
        const char* name;
        unsigned major, first_minor;
    } const cases[] = {{0, "sda", 8, 0},        {25, "sdz", 65, 144}, {26, "sdaa", 65, 160},
                       {701, "sdzz", 131, 720}, {702, "sdaaa", 131, 736}, {16, "sdq", 65, 0},
                       {256, "sdiw", 8, 256}};
    for (const auto& c : cases) {
        char buf[32];
        KT_CHECK_EQ(sd_disk_name_format("sd", c.index, buf, sizeof buf), 0);
        KT_CHECK(!strcmp(buf, c.name));
        KT_CHECK_EQ(sd_major_of(((unsigned)c.index >> 4) & 0xf), c.major);
        // Bits 4 to 7 of the index pick the major, the low four bits move up to leave 16 minors a
        // disk, and the bits from 8 up stay in place. For 701, or 0x2bd, that is entry 11, major
        // 131, and minor 0xd0 + 0x200 = 720.
        KT_CHECK_EQ((((unsigned)c.index & 0xf) << 4) | ((unsigned)c.index & 0xfff00), c.first_minor);
    }
    // "sdaaa" needs six bytes with its null, one more than there is here.
    char small[5];
    KT_CHECK_EQ(sd_disk_name_format("sd", 702, small, sizeof small), -EINVAL);
    static const unsigned majors[16] = {8, 65, 66, 67, 68, 69, 70, 71, 128, 129, 130, 131, 132, 133, 134, 135};
    for (unsigned i = 0; i < 16; ++i) KT_CHECK_EQ(sd_major_of(i), majors[i]);
}

KTEST(scsi_util, sense_decoding) {
    // Fixed format with a valid information field, and descriptor format.
    u8 fixed[18] = {0xf0, 0, MEDIUM_ERROR, 0, 0, 0, 110, 10, 0, 0, 0, 0, 0x11, 0x00};
    scsi_sense_header s;
    KT_ASSERT(scsi_normalize_sense(fixed, sizeof fixed, &s));
    // The first byte is 0xf0, the code 0x70 with the valid bit on top; the header must hold the
    // code without that bit.
    KT_CHECK_EQ(s.response_code, 0x70);
    KT_CHECK_EQ(s.sense_key, MEDIUM_ERROR);
    KT_CHECK_EQ(s.asc, 0x11);
    u64 info = 0;
    KT_CHECK(scsi_sense_info_field(fixed, sizeof fixed, &info) && info == 110);
    // Only the valid bit changes. The 110 is still in bytes 3 to 6 but must no longer be reported.
    fixed[0] = 0x70;  // not valid
    KT_CHECK(!scsi_sense_info_field(fixed, sizeof fixed, &info));
    // Eight header bytes are followed by 12 more: an information descriptor of type 0 and length
    // 0x0a with its valid bit set, whose last eight bytes hold 0x1234 in big-endian order.
    u8 desc[20] = {0x72, UNIT_ATTENTION, 0x29, 0x00, 0, 0, 0, 12, 0x00, 0x0a, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    KT_ASSERT(scsi_normalize_sense(desc, sizeof desc, &s));
    KT_CHECK_EQ(s.sense_key, UNIT_ATTENTION);
    KT_CHECK_EQ(s.asc, 0x29);
    KT_CHECK(scsi_sense_info_field(desc, sizeof desc, &info) && info == 0x1234);
    // A response code of 0 is no sense data at all, so decoding must refuse it.
    u8 none[18] = {0x00};
    KT_CHECK(!scsi_normalize_sense(none, sizeof none, &s));
}

KTEST(scsi_util, check_sense_dispositions) {
    auto* sdev = (scsi_device*)kzalloc(sizeof(scsi_device), GFP_KERNEL);
    auto* target = (scsi_target*)kzalloc(sizeof(scsi_target), GFP_KERNEL);
    // Command and sense buffer share one allocation, with the buffer right behind the command at
    // cmd + 1, so a single kfree releases both.
    auto* cmd = (scsi_command*)kzalloc(sizeof(scsi_command) + SCSI_SENSE_BUFFERSIZE, GFP_KERNEL);
    KT_ASSERT(sdev && cmd && target);
    sdev->sdev_target = target;
    INIT_WORK(&sdev->event_work, [](work_item*) {});  // no uevents from this bare device
    cmd->device = sdev;
    cmd->sense_buffer = (u8*)(cmd + 1);
    cmd->cmnd[0] = READ_10;
    // SUCCESS here means that the command is finished with and goes back to its issuer, not that
    // it worked. Rows with the same key show the additional code deciding: a medium error with
    // 0x11 is final, with 0x0c it is retried, and an expected unit attention is retried for 0x29
    // but not for 0x28.
    struct {
        u8 key, asc, ascq;
        bool allow_restart, expecting_ua;
        int disposition;
    } const cases[] = {
        {NO_SENSE, 0, 0, false, false, SUCCESS},
        {NOT_READY, 0x04, 0x01, false, false, NEEDS_RETRY},
        {NOT_READY, 0x04, 0x02, true, false, FAILED},
        {UNIT_ATTENTION, 0x29, 0x00, false, true, NEEDS_RETRY},
        {UNIT_ATTENTION, 0x28, 0x00, false, true, SUCCESS},
        {MEDIUM_ERROR, 0x11, 0x00, false, false, SUCCESS},
        {MEDIUM_ERROR, 0x0c, 0x00, false, false, NEEDS_RETRY},
        {ILLEGAL_REQUEST, 0x24, 0x00, false, false, SUCCESS},
        {ABORTED_COMMAND, 0x47, 0x00, false, false, NEEDS_RETRY},
    };
    for (const auto& c : cases) {
        scsi_build_sense_buffer(cmd->sense_buffer, c.key, c.asc, c.ascq);
        sdev->allow_restart = c.allow_restart;
        sdev->expecting_cc_ua = c.expecting_ua;
        // Set afresh for each case, so that none depends on the state an earlier one left behind.
        sdev->sdev_state = SDEV_RUNNING;
        KT_CHECK_EQ(scsi_interpret_sense(cmd), c.disposition);
    }
    // A check condition with the sense decided, a time-out of INQUIRY, a lost device.
    cmd->result = SAM_STAT_CHECK_CONDITION;
    scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x20, 0);
    KT_CHECK_EQ(scsi_decide_command_fate(cmd), SUCCESS);
    // The host byte sits in bits 16 to 23 of the result, hence the shift. The same time-out is
    // then judged twice with only the opcode changed: INQUIRY is finished with, READ_10 fails.
    cmd->result = (u32)DID_TIME_OUT << 16;
    cmd->cmnd[0] = INQUIRY;
    KT_CHECK_EQ(scsi_decide_command_fate(cmd), SUCCESS);
    cmd->cmnd[0] = READ_10;
    KT_CHECK_EQ(scsi_decide_command_fate(cmd), FAILED);
    cmd->result = (u32)DID_NO_CONNECT << 16;
    KT_CHECK_EQ(scsi_decide_command_fate(cmd), SUCCESS);
    // The unit attention of the cases above raised a power-on event.
    KT_CHECK(test_bit(SDEV_EVT_POWER_ON_RESET_OCCURRED, &sdev->pending_events));
    // The event raised above may have queued this work, which lives inside sdev, so it must be
    // over before the memory is freed.
    cancel_work_sync(&sdev->event_work);
    kfree(cmd);
    kfree(target);
    kfree(sdev);
}

KTEST(scsi_util, pass_through_command_filter) {
    // The boot's tests run with every capability: the filter itself is
    // checked from user mode without them (usbdisk_sgio).
    static const u8 read10[10] = {READ_10}, write10[10] = {WRITE_10}, vendor[6] = {0xc0};
    // With every capability held even the 0xc0 opcode passes; no refusal is exercised here.
    KT_CHECK(scsi_cmd_allowed(read10, false));
    KT_CHECK(scsi_cmd_allowed(write10, true));
    KT_CHECK(scsi_cmd_allowed(vendor, false));
}

KTEST(scsi_util, reservation_types_and_statuses) {
    // Block-layer types 1-6 and SCSI types 1-8, both ways; others are 0.
    static const u8 to_scsi[8] = {0, 1, 3, 5, 6, 7, 8, 0};
    for (u32 t = 0; t < 8; ++t) KT_CHECK_EQ(sd_pr_type_to_scsi(t), to_scsi[t]);
    // The reverse of the table above: block type 3 becomes SCSI type 5, and 5 comes back as 3.
    // SCSI types 2 and 4 have no block-layer counterpart and give 0, as do the out-of-range 0 and
    // 9.
    static const u32 from_scsi[10] = {0, 1, 0, 2, 0, 3, 4, 5, 6, 0};
    for (u8 t = 0; t < 10; ++t) KT_CHECK_EQ(sd_pr_type_from_scsi(t), from_scsi[t]);
    scsi_sense_header none{}, bad_field{}, bad_release{}, other{};
    bad_field = {0x70, ILLEGAL_REQUEST, 0x24, 0, 0, 0, 0, 0};
    bad_release = {0x70, ILLEGAL_REQUEST, 0x26, 4, 0, 0, 0, 0};
    other = {0x70, ILLEGAL_REQUEST, 0x20, 0, 0, 0, 0, 0};
    // Negative errors pass through unchanged, and the listed transport failures become path errors
    // in the host byte. An illegal request turns into -EINVAL for code 0x24, or for 0x26 with
    // qualifier 4, while 0x20 stays a check condition. Failures without a mapping of their own,
    // such as DID_ERROR or a busy status, also end as a check condition.
    struct {
        int result;
        const scsi_sense_header* sense;
        int status;
    } const cases[] = {
        {0, &none, 0},
        {-ENOMEM, &none, -ENOMEM},
        {DID_NO_CONNECT << 16, &none, 0x10000},
        {DID_BUS_BUSY << 16, &none, 0xe0000},
        {DID_TRANSPORT_DISRUPTED << 16, &none, 0xe0000},
        {DID_TRANSPORT_MARGINAL << 16, &none, 0xe0000},
        {DID_TRANSPORT_FAILFAST << 16, &none, 0xf0000},
        {SAM_STAT_CHECK_CONDITION, &bad_field, -EINVAL},
        {SAM_STAT_CHECK_CONDITION, &bad_release, -EINVAL},
        {SAM_STAT_CHECK_CONDITION, &other, SAM_STAT_CHECK_CONDITION},
        {SAM_STAT_RESERVATION_CONFLICT, &none, SAM_STAT_RESERVATION_CONFLICT},
        {DID_ERROR << 16, &none, SAM_STAT_CHECK_CONDITION},
        {SAM_STAT_BUSY, &none, SAM_STAT_CHECK_CONDITION},
    };
    for (const auto& c : cases) KT_CHECK_EQ(sd_pr_result_status(c.result, c.sense), c.status);
}
