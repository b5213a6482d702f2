#!/usr/bin/python3
"""The builder of nlapi._nlapi, the binding's compiled module (cffi in API mode).

Its declarations come from the library's header itself: nlapi.h is run through the C
preprocessor (with build_include/ standing in for the C library's headers) and parsed, and
every record, function and integer constant of nlapi.h and the platform headers it includes
becomes a declaration of the module. The module is then compiled against the real header, so
the compiler and cffi check every record's layout and every call against it.

  build_ffi.py --emit-c OUT.c --version VERSION -I DIR...   the module's C source (CMake)
  build_ffi.py --cdef -I DIR...                             the declarations, for a reader
  build_ffi.py --record-fields OUT.inc -I DIR...            the library's table of its records

setup.py builds the same module through builder().

The module refers to the library's functions weakly (all but nlapi_last_error, which every
libnlapi.so has), so that it loads against any libnlapi.so, an older or another one too: the
package's import (nlapi/_lib.py) then asks the library for its version and its records' layouts
and checks that it has every function, before any other call.

The same reading of the header lists, for the library itself, every record of nlapi.h with each
of its fields (--record-fields): the table of nlapi_record_layout, whose offsets and sizes the
library's compiler measures.
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_INS = os.path.join(HERE, "build_include")
MODULE = "nlapi._nlapi"


def _load_header_walk():
    """nlapi/_header.py, the package's walk over a header's records, loaded by its path (the
    package itself needs the module this script builds)."""
    found = importlib.util.spec_from_file_location("nlapi_header_walk", os.path.join(HERE, "nlapi", "_header.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_header = _load_header_walk()

# Functions of nlapi.h that no Python caller can call through cffi: a va_list cannot be made
# in Python (log_add writes the same line).
UNBINDABLE = {"va_list": "takes a va_list"}

# What the binding declares beyond nlapi.h, from the C library's and libnl's headers (compiled
# against them, so the compiler checks these too): the address list's records, the libnl calls
# that free and walk what the route socket calls return, and mmap's MAP_NORESERVE (which
# Python 3.11's mmap module lacks).
SYSTEM_CDEF = """
struct sockaddr { unsigned short sa_family; ...; };
struct ifaddrs {
    struct ifaddrs *ifa_next;
    char *ifa_name;
    unsigned int ifa_flags;
    struct sockaddr *ifa_addr;
    struct sockaddr *ifa_netmask;
    union { struct sockaddr *ifu_broadaddr; struct sockaddr *ifu_dstaddr; } ifa_ifu;
    void *ifa_data;
};
void nl_close(struct nl_sock *sock);
void nl_socket_free(struct nl_sock *sock);
void nl_cache_put(struct nl_cache *cache);
int nl_cache_nitems(struct nl_cache *cache);
struct nl_object *nl_cache_get_first(struct nl_cache *cache);
struct nl_object *nl_cache_get_next(struct nl_object *object);
void nl_cache_foreach(struct nl_cache *cache, void (*cb)(struct nl_object *, void *), void *arg);
int rtnl_neigh_alloc_cache(struct nl_sock *sock, struct nl_cache **cache);

#define MAP_NORESERVE ...
void *memset(void *s, int c, size_t n);

const char *nlapi_py_built_for(void);
int nlapi_py_function_count(void);
const char *nlapi_py_function_name(int i);
int nlapi_py_function_present(int i);
const char *nlapi_py_library_path(void);
"""
SYSTEM_NAMES = set(re.findall(r"\b(nl_\w+|rtnl_\w+|nlapi_py_\w+|memset)\(", SYSTEM_CDEF))

SOURCE = """
#include <nlapi.h>

#include <dlfcn.h>
#include <ifaddrs.h>
#include <link.h>
#include <netlink/cache.h>
#include <netlink/route/neighbour.h>
#include <netlink/socket.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>

/* Weak: a function the loaded library lacks is null here instead of a refused load. */
%(weak)s

