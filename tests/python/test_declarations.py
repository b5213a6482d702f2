"""The binding's declarations come from nlapi.h and cannot drift from it: the compiled module's
layouts are the header's, the stored description fails when the header changes, and an import
against another version of the library is refused with a clear message, never a crash."""
import os
import shutil
import subprocess
import sys

import pytest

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


def stand_in_library(tmp_path, leave_out=(), add=()):
    """A libnlapi.so that exports the functions the binding was built for, but those left out,
    and the added ones: another version of the library."""
    names = sorted((set(FUNCTIONS) - set(leave_out)) | set(add))
    source = tmp_path / "stand_in.c"
    source.write_text("".join(f"void {n}(void) {{}}\n" for n in names))
    library = tmp_path / "libnlapi.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libnlapi.so", "-o", str(library), str(source)], check=True)
    return tmp_path


def import_with(library_dir):
    environment = dict(os.environ, LD_LIBRARY_PATH=str(library_dir))
    return subprocess.run([sys.executable, "-c", "import nlapi"], capture_output=True, text=True, env=environment)


@pytest.mark.parametrize("leave_out,add,says", [
    ((), ("nlapi_list_vrfs",), "it has nlapi_list_vrfs, which that header had not"),
    (("nlapi_monitor_read",), (), "it has no nlapi_monitor_read, which the binding calls"),
], ids=["a newer library", "an older library"])
def test_another_version_of_the_library_is_refused_at_import(tmp_path, leave_out, add, says):
    done = import_with(stand_in_library(tmp_path, leave_out, add))
    assert done.returncode == 1, done  # an exception, not a signal
    assert "nlapi._lib.LibraryMismatch: nlapi: " in done.stderr
    assert "is not the version this binding was built for" in done.stderr and says in done.stderr


def test_the_library_it_was_built_for_imports():
    built = os.path.dirname(os.fsdecode(ffi.string(lib.nlapi_py_library_path())))
    done = import_with(built)
    assert done.returncode == 0, done.stderr
