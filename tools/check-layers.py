#!/usr/bin/env python3
"""Refuses an #include in src/ or client/ that reaches a layer tools/layers.txt
does not allow: the include graph must stay the architecture CMake links."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent


def read_layers(path):
    allowed = {}
    for line in path.read_text().splitlines():
        m = re.match(r"^([a-z]+):(.*)$", line)
        if m:
            allowed[m.group(1)] = set(m.group(2).split())
    return allowed


def layer_of(path):
    rel = path.relative_to(root).parts
    if rel[0] == "client":
        return "client"
    return rel[1] if rel[0] == "src" and len(rel) > 2 else None


def violations(allowed):
    found = []
    for folder in ("src", "client"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c", ".rc"):
                continue
            layer = layer_of(path)
            if layer is None:
                found.append(f"{path.relative_to(root)}: not inside a layer folder")
                continue
            if layer not in allowed:
                found.append(f"{path.relative_to(root)}: layer '{layer}' is not in tools/layers.txt")
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = re.match(r'\s*#\s*include\s*"([a-z_]+)/', line)
                if not m or m.group(1) not in allowed:
                    continue
                target = m.group(1)
                if target != layer and target not in allowed[layer]:
                    found.append(f"{path.relative_to(root)}:{number}: {layer} -> {target} is not an allowed edge")
    return found


def main():
    allowed = read_layers(root / "tools" / "layers.txt")
    found = violations(allowed)
    for line in found:
        print(line)
    if found:
        print(f"check-layers: FAILED: {len(found)} include(s) break the layers of tools/layers.txt")
        return 1
    print(f"check-layers: {len(allowed)} layers, no upward or sideways include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
