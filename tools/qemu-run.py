#!/usr/bin/env python3
"""Boot the emulator board in QEMU and judge what its console printed.

The firmware stand-in is started with -kernel; the kernel ELF (stripped of
debug information) and an optional environment blob are placed in RAM with
QEMU's generic loader, where the stand-in expects them.  All three serial
ports are captured; one of them is the console that is judged.

A run fails on a time-out, an unexpected exit status, a missing expected
text, a panic or oops text, and (with --ktest) on a missing closing line
"ktest: N passed, N failed" or any failed test.

--utest boots the image with the user-space test suite's initramfs
(<build>/utest-initramfs.cpio, or the archive --initrd names) and judges
the closing line "utest: N passed, N failed" of its process 1 the same way.
The archive goes in through QEMU's -initrd: the board's loader puts it in
RAM near the top of the first 256 MiB (page-aligned, 128 KiB below the
end of that RAM), and the firmware stand-in passes on QEMU's words
"rd_start=0xffffffff8XXXXXXX rd_size=N" at the head of the kernel command
line: the archive's KSEG0 address, printed sign-extended to 64 bits (the
low 32 bits are the address), and its size in bytes, in decimal.
"""
import argparse
import os
import re
import socket
import shutil
import subprocess
import sys
import tempfile
import time

# Where the stand-in expects its inputs (arch/mips/emu/fw/layout.h): below
# 64 MiB, the smallest RAM the board runs with.
FW_STAGING_PHYS = 0x02000000
FW_ENV_BLOB_PHYS = 0x03F70000
FW_STAGING_SIZE = FW_ENV_BLOB_PHYS - FW_STAGING_PHYS
MIN_RAM_MB = 64

# The board's CPUs: see the README ("Two CPUs").
DEFAULT_CPU = "34Kf"

FATAL_PATTERNS = [
    re.compile(r"Kernel panic - not syncing"),
    re.compile(r"^Oops", re.M),
    re.compile(r"Oops\["),
    re.compile(r"^kernel BUG at", re.M),
]
PANIC_END = b"---[ end Kernel panic - not syncing"
PANIC_START = b"Kernel panic - not syncing"
_panic_seen = {}


def panic_seen_at(path):
    return _panic_seen.setdefault(path, time.monotonic())
KTEST_CLOSE = re.compile(r"^ktest: (\d+) passed, (\d+) failed\s*$", re.M)
UTEST_CLOSE = re.compile(r"^utest: (\d+) passed, (\d+) failed\s*$", re.M)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="cross build directory (emu board)")
    p.add_argument("--append", default="", help="extra kernel command-line words")
    p.add_argument("--no-console-arg", action="store_true",
                   help="do not put console=ttyS0,115200 in front of --append")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="firmware environment override (repeatable)")
    p.add_argument("--ktest", action="store_true", help="judge in-kernel test output")
    p.add_argument("--utest", action="store_true",
                   help="boot with the user-space test initramfs and judge its output")
    p.add_argument("--initrd", default=None, help="initramfs archive for QEMU's -initrd")
    p.add_argument("--expect", action="append", default=[],
                   help="text that must appear (\\n stands for a line break)")
    p.add_argument("--expect-exit", type=int, default=None, help="expected QEMU exit status")
    p.add_argument("--stop-on-expect", action="store_true",
                   help="stop QEMU and judge as soon as every --expect text has shown")
    p.add_argument("--expect-panic", default=None, metavar="TEXT",
                   help="the run must end in a panic whose message contains TEXT")
    p.add_argument("--timeout", type=float, default=90.0)
    p.add_argument("--cpu", default=DEFAULT_CPU)
    p.add_argument("--smp", type=int, default=2)
    p.add_argument("--mem", default="256")
    p.add_argument("--serial-port", type=int, default=0, choices=[0, 1, 2],
                   help="which serial port is judged (0 COM1, 1 COM2, 2 CBUS UART)")
    p.add_argument("--interactive", action="store_true", help="console on this terminal")
    p.add_argument("--gdb", action="store_true", help="wait for gdb-multiarch on port 1234")
    p.add_argument("--icount", action="store_true", help="deterministic instruction counting")
    p.add_argument("--qemu-arg", action="append", default=[], help="extra QEMU argument")
    p.add_argument("--quiet", action="store_true", help="do not echo the console")
    return p.parse_args()