/* What the binding was built for: the library's version and the header's functions. */
static const char *nlapi_py_built_for(void) { return "%(version)s"; }

static const struct {
    const char *name;
    void (*address)(void);
} nlapi_py_functions[] = {
%(functions)s
};

static int nlapi_py_function_count(void) { return (int)(sizeof(nlapi_py_functions) / sizeof(nlapi_py_functions[0])); }
static const char *nlapi_py_function_name(int i) { return nlapi_py_functions[i].name; }
static int nlapi_py_function_present(int i) { return nlapi_py_functions[i].address != NULL; }

/* The file of the libnlapi.so this process runs with (the one the module was linked to by name). */
static const char *nlapi_py_library_path(void)
{
    void *handle = dlopen("libnlapi.so", RTLD_LAZY | RTLD_NOLOAD);
    struct link_map *map = NULL;
    const char *path = NULL;
    if (handle == NULL)
        return NULL;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != NULL)
        path = map->l_name;
    dlclose(handle); /* the module keeps it loaded */
    return path;
}
"""

# The one function every libnlapi.so has, referred to as usual: the module needs the library.
ALWAYS_THERE = "nlapi_last_error"


def preprocess(include_dirs, cc):
    """nlapi.h through the preprocessor, its #defines kept (-dD) and the C library's headers
    replaced by the stand-ins."""
    command = [cc, "-E", "-dD", "-nostdinc", "-I", STAND_INS, "-D__attribute__(x)=", "-D__extension__="]
    command += [f"-I{d}" for d in include_dirs] + ["-x", "c", "-"]
    done = subprocess.run(command, input="#include <nlapi.h>\n", capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"build_ffi.py: the preprocessor cannot read nlapi.h: {done.stderr}")
    return done.stdout


MARKER = re.compile(r'^# (\d+) "([^"]*)"')
DEFINE = re.compile(r"^#define ([A-Za-z_]\w*)(\s+(.*))?$")
CONSTANT = re.compile(r"^[\w\s()|&<>+*~-]+$")


def split_defines(text):
    """(text without #define lines, {name: (file, value)} of the object-like defines)."""
    defines = {}
    lines = []
    current = ""
    for line in text.split("\n"):
        marker = MARKER.match(line)
        if marker:
            current = marker.group(2)
        define = DEFINE.match(line)
        if define:
            defines[define.group(1)] = (current, (define.group(3) or "").strip())
        if line.startswith(("#define", "#undef")):  # function-like ones too
            lines.append("")
            continue
        lines.append(line)
    return "\n".join(lines), defines


def ours(path):
    """Whether a file is the library's header or a platform header it includes."""
    return bool(path) and not os.path.abspath(path).startswith(STAND_INS) and path != "<stdin>" and not path.startswith("<")


def integer_constants(defines):
    """The integer constants of the library's headers, by name (their values come from the
    compiler): object-like defines of an expression of numbers and other such constants."""
    names = {n for n, (path, value) in defines.items() if ours(path) and value and CONSTANT.match(value)}
    while True:
        bad = {n for n in names if any(w not in names for w in re.findall(r"\b[A-Za-z_]\w*", defines[n][1]))}
        if not bad:
            return sorted(names)
        names -= bad


def declarations(include_dirs, cc="cc"):
    """The header's declarations as cffi reads them: (cdef text, [function names],
    {function left out: why})."""
    from pycparser import c_ast, c_generator, c_parser

    text, defines = split_defines(preprocess(include_dirs, cc))
    tree = c_parser.CParser().parse(text, "nlapi.h")
    generator = c_generator.CGenerator()
    cdef = []
    functions = []
    left_out = {}
    defined_by_system = set(re.findall(r"struct (\w+) \{", SYSTEM_CDEF))
    for node in tree.ext:
        path = node.coord.file if node.coord else ""
        if not ours(path):
            continue
        if isinstance(node, c_ast.Decl) and isinstance(node.type, c_ast.FuncDecl):
            # The platform libraries' own functions are theirs, not the binding's.
            if os.path.basename(path) != "nlapi.h":
                continue
            code = generator.visit(node)
            why = next((why for word, why in UNBINDABLE.items() if re.search(rf"\b{word}\b", code)), None)
            if why:
                left_out[node.name] = why
                continue
            functions.append(node.name)
        elif isinstance(node, c_ast.Decl) and isinstance(node.type, c_ast.Struct) and node.type.decls is None:
            if node.type.name in defined_by_system:
                continue  # an opaque name of the header that SYSTEM_CDEF declares whole
            code = generator.visit(node)
        else:
            code = generator.visit(node)
        cdef.append(code + ";")
    for name in integer_constants(defines):
        cdef.append(f"#define {name} ...")
    return "\n".join(cdef) + "\n", functions, left_out


def builder(header_dirs, version, cc="cc", **extension):
    """The cffi builder of nlapi._nlapi from the nlapi.h of header_dirs; extension: set_source's
    keywords (include_dirs, library_dirs, libraries, extra_compile_args, ...)."""
    from cffi import FFI

    cdef, functions, left_out = declarations(header_dirs, cc)
    ffi = FFI()
    ffi.cdef(cdef + SYSTEM_CDEF)
    # Every function of the header, those Python cannot call too: the library must have them all.
    every = functions + sorted(left_out)
    weak = "\n".join(f"#pragma weak {name}" for name in every if name != ALWAYS_THERE)
    table = "\n".join(f'    {{"{name}", (void (*)(void))&{name}}},' for name in every)
    ffi.set_source(MODULE, SOURCE % {"version": version, "weak": weak, "functions": table}, **extension)
    return ffi


def header_ffi(include_dirs, cc="cc"):
    """A cffi FFI of the header's declarations alone (its constants left out), to read its
    records' layouts as cffi lays them out."""
    from cffi import FFI

    ffi = FFI()
    ffi.cdef(re.sub(r"^#define .*$", "", declarations(include_dirs, cc)[0], flags=re.M))
    return ffi


def record_fields(include_dirs, cc="cc"):
    """The library's table of its records (nlapi_record_layout): one NLAPI_RECORD(name) line per
    record of the header, then one NLAPI_FIELD(name, path) per field (the compiler measures them)."""
    lines = ["// Made from nlapi.h by python/build_ffi.py --record-fields: every record of the header,",
             "// then each of its fields. Not to be edited."]
    for name, ctype in _header.records(header_ffi(include_dirs, cc)):
        lines.append(f"NLAPI_RECORD({name})")
        lines += [f"NLAPI_FIELD({name}, {path})" for path, _, _, _ in _header.fields(ctype)]
    return "\n".join(lines) + "\n"


def write_if_changed(out, text):
    """Rewritten only when it changes, so that a configure step rebuilds nothing needlessly."""
    if os.path.exists(out) and open(out).read() == text:
        return
    with open(out + ".new", "w") as f:
        f.write(text)
    os.replace(out + ".new", out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-I", dest="include_dirs", action="append", default=[], help="where nlapi.h and its headers are")
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"))
    parser.add_argument("--version", default="0")
    parser.add_argument("--emit-c", metavar="OUT.c")
    parser.add_argument("--cdef", action="store_true")
    parser.add_argument("--record-fields", metavar="OUT.inc")
    args = parser.parse_args()
    if args.cdef:
        print(declarations(args.include_dirs, args.cc)[0], end="")
    if args.record_fields:
        write_if_changed(args.record_fields, record_fields(args.include_dirs, args.cc))
    if args.emit_c:
        ffi = builder(args.include_dirs, args.version, args.cc)
        ffi.emit_c_code(args.emit_c + ".new")
        with open(args.emit_c + ".new") as f:
            text = f.read()
        os.remove(args.emit_c + ".new")
        write_if_changed(args.emit_c, text)


if __name__ == "__main__":
    main()
