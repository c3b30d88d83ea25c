#!/usr/bin/env python3
"""Turns the test-page header font's glyph drawing (data/testauto/header_font.txt)
into a C++ array of 128 x 12 bytes: make_header_font.py SOURCE OUT.inc"""
import sys


def main():
    source, out = sys.argv[1], sys.argv[2]
    glyphs = {}
    code = None
    rows = []
    with open(source, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("//"):
                continue
            if line.startswith("glyph "):
                code = int(line.split()[1])
                if code in glyphs or not 0 <= code < 128:
                    sys.exit(f"{source}:{number}: glyph {code} repeated or out of range")
                glyphs[code] = rows = []
                continue
            if code is None or len(line) != 8 or set(line) - {"#", "."}:
                sys.exit(f"{source}:{number}: expected a row of eight '#' or '.'")
            if len(rows) == 12:
                sys.exit(f"{source}:{number}: glyph {code} has more than 12 rows")
            rows.append(sum(0x80 >> i for i, c in enumerate(line) if c == "#"))
    missing = [c for c in range(128) if len(glyphs.get(c, [])) != 12]
    if missing:
        sys.exit(f"{source}: glyphs without 12 rows: {missing[:8]}")
    with open(out, "w", encoding="ascii") as f:
        f.write("// Generated from data/testauto/header_font.txt; do not edit.\n")
        for c in range(128):
            f.write("    " + ", ".join(f"0x{b:02x}" for b in glyphs[c]) + f",  // {c}\n")


if __name__ == "__main__":
    main()
