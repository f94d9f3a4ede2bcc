#!/usr/bin/env python3
"""Keeps the platform layer, the server and the tools to names of their own.

Every type, constant, macro and function name written in the style of a programming interface
(two or more capitals: WORD_LIKE_THIS, or CallsLikeThis) in platform/, server/ and tools/ must be
listed in tools/names/: given.txt holds the names this system's design documents give (and their
obvious counterparts), own.txt the names the project made from its own words, system.txt those
of the C library, POSIX, SQLite, ICU, libmagic and CMake. A name in none of them is reported, so a
name borrowed from another product's programming interface cannot slip in unseen.

    names_check.py [--root DIR]          report unlisted names; exit 1 when there are any
    names_check.py --list                print every checked name with the places it is used
    names_check.py --given SPECDIR       add the unlisted names that the design documents in
                                         SPECDIR give to given.txt; report the rest
    names_check.py --drop-unused         take out of the lists the names the tree no longer uses
"""
import argparse
import os
import re
import sys

CHECKED_DIRS = ("platform", "server", "tools")
SOURCE_SUFFIXES = (".h", ".cpp")
LIST_FILES = ("given.txt", "own.txt", "system.txt")
NAME = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")
INTERFACE_STYLE = re.compile(r"^(?:[A-Z][A-Z0-9]*_?[A-Z0-9_]*[A-Z][A-Z0-9_]*|[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*)$")


def strip_comments_and_strings(text):
    """C++ text with comments, string and character literals blanked (line numbers kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(" ")
        else:
            out.append(c)
            i += 1
    return "".join(out)


def interface_style(name):
    if len(name) < 3 or not INTERFACE_STYLE.match(name):
        return False
    return sum(1 for ch in name if ch.isupper()) >= 2


def checked_names(root):
    """{name: [path:line, ...]} for every interface-style name in the checked folders."""
    found = {}
    for folder in CHECKED_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = strip_comments_and_strings(f.read())
                for number, line in enumerate(text.split("\n"), 1):
                    for name in NAME.findall(line):
                        if interface_style(name):
                            found.setdefault(name, []).append(
                                "%s:%d" % (os.path.relpath(path, root), number))
    return found


def listed_names(root):
    names = set()
    for list_file in LIST_FILES:
        with open(os.path.join(root, "tools", "names", list_file), encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                names.update(line.split())
    return names


def add_names(root, list_file, names):
    path = os.path.join(root, "tools", "names", list_file)
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    head = [line for line in lines if line.startswith("#")]
    listed = set(" ".join(line for line in lines if line and not line.startswith("#")).split())
    out, line = "\n".join(head) + "\n", ""
    for name in sorted(listed | set(names)):
        if len(line) + len(name) + 1 > 100:
            out, line = out + line.rstrip() + "\n", ""
        line += name + " "
    with open(path, "w", encoding="utf-8") as f:
        f.write(out + line.rstrip() + "\n")


def drop_unused(root, list_file, found):
    path = os.path.join(root, "tools", "names", list_file)
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    head = [line for line in lines if line.startswith("#")]
    listed = " ".join(line for line in lines if line and not line.startswith("#")).split()
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(head) + "\n")
    add_names(root, list_file, [name for name in listed if name in found])


def document_words(spec_dir):
    words = set()
    for filename in sorted(os.listdir(spec_dir)):
        if filename.endswith(".md"):
            with open(os.path.join(spec_dir, filename), encoding="utf-8") as f:
                words.update(NAME.findall(f.read()))
    return words


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--list", action="store_true", help="print every checked name")
    parser.add_argument("--given", metavar="SPECDIR", help="list the names SPECDIR gives")
    parser.add_argument("--drop-unused", action="store_true", help="drop names no longer used")
    args = parser.parse_args()
    found = checked_names(args.root)
    if args.list:
        for name in sorted(found):
            print(name, len(found[name]), found[name][0])
        return 0
    if args.drop_unused:
        for list_file in LIST_FILES:
            drop_unused(args.root, list_file, found)
    allowed = listed_names(args.root)
    unlisted = sorted(name for name in found if name not in allowed)
    if args.given:
        words = document_words(args.given)
        given = [name for name in unlisted if name in words]
        add_names(args.root, "given.txt", given)
        unlisted = [name for name in unlisted if name not in words]
    for name in unlisted:
        print("%s: %s is in none of tools/names/%s" % (found[name][0], name, ", ".join(LIST_FILES)))
    if unlisted:
        print("%d unlisted names: give each a name of this project's own, or list it where it "
              "belongs" % len(unlisted))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
