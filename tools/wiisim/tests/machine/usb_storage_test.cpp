// The bulk-only mass-storage device at the packet level: command blocks,
// data and status blocks, its SCSI answers over an image file, and the
// faults the host can ask for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devices/usb_storage.h"

namespace wiisim {
namespace {

// Plays a USB host against the emulated bulk-only disk one packet at a time, then checks the
// answers and the image file behind it. A test gets a device over a freshly written image from the
// fixture's dev(), wraps it in a Host and calls configure() before any bulk transfer. Commands
// then go through command(), which runs command block, data and status in one call; tests that
// must look between two packets use out() and in() themselves. Host carries the data toggles and
// the command tag from call to call, so one Host belongs to one device for that device's whole
// life.
constexpr size_t kBlocks = 64;

// Block b is filled with the byte b, so a read shows which block it came from: block 10 is 512
// bytes of 10. The byte would repeat from block 256 on; the images here have 64 or 32 blocks. The
// process id keeps test processes running side by side apart, while the same tag within one
// process truncates and refills the same file. The stream closes on return, so the content is in
// the file before a device opens it.
std::string make_image(const char* tag, size_t blocks = kBlocks) {
    std::string path = ::testing::TempDir() + "usb_storage_" + tag + "_" + std::to_string(getpid()) + ".img";
    std::ofstream f(path, std::ios::binary);
    for (size_t b = 0; b < blocks; ++b) {
        std::vector<char> s(512, char(b));
        f.write(s.data(), 512);
    }
    return path;
}

// Both toggles start at false (DATA0), which matches a device that has just been configured. They
// must follow the device exactly, since a packet with the wrong toggle counts as a repeat in USB.
struct Host {
    UsbStorageDevice& d;
    bool in_toggle = false, out_toggle = false;
    uint32_t tag = 0;

