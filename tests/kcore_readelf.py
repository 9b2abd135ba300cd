#!/usr/bin/env python3
"""Read the kernel's /proc/kcore with the host's ELF reader.

Boots the user-space test image with /testbin/kcore as the test
directory: its one program prints the size of /proc/kcore and the
non-zero 32-byte rows of its header area ("kcore-size: HI LO",
"kcore-hex: OFFSET HEX").  The rows are written back into a sparse file
of that size, and llvm-readelf must read it as a MIPS core file with the
note segment, one load segment per RAM region, the vmalloc window and the
three core notes.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

SIZE = re.compile(r"^kcore-size: (\d+) (\d+)\s*$", re.M)
HEX = re.compile(r"^kcore-hex: (\d+) ([0-9a-f]{64})\s*$", re.M)


def fail(text, out=""):
    sys.stdout.write(out[-4000:])
    sys.exit(f"kcore_readelf: {text}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--readelf", default="llvm-readelf")
    a = p.parse_args()

    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qemu-run.py")
    run = subprocess.run([sys.executable, runner, "--build", a.build, "--utest", "--timeout", "120",
                          "--append", "-- /testbin/kcore"], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"the boot failed ({run.returncode})", run.stdout)
    size = SIZE.search(run.stdout)
    rows = HEX.findall(run.stdout)
    if not size or not rows:
        fail("no kcore lines on the console", run.stdout)
    total = int(size.group(1)) << 32 | int(size.group(2))

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "kcore")
        with open(path, "wb") as f:
            for off, text in rows:
                f.seek(int(off))
                f.write(bytes.fromhex(text))
            f.truncate(total)
        r = subprocess.run([a.readelf, "--file-header", "--program-headers", "--notes", path],
                           capture_output=True, text=True)
    out = r.stdout + r.stderr
    if r.returncode != 0 or "warning" in out.lower() or "error" in out.lower():
        fail(f"{a.readelf} refused the file ({r.returncode})", out)

    want = [
        r"Class:\s+ELF32",
        r"Data:\s+2's complement, little endian",
        r"Type:\s+CORE \(Core file\)",
        r"Machine:\s+MIPS R3000",
        r"Start of program headers:\s+52 ",
        r"Size of program headers:\s+32 ",
        r"NOTE\s+0x[0-9a-f]+ 0x00000000 0x00000000 0x0072c 0x00000",
        r"LOAD\s+0x[0-9a-f]+ 0xe0000000 0x00000000 0x1f1ed000 0x1f1ed000 RWE 0x1000",
        r"LOAD\s+0x[0-9a-f]+ 0x8[0-9a-f]{7} 0x00000000 0x[0-9a-f]+ 0x[0-9a-f]+ RWE 0x1000",
        r"CORE\s+0x00000100\s+NT_PRSTATUS",
        r"CORE\s+0x00000080\s+NT_PRPSINFO",
        r"CORE\s+0x00000570\s+NT_TASKSTRUCT",
    ]
    missing = [w for w in want if not re.search(w, out)]
    phnum = re.search(r"Number of program headers:\s+(\d+)", out)
    loads = len(re.findall(r"^\s*LOAD\s", out, re.M))
    if not phnum or int(phnum.group(1)) != loads + 1:
        missing.append("program-header count = load segments + the note segment")
    if missing:
        for m in missing:
            print(f"kcore_readelf: no match for {m!r}")
        fail("the ELF reader's view differs", out)
    print(out)
    print(f"kcore_readelf: {loads} load segments, file size {total:#x}: ok")


if __name__ == "__main__":
    main()
