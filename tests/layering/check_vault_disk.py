#!/usr/bin/env python3
"""The capture road reaches the vault's notes and audio copies in one place, VaultDisk, which owns
the probe of the vault's disk, the pool thread a step runs on, the answer when the disk is silent,
and hands the step the inbox whose writer keeps what the user wrote. In the pipeline's folder,
outside VaultDisk, each of these is printed and fails the check:

- a disk probe of its own (FrozenMounts), which could skip VaultDisk's or answer it its own way;
- a way to the notes that does not pass through VaultDisk: an InboxWriter made or held (rather than
  the inbox VaultDisk hands a step), or one of its static reads of a note by path. Its members that
  touch no file (a stub's fields, a path's form, the name of a temporary) may be named anywhere."""
import os
import re
import sys

# InboxWriter's members that read or write no file.
PURE = {"stubNote", "audioRelativePath", "temporaryCopyId", "temporaryNoteId", "isSafeId", "partialNotice",
        "NoteChange", "NoteRewrite", "renderMarkdown", "kGoingAttribute", "kRewriteAttempts"}


def code_of(line):
    """The line without a // comment and without string literals."""
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    return line.split("//", 1)[0]


def main(src):
    pipeline = os.path.join(src, "pipeline")
    probes, ways = [], []
    for name in sorted(os.listdir(pipeline)):
        if not name.endswith((".cpp", ".h")) or name in ("VaultDisk.h", "VaultDisk.cpp"):
            continue
        with open(os.path.join(pipeline, name), encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                if line.lstrip().startswith("#include"):
                    continue
                code = code_of(line)
                place = f"{os.path.join(pipeline, name)}:{number}: {line.strip()}"
                if re.search(r"\bFrozenMounts\b", code):
                    probes.append(place)
                for found in re.finditer(r"\bInboxWriter\b(\s*::\s*(\w+))?", code):
                    if found.group(2) not in PURE:
                        ways.append(place)
                        break
    for place in probes:
        print(f"vault disk: a probe of its own at {place}")
    for place in ways:
        print(f"vault disk: a way to the notes past VaultDisk at {place}")
    print(f"vault disk: {len(probes)} probe(s) outside VaultDisk")
    print(f"vault disk: {len(ways)} way(s) to the notes outside VaultDisk")
    return 1 if probes or ways else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
