#!/usr/bin/env python3
"""Tests of check_includes.py on small package trees built in a temporary folder."""

import os
import shutil
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402


class Tree:
    def __init__(self, files):
        self.dir = tempfile.TemporaryDirectory()
        for path, text in files.items():
            full = os.path.join(self.dir.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))

    def problems(self):
        return check_includes.check(self.dir.name)[1]

    def close(self):
        self.dir.cleanup()


# base <- low <- mid (public) ; top links mid publicly and hidden privately through mid.
BASE = {
    "src/norvex/base/CMakeLists.txt": "norvex_package(norvex_base LINKS PkgConfig::sodium)\n",
    "src/norvex/base/error.h": "#pragma once\n",
    "src/norvex/low/CMakeLists.txt": "norvex_package(norvex_low LINKS norvex_base)\n",
    "src/norvex/low/low.h": '#include "norvex/base/error.h"\n',
    "src/norvex/low/low_internal.h": "#pragma once\n",
    "src/norvex/low/low.cpp": '#include "norvex/low/low_internal.h"\n',
    "src/norvex/hidden/CMakeLists.txt": "norvex_package(norvex_hidden LINKS norvex_base)\n",
    "src/norvex/hidden/hidden.h": "#pragma once\n",
    "src/norvex/mid/CMakeLists.txt": textwrap.dedent("""\
        # A comment naming LINKS norvex_nothing( is no argument.
        norvex_package(norvex_mid LINKS norvex_low  # trailing comment
                       PRIVATE_LINKS norvex_hidden)
        norvex_tests(norvex_mid LINKS norvex_extra LABEL unit)
        """),
    "src/norvex/mid/mid.h": '#include "norvex/low/low.h"\n#include "norvex/hidden/hidden.h"\n',
    "src/norvex/mid/mid.cpp": '#include "norvex/mid/generated/build.h"\n#include <vector>\n',
    "src/norvex/extra/CMakeLists.txt": "norvex_package(norvex_extra LINKS norvex_base)\n",
    "src/norvex/extra/extra.h": "#pragma once\n",
    "src/norvex/top/CMakeLists.txt": "norvex_package(norvex_top LINKS norvex_mid)\n",
    "src/norvex/top/top.cpp": '#include "norvex/base/error.h"\n#include "norvex/low/low.h"\n',
    "tests/interop/CMakeLists.txt": "norvex_package(interop LINKS norvex_base)\n",
    "tests/interop/peer.h": "#pragma once\n",
    "tests/interop/peer.cpp": '#include "peer.h"\n#include "norvex/base/error.h"\n',
}


