#!/usr/bin/env python3
"""Writes velpanel_art.rc, the status program's icons and bitmaps (pixel art
in the resource compiler's readable form); velpanel.rc includes it.

Run it after changing a picture here:  python3 make_velpanel_art.py > velpanel_art.rc

  icons 666-668   the three page tabs' pictures (links, help, status)
  icons 202/203   normal and error icon of models with one cartridge colour set
  icons 208/209   the same for the photo models
  icon  214       the alignment-choice dialogs' picture
  bitmap 711      the program's banner strip, 712 the pages' strip
  bitmap 143      the bidirectional-link indicator of the About box
  bitmaps 720-733 the procedure dialogs' pictures
  progress frames base + n - 1 (n = 1..13) per model: the sheet comes out
                  of the printer as the page prints
"""

PALETTE = {".": "#FFFFFF", "k": "#202020", "g": "#808080", "l": "#C0C0C0",
           "b": "#2060C0", "c": "#20A0D0", "m": "#C03090", "y": "#E0C020",
           "r": "#C02020", "n": "#20A040", " ": "none"}


def grid(w, h, fill="."):
    return [[fill] * w for _ in range(h)]


def rect(g, x0, y0, x1, y1, ch):
    for y in range(max(0, y0), min(len(g), y1)):
        for x in range(max(0, x0), min(len(g[0]), x1)):
            g[y][x] = ch


def frame(g, x0, y0, x1, y1, ch):
    rect(g, x0, y0, x1, y0 + 1, ch)
    rect(g, x0, y1 - 1, x1, y1, ch)
    rect(g, x0, y0, x0 + 1, y1, ch)
    rect(g, x1 - 1, y0, x1, y1, ch)


