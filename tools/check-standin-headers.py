#!/usr/bin/env python3
"""Check the host tests' header copies against the headers they shadow.

A host test that cannot use a kernel header (it holds processor-specific
code) puts a copy first on its include path: tests/host/<dir>_standin/ or
tests/host/standin/, holding asm/NAME (for arch/mips/include/asm/NAME) and
vexor/NAME (for include/vexor/NAME).  A copy may leave things out, and its
bodies differ on purpose, but what it shares with the original must agree,
or the test checks code against an interface the kernel no longer has:

  - a function both declare has the same return type and parameter types;
  - a struct (or typedef'd struct) both define: each member both have has
    the same type (the copy may add members of its own for the test);
  - an object-like macro both define as numeric constants has the same
    value, unless the copy's line says why the host's differs ("host:").

Prints each disagreement and fails if there is one.
"""
import argparse
import pathlib
import re
import sys

TYPE_WORDS = {"void", "bool", "char", "short", "int", "long", "unsigned", "signed", "float",
              "double", "const", "volatile", "struct", "union", "enum"}
DROP_WORDS = {"static", "inline", "extern", "__always_inline", "__inline", "__must_check",
              "notrace", "__cold", "__noreturn", "constexpr", "__init", "__pure", "__noinline"}
NUMERIC = re.compile(r"^[\s()0-9a-fA-FxXuUlL+\-*/|&~<>^]*$")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def join_lines(text):
    return re.sub(r"\\\n", " ", text)


def squash(s):
    s = re.sub(r"\s+", " ", s).strip()
    s = re.sub(r"\s*([*&(),\[\]])\s*", r"\1", s)
    return s


