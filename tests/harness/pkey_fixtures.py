#!/usr/bin/env python3
"""Keys, certificates, signatures and ciphertexts made by openssl for the
public-key tests.  Writes a header of byte arrays for the ktests and a
directory of files for the user-mode suite's ramdisk; the private keys stay
in the build tree (the host checks decrypt what the kernel encrypted).

The output depends only on its inputs: the keys are fixed test keys
(pkey-keys/, trusted by nothing), every certificate gets a fixed serial and
validity and every signing time a fixed value, re-signed after the change,
and the one randomised padding comes from a seeded generator.  So the same
commit gives the same test archive wherever and whenever it is built."""
import argparse
import os
import pathlib
import random
import shutil
import subprocess

O = "openssl"
KEYS = pathlib.Path(__file__).resolve().parent / "pkey-keys"
# Every certificate's validity and every CMS signing time.
NOT_BEFORE = b"200101000000Z"
NOT_AFTER = b"491231235959Z"
SIGNING_TIME = b"260101000000Z"
SIGNING_TIME_OID = bytes.fromhex("06092a864886f70d010905")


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
        fixed = KEYS / f"{name}.pem"
        if not fixed.exists():
            raise SystemExit(f"no test key {fixed} ({bits} bits): make one with openssl genrsa")
        shutil.copyfile(fixed, self.out / f"{name}.pem")
        return self.p(f"{name}.pem")

    def fix_dates(self, file, signer):
        """The certificate in file given the fixed validity and signed again by signer."""
        path = self.out / file
        path.write_bytes(with_fixed_validity(path.read_bytes(), self.p(f"{signer}.pem")))
        return path.read_bytes()

    def der_priv(self, name):
        return run("rsa", "-in", self.p(f"{name}.pem"), "-traditional", "-outform", "DER")

    def der_pub(self, name):
        return run("rsa", "-in", self.p(f"{name}.pem"), "-RSAPublicKey_out", "-outform", "DER")

    def selfsigned(self, name, subj, days="3650", exts=(), file=None):
        file = file or f"{name}.crt"
        args = ["req", "-x509", "-new", "-key", self.p(f"{name}.pem"), "-outform", "DER", "-out",
                self.p(file), "-subj", subj, "-days", days, "-sha256", "-set_serial", "0x" + file.encode().hex()]
        for e in exts:
            args += ["-addext", e]
        run(*args)
        return self.fix_dates(file, name)

    def signed_by(self, name, subj, ca):
        run("req", "-new", "-key", self.p(f"{name}.pem"), "-out", self.p(f"{name}.csr"), "-subj", subj)
        ext = self.out / f"{name}.ext"
        ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        run("x509", "-req", "-in", self.p(f"{name}.csr"), "-CA", self.p(f"{ca}.crt"), "-CAform", "DER",
            "-CAkey", self.p(f"{ca}.pem"), "-set_serial", "0x" + name.encode().hex(), "-days", "3650",
            "-sha256", "-extfile", str(ext), "-outform", "DER", "-out", self.p(f"{name}.crt"))
        return self.fix_dates(f"{name}.crt", ca)

    def sign(self, name, data, digest=None):
        args = ["pkeyutl", "-sign", "-inkey", self.p(f"{name}.pem")]
        if digest:
            args += ["-pkeyopt", f"digest:{digest}"]
        return run(*args, data=data)

    def raw_private(self, name, data):
        """The bare private operation on an encoded message of the key's size."""
        return run("pkeyutl", "-decrypt", "-inkey", self.p(f"{name}.pem"), "-pkeyopt", "rsa_padding_mode:none",
                   data=data)

    def encrypt(self, name, data, rnd):
        """PKCS#1 v1.5 encryption with padding bytes from rnd, so the
        ciphertext is the same at every build."""
        k = (key_modulus(self.p(f"{name}.pem")).bit_length() + 7) // 8
        pad = bytes(rnd.randrange(1, 256) for _ in range(k - 3 - len(data)))
        return run("pkeyutl", "-encrypt", "-inkey", self.p(f"{name}.pem"), "-pkeyopt", "rsa_padding_mode:none",
                   data=b"\x00\x02" + pad + b"\x00" + data)


