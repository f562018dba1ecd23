#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that a manual page names every option that a program's --help lists.

Usage: check_manpage.py PROGRAM PAGE

Runs PROGRAM --help, collects every option it names (--long and -s forms),
and fails on each one the page (roff source) does not name, so that the page
cannot silently fall behind the program. Also fails when the page has no
NAME, SYNOPSIS or OPTIONS section.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--[a-zA-Z0-9][a-zA-Z0-9-]*|-[a-zA-Z](?![\w-]))")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, page = sys.argv[1:]
    run = subprocess.run([program, "--help"], capture_output=True, text=True)
    if run.returncode != 0:
        print(f"check_manpage: {program} --help exited with {run.returncode}", file=sys.stderr)
        return 1
    wanted = sorted(set(OPTION.findall(run.stdout)))
    with open(page, encoding="utf-8") as f:
        roff = f.read()
    # roff writes a minus sign as \- and may set a word in a font: \fB...\fR.
    text = re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-")
    named = set(OPTION.findall(text))
    failed = 0
    for section in ("NAME", "SYNOPSIS", "OPTIONS"):
        if not re.search(rf"^\.SH {section}\b", roff, re.MULTILINE):
            print(f"check_manpage: {page}: no {section} section")
            failed = 1
    for option in wanted:
        if option not in named:
            print(f"check_manpage: {page} does not name {option}, which --help lists")
            failed = 1
    print(f"{len(wanted)} options in --help: {' '.join(wanted)}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
