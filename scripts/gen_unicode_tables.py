#!/usr/bin/env python3
"""Generates src/norvex/base/unicode_tables.cpp from the Unicode Character Database.

The tables must agree with Go's unicode package (Go 1.21+ ships Unicode 15.0.0), so the
input must be the 15.0.0 database; Debian's unicode-data package installs it in
/usr/share/unicode. Run by hand and commit the output; the build never runs this:

    python3 scripts/gen_unicode_tables.py [UCD_DIR] > src/norvex/base/unicode_tables.cpp
    clang-format -i src/norvex/base/unicode_tables.cpp

Every table is checked against the raw data for all code points before anything is printed.
"""

import os
import sys

EXPECTED_VERSION = "15.0.0"
ALTERNATE = 0x7FFFFFFF  # must match kAlternatingCase in unicode_tables.h

LETTER, DIGIT, PRINT, SPACE = 1, 2, 4, 8


def fail(msg):
    sys.stderr.write("gen_unicode_tables: " + msg + "\n")
    sys.exit(1)


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def check_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    if EXPECTED_VERSION not in first:
        fail("%s is not Unicode %s: %s" % (path, EXPECTED_VERSION, first.strip()))


def load_unicode_data(ucd):
    """Category and simple mappings per code point, as Go's table generator reads them."""
    category = {}
    upper, lower = {}, {}
    first = None
    for f in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp, name, cat = int(f[0], 16), f[1], f[2]
        if name.endswith(", First>"):
            first = cp
            continue
        if name.endswith(", Last>"):
            for r in range(first, cp + 1):
                category[r] = cat
            first = None
            continue
        category[cp] = cat
        if f[12]:
            upper[cp] = int(f[12], 16)
        if f[13]:
            lower[cp] = int(f[13], 16)
    return category, upper, lower


def load_white_space(ucd):
    path = os.path.join(ucd, "PropList.txt")
    check_version(path)
    space = set()
    for f in data_lines(path):
        if f[1] != "White_Space":
            continue
        lo, _, hi = f[0].partition("..")
        for r in range(int(lo, 16), int(hi or lo, 16) + 1):
            space.add(r)
    return space


def load_simple_folding(ucd):
    path = os.path.join(ucd, "CaseFolding.txt")
    check_version(path)
    fold = {}
    for f in data_lines(path):
        if f[1] in ("C", "S"):
            fold[int(f[0], 16)] = int(f[2], 16)
    return fold


def case_orbits(category, upper, lower, fold):
    """Go's SimpleFold orbit table: next rune in each folding class that is not a plain pair."""

    # Go's generator records a letter's own case as mapping to itself.
    def go_upper(r):
        return r if category.get(r) == "Lu" else upper.get(r, 0)

    def go_lower(r):
        return r if category.get(r) == "Ll" else lower.get(r, 0)

    orbit = {}
    for r in sorted(fold):
        orbit.setdefault(fold[r], [fold[r]]).append(r)
    for r in sorted(category):
        f = fold.get(r, r)
        u, l = go_upper(r), go_lower(r)
        if f not in orbit and ((u != 0 and u != r) or (l != 0 and l != r)):
            orbit[r] = [r]
    for key, orb in list(orbit.items()):
        if len(orb) == 2 and (
            (go_upper(orb[0]) == orb[1] and go_lower(orb[1]) == orb[0])
            or (go_upper(orb[1]) == orb[0] and go_lower(orb[0]) == orb[1])
        ):
            del orbit[key]
    nxt = {}
    for orb in orbit.values():
        orb = sorted(orb)
        prev = orb[-1]
        for d in orb:
            nxt[prev] = d
            prev = d
    return sorted(nxt.items())


def runs(members, start=0):
    """Sorted inclusive ranges covering the members that are >= start."""
    out = []
    for r in sorted(m for m in members if m >= start):
        if out and out[-1][1] == r - 1:
            out[-1][1] = r
        else:
            out.append([r, r])
    return out


def case_ranges(upper, lower):
    """Ranges sharing one (lower, upper) delta, or alternating upper/lower pairs."""
    delta = {}
    for r in set(upper) | set(lower):
        d = (lower.get(r, r) - r, upper.get(r, r) - r)
        if d != (0, 0):
            delta[r] = d
    out = []
    keys = sorted(delta)
    i = 0
    while i < len(keys):
        lo = keys[i]
        d = delta[lo]
        hi = lo
        if d == (1, 0) and delta.get(lo + 1) == (0, -1):
            # Even offsets from lo are capitals mapping down by one, odd ones the smalls.
            while delta.get(hi + 1) == ((1, 0) if (hi + 1 - lo) % 2 == 0 else (0, -1)):
                hi += 1
            out.append((lo, hi, ALTERNATE, ALTERNATE))
        else:
            while delta.get(hi + 1) == d:
                hi += 1
            out.append((lo, hi, d[0], d[1]))
        while i < len(keys) and keys[i] <= hi:
            i += 1
    return out, delta


