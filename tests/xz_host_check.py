#!/usr/bin/env python3
"""A multithreaded program on the board's C library, checked from the host:
boots an image whose process 1 runs Debian's xz with two threads over a
file made here, with its output on the second serial port (a file on this
host), and decompresses that output with the host's xz.  It must give back
the file exactly, in the blocks asked for.

    xz_host_check.py --build BUILD --root MIPSEL_ROOT [--timeout S]

BUILD is the cross build of the run image (its usr/ holds xzout-init);
MIPSEL_ROOT the unpacked Debian packages with xz.
"""
import argparse
import glob
import importlib.util
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA_SIZE = 2 * 1024 * 1024
BLOCK = 65536


def load_runner():
    spec = importlib.util.spec_from_file_location("qemu_run", os.path.join(ROOT, "tools", "qemu-run.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def make_data():
    """Text with some variety: compressible, but not to nothing."""
    rng = random.Random(2027)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    out = bytearray()
    n = 0
    while len(out) < DATA_SIZE:
        out += b"%d " % n + b" ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + b"\n"
        n += 1
    return bytes(out[:DATA_SIZE])


def make_initramfs(tmp, build, root, data_path):
    archive = os.path.join(tmp, "xzout.cpio")
    cmd = [sys.executable, os.path.join(ROOT, "tools", "mkinitramfs.py"), "-o", archive,
           "--dir", "/dev", "--dir", "/tmp", "--node", "/dev/console:c:5:1:0600",
           "--tree", f"{root}=/", "--exclude", "usr/share"]
    for d in glob.glob(os.path.join(root, "usr", "lib", "*", "gconv")):
        cmd += ["--exclude", os.path.relpath(d, root)]
    cmd += [f"{build}/usr/xzout-init=/init:0755", f"{data_path}=/data:0644"]
    subprocess.run(cmd, check=True)
    return archive


def read(path, binary=False):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        data = b""
    return data if binary else data.decode("utf-8", "replace").replace("\r", "")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--timeout", type=float, default=90)
    args = p.parse_args()
    runner = load_runner()
    with tempfile.TemporaryDirectory(prefix="vexor-xzout-") as tmp:
        data = make_data()
        data_path = os.path.join(tmp, "data")
        with open(data_path, "wb") as f:
            f.write(data)
        archive = make_initramfs(tmp, args.build, args.root, data_path)
        fw, kernel = runner.stage_images(args.build, tmp)
        serial_files = [os.path.join(tmp, f"serial{i}.txt") for i in range(3)]
        qargs = argparse.Namespace(append="", no_console_arg=False, initrd=archive, icount=False, gdb=False,
                                   interactive=False, cpu=runner.DEFAULT_CPU, smp=2, mem="256", qemu_arg=[])
        cmd = runner.qemu_command(qargs, fw, kernel, None, serial_files)
        start = time.monotonic()
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # The image powers off when xz is done (or cannot run).
        stopped = runner.watch(qemu, serial_files, start + args.timeout)
        console = read(serial_files[0])
        problems = []
        if stopped != "exited":
            problems.append(f"the run did not end by itself ({stopped})")
        for pat in runner.FATAL_PATTERNS:
            m = pat.search(console)
            if m:
                problems.append(f"fatal text: {m.group(0)!r}")
        if "xzout: xz ended with status 0\n" not in console:
            problems.append("xz did not end with status 0")
        packed = read(serial_files[1], binary=True)
        res = subprocess.run(["xz", "-dc"], input=packed, capture_output=True)
        if res.returncode != 0:
            problems.append(f"the host's xz cannot read the {len(packed)} bytes: {res.stderr.decode().strip()}")
        elif res.stdout != data:
            problems.append(f"the host's xz gives back {len(res.stdout)} bytes that differ from the file")
        else:
            packed_path = os.path.join(tmp, "board.xz")
            with open(packed_path, "wb") as f:
                f.write(packed)
            listing = subprocess.run(["xz", "--robot", "--list", packed_path], capture_output=True)
            blocks = [line.split("\t")[2] for line in listing.stdout.decode().splitlines()
                      if line.startswith("totals\t")]
            want = str(DATA_SIZE // BLOCK)
            if blocks != [want]:
                problems.append(f"blocks {blocks}, expected [{want!r}]")
        if problems:
            sys.stdout.write("--- console ---\n" + console + "\n")
            for p_ in problems:
                print(f"xz-host-check: FAILED: {p_}")
            return 1
        print(f"xz-host-check: passed: {len(data)} bytes in {len(packed)} from the board, "
              f"{time.monotonic() - start:.1f} s")
        return 0


if __name__ == "__main__":
    sys.exit(main())
