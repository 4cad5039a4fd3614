#!/usr/bin/python3
"""The arrows between the project's parts, checked over the tree and the link graph.

    platform/        may use nothing under tools/
    tools/lib        (kivtools) may use the libraries, never a program
    tools/PROGRAM/   may use tools/lib and the libraries, never a sibling program

"Use" is a quoted #include that names a header of another part, a source or header path
into another part in a CMakeLists.txt, or a link to a target defined in another part
(the link graph the build writes: cmake/KivLayout.cmake). Prints one line per crossing
and exits 1 when there is any.

usage: check_layout.py SOURCE_DIR [LINK_GRAPH]
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def part_of(rel):
    """The part a path (relative to the top) belongs to, or None for the rest of the tree."""
    pieces = rel.split("/")
    if pieces[0] == "platform":
        return "platform"
    if pieces[0] == "tools" and len(pieces) > 1 and pieces[1] != "":
        return "tools/" + pieces[1]
    return None


def may_use(user, used):
    """Whether part `user` may depend on part `used`."""
    if used is None or user is None or user == used:
        return True
    if user == "platform":
        return not used.startswith("tools/")
    if user == "tools/lib":
        return not used.startswith("tools/")
    if user.startswith("tools/"):
        return used == "tools/lib" or not used.startswith("tools/")
    return True


def walk(top):
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for name in files:
            yield os.path.join(root, name)


def header_owners(top):
    """Each header's include names -> the parts that hold it. A header is named by its path
    below an include/ folder, or by its own file name."""
    owners = {}
    for tree in ("platform", "tools"):
        for path in walk(os.path.join(top, tree)):
            if not path.endswith((".h", ".hpp")):
                continue
            rel = os.path.relpath(path, top)
            part = part_of(rel)
            names = {os.path.basename(rel)}
            if "/include/" in rel:
                names.add(rel.split("/include/", 1)[1])
            for name in names:
                owners.setdefault(name, set()).add(part)
    return owners


def include_crossings(top, owners):
    found = []
    for tree in ("platform", "tools"):
        for path in walk(os.path.join(top, tree)):
            if not path.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(path, top)
            user = part_of(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name in INCLUDE.findall(text):
                # A header beside the file, or below it, is the part's own.
                if os.path.exists(os.path.join(os.path.dirname(path), name)):
                    near = part_of(os.path.relpath(os.path.normpath(os.path.join(os.path.dirname(path), name)), top))
                    if not may_use(user, near):
                        found.append(f"{rel}: includes \"{name}\" of {near}")
                    continue
                for used in sorted(p for p in owners.get(name, ()) if p is not None):
                    if not may_use(user, used):
                        found.append(f"{rel}: includes \"{name}\" of {used}")
    return found


def cmake_crossings(top):
    """Paths into another part named in a part's CMakeLists.txt."""
    found = []
    path_word = re.compile(r'[\w${}./-]*(?:platform|tools)/[\w./-]*')
    for tree in ("platform", "tools"):
        for path in walk(os.path.join(top, tree)):
            if os.path.basename(path) != "CMakeLists.txt":
                continue
            rel = os.path.relpath(path, top)
            user = part_of(rel)
            here = os.path.dirname(path)
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            for number, line in enumerate(lines, 1):
                code = line.split("#", 1)[0]
                for word in re.findall(r'(?:\.\./|\$\{(?:PROJECT|CMAKE)_SOURCE_DIR\}/)[\w./-]+', code):
                    target = word.replace("${PROJECT_SOURCE_DIR}/", "").replace("${CMAKE_SOURCE_DIR}/", "")
                    if target.startswith("../"):
                        target = os.path.relpath(os.path.normpath(os.path.join(here, target)), top)
                    used = part_of(target)
                    if not may_use(user, used):
                        found.append(f"{rel}:{number}: names {target} of {used}")
    return found


def link_crossings(graph_path):
    found = []
    home = {}
    links = {}
    with open(graph_path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3:
                continue
            name, source_dir, deps = fields
            home[name] = part_of(source_dir)
            links[name] = [d for d in deps.split(";") if d]
    for name, deps in links.items():
        for dep in deps:
            dep = re.sub(r"^\$<LINK_ONLY:(.*)>$", r"\1", dep)
            if dep in home and not may_use(home[name], home[dep]):
                found.append(f"target {name} ({home[name]}) links {dep} of {home[dep]}")
    return found


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    top = argv[1]
    found = include_crossings(top, header_owners(top)) + cmake_crossings(top)
    if len(argv) == 3:
        found += link_crossings(argv[2])
    for line in found:
        print("crossing: " + line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
