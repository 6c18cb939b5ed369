// /proc/config.gz: the build's configuration, gzip-compressed, as the build
// linked it into the image between the markers "IKCFG_ST" and "IKCFG_ED"
// (tools find it in an image file by those markers without running it).
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/proc_fs.h>

extern "C" const char kernel_config_data[], kernel_config_data_end[];

namespace {

constexpr size_t kMarkerSize = 8;  // "IKCFG_ST" and "IKCFG_ED"

const char* config_stream() { return kernel_config_data + kMarkerSize; }
size_t config_stream_size() { return (size_t)(kernel_config_data_end - kernel_config_data) - 2 * kMarkerSize; }

long ikconfig_read_current(file*, user_ptr<char> buf, size_t len, s64* offset) {
    return simple_read_from_buffer(buf, len, offset, config_stream(), config_stream_size());
}

const proc_entry_ops config_gz_proc_ops = {
    .proc_read = ikconfig_read_current,
    .proc_lseek = default_llseek,
};

int ikconfig_init() {
    proc_dir_entry* entry = proc_create("config.gz", 0444, nullptr, &config_gz_proc_ops);
    if (!entry) return -ENOMEM;
    proc_set_size(entry, (s64)config_stream_size());
    return 0;
}
device_initcall(ikconfig_init);

}  // namespace
