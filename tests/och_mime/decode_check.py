#!/usr/bin/python3
"""Decodes an encoded file with Python's own decoders (or uudecode/hexbin) and compares it
with the original bytes: decode_check.py KIND ENCODED ORIGINAL [RESOURCE]. Exit 0 when equal.
KIND binhex-file reads a whole BinHex 4.0 file: its header, data fork and resource fork
(RESOURCE, empty when not given), each CRC confirmed with binascii.crc_hqx."""
import base64
import binascii
import quopri
import subprocess
import sys
import tempfile
import os

HQX = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"


def hqx_decode(text):
    """The BinHex 4.0 six-bit and run-length layers (the stream inside, not its header)."""
    body = text.split(b"(This file must be converted with BinHex 4.0)", 1)[1]
    body = body[body.index(b":") + 1:]
    body = body[:body.index(b":")]
    table = bytes.maketrans(HQX.encode("latin-1"), bytes(range(64)))
    values = body.replace(b"\r", b"").replace(b"\n", b"").translate(table)
    values += bytes(-len(values) % 4)
    packed = bytearray()
    for i in range(0, len(values), 4):
        n = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6) | values[i + 3]
        packed += n.to_bytes(3, "big")
    # The zero bits that complete the last character are no data.
    packed = packed[:len(body.replace(b"\r", b"").replace(b"\n", b"")) * 6 // 8]
    out = bytearray()
    i = 0
    n = len(packed)
    while i < n:
        j = packed.find(0x90, i)
        if j < 0:
            out += packed[i:]
            break
        out += packed[i:j]
        count = packed[j + 1]
        if count == 0:
            out.append(0x90)
        else:
            out += out[-1:] * (count - 1)
        i = j + 2
    return bytes(out)


def binhex_forks(stream):
    """The data and resource forks of a decoded BinHex stream; raises on a bad CRC."""
    n = stream[0]
    header = stream[:1 + n + 1 + 4 + 4 + 2 + 4 + 4]
    at = len(header)
    data_len = int.from_bytes(header[-8:-4], "big")
    rsrc_len = int.from_bytes(header[-4:], "big")

    def checked(start, length, what):
        block = stream[start:start + length]
        crc = int.from_bytes(stream[start + length:start + length + 2], "big")
        # An empty fork carries the CRC 0; otherwise the CRC of its bytes.
        want = 0 if length == 0 else binascii.crc_hqx(block, 0)
        if crc != want:
            raise ValueError("%s CRC %04x, want %04x" % (what, crc, want))
        return block

    checked(0, at, "header")
    data = checked(at + 2, data_len, "data fork")
    rsrc = checked(at + 2 + data_len + 2, rsrc_len, "resource fork")
    return data, rsrc


def main():
    kind, encoded, original = sys.argv[1:4]
    data = open(encoded, "rb").read()
    want = open(original, "rb").read()
    if kind == "base64":
        lines = data.split(b"\r\n")
        if lines[-1] != b"":
            print("base64 does not end with CR LF")
            return 1
        lines = [l for l in lines[:-1]]
        while lines and lines[-1] == b"":
            lines.pop()
        if any(len(l) != 76 for l in lines[:-1]) or (lines and len(lines[-1]) > 76):
            print("base64 line not of 76 characters")
            return 1
        got = base64.b64decode(data.replace(b"\r\n", b""), validate=True)
    elif kind == "qp":
        for line in data.split(b"\r\n"):
            if len(line) > 76:
                print("quoted-printable line of", len(line))
                return 1
        got = quopri.decodestring(data)
    elif kind == "uu":
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["uudecode", "-o", os.path.join(d, "out"), encoded], check=True)
            got = open(os.path.join(d, "out"), "rb").read()
    elif kind == "binhex-rle":
        got = hqx_decode(data)
    elif kind == "binhex-file":
        try:
            got, rsrc = binhex_forks(hqx_decode(data))
        except (ValueError, IndexError) as e:
            print(e)
            return 1
        want_rsrc = open(sys.argv[4], "rb").read() if len(sys.argv) > 4 else b""
        if rsrc != want_rsrc:
            print("resource fork of %d bytes, want %d" % (len(rsrc), len(want_rsrc)))
            return 1
    else:
        print("unknown kind", kind)
        return 2
    if got != want:
        print("decoded %d bytes, want %d" % (len(got), len(want)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
