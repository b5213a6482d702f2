#!/usr/bin/python3
"""The part of the library's interface that the Python binding binds, and its check.

It describes nlapi.h as the binding's builder reads it (build_ffi.py): every function with its
prototype, every record with each field's type and offset and the record's size (cffi's layout of
the same declarations the compiled module is built from), every integer constant with its
definition. interface.txt beside this script is that description as the binding was last brought
up to date with: when the header changes (a function added, a field moved), the description no
longer matches and the check fails until the binding binds the change and interface.txt is
written again. It also fails when a public function is neither called by the package nor listed
below as left to C callers, with the reason.

  interface.py --check [-I DIR...] [--exports FILE]   compare with interface.txt (exit 1 if not equal)
  interface.py --write [-I DIR...]                    write interface.txt
  interface.py [-I DIR...]                            print the description
"""
import argparse
import difflib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build_ffi  # noqa: E402

STORED = os.path.join(HERE, "interface.txt")
PACKAGE = os.path.join(HERE, "nlapi")
REPO = os.path.dirname(HERE)
DEFAULT_INCLUDES = [os.path.join(REPO, "common", "src", "nlapi"), os.path.join(REPO, "common", "src", "platform")]

# The public functions no Python caller needs, and why; every other one the package calls.
C_ONLY = {
    "log_add_vars_with_level": "takes a va_list, which Python cannot make: log_add writes the same line",
    "link_check_iface": "an nl_cache_foreach callback into a 17 MiB list: LinkCache.interfaces fills the same "
                        "records from the link cache with fill_link_data",
    "getifaddrs_internal": "a step of nlapi_getifaddrs for C callers that drive its dumps: getifaddrs() gives the list",
    "__netlink_open": "a step of nlapi_getifaddrs (see getifaddrs_internal)",
    "__netlink_request": "a step of nlapi_getifaddrs (see getifaddrs_internal)",
    "__netlink_free_handle": "a step of nlapi_getifaddrs (see getifaddrs_internal)",
    "__netlink_close": "a step of nlapi_getifaddrs (see getifaddrs_internal)",
    "map_newlink": "a step of nlapi_getifaddrs (see getifaddrs_internal)",
}


def describe(include_dirs, cc="cc"):
    """The description: one line per function, record field and constant."""
    from pycparser import c_generator, c_parser

    _, functions, left_out = build_ffi.declarations(include_dirs, cc)
    ffi = build_ffi.header_ffi(include_dirs, cc)
    lines = []
    prototypes = {}
    text, defines = build_ffi.split_defines(build_ffi.preprocess(include_dirs, cc))
    tree = c_parser.CParser().parse(text, "nlapi.h")
    generator = c_generator.CGenerator()
    for node in tree.ext:
        if getattr(node, "name", None) in functions or getattr(node, "name", None) in left_out:
            prototypes[node.name] = " ".join(generator.visit(node).split())
    for name in functions:
        lines.append(f"function {prototypes[name]}")
    for name, why in sorted(left_out.items()):
        lines.append(f"function {prototypes[name]} (not bound: {why})")
    for name, ctype in build_ffi._header.records(ffi):
        lines.append(f"record {name} ({ffi.sizeof(ctype)} bytes, aligned {ffi.alignof(ctype)})")
        for path, depth, _, field in build_ffi._header.fields(ctype):
            lines.append(f"{'  ' * (depth + 1)}{path.rsplit('.', 1)[-1]} {field.type.cname} @{field.offset}")
    for name in build_ffi.integer_constants(defines):
        lines.append(f"constant {name} {defines[name][1]}")
    return lines, functions


def _exported_own(exports):
    """The library's own functions of the stored export list (before libnetlink's)."""
    names = []
    with open(exports) as f:
        for line in f:
            if line.startswith("# iproute2"):
                break
            line = line.strip()
            if line and not line.startswith("#"):
                names.append(line)
    return names


def uncovered(functions, exports=None):
    """Public functions the package neither calls nor lists in C_ONLY."""
    sources = ""
    for name in sorted(os.listdir(PACKAGE)):
        if name.endswith(".py"):
            with open(os.path.join(PACKAGE, name)) as f:
                sources += f.read()
    names = list(functions) + ([n for n in _exported_own(exports) if n not in functions] if exports else [])
    called = {n for n in names if re.search(rf"\blib\.{re.escape(n)}\b|addressof\(lib, \"{re.escape(n)}\"\)", sources)}
    return [n for n in names if n not in called and n not in C_ONLY]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-I", dest="include_dirs", action="append", help="where nlapi.h and its headers are")
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"))
    parser.add_argument("--exports", help="the library's stored export list (tests/abi/exports.txt)")
    parser.add_argument("--stored", default=STORED, help="the stored description (default: interface.txt)")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--check", action="store_true")
    group.add_argument("--write", action="store_true")
    args = parser.parse_args()
    lines, functions = describe(args.include_dirs or DEFAULT_INCLUDES, args.cc)
    text = "".join(line + "\n" for line in lines)
    if args.write:
        with open(args.stored, "w") as f:
            f.write(text)
        return 0
    if not args.check:
        sys.stdout.write(text)
        return 0
    status = 0
    with open(args.stored) as f:
        stored = f.read()
    if stored != text:
        sys.stdout.writelines(difflib.unified_diff(stored.splitlines(True), text.splitlines(True),
                                                   "interface.txt (what the binding binds)", "nlapi.h (the build's)"))
        print("nlapi.h differs from what the Python binding binds: bind the change in python/nlapi/, then "
              "python/interface.py --write", file=sys.stderr)
        status = 1
    missing = uncovered(functions, args.exports)
    if missing:
        print("public functions the Python binding neither calls nor leaves to C with a reason (interface.py's "
              f"C_ONLY): {', '.join(missing)}", file=sys.stderr)
        status = 1
    if status == 0:
        print(f"the binding binds nlapi.h as it is: {len(functions)} functions, "
              f"{sum(1 for l in lines if l.startswith('record '))} records")
    return status


if __name__ == "__main__":
    sys.exit(main())
