#!/usr/bin/env python3
"""The model's escape key is a prefix: at a person's console (here a TCP
connection), Ctrl-] then s writes the television's picture as
DIR/tv-N.png (the next free N), another key after Ctrl-] reaches neither
the guest nor the model's stop, and Ctrl-] then q leaves with status 0.

  escape_key_test.py WIISIM BOOTPACK
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until(conn, text, limit=60):
    data, end = b"", time.time() + limit
    while text not in data:
        if time.time() > end:
            raise TimeoutError(f"no {text!r} in {data[-300:]!r}")
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError(f"connection closed before {text!r}")
        data += chunk
    return data


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


def main(argv):
    wiisim, bootpack = argv[1:3]
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        open(os.path.join(tmp, "tv-1.png"), "wb").close()  # taken: the picture is the next one
        proc = subprocess.Popen([wiisim, "--gecko", f"tcp:{port}", "--picture-dir", tmp, "--time-limit", "60s",
                                 bootpack], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    conn = socket.create_connection(("127.0.0.1", port))
                    break
                except ConnectionRefusedError:
                    time.sleep(0.05)
            read_until(conn, b"# ")
            conn.sendall(b"\x1dx")           # not a command: nothing happens
            conn.sendall(b"echo still-here\n")
            read_until(conn, b"still-here\r\n")
            conn.sendall(b"\x1ds")
            conn.sendall(b"echo after-picture\n")
            read_until(conn, b"after-picture\r\n")
            conn.sendall(b"\x1dq")
            status = proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
        err = proc.stderr.read().decode(errors="replace")
        print(err)
        picture = os.path.join(tmp, "tv-2.png")
        if f"the television's picture is in {picture}" not in err:
            print("escape key: the picture's name was not printed")
            return 1
        if png_size(picture) != (640, 448):
            print(f"escape key: a picture of {png_size(picture)}, not the 640x448 the video driver sets up")
            return 1
        if "then s writes the television's picture" not in err:
            print("escape key: an unknown command key did not get its hint")
            return 1
        if status != 0:
            print(f"escape key: wiisim status {status}, expected 0")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
