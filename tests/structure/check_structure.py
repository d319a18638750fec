#!/usr/bin/env python3
"""Holds the sources of src/ to the layering of docs/architecture.md ("Layers").

The layer order and the feature-to-feature uses are read from that section of the document, the
diagram (lowest layer last) and the table of the includes one feature may make of another, so
that the document is the one place they are written. Refused:
  - an include of a higher layer, or of another feature beyond the table (and a use the table
    names that no source makes any more, which would leave the document stale);
  - a folder of src/ that the diagram does not place;
  - a header outside src/commands/ that includes commands/table.h (the command table is for the
    sources that register commands; a header takes commands/table_fwd.h);
  - an #if on the operating system above src/platform other than in shell/main.cpp (the OS is
    chosen by which source is built, in one factory per subsystem).
Prints one line per fault and a summary; exits 1 when there is any fault.
"""

import argparse
import os
import re
import sys

OS_MACROS = re.compile(r"\b(_WIN32|_WIN64|WIN32|_WINDOWS|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|"
                       r"__linux__|__linux|linux|__gnu_linux__|__unix__|__unix|unix|__APPLE__|__MACH__)\b")
CONDITION = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b(.*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc", ".in")
# The one source above the platform layer that chooses by OS: the desktop the program makes.
OS_CHOICE_ALLOWED = {"shell/main.cpp"}


def read_layers(doc_text):
    """The layers lowest first, each a list of the src/ folders in it, and the allowed uses."""
    section = doc_text.split("\n## Layers", 1)[1].split("\n## ", 1)[0]
    diagram = section.split("```", 2)[1]
    rows = []
    for line in diagram.splitlines():
        row = re.match(r"^ src/(\S+)\s+(.*)$", line)
        if row:
            rows.append([row.group(1), row.group(2)])
        elif rows and rows[-1][0] == "<feature>" and line.strip() and not line.lstrip().startswith("-"):
            rows[-1][1] += " " + line.strip()
    layers = []
    for name, text in reversed(rows):
        layers.append(text.split() if name == "<feature>" else [name])
    uses = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        feature = re.findall(r"`([^`]+)`", cells[0])[0]
        uses.setdefault(feature, set()).update(re.findall(r"`([^`]+)`", cells[1]))
    return layers, uses


def logical_lines(text):
    """(line number, text) of each line, with backslash continuations joined and // comments cut."""
    number = 0
    pending = None
    start = 0
    for number, line in enumerate(text.splitlines(), 1):
        if pending is None:
            start, pending = number, line
        else:
            pending += " " + line
        if pending.endswith("\\"):
            pending = pending[:-1]
            continue
        yield start, pending.split("//", 1)[0]
        pending = None
    if pending is not None:
        yield start, pending


def check(src, doc_path, doc):
    with open(doc_path, encoding="utf-8") as f:
        layers, uses = read_layers(f.read())
    rank = {}
    features = set()
    for i, folders in enumerate(layers):
        for folder in folders:
            rank[folder] = i
        if len(folders) > 1:
            features.update(folders)
    platform_rank = rank["platform"]
    faults = []
    seen_uses = set()
    for folder in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, folder)) and folder not in rank:
            faults.append(f"src/{folder}/: a folder the layer diagram of {doc} does not place")
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            top = rel.split("/", 1)[0]
            if top not in rank:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, line in logical_lines(text):
                where = f"src/{rel}:{number}"
                condition = CONDITION.match(line)
                if condition and OS_MACROS.search(condition.group(2)) and rank[top] > platform_rank \
                        and rel not in OS_CHOICE_ALLOWED:
                    test = " ".join(condition.group(2).split())
                    faults.append(f"{where}: chooses by OS (#{condition.group(1)} {test}) above src/platform; "
                                  "pick the source per OS in the subsystem's factory instead")
                include = INCLUDE.match(line)
                if not include:
                    continue
                target = include.group(1) or include.group(2)
                beside = os.path.normpath(os.path.join(root, target))
                if include.group(1) and (target.startswith(".") or os.path.exists(beside)):
                    target = os.path.relpath(beside, src).replace(os.sep, "/")
                to = target.split("/", 1)[0]
                if "/" not in target or to not in rank or to == top:
                    continue
                if target == "commands/table.h" and name.endswith((".h", ".hpp")):
                    faults.append(f"{where}: a header includes commands/table.h; include commands/table_fwd.h "
                                  "and the table in the source that registers")
                if rank[to] > rank[top]:
                    faults.append(f"{where}: {top} includes {target}, of the higher layer {to}")
                elif top in features and to in features:
                    if target in uses.get(top, ()):
                        seen_uses.add((top, target))
                    else:
                        faults.append(f"{where}: the feature {top} includes {target} of the feature {to}, "
                                      f"a use the table of {doc} does not name")
    for feature, targets in sorted(uses.items()):
        for target in sorted(targets):
            if (feature, target) not in seen_uses:
                faults.append(f"{doc}: the table names {feature} -> {target}, which no source of {feature} includes")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", default=os.path.join(repo, "src"))
    parser.add_argument("--doc", default=os.path.join(repo, "docs", "architecture.md"))
    args = parser.parse_args()
    doc = os.path.relpath(args.doc, repo) if os.path.abspath(args.doc).startswith(repo + os.sep) else args.doc
    faults = check(args.src, args.doc, doc)
    for fault in faults:
        print(fault)
    files = len({f.split(":", 1)[0] for f in faults})
    print(f"{len(faults)} faults in {files} files")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