def key_modulus(key_pem):
    text = run("rsa", "-in", key_pem, "-noout", "-modulus").decode()
    return int(text.strip().split("=")[1], 16)


def sha256_signature(key_pem, data):
    return run("dgst", "-sha256", "-sign", key_pem, data=data)


def content_start(b, i):
    n = b[i + 1]
    return i + 2 + (n & 0x7f if n & 0x80 else 0)


def replace_last_signature(der, key_pem, old_signed, new_signed):
    """der with its trailing signature over old_signed replaced by one over
    new_signed (PKCS#1 v1.5 signatures do not depend on chance, so the old
    one is checked by signing again)."""
    old = sha256_signature(key_pem, old_signed)
    assert der.endswith(old), "the signature is not where it was expected"
    return der[:-len(old)] + sha256_signature(key_pem, new_signed)


def with_fixed_validity(der, key_pem):
    """The certificate with notBefore/notAfter set to NOT_BEFORE/NOT_AFTER
    (UTCTimes of the same length) and its signature made again."""
    tbs_at = content_start(der, 0)
    tbs_end = der_read(der, tbs_at)[2]
    tbs = bytearray(der[tbs_at:tbs_end])
    first = tbs.index(b"\x17\x0d")
    second = tbs.index(b"\x17\x0d", first + 15)
    assert second == first + 15, "validity is not two UTCTimes"
    tbs[first + 2:first + 15] = NOT_BEFORE
    tbs[second + 2:second + 15] = NOT_AFTER
    b = der[:tbs_at] + bytes(tbs) + der[tbs_end:]
    return replace_last_signature(b, key_pem, der[tbs_at:tbs_end], bytes(tbs))


def with_fixed_signing_time(der, key_pem):
    """A CMS signature (one signer, signature last) with its signingTime
    attribute set to SIGNING_TIME and the attributes signed again."""
    root = der_read(der)[:2]
    signed_data = root[1][1][1][0]
    signer = signed_data[1][-1][1][0]
    attrs = next(k for k in signer[1] if k[0] == 0xa0)
    old = der_write((0x31, attrs[1]))
    for attr in attrs[1]:
        if attr[1][0] == (0x06, SIGNING_TIME_OID[2:]):
            attr[1][1][1][0] = (0x17, SIGNING_TIME)
    new = der_write((0x31, attrs[1]))
    at = der.index(SIGNING_TIME_OID)
    t = der.index(b"\x17\x0d", at)
    b = der[:t + 2] + SIGNING_TIME + der[t + 15:]
    return replace_last_signature(b, key_pem, old, new)


SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


def bad_padding_em(k, digest):
    em = b"\x00\x01" + b"\xff" * (k - 3 - len(SHA256_PREFIX) - len(digest)) + b"\x00" + SHA256_PREFIX + digest
    em = bytearray(em)
    em[5] = 0xfe
    return bytes(em)


SHA256_RSA_OID = bytes.fromhex("06092a864886f70d01010b")


def change_validity(der):
    """One digit of the notAfter time changed (the seconds of the second UTCTime)."""
    first = der.index(b"\x17\x0d")
    second = der.index(b"\x17\x0d", first + 2)
    b = bytearray(der)
    b[second + 2 + 11] ^= 1
    return bytes(b)


def change_outer_algo(der):
    """The outer signatureAlgorithm names sha512WithRSAEncryption."""
    i = der.rindex(SHA256_RSA_OID)
    b = bytearray(der)
    b[i + len(SHA256_RSA_OID) - 1] = 0x0d
    return bytes(b)


