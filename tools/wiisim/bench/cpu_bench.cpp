// Processor speed: runs freestanding guest programs (an integer loop and a
// memory-copy loop) with translation on (block and page-table mappings)
// and prints guest instructions per second; runs the same binaries under
// qemu-ppc-static in the same run (less its start-up) and prints the
// ratio.  Both are timed in processor time (the model's thread, qemu's
// process), which a busy host does not stretch as it does wall time.
// Each figure is the best of a few runs, since a busy host only ever
// makes a run slower, and the runs of the two take turns.
//   wiisim_cpu_bench [guest source directory [runs]]
#include <sys/resource.h>
#include <sys/wait.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_machine.h"

using namespace wiisim;
using namespace wiisim::test;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of this thread: steadier than wall time on a busy host.
double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool build_guest(const std::string& src, const std::string& elf) {
    std::string o = elf + ".o";
    std::string cmd = "clang --target=powerpc-unknown-elf -mcpu=750 -O2 -ffreestanding -nostdlib -fno-builtin -c " +
                      src + " -o " + o + " && ld.lld -Ttext=0x10000000 -e _start " + o + " -o " + elf;
    return std::system(cmd.c_str()) == 0;
}

// Every vector stores its number (0xc00 for the exit call) to the stop register.
void install_vectors(TestBus& bus) {
    for (uint32_t v = 0x100; v <= 0x1700; v += 0x100) {
        bus.put32(v, 0x38600000 | v);          // li r3, v (kept for exit: r3 is the code)
        if (v == 0xc00) bus.put32(v, 0x60000000);
        bus.put32(v + 4, 0x3c800d00);          // lis r4, 0x0d00
        bus.put32(v + 8, 0x90640ffc);          // stw r3, 0xffc(r4)
        bus.put32(v + 12, 0x48000000);         // b .
    }
}

struct Result {
    uint64_t instructions = 0;
    double seconds = 0;
    uint32_t exit_code = 0;
};

// Identity-maps MEM2 page by page through a 256 KiB hash table at 8 MiB
// (segment 1, VSID 0x111), filling primary then secondary groups.
void map_pages(TestMachine& m) {
    const uint32_t org = 0x00800000, mask = 0x3, vsid = 0x111;
    for (uint32_t ea = kMem2Base; ea < kMem2Base + kMem2Size; ea += 4096) {
        uint32_t pindex = (ea >> 12) & 0xffff;
        bool placed = false;
        for (uint32_t h = 0; h < 2 && !placed; ++h) {
            uint32_t hash = (vsid ^ pindex) & 0x7ffff;
            if (h) hash = ~hash & 0x7ffff;
            uint32_t pteg = org | (((hash >> 10) & mask) << 16) | ((hash & 0x3ff) << 6);
            for (uint32_t slot = 0; slot < 8 && !placed; ++slot) {
                uint32_t at = pteg + slot * 8;
                if (m.bus.get32(at) & 0x80000000) continue;
                m.bus.put32(at, 0x80000000 | (vsid << 7) | (h << 6) | (pindex >> 10));
                m.bus.put32(at + 4, ea | 2);
                placed = true;
            }
        }
    }
    m.cpu.set_spr(25, org | mask);   // SDR1
    m.st().sr[1] = 0x20000000 | vsid;   // user key 1, read/write pages
}

Result run_model(const std::vector<uint8_t>& elf, bool hashed) {
    TestMachine m;
    install_vectors(m.bus);
    CpuState& st = m.st();
    st.pc = load_elf(m.bus, elf);
    if (hashed) {
        map_pages(m);
    } else {
        // 256 MiB block at 0x10000000, identity-mapped, user and supervisor.
        for (unsigned spr : {528u, 536u}) {
            m.cpu.set_spr(spr, 0x10001fff);
            m.cpu.set_spr(spr + 1, 0x10000002);
        }
    }
    st.msr = 0x7030;   // PR, FP, ME, IR, DR
    st.gpr[1] = kMem2Base + kMem2Size - 0x1000;
    double t0 = thread_seconds();
    m.cpu.run(UINT64_MAX / 2);
    Result r;
    r.seconds = thread_seconds() - t0;
    r.instructions = m.cpu.instructions();
    r.exit_code = st.gpr[3];
    return r;
}

