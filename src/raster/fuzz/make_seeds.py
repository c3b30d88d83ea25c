#!/usr/bin/env python3
"""Writes the play-list fuzz target's seeds (fuzz/corpus): for every opcode
of the display-list byte code, and every output type, a list that uses it
with operands that refer to the target's fixture objects (brushes 70 and
71, bitmap 60, glyph set 90, continuation 100), and lists that go through
each raster operation with a pattern brush, and lists over every kind of
object (below). Input form (see
play_list_fuzz.cpp): a mode byte, then a chunk: dword count, word count,
dwords, words, bytes (opcodes and byte operands). Run again when opcodes
are added: python3 make_seeds.py"""
import os
import re
import struct

here = os.path.dirname(os.path.abspath(__file__))
spec = open(os.path.join(here, '..', 'include', 'raster', 'spool_format.h')).read()
opcodes = [(n, int(v, 16)) for n, v in re.findall(r'X\((\w+), (0x[0-9A-Fa-f]+), \d\)', spec)]
END, SETROP, SETROPBRUSH = 0x14, 0x15, 0x19
MODES = [0, 1, 2, 3, 8]  # the four own output types and the plug-in
DWORDS = [70, 0x336699, 0x00FF00, 60, 90, 100, 0x00030002, 5, 1, 0x00010001, 71, 2, 3, 4, 0]
WORDS = [70, 4, 3, 8, 2, 60, 90, 1, 5, 6, 2, 3, 4, 1, 2, 3, 0, 1, 9, 10, 12, 2, 1, 1, 3, 2, 5, 4, 7, 3]
OPERANDS = [2, 3, 1, 4, 2, 1, 3, 5, 0, 1, 2, 3, 1, 1, 2, 2]


def seed(mode, ops, dwords=DWORDS, words=WORDS):
    body = bytes([len(dwords), len(words)]) + b''.join(struct.pack('<I', d) for d in dwords)
    body += b''.join(struct.pack('<H', w) for w in words) + bytes(ops)
    return bytes([mode]) + body


out = os.path.join(here, 'corpus')
os.makedirs(out, exist_ok=True)
for f in os.listdir(out):
    os.remove(os.path.join(out, f))
for name, value in opcodes:
    for mode in MODES:
        ops = [SETROPBRUSH, 0xF0, value] + OPERANDS + [value] + OPERANDS + [END]
        with open(os.path.join(out, f'{name}-mode{mode}'), 'wb') as f:
            f.write(seed(mode, ops))
# Each raster operation once with the pattern brush and once with a plain
# colour, on a rectangle and a span.
for rop in [0x00, 0x05, 0x0A, 0x0F, 0x11, 0x33, 0x44, 0x50, 0x55, 0x5A, 0x66, 0x77, 0x88, 0x99,
            0xAA, 0xBB, 0xC0, 0xCC, 0xDD, 0xEE, 0xF0, 0xFA, 0xFF, 0xB8, 0xE2, 0x1B, 0x69, 0x96]:
    for mode in (1, 3, 8):
        ops = [SETROP, rop, 0x41, SETROPBRUSH, rop, 0x40, 2, 3, 4, 2, 0x30, 0x31, 2, 3, END]
        words = [71, 4, 3, 20, 9, 70, 1, 2, 10, 4, 6, 2, 3]
        with open(os.path.join(out, f'rop{rop:02x}-mode{mode}'), 'wb') as f:
            f.write(seed(mode, ops, words=words))


# Lists over every kind of object: brushes (solid, hatched, pattern over a
# 1-bit and a 3 x 8-bit bitmap), bitmaps of each kind, stretch bitmaps up,
# down and marked for synthesis, glyph runs, continuations, and records
# from the input (bit 5 of the mode byte): a bitmap whose rows cannot hold
# its pixels, a pattern brush over the band's own chunk, a stretch and a
# broken glyph set.
class List:
    def __init__(self):
        self.d, self.w, self.b = [], [], []

    def op(self, code, *operands):
        self.b.append(code)
        for kind, value in operands:
            if kind == 'B':
                self.b.append(value & 0xFF)
            elif kind == 'S':
                self.b.append(value & 0xFF)
            elif kind == 'W':
                self.w.append(value & 0xFFFF)
            else:
                self.d.append(value & 0xFFFFFFFF)
        return self

    def part(self):
        assert len(self.d) < 16 and len(self.w) < 256
        return (bytes([len(self.d), len(self.w)]) + b''.join(struct.pack('<I', v) for v in self.d) +
                b''.join(struct.pack('<H', v) for v in self.w) + bytes(self.b))


