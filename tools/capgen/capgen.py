#!/usr/bin/env python3
"""Writes the binary capability files of a printer family from its readable
description (data/models/*.json).

File layout: "mdg\\0" magic, 8 bytes not read, u32 directory count, then
12-byte entries {u32 offset, u32 size, u32 key} (offsets counted from file
offset 12), then the records:
  1 escape table (79 entries of {u16 length, 38 bytes}, then 8 zero bytes)
  2 capability block (1562 bytes)
  3 print-mode table (4 dimensions, 126-byte cells)
  4 supported media (u16 count, u16 ids)
  5 GDI-resolution table (3 dimensions, 4-byte cells)
  6 in-band wrapper sequences (4 x {16 bytes, u16 length})

usage: capgen.py FAMILY.json OUTDIR        writes one file per model
       capgen.py --list FAMILY.json        prints the file names
"""
import json
import struct
import sys
from pathlib import Path

ESC_ENTRIES = 79
ESC_ENTRY_SIZE = 40
ESC_TABLE_SIZE = 3168
BLOCK_SIZE = 1562
PRINT_MODE_SIZE = 126
MAX_FILE = 65534

# Paper table order of the capability block: paper bit and paper code.
PAPER_TABLE = [
    (0x80000000, 1), (0x10000000, 9), (0x40000000, 5), (0x02000000, 20),
    (0x20000000, 7), (0x00800000, 27), (0x08000000, 11), (0x04000000, 13),
    (0x00400000, 31), (0x00200000, 266), (0x00100000, 267), (0x00080000, 268),
    (0x00040000, 269), (0x00000001, 274), (0x01000000, 263), (0x00020000, 270),
    (0x00010000, 271), (0x00008000, 272), (0x00004000, 273),
]
BIN_BITS = {"main": 0x80000000, "lower": 0x40000000, "manual": 0x20000000, "envelope": 0x10000000}


def fail(msg):
    sys.stderr.write("capgen: %s\n" % msg)
    sys.exit(1)


def escape_bytes(text):
    out = bytearray()
    for i, part in enumerate(text.split(" ")):
        if part == "ESC":
            out.append(0x1B)
        else:
            out += part.encode("latin-1")
    return bytes(out)


def build_escape_table(fam):
    table = bytearray(ESC_TABLE_SIZE)
    for key, text in fam["escapes"].items():
        n = int(key)
        if not 0 <= n < ESC_ENTRIES:
            fail("escape entry %d outside 0..78" % n)
        b = escape_bytes(text)
        if len(b) > ESC_ENTRY_SIZE - 2:
            fail("escape entry %d longer than 38 bytes" % n)
        struct.pack_into("<H", table, n * ESC_ENTRY_SIZE, len(b))
        table[n * ESC_ENTRY_SIZE + 2:n * ESC_ENTRY_SIZE + 2 + len(b)] = b
    return bytes(table)


def paper_format(fam, paper):
    ms = fam["margin_sets"][paper["margins"]]
    w, l = paper["size"]
    words = [w, l] + ms["min"] + ms["margins"] + ms["angles"]
    left, right, top, bottom = ms["margins"]
    mleft, mright, mtop, mbottom = ms["min"]
    if not (left >= mleft and right >= mright and top >= mtop and bottom >= mbottom
            and w > left + right and l > top + bottom):
        fail("paper %s: margins fail the printable-area checks" % paper["id"])
    for a in ms["angles"]:
        if a not in (0, 90, 180, 270):
            fail("paper %s: angle %d" % (paper["id"], a))
    return struct.pack("<12H", *words)


def paper_bits(fam, paper_id):
    for i, p in enumerate(fam["papers"]):
        if p["id"] == paper_id:
            return PAPER_TABLE[i][0]
    fail("unknown paper %s" % paper_id)


def event_details(ev):
    n = ev["message"]
    if n == 0:
        return 0
    # An event may name a message of its own (the link messages 0x21-0x23,
    # which the status program treats as traps that stopped working).
    number = ev.get("message_number", 0x60 + n)
    return ((n & 0xFF) << 16) | (number & 0xFF)


