#!/usr/bin/env python3
"""The toolbox shell and commands as programs, run under the user-mode
emulator in a scratch directory: each case is a command line for sh -c and
the output it must give (or a host tool whose output it must match); then
an interactive session on a pseudo-terminal for job control, and nc
listening for a peer on the host.

  shell_tests.py QEMU TOOLBOX
"""
import fcntl
import os
import select
import subprocess
import sys
import tempfile
import termios
import time

UID, GID = os.getuid(), os.getgid()
DATA = "printf 'abcdefghijklmnopqrstuvwxyz0123456789' > d; for i in 1 2 3 4 5 6; do printf '0123456789abcdef' >> d; done"

# `date` refuses these (after "date"): impossible dates, then bad forms.
DATE_INVALID = ["2024-13-01 00:00:00", "2023-02-29 12:00:00", "2024-04-31 12:00:00", "2024-01-01 24:00:00",
                "2024-01-01 10:60:00", "2024-01-01 10:00:60", "1969-12-31 23:59:59", "2024-01-01", "2024-1-01 00:00:00",
                "0101", "01011200.5", "0132120024", "1301120024", "010112x0", "0101120024567"]
DATE_REFUSED = [f"-s '{d}'" if "-" in d else d for d in DATE_INVALID] + ["-s", "-x", "01011200 01011200",
                                                                          "-s '2024-01-01 00:00:00' 0101"]
DATE_USAGE = "usage: date [-u] [-s 'YYYY-MM-DD hh:mm:ss' | MMDDhhmm[[CC]YY][.ss]]\n1\n"
NC_REFUSED = ["-l", "-l -p", "-l -p 0", "-l -p 65536", "-l -p 12x", "-l -p 5 6", "-l 5 6", "-p 5 127.0.0.1 5",
              "-l -p 5 -p 6", "-q 127.0.0.1 5"]
NC_USAGE = "usage: nc [-u] [-6] -l [-p] PORT | nc [-u] ADDRESS PORT\n1\n"
# (command line, the name its error carries): each command that writes
# on its standard output, and a shell built-in.
WRITERS = [("echo hi", "echo"), ("echo -n hi", "echo"), ("cat f", "cat"), ("cat < f", "cat"), ("ls", "ls"),
           ("ls -l f", "ls"), ("uname -a", "uname"), ("wc f", "wc"), ("head f", "head"), ("env", "env"),
           ("id", "id"), ("grep line f", "grep"), ("stat f", "stat"), ("hexdump -C f", "hexdump"),
           ("tail f", "tail"), ("tail -n +1 f", "tail"), ("mount", "mount"), ("kill -l", "sh: kill"),
           ("dd if=f", "dd"), ("date", "date"), ("free", "free"), ("test -f f && echo yes", "echo"),
           ("pwd", "sh: pwd"), ("sh -c 'echo inner'", "echo")]
DD_RECORDS = "0+1 records in\n0+0 records out\n0 bytes copied\n"