def stage_images(build, tmp):
    kernel = os.path.join(build, "vexor.elf")
    fw = os.path.join(build, "arch", "mips", "emu", "fw", "qfw-emu.elf")
    for f in (kernel, fw):
        if not os.path.exists(f):
            sys.exit(f"qemu-run: {f} is missing; build first")
    staged = os.path.join(tmp, "vexor.load.elf")
    objcopy = shutil.which("llvm-objcopy") or "llvm-objcopy"
    subprocess.run([objcopy, "--strip-debug", kernel, staged], check=True)
    if os.path.getsize(staged) > FW_STAGING_SIZE:
        sys.exit(f"qemu-run: {staged} does not fit the staging area ({FW_STAGING_SIZE:#x} bytes)")
    return fw, staged


def ram_megabytes(text):
    """QEMU's -m value in MiB (a plain number means MiB), or None."""
    m = re.fullmatch(r"(\d+)([MmGg]?)", text.strip())
    if not m:
        return None
    return int(m.group(1)) * (1024 if m.group(2) in ("G", "g") else 1)


def env_blob(tmp, pairs):
    if not pairs:
        return None
    for kv in pairs:
        if "=" not in kv or "\n" in kv:
            sys.exit(f"qemu-run: bad --env {kv!r}")
    path = os.path.join(tmp, "env.blob")
    with open(path, "wb") as f:
        f.write(b"QENV\n" + "".join(kv + "\n" for kv in pairs).encode() + b"\0")
    return path


def qemu_command(args, fw, kernel, blob, serial_files):
    cmdline = args.append if args.no_console_arg else \
        ("console=ttyS0,115200 " + args.append).strip()
    cmd = ["qemu-system-mipsel", "-M", "malta", "-cpu", args.cpu, "-smp", str(args.smp),
           "-m", args.mem, "-display", "none", "-vga", "none", "-nic", "none",
           "-no-reboot", "-semihosting-config", "enable=on,target=native",
           "-kernel", fw,
           "-device", f"loader,file={kernel},addr={FW_STAGING_PHYS:#x},force-raw=on",
           "-append", cmdline]
    if blob:
        cmd += ["-device", f"loader,file={blob},addr={FW_ENV_BLOB_PHYS:#x},force-raw=on"]
    if args.initrd:
        cmd += ["-initrd", args.initrd]
    if args.icount:
        cmd += ["-icount", "shift=0,sleep=off"]
    if args.gdb:
        cmd += ["-S", "-gdb", "tcp:127.0.0.1:1234"]
    if args.interactive:
        cmd += ["-monitor", "none"]
        for i in range(3):
            cmd += ["-serial", "mon:stdio" if i == args.serial_port else "null"]
    else:
        # The monitor lets a hung run show where its processors are.
        cmd += ["-monitor", f"unix:{monitor_socket(serial_files)},server=on,wait=off"]
        for f in serial_files:
            cmd += ["-serial", f"file:{f}"]
    return cmd + args.qemu_arg


def monitor_socket(serial_files):
    return os.path.join(os.path.dirname(serial_files[0]), "monitor.sock")


