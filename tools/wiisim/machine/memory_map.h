// The console's physical address space, as the processor sees it.
//
//   0x00000000  MEM1, 24 MiB
//   0x08000000  the embedded frame buffer, 3 MiB, which the device tree
//               lists as memory: plain RAM here
//   0x0c000000  Flipper register blocks
//   0x0d000000  Hollywood register blocks, also seen at 0x0d800000
//   0x10000000  MEM2, 64 MiB
// Everything else is unmapped: the access is reported (address, size, guest
// PC) and the bus answers false, so the processor takes a machine check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/device.h"
#include "wiisim/bus.h"

namespace wiisim {

class MemoryMap : public Bus {
public:
    static constexpr uint32_t kMem1Base = 0x00000000, kMem1Size = 24u << 20;
    static constexpr uint32_t kEfbBase = 0x08000000, kEfbSize = 3u << 20;
    static constexpr uint32_t kMem2Base = 0x10000000, kMem2Size = 64u << 20;

    MemoryMap();

    // Devices are decoded in the order they are added: add the small blocks
    // that sit inside a larger window first.
    void add(uint32_t base, Device& device);

    uint8_t* ram_pointer(uint32_t paddr, uint32_t len) override;
    bool read(uint32_t paddr, unsigned size, uint64_t& value, uint32_t pc) override;
    bool write(uint32_t paddr, unsigned size, uint64_t value, uint32_t pc) override;

    // Trace of every register access (to the given sink).
    void set_trace(std::function<void(const std::string&)> sink) { trace_ = std::move(sink); }
    // Where unmapped accesses are reported; the default prints to stderr.
    void set_unmapped_report(std::function<void(const std::string&)> sink) {
        report_ = std::move(sink);
    }
    uint64_t unmapped_accesses() const { return unmapped_; }
    // Called with the description of every unmapped access.
    void set_unmapped_hook(std::function<void(const std::string&)> hook) { unmapped_hook_ = std::move(hook); }

private:
    struct Region {
        uint32_t base;
        Device* device;
    };
    Device* find(uint32_t paddr, uint32_t& offset);
    bool access(uint32_t paddr, unsigned size, uint64_t& value, bool is_write, uint32_t pc);
    bool access_word(uint32_t paddr, unsigned size, uint32_t& value, bool is_write, uint32_t pc);
    void unmapped(uint32_t paddr, unsigned size, bool is_write, uint32_t pc);

    std::vector<uint8_t> mem1_, efb_, mem2_;
    std::vector<Region> regions_;
    std::function<void(const std::string&)> trace_;
    std::function<void(const std::string&)> report_;
    std::function<void(const std::string&)> unmapped_hook_;
    uint64_t unmapped_ = 0;
};

}  // namespace wiisim
