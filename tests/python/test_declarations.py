"""The binding's declarations come from nlapi.h and cannot drift from it: the compiled module's
layouts are the header's, the stored description fails when the header changes, and an import
against a library it does not work with (another major version, an older minor one, records laid
out otherwise, a function missing) is refused with a clear message, never a crash, while a later
compatible library is taken."""
import errno
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import nlapi
from nlapi._lib import FUNCTIONS, ffi, lib

SOURCE = os.environ.get("NLAPI_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("NLAPI_BUILD", "")
INTERFACE = os.path.join(SOURCE, "python", "interface.py")
HEADERS = os.path.join(SOURCE, "common", "src", "nlapi")
PLATFORM = os.path.join(SOURCE, "common", "src", "platform")
EXPORTS = os.path.join(SOURCE, "tests", "abi", "exports.txt")


def check(*arguments):
    return subprocess.run([sys.executable, INTERFACE, "--check", "--exports", EXPORTS, *arguments],
                          capture_output=True, text=True)


def test_the_binding_binds_the_header_as_it_is():
    done = check("-I", HEADERS, "-I", PLATFORM)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_compiled_module_has_the_described_layouts():
    """interface.txt's offsets and sizes (cffi's reading of the declarations) are the compiler's,
    as the compiled module has them."""
    records = {}
    with open(os.path.join(SOURCE, "python", "interface.txt")) as f:
        for line in f:
            if line.startswith("record "):
                name, size = line.split()[1], int(line.split("(")[1].split()[0])
                records[name] = size
                assert ffi.sizeof(name) == size, name
            elif line.startswith("  ") and not line.startswith("    "):
                field, _, offset = line.split()[0], line.split()[1], int(line.split("@")[1])
                assert ffi.offsetof(name, field) == offset, (name, field)
    assert {"nlapi_iface", "nlapi_event", "nlapi_qos", "nlapi_wg_peer"} <= set(records)


@pytest.mark.parametrize("change,named", [
    ("int nlapi_new_call(int x) NLAPI_NOEXCEPT;", "nlapi_new_call"),
    ("s/uint32_t mtu;    \\/\\* 0 when/uint64_t mtu;    \\/* 0 when/", "mtu"),
    ("s/char kind\\[NLAPI_LINK_KIND_SIZE\\];/char kind[NLAPI_LINK_KIND_SIZE];\\n    uint8_t planted[8];/",
     "planted"),
], ids=["function added", "field widened", "field added"])
def test_a_changed_header_fails_the_check_until_the_binding_is_updated(tmp_path, change, named):
    headers = tmp_path / "nlapi"
    shutil.copytree(HEADERS, headers)
    header = headers / "nlapi.h"
    text = header.read_text()
    if change.startswith("s/"):
        subprocess.run(["sed", "-i", change, str(header)], check=True)
        assert header.read_text() != text
    else:
        header.write_text(text.replace("\n#ifdef __cplusplus\n}", f"\n{change}\n#ifdef __cplusplus\n}}"))
    done = check("-I", str(headers), "-I", PLATFORM)
    assert done.returncode == 1
    assert "nlapi.h differs from what the Python binding binds" in done.stderr
    assert any(line.startswith("+") and named in line for line in done.stdout.split("\n")), done.stdout


def test_a_function_the_package_neither_calls_nor_leaves_to_c_fails_the_check(tmp_path):
    headers = tmp_path / "nlapi"
    shutil.copytree(HEADERS, headers)
    header = headers / "nlapi.h"
    header.write_text(header.read_text().replace("\n#ifdef __cplusplus\n}", "\nint nlapi_unbound(void);\n#ifdef __cplusplus\n}"))
    stored = tmp_path / "interface.txt"
    subprocess.run([sys.executable, INTERFACE, "--write", "--stored", str(stored), "-I", str(headers), "-I", PLATFORM],
                   check=True)
    done = check("--stored", str(stored), "-I", str(headers), "-I", PLATFORM)
    assert done.returncode == 1 and "neither calls nor leaves to C" in done.stderr and "nlapi_unbound" in done.stderr


def compile_library(tmp_path, name, source, *flags):
    path = tmp_path / f"{name}.c"
    path.write_text(source)
    library = tmp_path / name
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(path), *flags], check=True)
    return library


BUILT_FOR = tuple(int(n) for n in nlapi.__libnlapi_version__.split("."))


def version_text(version):
    return ".".join(map(str, version))


def stand_in_library(tmp_path, leave_out=(), version=None):
    """A libnlapi.so of stubs: every function the binding was built for but those left out, and
    an nlapi_version that answers version (an older library has none)."""
    stubs = "".join(f"void {n}(void) {{}}\n" for n in sorted(set(FUNCTIONS) - set(leave_out) - {"nlapi_version"}))
    if version is not None:
        stubs += ("int nlapi_version(unsigned *a, unsigned *b, unsigned *c) {{ *a = {}; *b = {}; *c = {}; return 0; }}\n"
                  .format(*version))
    compile_library(tmp_path, "libnlapi.so", stubs, "-Wl,-soname,libnlapi.so")
    return tmp_path


