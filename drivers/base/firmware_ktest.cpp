// The firmware loader against files of the test's own under /lib/firmware.
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/firmware.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

namespace {

// Writes small files under /lib/firmware, then checks the loader's results against them: contents
// and size, sharing between two holders, refused names with their log lines, the silent form and
// the asynchronous form. The async callback stores its record in a global and completes
// async_done, on which the test waits before reading it.
bool put_file(const char* name, const char* text) {
    file* f = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (IS_ERR(f)) return false;
    s64 pos = 0;
    long n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return n == (long)strlen(text);
}

completion async_done;
const firmware* async_fw;
void async_cont(const firmware* fw, void*) {
    // Stored before the completion, so the waiting test reads the finished value.
    async_fw = fw;
    complete(&async_done);
}

}  // namespace

KTEST(firmware, search_path_sharing_and_refusals) {
    init_mkdir("/lib", 0755);
    init_mkdir("/lib/firmware", 0755);
    init_mkdir("/lib/firmware/sub", 0755);
    KT_ASSERT(put_file("/lib/firmware/ktfw.bin", "hello"));
    KT_ASSERT(put_file("/lib/firmware/sub/b.bin", "x"));
    KT_ASSERT(put_file("/lib/firmware/empty.bin", ""));

    const firmware *a = nullptr, *b = nullptr;
    KT_CHECK_EQ(request_firmware(&a, "ktfw.bin", nullptr), 0);
    KT_ASSERT(a != nullptr);
    KT_CHECK_EQ(a->size, 5u);
    KT_CHECK(!memcmp(a->data, "hello", 5));
    // The first record is still held, so its image is still listed and this request attaches to it
    // without reading the file again.
    KT_CHECK_EQ(request_firmware(&b, "ktfw.bin", nullptr), 0);
    KT_CHECK(b && b->priv == a->priv);  // one load shared
    release_firmware(b);
    release_firmware(a);
    KT_CHECK_EQ(request_firmware(&a, "sub/b.bin", nullptr), 0);
    KT_CHECK(a && a->size == 1);
    release_firmware(a);
    release_firmware(nullptr);

    // A null warning means that no message is checked for that row. The empty file is read
    // successfully, so the search logs no failure; the attach step then turns its size of 0 into
    // -ENOENT.
    static const struct {
        const char* name;
        int err;
        const char* warning;
    } refused[] = {
        {"../x.bin", -EINVAL, "Firmware load for '../x.bin' refused, path contains '..' component"},
        {"a/../b", -EINVAL, "Firmware load for 'a/../b' refused"},
        {"a/..", -EINVAL, "Firmware load for 'a/..' refused"},
        {"..", -EINVAL, "Firmware load for '..' refused"},
        {"missing.bin", -ENOENT, "Direct firmware load for missing.bin failed with error -2"},
        {"empty.bin", -ENOENT, nullptr},
        {"", -EINVAL, nullptr},
    };
    for (const auto& r : refused) {
        ktest_log_text seen[] = {{r.warning ? r.warning : "never printed", 0}};
        ktest_log_watch(seen, 1);
        // A non-null start value proves that the loader clears the result itself on each refusal,
        // even for an empty name.
        a = (const firmware*)1;
        KT_CHECK_EQ(request_firmware(&a, r.name, nullptr), r.err);
        ktest_log_unwatch();
        KT_CHECK(a == nullptr);
        if (r.warning) KT_CHECK_EQ(seen[0].seen, 1u);
    }
    KT_CHECK_EQ(request_firmware(nullptr, "ktfw.bin", nullptr), -EINVAL);
    // The direct form stays silent.
    ktest_log_text quiet[] = {{"missing.bin", 0}};
    ktest_log_watch(quiet, 1);
    KT_CHECK_EQ(request_firmware_direct(&a, "missing.bin", nullptr), -ENOENT);
    ktest_log_unwatch();
    KT_CHECK_EQ(quiet[0].seen, 0u);

    // Must precede the request, since the work may complete it before request_firmware_nowait
    // returns.
    init_completion(&async_done);
    KT_CHECK_EQ(request_firmware_nowait(nullptr, true, "ktfw.bin", nullptr, GFP_KERNEL, nullptr, async_cont), 0);
    wait_for_completion(&async_done);
    KT_CHECK(async_fw && async_fw->size == 5);
    release_firmware(async_fw);
}
