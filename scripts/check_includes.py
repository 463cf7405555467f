#!/usr/bin/env python3
"""Checks that the includes between packages follow the CMake graph.

A package is a folder whose CMakeLists.txt calls norvex_package(<target> LINKS ...
PRIVATE_LINKS ...), or dovavarod_package, the shell's variant, which takes the same arguments and
files to embed after EMBED. The packages and their links are read from those calls, under src/ and
tests/, so a new package needs nothing here. A source file belongs to the package of the nearest
folder above it that has one.

A file of package P may include, with #include "..." rooted at src/:
  - the headers of P itself (generated ones included);
  - the headers of every package P names in LINKS or PRIVATE_LINKS, and of every package those
    reach through their own LINKS, which CMake passes on as PUBLIC. A package that sits behind
    another package's PRIVATE_LINKS is that package's business: including it is an error.
The test files of P (*_test.cpp, *_bench.cpp, *_test_util.h) may use all of that and what
norvex_tests(P LINKS ...) adds, reached the same way.

Besides, nobody outside a package includes its *_internal.h headers, and the links between
packages (public and private alike) form no cycle: a cycle would let the include check pass
where the layering is broken.

Includes in <...> are system or library headers and are not checked. An include that names a
file beside the including file (tests/interop does this) is the package's own.

    python3 scripts/check_includes.py [ROOT]

prints one line per violation and exits 1 if there is any; ROOT defaults to the checkout this
script sits in.
"""

import os
import re
import sys