# Preloaded before the build's library: answers the version of $SHIM_VERSION, and the layout of
# $SHIM_RECORD (its field $SHIM_FIELD, "" for the record) changed by $SHIM_CHANGE: "grown" (8
# bytes more), "moved" (4 bytes on) or "unknown"; it also has a function no header has.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The build's library: the module loaded it in a scope of its own, which RTLD_NEXT does not see. */
static void *real(const char *name)
{
    return dlsym(dlopen("libnlapi.so", RTLD_LAZY | RTLD_NOLOAD), name);
}

int nlapi_version(unsigned *major, unsigned *minor, unsigned *patch)
{
    const char *text = getenv("SHIM_VERSION");
    unsigned v[3];
    if (text == NULL || sscanf(text, "%u.%u.%u", &v[0], &v[1], &v[2]) != 3) {
        int (*version)(unsigned *, unsigned *, unsigned *) = (int (*)(unsigned *, unsigned *, unsigned *))real("nlapi_version");
        return version(major, minor, patch);
    }
    *major = v[0];
    *minor = v[1];
    *patch = v[2];
    return 0;
}

int nlapi_record_layout(const char *record, const char *field, size_t *offset, size_t *size)
{
    int (*layout)(const char *, const char *, size_t *, size_t *) =
        (int (*)(const char *, const char *, size_t *, size_t *))real("nlapi_record_layout");
    const char *target = getenv("SHIM_RECORD"), *target_field = getenv("SHIM_FIELD"), *change = getenv("SHIM_CHANGE");
    int rc = layout(record, field, offset, size);
    if (rc != 0 || target == NULL || strcmp(record, target) != 0 || strcmp(field ? field : "", target_field) != 0)
        return rc;
    if (strcmp(change, "unknown") == 0) {
        errno = ENOENT;
        return -1;
    }
    if (strcmp(change, "grown") == 0)
        *size += 8;
    else if (offset != NULL)
        *offset += 4;
    return 0;
}

int nlapi_list_vrfs(void) { return 0; }
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return compile_library(tmp_path_factory.mktemp("shim"), "libshim.so", SHIM, "-ldl")


def import_with(library_dir=None, preload=None, path=None, **environment):
    """`import nlapi` and a listing in a fresh interpreter, with LD_LIBRARY_PATH, a library
    preloaded (after the sanitizer's runtime, if any) or another package path."""
    env = dict(os.environ, **environment)
    if library_dir is not None:
        env["LD_LIBRARY_PATH"] = str(library_dir)
    if preload is not None:
        env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(preload)]))
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(path), env.get("PYTHONPATH", "")])
    script = "import nlapi; print(nlapi.version(), [i.name for i in nlapi.get_interfaces()])"
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)


def refused(done, *says):
    assert done.returncode == 1, done  # an exception, not a signal
    assert "nlapi._lib.LibraryMismatch: nlapi: " in done.stderr, done.stderr
    assert "is not a libnlapi this binding works with" in done.stderr, done.stderr
    for text in says:
        assert text in done.stderr, done.stderr


MAJOR, MINOR, PATCH = BUILT_FOR
WORKS_WITH = f"this binding works with {MAJOR}.{MINOR} or a later {MAJOR}.x"


@pytest.mark.parametrize("leave_out,version,says", [
    (("nlapi_version", "nlapi_record_layout"), None,
     ["it has no nlapi_version: it is older than the versions this binding works with",
      "it lacks nlapi_record_layout, nlapi_version"]),
    (("nlapi_monitor_read", "nlapi_record_layout"), BUILT_FOR, ["it lacks nlapi_monitor_read, nlapi_record_layout"]),
], ids=["a library before the version call", "a library without a function"])
def test_a_library_without_the_binding_s_functions_is_refused_at_import(tmp_path, leave_out, version, says):
    library = stand_in_library(tmp_path, leave_out, version)
    done = import_with(library)
    refused(done, f"nlapi: {library / 'libnlapi.so'} is not", *says)


@pytest.mark.parametrize("version,works", [
    ((MAJOR, MINOR, PATCH + 7), True),
    ((MAJOR, MINOR + 1, 0), True),
    ((MAJOR + 1, 0, 0), False),
    ((MAJOR - 1, MINOR + 9, 0), False),
], ids=["a later patch", "a later minor version", "the next major version", "the last major version"])
def test_the_library_s_version_decides_at_import(shim, version, works):
    done = import_with(preload=shim, SHIM_VERSION=version_text(version))
    if works:
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == f"{version} ['lo']"
    else:
        refused(done, f"it is libnlapi {version_text(version)}, and {WORKS_WITH}")


