#!/usr/bin/env python3
"""Writes the seed packets of velraster_text_fuzz into fuzz/text_corpus/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def packet(face, glyphs, units=2048, em=20.0, transform=None, opaque=(0, 0, 0, 0), selection=0):
    n, c = 2 * len(face), len(glyphs)
    k = em / units
    t = transform or (k, 0.0, 0.0, k, 0.0, 0.0)
    header = struct.pack('<4I4i4i4I6f12I', 0x200000, 140 + n + 10 * c, 0, int(any(opaque)),
                         0, 0, 0, 0, *opaque, units, 0, 0, selection, *t,
                         c, 0, 0x0000FF, 0x00FF00, 0, 0, 0, 0, 0, 136, 138 + n, 140 + n + 2 * c)
    assert len(header) == 136
    body = face.encode('utf-16-le') + b'\0\0'
    body += b''.join(struct.pack('<H', ord(ch)) for ch, _, _ in glyphs) + b'\0\0'
    body += b''.join(struct.pack('<ii', x, y) for _, x, y in glyphs)
    return header + body


SEEDS = {
    'two-glyphs': packet('DejaVu Sans', [('A', 4, 20), ('g', 14, 20)]),
    'turned': packet('DejaVu Serif', [('L', 20, 20)], transform=(0.0, -0.01, 0.01, 0.0, 0.0, 0.0)),
    'opaque-bold': packet('DejaVu Sans Mono', [('W', -5, 30), ('x', 60, 38)], opaque=(1, 2, 30, 20),
                          selection=0x21),
    'long-face': packet('F' * 40, [('e', 10, 10)]),
}

if __name__ == '__main__':
    os.makedirs(os.path.join(HERE, 'text_corpus'), exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, 'text_corpus', name), 'wb') as f:
            f.write(data)