def B(v): return ('B', v)
def S(v): return ('S', v)
def W(v): return ('W', v)
def D(v): return ('D', v)


def header(id_, type_, size):
    return struct.pack('<IHHI', id_, type_, 1, size)


def bitmap(id_, width, height, planes, bpp, row_bytes, fill):
    bits = 34 + (4 - 34 % 4)
    body = bytearray(bits + height * planes * row_bytes)
    body[0:12] = header(id_, 3, len(body))
    struct.pack_into('<HHBBH', body, 14, height, width, planes, bpp, row_bytes)
    for i in range(bits, len(body)):
        body[i] = fill
    return bytes(body)


def brush(id_, style, colour, hatch=0):
    body = bytearray(28)
    body[0:12] = header(id_, 2, 28)
    struct.pack_into('<HIHI', body, 12, style, colour, hatch, 0xFFFFFF)
    return bytes(body)


def stretch(id_, a, b, c, d, bpp, width, rows, fill, flag=0):
    row_bytes = (width * bpp + 7) // 8
    bits = 88
    body = bytearray(bits + rows * row_bytes)
    body[0:12] = header(id_, 11, len(body))
    for at, r in ((12, a), (20, b), (28, c), (36, d)):
        struct.pack_into('<hhhh', body, at, *r)
    struct.pack_into('<I', body, 48, flag)
    struct.pack_into('<HHBBH', body, 66, rows, width, 1, bpp, row_bytes)
    for i in range(bits, len(body)):
        body[i] = fill
    return bytes(body)


def objects_seed(flags, lst, records=()):
    part = lst.part()
    if not records:
        return bytes([flags]) + part
    out = bytes([flags | 32]) + struct.pack('<H', len(part)) + part
    for r in records:
        out += struct.pack('<H', len(r)) + r
    return out


