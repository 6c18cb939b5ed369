#!/usr/bin/env python3
"""The OTP read back exactly: the console model is handed an image of our
own (wiisim --otp) and the kernel's "wii-otp0" must read the same bytes.

  otp_image_test.py WIISIM BOOTPACK-KTEST
"""
import os
import subprocess
import sys
import tempfile

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness", "ktest.py")


def main(argv):
    wiisim, bootpack = argv[1], argv[2]
    # Every byte different from its neighbours, and none of them the
    # model's default image.
    image = bytes((i * 73 + 0x2b) & 0xff for i in range(128))
    with tempfile.NamedTemporaryFile(suffix=".otp", delete=False) as f:
        f.write(image)
        path = f.name
    try:
        env = dict(os.environ, WIISIM_KTEST_OPTS=f"--otp {path}")
        proc = subprocess.run([sys.executable, HARNESS, "expect", wiisim, bootpack, "nvmem",
                               r"^nvmem: wii-otp0 image " + image.hex() + "$",
                               r"^ok \d+ - nvmem\.otp_is_a_root_only_read_only_provider$"],
                              env=env, timeout=600)
        return proc.returncode
    finally:
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
