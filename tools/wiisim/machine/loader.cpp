/*
 * Fills guest RAM with a program, an optional command line, ramdisk and device tree, and sets the
 * processor's registers so that the next run starts at the entry. load_program() works in that
 * order because the tree has to name the ramdisk's addresses, and it collects what it placed in a
 * BootInfo. Guest memory is reached through guest_range(), which refuses ranges outside RAM. Bad
 * input ends in LoadError, possibly after part of guest memory has been written, so a failed load
 * leaves the machine unfit to run.
 */
#include "machine/loader.h"

#include <libfdt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "machine/machine.h"

namespace wiisim {

namespace {
constexpr uint32_t kMsrMe = 0x1000, kMsrIr = 0x20, kMsrDr = 0x10;
constexpr unsigned kIbat0u = 528, kDbat0u = 536;

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// 0x80000000 (cached) and 0xc0000000 (uncached) are the loader's mirrors of
// the physical space; the top three bits select the mirror.
uint32_t to_physical(MemoryMap& mem, uint32_t addr) {
    // An address that is RAM as it stands, or has its top bit clear, is kept. Otherwise the mirror
    // bits go: 0x80800000 and 0xc0800000 both become 0x00800000, and 0x90000000 becomes
    // 0x10000000.
    return mem.ram_pointer(addr, 1) || !(addr & 0x80000000) ? addr : addr & 0x1fffffff;
}

// The whole range must be RAM, not just its start, because callers write len bytes through the
// pointer.
uint8_t* guest_range(Machine& m, uint32_t paddr, uint32_t len, const std::string& what) {
    uint8_t* p = m.memory().ram_pointer(paddr, len);
    if (!p) throw LoadError(what + " at " + hex(paddr) + " (" + std::to_string(len) + " bytes) is outside guest RAM");
    return p;
}

std::vector<uint8_t> make_tree(const std::vector<uint8_t>& source, const std::string& what,
                               const BootInfo& boot, bool with_initrd) {
    // The size test comes first so that the header check has a full header to read. The total size
    // in the header is then held against the bytes really present.
    if (source.size() < sizeof(fdt_header) || fdt_check_header(source.data()) != 0 ||
        fdt_totalsize(source.data()) > source.size())
        throw LoadError(what + " is not a flattened device tree");
    // The extra 1024 bytes leave room for a /chosen node and the two ramdisk properties, since
    // libfdt edits the tree inside its buffer.
    std::vector<uint8_t> tree(fdt_totalsize(source.data()) + 1024);
    if (fdt_open_into(source.data(), tree.data(), int(tree.size())) != 0)
        throw LoadError(what + " cannot be opened as a device tree");
    if (with_initrd) {
        int chosen = fdt_path_offset(tree.data(), "/chosen");
        if (chosen < 0) chosen = fdt_add_subnode(tree.data(), 0, "chosen");
        if (chosen < 0 || fdt_setprop_u32(tree.data(), chosen, "orvex,initrd-start", boot.initrd_start) ||
            fdt_setprop_u32(tree.data(), chosen, "orvex,initrd-end", boot.initrd_end))
            throw LoadError("cannot name the initial ramdisk in " + what);
    }
    // Packing removes the unused room, so the size tested and copied is that of the tree itself.
    fdt_pack(tree.data());
    tree.resize(fdt_totalsize(tree.data()));
    // The tree area runs from 0x10010000 for 0xf0000 bytes and ends at 0x10100000, where the
    // ramdisk starts. A larger tree would overwrite the ramdisk, which is already in place.
    if (tree.size() > kTreeMaxSize) throw LoadError(what + " is too large");
    return tree;
}
}  // namespace

std::vector<uint8_t> read_file(const std::string& path, const std::string& what) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw LoadError("cannot open " + what + " '" + path + "': " + std::strerror(errno));
    // Directories, pipes and devices are refused, as they have no fixed contents to read to an
    // end.
    if (!S_ISREG(st.st_mode)) throw LoadError(what + " '" + path + "' is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw LoadError("cannot open " + what + " '" + path + "': " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw LoadError("cannot read " + what + " '" + path + "'");
    return bytes;
}

BootInfo load_program(Machine& machine, const LoaderOptions& options) {
    // A file that cannot be read names itself; the parser's reasons need the name.
    std::vector<uint8_t> bytes = read_file(options.program, "program");
    ElfImage elf;
    try {
        elf = ElfImage::parse(std::move(bytes));
    } catch (const LoadError& e) {
        throw LoadError("program '" + options.program + "': " + e.what());
    }
    MemoryMap& mem = machine.memory();
    Cpu& cpu = machine.cpu();

    for (const ElfSegment& s : elf.segments) {
        uint32_t paddr = to_physical(mem, s.paddr);
        uint8_t* p = guest_range(machine, paddr, s.memsz, "program segment");
        std::memcpy(p, elf.bytes.data() + s.offset, s.filesz);
        // Memory beyond the file's bytes must read as zero, as the program expects of its
        // uninitialised data.
        std::memset(p + s.filesz, 0, s.memsz - s.filesz);
        // The copy went around the processor, so code it had decoded from this range has to be
        // dropped.
        cpu.invalidate_code(paddr, s.memsz);
    }

    BootInfo boot;
    boot.entry = elf.entry;
    uint32_t entry_phys = to_physical(mem, elf.entry);
    // The entry passes if a loadable segment covers it or if the address behind its mirror is RAM.
    if (!elf.physical(elf.entry) && !mem.ram_pointer(entry_phys, 4))
        throw LoadError("program entry " + hex(elf.entry) + " is not in guest RAM");

    if (options.cmdline) {
        const ElfSection* area = elf.section(kCmdlineSection);
        // The section gives a virtual address. The segment that holds it supplies the physical
        // one, which may still be a mirror address.
        auto where = area ? elf.physical(area->addr) : std::nullopt;
        if (!where || area->size == 0)
            throw LoadError(std::string("program has no ") + kCmdlineSection + " area for the command line");
        // One byte is kept for the terminating zero: an area of 256 bytes takes at most 255
        // characters.
        if (options.cmdline->size() >= area->size)
            throw LoadError("command line is longer than the program's area (" +
                            std::to_string(area->size - 1) + " characters)");
        uint8_t* p = guest_range(machine, to_physical(mem, *where), area->size, "command-line area");
        // Clearing the whole area removes the rest of a longer built-in line and supplies the
        // terminator.
        std::memset(p, 0, area->size);
        std::memcpy(p, options.cmdline->data(), options.cmdline->size());
    }

    if (!options.initrd.empty()) {
        std::vector<uint8_t> initrd = read_file(options.initrd, "initrd");
        if (initrd.empty()) throw LoadError("initrd '" + options.initrd + "' is empty");
        if (initrd.size() > IpcMini::kMem2Boundary - kInitrdAddress)
            throw LoadError("initrd '" + options.initrd + "' does not fit in MEM2");
        std::memcpy(guest_range(machine, kInitrdAddress, uint32_t(initrd.size()), "initrd"), initrd.data(),
                    initrd.size());
        boot.initrd_start = kInitrdAddress;
        // The end is exclusive: a ramdisk of 0x1000 bytes runs from 0x10100000 to 0x10101000.
        boot.initrd_end = kInitrdAddress + uint32_t(initrd.size());
    }

    // A ramdisk needs a tree to name it, so without --dtb the one carried in the program is copied
    // and extended.
    if (!options.dtb.empty() || !options.initrd.empty()) {
        std::vector<uint8_t> source;
        std::string what;
        if (!options.dtb.empty()) {
            source = read_file(options.dtb, "device tree");
            what = "device tree '" + options.dtb + "'";
        } else {
            const ElfSection* carried = elf.section(kCarriedTreeSection);
            if (!carried || !carried->has_file_data)
                throw LoadError("--initrd needs --dtb: the program carries no device tree");
            // has_file_data means that parse() found this range inside the file.
            source.assign(elf.bytes.begin() + carried->offset, elf.bytes.begin() + carried->offset + carried->size);
            what = "the program's device tree";
        }
        std::vector<uint8_t> tree = make_tree(source, what, boot, !options.initrd.empty());
        std::memcpy(guest_range(machine, kTreeAddress, uint32_t(tree.size()), "device tree"), tree.data(),
                    tree.size());
        boot.tree = kTreeAddress;
    }

    CpuState& st = cpu.state();
    for (uint32_t& r : st.gpr) r = 0;
    st.gpr[3] = boot.tree;
    st.pc = elf.entry;
    st.msr = kMsrMe;
    // The two differ when the program was linked to a mirror. The first fetch from such an address
    // needs translation on and a block mapping that covers it; an entry at a physical address
    // starts with translation off.
    if (entry_phys != elf.entry) {
        // Entered through the cached mirror: keep the loader's mirrors of
        // MEM1 (0x80000000 cached, 0xc0000000 uncached) and MEM2 mapped.
        cpu.set_spr(kIbat0u, 0x80001fff);
        cpu.set_spr(kIbat0u + 1, 0x00000002);
        // Each upper word holds the effective base, a 256 MiB block length and the valid bits. The
        // lower word holds the physical base and read-write access.
        cpu.set_spr(kIbat0u + 2, 0x90001fff);
        cpu.set_spr(kIbat0u + 3, 0x10000002);
        cpu.set_spr(kDbat0u, 0x80001fff);
        cpu.set_spr(kDbat0u + 1, 0x00000002);
        cpu.set_spr(kDbat0u + 2, 0xc0001fff);
        // 0x2a adds the cache-inhibited and guarded bits to the read-write access of the cached
        // mapping, over the same physical base 0.
        cpu.set_spr(kDbat0u + 3, 0x0000002a);
        cpu.set_spr(kDbat0u + 4, 0x90001fff);
        cpu.set_spr(kDbat0u + 5, 0x10000002);
        st.msr |= kMsrIr | kMsrDr;
    }
    return boot;
}

}  // namespace wiisim