def monitor_ask(path, command, wait=1.0):
    """Sends one command to QEMU's human monitor; what it answered."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(wait)
            s.connect(path)
            s.sendall(command.encode() + b"\n")
            out = b""
            end = time.monotonic() + wait
            while time.monotonic() < end:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                out += chunk
            return out.decode("utf-8", "replace")
    except OSError as e:
        return f"(monitor: {e})"


def processor_samples(path, samples=4):
    """The program counter and return address of every processor, a few
    times over: one place again and again is a spin, places that move are
    a livelock or a very slow system."""
    rows = []
    for _ in range(samples):
        text = monitor_ask(path, "info registers -a")
        cpu = 0
        for block in re.split(r"(?m)^(?=pc=)", text):
            pc = re.search(r"^pc=0x([0-9a-f]+)", block, re.M)
            ra = re.search(r"\bra ([0-9a-f]{8})", block)
            sp = re.search(r"\bsp ([0-9a-f]{8})", block)
            if pc:
                rows.append((cpu, int(pc.group(1), 16), int(ra.group(1), 16) if ra else 0,
                             int(sp.group(1), 16) if sp else 0))
                cpu += 1
        time.sleep(0.3)
    return rows


def symbolize(kernel, addresses):
    tool = shutil.which("llvm-addr2line") or shutil.which("addr2line")
    if not tool or not addresses:
        return {}
    r = subprocess.run([tool, "-f", "-C", "-e", kernel] + [f"{a:#x}" for a in addresses],
                       capture_output=True, text=True)
    lines = r.stdout.splitlines()
    return {a: f"{lines[2 * i]} ({os.path.basename(lines[2 * i + 1])})"
            for i, a in enumerate(addresses) if 2 * i + 1 < len(lines)}


def text_range(kernel):
    tool = shutil.which("llvm-nm") or shutil.which("nm")
    if not tool:
        return None
    r = subprocess.run([tool, kernel], capture_output=True, text=True)
    syms = {parts[2]: int(parts[0], 16) for parts in (l.split() for l in r.stdout.splitlines())
            if len(parts) == 3}
    if "_stext" in syms and "_etext" in syms:
        return syms["_stext"], syms["_etext"]
    return None


def stack_words(path, sp, count=384):
    """Words above a kernel stack pointer: KSEG0 is unmapped, so they are
    read by physical address, whichever processor the monitor is on."""
    if not 0x80000000 <= sp < 0xa0000000:
        return []
    text = monitor_ask(path, f"xp /{count}wx {sp - 0x80000000:#x}")
    return [int(w, 16) for line in text.splitlines() if ":" in line
            for w in re.findall(r"0x([0-9a-f]{8})", line.split(":", 1)[1])]


def where_processors_are(kernel, path):
    rows = processor_samples(path)
    # Only kernel addresses have names here: KSEG0 and above.
    names = symbolize(kernel, sorted({a for _, pc, ra, _ in rows for a in (pc, ra) if a >= 0x80000000}))
    out = []
    # The text addresses on each stack at the last sample: the callers, with some stale words between.
    text = text_range(kernel)
    last = {cpu: sp for cpu, _, _, sp in rows}
    for cpu, sp in sorted(last.items()):
        if not text:
            break
        words = [w for w in stack_words(path, sp) if text[0] <= w < text[1]]
        callers = symbolize(kernel, sorted(set(words)))
        chain = [callers.get(w, "?").split(" (")[0] for w in words]
        if chain:
            out.append(f"qemu-run: CPU{cpu} stack from {sp:08x}: " + " < ".join(chain[:40]))
    for cpu, pc, ra, _ in rows:
        out.append(f"qemu-run: CPU{cpu} pc {pc:08x} {names.get(pc, '(user)' if pc < 0x80000000 else '?')}  "
                   f"ra {ra:08x} {names.get(ra, '(user)' if ra < 0x80000000 else '?')}")
    return out or ["qemu-run: the monitor showed no processor"]


def watch(proc, serial_files, deadline, stop_texts=None, on_timeout=None):
    """Waits for QEMU to end.  A system that has panicked never ends by
    itself, so QEMU is stopped once the end of the panic report shows; with
    stop_texts, QEMU is also stopped once all of them have shown."""
    while True:
        try:
            proc.wait(timeout=0.2)
            return "exited"
        except subprocess.TimeoutExpired:
            pass
        if time.monotonic() > deadline:
            if on_timeout:
                on_timeout()
            proc.kill()
            proc.wait()
            return "timeout"
        for f in serial_files:
            try:
                with open(f, "rb") as fh:
                    text = fh.read()
            except FileNotFoundError:
                continue
            # A panicked system ends its report, or waits panic_timeout
            # seconds before restarting: either way nothing more is to come.
            if PANIC_END in text or (PANIC_START in text and panic_seen_at(f) + 3 < time.monotonic()):
                time.sleep(0.5)
                proc.kill()
                proc.wait()
                return "panicked"
            if stop_texts and all(t.encode() in text.replace(b"\r", b"") for t in stop_texts):
                proc.kill()
                proc.wait()
                return "expected"


def judge(args, console, status, timed_out):
    problems = []
    if timed_out:
        problems.append(f"time-out after {args.timeout:g} s")
    if args.expect_panic is not None:
        m = re.search(r"Kernel panic - not syncing: (.*)", console)
        if not m:
            problems.append("no panic, but one was expected")
        elif args.expect_panic not in m.group(1):
            problems.append(f"panic {m.group(1)!r} does not contain {args.expect_panic!r}")
    else:
        for pat in FATAL_PATTERNS:
            m = pat.search(console)
            if m:
                problems.append(f"fatal text: {m.group(0)!r}")
    for text in args.expect:
        text = text.replace("\\n", "\n")   # "\n" in an expectation is a line break
        if text not in console:
            problems.append(f"missing expected text {text!r}")
    expected_status = args.expect_exit
    suites = []
    if args.ktest:
        suites.append(("ktest", KTEST_CLOSE, "in-kernel"))
    if args.utest:
        suites.append(("utest", UTEST_CLOSE, "user-space"))
    for prefix, close, kind in suites:
        m = None
        for m in close.finditer(console):
            pass
        if not m:
            problems.append(f"no closing line '{prefix}: N passed, N failed'")
        else:
            passed, failed = int(m.group(1)), int(m.group(2))
            if failed:
                problems.append(f"{failed} {kind} test(s) failed")
            if passed == 0:
                problems.append(f"no {kind} test ran")
        for line in re.findall(rf"^{prefix}: FAIL .*$", console, re.M):
            problems.append(line.strip())
        if expected_status is None:
            expected_status = 0
    if args.expect_panic is not None:
        expected_status = None
    if args.stop_on_expect and not timed_out and not problems:
        expected_status = None   # stopped by us, not by the system
    if expected_status is not None and not timed_out and status != expected_status:
        problems.append(f"exit status {status}, expected {expected_status}")
    return problems


def print_summary(problems, console, hung_at, elapsed):
    lines = console.splitlines()
    print(f"qemu-run: FAILED after {elapsed:.0f} s; the first of what failed, with what led to it:")
    fail = next((i for i, l in enumerate(lines) if re.match(r"^(ktest|utest): FAIL ", l)
                 or any(p.search(l) for p in FATAL_PATTERNS)), None)
    if fail is None:
        fail = len(lines) - 1     # a time-out or a missing closing line: the end is the news
    for l in lines[max(0, fail - 25):fail + 12]:
        print("  | " + l)
    for line in hung_at:
        print(line)
    for p in problems:
        print(f"qemu-run: FAILED: {p}")
    print("qemu-run: the whole console follows")


def main():
    args = parse_args()
    mb = ram_megabytes(args.mem)
    if mb is not None and mb < MIN_RAM_MB:
        sys.exit(f"qemu-run: the firmware stand-in needs at least {MIN_RAM_MB} MiB (--mem {args.mem})")
    if args.utest and not args.initrd:
        args.initrd = os.path.join(args.build, "utest-initramfs.cpio")
    if args.initrd and not os.path.exists(args.initrd):
        sys.exit(f"qemu-run: {args.initrd} is missing; build first")
    with tempfile.TemporaryDirectory(prefix="vexor-qemu-") as tmp:
        fw, kernel = stage_images(args.build, tmp)
        blob = env_blob(tmp, args.env)
        serial_files = [os.path.join(tmp, f"serial{i}.txt") for i in range(3)]
        cmd = qemu_command(args, fw, kernel, blob, serial_files)
        if args.interactive:
            if args.gdb:
                print("qemu-run: waiting for gdb; attach with:\n"
                      f"  gdb-multiarch -ex 'target remote 127.0.0.1:1234' {args.build}/vexor.elf",
                      flush=True)
            else:
                print("qemu-run: console on this terminal; Ctrl-A X quits QEMU", flush=True)
            return subprocess.call(cmd)

        start = time.monotonic()
        qemu_log = os.path.join(tmp, "qemu.txt")
        with open(qemu_log, "wb") as log:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT)
            timed_out = False
            stop_texts = [t.replace("\\n", "\n") for t in args.expect] if args.stop_on_expect else None
            hung_at = []
            stopped = watch(proc, serial_files, start + args.timeout, stop_texts,
                            lambda: hung_at.extend(where_processors_are(
                                os.path.join(args.build, "vexor.elf"), monitor_socket(serial_files))))
            if stopped == "timeout":
                timed_out = True
        status = proc.returncode
        with open(qemu_log, "rb") as log:
            qemu_out = log.read()
        consoles = []
        for f in serial_files:
            try:
                with open(f, "rb") as fh:
                    consoles.append(fh.read().decode("utf-8", "replace").replace("\r", ""))
            except FileNotFoundError:
                consoles.append("")
        console = consoles[args.serial_port]
        problems = judge(args, console, status, timed_out)
        elapsed = time.monotonic() - start
        if problems:
            # A long console is cut in the middle by whoever shows it: the
            # cause comes first, with the lines that led to it.
            print_summary(problems, console, hung_at, elapsed)
        if not args.quiet:
            sys.stdout.write(console)
            for i, c in enumerate(consoles):
                if i != args.serial_port and c.strip():
                    sys.stdout.write(f"--- serial port {i} ---\n{c}")
        if qemu_out.strip():
            sys.stdout.write("--- qemu ---\n" + qemu_out.decode("utf-8", "replace"))
        if problems:
            for line in hung_at:
                print(line)
            for p in problems:
                print(f"qemu-run: FAILED: {p}")
            return 1
        print(f"qemu-run: passed in {elapsed:.1f} s (exit status {status})")
        return 0


if __name__ == "__main__":
    sys.exit(main())
