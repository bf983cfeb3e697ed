#!/usr/bin/env python3
"""Fails when a library makes a live service of its own.

The application's wiring (src/app) is the one place where the process's services, stores and
thread pools are made; every library is handed what it works with. So below src/app no header may
declare a static accessor that hands out a shared object (`static Settings& shared();`,
`static Clock& system();`, an install() that keeps one), and no source file may make a thread pool.
Constant data (a table, a list of defaults) handed out by reference is not a service: an accessor
returning a const reference is allowed.

usage: check_composition.py SRC_ROOT
"""
import pathlib
import re
import sys

ACCESSOR = re.compile(r"^\s*static\s+(?!const\b)[\w:<>]+\s*[&*]\s*(\w+)\s*\(\s*\)\s*;")
INSTALL = re.compile(r"^\s*static\s+void\s+(install|setInstance|setShared|setStore)\w*\s*\(")
POOL = re.compile(r"\bnew\s+QThreadPool\b|^\s*(static\s+)?QThreadPool\s+\w+\s*[;({]")


def faults(root):
    root = pathlib.Path(root)
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.relative_to(root).parts[0] == "app":
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            where = f"{path.relative_to(root)}:{number}"
            if path.suffix == ".h" and (m := ACCESSOR.search(line)):
                found.append(f"{where}: {m.group(1)}() hands out a shared object; make it in src/app and hand it down")
            elif path.suffix == ".h" and (m := INSTALL.search(line)):
                found.append(f"{where}: {m.group(1)}() keeps a process-wide object; hand it through a constructor")
            elif POOL.search(line):
                found.append(f"{where}: a thread pool made below src/app; let the application's wiring make it")
    return found


def main():
    found = faults(sys.argv[1])
    for fault in found:
        print(fault)
    print(f"composition: {len(found)} fault(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