def lists():
    colours = (W(2), D(0x0000FF), D(0xFFFFFF))
    state = (List().op(0x00, W(3)).op(0x01, S(-1)).op(0x02, W(5)).op(0x03, S(2)).op(0x04, W(40)).op(0x05, S(-3))
             .op(0x13).op(0x15, B(0xF0)).op(0x16, B(2)).op(0x1A, W(7)).op(0x1B, *colours)
             .op(0x10, D(0xFF336699)).op(0x30).op(0x31, S(1), S(-1))
             .op(0x32, W(2), W(4), W(1), W(30), W(5), W(3), W(20))
             .op(0x40, B(3), B(9)).op(0x11, W(70)).op(0x41, W(2), W(50))
             .op(0x19, B(0x5A), W(71)).op(0x40, B(8), B(60)).op(0x12, B(72)).op(0x40, B(8), B(16))
             .op(0x12, B(73)).op(0x1B, W(1), D(0), D(0x09_1E_C8)).op(0x40, B(4), B(16)).op(0x14))
    dash = [3, 0, 0, 2]
    lines = (List().op(0x1B, *colours).op(0x15, B(0x5A)).op(0x00, W(2)).op(0x02, W(1))
             .op(0x1C, W(5), W(len(dash)), *[D(v) for v in dash])
             .op(0x20, W(12), W(60)).op(0x21, B(2), W(3), W(10), W(14), W(0))
             .op(0x22, S(3), S(-9)).op(0x23, B(2), S(1), S(5), S(-2), S(7)).op(0x1D).op(0x16, B(3))
             .op(0x24, B(0x98), W(2), W(-6), W(-6), W(0), W(2), W(2), W(3), W(10), W(3)).op(0x16, B(5))
             .op(0x20, W(4), W(4)).op(0x14))
    bitmaps = (List().op(0x1B, *colours).op(0x00, W(1)).op(0x02, W(3)).op(0x12, B(60)).op(0x15, B(0xCC)).op(0x51)
               .op(0x12, B(62)).op(0x15, B(0x66)).op(0x02, W(-2)).op(0x51)
               .op(0x12, B(61)).op(0x15, B(0xB8)).op(0x11, W(71)).op(0x53, D(4), D(4), B(0), B(0))
               .op(0x15, B(0xCC)).op(0x02, W(2)).op(0x00, W(1)).op(0x12, B(80)).op(0x54)
               .op(0x00, W(4)).op(0x02, W(0)).op(0x12, B(81)).op(0x54)
               .op(0x00, W(3)).op(0x12, B(82)).op(0x54)
               .op(0x15, B(0xF0)).op(0x12, B(80)).op(0x54).op(0x15, B(0xAA)).op(0x12, B(60)).op(0x51)
               .op(0x14))
    glyphs = (List().op(0x1B, W(1), D(0x808080), D(0xFFFFFF)).op(0x12, B(90)).op(0x00, W(2)).op(0x02, W(-1))
              .op(0x60, B(0)).op(0x61, W(1)).op(0x62, S(3), S(4), B(0)).op(0x63, S(-4), S(2), W(1))
              .op(0x64, B(3), S(1), S(3), B(0), S(1), S(3), B(1), S(9), S(60), B(0))
              .op(0x65, W(0)).op(0x66, W(1)).op(0x67, W(0)).op(0x60, B(5)).op(0x14))
    # The lists: a pattern brush over the current bitmap, and one
    # over the band's own chunk (record 111, from the input).
    pins = (List().op(0x12, B(60)).op(0x15, B(0xF0)).op(0x12, B(72)).op(0x51).op(0x12, B(111))
            .op(0x40, B(2), B(8)).op(0x12, B(113)).op(0x60, B(0)).op(0x14))
    # Records from the input: a stretch, then a bitmap whose rows cannot
    # hold its pixels (refused where it loads).
    inputs = (List().op(0x15, B(0xCC)).op(0x12, B(112)).op(0x54).op(0x12, B(110)).op(0x51).op(0x14))
    continuation = List().op(0x15, B(0xF0)).op(0x10, D(0xFF00FF00)).op(0x12, B(100)).op(0x40, B(2), B(2)).op(0x14)
    invalid = List().op(0x15, B(0xF0)).op(0x25).op(0x14)
    records = [bitmap(110, 64, 2, 1, 1, 0, 0xFF), brush(111, 3, 1),
               stretch(112, (0, 0, 2, 2), (0, 0, 5, 3), (0, 0, 2, 2), (0, 0, 5, 3), 24, 2, 2, 0x33),
               struct.pack('<IHHIH', 113, 1, 1, 16, 9) + b'\x00\x00']
    return {'state': (state, []), 'lines': (lines, []), 'bitmaps': (bitmaps, []), 'glyphs': (glyphs, []),
            'pins': (pins, records), 'inputs': (inputs, records), 'continuation': (continuation, []),
            'invalid': (invalid, [])}



KINDS = {'mono': 0, 'planar1': 1, 'indexed8': 2, 'indexed8-nopalette': 2 | 16, 'planar8': 3, 'plugin': 8}
for name, (lst, records) in lists().items():
    for kind, flags in KINDS.items():
        with open(os.path.join(out, f'objects-{name}-{kind}'), 'wb') as f:
            f.write(objects_seed(flags, lst, records))
# The record mode: the input is the band's chunk itself.
lst = List().op(0x15, B(0xF0)).op(0x10, D(0xFF0000FF)).op(0x40, B(3), B(3)).op(0x12, B(80)).op(0x54).op(0x14)
body = lst.part()[2:]
chunk = header(1, 4, 22 + len(body)) + struct.pack('<HHHHH', 0, 15, len(lst.d), len(lst.w), len(lst.b)) + body
with open(os.path.join(out, 'objects-records-planar8'), 'wb') as f:
    f.write(bytes([4 | 3]) + chunk)
print(len(os.listdir(out)), 'seeds')