    // Bit 7 of the first setup byte gives the direction. With it set, the reply is read and an
    // empty OUT packet closes the transfer; without it, there is no data stage and an empty IN
    // packet closes it, so requests that send data cannot go through here. The first answer other
    // than Ack is returned at once. The setup vector must hold eight bytes.
    UsbResult control(std::vector<uint8_t> setup, std::vector<uint8_t>* reply = nullptr) {
        UsbResult r = d.setup(setup.data());
        if (r != UsbResult::Ack) return r;
        std::vector<uint8_t> data;
        bool t;
        if (setup[0] & 0x80) {
            // A packet shorter than 64 bytes ends the reply, so the one-byte answer to GET MAX LUN
            // takes a single pass.
            do {
                r = d.in(0, data, 64, t);
                if (reply) reply->insert(reply->end(), data.begin(), data.end());
            } while (r == UsbResult::Ack && data.size() == 64);
            if (r != UsbResult::Ack) return r;
            // The status stage runs against the data direction and uses DATA1, hence the fixed
            // true.
            return d.out(0, nullptr, 0, true);
        }
        return d.in(0, data, 64, t);
    }
    // The address comes first because USB defines SET_CONFIGURATION only for a device that has
    // one. A failed ASSERT leaves only this function: the failure is recorded, but the calling
    // test goes on.
    void configure() {
        ASSERT_EQ(control({0x00, 0x05, 1, 0, 0, 0, 0, 0}), UsbResult::Ack);  // address 1
        ASSERT_EQ(control({0x00, 0x09, 1, 0, 0, 0, 0, 0}), UsbResult::Ack);  // configuration 1
    }
    // The toggle flips only on Ack. After a Nak or a stall the same packet is still due with the
    // same toggle.
    UsbResult out(const std::vector<uint8_t>& p) {
        UsbResult r = d.out(2, p.data(), p.size(), out_toggle);
        if (r == UsbResult::Ack) out_toggle = !out_toggle;
        return r;
    }
    // Here the device supplies the toggle and the host checks it, so a packet sent twice or
    // skipped fails the test even when its bytes look right.
    UsbResult in(std::vector<uint8_t>& p) {
        bool t;
        UsbResult r = d.in(1, p, 512, t);
        if (r == UsbResult::Ack) {
            EXPECT_EQ(t, in_toggle);
            in_toggle = !in_toggle;
        }
        return r;
    }
    // CLEAR_FEATURE(ENDPOINT_HALT) sets the endpoint back to DATA0, so the host's toggle for that
    // direction must go back too, or the next packet would mismatch. Bit 7 of the address picks
    // which one: 0x81 resets in_toggle, 0x02 resets out_toggle.
    void clear_halt(uint8_t ep) {
        ASSERT_EQ(control({0x02, 0x01, 0, 0, ep, 0, 0, 0}), UsbResult::Ack);
        (ep & 0x80 ? in_toggle : out_toggle) = false;
    }
    // Builds the 31-byte command block. The tag is raised for each block, which lets command()
    // tell this command's status from an older one. The three leading words are little-endian: a
    // length of 1024 becomes 0, 4, 0, 0 in bytes 8 to 11. The CDB starts at byte 15, so it can
    // have at most 16 bytes.
    std::vector<uint8_t> cbw(const std::vector<uint8_t>& cdb, uint32_t length, bool to_host, uint8_t lun = 0) {
        std::vector<uint8_t> c(31, 0);
        uint32_t w[3] = {0x43425355, ++tag, length};
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b) c[size_t(i * 4 + b)] = uint8_t(w[i] >> (8 * b));
        c[12] = to_host ? 0x80 : 0;
        c[13] = lun;
        c[14] = uint8_t(cdb.size());
        std::copy(cdb.begin(), cdb.end(), c.begin() + 15);
        return c;
    }
    // One command: data in (or out), then the status block; the status
    // byte, or -1 for a broken status block.  A stall is cleared once.
    int command(const std::vector<uint8_t>& cdb, uint32_t length, bool to_host, std::vector<uint8_t>* data,
                uint32_t* residue = nullptr, uint8_t lun = 0) {
        // This is an EXPECT because the function returns a value, and gtest's ASSERT macros work
        // only in void functions.
        EXPECT_EQ(out(cbw(cdb, length, to_host, lun)), UsbResult::Ack);
        // A length of zero skips both data branches and goes straight to the status, so data may
        // be null then.
        if (length && to_host) {
            std::vector<uint8_t> p;
            for (;;) {
                UsbResult r = in(p);
                // A stall in the data phase means that no more data comes, not that the command is
                // over. Once the halt is cleared, the status block is read from the same pipe.
                if (r == UsbResult::Stall) {
                    clear_halt(0x81);
                    break;
                }
                // -2 marks a data phase that gave neither data nor a stall, such as a Nak, and
                // keeps it apart from the -1 of a broken status block.
                if (r != UsbResult::Ack) return -2;
                // Data is appended, so a caller that reuses its vector has to clear it first.
                data->insert(data->end(), p.begin(), p.end());
                // The length test matters for whole multiples of 512. A 1024-byte read arrives as
                // two full packets with no short one after them, and one more in() here would
                // swallow the status block.
                if (p.size() < 512 || data->size() >= length) break;
            }
        } else if (length) {
            // The last packet carries what is left: a 24-byte parameter list goes out as one
            // packet of 24 bytes. The vector must hold at least length bytes.
            for (size_t off = 0; off < length; off += 512) {
                std::vector<uint8_t> p(data->begin() + long(off), data->begin() + long(std::min<size_t>(length, off + 512)));
                UsbResult r = out(p);
                // The device takes no more data after a stall, but it still owes a status.
                // Clearing the halt also makes the pipe ready for the next command block.
                if (r == UsbResult::Stall) {
                    clear_halt(0x02);
                    break;
                }
            }
        }
        std::vector<uint8_t> csw;
        UsbResult r = in(csw);
        // A stalled status block gets one more try, so a command whose status stalls once still
        // returns its real status; a second stall ends as -1.
        if (r == UsbResult::Stall) {
            clear_halt(0x81);
            r = in(csw);
        }
        if (r != UsbResult::Ack || csw.size() != 13) return -1;
        // The words are little-endian. The top byte is made unsigned before the shift, because a
        // value of 0x80 or more moved up by 24 bits does not fit an int.
        uint32_t sig = csw[0] | csw[1] << 8 | csw[2] << 16 | uint32_t(csw[3]) << 24;
        uint32_t t = csw[4] | csw[5] << 8 | csw[6] << 16 | uint32_t(csw[7]) << 24;
        // A matching tag proves that the status belongs to the command just sent and not to one
        // before it.
        if (sig != 0x53425355 || t != tag) return -1;
        // The residue is the device's count of bytes not processed out of the requested length. It
        // is written only after the status block has passed its checks, so a caller should preset
        // it.
        if (residue) *residue = csw[8] | csw[9] << 8 | csw[10] << 16 | uint32_t(csw[11]) << 24;
        return csw[12];
    }
    // REQUEST SENSE describes the command just before it, so it has to come directly after the
    // failure it explains. In the 18-byte fixed format, byte 2 holds the sense key, byte 12 the
    // additional code and byte 13 its qualifier.
    std::vector<uint8_t> sense() {
        std::vector<uint8_t> s;
        EXPECT_EQ(command({0x03, 0, 0, 0, 18, 0}, 18, true, &s), 0);
        return s;
    }
};

class UsbStorageTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A path can be listed twice when one test calls dev() twice. The second removal then
        // fails, and its result is ignored.
        for (auto& p : images) std::remove(p.c_str());
    }
    // Writes a new image on each call, so changes made through an earlier device are gone. The
    // path is the same each time, so that earlier device must be destroyed before the next call. A
    // second image has to exist already: it is only noted here for removal.
    std::unique_ptr<UsbStorageDevice> dev(StorageOptions o = {}) {
        images.push_back(make_image("a"));
        if (!o.second_image.empty()) images.push_back(o.second_image);
        auto d = std::make_unique<UsbStorageDevice>(images[0], o);
        return d;
    }
    // Entry 0 is the image of the first logical unit, and tests read the file behind the device
    // through it.
    std::vector<std::string> images;
};

