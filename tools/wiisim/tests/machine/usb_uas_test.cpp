// USB Attached SCSI on the mass-storage device at the packet level: the
// alternate setting with its pipe-usage descriptors, tagged command IUs,
// Read Ready and Write Ready IUs without streams, Sense and Response IUs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "devices/usb_uas.h"

namespace wiisim {
namespace {

// Plays a host that talks to the disk over the four UAS pipes, and checks the information units
// byte by byte. Apart from the descriptor test, each test writes an image, builds a device over it
// and calls start(), because the pipes belong to alternate setting 1. command() only queues a
// tagged command; the answers are fetched afterwards with status(), in the order the device gives
// them. For a command with data, a ready IU with its tag comes first, then the data on its own
// pipe, then the closing Sense IU. The toggles in Host are kept per endpoint across all these
// calls.
std::string make_image(const char* tag, size_t blocks = 64) {
    std::string path = ::testing::TempDir() + "usb_uas_" + tag + "_" + std::to_string(getpid()) + ".img";
    std::ofstream f(path, std::ios::binary);
    for (size_t b = 0; b < blocks; ++b) {
        std::vector<char> s(512, char(b));
        f.write(s.data(), 512);
    }
    return path;
}

// Options of the disk at full speed with its UAS setting and one fault.
StorageOptions full_speed_with_fault(const char* fault) {
    StorageOptions o;
    o.uas = UasMode::Full;
    StorageFault f;
    EXPECT_TRUE(parse_storage_fault(fault, f)) << fault;
    o.faults.push_back(f);
    return o;
}

// The pipe ids of the pipe-usage descriptors of each endpoint of alternate
// setting 1, by endpoint address.
std::map<uint8_t, uint8_t> pipe_usage(const std::vector<uint8_t>& cfg) {
    std::map<uint8_t, uint8_t> pipes;
    bool alt1 = false;
    uint8_t ep = 0;
    // Each descriptor starts with its own length and type. A length of zero ends the walk, since
    // the index would not move on from it.
    for (size_t i = 0; i + 1 < cfg.size() && cfg[i]; i += cfg[i]) {
        // Class 8, subclass 6 and protocol 0x62 are mass storage, SCSI and UAS. Any other
        // interface descriptor clears the flag again, so the endpoints of the bulk-only setting
        // are left out.
        if (cfg[i + 1] == 4) alt1 = cfg[i + 3] == 1 && cfg[i + 5] == 8 && cfg[i + 6] == 6 && cfg[i + 7] == 0x62;
        // The endpoint is entered with 0 first, so one without a pipe-usage descriptor shows up as
        // 0 and is not missing from the map.
        if (alt1 && cfg[i + 1] == 5) ep = cfg[i + 2], pipes[ep] = 0;
        if (alt1 && cfg[i + 1] == 0x24) pipes[ep] = cfg[i + 2];
    }
    return pipes;
}

struct Host {
    UsbUasDevice& d;
    // An endpoint used for the first time gets false from the map, which is DATA0.
    std::map<uint8_t, bool> toggles;

