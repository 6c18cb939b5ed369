/*
 * Counts guest instructions by address while the processor runs and turns the counts into a
 * per-function report when asked. Symbol tables must be filled before the report is written, since
 * addresses are kept raw and are named only then. Each retired instruction bumps a counter in its
 * page, and at a fixed interval also records a call stack read from guest memory. The report joins
 * both sources: exact counts give the self column, while callers, the inclusive share and the
 * folded stacks come from the samples.
 */
#include "machine/profile.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "machine/elf_image.h"

namespace wiisim {

namespace {

// Putting the bytes together one at a time gives the same value on a host of either byte order and
// needs no alignment, which matters for fields at arbitrary file offsets.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

constexpr uint32_t kMsrPr = 0x4000, kMsrIr = 0x20;

// A C++ name as its source spells it, without the parameter list.
std::string readable_name(const std::string& mangled) {
    // The demangler also accepts bare type encodings, so without this test a C function called "i"
    // would come back as "int".
    if (mangled.compare(0, 2, "_Z") != 0) return mangled;
    int status = 0;
    char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d) return mangled;
    std::string n(d);
    // The demangler's result is allocated with malloc and belongs to the caller, so it is copied
    // first and then freed.
    std::free(d);
    int depth = 0;  // cut at the first '(' outside template arguments
    for (size_t i = 0; i < n.size(); i++) {
        // Parentheses inside template arguments belong to the name: "foo<int (*)(int)>::bar(int)"
        // becomes "foo<int (*)(int)>::bar". The "(anonymous " test likewise keeps "(anonymous
        // namespace)::f(int)" from being cut to nothing.
        if (n[i] == '<') depth++;
        else if (n[i] == '>') depth--;
        else if (n[i] == '(' && depth == 0 && n.compare(i, 11, "(anonymous ") != 0) return n.substr(0, i);
    }
    return n;
}
// A stack frame is one 64-bit value with the space above the 32-bit address: Kernel (1) at
// 0xc0001000 is 0x1c0001000. The report undoes this with the same shift and a cast to 32 bits.
constexpr uint64_t kSpaceShift = 32;

}  // namespace

// May be called repeatedly on one table; symbols accumulate. The whole file is read into memory,
// and offsets taken from it are compared with its size before use.
bool SymbolTable::add_file(const std::string& path, std::string& error, const std::string& tag) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open '" + path + "'";
        return false;
    }
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 52 bytes is the size of an ELF32 header, so the fixed header offsets read below exist once
    // this test has passed.
    if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF\x01\x02", 6) != 0) {
        error = "'" + path + "' is not a 32-bit big-endian ELF file";
        return false;
    }
    uint32_t shoff = be32(&b[32]);
    uint16_t shentsize = be16(&b[46]), shnum = be16(&b[48]);
    // The sum is done in 64 bits because a large 32-bit offset could otherwise wrap and pass. It
    // covers the whole table, so section(i) is valid for every i below shnum.
    if (shentsize < 40 || uint64_t(shoff) + uint64_t(shnum) * shentsize > b.size()) {
        error = "'" + path + "' has a damaged section table";
        return false;
    }
    auto section = [&](unsigned i) { return &b[shoff + i * shentsize]; };
    size_t found = 0;
    for (unsigned i = 0; i < shnum; i++) {
        const uint8_t* sh = section(i);
        if (be32(sh + 4) != 2 /* SHT_SYMTAB */) continue;
        uint32_t off = be32(sh + 16), size = be32(sh + 20), link = be32(sh + 24), entsize = be32(sh + 36);
        // A symbol table's link field is the index of its string table's section, and must be
        // checked before section(link) uses it. A malformed table is skipped rather than refused,
        // so another one in the file can still supply symbols.
        if (link >= shnum || entsize < 16 || uint64_t(off) + size > b.size()) continue;
        const uint8_t* strsh = section(link);
        uint32_t stroff = be32(strsh + 16), strsize = be32(strsh + 20);
        if (uint64_t(stroff) + strsize > b.size()) continue;
        for (uint32_t s = 0; s + entsize <= size; s += entsize) {
            const uint8_t* sym = &b[off + s];
            uint32_t name = be32(sym), value = be32(sym + 4), sz = be32(sym + 8);
            uint8_t type = sym[12] & 15;
            uint16_t shndx = be16(sym + 14);
            // Functions, and the plain labels of hand-written code in
            // executable sections.
            bool code = type == 2 /* STT_FUNC */ ||
                        (type == 0 && shndx > 0 && shndx < shnum && (be32(section(shndx) + 8) & 4 /* SHF_EXECINSTR */));
            if (!code || name >= strsize || value == 0) continue;
            const char* text = reinterpret_cast<const char*>(&b[stroff + name]);
            // The length is bounded by what remains of the string table, so a last name without a
            // terminator does not run past it.
            std::string n = readable_name(std::string(text, strnlen(text, strsize - name)));
            // Local labels would otherwise become the nearest start address for the code after
            // them and take that code away from its function.
            if (n.empty() || n[0] == '.' || n[0] == '$') continue;
            n += tag;
            auto [it, added] = starts_.emplace(value, Symbol{sz, n});
            if (!added && it->second.size < sz) it->second = Symbol{sz, n};  // aliases: keep the one with a size
            found++;
        }
    }
    if (found == 0) {
        error = "'" + path + "' has no function symbols";
        return false;
    }
    return true;
}

