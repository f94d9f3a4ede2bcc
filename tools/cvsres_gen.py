#!/usr/bin/env python3
"""Writes the conversion engine's resource file cvs201.res from its text source.

    cvsres_gen.py SOURCE.txt OUT.res

The source holds one directive a line ('#' starts a comment line):
    string ID "text"       a string resource (0-73); escapes \\r \\n \\t \\" \\\\ \\uXXXX
    data ID TYPE           a data resource of the numeric type, its bytes on the following
        hex bytes ...      indented lines as hexadecimal pairs
The output is the compiled resource format: an empty first record, then one string-table
record (type 6) per block of 16 ids, then the data resources, each record's data padded to a
multiple of 4 bytes.
"""
import re
import struct
import sys

STRING_TABLE = 6
STRING_IDS = 74


def fail(line_no, message):
    sys.exit(f"cvsres_gen: line {line_no}: {message}")


def unescape(text, line_no):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text):
            fail(line_no, "dangling backslash")
        e = text[i + 1]
        simple = {"r": "\r", "n": "\n", "t": "\t", '"': '"', "\\": "\\"}
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e == "u" and re.fullmatch(r"[0-9A-Fa-f]{4}", text[i + 2:i + 6] or ""):
            out.append(chr(int(text[i + 2:i + 6], 16)))
            i += 6
        else:
            fail(line_no, f"unknown escape \\{e}")
    return "".join(out)


def parse(path):
    strings, data, current = {}, {}, None
    with open(path, encoding="utf-8") as f:
        for line_no, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0].isspace():
                if current is None:
                    fail(line_no, "bytes outside a data resource")
                for pair in line.split():
                    if not re.fullmatch(r"[0-9A-Fa-f]{2}", pair):
                        fail(line_no, f"not a hex byte: {pair}")
                    data[current][1].append(int(pair, 16))
                continue
            current = None
            m = re.fullmatch(r'string\s+(\d+)\s+"(.*)"\s*', line)
            if m:
                sid = int(m.group(1))
                if sid >= STRING_IDS or sid in strings:
                    fail(line_no, f"string id {sid} out of range or repeated")
                strings[sid] = unescape(m.group(2), line_no)
                continue
            m = re.fullmatch(r"data\s+(\d+)\s+(\d+)\s*", line)
            if m:
                did, dtype = int(m.group(1)), int(m.group(2))
                if did in data or not 1 <= did <= 0xFFFF or dtype in (0, STRING_TABLE) or dtype > 0xFFFF:
                    fail(line_no, f"data id {did} repeated or type {dtype} not allowed")
                data[did] = (dtype, bytearray())
                current = did
                continue
            fail(line_no, "neither a string nor a data directive")
    return strings, data


def record(rtype, name, payload):
    header = struct.pack("<IIHHHHIHHII", len(payload), 32, 0xFFFF, rtype, 0xFFFF, name,
                         0, 0x1030, 0x0409, 0, 0)
    pad = b"\0" * ((4 - len(payload) % 4) % 4)
    return header + bytes(payload) + pad


def utf16(text):
    units = text.encode("utf-16-le")
    return struct.pack("<H", len(units) // 2) + units


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    strings, data = parse(sys.argv[1])
    out = bytearray(struct.pack("<IIHHHHIHHII", 0, 32, 0xFFFF, 0, 0xFFFF, 0, 0, 0, 0, 0, 0))
    for block in range((STRING_IDS + 15) // 16):
        ids = range(block * 16, block * 16 + 16)
        if not any(i in strings for i in ids):
            continue
        payload = b"".join(utf16(strings.get(i, "")) for i in ids)
        out += record(STRING_TABLE, block + 1, payload)
    for did in sorted(data):
        dtype, payload = data[did]
        out += record(dtype, did, payload)
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
