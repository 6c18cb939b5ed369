// The encoder's I2C bus in sysfs: the adapter, its client "0-0070", and
// clients made and removed through "new_device" and "delete_device".
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

namespace {
// Checks the I2C bus through its sysfs files: first the adapter and the encoder already on it,
// then a client created and deleted by text commands. Commands go through write_text, whose result
// carries the exact error, and exists confirms that the client's directory comes and goes. The
// second test removes the client it made, so address 0x50 is free again for another run.
const char* const kBus = "/sys/bus/i2c/devices/i2c-0";

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Returns 0 or the negative errno. The text goes out in a single write, because sysfs treats each
// write as a complete command.
int write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long n = write(fd, text, strlen(text));
    // Taken before close, which may change errno.
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}
}  // namespace

UTEST(devices_i2c, the_bus_and_the_encoder) {
    if (!exists(kBus)) utest_skip("no i2c-0");
    char buf[64];
    CHECK(utest_read_file("/sys/bus/i2c/devices/i2c-0/name", buf, sizeof(buf)) > 0 && !strcmp(buf, "i2c-gpio\n"));
    CHECK(utest_read_file("/sys/bus/i2c/devices/0-0070/name", buf, sizeof(buf)) > 0 &&
          !strcmp(buf, "wii-audio-video-enc\n"));  // 19 characters and the end
    CHECK(utest_read_file("/sys/bus/i2c/devices/0-0070/modalias", buf, sizeof(buf)) > 0 &&
          !strcmp(buf, "i2c:wii-audio-video-enc\n"));
    // Its uevent names the tree node it came from.
    char uevent[256];
    CHECK(utest_read_file("/sys/bus/i2c/devices/0-0070/uevent", uevent, sizeof(uevent)) > 0 &&
          strstr(uevent, "MODALIAS=of:Naudio-video-encoderT(null)Cnintendo,wii-audio-video-encoder\n"));
}

UTEST(devices_i2c, new_device_and_delete_device) {
    if (!exists(kBus)) utest_skip("no i2c-0");
    // A command is a name and an address; address 0x50 on bus 0 appears as 0-0050.
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "eeprom 0x50") == 0);
    CHECK(exists("/sys/bus/i2c/devices/0-0050"));
    char buf[32];
    CHECK(utest_read_file("/sys/bus/i2c/devices/0-0050/name", buf, sizeof(buf)) > 0 && !strcmp(buf, "eeprom\n"));
    char uevent[256];
    CHECK(utest_read_file("/sys/bus/i2c/devices/0-0050/uevent", uevent, sizeof(uevent)) > 0 &&
          strstr(uevent, "MODALIAS=i2c:eeprom\n"));
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "eeprom 0x50") == -EBUSY);
    // Free address, but a stray character after the number.
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "eeprom 0x51x") == -EINVAL);
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "eeprom") == -EINVAL);
    // The name has 20 characters; with its terminator it must fit in 20 bytes, so 19 is the limit.
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "a-name-of-twenty-chr 0x52") == -EINVAL);
    // Addresses have 7 bits, so 0x7f is the highest and 0x80 is just outside.
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "big 0x80") == -EINVAL);
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/delete_device", "0x50") == 0);
    CHECK(!exists("/sys/bus/i2c/devices/0-0050"));
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/delete_device", "0x50") == -ENOENT);
    CHECK(write_text("/sys/bus/i2c/devices/i2c-0/delete_device", "0x70") == -ENOENT);  // not made through sysfs
    // The refused delete must leave the encoder in place.
    CHECK(exists("/sys/bus/i2c/devices/0-0070"));
}