SCAN_ROOTS = ("src", "tests")
SKIP_DIRS = {"node_modules", ".git", "build"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
TEST_FILE = re.compile(r"(_test\.cpp|_bench\.cpp|_test_util\.h)$")
INTERNAL_HEADER = re.compile(r"_internal\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CALL = re.compile(r"\b(norvex_package|norvex_tests|dovavarod_package)\s*\(")
PACKAGE_CALLS = ("norvex_package", "dovavarod_package")


class Package:
    def __init__(self, target, folder, cmake_file, line):
        self.target = target
        self.folder = folder  # relative to the root, with forward slashes
        self.cmake_file = cmake_file
        self.line = line
        self.links = []
        self.private_links = []
        self.test_links = []


def strip_comments(text):
    """Blanks out CMake line comments, keeping line numbers and quoted text."""
    out = []
    for line in text.split("\n"):
        in_quote = False
        cut = len(line)
        for i, c in enumerate(line):
            if c == '"':
                in_quote = not in_quote
            elif c == "#" and not in_quote:
                cut = i
                break
        out.append(line[:cut])
    return "\n".join(out)


def parse_calls(text):
    """Yields (command, line, arguments) for each package and tests call."""
    text = strip_comments(text)
    for m in CALL.finditer(text):
        depth = 1
        i = m.end()
        while i < len(text) and depth > 0:
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
            i += 1
        args = [a.strip('"') for a in text[m.end() : i - 1].split()]
        yield m.group(1), text.count("\n", 0, m.start()) + 1, args


def split_keywords(args, keywords):
    """Splits CMake arguments at the given keywords: {keyword: [values]}; '' holds the first."""
    out = {"": []}
    current = ""
    for a in args:
        if a in keywords:
            current = a
            out.setdefault(current, [])
        else:
            out[current].append(a)
    return out


def walk_files(root, top, suffixes):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in sorted(filenames):
            if name.endswith(suffixes):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def load_packages(root):
    packages = {}
    problems = []
    cmake_files = [f for top in SCAN_ROOTS for f in walk_files(root, top, ("CMakeLists.txt",))]
    for cmake_file in cmake_files:
        folder = os.path.dirname(cmake_file)
        with open(os.path.join(root, cmake_file), encoding="utf-8") as f:
            calls = list(parse_calls(f.read()))
        for command, line, args in calls:
            if command not in PACKAGE_CALLS or not args:
                continue
            kw = split_keywords(args[1:], {"LINKS", "PRIVATE_LINKS", "EMBED"})
            p = Package(args[0], folder, cmake_file, line)
            p.links = kw.get("LINKS", [])
            p.private_links = kw.get("PRIVATE_LINKS", [])
            if p.target in packages:
                problems.append(
                    "%s:%d: package %s is also declared in %s"
                    % (cmake_file, line, p.target, packages[p.target].cmake_file)
                )
                continue
            packages[p.target] = p
        for command, line, args in calls:
            if command != "norvex_tests" or not args:
                continue
            kw = split_keywords(args[1:], {"LINKS", "LABEL"})
            if args[0] in packages:
                packages[args[0]].test_links = kw.get("LINKS", [])
            else:
                problems.append("%s:%d: norvex_tests names no package: %s" % (cmake_file, line,
                                                                             args[0]))
    return packages, problems


def public_closure(packages, target, memo):
    """The target and every package its LINKS reach, transitively through LINKS."""
    if target in memo:
        return memo[target]
    memo[target] = {target}  # guards against cycles; they are reported on their own
    reach = {target}
    for link in packages[target].links:
        if link in packages:
            reach |= public_closure(packages, link, memo)
    memo[target] = reach
    return reach


def reachable(packages, links, memo):
    out = set()
    for link in links:
        if link in packages:
            out |= public_closure(packages, link, memo)
    return out


def find_cycles(packages):
    """Each cycle of the link graph once, as a list of targets starting at its smallest."""
    cycles = set()
    state = {}

    def visit(t, stack):
        state[t] = "open"
        stack.append(t)
        p = packages[t]
        for link in p.links + p.private_links:
            if link not in packages:
                continue
            if state.get(link) == "open":
                cycle = stack[stack.index(link) :]
                i = cycle.index(min(cycle))
                cycles.add(tuple(cycle[i:] + cycle[:i]))
            elif link not in state:
                visit(link, stack)
        stack.pop()
        state[t] = "done"

    for t in sorted(packages):
        if t not in state:
            visit(t, [])
    return sorted(cycles)


def package_of(folders, path):
    """The package whose folder is the nearest one above path, or None."""
    d = os.path.dirname(path)
    while d:
        if d in folders:
            return folders[d]
        d = os.path.dirname(d)
    return None


def check(root):
    packages, problems = load_packages(root)
    folders = {p.folder: p for p in packages.values()}
    memo = {}
    allowed = {}
    allowed_in_tests = {}
    for t, p in packages.items():
        allowed[t] = {t} | reachable(packages, p.links + p.private_links, memo)
        allowed_in_tests[t] = allowed[t] | reachable(packages, p.test_links, memo)

    for cycle in find_cycles(packages):
        p = packages[cycle[0]]
        problems.append(
            "%s:%d: link cycle %s" % (p.cmake_file, p.line, " -> ".join(cycle + (cycle[0],)))
        )

    for top in SCAN_ROOTS:
        for path in walk_files(root, top, SOURCE_SUFFIXES):
            owner = package_of(folders, path)
            if owner is None:
                continue
            is_test = TEST_FILE.search(path) is not None
            may_use = allowed_in_tests[owner.target] if is_test else allowed[owner.target]
            who = owner.target + "_test" if is_test else owner.target
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
            for number, text in enumerate(lines, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                included = m.group(1)
                beside = os.path.join(os.path.dirname(path), included)
                if "/" not in included and os.path.isfile(os.path.join(root, beside)):
                    continue
                target = package_of(folders, "src/" + included)
                if target is None:
                    problems.append(
                        "%s:%d: includes %s, which is in no package" % (path, number, included)
                    )
                    continue
                if target is owner:
                    continue
                if target.target not in may_use:
                    problems.append(
                        "%s:%d: includes %s but package %s does not link %s"
                        % (path, number, included, who, target.target)
                    )
                if INTERNAL_HEADER.search(included):
                    problems.append(
                        "%s:%d: includes %s, internal to package %s"
                        % (path, number, included, target.target)
                    )
    return packages, problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    packages, problems = check(root)
    for p in problems:
        print(p)
    if problems:
        sys.stderr.write("check_includes: %d violation(s)\n" % len(problems))
        return 1
    print("check_includes: %d packages, no violations" % len(packages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
