#!/usr/bin/env python3
"""The model with the slot's card made an eMMC device with a volatile write
cache, for suites that boot with --sd: the kernel then turns the cache on
(CACHE_CTRL), flushes it (FLUSH_CACHE) and writes forced-unit-access
writes as reliable writes, and each cut loses what the cache held.  The
image's last 512 KiB become the device's boot and RPMB areas, so a
partition that reaches the image's end is cut short there.

  WIISIM_REAL=wiisim [WIISIM_CARD_CACHE=256K] wiisim_card_as_emmc.py ARGS...
"""
import os
import sys

real = os.environ["WIISIM_REAL"]
cache = os.environ.get("WIISIM_CARD_CACHE", "256K")
args = ["--emmc" if a == "--sd" else a for a in sys.argv[1:]]
os.execv(real, [real, "--sd-write-cache", cache] + args)