def der_read(b, i=0):
    """One element at i: (tag, value or list of children, next index). Indefinite
    lengths are read up to their end-of-contents bytes."""
    tag = b[i]
    n = b[i + 1]
    j = i + 2
    if n == 0x80:
        kids = []
        while b[j:j + 2] != b"\0\0":
            kid = der_read(b, j)
            kids.append(kid[:2])
            j = kid[2]
        return tag, kids, j + 2
    if n & 0x80:
        size = int.from_bytes(b[j:j + (n & 0x7f)], "big")
        j += n & 0x7f
    else:
        size = n
    end = j + size
    if not tag & 0x20:
        return tag, bytes(b[j:end]), end
    kids = []
    while j < end:
        kid = der_read(b, j)
        kids.append(kid[:2])
        j = kid[2]
    return tag, kids, end


def der_write(el):
    tag, val = el
    body = val if isinstance(val, bytes) else b"".join(der_write(k) for k in val)
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + body


def repeat_first_attribute(der):
    """The signer's first authenticated attribute (contentType) given twice."""
    root = der_read(der)[:2]
    signed_data = root[1][1][1][0]
    signer = signed_data[1][-1][1][0]
    attrs = next(k for k in signer[1] if k[0] == 0xa0)
    attrs[1].append(attrs[1][0])
    return der_write(root)


def change_signature_byte(der, key_pem, padding):
    """One byte of the signature (the message's last 256 bytes) changed so
    that the public operation gives a non-zero first byte (padding False) or
    a zero first byte and a second one other than 0x01 (padding True)."""
    n = key_modulus(key_pem)
    k = (n.bit_length() + 7) // 8
    sig = der[-k:]
    assert pow(int.from_bytes(sig, "big"), 65537, n).to_bytes(k, "big")[:2] == b"\x00\x01"
    for x in range(1, 256):
        for pos in range(k - 1, 0, -1):
            b = bytearray(sig)
            b[pos] ^= x
            s = int.from_bytes(b, "big")
            if s >= n:
                continue
            em = pow(s, 65537, n).to_bytes(k, "big")
            if (em[0] != 0) != padding and (not padding or em[1] not in (0, 1)):
                return der[:-k] + bytes(b)
    raise SystemExit("no signature byte change of the wanted kind")


