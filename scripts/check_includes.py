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
The test files of P (*_test.cpp, *_bench.cpp, *_test_util.h, *_test_main.cpp) may use all of
that and what norvex_tests(P LINKS ...) adds, reached the same way.

Besides, nobody outside a package includes its *_internal.h headers, and the links between
packages (public and private alike) form no cycle: a cycle would let the include check pass
where the layering is broken.

Includes in <...> are system or library headers and are not checked. An include that names a
file beside the including file (tests/interop does this) is the package's own.

On top of the links, the layers: the table under "Layers and packages" in docs/architecture.md
puts every package under src/ in one layer (by target, by folder, or by its short name: "sqlite"
for norvex_sqlite) and says which layers and packages each layer may link ("each other", a layer's
name, "everything below", a package, "never <layer>"; words in parentheses, and those naming
no layer or package, such as libraries, are prose). A package's LINKS and PRIVATE_LINKS, and the includes of its files other than tests,
stay within what its layer may link. So the document and the build cannot drift apart: a package
in no layer, or a name in the table that is no package or folder, is an error too. The pairs of
KNOWN_LAYER_EXCEPTIONS are the crossings the code still has; each is tolerated until it is gone,
and one that is gone must leave the list.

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
TEST_FILE = re.compile(r"(_test\.cpp|_bench\.cpp|_test_util\.h|_test_main\.cpp)$")
INTERNAL_HEADER = re.compile(r"_internal\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CALL = re.compile(r"\b(norvex_package|norvex_tests|dovavarod_package)\s*\(")
PACKAGE_CALLS = ("norvex_package", "dovavarod_package")
ARCHITECTURE_DOC = "docs/architecture.md"
LAYER_HEADING = "## Layers and packages"
# The prefixes a short name in the layer table stands for, in the order they are tried.
SHORT_NAME_PREFIXES = ("norvex_", "platform_", "p2p_", "dovavarod_")
BACKTICKED = re.compile(r"`([^`]+)`")

# Crossings of the layer table that the code still has: (package, what it links or includes).
# They shrink as the shell moves onto the application's modules; never add one to pass a check.
KNOWN_LAYER_EXCEPTIONS = {
    # The bridge builds domain services over the store, opens the keystore, waits for the DHT
    # itself and hands the domain's records to the windows.
    ("dovavarod_bridge", "norvex_channels"),
    ("dovavarod_bridge", "norvex_config"),
    ("dovavarod_bridge", "norvex_contacts"),
    ("dovavarod_bridge", "norvex_dht"),
    ("dovavarod_bridge", "norvex_files"),
    ("dovavarod_bridge", "norvex_identity"),
    ("dovavarod_bridge", "norvex_messages"),
    ("dovavarod_bridge", "norvex_readiness"),
    ("dovavarod_bridge", "norvex_version"),
    ("dovavarod_bridge", "p2p_kad"),
    # The about dialog shows the build's version record.
    ("dovavarod_dialogs", "norvex_version"),
    # The window names the records the bridge hands it.
    ("dovavarod_mainwindow", "norvex_files"),
    ("dovavarod_mainwindow", "norvex_invites"),
    ("dovavarod_mainwindow", "norvex_messages"),
    # The desktop paths and status texts read the records and states they describe.
    ("dovavarod_paths", "norvex_connectivity"),
    ("dovavarod_paths", "norvex_dht"),
    ("dovavarod_paths", "norvex_files"),
    ("dovavarod_paths", "norvex_shares"),
    ("dovavarod_paths", "platform_desktop"),
    # The view models draw from the domain's records.
    ("dovavarod_viewmodels", "norvex_channels"),
    ("dovavarod_viewmodels", "norvex_connectivity"),
    ("dovavarod_viewmodels", "norvex_contactrequests"),
    ("dovavarod_viewmodels", "norvex_contacts"),
    ("dovavarod_viewmodels", "norvex_dht"),
    ("dovavarod_viewmodels", "norvex_discovery"),
    ("dovavarod_viewmodels", "norvex_files"),
    ("dovavarod_viewmodels", "norvex_mailbox"),
    ("dovavarod_viewmodels", "norvex_messages"),
}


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
            kw = split_keywords(args[1:], {"LINKS", "LABEL", "MAIN"})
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


class Layer:
    def __init__(self, name, line):
        self.name = name
        self.line = line  # of its row in the document
        self.packages = set()
        self.may_link = set()  # targets


def table_rows(text):
    """The rows of the first table under the layer heading: (line, [cells]), header left out."""
    lines = text.split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == LAYER_HEADING)
    except StopIteration:
        return None
    rows = []
    in_table = False
    for i in range(start + 1, len(lines)):
        line = lines[i].strip()
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        cells = [c.strip() for c in line.strip("|").split("|")]
        if all(set(c) <= set("-: ") for c in cells):
            continue  # the separator
        rows.append((i + 1, cells))
    return rows[1:]  # past the header


def resolve_name(packages, name):
    """The target a name of the table stands for, or None."""
    if name in packages:
        return name
    for prefix in SHORT_NAME_PREFIXES:
        if prefix + name in packages:
            return prefix + name
    return None


def packages_of_cell(root, packages, cell):
    """The targets a packages cell names, and the names in it that are no package or folder.

    A cell with backticks names packages by target or folder (`src/p2p/*` is every package below
    src/p2p) outside parentheses, and the rest of it is prose; a cell without them is a list of
    short names."""
    found = set()
    unknown = []
    if BACKTICKED.search(cell):
        # What such a cell says in parentheses is prose (what a package holds).
        spans = BACKTICKED.findall(re.sub(r"\([^)]*\)", "", cell))
        for span in spans:
            target = resolve_name(packages, span)
            if target:
                found.add(target)
                continue
            folder = span[:-2] if span.endswith("/*") else span.rstrip("/")
            if "/" in folder and os.path.isdir(os.path.join(root, folder)):
                found |= {
                    t
                    for t, p in packages.items()
                    if p.folder == folder or p.folder.startswith(folder + "/")
                }
            else:
                unknown.append(span)
        return found, unknown
    for word in re.findall(r"[A-Za-z0-9_]+", cell):
        if word == "and":
            continue
        target = resolve_name(packages, word)
        if target:
            found.add(target)
        else:
            unknown.append(word)
    return found, unknown


def read_layers(root, packages):
    """The layers of the document's table, in its order (bottom up), and what is wrong with it."""
    path = os.path.join(root, ARCHITECTURE_DOC)
    if not os.path.isfile(path):
        return None, []
    with open(path, encoding="utf-8") as f:
        rows = table_rows(f.read())
    if not rows:
        return None, ["%s: no table under %r" % (ARCHITECTURE_DOC, LAYER_HEADING)]
    problems = []
    layers = []
    for line, cells in rows:
        if len(cells) < 3:
            problems.append("%s:%d: a layer row needs three cells" % (ARCHITECTURE_DOC, line))
            continue
        layer = Layer(cells[0].strip("`").lower(), line)
        layer.packages, unknown = packages_of_cell(root, packages, cells[1])
        for name in unknown:
            problems.append(
                "%s:%d: layer %s names %s, which is no package or folder"
                % (ARCHITECTURE_DOC, line, layer.name, name)
            )
        layers.append(layer)
    by_name = {l.name: l for l in layers}
    for index, (layer, (line, cells)) in enumerate(zip(layers, rows)):
        prose = re.sub(r"\([^)]*\)", "", cells[2])
        denied = set()
        for token in re.split(r"[,;]|\band\b", prose):
            token = token.replace("`", "").strip().lower()
            if not token:
                continue
            if token.startswith("never "):
                for word in re.findall(r"[a-z0-9_]+", token[len("never ") :]):
                    denied |= by_name[word].packages if word in by_name else set()
                continue
            if "each other" in token:
                layer.may_link |= layer.packages
                continue
            if token == "everything below":
                for lower in layers[:index]:
                    layer.may_link |= lower.packages
                continue
            name = re.sub(r"^the\s+|\s+layer$", "", token)
            if name in by_name:
                layer.may_link |= by_name[name].packages
            elif resolve_name(packages, name):
                layer.may_link.add(resolve_name(packages, name))
            # Anything else names a library outside the packages, or is prose.
        layer.may_link -= denied
    seen = {}
    for layer in layers:
        for target in sorted(layer.packages):
            if target in seen:
                problems.append(
                    "%s:%d: package %s is in layer %s and in layer %s"
                    % (ARCHITECTURE_DOC, layer.line, target, seen[target].name, layer.name)
                )
            seen[target] = layer
    for target, p in sorted(packages.items()):
        if p.folder.startswith("src/") and target not in seen:
            problems.append(
                "%s:%d: package %s is in no layer of %s"
                % (p.cmake_file, p.line, target, ARCHITECTURE_DOC)
            )
    return {t: l for t, l in seen.items()}, problems


def check_layers(root, packages, folders, layer_of):
    """What crosses the layer table: links first, then the includes of files other than tests."""
    problems = []
    used_exceptions = set()

    def crosses(owner, target):
        layer = layer_of.get(owner)
        if layer is None or target not in layer_of or target == owner:
            return False
        if target in layer.may_link:
            return False
        if (owner, target) in KNOWN_LAYER_EXCEPTIONS:
            used_exceptions.add((owner, target))
            return False
        return True

    def which(target):
        return "%s (%s)" % (target, layer_of[target].name)

    for t, p in sorted(packages.items()):
        for link in p.links + p.private_links:
            if crosses(t, link):
                problems.append(
                    "%s:%d: package %s links %s, which layer %s may not link (%s)"
                    % (p.cmake_file, p.line, t, which(link), layer_of[t].name, ARCHITECTURE_DOC)
                )
    for top in SCAN_ROOTS:
        for path in walk_files(root, top, SOURCE_SUFFIXES):
            owner = package_of(folders, path)
            if owner is None or owner.target not in layer_of or TEST_FILE.search(path):
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
            for number, text in enumerate(lines, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                target = package_of(folders, "src/" + m.group(1))
                if target is not None and crosses(owner.target, target.target):
                    problems.append(
                        "%s:%d: includes %s of %s, which layer %s may not use (%s)"
                        % (path, number, m.group(1), which(target.target),
                           layer_of[owner.target].name, ARCHITECTURE_DOC)
                    )
    for pair in sorted(set(KNOWN_LAYER_EXCEPTIONS) - used_exceptions):
        problems.append(
            "scripts/check_includes.py: layer exception %s -> %s is no longer needed; remove it"
            % pair
        )
    return problems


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
    layer_of, layer_problems = read_layers(root, packages)
    problems += layer_problems
    if layer_of is not None:
        problems += check_layers(root, packages, folders, layer_of)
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
