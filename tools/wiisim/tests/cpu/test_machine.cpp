/*
 * Wraps a program image in a minimal ELF file and runs it either in the model or under
 * qemu-ppc-static, yielding output and an exit code from both. In the model, load_elf copies the
 * file to memory and run_user_program plays the operating system, answering system calls whenever
 * the processor stops at a vector. The remaining helpers handle byte order, temporary files and
 * the search for tools.
 */
#include "test_machine.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace wiisim::test {

namespace {
// Stores the high byte first whatever the host's order; the vector must already reach past the
// last byte written.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
// The casts come before the shifts because a byte is promoted to int, where 0x80 << 24 would not
// fit.
uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    return (uint32_t(v[at]) << 24) | (uint32_t(v[at + 1]) << 16) | (uint32_t(v[at + 2]) << 8) | v[at + 3];
}
uint16_t get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t((v[at] << 8) | v[at + 1]); }
}  // namespace

std::vector<uint8_t> words_to_bytes(const std::vector<uint32_t>& w) {
    std::vector<uint8_t> b(w.size() * 4);
    for (size_t i = 0; i < w.size(); ++i) put32(b, i * 4, w[i]);
    return b;
}

// The one program header follows the 52-byte file header directly, and fields not set here, such
// as the section table's, stay zero. Base has to be a multiple of 0x1000, since file offset and
// address must agree modulo the alignment.
std::vector<uint8_t> make_elf(uint32_t base, const std::vector<uint8_t>& image, uint32_t entry) {
    const uint32_t off = 0x1000;   // page-aligned file offset of the segment
    std::vector<uint8_t> f(off + image.size(), 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
    std::memcpy(f.data(), ident, sizeof ident);
    put16(f, 16, 2);        // ET_EXEC
    put16(f, 18, 20);       // EM_PPC
    put32(f, 20, 1);
    put32(f, 24, entry);
    put32(f, 28, 52);       // program headers
    put16(f, 40, 52);
    put16(f, 42, 32);
    put16(f, 44, 1);
    put16(f, 46, 40);
    size_t ph = 52;
    put32(f, ph + 0, 1);    // PT_LOAD
    put32(f, ph + 4, off);
    put32(f, ph + 8, base);
    put32(f, ph + 12, base);
    put32(f, ph + 16, uint32_t(image.size()));
    put32(f, ph + 20, uint32_t(image.size()) + 0x10000);   // room for zeroed data
    put32(f, ph + 24, 7);   // RWX
    put32(f, ph + 28, 0x1000);
    std::memcpy(f.data() + off, image.data(), image.size());
    return f;
}

// Loads at the physical address of each segment, which make_elf sets equal to the virtual one. A
// segment without a RAM pointer is skipped, and the entry point is returned all the same.
uint32_t load_elf(TestBus& bus, const std::vector<uint8_t>& elf) {
    uint32_t phoff = get32(elf, 28);
    unsigned phnum = get16(elf, 44), phent = get16(elf, 42);
    for (unsigned i = 0; i < phnum; ++i) {
        size_t ph = phoff + i * phent;
        if (get32(elf, ph) != 1) continue;
        uint32_t o = get32(elf, ph + 4), pa = get32(elf, ph + 12), fs = get32(elf, ph + 16), ms = get32(elf, ph + 20);
        uint8_t* p = bus.ram_pointer(pa, ms);
        if (!p) continue;
        // Clearing comes first, so the bytes past the file's part are zero; it would wipe the
        // image if done after the copy.
        std::memset(p, 0, ms);
        std::memcpy(p, elf.data() + o, fs);
    }
    return get32(elf, 24);
}

const char* way_name(RunWay way) {
    return way == RunWay::Stepped ? "stepped" : way == RunWay::Interpreted ? "interpreted" : "translated";
}

// Each pass of the loop handles one exception, so max_cycles limits the stretch between two stops,
// not the whole program. Only the exit call sets finished.
UserRun run_user_program(const std::vector<uint8_t>& elf, uint64_t max_cycles, RunWay way) {
    TestMachine m;
    UserRun r;
    CpuState& st = m.st();
    st.pc = load_elf(m.bus, elf);
    st.msr = 0x7000;   // PR, FP, ME; translation off
    st.gpr[1] = kMem2Base + kMem2Size - 0x1000;
    bool stepped = way == RunWay::Stepped;
    if (stepped) {
        for (uint32_t v = 0x100; v <= 0x1700; v += 0x100) m.cpu.add_breakpoint(v);
    } else {
        // Translated blocks from their first entry, so that every one is.
        m.cpu.set_translation(way == RunWay::Translated, 1);
        // The stub's 16 bytes fit the 0x100 spacing of the vectors. Its store goes to 0x0d000000 +
        // 0xffc, and r4 is kept in SPRG1 because the stub needs it for the address.
        for (uint32_t v = 0x100; v <= 0x1700; v += 0x100)
            m.bus.put_words(v, {
                0x7c9143a6,   // mtsprg1 r4
                0x3c800d00,   // lis r4, 0x0d00
                0x90840ffc,   // stw r4, 0xffc(r4): stops the processor
                0x48000000,   // b .
            });
    }
    StopReason expected = stepped ? StopReason::Breakpoint : StopReason::Requested;
    for (;;) {
        StopReason why = m.cpu.run(max_cycles);
        if (why != expected) {
            r.out += "[stopped without exit]";
            break;
        }
        if (!stepped) {
            // The stop leaves pc on the stub's fourth instruction, so 0xc0c - 12 gives the vector
            // 0xc00, as in the stepped case. SPR 273 is SPRG1, which holds the program's r4.
            st.pc -= 12;
            st.gpr[4] = m.cpu.spr(273);
        }
        if (st.pc != 0xc00) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "[exception %#x at %08x srr1 %08x]", st.pc, m.cpu.spr(26), m.cpu.spr(27));
            r.out += buf;
            break;
        }
        if (st.gpr[0] == 1) {
            r.exit_code = int(st.gpr[3]);
            r.finished = true;
            break;
        }
        // Write: r4 is the address and r5 the length, which is also the result in r3. Other calls
        // get -38, ENOSYS on Linux.
        if (st.gpr[0] == 4) {
            std::string chunk(st.gpr[5], '\0');
            if (m.cpu.debug_read(st.gpr[4], chunk.data(), st.gpr[5])) r.out += chunk;
            st.gpr[3] = st.gpr[5];
        } else {
            st.gpr[3] = uint32_t(-38);
        }
        // Does the work of an rfi from SRR0 and SRR1; SRR0 already points past the sc.
        st.pc = m.cpu.spr(26);
        st.msr = m.cpu.spr(27);
    }
    r.instructions = m.cpu.instructions();
    return r;
}

// The process id keeps parallel test processes apart and the counter separates calls within one.
// The caller removes the file.
std::string temp_path(const std::string& stem) {
    static int counter = 0;
    return "/tmp/wiisim-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + stem;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Reads the raw stream buffer, so whitespace bytes are kept; a file that cannot be opened gives an
// empty vector.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Captures standard output only. The exit code is the low eight bits, so a guest's -1 arrives as
// 255 here but as -1 from run_user_program.
bool run_qemu_user(const std::vector<uint8_t>& elf, std::string& out, int& exit_code) {
    std::string path = temp_path("prog");
    write_file(path, elf);
    chmod(path.c_str(), 0755);
    std::string cmd = "qemu-ppc-static -cpu 750cl " + path;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[65536];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    unlink(path.c_str());
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFEXITED(status);
}

}  // namespace wiisim::test
