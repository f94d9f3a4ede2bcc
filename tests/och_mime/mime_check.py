#!/usr/bin/python3
"""Parses a message with Python's email package and writes what it found:
mime_check.py MESSAGE OUTDIR. OUTDIR/manifest gets one line per leaf part,
"content-type<TAB>filename<TAB>charset<TAB>boundary-of-parent", and OUTDIR/partN the decoded
payload (text parts decoded in their declared charset and written as UTF-8). The first line
of the manifest is the top-level content type. Exit 1 when the parser reports a defect or a
boundary does not have the form of the converter's boundaries."""
import email
import email.policy
import os
import re
import sys

BOUNDARY = re.compile(r"^[0-9]__=[A-Za-z0-9]{56}$")


def main():
    raw = open(sys.argv[1], "rb").read()
    out = sys.argv[2]
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    lines = [msg.get_content_type()]
    problems = []
    index = 0

    def walk(part, parent_boundary):
        nonlocal index
        for d in part.defects:
            problems.append("%s: %r" % (part.get_content_type(), d))
        if part.is_multipart():
            b = part.get_boundary()
            if b is None or not BOUNDARY.match(b):
                problems.append("boundary %r" % b)
            for sub in part.get_payload():
                walk(sub, b)
            return
        payload = part.get_payload(decode=True) or b""
        cte = (part.get("Content-transfer-encoding") or "").lower()
        if cte == "x-uuencode" or payload.startswith(b"begin 644 "):
            import binascii
            body = part.get_payload().encode("latin-1")
            data = bytearray()
            for line in body.split(b"\r\n" if b"\r\n" in body else b"\n")[1:]:
                if line.strip() in (b"", b"`") or line.startswith(b"end"):
                    if line.startswith(b"end"):
                        break
                    continue
                data += binascii.a2b_uu(line)
            payload = bytes(data)
        charset = part.get_content_charset() or ""
        if part.get_content_maintype() == "text" and charset:
            payload = payload.decode(charset).encode("utf-8")
        with open(os.path.join(out, "part%d" % index), "wb") as f:
            f.write(payload)
        lines.append("\t".join([part.get_content_type(), part.get_filename() or "", charset,
                                (parent_boundary or "")[:4]]))
        index += 1

    walk(msg, None)
    with open(os.path.join(out, "manifest"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if problems:
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