class CheckIncludesTest(unittest.TestCase):
    def run_tree(self, extra):
        files = dict(BASE)
        files.update(extra)
        tree = Tree(files)
        try:
            return tree.problems()
        finally:
            tree.close()

    def test_clean_tree_passes(self):
        # Own headers (generated ones too), public links and their public links, private links
        # of the package itself, files beside the includer, system headers.
        self.assertEqual(self.run_tree({}), [])

    def test_refused_includes(self):
        cases = [
            (
                "not linked at all",
                {"src/norvex/low/x.cpp": '#include "norvex/extra/extra.h"\n'},
                "src/norvex/low/x.cpp:1: includes norvex/extra/extra.h "
                "but package norvex_low does not link norvex_extra",
            ),
            (
                "only behind another package's private link",
                {"src/norvex/top/y.h": '#pragma once\n\n#include "norvex/hidden/hidden.h"\n'},
                "src/norvex/top/y.h:3: includes norvex/hidden/hidden.h "
                "but package norvex_top does not link norvex_hidden",
            ),
            (
                "a lower package including a higher one",
                {"src/norvex/low/z.h": '#include "norvex/mid/mid.h"\n'},
                "src/norvex/low/z.h:1: includes norvex/mid/mid.h "
                "but package norvex_low does not link norvex_mid",
            ),
            (
                "what the tests link is for the tests only",
                {"src/norvex/mid/extra_use.cpp": '#include "norvex/extra/extra.h"\n'},
                "src/norvex/mid/extra_use.cpp:1: includes norvex/extra/extra.h "
                "but package norvex_mid does not link norvex_extra",
            ),
            (
                "another package's internal header, though linked",
                {"src/norvex/mid/m.cpp": '#include "norvex/low/low_internal.h"\n'},
                "src/norvex/mid/m.cpp:1: includes norvex/low/low_internal.h, "
                "internal to package norvex_low",
            ),
            (
                "another package's internal header from a test",
                {"src/norvex/mid/mid_test.cpp": '#include "norvex/low/low_internal.h"\n'},
                "src/norvex/mid/mid_test.cpp:1: includes norvex/low/low_internal.h, "
                "internal to package norvex_low",
            ),
            (
                "a path in no package",
                {"src/norvex/low/w.cpp": '#include "norvex/nowhere.h"\n'},
                "src/norvex/low/w.cpp:1: includes norvex/nowhere.h, which is in no package",
            ),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_tree(extra), [want])

    def test_test_files_use_test_links(self):
        for path in ("mid_test.cpp", "mid_bench.cpp", "mid_test_util.h"):
            with self.subTest(path):
                extra = {"src/norvex/mid/" + path: '#include "norvex/extra/extra.h"\n'}
                self.assertEqual(self.run_tree(extra), [])
        # The tests of a package that does not link norvex_extra may not include it.
        extra = {"src/norvex/top/top_test.cpp": '#include "norvex/extra/extra.h"\n'}
        self.assertEqual(
            self.run_tree(extra),
            [
                "src/norvex/top/top_test.cpp:1: includes norvex/extra/extra.h "
                "but package norvex_top_test does not link norvex_extra"
            ],
        )

    def test_link_cycle(self):
        # Linking upwards would satisfy the include rule; the cycle is what gives it away.
        extra = {
            "src/norvex/low/CMakeLists.txt": "norvex_package(norvex_low LINKS norvex_base\n"
            "  PRIVATE_LINKS norvex_top)\n",
            "src/norvex/low/up.cpp": '#include "norvex/mid/mid.h"\n',
        }
        self.assertEqual(
            self.run_tree(extra),
            [
                "src/norvex/low/CMakeLists.txt:1: link cycle "
                "norvex_low -> norvex_top -> norvex_mid -> norvex_low"
            ],
        )

    def test_nested_package_folders(self):
        # storage/sqlite is its own package; a plain subfolder belongs to the package above it.
        extra = {
            "src/norvex/storage/CMakeLists.txt": "norvex_add_subdirectories()\n",
            "src/norvex/storage/sqlite/CMakeLists.txt": "norvex_package(norvex_sqlite "
            "LINKS norvex_base)\n",
            "src/norvex/storage/sqlite/store.h": "#pragma once\n",
            "src/norvex/low/detail/d.h": '#include "norvex/storage/sqlite/store.h"\n',
            "src/norvex/low/detail/e.h": '#include "norvex/low/low.h"\n',
        }
        self.assertEqual(
            self.run_tree(extra),
            [
                "src/norvex/low/detail/d.h:1: includes norvex/storage/sqlite/store.h "
                "but package norvex_low does not link norvex_sqlite"
            ],
        )


    def test_shell_packages(self):
        # The shell's packages are read like the others; the files after EMBED are not links, and
        # the shell's tests take their test links from norvex_tests as usual.
        extra = {
            "src/dovavarod/CMakeLists.txt": "norvex_add_subdirectories()\n",
            "src/dovavarod/words/CMakeLists.txt": "dovavarod_package(dovavarod_words LINKS "
            "norvex_base\n  EMBED texts/en.json norvex_low)\n",
            "src/dovavarod/words/words.h": '#include "norvex/base/base.h"\n',
            "src/dovavarod/words/bad.cpp": '#include "norvex/low/low.h"\n',
            "src/dovavarod/look/CMakeLists.txt": "dovavarod_package(dovavarod_look LINKS "
            "dovavarod_words)\nnorvex_tests(dovavarod_look LINKS norvex_low)\n",
            "src/dovavarod/look/look.h": '#include "dovavarod/words/words.h"\n',
            "src/dovavarod/look/look_test.cpp": '#include "norvex/low/low.h"\n',
            "src/dovavarod/look/look.cpp": '#include "norvex/low/low.h"\n',
            "src/norvex/low/shell.h": '#include "dovavarod/look/look.h"\n',
        }
        self.assertEqual(
            self.run_tree(extra),
            [
                "src/dovavarod/look/look.cpp:1: includes norvex/low/low.h "
                "but package dovavarod_look does not link norvex_low",
                "src/dovavarod/words/bad.cpp:1: includes norvex/low/low.h "
                "but package dovavarod_words does not link norvex_low",
                "src/norvex/low/shell.h:1: includes dovavarod/look/look.h "
                "but package norvex_low does not link dovavarod_look",
            ],
        )


