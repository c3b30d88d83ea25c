#!/usr/bin/env python3
"""Writes the play-list fuzz target's seeds (fuzz/corpus): for every opcode
of the display-list byte code, and every output type, a list that uses it
with operands that refer to the target's fixture objects (brushes 70 and
71, bitmap 60, glyph set 90, continuation 100), and lists that go through
each raster operation with a pattern brush. Input form (see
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
print(len(os.listdir(out)), 'seeds')