# (name, setup run by the host's sh, command line, expected output or
# ("host", command line whose output on the host is the expected one))
CASES = [
    ("pipeline", None, "echo hi | wc -c", "3\n"),
    ("lists", None, "false || echo ok && echo two; false && echo no; echo $?", "ok\ntwo\n1\n"),
    ("quoting_and_variables", None, "export Y=abc; echo \"$Y x\" '$Y' a\\ b", "abc x $Y a b\n"),
    ("redirections", None, "echo a > f; echo b >> f; cat < f; cat missing 2>&1 | wc -l", "a\nb\n1\n"),
    ("directories", None, "mkdir -p d/e/f; ls d; ls d/e; rm -r d; ls d 2>/dev/null || echo gone", "e\nf\ngone\n"),
    ("status_of_a_missing_program", None, "no-such-program 2>/dev/null; echo $?", "127\n"),
    ("head_of_a_pipeline", None, "echo 1; echo 2; echo 3", "1\n2\n3\n"),
    ("files", None, "touch a; ln -s a l; ln a h; echo x > a; cp h c; mv c m; cat m l; ls; test -L l && echo link",
     "x\nx\na\nh\nl\nm\nlink\n"),
    ("grep_fixed_strings", None, "echo alpha > f; echo beta >> f; grep ta f; grep zz f || echo none", "beta\nnone\n"),
    ("variables", None, 'X=5; echo $X ${X}x; X=7 env | grep -c X=7; echo $X; sh -c "echo [\\$X]"; export X; '
     'sh -c "echo [\\$X]"; unset X; echo "[$X]"; A=1 B=2; echo $A$B', "5 5x\n1\n5\n[]\n[5]\n[]\n12\n"),
    ("grep_options", "printf 'one\\nTwo\\nthree\\n' > f", "grep -c o f; grep -v o f; grep -n -i two f; grep -q zz f; "
     "echo $?; grep x missing 2>/dev/null; echo $?", "2\nthree\n2:Two\n1\n2\n"),
    ("test_expressions", None, "[ 3 -lt 5 ] && echo lt; test abc = abd || echo ne; [ ! -d f ] && echo nodir; "
     "mkdir d; test -d d && echo dir", "lt\nne\nnodir\ndir\n"),
    # Judged by the host's hexdump and stat.
    ("hexdump_canonical", DATA, "hexdump -C d", ("host", "hexdump -C d")),
    ("hexdump_skip_and_length", DATA, "hexdump -C -s 3 -n 40 d; hexdump -C -n 0 d", ("host", "hexdump -C -s 3 -n 40 d; hexdump -C -n 0 d")),
    ("stat_formats", "echo hello > f; chmod 4751 f; ln -s f l; mkdir dd",
     "stat -c '%n %s %a %A %F %h %u %g' f l dd; stat -L -c '%n %F %s' l",
     ("host", "stat -c '%n %s %a %A %F %h %u %g' f l dd; stat -L -c '%n %F %s' l")),
    ("mknod_fifo_and_chown", None, f"mknod -m 640 p p; stat -c '%F %a' p; chown {UID}:{GID} p; stat -c '%u %g' p; "
     "chown x p 2>/dev/null || echo refused", f"fifo 640\n{UID} {GID}\nrefused\n"),
    ("kill_signals_and_errors", None, "kill -s TERM 2>/dev/null; echo $?; kill -l | head -n 1; kill -0 1x 2>&1; test $$ -gt 1 && echo pid",
     "1\n 1) SIGHUP\t 2) SIGINT\t 3) SIGQUIT\t 4) SIGILL\nkill: invalid pid '1x'\npid\n"),
    ("background_job_by_number", None, "sleep 5 & jobs; kill %1; wait %1; echo $?; jobs; kill %1 2>&1",
     "[1]+  Running                 sleep 5 &\n143\nsh: kill: %1: no such job\n"),
    ("continued_job_is_running", None, "sleep 5 & kill -STOP %1; sleep 1; jobs; kill -CONT %1; sleep 1; jobs; "
     "kill %1; wait %1; echo $?", "[1]+  Stopped                 sleep 5\n[1]+  Running                 sleep 5 &\n143\n"),
    # tail and dd against the host's own.
    ("tail_lines", "printf 'a\\nb\\nc\\nd\\n' > f; printf 'x\\ny' > g; seq 1 5000 > big",
     "tail -n 2 f; tail -n 1 g; echo; tail -n 0 f; tail -n 3 big; cat f | tail -n 3; tail f g; tail -n +3 f; "
     "tail -2 f; tail -n +4990 big; cat big | tail -n +4999",
     ("host", "tail -n 2 f; tail -n 1 g; echo; tail -n 0 f; tail -n 3 big; cat f | tail -n 3; tail f g; tail -n +3 f; "
      "tail -2 f; tail -n +4990 big; cat big | tail -n +4999")),
    # The old count form (-N) beside -n N, against the host's own.
    ("head_and_tail_counts", "printf 'a\\nb\\nc\\nd\\ne\\n' > f",
     "head -3 f; head -n 2 f; head -n4 f; cat f | head -1; head -0 f; tail -3 f; cat f | tail -1; tail -n2 f",
     ("host", "head -3 f; head -n 2 f; head -n4 f; cat f | head -1; head -0 f; tail -3 f; cat f | tail -1; "
      "tail -n2 f")),
    ("dd_blocks", DATA + "; printf 'ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ' > o",
     "dd if=d of=o bs=7 count=3 skip=2 seek=1 2>/dev/null; hexdump -C o; dd if=d bs=1k 2>/dev/null | wc -c; "
     "dd if=d bs=5 skip=20 2>/dev/null | hexdump -C",
     ("host", "dd if=d of=o bs=7 count=3 skip=2 seek=1 2>/dev/null; hexdump -C o; dd if=d bs=1k 2>/dev/null | wc -c; "
      "dd if=d bs=5 skip=20 2>/dev/null | hexdump -C")),
    ("dd_records_and_errors", DATA, "dd if=d of=o bs=100 2>&1; dd if=d of=/dev/null bs=0 2>&1; dd if=d bogus=1 2>&1",
     "1+1 records in\n1+1 records out\n132 bytes copied\ndd: invalid number in bs=0\ndd: unknown operand bogus=1\n"),
    ("dd_refuses_negative_numbers", DATA, "dd if=d of=o count=-1 2>&1; dd if=d of=o skip=-1 2>&1; "
     "dd if=d of=o seek=' 2' 2>&1; test -e o || echo nothing-written",
     "dd: invalid number in count=-1\ndd: invalid number in skip=-1\ndd: invalid number in seek= 2\nnothing-written\n"),
    # Several operands: files first, then each directory under its name;
    # a link to a directory lists the directory.  Judged by the host's ls.
    ("ls_several_operands", "mkdir d e; touch d/x d/y e/z f g; ln -s e l",
     "ls d f e g; echo; ls e d; echo; ls l; ls nosuch d 2>/dev/null; ls -a d e",
     ("host", "export LC_ALL=C; ls d f e g; echo; ls e d; echo; ls l; ls nosuch d 2>/dev/null; ls -a d e")),
    ("ls_end_of_options", "mkdir d; touch d/x -- -n", "ls -- d; ls -- -n; ls -a --; ls -l -- -n | wc -l",
     ("host", "export LC_ALL=C; ls -- d; ls -- -n; ls -a --; ls -l -- -n | wc -l")),
    ("ls_usage", None, "ls -z 2>&1; echo $?", "usage: ls [-la1] [FILE...]\n1\n"),
    # Dates the clock cannot take, each refused before anything is set.
    ("date_errors", None, "; ".join(f"date {a} 2>&1; echo $?" for a in DATE_REFUSED),
     "".join(f"date: invalid date '{d}'\n1\n" for d in DATE_INVALID) + DATE_USAGE * 4),
    ("nc_usage", None, "; ".join(f"nc {a} 2>&1; echo $?" for a in NC_REFUSED), NC_USAGE * len(NC_REFUSED)),
    # Every command that writes fails, saying so, when its output is lost.
    ("write_errors", "echo line > f", "; ".join(f"{c} > /dev/full 2> e; echo $?; cat e" for c, _ in WRITERS),
     "".join(f"1\n{who}: write error: No space left on device\n{extra}" for (c, who), extra in
             zip(WRITERS, [DD_RECORDS if c.startswith("dd") else "" for c, _ in WRITERS]))),
    # The commands that write to a file they open fail the same way.
    ("copies_to_a_full_file", "echo line > f", "cp f /dev/full 2>&1; echo $?; dd if=f of=/dev/full 2>&1; echo $?",
     "cp: write error: No space left on device\n1\ndd: write error: No space left on device\n" + DD_RECORDS + "1\n"),
    ("sh_script_runs_to_its_end", "echo mid > f; printf 'echo one\\ncat f\\nfalse\\necho two\\n' > s",
     "sh s; echo status $?", "one\nmid\ntwo\nstatus 0\n"),
    ("uname_fields", None, "uname -s; uname -sm; uname -a | wc -w", ("host", "uname -s; echo $(uname -s) ppc; "
                                                                      "uname -snrvm | wc -w | tr -d ' '")),
]