TEST_F(UsbStorageTest, InquiryCapacityAndMaxLun) {
    auto d = dev();
    Host h{*d};
    h.configure();
    std::vector<uint8_t> lun;
    // GET MAX LUN returns the highest unit number and not a count, so a single unit gives 0.
    ASSERT_EQ(h.control({0xa1, 0xfe, 0, 0, 0, 0, 1, 0}, &lun), UsbResult::Ack);
    EXPECT_EQ(lun, std::vector<uint8_t>{0});
    std::vector<uint8_t> inq;
    ASSERT_EQ(h.command({0x12, 0, 0, 0, 36, 0}, 36, true, &inq), 0);
    EXPECT_EQ(inq, UsbStorageDevice::inquiry_data());
    std::vector<uint8_t> cap;
    ASSERT_EQ(h.command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, &cap), 0);
    // READ CAPACITY reports the last block address, 63 for 64 blocks, and then the block size,
    // both big-endian: 0, 0, 2, 0 is 512.
    EXPECT_EQ(cap, (std::vector<uint8_t>{0, 0, 0, kBlocks - 1, 0, 0, 2, 0}));
    std::vector<uint8_t> cap16;
    ASSERT_EQ(h.command({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true, &cap16), 0);
    // The 16-byte form has an eight-byte address, so its low byte is byte 7. The block size
    // follows in bytes 8 to 11, where a 2 in byte 10 again means 512.
    EXPECT_EQ(cap16[7], kBlocks - 1);
    EXPECT_EQ(cap16[10], 2);
    // The VPD pages the device lists.
    std::vector<uint8_t> pg0;
    // The host offers 255 bytes but the list has only 11: a four-byte header whose last byte
    // counts seven page codes, then the codes. The short packet ends the data phase.
    ASSERT_EQ(h.command({0x12, 1, 0, 0, 255, 0}, 255, true, &pg0), 0);
    EXPECT_EQ(pg0, (std::vector<uint8_t>{0, 0, 0, 7, 0x00, 0x80, 0x83, 0xb0, 0xb1, 0xb2, 0xb9}));
    // Two concurrent positioning ranges that split the blocks.
    std::vector<uint8_t> cpr;
    ASSERT_EQ(h.command({0x12, 1, 0xb9, 0, 255, 0}, 255, true, &cpr), 0);
    ASSERT_EQ(cpr.size(), 128u);
    // 124 is the 128 bytes less the four-byte header. The range descriptors are 32 bytes each,
    // from byte 64 and byte 96, with the range number first, the start address in bytes 8 to 15
    // and the length in bytes 16 to 23. Offsets 15 and 23 are therefore the low bytes of those two
    // fields.
    EXPECT_EQ(cpr[3], 124);
    EXPECT_EQ(cpr[64], 0);
    EXPECT_EQ(cpr[96], 1);
    EXPECT_EQ(cpr[64 + 23], kBlocks / 2);       // the first range's length
    EXPECT_EQ(cpr[96 + 15], kBlocks / 2);       // the second range's start
    EXPECT_EQ(cpr[96 + 23], kBlocks - kBlocks / 2);
    // REPORT SUPPORTED OPERATION CODES of one command: READ(16) is
    // supported with its 16-byte CDB, WRITE SAME(16) is not.
    std::vector<uint8_t> rsoc;
    // The 20 bytes asked for are a four-byte header and 16 bytes of CDB usage data for the opcode
    // named in byte 3.
    ASSERT_EQ(h.command({0xa3, 0x0c, 1, 0x88, 0, 0, 0, 0, 0, 20, 0, 0}, 20, true, &rsoc), 0);
    EXPECT_EQ(rsoc.size(), 20u);
    // In the low three bits, 3 means supported as the standard defines it and 1 means not
    // supported. The CDB size is in bytes 2 and 3, and the usage data starts with the opcode
    // itself.
    EXPECT_EQ(rsoc[1] & 7, 3);
    EXPECT_EQ(rsoc[3], 16);
    EXPECT_EQ(rsoc[4], 0x88);
    rsoc.clear();
    ASSERT_EQ(h.command({0xa3, 0x0c, 1, 0x93, 0, 0, 0, 0, 0, 20, 0, 0}, 20, true, &rsoc), 0);
    EXPECT_EQ(rsoc, (std::vector<uint8_t>{0, 1, 0, 0}));
    // An unknown opcode: ILLEGAL REQUEST, invalid command operation code.
    std::vector<uint8_t> none;
    EXPECT_EQ(h.command({0xc0, 0, 0, 0, 0, 0}, 0, true, &none), 1);
    std::vector<uint8_t> s = h.sense();
    EXPECT_EQ(s[2], 5);
    EXPECT_EQ(s[12], 0x20);
}

