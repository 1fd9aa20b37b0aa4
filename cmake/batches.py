#!/usr/bin/env python3
"""Groups one test folder's files into units that each include a few files.

Usage: batches.py [--sources] <root dir> <output dir> <files per unit> [-- <program> <file>...]...
Prints a line "<program>=<unit files, separated by commas>" for each program.
Units include their files by paths relative to <root dir>, which must be on
the include path.

Files compiled together share one anonymous namespace and see each other's
using-directives, so two files that both define a file-scope name (a helper
function, a constant, a fixture type) never share a unit: a helper with the
same name but other parameters would otherwise quietly join the other file's
overloads. Files with a using-directive other than a literals namespace only
share a unit with files that have the same ones. A name is whatever a line
that starts in the first column declares, which is how these files are
written; the compiler still refuses two same-signature definitions the scan
missed.

With --sources (the libraries' files) the rules are stricter, because a
library file's helpers sit in the same namespace as the functions its
headers declare: two files share a unit only if neither mentions a name the
other declares at file scope, so no call can find the other file's helper.
A file that defines or undefines a macro at file scope, or includes Boost
itself, stays alone: the first changes how later files read their headers,
and the second spends its time instantiating Asio and Beast templates, which
a shared unit does not save and would make a slow unit slower.
"""
import os
import re
import sys

# A using-declaration or a namespace alias may be repeated, so two files that
# bring in the same one may share a unit.
SHARED = [
    re.compile(r"^using\s+((?:[\w]+::)+(\w+))\s*;"),
    re.compile(r"^namespace\s+((\w+))\s*=\s*[\w:]+\s*;"),
]
DECLARED = [
    re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)"),
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^#define\s+(\w+)"),
    # A function or a variable: the name right before its parameters or its
    # initialiser, unqualified (a member defined out of line is no file-scope name).
    re.compile(r"^(?!(?:TEST|TYPED_TEST|INSTANTIATE|namespace|using|return|template|static_assert)\b)"
               r"[^(=;{}]*?(?<![:\w])(\w+)\s*(?:\(|=|\{|;|\[)"),
]
KEYWORDS = {"const", "constexpr", "static", "inline", "auto", "void", "int", "bool", "char", "double",
            "float", "long", "unsigned", "signed", "extern", "operator", "struct", "class", "enum"}
# A header that opens a namespace named like a library's (rz::testing beside
# GoogleTest's testing) changes what "testing::" means in every file after it
# in a unit; such a file and one that writes "testing::" are kept apart.
LIBRARY_NAMESPACES = {"testing", "std", "boost", "nlohmann"}
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
OPENS = re.compile(r"^namespace rz::(\w+)")
# A printer a test header declares (PrintTo, operator<<) is found for every
# file after it in a unit, and changes how that file's failures print a
# value; files only share a unit with files that see the same ones.
PRINTER = re.compile(r"\b(?:PrintTo|operator\s*<<)\s*\(")
LITERALS = re.compile(r"^using namespace std::(?:\w+_)?literals(?:::\w+)?;")
ALONE = re.compile(r"^#\s*(?:define|undef)\b|^#include <boost/", re.M)
WORD = re.compile(r"[A-Za-z_]\w*")


USES = {n: re.compile(r"(?<![:\w])" + n + "::") for n in LIBRARY_NAMESPACES}


def uses(text):
    return {n for n, pattern in USES.items() if pattern.search(text)}


HEADERS = {}  # path: (namespaces it opens, namespaces it writes, declares a printer, includes)


def read_header(path):
    """What one header itself holds, read once however many files include it."""
    if path not in HEADERS:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        opened, includes = set(), []
        for line in text.splitlines():
            opens, include = OPENS.match(line), INCLUDE.match(line)
            if opens and opens.group(1) in LIBRARY_NAMESPACES:
                opened.add(opens.group(1))
            elif include:
                includes.append(include.group(1))
        HEADERS[path] = (opened, uses(text), bool(PRINTER.search(text)), includes)
    return HEADERS[path]