@pytest.mark.parametrize("record,field,change,says", [
    ("nlapi_iface", "", "grown", "nlapi_iface is 552 bytes there, 544 here"),
    ("nlapi_event_link", "mtu", "moved", "nlapi_event_link.mtu is 4 bytes at 12 there, 4 at 8 here"),
    ("nlapi_event", "data.link", "grown", "nlapi_event.data.link is 352 bytes at 40 there, 344 at 40 here"),
    ("nlapi_monitor_stats", "not_followed", "unknown", "nlapi_monitor_stats has no field not_followed there"),
    ("network_ip_address", "", "unknown", "it has no record network_ip_address"),
], ids=["a record grown", "a field moved", "a union member grown", "a field unknown", "a record unknown"])
def test_a_library_of_a_right_version_whose_records_differ_is_refused_at_import(shim, record, field, change, says):
    done = import_with(preload=shim, SHIM_RECORD=record, SHIM_FIELD=field, SHIM_CHANGE=change)
    refused(done, f"nlapi: {os.fsdecode(ffi.string(lib.nlapi_py_library_path()))} is not",
            f"its records are not the binding's: {says} (")


def test_the_reserved_room_a_later_library_fills_is_no_difference(shim):
    done = import_with(preload=shim, SHIM_RECORD="nlapi_monitor_stats", SHIM_FIELD="reserved", SHIM_CHANGE="unknown")
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def later_binding(tmp_path_factory):
    """The package with a module built from this header, as a binding of the next minor version
    would be: it works with that minor version of the library and later ones."""
    root = tmp_path_factory.mktemp("later")
    package = root / "nlapi"
    shutil.copytree(os.path.dirname(nlapi.__file__), package)
    source = root / "_nlapi.c"
    later = version_text((MAJOR, MINOR + 1, 0))
    subprocess.run([sys.executable, os.path.join(SOURCE, "python", "build_ffi.py"), "--emit-c", str(source),
                    "--version", later, "-I", HEADERS, "-I", PLATFORM], check=True)
    module = next(package.glob("_nlapi.*.so"))
    library_dir = os.path.dirname(os.fsdecode(ffi.string(lib.nlapi_py_library_path())))
    cflags = subprocess.run(["pkg-config", "--cflags", "libnl-3.0"], capture_output=True, text=True, check=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(module), str(source), f"-I{sysconfig.get_paths()['include']}",
                    f"-I{HEADERS}", f"-I{PLATFORM}", *cflags.stdout.split(), f"-L{library_dir}", "-lnlapi",
                    f"-Wl,-rpath,{library_dir}", "-lnl-route-3", "-lnl-3", "-ldl"], check=True)
    return root, later


def test_a_library_older_than_the_binding_s_minor_version_is_refused_and_a_later_one_works(shim, later_binding):
    root, later = later_binding
    refused(import_with(path=root), f"it is libnlapi {nlapi.__libnlapi_version__}, and this binding works with "
                                    f"{MAJOR}.{MINOR + 1} or a later {MAJOR}.x")
    done = import_with(path=root, preload=shim, SHIM_VERSION=later)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{(MAJOR, MINOR + 1, 0)} ['lo']"


def test_the_library_it_was_built_for_imports():
    built = os.path.dirname(os.fsdecode(ffi.string(lib.nlapi_py_library_path())))
    done = import_with(built)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{BUILT_FOR} ['lo']"


def test_the_library_lays_out_every_record_of_the_header_as_the_module_does():
    """The library's table (nlapi_record_layout) holds every record and field of the header, the
    reserved ones too, as the compiler laid them out for the module."""
    from nlapi import _header
    offset, size = ffi.new("size_t *"), ffi.new("size_t *")
    checked = 0
    for name, ctype in _header.records(ffi):
        if name in ("struct sockaddr", "struct ifaddrs"):
            continue
        assert lib.nlapi_record_layout(name.encode(), ffi.NULL, offset, size) == 0, name
        assert (offset[0], size[0]) == (0, ffi.sizeof(ctype)), name
        for path, _, at, field in _header.fields(ctype):
            assert lib.nlapi_record_layout(name.encode(), path.encode(), offset, size) == 0, (name, path)
            assert (offset[0], size[0]) == (at, ffi.sizeof(field.type)), (name, path)
            checked += 1
    with open(os.path.join(SOURCE, "python", "interface.txt")) as f:
        assert checked == sum(1 for line in f if line.startswith("  "))  # every field the description has
    ffi.errno = 0
    assert lib.nlapi_record_layout(b"nlapi_iface", b"no_such_field", offset, size) == -1 and ffi.errno == errno.ENOENT
    assert lib.nlapi_record_layout(b"nlapi_nosuch", ffi.NULL, ffi.NULL, size) == -1 and ffi.errno == errno.ENOENT
    assert nlapi.last_error() == ""  # not found: nothing logged
    assert lib.nlapi_record_layout(ffi.NULL, ffi.NULL, offset, size) == -1 and ffi.errno == errno.EINVAL
    assert nlapi.last_error() == "<nlapi_record_layout> no record name given"
    assert lib.nlapi_record_layout(b"nlapi_iface", ffi.NULL, offset, ffi.NULL) == -1 and ffi.errno == errno.EINVAL
