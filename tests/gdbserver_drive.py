#!/usr/bin/env python3
"""Debugs a program of the board from the host: boots an image whose
process 1 starts Debian's gdbserver on the second serial port (/dev/ttyS1),
which QEMU connects to a TCP socket on this host, and drives the host's
gdb-multiarch against it through that socket.  The debugger breaks in a
function of the program twice, reads its argument register and a variable,
writes the variable, and lets the program run to its end; the program's
last line on the console shows the value written.  gdbserver then waits on
its line for a debugger that has gone, so the run ends by stopping QEMU.

    gdbserver_drive.py --build BUILD --root MIPSEL_ROOT [--timeout S]

BUILD is the cross build of the run image (its usr/ holds gdbserve-init
and gdb-target); MIPSEL_ROOT the unpacked Debian packages with gdbserver.
"""
import argparse
import glob
import importlib.util
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_runner():
    spec = importlib.util.spec_from_file_location("qemu_run", os.path.join(ROOT, "tools", "qemu-run.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def make_initramfs(tmp, build, root):
    archive = os.path.join(tmp, "gdbserve.cpio")
    cmd = [sys.executable, os.path.join(ROOT, "tools", "mkinitramfs.py"), "-o", archive,
           "--dir", "/dev", "--dir", "/proc", "--dir", "/tmp", "--node", "/dev/console:c:5:1:0600",
           "--tree", f"{root}=/", "--exclude", "usr/share"]
    for d in glob.glob(os.path.join(root, "usr", "lib", "*", "gconv")):
        cmd += ["--exclude", os.path.relpath(d, root)]
    cmd += [f"{build}/usr/gdbserve-init=/init:0755", f"{build}/usr/gdb-target=/gdb-target:0755"]
    subprocess.run(cmd, check=True)
    return archive


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r", "")
    except FileNotFoundError:
        return ""


def wait_for(path, text, proc, deadline):
    while time.monotonic() < deadline and proc.poll() is None:
        if text in read(path):
            return True
        time.sleep(0.1)
    return text in read(path)


# What the debugger is told, and what its answers must hold, in order.
GDB_COMMANDS = [
    "set pagination off",
    "set confirm off",
    "break gdb_target_step",
    "continue",
    "p $a0",
    "p (int)gdb_target_counter",
    "continue",
    "p $a0",
    "p (int)gdb_target_counter",
    "set var *(int *)&gdb_target_counter = 100",
    "delete",
    "continue",
]
GDB_EXPECT = [
    ("the breakpoint is set", r"Breakpoint 1 at 0x[0-9a-f]+"),
    ("the first call stops at it", r"Breakpoint 1, 0x[0-9a-f]+ in gdb_target_step \(\)"),
    ("its argument register a0 reads 14", r"^\$1 = 14$"),
    ("the counter reads 0 before it", r"^\$2 = 0$"),
    ("the second call stops, a0 reads 28", r"^\$3 = 28$"),
    ("the counter reads 14 after the first call", r"^\$4 = 14$"),
    ("the program runs to its end", r"\[Inferior 1 \(process \d+\) exited normally\]"),
]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--timeout", type=float, default=60)
    args = p.parse_args()
    runner = load_runner()
    deadline = time.monotonic() + args.timeout
    with tempfile.TemporaryDirectory(prefix="vexor-gdbserve-") as tmp:
        archive = make_initramfs(tmp, args.build, args.root)
        fw, kernel = runner.stage_images(args.build, tmp)
        port = free_port()
        serial_files = [os.path.join(tmp, f"serial{i}.txt") for i in range(3)]
        qargs = argparse.Namespace(append="", no_console_arg=False, initrd=archive, icount=False, gdb=False,
                                   interactive=False, cpu=runner.DEFAULT_CPU, smp=2, mem="256", qemu_arg=[])
        cmd = runner.qemu_command(qargs, fw, kernel, None, serial_files)
        # The second port is the debugger's line: a socket on this host instead of a file.
        cmd[cmd.index(f"file:{serial_files[1]}")] = f"tcp:127.0.0.1:{port},server=on,wait=off"
        console = serial_files[0]
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        problems = []
        gdb_out = ""
        try:
            if not wait_for(console, "Remote debugging using /dev/ttyS1", qemu, deadline):
                problems.append("gdbserver did not start on /dev/ttyS1")
            else:
                gdb = ["gdb-multiarch", "-q", "-nx", "-batch", "-ex", f"file {args.build}/usr/gdb-target",
                       "-ex", f"target remote 127.0.0.1:{port}"]
                for c in GDB_COMMANDS:
                    gdb += ["-ex", c]
                try:
                    res = subprocess.run(gdb, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                         timeout=max(5, deadline - time.monotonic()))
                    gdb_out = res.stdout + res.stderr
                except subprocess.TimeoutExpired as e:
                    gdb_out = (e.stdout or b"").decode("utf-8", "replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
                    problems.append("gdb-multiarch timed out")
                at = 0
                for what, rx in GDB_EXPECT:
                    m = re.compile(rx, re.M).search(gdb_out, at)
                    print(f"gdbserver-drive: {'ok' if m else 'FAILED'}: {what}", flush=True)
                    if not m:
                        problems.append(f"debugger: {what}")
                        break
                    at = m.end()
                # gdbserver itself stays: a serial line never tells it that the debugger has gone.
                for what, text in [("the value written by the debugger is the program's", "gdb-target: counter 170\n"),
                                   ("gdbserver sees the program end well", "Child exited with status 0\n")]:
                    ok = wait_for(console, text, qemu, deadline)
                    print(f"gdbserver-drive: {'ok' if ok else 'FAILED'}: {what}", flush=True)
                    if not ok:
                        problems.append(what)
            for pat in runner.FATAL_PATTERNS:
                m = pat.search(read(console))
                if m:
                    problems.append(f"fatal text: {m.group(0)!r}")
        finally:
            qemu.kill()
            qemu.wait()
        if problems:
            sys.stdout.write("--- console ---\n" + read(console) + "\n--- gdb ---\n" + gdb_out + "\n")
            for p_ in problems:
                print(f"gdbserver-drive: FAILED: {p_}")
            return 1
        print("gdbserver-drive: passed")
        return 0


if __name__ == "__main__":
    sys.exit(main())
