#!/usr/bin/env python3
"""Fails when ARCHITECTURE.md says what the code does not.

Checks the two claims the code can answer: the layers table gives each folder's direct links as
its CMake files do, and the threads table names exactly the threads the code names (every "hw."
text in the sources is a thread's name).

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


def main(argv):
    text = pathlib.Path(argv[1]).read_text()
    links = cmake_links(argv[3] if len(argv) > 3 else argv[2])
    faults = layer_faults(text, links) + thread_faults(text, argv[2])
    for fault in faults:
        print(fault)
    print(f"architecture: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
