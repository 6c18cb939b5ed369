#!/usr/bin/env python3
"""What `make run`'s launcher (scripts/run-wiisim) passes to the console
model, seen through a stand-in wiisim that records its arguments: the SD
card and the clock's state file `make run` names (RUN_SD_CARD,
RUN_RTC_FILE: a time set in one session is the time in the next), the
picture directory, and the user's options after them (a card or state
file given there replaces the named one).  Reported in TAP.

  run_wiisim_args.py RUN_WIISIM
"""
import os
import stat
import subprocess
import sys
import tempfile


def launch(run, build, env_extra, args=()):
    out = os.path.join(build, "args")
    if os.path.exists(out):
        os.remove(out)
    env = {k: v for k, v in os.environ.items() if k not in ("WIISIM_OPTS", "RUN_SD_CARD", "RUN_RTC_FILE")}
    env.update(env_extra)
    subprocess.run([run, build, *args], env=env, check=True, timeout=60)
    with open(out) as f:
        return f.read().split("\0")[:-1]


def main(argv):
    run = argv[1]
    cases = []
    with tempfile.TemporaryDirectory() as build:
        model = os.path.join(build, "host", "tools", "wiisim", "wiisim")
        os.makedirs(os.path.dirname(model))
        os.makedirs(os.path.join(build, "target"))
        with open(model, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$(dirname \"$0\")/../../../args\"\n")
        os.chmod(model, os.stat(model).st_mode | stat.S_IXUSR)
        card, state, image = (os.path.join(build, n) for n in ("sd.img", "rtc.state", "target/bootpack"))

        named = {"RUN_SD_CARD": card, "RUN_RTC_FILE": state}
        got = launch(run, build, named)
        want = ["--sd", card, "--rtc-file", state, "--picture-dir", build, image]
        cases.append(("the named card and clock state file, then the picture directory", got == want, got))

        got = launch(run, build, dict(named, WIISIM_OPTS="--rtc-file /tmp/other.state"), ["--sd-ro", "x.img"])
        want = ["--picture-dir", build, "--rtc-file", "/tmp/other.state", "--sd-ro", "x.img", image]
        cases.append(("the user's options come last, their card and state file replace the named ones", got == want, got))

        got = launch(run, build, {})
        want = ["--picture-dir", build, image]
        cases.append(("without names, neither a card nor a state file", got == want, got))
    print(f"1..{len(cases)}")
    failed = 0
    for n, (name, ok, got) in enumerate(cases, 1):
        print(f"{'ok' if ok else 'not ok'} {n} - {name}")
        if not ok:
            print(f"# arguments: {got}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
