#!/usr/bin/env python3
"""Writes single_byte_pages.txt beside this script: for every single-byte
charset that uchardet names, the character of each of its 256 bytes.

The characters come from Python's own codecs (codecs.decode(bytes([b]),
'cp852') and so on), whose tables are the code pages' published mapping
files; VISCII, which Python lacks, comes from GNU libc's iconv. A byte that
the code page leaves unassigned (Python's codec refuses it) is written as
FFFD, the character that an ill-formed sequence becomes. Run once:
  python3 tests/data/make_single_byte_pages.py
"""
import codecs
import os
import subprocess

# uchardet's name, then Python's codec (None: iconv's charset of that name).
PAGES = [
    ("ASCII", "ascii"),
    ("IBM852", "cp852"),
    ("IBM855", "cp855"),
    ("IBM865", "cp865"),
    ("IBM866", "cp866"),
] + [(f"ISO-8859-{n}", f"iso8859_{n}") for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 16)] + [
    ("KOI8-R", "koi8_r"),
    ("MAC-CENTRALEUROPE", "mac_latin2"),
    ("MAC-CYRILLIC", "mac_cyrillic"),
    ("TIS-620", "tis_620"),
    ("VISCII", None),
] + [(f"WINDOWS-125{n}", f"cp125{n}") for n in (0, 1, 2, 3, 5, 6, 7, 8)]


def character(name, codec, byte):
    if codec is None:
        run = subprocess.run(["iconv", "-f", name, "-t", "UTF-32BE"], input=bytes([byte]),
                             capture_output=True)
        text = run.stdout.decode("utf-32-be") if run.returncode == 0 else ""
    else:
        try:
            text = codecs.decode(bytes([byte]), codec)
        except UnicodeDecodeError:
            text = ""
    return ord(text) if len(text) == 1 else 0xFFFD


def main():
    lines = ["# Made by make_single_byte_pages.py (see there): a charset's name, then the",
             "# characters of its bytes 00 to FF, sixteen a line; FFFD for an unassigned byte."]
    for name, codec in PAGES:
        lines.append(name)
        table = [character(name, codec, b) for b in range(256)]
        for row in range(16):
            lines.append(" ".join(f"{c:04X}" for c in table[row * 16:row * 16 + 16]))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "single_byte_pages.txt")
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