// Processor time (user and system) of the children waited for so far.
double children_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct QemuRun {
    double cpu = 0, wall = 0;
};

QemuRun run_qemu(const std::string& elf, int& code) {
    double c0 = children_seconds();
    auto t0 = std::chrono::steady_clock::now();
    int status = std::system(("qemu-ppc-static -cpu 750cl " + elf).c_str());
    QemuRun r{children_seconds() - c0, seconds_since(t0)};
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// qemu-ppc-static's own cost of a run (the shell, loading, its exit) from a
// guest that exits at once: taken off each timed run, which measures the
// whole process while the model's figure is of the guest's run alone.
double qemu_start_up(const std::string& dir, int runs) {
    std::string elf = temp_path("bench-exit");
    double best = 0;
    if (build_guest(dir + "/guest_exit.c", elf)) {
        int code = -1;
        best = 1e30;
        for (int k = 0; k < runs; ++k) best = std::min(best, run_qemu(elf, code).cpu);
        if (code != 0) best = 0;
    }
    std::remove(elf.c_str());
    std::remove((elf + ".o").c_str());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : WIISIM_BENCH_DIR;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    bool qemu = have_tool("qemu-ppc-static");
    int failures = 0;
    double start_up = qemu ? qemu_start_up(dir, std::max(runs, 5)) : 0;
    if (qemu) std::printf("qemu-ppc-static start-up and exit: %.4f s cpu, taken off its runs below\n", start_up);
    for (const char* name : {"int", "memcpy"}) {
        std::string elf = temp_path(std::string("bench-") + name);
        if (!build_guest(dir + "/guest_" + name + ".c", elf)) {
            std::fprintf(stderr, "cannot build guest_%s.c\n", name);
            return 2;
        }
        // The model's two ways and qemu-ppc-static take turns, so that a
        // spell of a slower host falls on each of them alike.
        Result r;
        double best[2] = {1e30, 1e30}, best_qemu = 1e30, best_wall = 1e30;
        int code = -1;
        for (int k = 0; k < runs; ++k) {
            for (bool hashed : {false, true}) {
                r = run_model(read_file(elf), hashed);
                best[hashed] = std::min(best[hashed], r.seconds);
            }
            if (qemu) {
                QemuRun q = run_qemu(elf, code);
                best_qemu = std::min(best_qemu, q.cpu);
                best_wall = std::min(best_wall, q.wall);
            }
        }
        double best_model = 0;
        for (bool hashed : {false, true}) {
            double mips = r.instructions / best[hashed] / 1e6;
            best_model = std::max(best_model, mips);
            std::printf("%-7s model (%s): %llu instructions in %.3f s cpu = %.0f MIPS (exit %u)\n", name,
                        hashed ? "page table" : "block", (unsigned long long)r.instructions, best[hashed], mips,
                        r.exit_code);
        }
        if (qemu) {
            double net = std::max(best_qemu - start_up, 1e-6);
            double mips = r.instructions / net / 1e6;
            std::printf("%-7s qemu-ppc-static: %.3f s cpu, %.3f s wall (%.3f s cpu of guest) = %.0f MIPS (exit %d); "
                        "the model runs at %.2f times its rate\n",
                        name, best_qemu, best_wall, net, mips, code, best_model / mips);
            if (code != int(r.exit_code)) {
                std::printf("%-7s exit codes differ\n", name);
                ++failures;
            }
        }
        std::remove(elf.c_str());
        std::remove((elf + ".o").c_str());
    }
    return failures ? 1 : 0;
}
