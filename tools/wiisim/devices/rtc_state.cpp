/*
 * Turns the RTC chip's saved state into a short text and back, and keeps that text in a host file.
 * format_rtc_state and parse_rtc_state must agree on the order of lines and words, because the
 * parser goes by position and accepts nothing extra or missing. Loading hands the whole text to
 * the parser, and saving writes the formatted text beside the target before replacing it.
 */
#include "devices/rtc_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace wiisim {

namespace {

constexpr const char* kMagic = "wiisim-rtc-state 1";

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// A whole word as a number of the given range; false on anything else.
bool number(const std::string& word, int64_t low, int64_t high, int64_t& out) {
    if (word.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for a new one.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads both the decimal offset and the values written with 0x.
    long long v = std::strtoll(word.c_str(), &end, 0);
    // A character left over at end makes the word invalid, so "12x" is refused.
    if (errno || *end || v < low || v > high) return false;
    out = v;
    return true;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

}  // namespace

std::string format_rtc_state(const RtcFileState& s) {
    std::string out = std::string(kMagic) + "\n";
    out += "offset " + std::to_string(s.offset) + "\n";
    out += "control0 " + hex(s.chip.control0) + "\n";
    for (size_t i = 0; i < RtcSram::kStorage.size(); ++i)
        out += "reg " + hex(RtcSram::kStorage[i]) + " " + hex(s.chip.storage[i]) + "\n";
    out += "sram";
    for (uint32_t w : s.chip.sram) out += " " + hex(w);
    out += "\nend\n";
    return out;
}

RtcFileState parse_rtc_state(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The five fixed lines are the magic, offset, control0, sram and end; with four storage
    // registers that makes nine.
    const size_t expected = 5 + RtcSram::kStorage.size();
    // getline also returns a last line that lacks its newline, so the final character is tested to
    // catch a text that was cut off.
    if (text.empty() || text.back() != '\n' || lines.size() != expected)
        throw std::runtime_error("it has " + std::to_string(lines.size()) + " complete lines, not " +
                                 std::to_string(expected));
    auto bad = [](size_t n, const std::string& what) {
        return std::runtime_error("line " + std::to_string(n + 1) + ": " + what);
    };
    if (lines[0] != kMagic) throw bad(0, "not \"" + std::string(kMagic) + "\"");
    RtcFileState s;
    int64_t v = 0;
    std::vector<std::string> w = words(lines[1]);
    // The offset keeps the counter (0 .. 2^32-1) within reach of any host time.
    if (w.size() != 2 || w[0] != "offset" || !number(w[1], -(int64_t(1) << 40), int64_t(1) << 40, v))
        throw bad(1, "not \"offset SECONDS\"");
    s.offset = v;
    w = words(lines[2]);
    if (w.size() != 2 || w[0] != "control0" || !number(w[1], 0, UINT32_MAX, v)) throw bad(2, "not \"control0 VALUE\"");
    s.chip.control0 = uint32_t(v);
    for (size_t i = 0; i < RtcSram::kStorage.size(); ++i) {
        size_t n = 3 + i;
        w = words(lines[n]);
        int64_t reg = 0;
        if (w.size() != 3 || w[0] != "reg" || !number(w[1], 0, UINT32_MAX, reg) || uint32_t(reg) != RtcSram::kStorage[i] ||
            !number(w[2], 0, UINT32_MAX, v))
            throw bad(n, "not \"reg " + hex(RtcSram::kStorage[i]) + " VALUE\"");
        s.chip.storage[i] = uint32_t(v);
    }
    size_t n = 3 + RtcSram::kStorage.size();
    w = words(lines[n]);
    if (w.size() != 1 + s.chip.sram.size() || w[0] != "sram")
        throw bad(n, "not \"sram\" and " + std::to_string(s.chip.sram.size()) + " words");
    for (size_t i = 0; i < s.chip.sram.size(); ++i) {
        if (!number(w[1 + i], 0, UINT32_MAX, v)) throw bad(n, "SRAM word " + std::to_string(i) + " is not a 32-bit value");
        s.chip.sram[i] = uint32_t(v);
    }
    if (lines[n + 1] != "end") throw bad(n + 1, "not \"end\"");
    return s;
}

std::optional<RtcFileState> load_rtc_state(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        // Just a missing file counts as no state; other failures throw, so a state that exists is
        // not mistaken for a first run.
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
    }
    std::stringstream text;
    text << f.rdbuf();
    if (f.bad()) throw std::runtime_error("cannot read it");
    return parse_rtc_state(text.str());
}

bool save_rtc_state(const std::string& path, const RtcFileState& state, std::string& error) {
    std::string tmp = path + ".new";
    std::string text = format_rtc_state(state);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        error = "cannot write '" + tmp + "': " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The call stands left of && so that it runs even when the write has already failed; the same
    // goes for fclose.
    ok = std::fflush(f) == 0 && ok;
    // Kept because fclose may change errno before the message is made.
    int saved = errno;
    ok = std::fclose(f) == 0 && ok;
    // The rename is tried once everything is written and closed, so a failure up to then leaves
    // the previous file untouched.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write '" + path + "': " + std::strerror(ok ? errno : saved);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace wiisim
