#!/usr/bin/env python3
"""Writes the table of the FP program: operations on doubles and singles
under each rounding mode, with their results and exception flags computed
here, exactly (fractions), so that the table does not depend on this
host's FPU or C library.

usage: fp_table.py OUTPUT.h
"""
import math
import random
import struct
import sys
from fractions import Fraction

RN, RZ, RP, RM = 0, 1, 2, 3
# FCSR flag bits: inexact, underflow, overflow, divide by zero, invalid.
FI, FU, FO, FZ, FV = 1 << 2, 1 << 3, 1 << 4, 1 << 5, 1 << 6
NAN = "nan"

FMT = {"d": (53, -1022, 1023), "s": (24, -126, 127)}


def bits_of(value, fmt):
    """The encoding of a float value (exactly representable in fmt)."""
    if fmt == "d":
        return struct.unpack("<Q", struct.pack("<d", value))[0]
    return struct.unpack("<I", struct.pack("<f", value))[0]


def value_of(bits, fmt):
    if fmt == "d":
        return struct.unpack("<d", struct.pack("<Q", bits))[0]
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def largest(fmt):
    p, _, emax = FMT[fmt]
    return Fraction(2 ** p - 1) * Fraction(2) ** (emax - p + 1)


def round_to(x, fmt, rm, zero_sign=False):
    """x (a Fraction) rounded into fmt: (bits, flags)."""
    p, emin, emax = FMT[fmt]
    if x == 0:
        return bits_of(-0.0 if zero_sign else 0.0, fmt), 0
    neg = x < 0
    m = -x if neg else x
    e = m.numerator.bit_length() - m.denominator.bit_length()
    if Fraction(2) ** e > m:
        e -= 1
    e = max(e, emin)
    q = Fraction(2) ** (e - p + 1)
    n, rest = divmod(m, q)
    n = int(n)
    up = False
    if rest:
        if rm == RN:
            up = rest > q / 2 or (rest == q / 2 and n % 2 == 1)
        elif rm == RP:
            up = not neg
        elif rm == RM:
            up = neg
    if up:
        n += 1
    v = n * q
    flags = FI if rest else 0
    if v > largest(fmt):
        flags |= FO | FI
        to_inf = rm == RN or (rm == RP and not neg) or (rm == RM and neg)
        v = None if to_inf else largest(fmt)
    if v is None:
        f = float("-inf") if neg else float("inf")
    else:
        f = float(v)
        if neg:
            f = -f
    if f == 0:
        f = -0.0 if neg else 0.0
    return bits_of(f, fmt), flags


def exact(bits, fmt):
    return Fraction(value_of(bits, fmt))


def isqrt_frac(x, fmt, rm):
    """Correctly rounded square root of a positive Fraction."""
    p, emin, _ = FMT[fmt]
    # Scale so that the root has 2p + 4 significant bits, then round that
    # (with a sticky bit) as a Fraction.
    assert x > 0
    k = (4 * p + 10 - (x.numerator.bit_length() - x.denominator.bit_length())) // 2
    scaled = x * Fraction(4) ** k
    s = math.isqrt(int(scaled))
    root = Fraction(s) / Fraction(2) ** k
    if s * s != scaled:
        root += Fraction(1, 2) / Fraction(2) ** k   # sticky: strictly between s and s + 1
    return round_to(root, fmt, rm)


def binop(op, a, b, fmt, rm):
    x, y = exact(a, fmt), exact(b, fmt)
    if op == "add":
        r = x + y
    elif op == "sub":
        r = x - y
    elif op == "mul":
        r = x * y
    else:
        r = x / y
    zero_sign = False
    if r == 0:
        va, vb = value_of(a, fmt), value_of(b, fmt)
        sa, sb = math.copysign(1, va) < 0, math.copysign(1, vb) < 0
        if op == "add" and x == 0 and y == 0:
            zero_sign = (sa and sb) or (sa != sb and rm == RM)
        elif op == "sub" and x == 0 and y == 0:
            zero_sign = (sa and not sb) or (sa == sb and rm == RM)
        elif op in ("add", "sub"):
            zero_sign = rm == RM
        else:
            zero_sign = sa != sb
    return round_to(r, fmt, rm, zero_sign)


OPS = ["add.d", "sub.d", "mul.d", "div.d", "sqrt.d", "add.s", "sub.s", "mul.s", "div.s", "sqrt.s",
       "cvt.s.d", "cvt.d.s", "cvt.w.d", "trunc.w.d", "cvt.d.w"]


