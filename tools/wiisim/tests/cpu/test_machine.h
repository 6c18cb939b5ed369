// A minimal machine for the processor tests: MEM1 and MEM2 as plain RAM, a
// small register block that records accesses, and nothing else (every other
// physical address is unmapped and ends in a machine check).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wiisim/bus.h"
#include "wiisim/clock.h"
#include "wiisim/cpu.h"

namespace wiisim::test {

constexpr uint32_t kMem1Size = 24u << 20;
constexpr uint32_t kMem2Base = 0x10000000, kMem2Size = 64u << 20;
constexpr uint32_t kRegBase = 0x0d000000;   // 4 KiB of scratch registers
constexpr uint32_t kRegStop = kRegBase + 0xffc; // a write stops the processor

class TestBus : public Bus {
public:
    TestBus()
        : mem1_(static_cast<uint8_t*>(std::calloc(kMem1Size, 1)), std::free),
          mem2_(static_cast<uint8_t*>(std::calloc(kMem2Size, 1)), std::free) {}

    uint8_t* ram_pointer(uint32_t pa, uint32_t len) override {
        if (uint64_t(pa) + len <= kMem1Size) return mem1_.get() + pa;
        if (pa >= kMem2Base && uint64_t(pa) + len <= uint64_t(kMem2Base) + kMem2Size)
            return mem2_.get() + (pa - kMem2Base);
        return nullptr;
    }
    bool read(uint32_t pa, unsigned size, uint64_t& v, uint32_t) override {
        if (pa < kRegBase || pa + size > kRegBase + 0x1000) return false;
        ++reads;
        v = 0;
        for (unsigned i = 0; i < size; ++i) v = (v << 8) | regs_[pa - kRegBase + i];
        return true;
    }
    bool write(uint32_t pa, unsigned size, uint64_t v, uint32_t) override {
        if (pa < kRegBase || pa + size > kRegBase + 0x1000) return false;
        ++writes;
        for (unsigned i = 0; i < size; ++i) regs_[pa - kRegBase + i] = uint8_t(v >> ((size - 1 - i) * 8));
        if (pa == kRegStop && on_stop) on_stop();
        if (on_write) on_write(pa, v);
        return true;
    }

    void put32(uint32_t pa, uint32_t v) {
        uint8_t* p = ram_pointer(pa, 4);
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
    }
    uint32_t get32(uint32_t pa) {
        uint8_t* p = ram_pointer(pa, 4);
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    void put_words(uint32_t pa, const std::vector<uint32_t>& w) {
        for (size_t i = 0; i < w.size(); ++i) put32(pa + uint32_t(i) * 4, w[i]);
    }

    int reads = 0, writes = 0;
    std::function<void()> on_stop;
    std::function<void(uint32_t pa, uint64_t v)> on_write;   // after any register write

private:
    std::unique_ptr<uint8_t, void (*)(void*)> mem1_, mem2_;
    uint8_t regs_[0x1000]{};
};

// Bus, clock and processor together.
struct TestMachine {
    TestBus bus;
    Clock clock;
    Cpu cpu{bus, clock};
    TestMachine() { bus.on_stop = [this] { cpu.request_stop(); }; }
    CpuState& st() { return cpu.state(); }
};

// Statically linked big-endian ELF32 executable with one loadable RWX segment.
std::vector<uint8_t> make_elf(uint32_t base, const std::vector<uint8_t>& image, uint32_t entry);
std::vector<uint8_t> words_to_bytes(const std::vector<uint32_t>& w);

// Loads the segments of an ELF32 big-endian executable into the bus; returns the entry.
uint32_t load_elf(TestBus& bus, const std::vector<uint8_t>& elf);

// Runs a user program in the model: translation off, user mode,
// FP on; `sc` with r0 = 4 (write) and r0 = 1 (exit) are served by the test.
// Stepped, breakpoints on the vectors keep the processor in its checked
// loop; the other ways run blocks, and the vectors stop the processor
// with a store.
enum class RunWay { Stepped, Interpreted, Translated };
struct UserRun {
    std::string out;
    int exit_code = -1;
    bool finished = false;
    uint64_t instructions = 0;
};
UserRun run_user_program(const std::vector<uint8_t>& elf, uint64_t max_cycles = 2'000'000'000,
                         RunWay way = RunWay::Stepped);
const char* way_name(RunWay way);

// Runs an executable under qemu-ppc-static -cpu 750cl and returns its output.
bool run_qemu_user(const std::vector<uint8_t>& elf, std::string& out, int& exit_code);
bool have_tool(const char* name);
std::string temp_path(const std::string& stem);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace wiisim::test
