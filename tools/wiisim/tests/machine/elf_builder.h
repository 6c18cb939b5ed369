// Builds small big-endian PowerPC ELF files for the loader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wiisim {

struct TestSegment {
    uint32_t vaddr, paddr;
    std::vector<uint8_t> data;
    uint32_t memsz;  // >= data.size()
};
struct TestSection {
    std::string name;
    uint32_t addr;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> build_elf(uint32_t entry, const std::vector<TestSegment>& segments,
                               const std::vector<TestSection>& sections = {});

}  // namespace wiisim
