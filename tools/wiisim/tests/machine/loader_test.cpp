/*
 * Checks what load_program leaves in guest memory and processor registers, and which error it
 * raises for bad input. Each test builds small ELF, tree or initrd files in the temporary
 * directory, loads them into a Machine backed by a fake processor, and inspects the result. The
 * file names collect in one global list, which the fixture empties after deleting the files.
 */
#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstring>
#include <fstream>
#include <unistd.h>

#include "elf_builder.h"
#include "fake_cpu.h"
#include "machine/loader.h"
#include "machine/machine.h"

namespace wiisim {
namespace {

std::vector<std::string> g_temp_files;

// Tests run as parallel processes: every file name is the test's own.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = ::testing::TempDir() + "wiisim_loader_" + std::to_string(getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
    g_temp_files.push_back(path);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

std::vector<uint8_t> empty_tree(bool with_chosen) {
    // 4096 bytes are working room for libfdt. After packing, the vector shrinks to the size the
    // tree's header states, so the file has no slack at its end.
    std::vector<uint8_t> t(4096);
    fdt_create_empty_tree(t.data(), int(t.size()));
    if (with_chosen) fdt_add_subnode(t.data(), 0, "chosen");
    fdt_pack(t.data());
    t.resize(fdt_totalsize(t.data()));
    return t;
}

struct LoaderTest : ::testing::Test {
    FakeCpuProbe probe;
    Machine machine{MachineConfig{}};
    void SetUp() override { g_fake_cpu = &probe; }
    void TearDown() override {
        // The global points into this fixture, so it must be cleared before the probe is
        // destroyed.
        g_fake_cpu = nullptr;
        for (const std::string& f : g_temp_files) unlink(f.c_str());
        g_temp_files.clear();
    }
    uint8_t* ram(uint32_t a) { return machine.memory().ram_pointer(a, 1); }

