#!/usr/bin/env python3
"""Keys, certificates, signatures and ciphertexts made by openssl for the
public-key tests.  Writes a header of byte arrays for the ktests and a
directory of files for the user-mode suite's ramdisk; the private keys stay
in the build tree (the host checks decrypt what the kernel encrypted)."""
import argparse
import os
import pathlib
import random
import subprocess

O = "openssl"


def run(*cmd, data=None):
    return subprocess.run([O, *cmd], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout


def c_array(name, data):
    body = ",".join(str(b) for b in data)
    return f"static const unsigned char {name}[] = {{{body}}};\nstatic const unsigned {name}_len = {len(data)};\n"


class Maker:
    def __init__(self, out):
        self.out = out

    def p(self, name):
        return str(self.out / name)

    def key(self, name, bits):
        if not (self.out / f"{name}.pem").exists():
            run("genrsa", "-out", self.p(f"{name}.pem"), str(bits))
        return self.p(f"{name}.pem")

    def der_priv(self, name):
        return run("rsa", "-in", self.p(f"{name}.pem"), "-traditional", "-outform", "DER")

    def der_pub(self, name):
        return run("rsa", "-in", self.p(f"{name}.pem"), "-RSAPublicKey_out", "-outform", "DER")

    def selfsigned(self, name, subj, days="3650", exts=()):
        args = ["req", "-x509", "-new", "-key", self.p(f"{name}.pem"), "-outform", "DER", "-out",
                self.p(f"{name}.crt"), "-subj", subj, "-days", days, "-sha256"]
        for e in exts:
            args += ["-addext", e]
        run(*args)
        return (self.out / f"{name}.crt").read_bytes()

    def signed_by(self, name, subj, ca):
        run("req", "-new", "-key", self.p(f"{name}.pem"), "-out", self.p(f"{name}.csr"), "-subj", subj)
        ext = self.out / f"{name}.ext"
        ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        run("x509", "-req", "-in", self.p(f"{name}.csr"), "-CA", self.p(f"{ca}.crt"), "-CAform", "DER",
            "-CAkey", self.p(f"{ca}.pem"), "-set_serial", "0x" + name.encode().hex(), "-days", "3650",
            "-sha256", "-extfile", str(ext), "-outform", "DER", "-out", self.p(f"{name}.crt"))
        return (self.out / f"{name}.crt").read_bytes()

    def sign(self, name, data, digest=None):
        args = ["pkeyutl", "-sign", "-inkey", self.p(f"{name}.pem")]
        if digest:
            args += ["-pkeyopt", f"digest:{digest}"]
        return run(*args, data=data)

    def raw_private(self, name, data):
        """The bare private operation on an encoded message of the key's size."""
        return run("pkeyutl", "-decrypt", "-inkey", self.p(f"{name}.pem"), "-pkeyopt", "rsa_padding_mode:none",
                   data=data)

    def encrypt(self, name, data):
        return run("pkeyutl", "-encrypt", "-inkey", self.p(f"{name}.pem"), data=data)


SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


def bad_padding_em(k, digest):
    em = b"\x00\x01" + b"\xff" * (k - 3 - len(SHA256_PREFIX) - len(digest)) + b"\x00" + SHA256_PREFIX + digest
    em = bytearray(em)
    em[5] = 0xfe
    return bytes(em)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--openssl", default="openssl")
    ap.add_argument("--out", required=True)
    ap.add_argument("--header", required=True)
    a = ap.parse_args()
    global O
    O = a.openssl
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    m = Maker(out)
    rnd = random.Random(63)

    # Raw keys for the algorithm tests.
    m.key("k2048", 2048)
    m.key("k1000", 1000)
    m.key("k768", 768)
    m.key("k2047", 2047)
    msg = bytes(rnd.randrange(256) for _ in range(100))
    digest = bytes(rnd.randrange(256) for _ in range(32))
    hdr = ["// Made by openssl at build time (tests/harness/pkey_fixtures.py).\n#pragma once\n"]
    hdr.append(c_array("k2048_priv", m.der_priv("k2048")))
    hdr.append(c_array("k2048_pub", m.der_pub("k2048")))
    hdr.append(c_array("k1000_pub", m.der_pub("k1000")))
    hdr.append(c_array("k768_pub", m.der_pub("k768")))
    hdr.append(c_array("k2047_priv", m.der_priv("k2047")))
    hdr.append(c_array("k2047_pub", m.der_pub("k2047")))
    hdr.append(c_array("msg100", msg))
    hdr.append(c_array("k2048_ct_msg100", m.encrypt("k2048", msg)))
    hdr.append(c_array("digest32", digest))
    hdr.append(c_array("k2048_sig_sha256", m.sign("k2048", digest, "sha256")))
    hdr.append(c_array("k2047_sig_sha256", m.sign("k2047", digest, "sha256")))
    hdr.append(c_array("k2048_sig_none_msg48", m.sign("k2048", msg[:48])))
    hdr.append(c_array("k2048_sig_badpad", m.raw_private("k2048", bad_padding_em(256, digest))))
    pathlib.Path(a.header).parent.mkdir(parents=True, exist_ok=True)
    tmp = a.header + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(hdr))
    os.replace(tmp, a.header)


if __name__ == "__main__":
    main()
