#!/usr/bin/env python3
"""Fails when a source file includes a layer it may not see.

Every library sees src/, so the compiler alone lets a foundation file include an app header; this
check keeps includes pointing downward, as the libraries link, keeps the fakes and simulations of
src/platform out of production code (only their own source files include them), and keeps a
folder's private headers (those under an `internal/` folder) to the folder that holds them.

An include is resolved as the compiler finds it: a quoted name first beside the including file
(so "../app/X.h" and "Sibling.h" count as what they reach), then, as an angled one, below src/.
The links come from the libraries' CMake files, so this check holds no copy of its own.

usage: check_layering.py SRC_ROOT [CMAKE_SRC_ROOT]
  CMAKE_SRC_ROOT: where the CMake files that give the links are (SRC_ROOT unless given).
"""
import os
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
TEST_DOUBLE = re.compile(r"(^|/)(Fake|Simulated)[A-Z][^/]*\.h$")
LIBRARY = re.compile(r"harkwell_library\(\s*harkwell_(\w+)([^)]*)\)")
LINKING = re.compile(r"target_link_libraries\(\s*harkwell_(\w+)([^)]*)\)")
OUR_LIBRARY = re.compile(r"\bharkwell_(\w+)")


def cmake_links(cmake_root):
    """Each top folder of src/ and the top folders whose libraries it links directly."""
    cmake_root = pathlib.Path(cmake_root)
    folder_of = {}
    named = {}
    for cmake in sorted(cmake_root.rglob("CMakeLists.txt")):
        parts = cmake.relative_to(cmake_root).parts
        if len(parts) < 2:
            continue
        text = cmake.read_text()
        for name in re.findall(r"add_library\(\s*harkwell_(\w+)", text):
            folder_of[name] = parts[0]
        for name, _ in LIBRARY.findall(text):
            folder_of[name] = parts[0]
        for pattern in (LIBRARY, LINKING):
            for name, rest in pattern.findall(text):
                named.setdefault(name, set()).update(OUR_LIBRARY.findall(rest))
    links = {folder: set() for folder in folder_of.values()}
    for name, below in named.items():
        folder = folder_of[name]
        links[folder].update(folder_of[other] for other in below if folder_of[other] != folder)
    return {folder: sorted(below) for folder, below in links.items()}


def visible(links, folder, seen=None):
    seen = set() if seen is None else seen
    if folder in seen:
        return seen
    seen.add(folder)
    for below in links[folder]:
        visible(links, below, seen)
    return seen


def resolve(root, path, quote, target):
    """The included file's path below root, or None when it lies outside (a system header)."""
    if quote == '"':
        beside = pathlib.Path(os.path.normpath(path.parent / target))
        if beside.exists() or target.startswith(("./", "../")):
            try:
                return beside.relative_to(root).as_posix()
            except ValueError:
                return None
    return pathlib.PurePosixPath(os.path.normpath(target)).as_posix()


def private_owner(included):
    """The folder allowed to include a header under an internal/ folder, or None."""
    parts = included.split("/")
    if "internal" not in parts[:-1]:
        return None
    return "/".join(parts[: parts.index("internal")])


def faults_of(root, links):
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(root)
        folder = relative.parts[0]
        if folder not in links:
            faults.append(f"{relative}: in a folder the layer table does not know")
            continue
        allowed = visible(links, folder)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, target = match.groups()
            included = resolve(root, path, quote, target)
            if included is None:
                continue
            layer = included.split("/", 1)[0]
            if layer in links and layer not in allowed:
                faults.append(f"{relative}:{number}: includes {target}, a layer {folder} does not link")
            owner = private_owner(included)
            if owner is not None and not relative.as_posix().startswith(owner + "/"):
                faults.append(f"{relative}:{number}: includes {target}, private to {owner}")
            if TEST_DOUBLE.search(included) and pathlib.PurePath(included).stem != path.stem:
                faults.append(f"{relative}:{number}: includes the test double {target}")
    return faults


def main(argv):
    root = pathlib.Path(argv[1]).resolve()
    links = cmake_links(argv[2] if len(argv) > 2 else root)
    faults = faults_of(root, links)
    for fault in faults:
        print(fault)
    print(f"layering: {len(faults)} wrong-way include(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