# A layer table over the tree above, with the prose the real one has around its names.
LAYER_DOC = textwrap.dedent("""\
    # How it is put together

    ## Layers and packages

    | layer | packages | may link |
    |---|---|---|
    | base | `norvex_base` (`src/norvex/base`): errors, files | libsodium, threads |
    | p2p | `src/p2p/*`: host (the stream host) | `norvex_base` and each other, downward |
    | domain | low, hidden, mid, extra, top, sqlite | base, each other downward; never p2p |
    | services | app | everything below and each other, downward |
    | shell | `src/dovavarod` (look), `packaging/program` | the app layer, base and each other; \
    the only user of Qt Widgets (`look` has no Qt) |

    ## The next section

    | not | a | layer |
    |---|---|---|
    | x | y | z |
    """)

LAYERED = {
    "docs/architecture.md": LAYER_DOC,
    "packaging/program/main.cpp": '#include "norvex/app/app.h"\n',
    "src/p2p/CMakeLists.txt": "norvex_add_subdirectories()\n",
    "src/p2p/host/CMakeLists.txt": "norvex_package(p2p_host LINKS norvex_base)\n",
    "src/p2p/host/host.h": '#include "norvex/base/error.h"\n',
    "src/norvex/storage/CMakeLists.txt": "norvex_add_subdirectories()\n",
    "src/norvex/storage/sqlite/CMakeLists.txt": "norvex_package(norvex_sqlite LINKS norvex_base)\n",
    "src/norvex/storage/sqlite/store.h": "#pragma once\n",
    "src/norvex/app/CMakeLists.txt": "norvex_package(norvex_app LINKS norvex_top norvex_sqlite "
    "p2p_host)\n",
    "src/norvex/app/app.h": '#include "norvex/storage/sqlite/store.h"\n'
    '#include "p2p/host/host.h"\n',
    "src/dovavarod/CMakeLists.txt": "norvex_add_subdirectories()\n",
    "src/dovavarod/look/CMakeLists.txt": "dovavarod_package(dovavarod_look LINKS norvex_app "
    "norvex_base Qt6::Widgets)\nnorvex_tests(dovavarod_look LINKS norvex_sqlite)\n",
    "src/dovavarod/look/look.h": '#include "norvex/app/app.h"\n#include "norvex/base/error.h"\n',
    # Tests are held to the links only: a test may build a store for its fixture.
    "src/dovavarod/look/look_test.cpp": '#include "norvex/storage/sqlite/store.h"\n',
}

PLANTED_SQLITE = (
    "src/dovavarod/look/look.cpp:1: includes norvex/storage/sqlite/store.h of norvex_sqlite "
    "(domain), which layer shell may not use (docs/architecture.md)"
)


