#!/usr/bin/env python3
# Makes the two Unicode tables of src/base/text.cc from the Unicode database of
# Debian's unicode-data package (/usr/share/unicode/UnicodeData.txt):
#   gen_unicode_tables.py print   the runs of code points that are not printable
#                                 (Zs except U+0020, Zl, Zp, Cc, Cf, Cs, Co, Cn)
#   gen_unicode_tables.py lower   the simple lower-case mappings as runs
#                                 {first, last, delta, stride}
#   gen_unicode_tables.py count   the sizes of both
# Paste the printed rows into the tables; nothing runs this at build time.
import sys
cat = {}
lower = {}
first = None
for line in open('/usr/share/unicode/UnicodeData.txt'):
    f = line.rstrip('\n').split(';')
    cp = int(f[0], 16); name = f[1]; gc = f[2]
    if name.endswith(', First>'):
        first = cp; continue
    if name.endswith(', Last>'):
        for c in range(first, cp + 1): cat[c] = gc
        continue
    cat[cp] = gc
    if f[13]: lower[cp] = int(f[13], 16)
bad = {'Zs','Zl','Zp','Cc','Cf','Cs','Co'}
def nonprint(c):
    g = cat.get(c, 'Cn')
    if c == 0x20: return False
    return g in bad or g == 'Cn'
ranges = []
c = 0
while c <= 0x10FFFF:
    if nonprint(c):
        s = c
        while c + 1 <= 0x10FFFF and nonprint(c + 1): c += 1
        ranges.append((s, c))
    c += 1
# lower ranges: (lo, hi, delta, alt)
items = sorted(lower.items())
lr = []
i = 0
while i < len(items):
    c, l = items[i]; d = l - c
    # try stride 1
    j = i
    while j + 1 < len(items) and items[j+1][0] == items[j][0] + 1 and items[j+1][1] - items[j+1][0] == d: j += 1
    k = i
    while k + 1 < len(items) and items[k+1][0] == items[k][0] + 2 and items[k+1][1] - items[k+1][0] == d: k += 1
    if k > j:
        lr.append((c, items[k][0], d, True)); i = k + 1
    else:
        lr.append((c, items[j][0], d, False)); i = j + 1
mode = sys.argv[1]
if mode == 'count':
    print(len(ranges), len(lr), len(lower))
elif mode == 'print':
    out = []
    for s, e in ranges: out.append('{0x%X, 0x%X}' % (s, e))
    line = '   '
    for o in out:
        if len(line) + len(o) + 2 > 98: print(line); line = '   '
        line += ' ' + o + ','
    print(line)
elif mode == 'lower':
    out = []
    for lo, hi, d, alt in lr: out.append('{0x%X, 0x%X, %d, %d}' % (lo, hi, d, 2 if alt else 1))
    line = '   '
    for o in out:
        if len(line) + len(o) + 2 > 98: print(line); line = '   '
        line += ' ' + o + ','
    print(line)