def build_block(fam, model):
    b = bytearray(BLOCK_SIZE)
    struct.pack_into("<I", b, 0, 0x87654321)
    struct.pack_into("<I", b, 4, fam["version"])
    name = model["name"].encode("latin-1")
    if len(name) >= 64:
        fail("model name too long")
    b[8:8 + len(name)] = name
    help_name = fam["help_file"].encode("latin-1")
    if len(help_name) >= 20:
        fail("help-file name longer than 19 characters")
    b[72:72 + len(help_name)] = help_name
    bi = fam["basic_info"]
    pens1 = bytes(bi["pen_list_1"]).ljust(8, b"\0")
    pens2 = bytes(bi["pen_list_2"]).ljust(8, b"\0")
    struct.pack_into("<HHIII8s8s", b, 92, bi["manual_duplex_prompt"], bi["word1"], bi["pen_check"],
                     bi["word3"], bi["word4"], pens1, pens2)
    struct.pack_into("<I", b, 124, fam["defaults"])
    enc = fam["encapsulator"]
    struct.pack_into("<I", b, 128, enc["type"])
    struct.pack_into("<II", b, 132, enc["word0"], enc["word1"])
    struct.pack_into("<I", b, 140, enc["dsq_object_table"])
    struct.pack_into("<I", b, 144, model["printer_index"])
    struct.pack_into("<IIII", b, 148, enc["word2"], enc["word3"], enc["word4"], enc["word5"])
    struct.pack_into("<II", b, 164, *fam["data_comm_path"])
    for row, vals in enumerate(fam["quality_override"]):
        struct.pack_into("<3h", b, 172 + 6 * row, *vals)
    low = 0
    for i, p in enumerate(fam["papers"]):
        if p["code"] != PAPER_TABLE[i][1]:
            fail("paper %d must have code %d" % (i, PAPER_TABLE[i][1]))
        low |= PAPER_TABLE[i][0]
    bins = 0
    for name_ in fam["bins"]:
        bins |= BIN_BITS[name_]
    struct.pack_into("<III", b, 202, low, 0, bins)
    struct.pack_into("<III", b, 214, paper_bits(fam, fam["default_paper"]), 0, 0)
    if len(fam["papers"]) != 19:
        fail("a family describes exactly 19 papers")
    for i, p in enumerate(fam["papers"]):
        b[226 + 24 * i:226 + 24 * (i + 1)] = paper_format(fam, p)
    cr = fam["custom_range"]
    struct.pack_into("<4H", b, 682, cr["min_width"], cr["max_width"], cr["min_length"], cr["max_length"])
    events = fam["events"]
    if len(events) != 54:
        fail("a family describes exactly 54 events")
    for i, ev in enumerate(events):
        if ev["type"] != i:
            fail("event %d out of order" % i)
        struct.pack_into("<4I", b, 690 + 16 * i, i, ev["priority"], ev["persistence"], event_details(ev))
    struct.pack_into("<HH", b, 1554, *fam["resolution_gcf"])
    struct.pack_into("<I", b, 1558, 0x12345678)
    return bytes(b)


def print_mode_cell(mode):
    c = bytearray(PRINT_MODE_SIZE)
    struct.pack_into("<HH", c, 4, *mode["res1"])
    struct.pack_into("<H", c, 8, mode["separate_black"])
    struct.pack_into("<HH", c, 10, *mode["res2"])
    struct.pack_into("<H", c, 14, mode["band_format"])
    struct.pack_into("<I", c, 22, mode["black_filter"])
    struct.pack_into("<I", c, 26, mode.get("selector", 0))
    struct.pack_into("<H", c, 36, mode.get("composite_black", 0))
    dyes = mode["dyes"]
    if not 1 <= len(dyes) <= 6:
        fail("a print mode has 1 to 6 dyes")
    struct.pack_into("<H", c, 38, len(dyes))
    for i, (dtype, xres, yres, depth) in enumerate(dyes):
        struct.pack_into("<IHHH", c, 40 + 10 * i, dtype, xres, yres, depth)
    c[102] = mode.get("flags", 0)
    return bytes(c)


