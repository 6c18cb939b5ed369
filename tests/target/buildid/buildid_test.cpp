// Build ids from ELF images made by ld.lld, judged by llvm-readelf.
#include <orvex/buildid.h>
#include <orvex/errno.h>
#include <orvex/string.h>

#include "fixtures.h"
#include "tap.h"

namespace {
// The id as lowercase hex, as llvm-readelf prints it.
void to_hex(const u8* id, u32 size, char* out) {
    for (u32 i = 0; i < size; ++i) {
        out[2 * i] = "0123456789abcdef"[id[i] >> 4];
        out[2 * i + 1] = "0123456789abcdef"[id[i] & 15];
    }
    out[2 * size] = 0;
}
}  // namespace

TEST(buildid, elf_images) {
    struct {
        const unsigned char* image;
        unsigned int size;
        const char* want;
    } cases[] = {
        {fixture_ppc32_sha1, fixture_ppc32_sha1_size, FIXTURE_PPC32_SHA1_ID},
        {fixture_x86_64_md5, fixture_x86_64_md5_size, FIXTURE_X86_64_MD5_ID},
    };
    for (auto& c : cases) {
        u8 id[BUILD_ID_SIZE_MAX];
        u32 size = 0;
        CHECK_EQ(build_id_from_elf_buffer(c.image, c.size, id, &size), 0);
        char hex[2 * BUILD_ID_SIZE_MAX + 1];
        to_hex(id, size, hex);
        CHECK_STREQ(hex, c.want);
    }
}

TEST(buildid, refusals) {
    u8 id[BUILD_ID_SIZE_MAX];
    u32 size;
    // A 21-byte descriptor is no build id (llvm-readelf finds none either).
    CHECK_STREQ(FIXTURE_PPC32_LONG_ID, "");
    CHECK_EQ(build_id_from_elf_buffer(fixture_ppc32_long, fixture_ppc32_long_size, id, &size), -EINVAL);
    CHECK_EQ(build_id_from_elf_buffer(fixture_ppc32_none, fixture_ppc32_none_size, id, &size), -EINVAL);
    // Truncated images and wrong magic.
    CHECK_EQ(build_id_from_elf_buffer(fixture_ppc32_sha1, 40, id, &size), -EINVAL);
    static unsigned char copy[256];
    memcpy(copy, fixture_ppc32_sha1, sizeof(copy));
    copy[1] = 'X';
    CHECK_EQ(build_id_from_elf_buffer(copy, sizeof(copy), id, &size), -EINVAL);
}

TEST(buildid, note_buffer) {
    // namesz 4, descsz 3, type 3, "GNU\0", 3 bytes + pad (big-endian words).
    const u8 notes[] = {0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 3, 'G', 'N', 'U', 0, 0xaa, 0xbb, 0xcc, 0};
    u8 id[BUILD_ID_SIZE_MAX];
    CHECK_EQ(build_id_from_buffer(notes, id, sizeof(notes)), 0);
    CHECK(id[0] == 0xaa && id[2] == 0xcc && id[3] == 0);
    CHECK_EQ(build_id_from_buffer(notes, id, sizeof(notes) - 4), -EINVAL);  // the note leaves the buffer
}
