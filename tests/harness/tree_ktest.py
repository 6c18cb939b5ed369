#!/usr/bin/env python3
"""Boots the ktest image with a device tree of its own handed by the loader
(wiisim --dtb): DTS is compiled by dtc, with the console's tree directory on
its include path, and the boot is judged as by "ktest.py expect".

  tree_ktest.py DTC INCLUDE_DIR DTS WIISIM BOOTPACK SEL RE...
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ktest  # noqa: E402


def main(argv):
    dtc, include, dts, wiisim, bootpack, selection = argv[1:7]
    with tempfile.TemporaryDirectory() as work:
        dtb = os.path.join(work, "tree.dtb")
        subprocess.run([dtc, "-q", "-I", "dts", "-O", "dtb", "-p", "1024", "-i", include, "-o", dtb, dts],
                       check=True)
        os.environ["WIISIM_KTEST_OPTS"] = (os.environ.get("WIISIM_KTEST_OPTS", "") + f" --dtb {dtb}").strip()
        return ktest.expect(wiisim, bootpack, selection, argv[7:])


sys.exit(main(sys.argv))