def apply_case(ranges, r):
    for lo, hi, dl, du in ranges:
        if lo <= r <= hi:
            if dl == ALTERNATE:
                off = r - lo
                return lo + (off | 1), lo + (off & ~1)
            return r + dl, r + du
    return r, r


def in_ranges(ranges, r):
    return any(lo <= r <= hi for lo, hi in ranges)


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    category, upper, lower = load_unicode_data(ucd)
    space = load_white_space(ucd)
    fold = load_simple_folding(ucd)

    letter = {r for r, c in category.items() if c[0] == "L"}
    digit = {r for r, c in category.items() if c == "Nd"}
    printable = {r for r, c in category.items() if c[0] in "LMNPS"} | {0x20}

    latin1 = []
    for r in range(256):
        bits = 0
        bits |= LETTER if r in letter else 0
        bits |= DIGIT if r in digit else 0
        bits |= PRINT if r in printable else 0
        bits |= SPACE if r in space else 0
        latin1.append(bits)
    # Go hard-codes these Latin-1 answers; the data must agree with them.
    if [r for r in range(256) if latin1[r] & SPACE] != [9, 10, 11, 12, 13, 32, 0x85, 0xA0]:
        fail("Latin-1 White_Space differs from Go's IsSpace list")
    if [r for r in range(256) if latin1[r] & DIGIT] != list(range(0x30, 0x3A)):
        fail("Latin-1 digits are not 0-9")
    go_print = [r for r in range(256) if 0x20 <= r <= 0x7E or (0xA1 <= r <= 0xFF and r != 0xAD)]
    if [r for r in range(256) if latin1[r] & PRINT] != go_print:
        fail("Latin-1 printables differ from strconv.IsPrint")

    tables = {
        "kLetterRanges": (runs(letter, 0x100), letter),
        "kDigitRanges": (runs(digit, 0x100), digit),
        "kPrintRanges": (runs(printable, 0x100), printable),
        "kSpaceRanges": (runs(space, 0x100), space),
    }
    cases, delta = case_ranges(upper, lower)
    orbits = case_orbits(category, upper, lower, fold)

    # Exhaustive check of the compressed forms against the raw sets and mappings.
    for name, (ranges, members) in tables.items():
        for lo, hi in ranges:
            for r in range(lo, hi + 1):
                if r not in members:
                    fail("%s covers U+%04X" % (name, r))
        covered = sum(hi - lo + 1 for lo, hi in ranges)
        if covered != sum(1 for m in members if m >= 0x100):
            fail("%s misses members" % name)
    for r in set(lower) | set(upper):
        want = (lower.get(r, r), upper.get(r, r))
        if apply_case(cases, r) != want:
            fail("case mapping of U+%04X: got %r want %r" % (r, apply_case(cases, r), want))
    for lo, hi, _, _ in cases:
        for r in range(lo, hi + 1):
            if r not in delta:
                fail("case range covers unmapped U+%04X" % r)

    w = sys.stdout.write
    w("// Code generated by scripts/gen_unicode_tables.py from the Unicode %s\n" % EXPECTED_VERSION)
    w("// Character Database; DO NOT EDIT. Regenerate with\n")
    w("//   python3 scripts/gen_unicode_tables.py /usr/share/unicode"
      " > src/norvex/base/unicode_tables.cpp\n")
    w("//   clang-format -i src/norvex/base/unicode_tables.cpp\n\n")
    w('#include "norvex/base/unicode_tables.h"\n\n')
    w("namespace norvex::unicode_tables {\n\n")
    w("const std::uint8_t kLatin1Props[256] = {\n")
    w(", ".join(str(b) for b in latin1))
    w("};\n\n")
    for name, (ranges, _) in tables.items():
        w("namespace {\nconstexpr Range %sData[] = {\n" % name)
        w(", ".join("{0x%04X, 0x%04X}" % (lo, hi) for lo, hi in ranges))
        w("};\n}  // namespace\n")
        w("const std::span<const Range> %s(%sData);\n\n" % (name, name))
    w("namespace {\nconstexpr CaseRange kCaseRangesData[] = {\n")
    parts = []
    for lo, hi, dl, du in cases:
        if dl == ALTERNATE:
            parts.append("{0x%04X, 0x%04X, kAlternatingCase, kAlternatingCase}" % (lo, hi))
        else:
            parts.append("{0x%04X, 0x%04X, %d, %d}" % (lo, hi, dl, du))
    w(", ".join(parts))
    w("};\n}  // namespace\n")
    w("const std::span<const CaseRange> kCaseRanges(kCaseRangesData);\n\n")
    w("namespace {\nconstexpr FoldPair kCaseOrbitData[] = {\n")
    w(", ".join("{0x%04X, 0x%04X}" % p for p in orbits))
    w("};\n}  // namespace\n")
    w("const std::span<const FoldPair> kCaseOrbit(kCaseOrbitData);\n\n")
    w("}  // namespace norvex::unicode_tables\n")
    sys.stderr.write(
        "ranges: letter %d, digit %d, print %d, space %d, case %d, orbit %d\n"
        % tuple([len(t[0]) for t in tables.values()] + [len(cases), len(orbits)])
    )


if __name__ == "__main__":
    main()