def printer(g, ox, oy, w, h, paper=0, light="n"):
    """A printer body w x h at (ox, oy) with `paper` rows of sheet in front."""
    rect(g, ox + w // 4, oy, ox + 3 * w // 4, oy + h // 3, ".")
    frame(g, ox + w // 4, oy, ox + 3 * w // 4, oy + h // 3 + 1, "k")
    rect(g, ox, oy + h // 3, ox + w, oy + h, "l")
    frame(g, ox, oy + h // 3, ox + w, oy + h, "k")
    rect(g, ox + 2, oy + h // 3 + 2, ox + 5, oy + h // 3 + 4, light)
    slot = oy + h - h // 4
    rect(g, ox + 3, slot, ox + w - 3, slot + 1, "k")
    if paper > 0:
        rect(g, ox + w // 5, slot + 1, ox + w - w // 5, slot + 1 + paper, ".")
        frame(g, ox + w // 5, slot, ox + w - w // 5, slot + 1 + paper, "g")
        for i, ch in enumerate("kcmy"):
            if paper > 2 + i * 2:
                rect(g, ox + w // 5 + 2, slot + 2 + i * 2, ox + w - w // 5 - 2, slot + 3 + i * 2, ch)


def emit(kind, ident, g, comment):
    used = sorted({ch for row in g for ch in row})
    print(f"// {comment}")
    print(f"{ident} {kind}")
    print("BEGIN")
    print("    " + ", ".join(f'"{ch}={PALETTE[ch]}"' for ch in used))
    for row in g:
        print('    "' + "".join(row) + '"')
    print("END")
    print()


def icon(ident, light, comment, photo=False):
    g = grid(32, 32, " ")
    printer(g, 2, 6, 28, 18, paper=6, light=light)
    if photo:
        rect(g, 22, 12, 27, 15, "m")
    emit("ICON", ident, g, comment)


def page_icon(ident, kind, comment):
    g = grid(32, 32, " ")
    rect(g, 6, 3, 26, 29, ".")
    frame(g, 6, 3, 26, 29, "k")
    if kind == "links":
        for i, ch in enumerate("bcmy"):
            rect(g, 9, 7 + i * 5, 23, 9 + i * 5, ch)
    elif kind == "help":
        for y, row in enumerate(["  kkkk  ", " kk  kk ", "     kk ", "    kk  ", "   kk   ", "   kk   ",
                                 "        ", "   kk   "]):
            for x, ch in enumerate(row):
                if ch == "k":
                    rect(g, 8 + x * 2, 8 + y * 2, 10 + x * 2, 10 + y * 2, "b")
    else:
        printer(g, 8, 8, 16, 12, paper=3)
    emit("ICON", ident, g, comment)


def strip(ident, w, h, comment):
    g = grid(w, h, "l")
    for i, ch in enumerate("kcmy"):
        rect(g, i * w // 4, h - 3, (i + 1) * w // 4, h, ch)
    printer(g, 2, 1, min(24, w - 4), h - 5)
    emit("BITMAP", ident, g, comment)


def picture(ident, comment, mark):
    g = grid(48, 36)
    printer(g, 6, 4, 36, 24, paper=6)
    if mark == "nozzle":
        for i, ch in enumerate("kcmy"):
            for s in range(4):
                rect(g, 14 + s * 5, 29 + i, 18 + s * 5, 30 + i, ch if (s + i) % 2 == 0 else ".")
    elif mark == "clean":
        for x in range(8, 40, 6):
            rect(g, x, 30, x + 3, 33, "c")
    elif mark == "align":
        for x in range(10, 38, 4):
            rect(g, x, 29, x + 1, 35, "k")
            rect(g, x + 2, 30, x + 3, 34, "b")
    elif mark == "cable":
        rect(g, 0, 18, 6, 20, "k")
        rect(g, 42, 18, 48, 20, "k")
    elif mark == "pass":
        for i in range(6):
            rect(g, 20 + i, 30 - i // 2, 22 + i, 32 - i // 2, "n")
    elif mark == "fail":
        for i in range(8):
            rect(g, 20 + i, 28 + i // 2, 22 + i, 30 + i // 2, "r")
            rect(g, 27 - i, 28 + i // 2, 29 - i, 30 + i // 2, "r")
    emit("BITMAP", ident, g, comment)


def progress(base, model):
    for n in range(1, 14):
        ident = base + n - 1
        if ident == 143:
            continue  # the bidirectional indicator has this number
        g = grid(40, 30)
        printer(g, 4, 2, 32, 18, paper=min(10, n), light="n" if n % 2 else "y")
        emit("BITMAP", ident, g, f"model {model}: progress frame {n}")


def indicator():
    g = grid(16, 16)
    rect(g, 1, 6, 15, 10, "l")
    for i in range(3):
        rect(g, 2 + i, 7 - i, 3 + i, 9 + i, "b")
        rect(g, 13 - i, 7 - i, 14 - i, 9 + i, "b")
    emit("BITMAP", 143, g, "the bidirectional-link indicator")


def main():
    print("// The status program's icons and bitmaps, written by make_velpanel_art.py.")
    print()
    page_icon(666, "links", "page 0: the printer's help and links")
    page_icon(667, "help", "page 1: troubleshooting")
    page_icon(668, "status", "page 2: the printer's status")
    icon(202, "n", "normal icon")
    icon(203, "r", "error icon")
    icon(208, "n", "normal icon, photo models", photo=True)
    icon(209, "r", "error icon, photo models", photo=True)
    g = grid(32, 32, " ")
    for x in range(4, 28, 4):
        rect(g, x, 6, x + 1, 26, "k")
        rect(g, x + 2, 8, x + 3, 24, "b")
    emit("ICON", 214, g, "the alignment choices")
    strip(711, 120, 24, "the program's banner")
    strip(712, 200, 20, "the pages' banner")
    indicator()
    for ident, mark, comment in ((720, "align", "alignment: start"),
                                 (721, "align", "alignment: check the printed page"),
                                 (722, "align", "alignment: check the printed page, photo models"),
                                 (723, "align", "alignment: check the printed page, large format"),
                                 (724, "clean", "cleaning: first level"),
                                 (725, "clean", "cleaning: further levels"),
                                 (726, "clean", "cleaning: further levels, RV310"),
                                 (727, "clean", "cleaning: further levels, photo models"),
                                 (729, "clean", "cleaning: further levels, large format"),
                                 (730, "nozzle", "test page"),
                                 (731, "cable", "cable test"),
                                 (732, "pass", "cable test passed"),
                                 (733, "fail", "cable test failed")):
        picture(ident, comment, mark)
    for base, model in ((142, 16), (941, 22), (128, 25)):
        progress(base, model)


if __name__ == "__main__":
    main()
