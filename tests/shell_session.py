#!/usr/bin/env python3
"""A session at the run image's shell, driven through its serial console.

Boots the image with `tools/qemu-run.py --interactive` on a pseudo
terminal, waits for the shell's prompt, then types each step of the
session and checks what it printed before the next prompt.  The last step,
poweroff, must end QEMU with status 0.  Exits 0 when every step matched.

  shell_session.py --build build/emu [--timeout 600]
"""
import argparse
import os
import pty
import re
import select
import signal
import sys
import time

# busybox's line editing may ask the terminal for the cursor position right after the prompt.
PROMPT = re.compile(rb"(^|\n)[^\n]*[#$] (\x1b\[6n)?$")

# Each step: the command line typed, and the patterns its output must hold.
STEPS = [
    ("tty; echo x > /dev/tty && echo devtty ok", [rb"/dev/ttyS0", rb"devtty ok"]),
    ("ls /proc", [rb"\bself\b", rb"\bmeminfo\b", rb"\b1\b"]),
    ("ps", [rb"PID", rb"\binit\b|/init", rb"\bsh\b"]),
    ("mount", [rb"proc on /proc type proc", rb"on /tmp type tmpfs"]),
    ("cat /proc/meminfo", [rb"MemTotal:\s+\d+ kB", rb"MemFree:\s+\d+ kB"]),
    ("echo one two three | tr a-z A-Z | wc -w", [rb"\b3\b"]),
    ("sleep 300 &", []),
    ("jobs", [rb"\[1\]\+?\s+Running\s+sleep 300"]),
    ("kill %1; sleep 1; jobs", [rb"Terminated"]),
    ("dmesg | tail -n 3", [rb"\S"]),
    ("echo status $?", [rb"status 0"]),
]


class Console:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(argv[0], argv)
        self.log = b""

    def read_until(self, pattern, timeout):
        """Output since the last call up to a match of pattern, or None at time-out or exit."""
        start = len(self.log)
        end = time.monotonic() + timeout
        while True:
            m = pattern.search(self.log, start)
            if m:
                out = self.log[start:m.end()]
                self.log = self.log[:m.end()] + self.log[m.end():]
                self.mark = m.end()
                return out, m.end()
            left = end - time.monotonic()
            if left <= 0:
                return None, None
            r, _, _ = select.select([self.fd], [], [], min(left, 1.0))
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    return None, None
                if not data:
                    return None, None
                self.log += data
                sys.stdout.buffer.write(data)
                sys.stdout.flush()

    def send(self, line):
        # The serial line takes characters one by one; a short pause keeps the UART's receive FIFO from overflowing.
        for ch in (line + "\r").encode():
            os.write(self.fd, bytes([ch]))
            time.sleep(0.002)

    def wait_exit(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.5)
                if r:
                    data = os.read(self.fd, 4096)
                    sys.stdout.buffer.write(data)
                    sys.stdout.flush()
            except OSError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
        return None

    def kill(self):
        # pty.fork made the runner a session leader: its group holds QEMU too.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--timeout", type=float, default=600)
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    runner = os.path.join(here, "..", "tools", "qemu-run.py")
    con = Console([sys.executable, runner, "--build", args.build, "--interactive",
                   "--timeout", str(int(args.timeout))])
    failures = []
    try:
        out, pos = con.read_until(PROMPT, args.timeout)
        if out is None:
            print("\nshell_session: FAILED: no shell prompt", flush=True)
            return 1
        for line, patterns in STEPS:
            con.send(line)
            out, pos = con.read_until(PROMPT, 120)
            if out is None:
                print(f"\nshell_session: FAILED: no prompt after '{line}'", flush=True)
                return 1
            for p in patterns:
                if not re.search(p, out):
                    failures.append(f"'{line}' printed no match for {p.decode()}")
        con.send("poweroff")
        status = con.wait_exit(120)
        if status != 0:
            failures.append(f"poweroff: QEMU ended with {status}, expected 0")
    finally:
        con.kill()
    for f in failures:
        print(f"\nshell_session: FAILED: {f}", flush=True)
    if not failures:
        print("\nshell_session: passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
