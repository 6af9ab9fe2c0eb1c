#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a layer above its own.

The layers, lowest first, are the folders of src/; a file may include
headers of its own layer and of the layers below it. Usage:
  check-layers.py SRC_DIR [STAMP_FILE]
The stamp file is written (empty) when every include is allowed, so that a
build runs the check again only after a source file changed.
"""

import pathlib
import re
import sys

LAYERS = ["platform", "catalog", "analysis", "indexer", "search", "http", "agent"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path, src):
    try:
        first = path.resolve().relative_to(src).parts[0]
    except ValueError:
        return None
    return first if first in LAYERS else None


def main():
    src = pathlib.Path(sys.argv[1]).resolve()
    faults = []
    unknown = sorted(p.name for p in src.iterdir() if p.is_dir() and p.name not in LAYERS)
    if unknown:
        faults.append(f"{src}: folders outside the layer list: {', '.join(unknown)}")
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp") or not file.is_file():
            continue
        own = layer_of(file, src)
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            # Quoted includes are looked up beside the file first, then below src/.
            beside = file.parent / name
            target = beside if beside.exists() else src / name
            layer = layer_of(target, src)
            if layer is None:
                continue
            if LAYERS.index(layer) > LAYERS.index(own):
                faults.append(f"{file.relative_to(src.parent)}:{number}: {own} includes {name} of the higher layer {layer}")
    if faults:
        print("Layers, lowest first: " + " < ".join(LAYERS), file=sys.stderr)
        for fault in faults:
            print(fault, file=sys.stderr)
        return 1
    if len(sys.argv) > 2:
        pathlib.Path(sys.argv[2]).write_text("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
