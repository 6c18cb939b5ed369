/*
 * Routes each physical access of the processor to a RAM array or to the device whose register
 * block covers the address. read and write both go through access, which tries ram_pointer first
 * and only then cuts the access into pieces that access_word hands to one device at a time. Guest
 * values are big-endian, so bytes and register lanes run from the most significant down, whatever
 * the host's order. An access that nothing answers ends in unmapped and returns false.
 */
#include "machine/memory_map.h"

#include <cinttypes>
#include <cstdio>

namespace wiisim {

namespace {
// The one address bit that differs between the two Hollywood views; find clears it, so 0x0d806000
// is looked up as 0x0d006000.
constexpr uint32_t kHollywoodMirror = 0x00800000;
constexpr unsigned kReportLimit = 32;

std::string hex(uint64_t v, int width) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, width, v);
    return buf;
}
}  // namespace

MemoryMap::MemoryMap() : mem1_(kMem1Size), efb_(kEfbSize), mem2_(kMem2Size) {
    report_ = [](const std::string& line) { std::fprintf(stderr, "wiisim: %s\n", line.c_str()); };
}

// Keeps the device's address, not a copy, so the device must outlive the map.
void MemoryMap::add(uint32_t base, Device& device) { regions_.push_back({base, &device}); }

uint8_t* MemoryMap::ram_pointer(uint32_t paddr, uint32_t len) {
    // Summed in 64 bits so that a range at the top does not wrap: 0xfffffffc + 8 gives
    // 0x100000004, not 4.
    uint64_t end = uint64_t(paddr) + len;
    if (end <= kMem1Base + uint64_t(kMem1Size)) return mem1_.data() + paddr;
    if (paddr >= kMem2Base && end <= kMem2Base + uint64_t(kMem2Size))
        return mem2_.data() + (paddr - kMem2Base);
    if (paddr >= kEfbBase && end <= kEfbBase + uint64_t(kEfbSize)) return efb_.data() + (paddr - kEfbBase);
    return nullptr;
}

Device* MemoryMap::find(uint32_t paddr, uint32_t& offset) {
    if ((paddr & 0xff800000) == 0x0d800000) paddr &= ~kHollywoodMirror;
    for (const Region& r : regions_) {
        if (paddr < r.base) continue;
        uint32_t off = paddr - r.base;
        // A device may decline a word inside its window; the search then goes on to the regions
        // added after it.
        if (off < r.device->size() && r.device->decodes(off & ~3u)) {
            offset = off;
            return r.device;
        }
    }
    return nullptr;
}

// One access inside one aligned word of a device.
bool MemoryMap::access_word(uint32_t paddr, unsigned size, uint32_t& value, bool is_write, uint32_t pc) {
    uint32_t offset;
    Device* dev = find(paddr, offset);
    if (!dev) return false;
    // Lane of the piece in its big-endian word: one byte at offset 1 gives 8 * (4 - 1 - 1) = 16,
    // so lanes is 0x00ff0000.
    unsigned shift = 8 * (4 - size - (offset & 3));
    uint32_t lanes = (size == 4 ? 0xffffffffu : ((1u << (8 * size)) - 1)) << shift;
    uint32_t word_offset = offset & ~3u;
    if (is_write) {
        if (trace_) trace_(std::string(dev->name()) + ": write" + std::to_string(size * 8) + " " +
                           hex(paddr, 8) + " = " + hex(value, size * 2) + " (pc " + hex(pc, 8) + ")");
        dev->write32(word_offset, value << shift, lanes);
    } else {
        uint32_t word = dev->read32(word_offset);
        value = (word & lanes) >> shift;
        if (trace_) trace_(std::string(dev->name()) + ": read" + std::to_string(size * 8) + " " +
                           hex(paddr, 8) + " -> " + hex(value, size * 2) + " (pc " + hex(pc, 8) + ")");
    }
    return true;
}

bool MemoryMap::access(uint32_t paddr, unsigned size, uint64_t& value, bool is_write, uint32_t pc) {
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        unmapped(paddr, size, is_write, pc);
        return false;
    }
    if (uint8_t* p = ram_pointer(paddr, size)) {
        if (is_write) {
            for (unsigned i = 0; i < size; ++i) p[i] = uint8_t(value >> (8 * (size - 1 - i)));
        } else {
            uint64_t v = 0;
            for (unsigned i = 0; i < size; ++i) v = (v << 8) | p[i];
            value = v;
        }
        return true;
    }
    // Registers: split into pieces that stay inside one aligned word.
    uint64_t result = 0;
    unsigned done = 0;
    while (done < size) {
        uint32_t a = paddr + done;
        unsigned piece = size - done;
        if (piece > 4) piece = 4;
        // A piece that would cross a word or is misaligned shrinks to one byte: four bytes at an
        // address ending in 2 go out as 1, 1 and 2.
        if ((a & 3) + piece > 4 || (a & (piece - 1)) != 0) piece = 1;
        unsigned shift = 8 * (size - done - piece);
        uint32_t part = uint32_t(value >> shift) & (piece == 4 ? 0xffffffffu : ((1u << (8 * piece)) - 1));
        if (!access_word(a, piece, part, is_write, pc)) {
            unmapped(paddr, size, is_write, pc);
            return false;
        }
        result |= uint64_t(part) << shift;
        done += piece;
    }
    if (!is_write) value = result;
    return true;
}

bool MemoryMap::read(uint32_t paddr, unsigned size, uint64_t& value, uint32_t pc) {
    value = 0;
    return access(paddr, size, value, false, pc);
}

bool MemoryMap::write(uint32_t paddr, unsigned size, uint64_t value, uint32_t pc) {
    return access(paddr, size, value, true, pc);
}

void MemoryMap::unmapped(uint32_t paddr, unsigned size, bool is_write, uint32_t pc) {
    ++unmapped_;
    std::string what = std::string("unmapped ") + (is_write ? "write" : "read") + " of " +
                       std::to_string(size) + " bytes at " + hex(paddr, 8) + " (pc " + hex(pc, 8) + ")";
    // Counting and the hook go on past the limit; only the report stops.
    if (report_ && unmapped_ <= kReportLimit)
        report_(what + (unmapped_ == kReportLimit ? "; further unmapped accesses are not reported" : ""));
    if (unmapped_hook_) unmapped_hook_(what);
}

}  // namespace wiisim