class LayerTableTest(unittest.TestCase):
    def run_tree(self, extra, exceptions=()):
        files = dict(BASE)
        files.update(LAYERED)
        files.update(extra)
        tree = Tree(files)
        saved = check_includes.KNOWN_LAYER_EXCEPTIONS
        check_includes.KNOWN_LAYER_EXCEPTIONS = set(exceptions)
        try:
            return tree.problems()
        finally:
            check_includes.KNOWN_LAYER_EXCEPTIONS = saved
            tree.close()

    def test_layered_tree_passes(self):
        # The shell through the application only; the application over everything below it.
        self.assertEqual(self.run_tree({}), [])

    def test_crossings(self):
        cases = [
            (
                # The link check alone lets this through: the application links sqlite publicly.
                "the shell including the store",
                {"src/dovavarod/look/look.cpp": '#include "norvex/storage/sqlite/store.h"\n'},
                [PLANTED_SQLITE],
            ),
            (
                "the shell linking the store",
                {
                    "src/dovavarod/look/CMakeLists.txt": "dovavarod_package(dovavarod_look LINKS "
                    "norvex_app norvex_base PRIVATE_LINKS norvex_sqlite)\n"
                },
                [
                    "src/dovavarod/look/CMakeLists.txt:1: package dovavarod_look links "
                    "norvex_sqlite (domain), which layer shell may not link (docs/architecture.md)"
                ],
            ),
            (
                "the domain linking and including p2p",
                {
                    "src/norvex/low/CMakeLists.txt": "norvex_package(norvex_low LINKS norvex_base "
                    "p2p_host)\n",
                    "src/norvex/low/net.cpp": '#include "p2p/host/host.h"\n',
                },
                [
                    "src/norvex/low/CMakeLists.txt:1: package norvex_low links p2p_host (p2p), "
                    "which layer domain may not link (docs/architecture.md)",
                    "src/norvex/low/net.cpp:1: includes p2p/host/host.h of p2p_host (p2p), "
                    "which layer domain may not use (docs/architecture.md)",
                ],
            ),
            (
                "p2p reaching up into the domain",
                {
                    "src/p2p/host/CMakeLists.txt": "norvex_package(p2p_host LINKS norvex_base "
                    "norvex_low)\n",
                },
                [
                    "src/p2p/host/CMakeLists.txt:1: package p2p_host links norvex_low (domain), "
                    "which layer p2p may not link (docs/architecture.md)"
                ],
            ),
            (
                "a package the table does not name",
                {
                    "src/norvex/stray/CMakeLists.txt": "norvex_package(norvex_stray "
                    "LINKS norvex_base)\n"
                },
                [
                    "src/norvex/stray/CMakeLists.txt:1: package norvex_stray is in no layer of "
                    "docs/architecture.md"
                ],
            ),
            (
                "a table naming what does not exist",
                {
                    "docs/architecture.md": LAYER_DOC.replace("top, sqlite", "top, sqlite, gone")
                    .replace("`packaging/program`", "`packaging/nowhere`")
                },
                [
                    "docs/architecture.md:9: layer domain names gone, which is no package or "
                    "folder",
                    "docs/architecture.md:11: layer shell names packaging/nowhere, which is no "
                    "package or folder",
                ],
            ),
            (
                "a package in two layers",
                {"docs/architecture.md": LAYER_DOC.replace("| app |", "| app, top |")},
                [
                    "docs/architecture.md:10: package norvex_top is in layer domain and in layer "
                    "services"
                ],
            ),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_tree(extra), want)

    def test_known_exceptions_are_tolerated_until_they_are_gone(self):
        planted = {"src/dovavarod/look/look.cpp": '#include "norvex/storage/sqlite/store.h"\n'}
        pair = ("dovavarod_look", "norvex_sqlite")
        self.assertEqual(self.run_tree(planted, exceptions=[pair]), [])
        self.assertEqual(
            self.run_tree({}, exceptions=[pair]),
            [
                "scripts/check_includes.py: layer exception dovavarod_look -> norvex_sqlite is "
                "no longer needed; remove it"
            ],
        )

    def test_without_the_document_only_the_links_are_checked(self):
        files = dict(BASE)
        files.update(LAYERED)
        del files["docs/architecture.md"]
        files["src/dovavarod/look/look.cpp"] = '#include "norvex/storage/sqlite/store.h"\n'
        tree = Tree(files)
        try:
            self.assertEqual(tree.problems(), [])
        finally:
            tree.close()


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class CheckoutTest(unittest.TestCase):
    """The repository itself: its table covers every package, and a planted crossing fails."""

    def copy_checkout(self, into):
        def ignore(folder, names):
            keep = []
            for n in names:
                full = os.path.join(folder, n)
                if os.path.isdir(full):
                    if n not in check_includes.SKIP_DIRS:
                        keep.append(n)
                elif n == "CMakeLists.txt" or n.endswith(check_includes.SOURCE_SUFFIXES):
                    keep.append(n)
            return set(names) - set(keep)

        for top in check_includes.SCAN_ROOTS:
            shutil.copytree(os.path.join(ROOT, top), os.path.join(into, top), ignore=ignore)
        os.makedirs(os.path.join(into, "docs"))
        shutil.copy(os.path.join(ROOT, check_includes.ARCHITECTURE_DOC), os.path.join(into, "docs"))
        os.makedirs(os.path.join(into, "packaging", "dovavarod-qt6"))

    def test_checkout_passes_and_a_planted_shell_include_of_the_store_fails(self):
        packages, problems = check_includes.check(ROOT)
        self.assertEqual(problems, [])
        layer_of, _ = check_includes.read_layers(ROOT, packages)
        self.assertIsNotNone(layer_of, "the layer table was not found")
        self.assertEqual(layer_of["dovavarod_mainwindow"].name, "shell")
        self.assertEqual(layer_of["norvex_sqlite"].name, "domain")
        with tempfile.TemporaryDirectory() as into:
            self.copy_checkout(into)
            planted = os.path.join(into, "src/dovavarod/mainwindow/planted.cpp")
            with open(planted, "w", encoding="utf-8") as f:
                f.write('#include "norvex/storage/sqlite/store.h"\n')
            self.assertEqual(
                check_includes.check(into)[1],
                [
                    "src/dovavarod/mainwindow/planted.cpp:1: includes norvex/storage/sqlite/"
                    "store.h of norvex_sqlite (domain), which layer shell may not use "
                    "(docs/architecture.md)"
                ],
            )


if __name__ == "__main__":
    unittest.main()