    // Handles only requests without a data stage: the IN packet is the status stage.
    UsbResult control(std::vector<uint8_t> setup) {
        UsbResult r = d.setup(setup.data());
        if (r != UsbResult::Ack) return r;
        std::vector<uint8_t> data;
        bool t;
        return d.in(0, data, 64, t);
    }
    // The order matters: the device needs an address before its configuration, and a configuration
    // before an alternate setting can be selected. A failed ASSERT ends only this function, not
    // the test.
    void start() {
        ASSERT_EQ(control({0x00, 0x05, 1, 0, 0, 0, 0, 0}), UsbResult::Ack);
        ASSERT_EQ(control({0x00, 0x09, 1, 0, 0, 0, 0, 0}), UsbResult::Ack);
        ASSERT_EQ(control({0x01, 0x0b, 1, 0, 0, 0, 0, 0}), UsbResult::Ack);  // alternate setting 1
        ASSERT_TRUE(d.uas_active());
    }
    UsbResult out(uint8_t ep, const std::vector<uint8_t>& p) {
        UsbResult r = d.out(ep, p.data(), p.size(), toggles[ep]);
        if (r == UsbResult::Ack) toggles[ep] = !toggles[ep];
        return r;
    }
    UsbResult in(uint8_t ep, std::vector<uint8_t>& p, size_t max = 512) {
        bool t;
        // The device takes the bare endpoint number, while the map is keyed by the full address
        // with its direction bit.
        UsbResult r = d.in(ep & 0x0f, p, max, t);
        if (r == UsbResult::Ack) {
            EXPECT_EQ(t, toggles[ep]);
            toggles[ep] = !toggles[ep];
        }
        return r;
    }
    // Fills a 32-byte command IU: the tag big-endian in bytes 2 and 3, the unit number in byte 9
    // and the CDB from byte 16, which leaves room for 16 bytes. No status is read here, so several
    // commands can wait at once.
    void command(uint16_t tag, std::vector<uint8_t> cdb, uint8_t lun = 0) {
        std::vector<uint8_t> iu(32, 0);
        iu[0] = 1;
        iu[2] = uint8_t(tag >> 8);
        iu[3] = uint8_t(tag);
        iu[9] = lun;
        std::copy(cdb.begin(), cdb.end(), iu.begin() + 16);
        ASSERT_EQ(out(UsbUasDevice::kCommandPipe, iu), UsbResult::Ack);
    }
    std::vector<uint8_t> status() {
        std::vector<uint8_t> iu;
        EXPECT_EQ(in(UsbUasDevice::kStatusPipe, iu), UsbResult::Ack);
        return iu;
    }
    // Data-in packets until a short one.
    std::vector<uint8_t> data_in(size_t maxp = 64) {
        std::vector<uint8_t> all, p;
        do {
            // Data that fills its last packet needs one more in(); an empty packet or an answer
            // other than Ack then ends the loop.
            if (in(UsbUasDevice::kDataInPipe, p) != UsbResult::Ack) break;
            all.insert(all.end(), p.begin(), p.end());
        } while (p.size() == maxp);
        return all;
    }
};

std::vector<uint8_t> ready(uint8_t id, uint16_t tag) { return {id, 0, uint8_t(tag >> 8), uint8_t(tag)}; }

TEST(UsbUasTest, AlternateSettingNamesItsFourPipes) {
    std::string img = make_image("desc");
    for (UasMode mode : {UasMode::Full, UasMode::High, UasMode::NoPipeUsage, UasMode::Hiksemi}) {
        StorageOptions o;
        o.uas = mode;
        UsbUasDevice d(img, o);
        EXPECT_EQ(d.speed(), mode == UasMode::High ? UsbSpeed::High : UsbSpeed::Full);
        std::map<uint8_t, uint8_t> want = {{UsbUasDevice::kCommandPipe, 1}, {UsbUasDevice::kStatusPipe, 2},
                                           {UsbUasDevice::kDataInPipe, 3}, {UsbUasDevice::kDataOutPipe, 4}};
        // In this mode only the data-out endpoint lacks its descriptor, and pipe_usage() reports
        // that as 0.
        if (mode == UasMode::NoPipeUsage) want[UsbUasDevice::kDataOutPipe] = 0;
        EXPECT_EQ(pipe_usage(d.definition().config_descriptor(0)), want);
        bool hiksemi = mode == UasMode::Hiksemi;
        EXPECT_EQ(d.definition().vendor, hiksemi ? 0x0bda : 0x1209);
        // Comparing with the flag checks both directions: the two strings appear together in this
        // mode and not in the others.
        EXPECT_EQ(d.definition().manufacturer == "HIKSEMI" && d.definition().product_name == "MD202", hiksemi);
    }
    unlink(img.c_str());
}

TEST(UsbUasTest, TaggedCommandsRunInTurnWithReadyIus) {
    std::string img = make_image("tagged");
    StorageOptions o;
    o.uas = UasMode::Full;
    UsbUasDevice d(img, o);
    Host h{d, {}};
    h.start();
    std::vector<uint8_t> nothing;
    EXPECT_EQ(h.in(UsbUasDevice::kStatusPipe, nothing), UsbResult::Nak);
    h.command(1, {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0});  // READ(10) block 5
    h.command(2, {0x00, 0, 0, 0, 0, 0});              // TEST UNIT READY
    h.command(3, {0x2a, 0, 0, 0, 0, 9, 0, 0, 1, 0});  // WRITE(10) block 9
    // All three commands were accepted before any status was read, so the device really holds a
    // queue.
    EXPECT_EQ(d.most_commands_queued(), 3u);
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kReadReadyIu, 1));
    std::vector<uint8_t> block = h.data_in();
    ASSERT_EQ(block.size(), 512u);
    EXPECT_EQ(block, std::vector<uint8_t>(512, 5));
    // A Sense IU without sense data is 16 bytes long. The tag's low byte is byte 3 and the SCSI
    // status is byte 6, so changing byte 3 gives the expected answer for the next tag.
    std::vector<uint8_t> good = {3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(h.status(), good);
    good[3] = 2;
    // TEST UNIT READY moves no data, so no ready IU comes before its status.
    EXPECT_EQ(h.status(), good);
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kWriteReadyIu, 3));
    // A full-speed packet has 64 bytes, so eight of them make up the 512-byte block.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(h.out(UsbUasDevice::kDataOutPipe, std::vector<uint8_t>(64, 0xa5)), UsbResult::Ack);
    good[3] = 3;
    EXPECT_EQ(h.status(), good);
    std::ifstream f(img, std::ios::binary);
    std::vector<char> back(512);
    f.seekg(9 * 512);
    f.read(back.data(), 512);
    EXPECT_EQ(back, std::vector<char>(512, char(0xa5)));
    EXPECT_EQ(d.uas_commands(), 3u);
    unlink(img.c_str());
}

