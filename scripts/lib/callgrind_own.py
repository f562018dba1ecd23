#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Instructions of trelm's own code per call, from a callgrind profile that
# collected only inside Client::Assert (--toggle-collect): the total, less
# what was spent in libcurl and libsodium (calls into them, inclusive), plus
# the trelm callbacks that libcurl calls back.
import re, sys
path, calls = sys.argv[1], int(sys.argv[2])
libs = ('libcurl', 'libsodium')
names = {'ob': {}, 'fn': {}}
def name(kind, text):
    m = re.match(r'\((\d+)\)(?:\s+(.*))?', text)
    if not m: return text
    if m.group(2) is not None: names[kind][m.group(1)] = m.group(2)
    return names[kind].get(m.group(1), '?')
total = 0; into = 0; back = 0
ob = cob = fn = cfn = ''
ob_of_fn = {}
pending = None
for line in open(path):
    line = line.rstrip('\n')
    if line.startswith('summary:') or line.startswith('totals:'):
        if line.startswith('totals:'): total = int(line.split()[1])
        continue
    if line.startswith('ob='): ob = name('ob', line[3:]); continue
    if line.startswith('fl=') or line.startswith('fi=') or line.startswith('fe='): continue
    if line.startswith('fn='): fn = name('fn', line[3:]); cob = ob; continue
    if line.startswith('cob='): cob = name('ob', line[4:]); continue
    if line.startswith('cfn='): cfn = name('fn', line[4:]); continue
    if line.startswith('cfi=') or line.startswith('cfl='): continue
    if line.startswith('calls='): pending = True; continue
    if pending:
        parts = line.split()
        cost = int(parts[1]) if len(parts) > 1 else 0
        caller_lib = any(l in ob for l in libs)
        callee_lib = any(l in cob for l in libs)
        if not caller_lib and callee_lib: into += cost
        if caller_lib and 'trelm' in cob and not callee_lib: back += cost
        pending = None; cob = ob
        continue
print(f"total {total/calls:.0f}  in libcurl+libsodium {into/calls:.0f}  callbacks {back/calls:.0f}  own {(total-into+back)/calls:.0f} per call")
