// The guest profiler (--profile): every retired instruction is counted at
// its address, and a call stack is sampled from the back chain at a fixed
// instruction interval.  At the end of the run the counts are attributed
// to the functions of the ELF images' symbol tables and written as a table
// sorted by cost, with each function's callers, and optionally as folded
// stacks for flame-graph tools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "wiisim/cpu.h"

namespace wiisim {

// Functions of an ELF image: sorted start addresses with sizes and names.
class SymbolTable {
public:
    // Adds the function symbols of an ELF file; false (with a reason) when
    // it cannot be read.  `tag` follows each name (" [bootpack]").
    bool add_file(const std::string& path, std::string& error, const std::string& tag = "");
    // The function holding addr, or nullptr.
    const std::string* find(uint32_t addr) const;
    bool empty() const { return starts_.empty(); }

private:
    struct Symbol {
        uint32_t size;
        std::string name;
    };
    std::map<uint32_t, Symbol> starts_;
};

// The three address spaces the processor runs in.
enum class ProfileSpace : uint8_t { Real, Kernel, User };

class Profiler final : public InstructionObserver {
public:
    static constexpr uint64_t kSampleInterval = 1009;  // instructions between stack samples
    static constexpr int kMaxDepth = 48;

    explicit Profiler(Cpu& cpu) : cpu_(cpu) {}
    void retired(uint32_t pc, uint32_t msr) override;

    // Symbols of code run in real mode (the boot wrapper, the kernel's
    // first instructions), translated supervisor code (the kernel) and
    // user programs.
    SymbolTable& symbols(ProfileSpace s) { return symbols_[size_t(s)]; }

    // The report; the folded stacks when `folded` is not empty.  False when
    // a file cannot be written.
    bool write(const std::string& table, const std::string& folded, std::string& error) const;

private:
    struct Page {
        uint64_t count[1024] = {};
    };
    static uint64_t page_key(ProfileSpace s, uint32_t pc) { return uint64_t(s) << 32 | (pc >> 12); }
    static ProfileSpace space_of(uint32_t msr);
    void sample(uint32_t pc, uint32_t msr);
    std::string name_of(ProfileSpace s, uint32_t pc) const;

    Cpu& cpu_;
    SymbolTable symbols_[3];
    std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;
    uint64_t last_key_ = ~0ull;
    Page* last_page_ = nullptr;
    uint64_t total_ = 0, until_sample_ = kSampleInterval;
    // Sampled stacks, outermost first, each a list of (space, address).
    std::map<std::vector<uint64_t>, uint64_t> stacks_;
};

}  // namespace wiisim