TEST(UsbUasTest, FailuresCarrySenseAndResponses) {
    std::string img = make_image("fail");
    StorageOptions o;
    o.uas = UasMode::Full;
    UsbUasDevice d(img, o);
    Host h{d, {}};
    h.start();
    // Beyond the end: CHECK CONDITION with ILLEGAL REQUEST / 0x21 in the IU.
    h.command(7, {0x28, 0, 0, 0, 0, 64, 0, 0, 1, 0});
    std::vector<uint8_t> iu = h.status();
    // A 16-byte header and 18 bytes of sense data. Bytes 14 and 15 hold the sense length, and the
    // sense data starts at byte 16, hence the offsets below. No ready IU came first, because the
    // read failed before any data.
    ASSERT_EQ(iu.size(), 16u + 18u);
    EXPECT_EQ(iu[0], UsbUasDevice::kSenseIu);
    EXPECT_EQ(iu[3], 7);
    EXPECT_EQ(iu[6], 2);
    EXPECT_EQ(iu[15], 18);
    EXPECT_EQ(iu[16 + 2], 5);
    EXPECT_EQ(iu[16 + 12], 0x21);
    // A tag that is still in use.
    h.command(8, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0});
    h.command(8, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kReadReadyIu, 8));
    // Only the second use of tag 8 is rejected, with response code 0x0a for an overlapped tag. The
    // first command carries on, and its data and Sense IU follow.
    EXPECT_EQ(h.status(), (std::vector<uint8_t>{UsbUasDevice::kResponseIu, 0, 0, 8, 0, 0, 0, 0x0a}));
    EXPECT_EQ(h.data_in().size(), 512u);
    EXPECT_EQ(h.status()[0], UsbUasDevice::kSenseIu);
    // A logical unit that is not there answers INQUIRY with type 0x7f.
    h.command(9, {0x12, 0, 0, 0, 36, 0}, 1);
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kReadReadyIu, 9));
    std::vector<uint8_t> inq = h.data_in();
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(inq[0], 0x7f);
    EXPECT_EQ(h.status()[6], 0);
    // A whole packet shorter than asked for ends with an empty packet.
    h.command(10, {0x12, 1, 0xb0, 0, 255, 0});
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kReadReadyIu, 10));
    EXPECT_EQ(h.data_in().size(), 64u);
    EXPECT_EQ(h.status()[3], 10);
    unlink(img.c_str());
}

