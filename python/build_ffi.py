#!/usr/bin/python3
"""The builder of nlapi._nlapi, the binding's compiled module (cffi in API mode).

Its declarations come from the library's header itself: nlapi.h is run through the C
preprocessor (with build_include/ standing in for the C library's headers) and parsed, and
every record, function and integer constant of nlapi.h and the platform headers it includes
becomes a declaration of the module. The module is then compiled against the real header, so
the compiler and cffi check every record's layout and every call against it.

  build_ffi.py --emit-c OUT.c --version VERSION -I DIR...   the module's C source (CMake)
  build_ffi.py --cdef -I DIR...                             the declarations, for a reader

setup.py builds the same module through builder().
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_INS = os.path.join(HERE, "build_include")
MODULE = "nlapi._nlapi"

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

const char *nlapi_py_built_for(void);
const char *nlapi_py_functions(void);
const char *nlapi_py_library_path(void);
"""
SYSTEM_NAMES = set(re.findall(r"\b(nl_\w+|rtnl_\w+|nlapi_py_\w+)\(", SYSTEM_CDEF))

SOURCE = """
#include <nlapi.h>

#include <dlfcn.h>
#include <ifaddrs.h>
#include <netlink/cache.h>
#include <netlink/route/neighbour.h>
#include <netlink/socket.h>
#include <sys/mman.h>
#include <sys/socket.h>

/* What the binding was built for: the library's version and the header's functions. */
static const char *nlapi_py_built_for(void) { return "%(version)s"; }
static const char *nlapi_py_functions(void) { return "%(functions)s"; }

/* The file of the libnlapi.so this process runs with. */
static const char *nlapi_py_library_path(void)
{
    Dl_info info;
    return dladdr((void *)&nlapi_last_error, &info) != 0 ? info.dli_fname : NULL;
}
"""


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
    every = " ".join(functions + sorted(left_out))
    ffi.set_source(MODULE, SOURCE % {"version": version, "functions": every}, **extension)
    return ffi


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-I", dest="include_dirs", action="append", default=[], help="where nlapi.h and its headers are")
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"))
    parser.add_argument("--version", default="0")
    parser.add_argument("--emit-c", metavar="OUT.c")
    parser.add_argument("--cdef", action="store_true")
    args = parser.parse_args()
    if args.cdef:
        print(declarations(args.include_dirs, args.cc)[0], end="")
    if args.emit_c:
        ffi = builder(args.include_dirs, args.version, args.cc)
        out = args.emit_c
        ffi.emit_c_code(out + ".new")
        # Rewritten only when it changes, so that a configure step rebuilds nothing needlessly.
        if os.path.exists(out) and open(out).read() == open(out + ".new").read():
            os.remove(out + ".new")
        else:
            os.replace(out + ".new", out)


if __name__ == "__main__":
    main()
