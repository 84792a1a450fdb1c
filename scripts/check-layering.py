#!/usr/bin/env python3
"""Checks that every target includes only what it links, and that no file
includes itself through others.

  check-layering.py SOURCE_ROOT LAYERING_TSV

LAYERING_TSV is written by the top-level CMakeLists.txt, one target a line:
name, type, folder, sources, linked libraries, exported libraries (lists
separated by ';'). Every quoted include is a path from the source root.

A header belongs to the target that lists it among its sources, else to the
target that compiles the .cpp of the same name, else to the one library in
its folder. A file may include a header of its own target or of a library
the target links, directly or through the libraries those export. Headers
are checked as files of the target they belong to. A library exports (links
PUBLIC) only the libraries that its own headers include; the others it links
PRIVATE. The include graph over all C++ files of the project's folders must
have no cycle, and neither may the graph of modules (x.h and x.cpp as one).
The server's fleet core (server/core/) knows no sockets and no event loop:
none of its files includes Asio or a socket header, directly or through a
header of the project.

The files are listed from the source tree itself, so that the check runs the
same in an exported tree (a release tarball, a source package) as in a git
checkout."""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# The folders that hold the project's C++ sources and headers.
SOURCE_FOLDERS = ('bench', 'cli', 'fuzz', 'pkg', 'server', 'tests', 'utils')


def read_targets(root, path):
    targets = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            if not line:
                continue
            name, kind, folder, srcs, links, iface = line.split('\t')
            files = []
            for s in filter(None, srcs.split(';')):
                full = s if os.path.isabs(s) else os.path.join(root, folder, s)
                files.append(os.path.relpath(os.path.normpath(full), root))
            targets[name] = {
                'kind': kind,
                'folder': folder,
                'files': files,
                'links': [l for l in links.split(';') if l],
                'iface': [l for l in iface.split(';') if l],
            }
    return targets


def includes(root, rel, cache={}):
    if rel not in cache:
        with open(os.path.join(root, rel), errors='replace') as f:
            cache[rel] = INCLUDE.findall(f.read())
    return cache[rel]


def owner_of(header, targets, errors):
    listed = [n for n, t in targets.items() if header in t['files']]
    if not listed:
        cpp = os.path.splitext(header)[0] + '.cpp'
        listed = [n for n, t in targets.items() if cpp in t['files']]
    if not listed:
        folder = os.path.dirname(header)
        listed = [n for n, t in targets.items()
                  if t['folder'] == folder and t['kind'] == 'STATIC_LIBRARY']
    if len(listed) != 1:
        errors.append(f'{header}: belongs to {len(listed)} targets ({", ".join(listed) or "none"}); '
                      'list it among the sources of the one it belongs to')
        return None
    return listed[0]


def reachable(name, targets):
    """The target itself, what it links, and what those export, transitively."""
    seen = {name}
    todo = list(targets[name]['links'])
    while todo:
        n = todo.pop()
        if n in seen or n not in targets:
            continue
        seen.add(n)
        todo.extend(targets[n]['iface'])
    return seen


def check_layering(root, targets):
    errors = []
    owners = {}
    todo = [(name, src) for name, t in targets.items() for src in t['files']]
    seen = set(todo)
    while todo:
        name, src = todo.pop()
        if not src.endswith(('.cpp', '.h')):
            continue
        allowed = reachable(name, targets)
        for inc in includes(root, src):
            if not os.path.exists(os.path.join(root, inc)):
                continue  # a system or generated header; the compiler judges it
            if inc not in owners:
                owners[inc] = owner_of(inc, targets, errors)
            owner = owners[inc]
            if owner is None:
                continue
            if owner not in allowed:
                errors.append(f'{src} ({name}) includes {inc} of {owner}, which {name} does not link')
            # A header is checked as a file of the target it belongs to.
            if (owner, inc) not in seen:
                seen.add((owner, inc))
                todo.append((owner, inc))
    return sorted(set(errors))


