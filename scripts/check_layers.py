#!/usr/bin/env python3
"""Fails when a lower layer includes a higher one.

Every include of our own code is a path from the source root ("util/json.hpp"),
so the first folders of the path name the layer it comes from. Each folder below
may include only the layers listed for it; tests may include anything.

usage: check_layers.py [source-root]
"""
import pathlib
import re
import sys

# Longest prefix wins, so zorv/bridge/ is judged by its own row, not zorv/'s.
ALLOWED = {
    "util/": ["util/"],
    "framework/": ["util/", "framework/"],
    "context/": ["util/", "framework/", "context/"],
    "src/": ["util/", "framework/", "context/", "src/"],
    # The program's entry alone chooses the runtime the app runs on.
    "src/main/main.cpp": ["util/", "framework/", "context/", "src/", "zorv/runtime/", "linux_system/"],
    # The bridge is the only door to the platform: it stands on nothing of ours.
    "zorv/bridge/": ["zorv/bridge/"],
    # The shell sees the platform through its bridge only, never the stand-in.
    "zorv/": ["util/", "zorv/"],
    # The stand-in implements the bridge's declarations.
    "macsim/": ["util/", "zorv/bridge/", "macsim/"],
    # The framework's runtime over the shell sees both, never the stand-in.
    "zorv/runtime/": ["util/", "framework/", "zorv/"],
    # The user and the system of this machine drive the stand-in for automation.
    "linux_system/": ["util/", "framework/", "zorv/", "macsim/", "linux_system/"],
}
OWN_ROOTS = ("util/", "framework/", "context/", "src/", "zorv/", "macsim/", "linux_system/", "shell/", "tests/")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SUFFIXES = {".hpp", ".cpp", ".h", ".c", ".in", ".ipp"}


def layer_of(path: str):
    best = None
    for prefix in ALLOWED:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def check(root: pathlib.Path):
    faults = []
    for file in sorted(root.rglob("*")):
        if not file.is_file() or file.suffix not in SUFFIXES:
            continue
        rel = file.relative_to(root).as_posix()
        layer = layer_of(rel)
        if layer is None:
            continue
        text = file.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if not target.startswith(OWN_ROOTS):
                continue  # a sibling file or a generated one named without a root
            if not any(target.startswith(ok) for ok in ALLOWED[layer]):
                line = text.count("\n", 0, match.start()) + 1
                faults.append(f"{rel}:{line}: {layer} may not include {target}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    faults = check(root.resolve())
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point upwards across the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