    // Builds a one-segment program: a branch to itself padded with 0xee to 0x100, then a 2048-byte
    // command line area up to 0x900, then 0x40 bytes that exist only in memory. The carried tree
    // is a section outside the segment, so loading the segment alone does not put it in RAM. The
    // entry may be the physical address or its 0x80000000 alias.
    std::string bootpack_like(uint32_t entry) {
        std::vector<uint8_t> code = {0x48, 0x00, 0x00, 0x00};  // b .
        std::vector<uint8_t> cmdline(2048, 0);
        std::vector<uint8_t> data = code;
        data.resize(0x100, 0xee);
        std::vector<uint8_t> image = data;
        image.insert(image.end(), cmdline.begin(), cmdline.end());
        std::vector<uint8_t> dtb = empty_tree(false);
        return write_temp("bootpack.elf",
                          build_elf(entry, {{0x00800000, 0x00800000, image, uint32_t(image.size()) + 0x40}},
                                    {{kCmdlineSection, 0x00800100, cmdline},
                                     {kCarriedTreeSection, 0, dtb}}));
    }
};

TEST_F(LoaderTest, EntryStateForThePhysicalEntry) {
    // The byte is made nonzero first, since fresh RAM could otherwise hide a loader that skips the
    // zero fill.
    ram(0x00800000 + 0x900)[0] = 0x55;  // inside the segment's zero-filled tail
    BootInfo boot = load_program(machine, {bootpack_like(0x00800000), "", "", std::nullopt});
    CpuState& st = machine.cpu().state();
    EXPECT_EQ(st.pc, 0x00800000u);
    EXPECT_EQ(st.gpr[3], 0u);
    EXPECT_EQ(st.gpr[4], 0u);
    EXPECT_EQ(st.gpr[5], 0u);
    EXPECT_EQ(st.msr & 0x8030, 0u);  // real mode, external interrupts off
    // The program carries a tree, yet without an initrd or a tree file none is handed over and r3
    // stays 0.
    EXPECT_EQ(boot.tree, 0u);
    EXPECT_EQ(ram(0x00800000)[0], 0x48);
    EXPECT_EQ(ram(0x00800000 + 0x900)[0], 0u);
}

TEST_F(LoaderTest, AliasEntryKeepsTheLoadersTranslation) {
    load_program(machine, {bootpack_like(0x80800000), "", "", std::nullopt});
    CpuState& st = machine.cpu().state();
    EXPECT_EQ(st.pc, 0x80800000u);
    EXPECT_EQ(st.msr & 0x30, 0x30u);
    // 0x80001fff maps a 256 MB block at 0x80000000 for supervisor and user, so the entry at
    // 0x80800000 is reachable with translation on.
    EXPECT_EQ(machine.cpu().spr(528), 0x80001fffu);  // IBAT0U
    EXPECT_EQ(machine.cpu().spr(536), 0x80001fffu);  // DBAT0U
}

TEST_F(LoaderTest, CommandLineOverride) {
    load_program(machine, {bootpack_like(0x00800000), "", "", std::string("root=/dev/sda2 quiet")});
    EXPECT_STREQ(reinterpret_cast<const char*>(ram(0x00800100)), "root=/dev/sda2 quiet");
    // 2048 characters fill the whole area and leave no byte for the terminating zero, so the load
    // must fail.
    EXPECT_THROW(load_program(machine, {bootpack_like(0x00800000), "", "", std::string(2048, 'x')}), LoadError);
}

TEST_F(LoaderTest, InitrdIsNamedInTheCarriedTree) {
    std::string initrd = write_temp("initrd", std::vector<uint8_t>(1000, 0x42));
    // No tree file is given, so the loader falls back on the tree in the ELF. That tree was built
    // without /chosen, so the node must be added along with the two properties.
    BootInfo boot = load_program(machine, {bootpack_like(0x00800000), "", initrd, std::nullopt});
    ASSERT_EQ(boot.tree, kTreeAddress);
    EXPECT_EQ(machine.cpu().state().gpr[3], kTreeAddress);
    const void* fdt = ram(kTreeAddress);
    ASSERT_EQ(fdt_check_header(fdt), 0);
    int chosen = fdt_path_offset(fdt, "/chosen");
    ASSERT_GE(chosen, 0);
    int len;
    auto* start = static_cast<const fdt32_t*>(fdt_getprop(fdt, chosen, "orvex,initrd-start", &len));
    ASSERT_TRUE(start && len == 4);
    auto* end = static_cast<const fdt32_t*>(fdt_getprop(fdt, chosen, "orvex,initrd-end", &len));
    ASSERT_TRUE(end && len == 4);
    EXPECT_EQ(fdt32_to_cpu(*start), kInitrdAddress);
    // The end is exclusive: with 1000 bytes the last one lies at offset 999.
    EXPECT_EQ(fdt32_to_cpu(*end), kInitrdAddress + 1000);
    EXPECT_EQ(ram(kInitrdAddress + 999)[0], 0x42);
}

TEST_F(LoaderTest, LoaderTreeFromAFile) {
    std::string dtb = write_temp("tree.dtb", empty_tree(true));
    BootInfo boot = load_program(machine, {bootpack_like(0x00800000), dtb, "", std::nullopt});
    EXPECT_EQ(boot.tree, kTreeAddress);
    EXPECT_EQ(kTreeAddress % 8, 0u);
    EXPECT_EQ(fdt_check_header(ram(kTreeAddress)), 0);
}

TEST_F(LoaderTest, BadInputGivesOneClearMessage) {
    std::string good = bootpack_like(0x00800000);
    // This ELF has a segment but neither a command line section nor a carried tree, which the
    // "nocmd" and "noinitrd" cases depend on.
    std::vector<uint8_t> elf = build_elf(0x00800000, {{0x00800000, 0x00800000, {1, 2, 3, 4}, 4}});
    // 60 bytes keep the 52-byte ELF header whole but cut into the 32-byte program header after it.
    std::vector<uint8_t> truncated(elf.begin(), elf.begin() + 60);
    std::vector<uint8_t> little = elf;
    // Byte 5 of the ELF identification gives the byte order, and 1 means little-endian.
    little[5] = 1;
    struct {
        LoaderOptions options;
        const char* message;
    } cases[] = {
        {{"/nonexistent/prog.elf", "", "", std::nullopt}, "cannot open program '/nonexistent/prog.elf'"},
        {{write_temp("text", {'h', 'i', '\n'}), "", "", std::nullopt}, "not an ELF file"},
        {{write_temp("trunc", truncated), "", "", std::nullopt}, "program headers lie outside the file"},
        {{write_temp("le", little), "", "", std::nullopt}, "not a 32-bit big-endian ELF file"},
        {{write_temp("far", build_elf(0x00800000, {{0x20000000, 0x20000000, {1}, 1}})), "", "", std::nullopt},
         "program segment at 0x20000000 (1 bytes) is outside guest RAM"},
        {{write_temp("nocmd", elf), "", "", std::string("x")}, "has no __builtin_cmdline area"},
        {{write_temp("noinitrd", elf), "", write_temp("rd", {1}), std::nullopt}, "--initrd needs --dtb"},
        {{good, write_temp("bad.dtb", {1, 2, 3}), "", std::nullopt}, "is not a flattened device tree"},
        {{good, "", write_temp("empty", {}), std::nullopt}, "is empty"},
    };
    for (auto& c : cases) {
        try {
            load_program(machine, c.options);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const LoadError& e) {
            // Only a part is matched, because some messages also contain the temporary file's
            // name.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(LoaderTest, AProgramThatIsNoFileIsNamedOnce) {
    std::string dir = ::testing::TempDir();
    try {
        load_program(machine, {dir, "", "", std::nullopt});
        ADD_FAILURE() << "a directory was loaded";
    } catch (const LoadError& e) {
        // The whole text is compared, so a path repeated by an outer message would fail here.
        EXPECT_EQ(std::string(e.what()), "program '" + dir + "' is not a regular file");
    }
}

}  // namespace
}  // namespace wiisim