TEST(UsbUasTest, StrayStatusOfTagZeroComesBeforeTheRead) {
    std::string img = make_image("stray");
    UsbUasDevice d(img, full_speed_with_fault("uas-stray-status@4"));
    Host h{d, {}};
    h.start();
    const std::vector<uint8_t> read4 = {0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0};  // READ(10) block 4
    // The normal course of the read with tag 2. It is checked once after the stray IU and once
    // without it, so the fault must add an IU and change nothing else.
    auto own_ius = [&] {
        EXPECT_EQ(h.status(), ready(UsbUasDevice::kReadReadyIu, 2));
        EXPECT_EQ(h.data_in().size(), 512u);
        EXPECT_EQ(h.status()[6], 0);
    };
    h.command(2, read4);
    std::vector<uint8_t> stray = h.status();
    // Tag 0 belongs to no command sent here, and the IU looks like a good status. It arrives ahead
    // of the ready IU of the read.
    EXPECT_EQ(stray, std::vector<uint8_t>({UsbUasDevice::kSenseIu, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    own_ius();
    // Once only.
    h.command(2, read4);
    own_ius();
    unlink(img.c_str());
}

TEST(UsbUasTest, SenseLengthFaultNamesMoreThanItCarries) {
    std::string img = make_image("senselen");
    UsbUasDevice d(img, full_speed_with_fault("uas-sense-length@4"));
    Host h{d, {}};
    h.start();
    for (int round = 0; round < 2; ++round) {
        // The range starts one block before the faulty one, so the fault must be found inside a
        // longer read.
        h.command(1, {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0});  // READ(10) blocks 3-4
        if (round == 0) {
            std::vector<uint8_t> iu = h.status();
            ASSERT_EQ(iu.size(), 16u + 18u);
            EXPECT_EQ(iu[6], 2);
            // The length field claims 24 bytes although only 18 follow the header, as the size
            // check above shows.
            EXPECT_EQ(iu[15], 24);
            EXPECT_EQ(iu[16 + 2], 3);  // MEDIUM ERROR
        } else {
            // Once only: the read works again.
            EXPECT_EQ(h.status(), ready(UsbUasDevice::kReadReadyIu, 1));
            EXPECT_EQ(h.data_in().size(), 1024u);
            EXPECT_EQ(h.status()[6], 0);
        }
    }
    unlink(img.c_str());
}

TEST(UsbUasTest, ReservationConflictIsItsOwnStatus) {
    std::string img = make_image("pr");
    StorageOptions o;
    o.uas = UasMode::Full;
    ASSERT_TRUE(parse_storage_reservations("1234@1", o));
    UsbUasDevice d(img, o);
    Host h{d, {}};
    h.start();
    // A write under another initiator's write-exclusive reservation.
    h.command(1, {0x2a, 0, 0, 0, 0, 9, 0, 0, 1, 0});
    std::vector<uint8_t> iu = h.status();
    // No sense data comes with it: 0x18 is RESERVATION CONFLICT itself, which the bulk-only status
    // block can report only as a failed command.
    ASSERT_EQ(iu.size(), 16u);
    EXPECT_EQ(iu[6], 0x18);
    // PERSISTENT RESERVE OUT takes its parameter list through a write-ready IU.
    h.command(2, {0x5f, 0x00, 0, 0, 0, 0, 0, 0, 24, 0});
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kWriteReadyIu, 2));
    std::vector<uint8_t> params(24, 0);
    // Bytes 0 to 7 stay zero because this host has no registered key yet; bytes 8 to 15 hold the
    // new one.
    params[15] = 0x42;  // service-action key 0x42
    ASSERT_EQ(h.out(UsbUasDevice::kDataOutPipe, params), UsbResult::Ack);
    iu = h.status();
    EXPECT_EQ(iu[6], 0);
    // Reserving over the holder conflicts.
    h.command(3, {0x5f, 0x01, 1, 0, 0, 0, 0, 0, 24, 0});
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kWriteReadyIu, 3));
    // Now registered, the host has to show its key in bytes 0 to 7, and reserving uses no second
    // key.
    params[7] = 0x42;
    params[15] = 0;
    ASSERT_EQ(h.out(UsbUasDevice::kDataOutPipe, params), UsbResult::Ack);
    EXPECT_EQ(h.status()[6], 0x18);
    // READ KEYS: both registrations.
    h.command(4, {0x5e, 0x00, 0, 0, 0, 0, 0, 0, 64, 0});
    EXPECT_EQ(h.status(), ready(UsbUasDevice::kReadReadyIu, 4));
    std::vector<uint8_t> keys = h.data_in();
    // An eight-byte header and two keys of eight bytes, so the length in byte 7 is 16. The keys
    // are big-endian: 0x1234 in bytes 8 to 15 has its 0x12 in byte 14, and 0x42 ends the second
    // key in byte 23.
    ASSERT_EQ(keys.size(), 24u);
    EXPECT_EQ(keys[7], 16);
    EXPECT_EQ(keys[14], 0x12);
    EXPECT_EQ(keys[23], 0x42);
    unlink(img.c_str());
}

}  // namespace
}  // namespace wiisim
