#!/usr/bin/env python3
"""Points version requirements of an ELF file at versions this system has.

  fuzz-page-relink.py FILE OLD=NEW...

Rewrites each needed version OLD of FILE (in .gnu.version_r) to NEW, a version the same library
already offers and FILE already names. scripts/fuzz-page uses it on the fuzzing engine shipped in
the Jazzer.js package, which is built against a newer C library than Debian bookworm's; the few
functions that only the newer library has come from a small library the script builds beside it.
"""
import struct, sys
def elf_hash(name):
    h = 0
    for c in name.encode():
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g: h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h
path = sys.argv[1]
swaps = dict(a.split('=') for a in sys.argv[2:])
data = bytearray(open(path, 'rb').read())
shoff, = struct.unpack_from('<Q', data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3A)
secs = []
for i in range(shnum):
    name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize)
    secs.append((name, typ, off, size, link))
SHT_GNU_verneed = 0x6ffffffe
for name, typ, off, size, link in secs:
    if typ != SHT_GNU_verneed: continue
    stroff = secs[link][2]
    def s(o):
        e = data.index(b'\0', stroff + o)
        return data[stroff + o:e].decode()
    def find(text):
        i = data.index(b'\0' + text.encode() + b'\0', stroff) + 1
        return i - stroff
    p = off
    while True:
        vn_version, vn_cnt, vn_file, vn_aux, vn_next = struct.unpack_from('<HHIII', data, p)
        a = p + vn_aux
        for _ in range(vn_cnt):
            vna_hash, vna_flags, vna_other, vna_name, vna_next = struct.unpack_from('<IHHII', data, a)
            old = s(vna_name)
            if old in swaps:
                new = swaps[old]
                struct.pack_into('<IHHII', data, a, elf_hash(new), vna_flags, vna_other, find(new), vna_next)
                print('requirement', old, '->', new)
            if not vna_next: break
            a += vna_next
        if not vn_next: break
        p += vn_next
open(path, 'wb').write(data)
