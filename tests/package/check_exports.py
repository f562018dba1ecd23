#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the dynamic symbol table of the shared library.

Usage: check_exports.py LIBTRELM_SO LIBTRELM_A

Fails when the shared library exports anything but the public API: names in
namespace trelm (and trelm::json) outside trelm::detail, and the typeinfo and
vtables of such types; a symbol whose parameters name a trelm::detail type
(e.g. a private constructor) is internal too. Fails too when a function or variable that the archive
(the same objects) defines in the public namespaces is not exported: its
declaration lacks TRELM_API, so a program linked against the shared library
could not call it. Prints the exported symbols with --list.
"""
import subprocess
import sys

RUNTIME_PREFIXES = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ")


def symbols(args):
    run = subprocess.run(["nm", "--defined-only", "-C", *args], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"check_exports: nm {' '.join(args)} failed: {run.stderr.strip()}")
    out = run.stdout
    result = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and len(parts[1]) == 1:
            result.append((parts[1], parts[2]))
    return result


def scope(name):
    """The qualified name without parameters, e.g. trelm::Client::Query."""
    for prefix in RUNTIME_PREFIXES:
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    depth = 0
    for i, c in enumerate(name):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0 and i > 0:
            return name[:i]
    return name


def public(name):
    """In a public namespace, and naming no internal type in its parameters
    either (such a symbol is callable by no one outside the library)."""
    s = scope(name)
    return (s.startswith("trelm::") and "(anonymous namespace)" not in s
            and "trelm::detail::" not in name and not s.startswith("trelm::detail"))


def main():
    listing = "--list" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--list"]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    shared, archive = args
    exported = symbols(["-D", shared])
    exported_names = {name for _, name in exported}
    if listing:
        for kind, name in sorted(exported, key=lambda s: s[1]):
            print(kind, name)

    leaked = sorted({name for _, name in exported if not public(name)})
    # Strong definitions only: inline functions and template instances (weak)
    # are compiled into every program that uses them.
    defined = {name for kind, name in symbols([archive]) if kind in "TDBRG" and public(name)}
    unexported = sorted(defined - exported_names)

    print(f"{len(exported)} exported symbols, {len(defined)} public definitions in the archive")
    for name in leaked:
        print(f"exported but not public: {name}")
    for name in unexported:
        print(f"public but not exported (TRELM_API missing?): {name}")
    if not exported:
        print("no exported symbols at all")
        return 1
    return 1 if leaked or unexported else 0


if __name__ == "__main__":
    sys.exit(main())