def check_exports(root, targets):
    """Every library of the project that a library exports is the owner of a
    header that one of its own headers includes."""
    errors = []
    owners = {}

    def owner(header):
        if header not in owners:
            owners[header] = owner_of(header, targets, errors)
        return owners[header]

    # Every header reached from the targets' files, and what its own
    # includes need from other libraries, by the library it belongs to.
    needed = {}
    todo = [src for t in targets.values() for src in t['files']]
    seen = set(todo)
    while todo:
        src = todo.pop()
        incs = [i for i in includes(root, src) if os.path.exists(os.path.join(root, i))]
        if src.endswith('.h') and owner(src) is not None:
            needed.setdefault(owner(src), set()).update(
                o for o in map(owner, incs) if o not in (None, owner(src)))
        for inc in incs:
            if inc not in seen:
                seen.add(inc)
                todo.append(inc)
    for name, t in targets.items():
        if t['kind'] != 'STATIC_LIBRARY':
            continue
        for dep in t['iface']:
            if dep in targets and dep not in needed.get(name, ()):
                errors.append(f'{name} exports {dep}, which none of its headers includes: '
                              'link it PRIVATE')
    return errors


def source_files(root):
    """Every .cpp and .h file under the source folders, as paths from `root`."""
    files = []
    for folder in SOURCE_FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            files.extend(os.path.relpath(os.path.join(dirpath, f), root)
                         for f in sorted(filenames) if f.endswith(('.cpp', '.h')))
    return files


def find_cycles(graph, what):
    errors = []
    state = {}  # 1: on the current path, 2: done

    def visit(f, path):
        state[f] = 1
        path.append(f)
        for g in graph.get(f, []):
            if state.get(g) == 1:
                errors.append(what + ' cycle: ' + ' -> '.join(path[path.index(g):] + [g]))
            elif g not in state:
                visit(g, path)
        path.pop()
        state[f] = 2

    for f in sorted(graph):
        if f not in state:
            visit(f, [])
    return errors


def check_cycles(root):
    """No file includes itself through others, and no module (x.h with x.cpp)
    needs, through the includes of its two files, a module that needs it."""
    files = source_files(root)
    graph = {f: [i for i in includes(root, f) if os.path.exists(os.path.join(root, i))] for f in files}
    modules = {}
    for f, incs in graph.items():
        module = os.path.splitext(f)[0]
        modules.setdefault(module, set()).update(
            os.path.splitext(i)[0] for i in incs if os.path.splitext(i)[0] != module)
    modules = {m: sorted(deps) for m, deps in modules.items()}
    return find_cycles(graph, 'include') + find_cycles(modules, 'module')


# Folders whose files must not reach these system headers, and why.
FORBIDDEN = {
    'server/core/': (re.compile(r'^\s*#\s*include\s+<(asio[./][^>]*|sys/socket\.h|netinet/[^>]*)>',
                                re.MULTILINE),
                     'the fleet core knows no sockets and no event loop'),
}


def check_forbidden(root):
    errors = []
    for folder, (pattern, why) in FORBIDDEN.items():
        for f in source_files(root):
            if not f.startswith(folder):
                continue
            # The file and every project header it reaches.
            seen, todo = {f}, [f]
            while todo:
                g = todo.pop()
                with open(os.path.join(root, g), errors='replace') as fh:
                    for m in pattern.finditer(fh.read()):
                        via = '' if g == f else f' (through {g})'
                        errors.append(f'{f} includes <{m.group(1)}>{via}: {why}')
                for i in includes(root, g):
                    if i not in seen and os.path.exists(os.path.join(root, i)):
                        seen.add(i)
                        todo.append(i)
    return errors


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, tsv = sys.argv[1], sys.argv[2]
    targets = read_targets(root, tsv)
    errors = (check_layering(root, targets) + check_exports(root, targets) + check_cycles(root) +
              check_forbidden(root))
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        sys.exit(1)
    print(f'{len(targets)} targets: every include is linked, only what headers need is '
          'exported, no include or module cycle, no socket in the fleet core')


if __name__ == '__main__':
    main()