TEST_F(UsbStorageTest, WritesReachTheFileBeforeTheirStatus) {
    auto d = dev();
    Host h{*d};
    h.configure();
    std::vector<uint8_t> data(1024, 0xa5);
    // The packets are sent by hand because command() would read the status in the same call,
    // leaving no moment to look at the file in between.
    ASSERT_EQ(h.out(h.cbw({0x2a, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 1024, false)), UsbResult::Ack);
    ASSERT_EQ(h.out(std::vector<uint8_t>(data.begin(), data.begin() + 512)), UsbResult::Ack);
    ASSERT_EQ(h.out(std::vector<uint8_t>(data.begin() + 512, data.end())), UsbResult::Ack);
    // Before the status block is read, the file holds the blocks.
    std::ifstream f(images[0], std::ios::binary);
    // The file is read through its own stream, so data still held in a buffer inside the device
    // would not show up here.
    f.seekg(10 * 512);
    std::vector<char> got(1024);
    f.read(got.data(), 1024);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), data);
    std::vector<uint8_t> csw;
    ASSERT_EQ(h.in(csw), UsbResult::Ack);
    EXPECT_EQ(csw[12], 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(h.command({0x28, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 1024, true, &back), 0);
    EXPECT_EQ(back, data);
}

// UNMAP: the listed extents read zero afterwards; a bad extent or list
// changes nothing.
TEST_F(UsbStorageTest, UnmapZeroesTheListedExtents) {
    auto d = dev();
    Host h{*d};
    h.configure();
    std::vector<uint8_t> data(4 * 512, 0xa5);
    ASSERT_EQ(h.command({0x2a, 0, 0, 0, 0, 20, 0, 0, 4, 0}, 4 * 512, false, &data), 0);
    // Builds an eight-byte header and one 16-byte extent descriptor. Byte 1 counts what follows
    // the first two bytes, 6 + 16 = 22, and byte 3 is the length of the descriptors. The address
    // and block count are big-endian, so address 21 ends up in byte 15. desc_len changes only the
    // stated lengths: the list itself stays 24 bytes long.
    auto list = [](uint64_t lba, uint32_t blocks, uint16_t desc_len = 16) {
        std::vector<uint8_t> p(8 + 16, 0);
        p[1] = uint8_t(6 + desc_len);
        p[3] = uint8_t(desc_len);
        for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) p[16 + i] = uint8_t(blocks >> (24 - 8 * i));
        return p;
    };
    const std::vector<uint8_t> unmap = {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    // Block 63 exists but 64 does not, so an extent that is only partly on the disk is refused.
    std::vector<uint8_t> past = list(kBlocks - 1, 2);
    EXPECT_EQ(h.command(unmap, 24, false, &past), 1);
    EXPECT_EQ(h.sense()[12], 0x21);  // LBA out of range
    // A descriptor length of 12 cannot hold one 16-byte descriptor. The extent in it is valid and
    // lies inside the blocks read back below, so a device that unmapped it anyway would be caught.
    std::vector<uint8_t> odd = list(21, 2, 12);
    EXPECT_EQ(h.command(unmap, 24, false, &odd), 1);
    EXPECT_EQ(h.sense()[12], 0x26);  // invalid field in the parameter list
    std::vector<uint8_t> back;
    ASSERT_EQ(h.command({0x28, 0, 0, 0, 0, 20, 0, 0, 4, 0}, 4 * 512, true, &back), 0);
    EXPECT_EQ(back, data);
    std::vector<uint8_t> ok = list(21, 2);
    EXPECT_EQ(h.command(unmap, 24, false, &ok), 0);
    back.clear();
    ASSERT_EQ(h.command({0x28, 0, 0, 0, 0, 20, 0, 0, 4, 0}, 4 * 512, true, &back), 0);
    std::vector<uint8_t> want = data;
    // The read starts at block 20, so blocks 21 and 22 are bytes 512 to 1535 of the result. The
    // blocks on both sides must keep their 0xa5.
    std::fill(want.begin() + 512, want.begin() + 3 * 512, 0);
    EXPECT_EQ(back, want);
}

// A disk that refuses UNMAP on a block: the list that holds it fails with
// ILLEGAL REQUEST 0x20 and unmaps nothing; other extents still work.
TEST_F(UsbStorageTest, UnmapRefusedAtABlock) {
    StorageOptions o;
    StorageFault f{};
    ASSERT_TRUE(parse_storage_fault("unmap-refused@30", f));
    o.faults.push_back(f);
    auto d = dev(o);
    Host h{*d};
    h.configure();
    std::vector<uint8_t> data(512, 0xa5);
    // The block gets a pattern other than zero and other than its initial 30, so the later read
    // can tell kept data from unmapped or original data.
    ASSERT_EQ(h.command({0x2a, 0, 0, 0, 0, 30, 0, 0, 1, 0}, 512, false, &data), 0);
    auto list = [](uint64_t lba, uint32_t blocks) {
        std::vector<uint8_t> p(8 + 16, 0);
        p[1] = 22;
        p[3] = 16;
        for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) p[16 + i] = uint8_t(blocks >> (24 - 8 * i));
        return p;
    };
    const std::vector<uint8_t> unmap = {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    // Blocks 28 to 31 have the refused block 30 inside the extent and not at its start, so the
    // whole range must be checked.
    std::vector<uint8_t> holds = list(28, 4);
    EXPECT_EQ(h.command(unmap, 24, false, &holds), 1);
    std::vector<uint8_t> sense = h.sense();
    EXPECT_EQ(sense[2], 5);
    EXPECT_EQ(sense[12], 0x20);
    std::vector<uint8_t> back;
    ASSERT_EQ(h.command({0x28, 0, 0, 0, 0, 30, 0, 0, 1, 0}, 512, true, &back), 0);
    EXPECT_EQ(back, data);
    // Blocks 31 and 32 begin right after the refused block, so the refusal must not reach beyond
    // it.
    std::vector<uint8_t> other = list(31, 2);
    EXPECT_EQ(h.command(unmap, 24, false, &other), 0);
}

TEST_F(UsbStorageTest, CommandErrorsAndSense) {
    // One command and all that its failure must show. The length is what the host announces, write
    // picks the direction, key and asc are compared with the sense data, and residue with the
    // status block.
    struct Case {
        const char* what;
        StorageOptions options;
        std::vector<uint8_t> cdb;
        bool write;
        uint32_t length;
        int status;
        uint8_t key, asc;
        uint32_t residue;
    };
    StorageOptions wp;
    wp.write_protect = true;
    StorageOptions bad;
    StorageFault medium{};
    ASSERT_TRUE(parse_storage_fault("medium@20", medium));
    bad.faults.push_back(medium);
    StorageOptions removed;
    StorageFault none{};
    ASSERT_TRUE(parse_storage_fault("removed", none));
    removed.faults.push_back(none);
    // The medium error shows how the residue comes about: eight blocks from 16 are 4096 bytes,
    // blocks 16 to 19 arrive before the bad block 20, and 4096 - 2048 = 2048 is left. The other
    // cases leave the whole requested length, which is 0 for the command without data.
    const Case cases[] = {
        {"beyond the end", {}, {0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0}, false, 1024, 1, 5, 0x21, 1024},
        {"write protected", wp, {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}, true, 512, 1, 7, 0x27, 512},
        {"medium error at 20", bad, {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0}, false, 4096, 1, 3, 0x11, 2048},
        {"no medium", removed, {0x00, 0, 0, 0, 0, 0}, false, 0, 1, 2, 0x3a, 0},
        {"mode page 0x1c", {}, {0x1a, 0, 0x1c, 0, 64, 0}, false, 64, 1, 5, 0x24, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sense data and faults are state of the device, so each case gets a device of its own.
        auto d = dev(c.options);
        Host h{*d};
        h.configure();
        // command() takes a write's bytes out of this vector but appends a read's bytes to it, so
        // it starts full for one and empty for the other.
        std::vector<uint8_t> data(c.write ? c.length : 0, 0x11);
        uint32_t residue = 0;
        EXPECT_EQ(h.command(c.cdb, c.length, !c.write, &data, &residue), c.status);
        EXPECT_EQ(residue, c.residue);
        std::vector<uint8_t> s = h.sense();
        EXPECT_EQ(s[2], c.key);
        EXPECT_EQ(s[12], c.asc);
        if (c.key == 3) {
            // 0xf0 is the fixed sense format 0x70 with the valid bit 0x80. The information field
            // is bytes 3 to 6, big-endian, so block 20 appears in byte 6.
            EXPECT_EQ(s[0], 0xf0);  // the information field is valid: the bad LBA
            EXPECT_EQ(s[6], 20);
        }
        images.clear();
    }
}

// Reads the image past the device, so blocks that are only in its cache do not appear. Each call
// opens the file anew and thus sees its current content. Bytes beyond the end of the file stay
// zero.
std::vector<uint8_t> file_blocks(const std::string& path, uint64_t lba, size_t count) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(lba * 512));
    std::vector<char> got(count * 512);
    f.read(got.data(), std::streamsize(got.size()));
    return std::vector<uint8_t>(got.begin(), got.end());
}

