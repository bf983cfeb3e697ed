#!/usr/bin/env python3
"""The capture road asks whether the vault's disk answers in one place, VaultDisk, which owns the
probe, the pool thread the step runs on and the answer when the disk is silent. A disk probe
(FrozenMounts) anywhere else in the pipeline's folder is a step that could skip it, or answer it
its own way: each is printed, and the check fails."""
import os
import re
import sys


def main(src):
    pipeline = os.path.join(src, "pipeline")
    found = []
    for name in sorted(os.listdir(pipeline)):
        if not name.endswith((".cpp", ".h")) or name in ("VaultDisk.h", "VaultDisk.cpp"):
            continue
        with open(os.path.join(pipeline, name), encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                if re.search(r"\bFrozenMounts\b", line):
                    found.append(f"{name}:{number}: {line.strip()}")
    for place in found:
        print(f"vault disk: a probe of its own at {os.path.join(pipeline, place)}")
    print(f"vault disk: {len(found)} probe(s) outside VaultDisk")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
