#!/usr/bin/env python3
"""Writes velaux.rc, the printer maintenance resources: short PCL jobs of type
0x113 that the encapsulator sends to the printer as they stand (printer
control 106 with the resource number).

Run it after changing a page here:  python3 make_velaux_rc.py > velaux.rc

  1  nozzle test: one band per ink (black, cyan, magenta, yellow), each a
     staircase in which every nozzle of a 16-nozzle group prints its own
     row, so a missing or misfiring nozzle shows as a gap in its step
  2  colour bars: four solid bars side by side (black, cyan, magenta,
     yellow), half an inch each, one inch high
  3  page eject: a reset, which ends the page in the printer and ejects it
  2102  alignment page: rows A (black against cyan) and B (black against
     magenta) of 11 patterns each; in pattern k the colour lines stand
     k - 5 dots right of the black ones, so the pattern whose lines meet
     names the correction (the status program's choice k gives (k - 5) x 12)
  2103  alignment check: the same rows with every pattern at offset 0
  2104  test page: the nozzle test (as 1) followed by the colour bars (as 2)
     on one page

Pages 1 and 2 are plain PCL raster at 300 dpi: simple KCMY planes (E*r-4U),
PackBits rows (E*b2M), every row sends its four planes K, C, M, Y (V, V, V,
W), a band of empty rows is skipped with E*b#Y.
"""

ESC = b"\x1b"
DPI = 300
INKS = "KCMY"


def packbits(row: bytes) -> bytes:
    """PackBits (PCL method 2): runs of 3 or more as -(n-1), b; else literals."""
    out = bytearray()
    i = 0
    literal = bytearray()
    def flush():
        while literal:
            chunk = literal[:128]
            out.append(len(chunk) - 1)
            out.extend(chunk)
            del literal[:128]
    while i < len(row):
        run = 1
        while i + run < len(row) and row[i + run] == row[i] and run < 128:
            run += 1
        if run >= 3:
            flush()
            out.append(257 - run)
            out.append(row[i])
            i += run
        else:
            literal.extend(row[i:i + run])
            i += run
    flush()
    return bytes(out)


def page_start(width_dots: int) -> bytes:
    return (ESC + b"E" + ESC + b"&l2A" + ESC + b"&l0O" + ESC + b"&u300D" +
            ESC + b"*p300X" + ESC + b"*p300Y" + ESC + b"*t300R" +
            ESC + b"*r%dS" % width_dots + ESC + b"*r-4U" + ESC + b"*r1A" + ESC + b"*b2M")


def row(planes) -> bytes:
    out = bytearray()
    for n, plane in enumerate(planes):
        data = packbits(plane) if any(plane) else b""
        out += ESC + b"*b%d%s" % (len(data), b"W" if n == len(planes) - 1 else b"V") + data
    return bytes(out)


def page_end() -> bytes:
    return ESC + b"*rC" + ESC + b"E"


def nozzle_test() -> bytes:
    width = 2 * DPI  # two inches
    rows_per_band, gap = 64, 32
    out = bytearray(page_start(width))
    for ink in range(len(INKS)):
        for r in range(rows_per_band):
            plane = bytearray(width // 8)
            for x in range(r % 16, width, 16):
                plane[x // 8] |= 0x80 >> (x % 8)
            planes = [bytes(plane) if p == ink else bytes(width // 8) for p in range(len(INKS))]
            out += row(planes)
        out += ESC + b"*b%dY" % gap
    return bytes(out + page_end())


def colour_bars() -> bytes:
    bar = DPI // 2
    width = bar * len(INKS)
    out = bytearray(page_start(width))
    for _ in range(DPI):
        planes = []
        for ink in range(len(INKS)):
            plane = bytearray(width // 8)
            for x in range(ink * bar, (ink + 1) * bar):
                plane[x // 8] |= 0x80 >> (x % 8)
            planes.append(bytes(plane))
        out += row(planes)
    return bytes(out + page_end())


def alignment_page(check: bool) -> bytes:
    """Two rows of 11 patterns; each pattern 16 line pairs, 8 dots apart."""
    pattern, patterns, lines, spacing = 96, 11, 10, 8
    width = pattern * patterns
    rows_per_line_row, gap = 48, 24
    out = bytearray(page_start(width))
    for colour in (1, 2):  # cyan, then magenta
        black = bytearray(width // 8)
        ink = bytearray(width // 8)
        for k in range(patterns):
            offset = 0 if check else k - 5
            for i in range(lines):
                x = k * pattern + 8 + i * spacing
                black[x // 8] |= 0x80 >> (x % 8)
                xc = x + offset
                ink[xc // 8] |= 0x80 >> (xc % 8)
        for r in range(rows_per_line_row):
            # Black above, the colour below, touching in the middle.
            top = r < rows_per_line_row // 2
            planes = [bytes(black) if top else bytes(width // 8)] + \
                     [bytes(ink) if (not top and p == colour) else bytes(width // 8) for p in (1, 2, 3)]
            out += row(planes)
        out += ESC + b"*b%dY" % gap
    return bytes(out + page_end())


def test_page() -> bytes:
    """The nozzle test and the colour bars on one page."""
    nozzles = nozzle_test()
    bars = colour_bars()
    # The bars' page start and the nozzle page's end go; one raster each.
    start = page_start(2 * DPI)
    body = nozzles[len(start):-len(page_end())]
    bar_start = page_start(DPI // 2 * len(INKS))
    bar_body = bars[len(bar_start):-len(page_end())]
    return bytes(start + body + ESC + b"*rC" + bar_start[len(ESC + b"E"):] + bar_body + page_end())


def page_eject() -> bytes:
    return ESC + b"E"


def rc_strings(data: bytes, per_line: int = 32):
    for i in range(0, len(data), per_line):
        yield '    "' + "".join("\\x%02X" % b for b in data[i:i + per_line]) + '"'


def main():
    print("// Printer maintenance resources of velaux, written by make_velaux_rc.py:")
    print("// PCL jobs of type 0x113, sent to the printer as they stand.")
    for number, name, data in ((1, "nozzle test", nozzle_test()),
                               (2, "colour bars", colour_bars()),
                               (3, "page eject", page_eject()),
                               (2102, "alignment page", alignment_page(False)),
                               (2103, "alignment check", alignment_page(True)),
                               (2104, "test page", test_page())):
        print()
        print("// %d: %s, %d bytes" % (number, name, len(data)))
        print("%d 0x113" % number)
        print("BEGIN")
        for line in rc_strings(data):
            print(line)
        print("END")


if __name__ == "__main__":
    main()