// With a volatile write cache: the caching page says so and the device
// takes FUA; a plain write is read back at once but reaches the file only
// at SYNCHRONIZE CACHE, a FUA write at its status, and a full cache puts
// its oldest blocks there first.  What the cache holds when the device
// goes is not written.
TEST_F(UsbStorageTest, VolatileWriteCacheHonoursFlushAndFua) {
    StorageOptions o;
    o.write_cache = 4 * 512;
    auto d = dev(o);
    Host h{*d};
    h.configure();
    std::vector<uint8_t> ms;
    ASSERT_EQ(h.command({0x1a, 0, 0x08, 0, 192, 0}, 192, true, &ms), 0);
    // 24 bytes are the four-byte header and the 20-byte caching page, which is why the page's own
    // byte 2 is read at 4 + 2.
    ASSERT_EQ(ms.size(), 24u);
    EXPECT_EQ(ms[2], 0x10);           // DPOFUA
    EXPECT_EQ(ms[4 + 2] & 0x04, 0x04);  // WCE
    std::vector<uint8_t> a(1024, 0xa1), b(512, 0xb2), c(3 * 512, 0xc3);
    ASSERT_EQ(h.command({0x2a, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 1024, false, &a), 0);
    EXPECT_EQ(file_blocks(images[0], 10, 1), std::vector<uint8_t>(512, 10));  // still the old blocks
    EXPECT_EQ(file_blocks(images[0], 11, 1), std::vector<uint8_t>(512, 11));
    std::vector<uint8_t> back;
    ASSERT_EQ(h.command({0x28, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 1024, true, &back), 0);
    EXPECT_EQ(back, a);
    EXPECT_EQ(d->cached_blocks(), 2u);
    ASSERT_EQ(h.command({0x2a, 0x08, 0, 0, 0, 20, 0, 0, 1, 0}, 512, false, &b), 0);  // FUA
    EXPECT_EQ(file_blocks(images[0], 20, 1), b);
    // A FUA write takes no place in the cache: the two blocks from before are still all it holds.
    EXPECT_EQ(d->cached_blocks(), 2u);
    // Three more blocks overflow the four-block cache: block 10 goes out.
    ASSERT_EQ(h.command({0x2a, 0, 0, 0, 0, 30, 0, 0, 3, 0}, 3 * 512, false, &c), 0);
    EXPECT_EQ(d->cached_blocks(), 4u);
    EXPECT_EQ(file_blocks(images[0], 10, 1), std::vector<uint8_t>(512, 0xa1));
    // Two cached blocks and three new ones are one more than four, so exactly one block goes out.
    // Block 11 is newer than block 10 and still has its old content in the file.
    EXPECT_EQ(file_blocks(images[0], 11, 1), std::vector<uint8_t>(512, 11));
    ASSERT_EQ(h.command({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, nullptr), 0);
    EXPECT_EQ(d->cached_blocks(), 0u);
    // Only the SYNCHRONIZE CACHE counts as a flush; the FUA write and the block pushed out earlier
    // do not.
    EXPECT_EQ(d->cache_flushes(), 1u);
    EXPECT_EQ(file_blocks(images[0], 11, 1), std::vector<uint8_t>(512, 0xa1));
    EXPECT_EQ(file_blocks(images[0], 30, 3), c);
    // Left in the cache at the end: lost.
    ASSERT_EQ(h.command({0x2a, 0, 0, 0, 0, 40, 0, 0, 1, 0}, 512, false, &b), 0);
    // Destroys the device while h still refers to it, so h must not be used after this line.
    d.reset();
    EXPECT_EQ(file_blocks(images[0], 40, 1), std::vector<uint8_t>(512, 40));
}

TEST_F(UsbStorageTest, ModeSenseShowsWriteProtection) {
    for (bool protect : {false, true}) {
        StorageOptions o;
        o.write_protect = protect;
        auto d = dev(o);
        Host h{*d};
        h.configure();
        std::vector<uint8_t> ms;
        // Page 0x3f asks for all pages. The answer is still 24 bytes, so the caching page is the
        // only one.
        ASSERT_EQ(h.command({0x1a, 0, 0x3f, 0, 192, 0}, 192, true, &ms), 0);
        ASSERT_EQ(ms.size(), 24u);
        // Bit 0x80 is write protection. The expected value is exact, so the DPOFUA bit 0x10 must
        // be clear without a write cache.
        EXPECT_EQ(ms[2], protect ? 0x80 : 0x00);
        EXPECT_EQ(ms[4], 0x08);  // the caching page
        std::vector<uint8_t> ms10;
        // The ten-byte command answers with a longer header, in which the same flags are in byte 3
        // and not in byte 2.
        ASSERT_EQ(h.command({0x5a, 0, 0x08, 0, 0, 0, 0, 0, 255, 0}, 255, true, &ms10), 0);
        EXPECT_EQ(ms10[3], protect ? 0x80 : 0x00);
    }
}

TEST_F(UsbStorageTest, HostAskedFaults) {
    // A phase error for the first read of block 4, then a stalled status
    // block for block 8; block 12 never completes until a reset.  Each
    // happens once.
    StorageOptions o;
    for (const char* f : {"phase@4", "stall-csw@8", "hang@12"}) {
        StorageFault x{};
        ASSERT_TRUE(parse_storage_fault(f, x));
        o.faults.push_back(x);
    }
    auto d = dev(o);
    Host h{*d};
    h.configure();
    auto read_at = [](uint8_t lba) { return std::vector<uint8_t>{0x28, 0, 0, 0, 0, lba, 0, 0, 1, 0}; };
    std::vector<uint8_t> data;
    // Status 2 is the bulk-only phase error. The same read succeeds directly afterwards, which
    // shows that the fault is used up.
    EXPECT_EQ(h.command(read_at(4), 512, true, &data), 2);
    data.clear();
    EXPECT_EQ(h.command(read_at(4), 512, true, &data), 0);
    data.clear();
    EXPECT_EQ(h.command(read_at(8), 512, true, &data), 0);  // the stall was cleared and the status read again
    EXPECT_EQ(data, std::vector<uint8_t>(512, 8));
    std::vector<uint8_t> cdb = read_at(12);
    // Sent by hand so that the unanswered IN can be polled more than once; command() would give up
    // with -2 at the first Nak.
    ASSERT_EQ(h.out(h.cbw(cdb, 512, true)), UsbResult::Ack);
    std::vector<uint8_t> p;
    EXPECT_EQ(h.in(p), UsbResult::Nak);
    EXPECT_EQ(h.in(p), UsbResult::Nak);
    // Bulk-only recovery has a fixed order: the class reset first, then the halt of the IN pipe,
    // then that of the OUT pipe. The two clears also put the toggles of both sides back to DATA0.
    ASSERT_EQ(h.control({0x21, 0xff, 0, 0, 0, 0, 0, 0}), UsbResult::Ack);  // bulk-only reset
    h.clear_halt(0x81);
    h.clear_halt(0x02);
    data.clear();
    EXPECT_EQ(h.command(cdb, 512, true, &data), 0);
}

TEST_F(UsbStorageTest, UnitAttentionAfterReset) {
    StorageOptions o;
    StorageFault ua{};
    ASSERT_TRUE(parse_storage_fault("ua-reset", ua));
    o.faults = {ua};
    auto d = dev(o);
    Host h{*d};
    h.configure();  // the configuration counts as a reset
    std::vector<uint8_t> none;
    // The first command after the reset fails with the pending unit attention. REQUEST SENSE still
    // works and collects it, so the same command passes the second time.
    EXPECT_EQ(h.command({0x00, 0, 0, 0, 0, 0}, 0, true, &none), 1);
    std::vector<uint8_t> s = h.sense();
    EXPECT_EQ(s[2], 6);
    EXPECT_EQ(s[12], 0x29);
    EXPECT_EQ(h.command({0x00, 0, 0, 0, 0, 0}, 0, true, &none), 0);
}

TEST_F(UsbStorageTest, SecondLunAndOtherTargets) {
    StorageOptions o;
    // 32 blocks instead of 64, so the capacity read below shows which image answered.
    o.second_image = make_image("b", 32);
    auto d = dev(o);
    Host h{*d};
    h.configure();
    std::vector<uint8_t> lun;
    ASSERT_EQ(h.control({0xa1, 0xfe, 0, 0, 0, 0, 1, 0}, &lun), UsbResult::Ack);
    EXPECT_EQ(lun, std::vector<uint8_t>{1});
    std::vector<uint8_t> cap;
    ASSERT_EQ(h.command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, &cap, nullptr, 1), 0);
    EXPECT_EQ(cap[3], 31);
    std::vector<uint8_t> inq;
    // INQUIRY succeeds even for a unit that is not there; the absence is told in the data. It does
    // not add to the counter checked below either.
    ASSERT_EQ(h.command({0x12, 0, 0, 0, 36, 0}, 36, true, &inq, nullptr, 2), 0);
    EXPECT_EQ(inq[0], 0x7f);  // no logical unit 2
    EXPECT_EQ(d->commands_for_other_targets(), 0u);
}

TEST_F(UsbStorageTest, InvalidCommandBlockStallsBothPipes) {
    auto d = dev();
    Host h{*d};
    h.configure();
    // A valid command block has 31 bytes, so 30 bytes are refused for their length alone, and the
    // IN pipe stalls along with the OUT pipe.
    EXPECT_EQ(h.out(std::vector<uint8_t>(30, 0)), UsbResult::Stall);
    std::vector<uint8_t> p;
    EXPECT_EQ(h.in(p), UsbResult::Stall);
    ASSERT_EQ(h.control({0x21, 0xff, 0, 0, 0, 0, 0, 0}), UsbResult::Ack);
    h.clear_halt(0x81);
    h.clear_halt(0x02);
    std::vector<uint8_t> inq;
    EXPECT_EQ(h.command({0x12, 0, 0, 0, 36, 0}, 36, true, &inq), 0);
}

TEST_F(UsbStorageTest, ReportLunsListsEveryLogicalUnit) {
    StorageOptions o;
    o.second_image = make_image("b", 32);
    auto d = dev(o);
    Host h{*d};
    h.configure();
    std::vector<uint8_t> list;
    // The allocation length is in bytes 6 to 9, so 0x10 in byte 8 means 4096. The 24-byte answer
    // is an eight-byte header and eight bytes per unit; its length field counts only the entries,
    // 2 * 8 = 16.
    ASSERT_EQ(h.command({0xa0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096, true, &list), 0);
    EXPECT_EQ(list, (std::vector<uint8_t>{0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 1, 0, 0, 0, 0, 0, 0}));
    // A shorter allocation gets the header and the first entry; below 16 is refused.
    list.clear();
    ASSERT_EQ(h.command({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, true, &list), 0);
    EXPECT_EQ(list.size(), 16u);
    // The length field still gives the size of the full list, so a host can see that the answer
    // was cut.
    EXPECT_EQ(list[3], 16);
    std::vector<uint8_t> none;
    EXPECT_EQ(h.command({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 8, true, &none), 1);
    EXPECT_EQ(h.sense()[12], 0x24);
    // Two of the three commands are counted: the refused one is left out.
    EXPECT_EQ(d->report_luns_commands(), 2u);
}

// PERSISTENT RESERVE OUT with its 24-byte parameter list: the CSW status,
// and the sense of a failed command.
struct PrHost : Host {
    // Hides Host::out for callers of PrHost, while command() still uses the packet version from
    // its own class. The length goes only into the CDB and 24 bytes are sent regardless, so a test
    // can announce a wrong length. Both keys are big-endian.
    int out(uint8_t action, uint8_t type, uint64_t key, uint64_t sa_key, uint32_t length = 24) {
        std::vector<uint8_t> p(24, 0);
        for (int b = 0; b < 8; ++b) {
            p[size_t(b)] = uint8_t(key >> (56 - 8 * b));
            p[size_t(8 + b)] = uint8_t(sa_key >> (56 - 8 * b));
        }
        p[20] = 1;
        std::vector<uint8_t> cdb = {0x5f, action, type, 0, 0, 0, 0, 0, uint8_t(length), 0};
        return command(cdb, 24, false, &p);
    }
    // READ KEYS: generation and keys; READ RESERVATION: key and type (0 when none).
    std::vector<uint64_t> keys(uint32_t* generation) {
        // 1 in byte 7 of the CDB allows 256 bytes. After the eight-byte header come eight bytes
        // per key, and the end of the reply ends the list. A reply without a full header gives no
        // keys and leaves generation unset.
        std::vector<uint8_t> r;
        EXPECT_EQ(command({0x5e, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 256, true, &r), 0);
        std::vector<uint64_t> k;
        if (r.size() < 8) return k;
        *generation = uint32_t(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3];
        for (size_t i = 8; i + 8 <= r.size(); i += 8) {
            uint64_t v = 0;
            for (int b = 0; b < 8; ++b) v = v << 8 | r[i + size_t(b)];
            k.push_back(v);
        }
        return k;
    }
    std::pair<uint64_t, uint8_t> reservation() {
        std::vector<uint8_t> r;
        EXPECT_EQ(command({0x5e, 1, 0, 0, 0, 0, 0, 0, 24, 0}, 24, true, &r), 0);
        // With no reservation the reply is shorter than 24 bytes, and the pair of zeros stands for
        // that.
        if (r.size() < 24) return {0, 0};
        uint64_t v = 0;
        for (int b = 0; b < 8; ++b) v = v << 8 | r[8 + size_t(b)];
        return {v, r[21]};
    }
};

TEST_F(UsbStorageTest, PersistentReservations) {
    StorageOptions o;
    // Keys are hexadecimal with or without 0x, and the number after @ is the type of a reservation
    // held by the first key.
    ASSERT_TRUE(parse_storage_reservations("0x1234,abc@1", o));
    EXPECT_EQ(o.pr_other_keys, (std::vector<uint64_t>{0x1234, 0xabc}));
    StorageOptions bad;
    // Refused are an empty text, a zero key, the types 2 and 9, text that is not hexadecimal, a
    // trailing comma and a second type.
    for (const char* t : {"", "0", "12@2", "12@9", "xyz", "12,", "12@1@3"}) EXPECT_FALSE(parse_storage_reservations(t, bad)) << t;
    auto d = dev(o);
    // The inner braces initialise the Host base of this aggregate.
    PrHost h{{*d}};
    h.configure();
    uint32_t gen = 0;
    EXPECT_EQ(h.keys(&gen), (std::vector<uint64_t>{0x1234, 0xabc}));
    EXPECT_EQ(h.reservation(), (std::pair<uint64_t, uint8_t>{0x1234, 1}));
    // Another initiator's write-exclusive reservation: reads pass, writes
    // fail (RESERVATION CONFLICT; over bulk-only only "failed", no sense).
    std::vector<uint8_t> block;
    EXPECT_EQ(h.command({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, true, &block), 0);
    std::vector<uint8_t> data(512, 0x5a);
    EXPECT_EQ(h.command({0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, false, &data), 1);
    EXPECT_EQ(h.sense()[2], 0);
    // Registering needs a zero key first; a wrong parameter length is refused.
    EXPECT_EQ(h.out(0x00, 0, 7, 0x5678), 1);
    EXPECT_EQ(h.out(0x00, 0, 0, 0x5678, 20), 1);
    EXPECT_EQ(h.sense()[12], 0x1a);
    EXPECT_EQ(h.out(0x00, 0, 0, 0x5678), 0);
    uint32_t gen2 = 0;
    EXPECT_EQ(h.keys(&gen2), (std::vector<uint64_t>{0x1234, 0xabc, 0x5678}));
    // The generation rises by one for three attempts, so refused registrations leave it alone.
    EXPECT_EQ(gen2, gen + 1);
    // Reserving while another holds the reservation conflicts; preempting
    // the holder takes it over, with a new type.
    EXPECT_EQ(h.out(0x01, 1, 0x5678, 0), 1);
    EXPECT_EQ(h.out(0x04, 3, 0x5678, 0x9999), 1);  // no such registration
    // The second key names the registration to remove. Key 0x1234 held the reservation, so it
    // passes to 0x5678 with type 3, while 0xabc stays registered.
    EXPECT_EQ(h.out(0x04, 3, 0x5678, 0x1234), 0);
    EXPECT_EQ(h.keys(&gen2), (std::vector<uint64_t>{0xabc, 0x5678}));
    EXPECT_EQ(h.reservation(), (std::pair<uint64_t, uint8_t>{0x5678, 3}));
    EXPECT_EQ(h.command({0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, false, &data), 0);
    // Releasing with the wrong type is an invalid release; then it goes.
    EXPECT_EQ(h.out(0x02, 1, 0x5678, 0), 1);
    std::vector<uint8_t> s = h.sense();
    EXPECT_EQ(s[12], 0x26);
    EXPECT_EQ(s[13], 0x04);
    EXPECT_EQ(h.out(0x02, 3, 0x5678, 0), 0);
    EXPECT_EQ(h.reservation().second, 0);
    // A key change, then clear: nothing registered, nothing reserved.
    EXPECT_EQ(h.out(0x06, 0, 0, 0x77), 0);
    // Action 0x06 just replaced the key without asking for the old one, so 0x77 is now this host's
    // key and the earlier 0x5678 is refused below.
    EXPECT_EQ(h.out(0x01, 5, 0x77, 0), 0);
    EXPECT_EQ(h.reservation(), (std::pair<uint64_t, uint8_t>{0x77, 5}));
    EXPECT_EQ(h.out(0x03, 0, 0x5678, 0), 1);
    // Clearing also removes the other initiator's key 0xabc, so the key list is empty afterwards.
    EXPECT_EQ(h.out(0x03, 0, 0x77, 0), 0);
    EXPECT_TRUE(h.keys(&gen2).empty());
    EXPECT_EQ(h.reservation().second, 0);
    EXPECT_EQ(h.out(0x02, 5, 0x77, 0), 1);  // no longer registered
}

}  // namespace
}  // namespace wiisim
