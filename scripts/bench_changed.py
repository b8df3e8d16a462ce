#!/usr/bin/env python3
"""Prints the benchmark programs whose times a change can move, one a line,
from the map that the bench build writes (bench_inputs.txt) and the paths
that changed (relative to the source folder, one an argument). Each reason
goes to standard error as "== <benchmark>: <changed path> changed" (the
first changed path that reaches it).

    bench_changed.py BENCH_INPUTS SOURCE_ROOT PATH...

A changed path moves a benchmark when it is one of the benchmark's own
sources or its fragment, or a file beside them that they name (a header a
source includes, a message catalogue the fragment generates);
when the component folder that holds it (the nearest folder with a
CMakeLists.txt), or its own folder, is one the benchmark links; and always
when it is one of the build's own files (the top CMakeLists.txt, cmake/,
bench/CMakeLists.txt), which set how everything is compiled. Test code
(a test/ folder, tests/) and files of no linked folder move nothing.
"""
import os
import re
import sys

BUILD_WIDE = re.compile(r"^(CMakeLists\.txt|cmake/(?!test/).*|bench/CMakeLists\.txt)$")
TEST_CODE = re.compile(r"(^|/)(test|tests)/")
LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
FRAGMENT_NAME = re.compile(r"\$\{CMAKE_CURRENT_LIST_DIR\}/([\w.-]+)")


def read_inputs(path):
    files, folders = {}, {}
    with open(path) as f:
        for line in f:
            bench, _, item = line.rstrip("\n").partition(" ")
            if not item:
                continue
            files.setdefault(bench, set())
            folders.setdefault(bench, set())
            if item.endswith("/"):
                folders[bench].add(item.rstrip("/"))
            else:
                files[bench].add(item)
    return files, folders


def named_files(root, own):
    """Files beside a benchmark's own that they name: headers its sources
    include, inputs its fragment names (a message catalogue it generates)."""
    found = set()
    for path in own:
        try:
            with open(os.path.join(root, path)) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".cmake"):
            # Sources a fragment names are its benchmarks' own, each its own.
            names = [n for n in FRAGMENT_NAME.findall(text) if not n.endswith(".cpp")]
        else:
            names = LOCAL_INCLUDE.findall(text)
        for name in names:
            candidate = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if os.path.isfile(os.path.join(root, candidate)):
                found.add(candidate)
    return found


def component_folder(root, path):
    """The nearest folder above `path` that holds a CMakeLists.txt."""
    folder = os.path.dirname(path)
    while folder:
        if os.path.exists(os.path.join(root, folder, "CMakeLists.txt")):
            return folder
        folder = os.path.dirname(folder)
    return ""


def main():
    inputs, root, changed = sys.argv[1], sys.argv[2], sys.argv[3:]
    files, folders = read_inputs(inputs)
    for bench in files:
        files[bench] |= named_files(root, files[bench])
    chosen = {}
    for path in changed:
        if BUILD_WIDE.match(path):
            for bench in files:
                chosen.setdefault(bench, path)
            continue
        if TEST_CODE.search(path):
            continue
        owner = component_folder(root, path)
        for bench in files:
            if path in files[bench] or (owner and owner in folders[bench]) or os.path.dirname(path) in folders[bench]:
                chosen.setdefault(bench, path)
    for bench in sorted(chosen):
        print(bench)
        print("== %s: %s changed" % (bench, chosen[bench]), file=sys.stderr)


if __name__ == "__main__":
    main()
