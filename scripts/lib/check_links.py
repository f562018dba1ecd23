#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the internal links of a generated HTML tree.

Usage: check_links.py HTML_DIR

Every href and src that points into the tree (no scheme, no leading //) must
name a file that exists, and a #fragment must name an id or a name in it.
Prints each broken link with the page it is on; exits 1 if there is one.
"""
import html.parser
import os
import sys
import urllib.parse


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.anchors = set()
        self.links = []

    def handle_starttag(self, tag, attrs):
        for key, value in attrs:
            if key in ("id", "name") and value:
                self.anchors.add(value)
            elif key in ("href", "src") and value:
                self.links.append(value)


def parse(path, cache):
    if path not in cache:
        page = Page()
        with open(path, encoding="utf-8", errors="replace") as f:
            page.feed(f.read())
        cache[path] = page
    return cache[path]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    cache = {}
    broken = []
    pages = sorted(os.path.join(d, f) for d, _, files in os.walk(root)
                   for f in files if f.endswith(".html"))
    for path in pages:
        for link in parse(path, cache).links:
            url = urllib.parse.urlsplit(link)
            if url.scheme or url.netloc or link.startswith("javascript:"):
                continue
            target = path if not url.path else os.path.normpath(
                os.path.join(os.path.dirname(path), urllib.parse.unquote(url.path)))
            if not os.path.exists(target):
                broken.append((path, link, "no such file"))
            elif url.fragment and target.endswith(".html"):
                if urllib.parse.unquote(url.fragment) not in parse(target, cache).anchors:
                    broken.append((path, link, "no such anchor"))
    for path, link, why in broken:
        print(f"{os.path.relpath(path, root)}: {link}: {why}")
    print(f"{len(pages)} pages, {len(broken)} broken internal links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
