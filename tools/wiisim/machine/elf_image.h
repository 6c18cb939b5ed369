// A 32-bit big-endian PowerPC ELF executable, checked and indexed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wiisim {

// Bad input from the user: the front end prints it and exits non-zero.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ElfSegment {
    uint32_t vaddr, paddr, offset, filesz, memsz;
};

struct ElfSection {
    std::string name;
    uint32_t addr, offset, size;
    bool has_file_data;
};

struct ElfImage {
    std::vector<uint8_t> bytes;
    uint32_t entry = 0;
    std::vector<ElfSegment> segments;  // loadable ones only
    std::vector<ElfSection> sections;  // empty when the file has no section table

    // Throws LoadError with a one-line reason.
    static ElfImage parse(std::vector<uint8_t> bytes);
    const ElfSection* section(const std::string& name) const;
    // Physical address of a virtual address inside a loadable segment.
    std::optional<uint32_t> physical(uint32_t vaddr) const;
};

}  // namespace wiisim