def build_table(dims, cell_of, cell_size):
    """A CapTable record with a dense index; equal cell values are stored once."""
    count = 1
    for d in dims:
        count *= d
    header = struct.pack("<I", len(dims)) + b"".join(struct.pack("<I", d) for d in dims)
    header += struct.pack("<II", 0, count)
    index_size = 4 * count
    values = []
    offsets = {}
    entries = []
    base = len(header) + index_size
    for cell in range(count):
        key = []
        rest = cell
        for d in reversed(dims):
            key.append(rest % d)
            rest //= d
        key.reverse()
        value = cell_of(key)
        if value is None:
            entries.append((0, 0))
            continue
        if value not in offsets:
            offsets[value] = base + sum(len(v) for v in values)
            values.append(value)
        off = offsets[value]
        if off > 0x7FFF:
            fail("table cell offset beyond the 16-bit index range")
        entries.append((cell_size, off))
    index = b"".join(struct.pack("<hh", s, o) for s, o in entries)
    return header + index + b"".join(values)


def build_print_modes(fam):
    pm = fam["print_modes"]
    sets = pm["sets"]

    classes = pm["pens_classes"]

    def cell(key):
        """The ink set named for the pens and colour class; a class the family
        leaves out has no cell (the core falls back from pens class 0 to 2)."""
        _media, colour_class, quality, pens_class = key
        set_name = classes.get(str(pens_class), {}).get(str(colour_class))
        if set_name is None:
            return None
        if set_name not in sets:
            fail("print modes: pens class %d names the unknown ink set %r" % (pens_class, set_name))
        return print_mode_cell(sets[set_name][str(quality)])

    if not classes or any(not k.isdigit() for k in classes):
        fail("print modes: pens classes are numbered 0 and up")
    return build_table([5, 3, 3, max(int(k) for k in classes) + 1], cell, PRINT_MODE_SIZE)


def build_gdi(fam):
    res = fam["gdi_resolution"]

    def cell(key):
        sub, _media, _quality = key
        return struct.pack("<HH", *res[str(sub)])

    return build_table([len(res), 5, 3], cell, 4)


def build_media(model):
    ids = model["supported_media"]
    if len(ids) > 64 or any(not 0 <= i < 8 for i in ids):
        fail("supported media: at most 64 ids, each below 8")
    return struct.pack("<H", len(ids)) + b"".join(struct.pack("<H", i) for i in ids)


def build_wrappers(fam):
    out = b""
    for text in fam["inband_wrappers"]:
        b = escape_bytes(text)
        if len(b) > 16:
            fail("wrapper sequence longer than 16 bytes")
        out += b.ljust(16, b"\0") + struct.pack("<H", len(b))
    if len(out) != 72:
        fail("four wrapper sequences are needed")
    return out


def build_file(fam, model):
    records = [
        (1, build_escape_table(fam)),
        (2, build_block(fam, model)),
        (3, build_print_modes(fam)),
        (4, build_media(model)),
        (5, build_gdi(fam)),
        (6, build_wrappers(fam)),
    ]
    directory_size = 4 + 12 * len(records)
    offset = directory_size
    entries = b""
    body = b""
    for key, data in records:
        entries += struct.pack("<III", offset, len(data), key)
        body += data
        offset += len(data)
    out = b"mdg\0" + b"\0" * 8 + struct.pack("<I", len(records)) + entries + body
    if len(out) > MAX_FILE:
        fail("%s: %d bytes, more than a capability file may hold" % (model["file"], len(out)))
    return out


def main(argv):
    if len(argv) == 2 and argv[0] == "--list":
        fam = json.loads(Path(argv[1]).read_text())
        print(";".join(m["file"] for m in fam["models"]), end="")
        return 0
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    fam = json.loads(Path(argv[0]).read_text())
    outdir = Path(argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    for model in fam["models"]:
        data = build_file(fam, model)
        tmp = outdir / (model["file"] + ".tmp")
        tmp.write_bytes(data)
        tmp.replace(outdir / model["file"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