def run_case(qemu, toolbox, setup, line, want, tmp):
    if setup:
        subprocess.run(["sh", "-c", setup], cwd=tmp, check=True)
    if isinstance(want, tuple):
        want = subprocess.run(["sh", "-c", want[1]], cwd=tmp, capture_output=True, text=True).stdout
    r = subprocess.run([qemu, "-cpu", "750cl", toolbox, "sh", "-c", line], cwd=tmp, capture_output=True,
                       text=True, timeout=60, env={"PATH": "/nonexistent"})
    return r.stdout == want, f"{line!r}: got {r.stdout!r} (stderr {r.stderr!r}), want {want!r}"


class Terminal:
    """The shell on a pseudo-terminal of the host, as a person types."""

    def __init__(self, qemu, toolbox, cwd):
        self.master, slave = os.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        self.proc = subprocess.Popen([qemu, "-cpu", "750cl", toolbox, "sh"], stdin=slave, stdout=slave, stderr=slave,
                                     preexec_fn=controlling_terminal, cwd=cwd, env={"PATH": "/nonexistent"})
        os.close(slave)
        self.seen = b""
        self.log = b""

    def expect(self, text, timeout=30):
        end = time.time() + timeout
        while text.encode() not in self.seen:
            ready, _, _ = select.select([self.master], [], [], max(0, end - time.time()))
            if not ready:
                raise AssertionError(f"no {text!r} in {self.log[-300:]!r}")
            data = os.read(self.master, 4096)
            self.seen += data
            self.log += data
        self.seen = self.seen[self.seen.index(text.encode()) + len(text):]

    def type(self, text):
        os.write(self.master, text.encode())

    def type_until(self, key, text, tries=20):
        """Types key every half second until text appears: the job it is
        meant for may not be running yet on a busy machine."""
        for _ in range(tries):
            self.type(key)
            try:
                self.expect(text, timeout=0.5)
                return
            except AssertionError:
                pass
        self.expect(text, timeout=1)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        os.close(self.master)