CA_CONFIG = """[ ca ]
default_ca = kt
[ kt ]
dir = .
database = ./index.txt
new_certs_dir = .
serial = ./serial
default_md = sha256
policy = anything
unique_subject = no
[ anything ]
commonName = supplied
[ ext ]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def pkcs7_fixtures(m, signed):
    """CMS signatures of the file by the leaf the test authority signed."""
    out = m.out
    data = signed.read_bytes()
    (out / "signed.bin").write_bytes(data)
    pem = {}
    for name in ("leaf", "ca"):
        pem[name] = str(out / f"{name}.cert.pem")
        # leaf.crt was made by signed_by; the authority's by selfsigned
        run("x509", "-inform", "DER", "-in", str(out / f"{name}.crt"), "-out", pem[name])

    def cms(name, *opts, signer="leaf", inp="signed.bin"):
        run("cms", "-sign", "-binary", "-md", "sha256", "-in", str(out / inp), "-signer", pem[signer],
            "-inkey", str(out / f"{signer}.pem"), "-outform", "DER", "-out", str(out / name), *opts)
        der = (out / name).read_bytes()
        if SIGNING_TIME_OID in der:
            der = with_fixed_signing_time(der, str(out / f"{signer}.pem"))
            (out / name).write_bytes(der)
        return der

    parts = [c_array("signed_data", data), c_array("cert_signer", (out / "leaf.crt").read_bytes())]
    parts.append(c_array("p7_noattr", cms("p7_noattr.der", "-noattr")))
    parts.append(c_array("p7_attrs", cms("p7_attrs.der", "-nosmimecap")))
    parts.append(c_array("p7_nocerts", cms("p7_nocerts.der", "-noattr", "-nocerts")))
    parts.append(c_array("p7_carried", cms("p7_carried.der", "-noattr", "-nodetach")))
    parts.append(c_array("p7_keyid", cms("p7_keyid.der", "-noattr", "-keyid")))
    # A signer whose validity starts in 2040, signing now with attributes.
    db = out / "ca_db"
    db.mkdir(exist_ok=True)
    (db / "index.txt").write_text("")
    (db / "serial").write_text("01\n")
    (db / "ca.cnf").write_text(CA_CONFIG)
    m.key("future", 2048)
    run("req", "-new", "-key", str(out / "future.pem"), "-subj", "/CN=Future Key", "-out", str(db / "f.csr"))
    subprocess.run([O, "ca", "-batch", "-config", "ca.cnf", "-cert", pem["ca"], "-keyfile", str(out / "ca.pem"),
                    "-in", "f.csr", "-startdate", "20400101000000Z", "-enddate", "20450101000000Z",
                    "-extensions", "ext", "-notext", "-out", str(out / "future.cert.pem")],
                   cwd=db, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    pem["future"] = str(out / "future.cert.pem")
    parts.append(c_array("p7_future_signer", cms("p7_future.der", "-nosmimecap", signer="future")))
    # Damaged copies: a changed signature byte (two kinds), a repeated
    # attribute.
    noattr = (out / "p7_noattr.der").read_bytes()
    parts.append(c_array("p7_sig_first_byte", change_signature_byte(noattr, str(out / "leaf.pem"), False)))
    parts.append(c_array("p7_sig_padding_byte", change_signature_byte(noattr, str(out / "leaf.pem"), True)))
    parts.append(c_array("p7_attr_repeated", repeat_first_attribute((out / "p7_attrs.der").read_bytes())))
    # Two certificates that issued each other: "Loop X" by "Loop Y" and
    # "Loop Y" (the same key again) by "Loop X"; X signs, Y comes along.
    m.key("loopx", 2048)
    m.key("loopy", 2048)
    ext = out / "loop.ext"
    ext.write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=digitalSignature,keyCertSign\n"
                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    m.selfsigned("loopy", "/CN=Loop Y", file="loopy0.crt",
                 exts=["basicConstraints=critical,CA:TRUE", "subjectKeyIdentifier=hash"])

    def issue(name, subj, ca_cert, ca_key, serial):
        run("req", "-new", "-key", str(out / f"{name}.pem"), "-out", str(out / f"{name}.csr"), "-subj", subj)
        run("x509", "-req", "-in", str(out / f"{name}.csr"), "-CA", str(out / ca_cert), "-CAform", "DER",
            "-CAkey", str(out / f"{ca_key}.pem"), "-set_serial", serial, "-days", "3650", "-sha256",
            "-extfile", str(ext), "-outform", "DER", "-out", str(out / f"{name}.crt"))
        der = m.fix_dates(f"{name}.crt", ca_key)
        run("x509", "-inform", "DER", "-in", str(out / f"{name}.crt"), "-out", str(out / f"{name}.cert.pem"))
        return der

    issue("loopx", "/CN=Loop X", "loopy0.crt", "loopy", "0x1001")
    loop_y = issue("loopy", "/CN=Loop Y", "loopx.crt", "loopx", "0x1002")
    pem["loopx"] = str(out / "loopx.cert.pem")
    parts.append(c_array("cert_loop_y", loop_y))
    parts.append(c_array("p7_chain_loop", cms("p7_loop.der", "-noattr", "-certfile", str(out / "loopy.cert.pem"),
                                              signer="loopx")))
    return "".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--openssl", default="openssl")
    ap.add_argument("--out", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--user-out", help="directory of the files for the user-mode suite")
    ap.add_argument("--signed", help="a file to sign with PKCS#7 (the test module)")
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
    hdr.append(c_array("cert_k2048", m.selfsigned("k2048", "/CN=RSA 2048", file="k2048.crt")))
    hdr.append(c_array("k2047_priv", m.der_priv("k2047")))
    hdr.append(c_array("k2047_pub", m.der_pub("k2047")))
    hdr.append(c_array("msg100", msg))
    hdr.append(c_array("k2048_ct_msg100", m.encrypt("k2048", msg, random.Random(64))))
    hdr.append(c_array("digest32", digest))
    hdr.append(c_array("k2048_sig_sha256", m.sign("k2048", digest, "sha256")))
    hdr.append(c_array("k2047_sig_sha256", m.sign("k2047", digest, "sha256")))
    hdr.append(c_array("k2048_sig_none_msg48", m.sign("k2048", msg[:48])))
    hdr.append(c_array("k2048_sig_badpad", m.raw_private("k2048", bad_padding_em(256, digest))))

    # Certificates: two authorities with a leaf each, naming rules, damaged copies.
    m.key("ca", 2048)
    m.key("ca2", 2048)
    m.key("leaf", 2048)
    m.key("leaf2", 2048)
    ca = m.selfsigned("ca", "/O=Orvex/CN=Orvex Test CA", exts=["basicConstraints=critical,CA:TRUE",
                                                            "keyUsage=keyCertSign,digitalSignature"])
    ca2 = m.selfsigned("ca2", "/CN=Other CA", exts=["basicConstraints=critical,CA:TRUE"])
    leaf = m.signed_by("leaf", "/O=Example Ltd/CN=Signing Key", "ca")
    leaf2 = m.signed_by("leaf2", "/CN=Other Leaf", "ca2")
    corp = m.selfsigned("leaf", "/O=Example Corp/CN=Example Key", file="corp.crt")
    nosigned = m.selfsigned("k1000", "/CN=Small Key", file="small.crt")
    hdr.append(c_array("cert_ca", ca))
    hdr.append(c_array("cert_ca2", ca2))
    hdr.append(c_array("cert_leaf", leaf))
    hdr.append(c_array("cert_leaf2", leaf2))
    hdr.append(c_array("cert_corp", corp))
    hdr.append(c_array("cert_small", nosigned))
    hdr.append(c_array("cert_ca_validity_changed", change_validity(ca)))
    hdr.append(c_array("cert_leaf_validity_changed", change_validity(leaf)))
    hdr.append(c_array("cert_ca_outer_algo_changed", change_outer_algo(ca)))
    for name, data in [("ca.der", ca), ("ca2.der", ca2), ("leaf.der", leaf), ("leaf2.der", leaf2),
                       ("leaf-bad.der", change_validity(leaf)), ("ca-outer.der", change_outer_algo(ca))]:
        (out / name).write_bytes(data)
    if a.signed:
        hdr.append(pkcs7_fixtures(m, pathlib.Path(a.signed)))
    if a.user_out:
        user = pathlib.Path(a.user_out)
        user.mkdir(parents=True, exist_ok=True)
        for name, data in [("ca.der", ca), ("ca2.der", ca2), ("leaf.der", leaf), ("leaf2.der", leaf2),
                           ("leaf-bad.der", change_validity(leaf)), ("ca-outer.der", change_outer_algo(ca)),
                           ("names.der", corp)]:
            (user / name).write_bytes(data)
        # Certificates of every supported size, one of 2047 bits, one too small.
        for bits in (768, 1024, 2047, 2048, 3072, 4096):
            m.key(f"k{bits}", bits)
            (user / f"rsa{bits}.der").write_bytes(m.selfsigned(f"k{bits}", f"/CN=RSA {bits}"))
        # 200 signatures of random digests by the 2048-bit key, then one whose
        # padding has a changed byte (signed raw).
        sigs = b""
        for _ in range(200):
            d = bytes(rnd.randrange(256) for _ in range(32))
            sigs += d + m.sign("k2048", d, "sha256")
        sigs += digest + m.raw_private("k2048", bad_padding_em(256, digest))
        (user / "sigs2048.bin").write_bytes(sigs)
    pathlib.Path(a.header).parent.mkdir(parents=True, exist_ok=True)
    tmp = a.header + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(hdr))
    os.replace(tmp, a.header)


if __name__ == "__main__":
    main()
