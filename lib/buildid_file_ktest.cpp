// The build id of a mapped file, read through the file.
#include <orvex/buildid.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/string.h>

namespace {
void put32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v;
}
}  // namespace

KTEST(buildid_file, from_a_mapping) {
    // A 32-bit big-endian executable: header, one note segment, the note.
    static u8 elf[104];
    memset(elf, 0, sizeof(elf));
    memcpy(elf, "\x7f" "ELF\x01\x02\x01", 7);
    elf[17] = 2;  // executable
    put32(elf + 28, 52);
    elf[45] = 1;  // one program header
    put32(elf + 52, 4);  // note
    put32(elf + 56, 84);
    put32(elf + 68, 20);
    put32(elf + 84, 4);
    put32(elf + 88, 4);
    put32(elf + 92, 3);
    memcpy(elf + 96, "GNU", 4);
    put32(elf + 100, 0xdeadbeef);
    file* f = filp_open("/ktest-buildid", O_RDWR | O_CREAT | O_TRUNC, 0600);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    KT_ASSERT(kernel_write(f, elf, sizeof(elf), &pos) == (long)sizeof(elf));
    vm_area_struct area{};
    area.vm_file = f;
    u8 id[BUILD_ID_SIZE_MAX];
    u32 size = 0;
    KT_CHECK_EQ(build_id_from_mapping(&area, id, &size), 0);
    KT_CHECK_EQ(size, 4u);
    KT_CHECK(id[0] == 0xde && id[3] == 0xef && id[4] == 0);
    // A mapping without a file has no build id.
    vm_area_struct none{};
    KT_CHECK_EQ(build_id_from_mapping(&none, id, &size), -EINVAL);
    filp_close(f, nullptr);
}