def through_headers(tests_dir, header, seen, beside, printers):
    """The library namespaces a test header opens inside rz and those it
    writes unqualified, itself or through the test headers it includes; adds
    the headers that declare a printer for GoogleTest to printers."""
    path = os.path.join(beside, header)
    if not os.path.exists(path):
        path = os.path.join(tests_dir, header)
    opened, written = set(), set()
    if path in seen or not os.path.exists(path):
        return opened, written
    seen.add(path)
    own_opened, own_written, printer, includes = read_header(path)
    opened |= own_opened
    written |= own_written
    if printer:
        printers.add(os.path.relpath(path, tests_dir))
    for include in includes:
        more_opened, more_written = through_headers(tests_dir, include, seen,
                                                    os.path.dirname(path), printers)
        opened |= more_opened
        written |= more_written
    return opened, written


def scan(path, tests_dir):
    """The file-scope names a file declares, each with what it stands for
    (None for a definition of its own), and what a file in its unit must see
    the same: its using-directives and the test headers' printers."""
    names, directives = {}, set()
    with open(path, encoding="utf-8") as f:
        text = f.read()
    opened, written = set(), uses(text)
    seen, printers = set(), set()
    for include in INCLUDE.finditer(text):
        more_opened, more_written = through_headers(tests_dir, include.group(1), seen,
                                                    os.path.dirname(path), printers)
        opened |= more_opened
        written |= more_written
    for namespace in written:
        names[namespace + "::"] = "uses"
    for namespace in opened:
        names[namespace + "::"] = "opens"
    for line in text.splitlines(keepends=True):
            if not line or line[0] in " \t/}#\n" and not line.startswith("#define"):
                continue
            if line.startswith("using namespace"):
                if not LITERALS.match(line):
                    directives.add(line.strip())
                continue
            shared = next((m for m in (p.match(line) for p in SHARED) if m), None)
            if shared:
                names[shared.group(2)] = line.strip()
                continue
            for pattern in DECLARED:
                m = pattern.match(line)
                if m:
                    name = m.group(1)
                    if name not in KEYWORDS and not re.fullmatch(r"[A-Z0-9_]+", name) or line.startswith("#define"):
                        names[name] = None
                    break
    return names, (frozenset(directives), frozenset(printers))


def clash(taken, names):
    return any(name in taken and (meaning is None or taken[name] != meaning)
               for name, meaning in names.items())


def mentions(names, words):
    return any(meaning is None and name in words for name, meaning in names.items())


def group(tests_dir, out_dir, unit_name, size, paths, sources=False):
    units = []  # [what its files see, names, files, words its files use]
    for path in sorted(paths):
        names, sees = scan(path, tests_dir)
        words = set()
        if sources:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if ALONE.search(text):
                # A unit of its own that no later file joins.
                units.append([None, {}, [os.path.relpath(path, tests_dir)], set()])
                continue
            words = set(WORD.findall(text))
        for unit in units:
            if (unit[0] == sees and len(unit[2]) < size and not clash(unit[1], names)
                    and not (sources and (mentions(unit[1], words) or mentions(names, unit[3])))):
                break
        else:
            unit = [sees, {}, [], set()]
            units.append(unit)
        unit[1].update(names)
        unit[2].append(os.path.relpath(path, tests_dir))
        unit[3] |= words
    written = []
    for index, unit in enumerate(units):
        if len(unit[2]) == 1:
            written.append(os.path.join(tests_dir, unit[2][0]))
            continue
        target = os.path.join(out_dir, f"{unit_name}_{index}.cpp")
        text = "".join(f'#include "{rel}"\n' for rel in unit[2])
        # An unchanged unit keeps its time stamp, so it is not compiled again.
        if not os.path.exists(target) or open(target, encoding="utf-8").read() != text:
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
        written.append(target)
    own = re.compile(re.escape(unit_name) + r"_\d+\.cpp$")
    stale = {os.path.join(out_dir, n) for n in os.listdir(out_dir) if own.match(n)}
    for path in stale - set(written):
        os.remove(path)
    return written


def main():
    args = sys.argv[1:]
    sources = args[0] == "--sources"
    if sources:
        args = args[1:]
    tests_dir, out_dir, size = args[0], args[1], int(args[2])
    os.makedirs(out_dir, exist_ok=True)
    # The rest is "--" unit-name file... for each program or library.
    programs, current = [], None
    for arg in args[3:]:
        if arg == "--":
            current = None
        elif current is None:
            current = [arg, []]
            programs.append(current)
        else:
            current[1].append(arg)
    for name, paths in programs:
        print(name + "=" + ",".join(group(tests_dir, out_dir, name, size, paths, sources)))


if __name__ == "__main__":
    main()
