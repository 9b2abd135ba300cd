#!/usr/bin/env python3
"""Drives a shell on the serial console from the host, as a user at a
terminal would: boots the image with "console=ttyS0" and a busybox shell
that takes the console as its controlling terminal, types lines through
QEMU's serial port, changes the line's settings with stty in the guest,
interrupts a foreground program with ^C, sends a break through QEMU's
serial mux (Ctrl-A b), which with BRKINT interrupts it too, and runs a
background job through the shell's job control.

    serial_console_drive.py --build BUILD --busybox PATH [--timeout S]

Each step waits for its answer on the console; the first step that does
not see it ends the run with the console text and a failure.
"""
import argparse
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMPT = "/ # "


class Console:
    def __init__(self, cmd):
        # A group of its own: closing must end QEMU too, not only the runner above it.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.text = ""
        self.mark = 0   # where the current step's answer starts

    def send(self, data):
        self.mark = len(self.text)
        self.proc.stdin.write(data.encode())
        self.proc.stdin.flush()

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.05)
            if ready:
                data = self.proc.stdout.read()
                if data:
                    self.text += data.decode("utf-8", "replace").replace("\r", "")
                elif self.proc.poll() is not None:
                    return

    def wait_for(self, pattern, seconds):
        """The match of pattern in what came since the last send, or None after seconds."""
        end = time.monotonic() + seconds
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(self.text, self.mark)
            if m or time.monotonic() > end or self.proc.poll() is not None:
                return m
            self.pump(0.1)

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def make_initramfs(tmp, busybox):
    tree = os.path.join(tmp, "root")
    os.makedirs(os.path.join(tree, "bin"))
    with open(busybox, "rb") as src, open(os.path.join(tree, "bin", "busybox"), "wb") as dst:
        dst.write(src.read())
    os.chmod(os.path.join(tree, "bin", "busybox"), 0o755)
    for applet in ("sh", "setsid", "stty", "sleep"):
        os.symlink("busybox", os.path.join(tree, "bin", applet))
    archive = os.path.join(tmp, "shell.cpio")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "mkinitramfs.py"), "-o", archive,
                    "--dir", "/dev", "--dir", "/tmp",
                    "--node", "/dev/console:c:5:1:0600", "--node", "/dev/tty:c:5:0:0666",
                    "--node", "/dev/null:c:1:3:0666", "--tree", f"{tree}=/"], check=True)
    return archive


def steps(con):
    """(what, ok) for each step in turn; stops at the first failure."""
    yield "shell prompt", con.wait_for(re.escape(PROMPT), 90) is not None

    con.send("echo typed-$((6*7))\n")
    yield "a typed line runs", con.wait_for(r"^typed-42$", 20) is not None
    # Each line goes to the shell once its editor is back at the prompt:
    # typed ahead, the terminal's own echo would show it first.
    con.wait_for(re.escape(PROMPT), 20)

    con.send("stty -echo\n")
    con.wait_for(re.escape(PROMPT), 20)
    con.send("echo hidden-$((1+1))\n")
    seen = con.wait_for(r"hidden-2\n", 20)
    yield "stty -echo: output without the typed line", \
        seen is not None and "echo hidden" not in con.text[con.mark:]
    con.send("stty echo\n")
    con.wait_for(re.escape(PROMPT), 20)

    con.send("stty 9600; stty speed; stty 115200; stty speed\n")
    yield "stty changes the line's speed", con.wait_for(r"^9600\n115200$", 20) is not None
    con.wait_for(re.escape(PROMPT), 20)

    con.send("sleep 100; echo after-sleep\n")
    con.pump(1.5)
    started = time.monotonic()
    con.send("\x03")
    prompt = con.wait_for(re.escape(PROMPT), 20)
    con.send("echo status=$?\n")
    yield "^C interrupts the foreground program", \
        prompt is not None and time.monotonic() - started < 20 and \
        con.wait_for(r"^status=130$", 20) is not None and "\nafter-sleep\n" not in con.text
    con.wait_for(re.escape(PROMPT), 20)

    con.send("stty brkint; sleep 100; echo after-break\n")
    con.pump(1.5)
    started = time.monotonic()
    con.send("\x01b")   # the serial mux's break
    prompt = con.wait_for(re.escape(PROMPT), 20)
    con.send("echo status=$?\n")
    yield "a break with BRKINT interrupts it as well", \
        prompt is not None and time.monotonic() - started < 20 and \
        con.wait_for(r"^status=130$", 20) is not None and "\nafter-break\n" not in con.text
    con.wait_for(re.escape(PROMPT), 20)

    con.send("stty -brkint; sleep 100 &\n")
    con.wait_for(re.escape(PROMPT), 20)
    con.send("jobs\n")
    running = con.wait_for(r"^\[1\]\+ +Running +sleep 100$", 20)
    con.send("kill %1; wait; echo waited\n")
    yield "job control: a background job is listed, killed and waited for", \
        running is not None and con.wait_for(r"^waited$", 20) is not None and \
        con.wait_for(r"Terminated +sleep 100", 20) is not None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--busybox", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vexor-serial-") as tmp:
        archive = make_initramfs(tmp, args.busybox)
        con = Console([sys.executable, os.path.join(ROOT, "tools", "qemu-run.py"), "--build", args.build,
                       "--interactive", "--initrd", archive, "--append", "rdinit=/bin/setsid -c /bin/sh"])
        failed = None
        try:
            for what, ok in steps(con):
                print(f"serial-drive: {'ok' if ok else 'FAILED'}: {what}", flush=True)
                if not ok:
                    failed = what
                    break
        finally:
            con.close()
        if failed:
            sys.stdout.write("--- console ---\n" + con.text + "\n")
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
