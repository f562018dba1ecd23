#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns the C++ examples of the documentation into sources that must compile.

Usage: extract_snippets.py OUTDIR FILE...

Examples are the ```cpp blocks of a Markdown file and the @code ... @endcode
blocks of the /// comments of a header. For each FILE, OUTDIR/<name>.cpp holds
its examples, each in a namespace of its own (e.g.
trelm_snippets::README_md::snippet_2):
  - an example with a main() is a whole program: its #include lines move to
    the top, main becomes a function of that namespace;
  - any other example is a fragment: the body of a function in which the
    names of `Given` below (signer, client, ctx, assertion, result) exist and
    <chrono>, <cstdio>, <memory>, <string> and <thread> are included, so that
    a fragment can show one call without repeating the setup.
Nothing runs them: compiling and linking against the public library is the test.
"""
import os
import re
import sys

PREAMBLE = """\
// Generated from {source} by extract_snippets.py; do not edit.
#include <trelm/trelm.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
{includes}
namespace trelm_snippets {{
// What a fragment may use without declaring it.
struct Given {{
  std::shared_ptr<const trelm::Signer> signer;
  std::shared_ptr<const trelm::Client> client;
  trelm::Context ctx = trelm::Context::Background();
  trelm::Assertion assertion;
  trelm::Result<std::shared_ptr<trelm::QueryResult>> result;
}};
}}  // namespace trelm_snippets
"""

FRAGMENT = """
namespace trelm_snippets::{name} {{
// {where}
[[maybe_unused]] int Run(Given& given) {{
  [[maybe_unused]] auto& signer = given.signer;
  [[maybe_unused]] auto& client = given.client;
  [[maybe_unused]] auto& ctx = given.ctx;
  [[maybe_unused]] auto& assertion = given.assertion;
  [[maybe_unused]] auto& result = given.result;
  {{
#line {line} "{source}"
{code}
  }}
  return 0;
}}
}}  // namespace trelm_snippets::{name}
"""

PROGRAM = """
namespace trelm_snippets::{name} {{
// {where}
#line {line} "{source}"
{code}
}}  // namespace trelm_snippets::{name}
"""

MAIN = re.compile(r"\bint\s+main\s*\(")


def markdown_snippets(text):
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```cpp":
            start = i + 1
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                i += 1
            yield start + 1, lines[start:i]
        i += 1


def header_snippets(text):
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if re.match(r"\s*///\s*@code\b", lines[i]):
            start = i + 1
            body = []
            i += 1
            while i < len(lines) and not re.match(r"\s*///\s*@endcode\b", lines[i]):
                body.append(re.sub(r"^\s*/// ?", "", lines[i]))
                i += 1
            yield start + 1, body
        i += 1


def generate(path, out_dir):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    base = os.path.basename(path)
    found = markdown_snippets(text) if path.endswith(".md") else header_snippets(text)
    includes, parts = [], []
    for n, (line, body) in enumerate(found):
        code = []
        for l in body:
            if l.lstrip().startswith("#include"):
                includes.append(l.strip())
                code.append("")  # keeps the #line numbering right
            else:
                code.append(l)
        code = "\n".join(code)
        name = f"{re.sub(r'[^A-Za-z0-9]', '_', base)}::snippet_{n + 1}"
        where = f"{base}, the example at line {line}"
        if MAIN.search(code):
            code = MAIN.sub("int main_(", code)
            parts.append(PROGRAM.format(name=name, where=where, line=line, source=path, code=code))
        else:
            parts.append(FRAGMENT.format(name=name, where=where, line=line, source=path, code=code))
    unique = list(dict.fromkeys(includes))
    out = PREAMBLE.format(source=base, includes="\n".join(unique)) + "".join(parts)
    stem = os.path.splitext(base)[0]
    target = os.path.join(out_dir, f"{stem}_snippets.cpp")
    # Rewrite only on change, so that an unchanged file is not rebuilt.
    if os.path.exists(target):
        with open(target, encoding="utf-8") as f:
            if f.read() == out:
                return
    with open(target, "w", encoding="utf-8") as f:
        f.write(out)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for path in sys.argv[2:]:
        generate(path, out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