// upper_bound gives the first symbol starting after addr, so the one before it is the candidate.
// With a symbol at 0x1000 of size 0x20, 0x101c is found and 0x1020 is not, unless another symbol
// starts there.
const std::string* SymbolTable::find(uint32_t addr) const {
    auto it = starts_.upper_bound(addr);
    if (it == starts_.begin()) return nullptr;
    --it;
    // A symbol without a size covers what lies up to the next one.
    if (it->second.size && addr - it->first >= it->second.size) return nullptr;
    return &it->second.name;
}

// The problem-state bit is tested first, so user code counts as User whatever its translation bit
// says. Real is left for supervisor code with instruction translation off.
ProfileSpace Profiler::space_of(uint32_t msr) {
    return (msr & kMsrPr) ? ProfileSpace::User : (msr & kMsrIr) ? ProfileSpace::Kernel : ProfileSpace::Real;
}

// Runs for every retired instruction, so the last page is remembered and the map is searched only
// when the space or page changes. The initial key of all ones matches no real page, which forces a
// lookup on the first call. Pages are held by pointer, so last_page_ survives a rehash of the map.
void Profiler::retired(uint32_t pc, uint32_t msr) {
    ProfileSpace s = space_of(msr);
    uint64_t key = page_key(s, pc);
    if (key != last_key_) {
        std::unique_ptr<Page>& p = pages_[key];
        if (!p) p = std::make_unique<Page>();
        last_page_ = p.get();
        last_key_ = key;
    }
    // Instructions are four bytes, so a 4 KiB page has 1024 slots: pc 0x80001234 uses slot 0x234 /
    // 4 = 141.
    last_page_->count[(pc >> 2) & 1023]++;
    total_++;
    if (--until_sample_ == 0) {
        until_sample_ = kSampleInterval;
        sample(pc, msr);
    }
}

// The stack from the back chain: each frame's first word points at the
// caller's frame, whose second word is where the callee saved its return
// address.  A chain that does not climb, or leaves the stack's 64 KiB, ends.
void Profiler::sample(uint32_t pc, uint32_t msr) {
    // Callers are given the space of the sampled instruction; the chain itself does not record
    // one.
    uint64_t space = uint64_t(space_of(msr)) << kSpaceShift;
    std::vector<uint64_t> frames{space | pc};
    uint32_t sp = cpu_.state().gpr[1];
    for (int depth = 1; depth < kMaxDepth; depth++) {
        uint8_t word[4];
        if (!cpu_.debug_read(sp, word, 4)) break;
        uint32_t next = be32(word);
        // Requiring next above sp makes the walk move upward and keeps the subtraction from
        // wrapping. The 64 KiB bound applies to each step from one frame to the next.
        if (next <= sp || next - sp > 0x10000 || (next & 3)) break;
        if (!cpu_.debug_read(next + 4, word, 4)) break;
        uint32_t ret = be32(word);
        if (ret < 4) break;
        frames.push_back(space | (ret - 4));  // the call, not the instruction after it
        sp = next;
    }
    std::reverse(frames.begin(), frames.end());
    stacks_[frames]++;
}

// Supervisor code is looked up in the kernel's symbols, then the boot
// wrapper's, then as the kernel's early code running untranslated at
// its physical address.  Code without a symbol is named by its page.
std::string Profiler::name_of(ProfileSpace s, uint32_t pc) const {
    const std::string* n = nullptr;
    if (s == ProfileSpace::User) {
        n = symbols_[size_t(ProfileSpace::User)].find(pc);
    } else {
        n = symbols_[size_t(ProfileSpace::Kernel)].find(pc);
        if (!n) n = symbols_[size_t(ProfileSpace::Real)].find(pc);
        // Adding the kernel's base turns 0x00003000 into 0xc0003000. The guard keeps out addresses
        // for which the sum would wrap around.
        if (!n && pc < 0xc0000000u) n = symbols_[size_t(ProfileSpace::Kernel)].find(pc + 0xc0000000u);
    }
    if (n) return *n;
    // Unnamed code in a page shares one name, so 0x1234 is counted under "[user
    // 00001000-00001fff]" in user space.
    char buf[48];
    std::snprintf(buf, sizeof buf, "[%s %08x-%08x]", s == ProfileSpace::User ? "user" : "supervisor", pc & ~0xfffu,
                  pc | 0xfffu);
    return buf;
}

