#!/usr/bin/python3
"""Reference decoding of one corpus message with Python's email package, compared with what
the inbound MIME conversion produced.

reference.py [--loose-text] MESSAGE.eml OUTDIR
OUTDIR holds text.bin (the body text the conversion handed out, all parts joined) and
files/* (the bytes of every $FILE of the note: data fork then resource fork). Prints "ok", or
one line per difference. Parts are classed as the conversion classes them: text parts inline
unless html or named or marked as attachments, enriched always inline, every other leaf a
file; embedded messages by their own MIME-Version; uuencoded and BinHex blocks in plain text
and Macintosh files by their formats."""
import binascii
import email
import email.policy
import hashlib
import os
import quopri
import re
import struct
import sys

BINHEX_ALPHA = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"
MARKER = "(This file must be converted with BinHex 4.0)"


def binhex_decode(chars):
    bits, n, out = 0, 0, bytearray()
    for ch in chars:
        if ch in "\r\n":
            continue
        bits = (bits << 6) | BINHEX_ALPHA.index(ch)
        n += 6
        if n >= 8:
            n -= 8
            out.append((bits >> n) & 0xFF)
    res, i, last = bytearray(), 0, 0
    while i < len(out):
        b = out[i]
        if b == 0x90 and i + 1 < len(out):
            c = out[i + 1]
            if c == 0:
                res.append(0x90)
                last = 0x90
            else:
                res.extend([last] * (c - 1))
            i += 2
            continue
        res.append(b)
        last = b
        i += 1
    n = res[0]
    dlen, rlen = struct.unpack(">II", res[n + 12:n + 20])
    d = res[n + 22:n + 22 + dlen]
    r = res[n + 24 + dlen:n + 24 + dlen + rlen]
    return bytes(d + r)


def apple_entries(b):
    (count,) = struct.unpack(">H", b[24:26])
    forks = {}
    for i in range(count):
        eid, off, ln = struct.unpack(">III", b[26 + 12 * i:38 + 12 * i])
        forks[eid] = b[off:off + ln]
    return forks


class Walk:
    def __init__(self):
        self.text = b""
        self.pieces = []  # each text part, for the loose comparison
        self.files = []

    def add_text(self, b, enriched=False):
        self.text += b
        # Rich text keeps what enriched text says, not its formatting commands.
        self.pieces.append(re.sub(rb"<[^<>]*>", b"", b).replace(b"<<", b"<") if enriched else b)

    def plain(self, body):
        lines = body.split(b"\r\n")
        keep, i, cut = [], 0, []  # cut: where a block was taken out, as indexes into keep
        while i < len(lines):
            line = lines[i]
            m = re.match(rb"^begin [0-7]{1,3} (.+)$", line)
            if m:
                data, j = b"", i + 1
                while j < len(lines) and lines[j] != b"end":
                    data += binascii.a2b_uu(lines[j]) if lines[j] else b""
                    j += 1
                self.files.append(data)
                cut.append(len(keep))
                i = j + 1
                continue
            if line.startswith(MARKER.encode()):
                j, chars = i + 1, ""
                while j < len(lines) and not lines[j]:
                    j += 1
                while j < len(lines):
                    s = lines[j].decode("latin-1")
                    if s.startswith(":"):
                        s = s[1:]
                    last = s.endswith(":")
                    chars += s.rstrip(":")
                    j += 1
                    if last:
                        break
                self.files.append(binhex_decode(chars))
                cut.append(len(keep))
                i = j
                continue
            keep.append(line)
            i += 1
        self.text += b"\r\n".join(keep)
        # The text on each side of a block is a text of its own in the note.
        start = 0
        for c in cut + [len(keep)]:
            self.pieces.append(b"\r\n".join(keep[start:c]))
            start = c

    def leaf_bytes(self, p):
        if (p.get("Content-Transfer-Encoding") or "").strip().lower() == "quoted-printable":
            # Blanks at a line end are transport padding (RFC 2045 6.7 rule 3), which
            # binascii keeps.
            raw = p.get_payload().encode("ascii", "surrogateescape")
            return quopri.decodestring(re.sub(rb"[ \t]+(\r?\n)", rb"\1", raw))
        return p.get_payload(decode=True) or b""

    def part(self, p, digest=False):
        ctype = p.get_content_type()
        main, sub = ctype.split("/", 1)
        if main == "multipart":
            if not p.get_param("boundary"):
                self.add_text(self.leaf_bytes(p))
                return
            if sub == "appledouble":
                header, data = b"", b""
                for c in p.get_payload():
                    if c.get_content_type() == "application/applefile":
                        header = self.leaf_bytes(c)
                    else:
                        data = self.leaf_bytes(c)
                self.files.append(data + apple_entries(header).get(2, b""))
                return
            for c in p.get_payload():
                self.part(c, digest=(sub == "digest"))
            return
        if ctype == "message/rfc822":
            inner = p.get_payload(0)
            if inner.get("MIME-Version") is None:
                payload = inner.get_payload()
                self.plain(payload.encode("ascii", "surrogateescape") if isinstance(payload, str) else b"")
            else:
                self.part(inner)
            return
        named = p.get_param("name") is not None
        disp = (p.get("Content-Disposition") or "").split(";")[0].strip().lower()
        marked = disp == "attachment" or (disp == "" and named)
        if main == "text" and sub in ("enriched", "richtext"):
            self.add_text(self.leaf_bytes(p), enriched=True)
        elif main == "text" and sub != "html" and not marked:
            self.add_text(self.leaf_bytes(p))
        elif ctype == "application/applefile":
            f = apple_entries(self.leaf_bytes(p))
            self.files.append(f.get(1, b"") + f.get(2, b""))
        else:
            self.files.append(self.leaf_bytes(p))


def printable(b):
    # Letters, digits and punctuation of US-ASCII: what survives rich text and the platform
    # character set unchanged.
    return bytes(c for c in b if 0x21 <= c < 0x7F)


def main():
    args = sys.argv[1:]
    loose = args[0] == "--loose-text"
    if loose:
        args = args[1:]
    eml, outdir = args[0], args[1]
    with open(eml, "rb") as f:
        # From bytes, so that line ends stay as stored (a file would be read with newline
        # translation).
        msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    w = Walk()
    if msg.get("MIME-Version") is None:
        payload = msg.get_payload()
        w.plain(payload.encode("ascii", "surrogateescape"))
    else:
        w.part(msg)
    with open(os.path.join(outdir, "text.bin"), "rb") as f:
        ours_text = f.read()
    ours = []
    fdir = os.path.join(outdir, "files")
    for name in sorted(os.listdir(fdir)):
        with open(os.path.join(fdir, name), "rb") as f:
            ours.append(hashlib.sha256(f.read()).hexdigest())
    theirs = [hashlib.sha256(b).hexdigest() for b in w.files]
    problems = []
    if loose:
        # Rich text read back: every text part in order, blanks and line ends aside.
        at, body = 0, printable(ours_text)
        for piece in w.pieces:
            want = printable(piece)
            found = body.find(want, at)
            if found < 0:
                problems.append("text part missing: %r" % want[:120])
                break
            at = found + len(want)
    elif ours_text != w.text:
        problems.append("text differs: ours %r, reference %r" % (ours_text[:200], w.text[:200]))
    if sorted(ours) != sorted(theirs):
        problems.append("attachments differ: ours %s, reference %s" % (sorted(ours), sorted(theirs)))
    print("\n".join(problems) if problems else "ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
