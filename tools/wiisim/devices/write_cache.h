// A volatile write cache in front of a host image file, for the model's
// storage devices.  While it is on, written blocks stay in the device's
// memory: a flush (SYNCHRONIZE CACHE, the eMMC cache flush) or a write
// with forced unit access puts them on the medium, and when the cache is
// full its oldest blocks go there first.  Reads see the cached blocks over
// the file.  What the cache holds when the machine stops is lost, as at a
// power cut: the file then holds what reached the medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wiisim {

class WriteCache {
public:
    static constexpr size_t kBlock = 512;

    // A cache of capacity bytes (a multiple of 512; 0: none, every write is
    // on the medium at once).
    explicit WriteCache(size_t capacity = 0) : capacity_blocks_(capacity / kBlock) {}
    bool present() const { return capacity_blocks_ != 0; }
    size_t capacity() const { return capacity_blocks_ * kBlock; }
    // The device's cache switch (on from power-on unless the device's
    // protocol says otherwise); switching it off flushes it.
    bool on() const { return present() && on_; }
    bool set_on(int fd, bool on);

    // Writes count blocks at lba: cached, or on the medium with fua or
    // while the cache is off.  False when the file refuses a write.
    bool write(int fd, uint64_t lba, const uint8_t* data, size_t count, bool fua);
    // Reads count blocks at lba (the file with the cached blocks over it);
    // false when the file cannot be read.
    bool read(int fd, uint64_t lba, uint8_t* data, size_t count) const;
    // Puts every cached block on the medium, oldest first.
    bool flush(int fd);
    // Forgets the cached blocks of a range the device wrote to the medium
    // itself (unmap, erase).
    void drop(uint64_t lba, uint64_t count);

    size_t cached_blocks() const { return blocks_.size(); }
    uint64_t flushes() const { return flushes_; }

private:
    struct Entry {
        uint64_t seq;
        std::vector<uint8_t> data;
    };
    bool evict_oldest(int fd);

    size_t capacity_blocks_;
    bool on_ = true;
    uint64_t next_seq_ = 0, flushes_ = 0;
    std::map<uint64_t, Entry> blocks_;  // by LBA
    std::map<uint64_t, uint64_t> age_;  // seq -> LBA, oldest first
};

// "SIZE" with an optional K or M suffix (bytes, a multiple of 512 and not
// 0); false for anything else.
bool parse_cache_size(const std::string& text, size_t& out);

}  // namespace wiisim