def macros(raw):
    out = {}
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(?![\w(])[ \t]*(.*)$", join_lines(raw), re.M):
        if "host:" in m.group(2):
            continue
        out[m.group(1)] = squash(re.sub(r"/\*.*?\*/|//.*", " ", m.group(2)))
    return out


def number(value):
    """The value of a numeric constant expression, or None."""
    if not value or not NUMERIC.match(value) or not re.search(r"\d", value):
        return None
    try:
        return eval(re.sub(r"(?<=[0-9a-fA-F])[uUlL]+\b", "", value), {"__builtins__": {}})
    except Exception:
        return None


def without_attributes(s):
    s = re.sub(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)", " ", s)
    s = re.sub(r"\[\[.*?\]\]", " ", s)
    s = re.sub(r'extern\s*"C"', " ", s)
    s = re.sub(r"\b__(printf|scanf|acquires|releases|try_acquires|must_hold)\s*\([^()]*\)", " ", s)
    return " ".join(w for w in s.split() if w not in DROP_WORDS)


def param_type(p):
    """A parameter's type: the declaration less its name."""
    p = squash(without_attributes(p))
    m = re.match(r"^(.*[\w*&\s])\b([A-Za-z_]\w*)(\[[^\]]*\])?$", p)
    if m and m.group(1).strip() and m.group(2) not in TYPE_WORDS:
        head = m.group(1).strip()
        if re.search(r"[\w*&]$", head):
            p = head + ("*" if m.group(3) is not None else "")
    return squash(p)


def top_level(text):
    """Top-level statements (extern "C" blocks opened) and struct bodies."""
    text = re.sub(r"^[ \t]*#.*$", " ", text, flags=re.M)
    stmts, structs = [], {}
    cur, i, opened = "", 0, []
    while i < len(text):
        m = re.match(r'extern\s*"C"\s*\{', text[i:])
        if m and not opened or (m and opened and opened[-1] == "extern"):
            opened.append("extern")
            i += m.end()
            continue
        c = text[i]
        if c == "{":
            depth, j = 1, i + 1
            while j < len(text) and depth:
                depth += {"{": 1, "}": -1}.get(text[j], 0)
                j += 1
            body = text[i + 1:j - 1]
            head = cur.strip()
            sm = re.search(r"(typedef\s+)?\b(struct|union)\s*(\w*)\s*$", head)
            if sm and not re.search(r"\)\s*$", head):
                end = text.index(";", j)
                name = sm.group(3) or text[j:end].strip()
                structs[name] = body
                cur, i = "", end + 1
                continue
            stmts.append(cur)
            cur, i = "", j
            continue
        if c == "}" and opened:
            opened.pop()
            i += 1
            continue
        if c == ";":
            stmts.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    return stmts, structs


def functions(stmts):
    out = {}
    for s in stmts:
        s = without_attributes(s).strip()
        if not s or s.startswith(("template", "typedef", "namespace", "using")):
            continue
        m = re.match(r"^(.*?[\w*&\s])\b([A-Za-z_]\w*)\s*\((.*)\)\s*(const)?$", s, re.S)
        if not m or not m.group(1).strip() or "=" in m.group(1):
            continue
        params = [p for p in split_params(m.group(3))]
        params = [param_type(p) for p in params]
        if params == ["void"]:
            params = []
        out[m.group(2)] = (squash(m.group(1)), tuple(params))
    return out


def split_params(s):
    out, depth, cur = [], 0, ""
    for c in s:
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth -= 1
        if c == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += c
    if cur.strip():
        out.append(cur)
    return out


def members(body):
    out = {}
    for decl in body.split(";"):
        decl = squash(without_attributes(decl))
        if not decl or "(" in decl:
            continue
        m = re.match(r"^(.*[\w*&\s])\b([A-Za-z_]\w*)((?:\[[^\]]*\])*)(\s*:\s*\d+)?$", decl)
        if m and m.group(1).strip():
            for_type = squash(m.group(1)) + m.group(3) + (m.group(4) or "")
            out[m.group(2)] = for_type
    return out


def parse(path):
    raw = path.read_text()
    stmts, structs = top_level(join_lines(strip_comments(raw)))
    return functions(stmts), structs, macros(raw)


def original_of(root, copy):
    rel = copy.relative_to(copy.parents[1])
    if rel.parts[0] == "asm":
        return root / "arch/mips/include" / rel
    return root / "include" / rel


def check(root, copy):
    orig = original_of(root, copy)
    if not orig.exists():
        return [f"{copy.relative_to(root)}: shadows {orig.relative_to(root)}, which does not exist"]
    cf, cs, cm = parse(copy)
    of, os_, om = parse(orig)
    faults = []
    for name, sig in cf.items():
        if name in of and of[name] != sig:
            faults.append(f"{copy.relative_to(root)}: {name}: {fmt(sig)} here, {fmt(of[name])} in {orig.relative_to(root)}")
    for name, body in cs.items():
        if name not in os_:
            continue
        mine, theirs = members(body), members(os_[name])
        for field, ty in mine.items():
            if field in theirs and theirs[field] != ty:
                faults.append(f"{copy.relative_to(root)}: struct {name}: member {field} is {ty} here, {theirs[field]} in "
                              f"{orig.relative_to(root)}")
    for name, value in cm.items():
        mine, theirs = number(value), number(om.get(name))
        if mine is not None and theirs is not None and mine != theirs:
            faults.append(f"{copy.relative_to(root)}: {name} is {value} here, {om[name]} in {orig.relative_to(root)}")
    return faults


def fmt(sig):
    return f"{sig[0]} ({', '.join(sig[1])})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parents[1], type=pathlib.Path)
    ap.add_argument("-v", "--verbose", action="store_true", help="list what each copy shares")
    args = ap.parse_args()
    root = args.root.resolve()
    copies = sorted(p for d in (root / "tests/host").glob("*standin") if d.is_dir()
                    for p in d.glob("*/*.h"))
    faults = []
    for copy in copies:
        faults += check(root, copy)
        if args.verbose:
            cf, cs, cm = parse(copy)
            of, os_, om = parse(original_of(root, copy)) if original_of(root, copy).exists() else ({}, {}, {})
            print(f"{copy.relative_to(root)}: {len(set(cf) & set(of))} function(s), "
                  f"{len(set(cs) & set(os_))} struct(s), {len(set(cm) & set(om))} macro(s) shared")
    for f in faults:
        print(f, file=sys.stderr)
    print(f"check-standin-headers: {len(copies)} copies, {len(faults)} disagreement(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
