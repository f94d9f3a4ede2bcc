#!/usr/bin/python3
"""Writes the inbound MIME corpus (tests/ich_mime/corpus/*.eml): messages written by hand
here, with fixed pseudo-random attachment bytes, so that the files are the same every run.
Run it after changing a message; the .eml files are kept in the tree."""
import base64
import binascii
import os
import quopri
import random
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
rng = random.Random(25)


def data(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def b64(b, width=76):
    s = base64.b64encode(b).decode()
    return "".join(s[i:i + width] + "\r\n" for i in range(0, len(s), width))


def head(extra=""):
    return ("Received: from client (localhost [127.0.0.1]) by kestrel\r\n"
            "From: Sender <sender@example.org>\r\nTo: rcpt@example.com\r\n"
            "Subject: corpus\r\nDate: Mon, 28 Dec 2026 06:00:00 +0000\r\n" + extra)


def mime(ctype, extra=""):
    return head("MIME-Version: 1.0\r\nContent-Type: " + ctype + "\r\n" + extra) + "\r\n"


def part(ctype, body, cte=None, extra=""):
    h = "Content-Type: " + ctype + "\r\n"
    if cte:
        h += "Content-Transfer-Encoding: " + cte + "\r\n"
    return h + extra + "\r\n" + body


def multipart(boundary, parts, close=True, pad=""):
    s = "This is a multi-part message in MIME format.\r\n"
    for p in parts:
        s += "--" + boundary + pad + "\r\n" + p + "\r\n"
    if close:
        s += "--" + boundary + "--" + pad + "\r\n"
    return s


def uu(name, b):
    s = "begin 644 " + name + "\r\n"
    for i in range(0, len(b), 45):
        s += binascii.b2a_uu(b[i:i + 45]).decode().replace("\n", "\r\n")
    return s + "`\r\nend\r\n"


def binhex_block(name, dfork, rfork):
    hdr = bytes([len(name)]) + name.encode() + b"\0" + b"TEXTttxt" + b"\0\0"
    hdr += struct.pack(">II", len(dfork), len(rfork))
    raw = hdr + b"CC" + dfork + b"CC" + rfork + b"CC"
    rle = bytearray()
    for c in raw:
        rle.append(c)
        if c == 0x90:
            rle.append(0)
    alpha = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"
    bits, n, chars = 0, 0, ""
    for c in rle:
        bits = (bits << 8) | c
        n += 8
        while n >= 6:
            n -= 6
            chars += alpha[(bits >> n) & 63]
    if n:
        chars += alpha[(bits << (6 - n)) & 63]
    lines = [chars[i:i + 64] for i in range(0, len(chars), 64)]
    return ("(This file must be converted with BinHex 4.0)\r\n\r\n:" + "\r\n".join(lines) + ":\r\n")


def apple(entries):
    h = struct.pack(">II16sH", 0x00051600, 0x00020000, b"", len(entries))
    off = 26 + 12 * len(entries)
    body = b""
    for eid, b in entries:
        h += struct.pack(">III", eid, off + len(body), len(b))
        body += b
    return h + body


def corpus():
    m = {}
    text = "Hello,\r\n\r\nthe report is attached.\r\n"
    m["01_mixed"] = mime('multipart/mixed; boundary="b1"') + multipart("b1", [
        part("text/plain; charset=us-ascii", text, "7bit"),
        part('application/pdf; name="report.pdf"', b64(data(3000)), "base64",
             'Content-Disposition: attachment; filename="report.pdf"\r\n'),
        part('image/png; name="pic.png"', b64(data(777)), "base64")])
    m["02_alternative"] = mime('multipart/alternative; boundary="alt"') + multipart("alt", [
        part("text/plain; charset=utf-8", "Plain version \xc3\xa9\r\n".encode("latin-1").decode("latin-1"), "8bit"),
        part("text/html; charset=utf-8", "<p>HTML version</p>\r\n", "7bit")])
    inner_alt = part('multipart/alternative; boundary="in-alt"', multipart("in-alt", [
        part("text/plain", "inner plain\r\n"), part("text/html", "<b>inner</b>\r\n")]))
    inner_mix = part('multipart/mixed; boundary="in-mix"', multipart("in-mix", [
        part("text/plain", "deep text"), part("application/octet-stream; name=deep.bin", b64(data(500)), "base64")]))
    m["03_nested"] = mime('multipart/mixed; boundary="outer"') + multipart("outer", [
        inner_alt, part("image/gif; name=a.gif", b64(b"GIF89a" + data(200)), "base64"), inner_mix])
    embedded = ("From: inner@example.net\r\nSubject: embedded\r\nMIME-Version: 1.0\r\n"
                'Content-Type: multipart/mixed; boundary="e1"\r\n\r\n' + multipart("e1", [
                    part("text/plain", "embedded text\r\n"),
                    part("application/zip; name=e.zip", b64(data(1200)), "base64")]))
    m["04_rfc822"] = mime('multipart/mixed; boundary="r"') + multipart("r", [
        part("text/plain", "see the forwarded message\r\n"), part("message/rfc822", embedded)])
    m["05_digest"] = mime('multipart/digest; boundary="dg"') + multipart("dg", [
        "\r\nFrom: one@example.net\r\nSubject: first\r\n\r\nfirst digest body\r\n",
        "\r\nFrom: two@example.net\r\nSubject: second\r\n\r\nsecond digest body",
        part("text/plain", "a text part in the digest")])
    junk = b64(data(2047)).replace("\r\n", "!\r\n", 3)
    junk = junk[:40] + "*" + junk[40:]
    junk = junk.rstrip("\r\n").rstrip("=") + "\r\n"
    m["06_base64_junk"] = mime('multipart/mixed; boundary="j"') + multipart("j", [
        part("text/plain", "junk follows\r\n"),
        part("application/octet-stream; name=junk.bin", junk, "base64"),
        part("application/octet-stream; name=nopad.bin", b64(data(1000)).rstrip("\r\n").rstrip("=") + "\r\n", "base64")])
    qp_text = "Caf=c3=a9 au lait, soft =\r\nbreak and lower-case =e2=82=ac here.\r\nTrailing blanks   \r\n"
    m["07_qp"] = mime('multipart/mixed; boundary="q"') + multipart("q", [
        part("text/plain; charset=utf-8", qp_text, "quoted-printable"),
        part("application/octet-stream; name=qp.bin",
             quopri.encodestring(data(600)).decode("latin-1").replace("\n", "\r\n"), "quoted-printable")])
    m["08_uuencode"] = head() + "\r\nHere is the file:\r\n\r\n" + uu("data.bin", data(999)) + "\r\nBye.\r\n"
    m["09_binhex"] = head() + "\r\nA Macintosh file:\r\n" + binhex_block("mac.txt", data(300), data(40)) + "Done.\r\n"
    dfork = data(800)
    header = apple([(3, b"Double"), (9, b"TEXTttxt" + bytes(24)), (2, data(64))])
    m["10_appledouble"] = mime('multipart/mixed; boundary="o"') + multipart("o", [
        part("text/plain", "an AppleDouble file\r\n"),
        part('multipart/appledouble; boundary="ad"', multipart("ad", [
            part("application/applefile", b64(header), "base64"),
            part("application/octet-stream; name=Double", b64(dfork), "base64")]))])
    single = apple([(3, b"Single"), (9, b"APPLMACS" + bytes(24)), (1, data(700)), (2, data(30))])
    m["11_applesingle"] = mime('multipart/mixed; boundary="s"') + multipart("s", [
        part("text/plain", "an AppleSingle file\r\n"),
        part("application/applefile; name=Single", b64(single), "base64")])
    m["12_raw8bit"] = (mime('multipart/mixed; boundary="8"').replace("Subject: corpus", "Subject: Gr\xfc\xdfe \xe9t\xe9")
                       + multipart("8", [part("text/plain; charset=iso-8859-1", "K\xe4se und Br\xf6t\r\n", "8bit"),
                                         part('application/octet-stream; name="r\xe9sum\xe9.doc"', b64(data(400)), "base64")]))
    m["13_rfc2047_names"] = mime('multipart/mixed; boundary="w"') + multipart("w", [
        part("text/plain", "encoded names\r\n"),
        part('application/octet-stream; name="=?utf-8?B?w6l0w6kucGRm?="', b64(data(321)), "base64"),
        part("application/octet-stream", b64(data(123)), "base64",
             'Content-Disposition: attachment; filename="=?iso-8859-1?Q?na=EFve.txt?="\r\n')])
    m["14_prefix_boundaries"] = mime('multipart/mixed; boundary="abc"') + multipart("abc", [
        part('multipart/mixed; boundary="abc-def"', multipart("abc-def", [
            part("text/plain", "inside"), part("application/octet-stream; name=i.bin", b64(data(90)), "base64")])),
        part("text/plain", "outside\r\n")])
    m["15_trailing_blanks"] = mime('multipart/mixed; boundary="tb"') + multipart("tb", [
        part("text/plain", "padded boundaries"), part("application/octet-stream; name=t.bin", b64(data(77)), "base64")],
        pad=" \t ")
    m["16_missing_close"] = mime('multipart/mixed; boundary="mc"') + multipart("mc", [
        part("text/plain", "first"), part("application/octet-stream; name=last.bin", b64(data(256)), "base64")],
        close=False)
    m["17_large_attachment"] = mime('multipart/mixed; boundary="big"') + multipart("big", [
        part("text/plain", "100 KB attached\r\n"),
        part("application/octet-stream; name=big.bin", b64(data(100 * 1024)), "base64")])
    m["18_html_only"] = mime("text/html; charset=us-ascii") + "<html><body>only html</body></html>\r\n"
    m["19_plain"] = head() + "\r\n" + "".join("Line %d of a plain message without MIME.\r\n" % i for i in range(300))
    m["20_enriched"] = mime("text/enriched") + "<bold>Bold</bold> and <italic>italic</italic> words.\r\n\r\nNext paragraph.\r\n"
    return m


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, text in corpus().items():
        with open(os.path.join(OUT, name + ".eml"), "wb") as f:
            f.write(text.encode("latin-1"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
