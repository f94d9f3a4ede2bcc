#!/usr/bin/env python3
"""Writes the C++ source with the QMCS mapping tables (platform/charset/QMCS.md).

Usage: qmcs_gen.py OUTPUT.cpp

Every table comes from the standard code pages in Python's codecs (cp850, cp1252, cp869,
cp1255, cp1256, cp1251, cp852, cp1254, cp874, cp932, cp950, gbk). The layout of the arrays is
declared in platform/charset/qmcs_tables.h. The build runs this script; the generated file is
never checked in.
"""

import sys

# One-byte groups in the order the encoder prefers them: (lead byte, code page). A character
# belongs to the first group that holds it; later groups keep it only for decoding.
BYTE_GROUPS = [
    (0x01, "cp1252"),  # Western extras; trail bytes 0x21-0x7E hold the European supplement
    (0x02, "cp869"),   # Greek
    (0x03, "cp1255"),  # Hebrew
    (0x04, "cp1256"),  # Arabic
    (0x05, "cp1251"),  # Cyrillic
    (0x06, "cp852"),   # Central European
    (0x08, "cp1254"),  # Turkish
    (0x0B, "cp874"),   # Thai
]

# The sets the European supplement completes: every character of these at U+00A0 or above
# that no earlier group holds gets a trail byte of group 1, from 0x21 upwards, in code-point
# order. The list is pinned below so that stored text never moves if a codec changes.
SUPPLEMENT_SETS = ["iso8859_%d" % i for i in range(1, 10)] + ["koi8_r"] + \
    ["cp%d" % i for i in range(1250, 1258)]
SUPPLEMENT = [
    0x0100, 0x0101, 0x0108, 0x0109, 0x010A, 0x010B, 0x0112, 0x0113, 0x0116, 0x0117, 0x011C,
    0x011D, 0x0120, 0x0121, 0x0122, 0x0123, 0x0124, 0x0125, 0x0126, 0x0127, 0x0128, 0x0129,
    0x012A, 0x012B, 0x012E, 0x012F, 0x0134, 0x0135, 0x0136, 0x0137, 0x0138, 0x013B, 0x013C,
    0x0145, 0x0146, 0x014A, 0x014B, 0x014C, 0x014D, 0x0156, 0x0157, 0x015C, 0x015D, 0x0166,
    0x0167, 0x0168, 0x0169, 0x016A, 0x016B, 0x016C, 0x016D, 0x0172, 0x0173, 0x037A, 0x20AF,
    0x2219, 0x221A, 0x2248, 0x2264, 0x2265, 0x2320, 0x2321, 0x2552, 0x2553, 0x2555, 0x2556,
    0x2558, 0x2559, 0x255B, 0x255C, 0x255E, 0x255F, 0x2561, 0x2562, 0x2564, 0x2565, 0x2567,
    0x2568, 0x256A, 0x256B, 0x258C, 0x2590,
]
SUPPLEMENT_FIRST_TRAIL = 0x21

# Double-byte groups: lead/trail ranges of the pairs each table covers.
SJIS_LEADS, SJIS_TRAILS = (0x81, 0xFC), (0x40, 0xFC)
DBCS_LEADS, DBCS_TRAILS = (0x81, 0xFE), (0x40, 0xFE)
# Rows of the Eten extension that Microsoft's CP950 leaves unmapped; Python's cp950 fills them
# with kana and symbols that no Big5 peer sends, so the group leaves them out too.
BIG5_ETEN = (0xC6A1, 0xC7FC)

GROUP_NAMES = ["single", "g01", "g02", "g03", "g04", "g05", "g06", "g08", "g0b",
               "japanese", "traditional", "simplified"]


def decode_byte(codec, b):
    try:
        text = bytes([b]).decode(codec)
    except UnicodeDecodeError:
        return None
    return ord(text) if len(text) == 1 else None


def printable_unit(u):
    if u is None:
        return False
    if u < 0xA0:
        return False  # ASCII is single bytes; C0 and C1 controls go to the catch-all
    return not (0xD800 <= u <= 0xDFFF or 0xE000 <= u <= 0xF8FF or u == 0xFFFD or u > 0xFFFF)


def high_half(codec):
    return {b: decode_byte(codec, b) for b in range(0x80, 0x100)}


def build_single():
    table = high_half("cp850")
    for b, u in table.items():
        if u is None or not 0xA0 <= u <= 0xFFFF:
            sys.exit("cp850 byte %02X is not a printable character" % b)
    return table


def encode_canonical(codec, u, nbytes):
    """The bytes the code page's own encoder gives for u (its preferred code), or None."""
    try:
        raw = chr(u).encode(codec)
    except UnicodeEncodeError:
        return None
    return raw if len(raw) == nbytes else None


def build_byte_group(codec, taken):
    decode = [0] * 256
    encode = {}
    for b, u in high_half(codec).items():
        if not printable_unit(u):
            continue
        decode[b] = u
        if u not in taken and encode_canonical(codec, u, 1) == bytes([b]):
            encode[u] = b
    return decode, encode


def build_supplement(taken):
    wanted = set()
    for codec in SUPPLEMENT_SETS:
        for u in high_half(codec).values():
            if printable_unit(u) and u not in taken:
                wanted.add(u)
    if sorted(wanted) != SUPPLEMENT:
        sys.exit("the European supplement computed from the code pages differs from the pinned "
                 "list; review qmcs_gen.py before stored text moves")
    return {u: SUPPLEMENT_FIRST_TRAIL + i for i, u in enumerate(SUPPLEMENT)}