def job_control(qemu, toolbox, tmp):
    """^Z stops the foreground job, jobs/bg/fg/kill %1 act on it, ^C ends a
    foreground job (status 130) and the shell stays; ^C at the prompt drops
    the line typed so far."""
    t = Terminal(qemu, toolbox, tmp)
    try:
        t.expect("# ")
        # A key typed before the shell has read the line would flush it: the
        # keys wait for the output of a built-in (no job of its own) ahead
        # of the job.
        here = f"{os.path.realpath(tmp)}\r\n"
        t.type("pwd; sleep 20\n")
        t.expect(here)
        t.type_until("\x1a", "[1]+  Stopped                 sleep 20")
        t.expect("# ")
        t.type("jobs\n")
        t.expect("[1]+  Stopped                 sleep 20")
        t.type("bg\n")
        t.expect("[1]+  Running                 sleep 20 &")
        t.expect("# ")
        t.type("kill %1\n")
        # The end is reported before one of the next prompts.
        t.type_until("\n", "[1]+  Terminated              sleep 20")
        t.expect("# ")
        t.type("pwd; sleep 20\n")
        t.expect(here)
        t.type_until("\x03", "# ")
        t.type("echo $?\n")
        t.expect("130")
        t.expect("# ")
        # A script runs to its end, its commands in the terminal's
        # foreground: ^C reaches the one running.
        with open(os.path.join(tmp, "f"), "w") as f:
            f.write("mid\n")
        with open(os.path.join(tmp, "s"), "w") as f:
            f.write("echo one\ncat f\nfalse\necho two\n")
        with open(os.path.join(tmp, "s2"), "w") as f:
            f.write("echo start\nsleep 20\necho not-reached\n")
        t.type("sh s; echo status $?\n")
        t.expect("one\r\nmid\r\n")
        t.expect("two\r\nstatus 0\r\n")
        t.expect("# ")
        t.type("sh s2; echo status $?\n")
        t.expect("start\r\n")
        t.type_until("\x03", "status 130")
        if b"not-reached" in t.log:
            raise AssertionError("the script went on after ^C")
        t.expect("# ")
        t.type("sleep 1 &\n")
        t.expect("[1] ")
        t.expect("# ")
        t.type("fg %1; echo back $?\n")
        t.expect("sleep 1")
        t.expect("back 0")
        t.expect("# ")
        t.type("echo partial\x03")  # ^C at the prompt drops the line and prompts again
        t.expect("# ")
        t.type("echo after\n")
        t.expect("\nafter\r\n")
        t.expect("# ")
        t.type("exit 3\n")
        rc = t.proc.wait(30)
        return rc == 3, f"exit status {rc}"
    except AssertionError as e:
        return False, str(e)
    finally:
        t.close()


def nc_listens(qemu, toolbox, tmp):
    """nc -l -p PORT (and -lp PORT) serves one peer: what the peer sends is
    nc's output."""
    import socket
    for form in (["-l", "-p"], ["-lp"]):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        proc = subprocess.Popen([qemu, "-cpu", "750cl", toolbox, "nc", *form, str(port)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp)
        try:
            end = time.time() + 30
            while True:
                try:
                    peer = socket.create_connection(("127.0.0.1", port), timeout=5)
                    break
                except OSError:
                    if time.time() > end or proc.poll() is not None:
                        return False, f"nc {' '.join(form)} {port}: no listener ({proc.stderr.read()!r})"
                    time.sleep(0.1)
            with peer:
                peer.sendall(b"over the line\n")
                peer.shutdown(socket.SHUT_WR)
                peer.recv(100)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if (out, proc.returncode) != (b"over the line\n", 0):
            return False, f"nc {' '.join(form)} {port}: status {proc.returncode}, output {out!r}, errors {err!r}"
    return True, ""


def main(argv):
    qemu, toolbox = argv[1], os.path.abspath(argv[2])
    failed = 0
    print(f"1..{len(CASES) + 2}")
    for n, (name, setup, line, want) in enumerate(CASES, 1):
        with tempfile.TemporaryDirectory() as tmp:
            ok, why = run_case(qemu, toolbox, setup, line, want, tmp)
        failed += not ok
        print(f"{'ok' if ok else 'not ok'} {n} - {name}")
        if not ok:
            print(f"# {why}")
    for n, check in enumerate((job_control, nc_listens), len(CASES) + 1):
        with tempfile.TemporaryDirectory() as tmp:
            ok, why = check(qemu, toolbox, tmp)
        failed += not ok
        print(f"{'ok' if ok else 'not ok'} {n} - {check.__name__}")
        if not ok:
            print(f"# {why}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
