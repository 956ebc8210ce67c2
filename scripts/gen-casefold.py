#!/usr/bin/env python3
"""Writes server/sync/core/casefold.inc, the simple case folding table of the text unit.

Run by hand when the Unicode data changes, and commit the output:
    python3 scripts/gen-casefold.py [/usr/share/unicode/CaseFolding.txt] > server/sync/core/casefold.inc

Simple folding is the mappings of status C (common) and S (simple) of CaseFolding.txt; every
other code point folds to itself. The mappings are packed into runs: code points first, first +
stride, ... last all fold by adding the same delta. Upper/lower pairs that alternate (stride 2)
and blocks that sit at a fixed distance (stride 1) make the table a few hundred rows long.
"""
import re
import sys

path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/CaseFolding.txt"
with open(path, encoding="utf-8") as f:
    lines = f.read().splitlines()

version = next((m.group(1) for m in (re.match(r"# CaseFolding-(\S+)\.txt", l) for l in lines) if m),
               "unknown")
fold = {}
for line in lines:
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    code, status, mapping = (part.strip() for part in line.split(";")[:3])
    if status in ("C", "S"):
        fold[int(code, 16)] = int(mapping, 16)

runs = []  # [first, last, delta, stride]
for cp in sorted(fold):
    delta = fold[cp] - cp
    if runs:
        first, last, d, stride = runs[-1]
        if d == delta:
            if first == last and cp - last in (1, 2):
                runs[-1] = [first, cp, d, cp - last]
                continue
            if first != last and cp - last == stride:
                runs[-1][1] = cp
                continue
    runs.append([cp, cp, delta, 1])

out = sys.stdout
out.write(f"// Simple case folding (CaseFolding.txt {version}, status C and S), written by\n")
out.write("// scripts/gen-casefold.py; do not edit. Rows: first, last, delta, stride; sorted by first.\n")
out.write(f"// {len(fold)} mappings in {len(runs)} runs.\n")
for first, last, delta, stride in runs:
    out.write(f"{{0x{first:05X}, 0x{last:05X}, {delta}, {stride}}},\n")