def build_pairs(codec, leads, trails, skip=None):
    width = trails[1] - trails[0] + 1
    decode = [0] * ((leads[1] - leads[0] + 1) * width)
    codes_of = {}
    for lead in range(leads[0], leads[1] + 1):
        for trail in range(trails[0], trails[1] + 1):
            code = lead << 8 | trail
            if skip and skip[0] <= code <= skip[1]:
                continue
            try:
                text = bytes([lead, trail]).decode(codec)
            except UnicodeDecodeError:
                continue
            if len(text) != 1 or not printable_unit(ord(text)):
                continue
            decode[(lead - leads[0]) * width + trail - trails[0]] = ord(text)
            codes_of.setdefault(ord(text), []).append(code)
    # A character with several codes is encoded as the code page's own encoder prefers.
    encode = {}
    for u, codes in codes_of.items():
        preferred = encode_canonical(codec, u, 2)
        preferred = int.from_bytes(preferred, "big") if preferred else None
        encode[u] = preferred if preferred in codes else codes[0]
    return decode, encode


def build_tables():
    single = build_single()
    taken = {u for u in single.values()}
    byte_decode = []
    encodes = [{u: b for b, u in single.items()}]
    for lead, codec in BYTE_GROUPS:
        decode, encode = build_byte_group(codec, taken)
        byte_decode.append((lead, codec, decode))
        encodes.append(encode)
        taken |= set(encode)
    supplement = build_supplement(taken)
    group1_decode = byte_decode[0][2]
    for u, trail in supplement.items():
        group1_decode[trail] = u
        encodes[1][u] = trail
    sjis_decode, sjis_encode = build_pairs("cp932", SJIS_LEADS, SJIS_TRAILS)
    for b in range(0xA1, 0xE0):  # half-width katakana: 0x10 0x10 b
        sjis_encode[0xFF61 + b - 0xA1] = 0x1000 | b
    big5_decode, big5_encode = build_pairs("cp950", DBCS_LEADS, DBCS_TRAILS, BIG5_ETEN)
    gbk_decode, gbk_encode = build_pairs("gbk", DBCS_LEADS, DBCS_TRAILS)
    encodes += [sjis_encode, big5_encode, gbk_encode]
    assert len(encodes) == len(GROUP_NAMES)
    return single, byte_decode, sjis_decode, big5_decode, gbk_decode, encodes


def emit_array(out, decl, values, per_line=12, fmt="0x%04X"):
    out.append("%s = {" % decl)
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt % v for v in values[i:i + per_line]) + ",")
    out.append("};")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: qmcs_gen.py OUTPUT.cpp")
    single, byte_decode, sjis, big5, gbk, encodes = build_tables()

    # Encode tables: a page index per group (high byte of the unit -> block) and shared
    # blocks of 256 codes; block 0 is empty.
    blocks = [[0] * 256]
    block_ids = {tuple(blocks[0]): 0}
    page_index = []
    for encode in encodes:
        pages = [0] * 256
        for page in range(256):
            block = [0] * 256
            for low in range(256):
                code = encode.get(page << 8 | low)
                if code:
                    block[low] = code
            key = tuple(block)
            if key not in block_ids:
                block_ids[key] = len(blocks)
                blocks.append(block)
            pages[page] = block_ids[key]
        page_index.append(pages)

    out = ["// Generated by tools/qmcs_gen.py from Python's code pages. Do not edit.",
           '#include "platform/charset/qmcs_tables.h"', "", "namespace qmcs {", ""]
    emit_array(out, "const char16_t kSingleHigh[128]", [single[b] for b in range(0x80, 0x100)])
    out.append("")
    out.append("const char16_t kByteGroupDecode[kByteGroupCount][256] = {")
    for lead, codec, decode in byte_decode:
        out.append("    // lead 0x%02X: %s" % (lead, codec))
        out.append("    {")
        for i in range(0, 256, 12):
            out.append("        " + ", ".join("0x%04X" % v for v in decode[i:i + 12]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    emit_array(out, "const char16_t kSjisDecode[kSjisTableSize]", sjis)
    out.append("")
    emit_array(out, "const char16_t kBig5Decode[kDbcsTableSize]", big5)
    out.append("")
    emit_array(out, "const char16_t kGbkDecode[kDbcsTableSize]", gbk)
    out.append("")
    out.append("const std::uint16_t kEncodeBlockCount = %d;" % len(blocks))
    out.append("const std::uint16_t kEncodeBlocks[][256] = {")
    for block in blocks:
        out.append("    {")
        for i in range(0, 256, 12):
            out.append("        " + ", ".join("0x%04X" % v for v in block[i:i + 12]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    out.append("const std::uint16_t kEncodePages[kGroupCount][256] = {")
    for name, pages in zip(GROUP_NAMES, page_index):
        out.append("    // %s" % name)
        out.append("    {")
        for i in range(0, 256, 16):
            out.append("        " + ", ".join("%d" % v for v in pages[i:i + 16]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    out.append("}  // namespace qmcs")
    with open(sys.argv[1], "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
