#!/usr/bin/python3
"""Checks every message N.eml of a directory with Python's email package: no defects, the
converter's boundary form, every leaf decodes (base64 strictly), and as many file parts as
N.files says. fuzz_check.py DIR; exit 1 with the reasons on the first bad message."""
import base64
import binascii
import email
import email.policy
import os
import re
import sys

BOUNDARY = re.compile(r"^[0-9]__=[A-Za-z0-9]{56}$")


def check(path, want_files):
    msg = email.message_from_bytes(open(path, "rb").read(), policy=email.policy.compat32)
    problems = []
    files = 0
    for part in msg.walk():
        problems += ["%s: %r" % (part.get_content_type(), d) for d in part.defects]
        if part.is_multipart():
            if not BOUNDARY.match(part.get_boundary() or ""):
                problems.append("boundary %r" % part.get_boundary())
            continue
        cte = (part.get("Content-transfer-encoding") or "").lower()
        raw = part.get_payload()
        if cte == "base64":
            try:
                base64.b64decode("".join(raw.split()), validate=True)
            except (binascii.Error, ValueError) as e:
                problems.append("base64: %s" % e)
        if part.get_filename() is not None or part.get_content_maintype() == "image":
            files += 1
        for line in raw.split("\n"):
            if len(line.rstrip("\r")) > 998:
                problems.append("line of %d" % len(line))
    if want_files is not None and files != want_files:
        problems.append("%d file parts, want %d" % (files, want_files))
    return problems


def main():
    d = sys.argv[1]
    for name in sorted(os.listdir(d)):
        if not name.endswith(".eml"):
            continue
        want = None
        count = os.path.join(d, name[:-4] + ".files")
        if os.path.exists(count):
            want = int(open(count).read())
        problems = check(os.path.join(d, name), want)
        if problems:
            print(name, "\n".join(problems[:10]))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
