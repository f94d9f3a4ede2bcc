#!/usr/bin/env python3
"""The Western plug-in's charset-mask table, generated from the QMCS tables.

The mask of a QMCS position is the set of the plug-in's charsets that hold the position's
character: 0x1 .. 0x100 ISO-8859-1 .. -9, 0x200 KOI8-R, 0x10000 .. 0x800000 Windows-1250 ..
-1257. Rows: 0 = single bytes 0x80-0xFF, 1-6 and 8 = the byte behind that group byte; row 7
(no group) is empty. ASCII has mask 0, and so has every position whose character an earlier
group holds: QMCS never writes it there (platform/charset/QMCS.md).

Usage:
  xlang_masks_gen.py OUTPUT.cpp                     writes the table (the build runs this)
  xlang_masks_gen.py --check ORIGINAL EXCEPTIONS    every difference between the generated
                                                    table and the original one must be listed,
                                                    with a reason, in EXCEPTIONS, and every
                                                    listed difference must still exist
  xlang_masks_gen.py --list ORIGINAL                prints the differences in EXCEPTIONS form
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qmcs_gen  # noqa: E402

MASK_SETS = [("iso8859_%d" % n, 1 << (n - 1)) for n in range(1, 10)] + [("koi8_r", 0x200)] + \
    [("cp%d" % n, 0x10000 << (n - 1250)) for n in range(1250, 1258)]
ROW_LEADS = {1: 0x01, 2: 0x02, 3: 0x03, 4: 0x04, 5: 0x05, 6: 0x06, 8: 0x08}


def mask_of(u):
    mask = 0
    for codec, bit in MASK_SETS:
        try:
            if len(chr(u).encode(codec)) == 1:
                mask |= bit
        except UnicodeEncodeError:
            pass
    return mask


def generate():
    single, byte_decode, _sjis, _big5, _gbk, encodes = qmcs_gen.build_tables()
    rows = [[0] * 256 for _ in range(9)]
    for b, u in single.items():
        if encodes[0].get(u) == b:
            rows[0][b] = mask_of(u)
    leads = [lead for lead, _codec, _decode in byte_decode]
    for row, lead in ROW_LEADS.items():
        group = leads.index(lead)
        decode = byte_decode[group][2]
        encode = encodes[1 + group]
        for b in range(0x20, 0x100):
            u = decode[b]
            if u and encode.get(u) == b:
                rows[row][b] = mask_of(u)
    return rows


def read_original(path):
    rows = [[0] * 256 for _ in range(9)]
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            row, _, body = line.partition(":")
            for item in filter(None, (x.strip() for x in body.split(","))):
                span, mask = item.split()
                first, _, last = span.partition("-")
                for b in range(int(first, 16), int(last or first, 16) + 1):
                    rows[int(row)][b] = int(mask, 16)
    return rows


def differences(original, generated):
    """Runs of consecutive bytes of one row with the same (original, generated) pair."""
    runs = []
    for row in range(9):
        for b in range(256):
            pair = (original[row][b], generated[row][b])
            if pair[0] == pair[1]:
                continue
            last = runs[-1] if runs else None
            if last and last[0] == row and last[2] == b - 1 and last[3:] == pair:
                runs[-1] = (row, last[1], b) + pair
            else:
                runs.append((row, b, b) + pair)
    return runs


def read_exceptions(path):
    """{(row, byte): (original, generated, reason)} and the reasons' texts."""
    listed, reasons = {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("reason "):
                key, _, text = line[len("reason "):].partition(":")
                reasons[key.strip()] = text.strip()
                continue
            fields = line.split()
            if len(fields) != 5:
                sys.exit("%s:%d: expected 'row bytes original generated reason'" % (path, number))
            row, span, old, new, reason = fields
            first, _, last = span.partition("-")
            for b in range(int(first, 16), int(last or first, 16) + 1):
                listed[(int(row), b)] = (int(old, 16), int(new, 16), reason)
    return listed, reasons


def check(original_path, exceptions_path):
    original, generated = read_original(original_path), generate()
    listed, reasons = read_exceptions(exceptions_path)
    problems = []
    for row in range(9):
        for b in range(256):
            old, new = original[row][b], generated[row][b]
            entry = listed.pop((row, b), None)
            if old == new:
                if entry:
                    problems.append("row %d byte %02X: listed, but the tables agree" % (row, b))
                continue
            if not entry:
                problems.append("row %d byte %02X: original %X, generated %X, not listed"
                                % (row, b, old, new))
            elif entry[:2] != (old, new):
                problems.append("row %d byte %02X: listed as %X -> %X, is %X -> %X"
                                % (row, b, entry[0], entry[1], old, new))
            elif entry[2] not in reasons:
                problems.append("row %d byte %02X: reason %s is not explained" % (row, b, entry[2]))
    for (row, b) in sorted(listed):
        problems.append("row %d byte %02X: listed outside the table" % (row, b))
    for p in problems:
        print(p)
    if problems:
        sys.exit("%d differences are not as the exceptions file lists them" % len(problems))
    print("mask table: every difference from the original is listed and explained")


def emit(path):
    rows = generate()
    out = ["// Generated by tools/xlang_masks_gen.py from the QMCS tables. Do not edit.",
           '#include "mta/xlang/lt/lt_internal.h"', "",
           "const u32 LT_MASKS[9][256] = {"]
    for row in rows:
        out.append("    {")
        for i in range(0, 256, 8):
            out.append("        " + " ".join("0x%06X," % m for m in row[i:i + 8]))
        out.append("    },")
    out += ["};", ""]
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(out))


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--check":
        check(args[1], args[2])
    elif len(args) == 2 and args[0] == "--list":
        for row, first, last, old, new in differences(read_original(args[1]), generate()):
            span = "%02X" % first if first == last else "%02X-%02X" % (first, last)
            print("%d %s %06X %06X ?" % (row, span, old, new))
    elif len(args) == 1 and not args[0].startswith("--"):
        emit(args[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
