#!/usr/bin/env python3
"""What the public-key suite encrypted through keyctl (its "# pkey-enc: "
hex line, PKCS#1 padding under a certificate's 2048-bit key) decrypts with
openssl and the private key to the 245 bytes the suite gave.

  check_pkey_enc.py LOG PRIVATE-KEY.pem OPENSSL
"""
import os
import subprocess
import sys

SKIP = 77


def main(log, key, openssl):
    if not os.path.exists(log):
        print("no user-mode boot log (the boot did not run)")
        return SKIP
    lines = [l.split(": ", 1)[1].strip() for l in open(log, errors="replace") if l.startswith("# pkey-enc: ")]
    if len(lines) != 1:
        print(f"expected one encryption line, found {len(lines)}")
        return 1
    ct = bytes.fromhex(lines[0])
    out = subprocess.run([openssl, "pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1"],
                         input=ct, capture_output=True)
    want = bytes((i * 7 + 3) & 0xff for i in range(245))
    if out.returncode != 0:
        print("openssl refused the ciphertext:", out.stderr.decode(errors="replace"))
        return 1
    if out.stdout != want:
        print("openssl decrypted other bytes:", out.stdout.hex())
        return 1
    print("openssl decrypts the kernel's ciphertext to the suite's 245 bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