bool Profiler::write(const std::string& table, const std::string& folded, std::string& error) const {
    // Instructions per function, by space (the same name in two spaces is
    // two functions).
    std::map<std::string, uint64_t> self;
    uint64_t by_space[3] = {};
    for (const auto& [key, page] : pages_) {
        ProfileSpace s = ProfileSpace(key >> 32);
        // The shift pushes the space bits out of the low 32 and leaves the page's start address.
        uint32_t base = uint32_t(key << 12);
        for (unsigned i = 0; i < 1024; i++) {
            if (!page->count[i]) continue;
            self[name_of(s, base + i * 4)] += page->count[i];
            by_space[size_t(s)] += page->count[i];
        }
    }
    // Callers from the samples: for each function, the functions just above it.
    std::map<std::string, std::map<std::string, uint64_t>> callers;
    std::map<std::string, uint64_t> inclusive;
    uint64_t samples = 0;
    std::map<std::string, uint64_t> folded_lines;
    for (const auto& [frames, count] : stacks_) {
        samples += count;
        std::vector<std::string> names;
        for (uint64_t f : frames) names.push_back(name_of(ProfileSpace(f >> kSpaceShift), uint32_t(f)));
        std::string line;
        std::vector<std::string> seen;
        for (size_t i = 0; i < names.size(); i++) {
            if (i) line += ';';
            line += names[i];
            if (std::find(seen.begin(), seen.end(), names[i]) == seen.end()) {
                inclusive[names[i]] += count;  // recursion counts once
                seen.push_back(names[i]);
            }
        }
        // The last name is the sampled function and the one before it its direct caller. A stack
        // of one frame adds no caller, and a recursive function can appear as its own.
        if (names.size() >= 2) callers[names.back()][names[names.size() - 2]] += count;
        // Different addresses can give the same line of names, so counts are added up. Scaling by
        // the interval estimates instructions: 3 samples become 3027.
        folded_lines[line] += count * kSampleInterval;
    }
    std::vector<std::pair<uint64_t, std::string>> order;
    for (const auto& [name, n] : self) order.emplace_back(n, name);
    // Ties are broken by name, which keeps the order of rows fixed.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });

    FILE* f = std::fopen(table.c_str(), "w");
    if (!f) {
        error = "cannot write the profile to '" + table + "'";
        return false;
    }
    std::fprintf(f, "# wiisim profile: %llu instructions (untranslated %llu, supervisor %llu, user %llu)\n",
                 (unsigned long long)total_, (unsigned long long)by_space[0], (unsigned long long)by_space[1],
                 (unsigned long long)by_space[2]);
    std::fprintf(f, "# %llu call stacks sampled, one every %llu instructions; 'in' is the share of samples\n"
                    "# with the function anywhere on the stack, callers are those just above it\n",
                 (unsigned long long)samples, (unsigned long long)kSampleInterval);
    std::fprintf(f, "%14s %7s %7s  %s\n", "instructions", "self", "in", "function (callers)");
    for (const auto& [n, name] : order) {
        // A function can have counts yet appear in no sample; its share is then zero.
        double in = samples ? 100.0 * double(inclusive.count(name) ? inclusive.at(name) : 0) / double(samples) : 0;
        std::fprintf(f, "%14llu %6.2f%% %6.2f%%  %s", (unsigned long long)n, total_ ? 100.0 * double(n) / double(total_) : 0.0,
                     in, name.c_str());
        auto c = callers.find(name);
        if (c != callers.end()) {
            std::vector<std::pair<uint64_t, std::string>> by;
            uint64_t all = 0;
            // The total includes callers beyond the four printed, so the percentages shown may add
            // up to less than 100.
            for (const auto& [caller, k] : c->second) by.emplace_back(k, caller), all += k;
            std::sort(by.rbegin(), by.rend());
            std::fprintf(f, " <-");
            for (size_t i = 0; i < by.size() && i < 4; i++)
                std::fprintf(f, "%s %s %.0f%%", i ? "," : "", by[i].second.c_str(), 100.0 * double(by[i].first) / double(all));
        }
        std::fputc('\n', f);
    }
    // Buffered output may reach the disk only here, so a full disk can first show up as a failed
    // close.
    bool ok = std::fclose(f) == 0;
    if (!ok) {
        error = "cannot write the profile to '" + table + "'";
        return false;
    }
    if (folded.empty()) return true;
    f = std::fopen(folded.c_str(), "w");
    if (!f) {
        error = "cannot write the folded stacks to '" + folded + "'";
        return false;
    }
    for (const auto& [line, n] : folded_lines) std::fprintf(f, "%s %llu\n", line.c_str(), (unsigned long long)n);
    if (std::fclose(f) != 0) {
        error = "cannot write the folded stacks to '" + folded + "'";
        return false;
    }
    return true;
}

}  // namespace wiisim
