#!/usr/bin/env python3
"""Fails when ARCHITECTURE.md says what the code does not.

Checks the claims the code can answer: the layers table gives each folder's direct links as its
CMake files do; the threads table names exactly the threads the code names (every "hw." text in
the sources is a thread's name); and the platform folders' lists put each folder of
src/platform/ under the kind it is (an interface: a public header with a pure virtual function; a
fake: a class named Fake… or Simulated…); and, as the Threads section says, a class whose header
says it is "main thread only" checks it (HARKWELL_ASSERT_MAIN_THREAD in its code). The
"Process-wide by nature" table is checked by check_composition.py, which reads the declarations it
lists.

usage: check_architecture.py ARCHITECTURE_MD SRC_ROOT [CMAKE_SRC_ROOT]
"""
import pathlib
import re
import sys

from check_layering import cmake_links

THREAD_NAME = re.compile(r'"(hw\.[a-z.]+)"')
NAMED = re.compile(r"`([^`]+)`")


def section(text, title):
    """The lines of the section headed `## title`."""
    lines = text.splitlines()
    start = lines.index(f"## {title}") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def table_rows(lines):
    rows = [line for line in lines if line.startswith("|")]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows[2:]]


def layer_faults(text, links):
    faults = []
    documented = {}
    for cells in table_rows(section(text, "Layers")):
        folder = NAMED.findall(cells[0])
        if folder:
            documented[folder[0]] = sorted(NAMED.findall(cells[1]))
    for folder in sorted(set(links) | set(documented)):
        if folder not in documented:
            faults.append(f"layer {folder} is missing from the table")
        elif folder not in links:
            faults.append(f"layer {folder} is in the table but has no library")
        elif documented[folder] != links[folder]:
            faults.append(f"layer {folder} links {', '.join(links[folder]) or 'nothing'}, "
                          f"the table says {', '.join(documented[folder]) or 'nothing'}")
    return faults


def thread_faults(text, src_root):
    in_code = set()
    for path in pathlib.Path(src_root).rglob("*"):
        if path.suffix in (".h", ".cpp"):
            in_code.update(THREAD_NAME.findall(path.read_text(errors="replace")))
    in_table = set()
    for cells in table_rows(section(text, "Threads")):
        in_table.update(NAMED.findall(cells[0]))
    faults = [f"thread {name} is in the table but the code names no such thread" for name in sorted(in_table - in_code)]
    faults += [f"thread {name} is named in the code but missing from the table" for name in sorted(in_code - in_table)]
    return faults


PURE_VIRTUAL = re.compile(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?=\s*0\s*;")
FAKE_CLASS = re.compile(r"\b(?:class|struct)\s+(?:Fake|Simulated)[A-Z]\w*\b(?!\s*;)")
KINDS = {
    "Interface, Linux backend and fake": (True, True),
    "Interface and Linux backend, no fake": (True, False),
    "Linux code only": (False, False),
}


def platform_faults(text, src_root):
    platform = pathlib.Path(src_root) / "platform"
    if not platform.is_dir():
        return []
    actual = {}
    for folder in sorted(p for p in platform.iterdir() if p.is_dir()):
        headers = list(folder.rglob("*.h"))
        public = [h for h in headers if "internal" not in h.relative_to(folder).parts]
        interface = any(PURE_VIRTUAL.search(h.read_text(errors="replace")) for h in public)
        fake = any(FAKE_CLASS.search(h.read_text(errors="replace")) for h in headers)
        actual[folder.name] = (interface, fake)
    if "## Platform folders" not in text.splitlines():
        return ["the map has no \"Platform folders\" section"]
    listed = {}
    for line in " ".join(section(text, "Platform folders")).split("- **")[1:]:
        title = line.split("**")[0]
        if title in KINDS:
            for name in NAMED.findall(line.split("**", 1)[1].split("):", 1)[-1]):
                listed[name] = KINDS[title]
    names = {kind: title for title, kind in KINDS.items()}
    faults = []
    for folder in sorted(set(actual) | set(listed)):
        if folder not in listed:
            faults.append(f"platform folder {folder} is in no list of the map")
        elif folder not in actual:
            faults.append(f"platform folder {folder} is listed but does not exist")
        elif listed[folder] != actual[folder]:
            faults.append(f"platform folder {folder} is listed as \"{names[listed[folder]]}\" but is "
                          f"\"{names.get(actual[folder], 'a fake without an interface')}\"")
    return faults


MAIN_THREAD_ONLY = re.compile(r"main thread only", re.I)


def main_thread_faults(src_root):
    """Every class whose header says "main thread only" asserts it, in its header or its source."""
    faults = []
    for header in sorted(pathlib.Path(src_root).rglob("*.h")):
        text = header.read_text(errors="replace")
        if not MAIN_THREAD_ONLY.search(text) or "#define HARKWELL_ASSERT_MAIN_THREAD" in text:
            continue
        source = header.with_suffix(".cpp")
        code = text + (source.read_text(errors="replace") if source.exists() else "")
        if "HARKWELL_ASSERT_MAIN_THREAD()" not in code:
            faults.append(f"{header.relative_to(src_root)} says \"main thread only\" but nothing checks it")
    return faults


def main(argv):
    text = pathlib.Path(argv[1]).read_text()
    links = cmake_links(argv[3] if len(argv) > 3 else argv[2])
    faults = layer_faults(text, links) + thread_faults(text, argv[2]) + platform_faults(text, argv[2]) \
        + main_thread_faults(argv[2])
    for fault in faults:
        print(fault)
    print(f"architecture: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
