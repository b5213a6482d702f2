"""Builds and installs the Python binding nlapi with Debian's setuptools and cffi alone (no build
dependency from PyPI):

    /usr/bin/python3 -m pip install --no-build-isolation ./python

It builds against the libnlapi that pkg-config finds (an installed libnlapi-dev, or a tree
installed elsewhere through PKG_CONFIG_PATH), else against this repository's build tree
(NLAPI_BUILD, by default ../build: the headers from the sources, the module then finds that
tree's libnlapi.so by its run path).
"""
import atexit
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import build_ffi  # noqa: E402


def pkg_config(*arguments):
    done = subprocess.run(["pkg-config", *arguments], capture_output=True, text=True)
    return shlex.split(done.stdout) if done.returncode == 0 else None


def flags(words, prefix):
    return [w[len(prefix):] for w in words if w.startswith(prefix)]


def tree_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(libnlapi VERSION ([0-9.]+)", f.read()).group(1)


def library():
    """(version, include dirs, library dirs, libraries, run path) of the libnlapi to build against."""
    libnl = pkg_config("--cflags", "--libs", "libnl-3.0", "libnl-route-3.0")
    if libnl is None:
        sys.exit("setup.py: pkg-config finds no libnl-3.0 and libnl-route-3.0 (libnl-route-3-dev)")
    installed = pkg_config("--cflags", "--libs", "libnlapi")
    if installed is not None:
        words = installed + libnl
        version = pkg_config("--modversion", "libnlapi")[0]
        return version, flags(words, "-I"), flags(words, "-L"), flags(words, "-l"), []
    build = os.path.abspath(os.environ.get("NLAPI_BUILD", os.path.join(REPO, "build")))
    library_dir = os.path.join(build, "common", "src", "nlapi")
    if not os.path.exists(os.path.join(library_dir, "libnlapi.so")):
        sys.exit(f"setup.py: no libnlapi through pkg-config and no libnlapi.so in {library_dir}: install the "
                 "library (libnlapi-dev) or build the tree (scripts/build), or name it with NLAPI_BUILD")
    includes = [os.path.join(REPO, "common", "src", "nlapi"), os.path.join(REPO, "common", "src", "platform")]
    return (tree_version(), includes + flags(libnl, "-I"), [library_dir] + flags(libnl, "-L"),
            ["nlapi"] + flags(libnl, "-l"), [library_dir])


version, include_dirs, library_dirs, libraries, run_path = library()
builder = build_ffi.builder(include_dirs, version, os.environ.get("CC", "cc"), include_dirs=include_dirs,
                            library_dirs=library_dirs, libraries=libraries + ["dl"], runtime_library_dirs=run_path)
# Every build in a folder of its own: a module built before against another library is never reused.
scratch = tempfile.mkdtemp(prefix="nlapi-build.")
atexit.register(shutil.rmtree, scratch, True)

setup(
    name="nlapi",
    version=version,
    description="The router's netlink configuration and query library (libnlapi) from Python",
    license="GPL-2.0-only",
    packages=["nlapi"],
    python_requires=">=3.9",
    ext_modules=[builder.distutils_extension(scratch)],
    options={"build": {"build_base": scratch}},
    zip_safe=False,
)