def row(op, a, b, rm):
    """(op, rm, a, b, result, flags) with a, b the encodings."""
    name, _, fmt = op.rpartition(".")
    if name in ("add", "sub", "mul", "div"):
        res, fl = binop(name, a, b, fmt, rm)
    elif name == "sqrt":
        x = exact(a, fmt)
        if x < 0:
            res, fl = NAN, FV
        else:
            res, fl = (a, 0) if x == 0 else isqrt_frac(x, fmt, rm)
    elif op == "cvt.s.d":
        res, fl = round_to(exact(a, "d"), "s", rm)
    elif op == "cvt.d.s":
        res, fl = round_to(exact(a, "s"), "d", rm)
    elif op in ("cvt.w.d", "trunc.w.d"):
        x = exact(a, "d")
        mode = RZ if op == "trunc.w.d" else rm
        n, rest = divmod(x, 1)
        n = int(n)
        if rest:
            if mode == RN:
                up = rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2 == 1)
            elif mode == RZ:
                up = x < 0
            elif mode == RP:
                up = True
            else:
                up = False
            n += 1 if up else 0
        fl = FI if rest else 0
        if not -2 ** 31 <= n < 2 ** 31:
            n, fl = 2 ** 31 - 1, FV   # the invalid result of this processor
        res = n & 0xffffffff
    else:   # cvt.d.w
        res, fl = bits_of(float(a - (1 << 32) if a >> 31 else a), "d"), 0
    return (op, rm, a, b, res, fl)


def d(v):
    return bits_of(v, "d")


def s(v):
    return bits_of(v, "s")


def main():
    out = sys.argv[1]
    rows = []
    rnd = random.Random(20261217)
    specials = [  # op, a, b, result (NAN: any NaN), flags; round to nearest
        ("add.d", d(float("inf")), d(float("-inf")), NAN, FV),
        ("div.d", d(0.0), d(0.0), NAN, FV),
        ("div.d", d(1.0), d(0.0), d(float("inf")), FZ),
        ("div.d", d(-1.0), d(0.0), d(float("-inf")), FZ),
        ("div.s", s(1.0), s(-0.0), s(float("-inf")), FZ),
        ("sqrt.d", d(-1.0), 0, NAN, FV),
        ("sqrt.s", s(-4.0), 0, NAN, FV),
        ("mul.d", d(float("inf")), d(0.0), NAN, FV),
        ("div.d", d(5.0), d(float("inf")), d(0.0), 0),
        ("sqrt.d", d(-0.0), 0, d(-0.0), 0),
        ("add.d", d(float("inf")), d(1.0), d(float("inf")), 0),
    ]
    for op, a, b, res, fl in specials:
        rows.append((op, RN, a, b, res, fl))

    def rand_d(lo=-30, hi=30):
        return d(rnd.uniform(1, 2) * 2.0 ** rnd.randint(lo, hi) * rnd.choice((1, -1)))

    def rand_s(lo=-20, hi=20):
        return s(struct.unpack("<f", struct.pack("<f", rnd.uniform(1, 2) * 2.0 ** rnd.randint(lo, hi)
                                                 * rnd.choice((1, -1))))[0])

    edge_d = [
        (d(1.0), d(3.0)), (d(2.0 ** 1023 * 1.5), d(2.0 ** 1023)),   # overflow
        (d(2.0 ** -1022), d(2.0 ** -30)),                            # into the subnormals
        (d(5e-324), d(0.5)), (d(1.0), d(2.0 ** -53)), (d(-1.0), d(1.0)),
        (d(0.1), d(0.2)), (d(1.0 + 2.0 ** -52), d(1.0 - 2.0 ** -53)),
    ]
    edge_s = [(s(1.0), s(3.0)), (s(3.0e38), s(3.0e38)), (s(1.1754944e-38), s(0.25)),
              (s(1.0), s(2.0 ** -24)), (s(-2.5), s(2.5))]
    for rm in (RN, RZ, RP, RM):
        for op in ("add", "sub", "mul", "div"):
            pairs_d = edge_d + [(rand_d(), rand_d()) for _ in range(3)]
            for a, b in pairs_d:
                rows.append(row(op + ".d", a, b, rm))
            for a, b in edge_s + [(rand_s(), rand_s())]:
                rows.append(row(op + ".s", a, b, rm))
        for a in (d(2.0), d(1e300), d(2.0 ** -1074), rand_d(0, 20), d(0.0)):
            rows.append(row("sqrt.d", a, 0, rm))
        for a in (s(2.0), s(3.0e38), rand_s(0, 10)):
            rows.append(row("sqrt.s", a, 0, rm))
        for a in (d(0.1), d(1e39), d(-1e-50), d(3.4028235677973366e38), rand_d()):
            rows.append(row("cvt.s.d", a, 0, rm))
        rows.append(row("cvt.d.s", s(0.1), 0, rm))
        for v in (2.5, 3.5, -2.5, -0.5, 1.75, -1.75, 2147483647.4, 2147483648.0, -2147483649.0):
            rows.append(row("cvt.w.d", d(v), 0, rm))
        rows.append(row("trunc.w.d", d(-7.9), 0, rm))
    for v in (0, 1, 0xffffffff, 0x80000000, 0x7fffffff):
        rows.append(row("cvt.d.w", v, 0, RN))

    lines = ["/* Generated by usr/tests/fp_table.py: the FP program's cases and their expected results. */",
             "#pragma once", "",
             "#define FP_ANY_NAN 0xffffffffffffffffull", ""]
    lines.append("static const struct fp_case fp_cases[] = {")
    for op, rm, a, b, res, fl in rows:
        r = "FP_ANY_NAN" if res == NAN else f"{res:#x}ull"
        lines.append(f"\t{{FP_{op.replace('.', '_').upper()}, {rm}, {a:#x}ull, {b:#x}ull, {r}, {fl:#x}}},")
    lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
