"""Failures of the library's calls, as exceptions."""
import os

from ._lib import LibraryMismatch, ffi, lib


class NlapiError(OSError):
    """A call of the library failed.

    function: the C function that failed; reason: why, in the library's words (its
    nlapi_last_error() text: the log lines and check reports the call wrote, and the kernel's own
    explanation on a "kernel: " line), "" when it wrote none; errno and strerror: the system error
    the call left (None when it left none); partial: what the call gathered before it failed, where
    it keeps that (the records of the VRFs a walk read before the one that failed, the events a
    monitor read stored), else None."""

    def __init__(self, function, reason, errno=None, partial=None):
        super().__init__(errno or None, os.strerror(errno) if errno else (reason.split("\n", 1)[0] or "failed"))
        self.function = function
        self.reason = reason
        self.partial = partial

    @property
    def kernel(self):
        """The kernel's own text for its refusal ("mtu greater than device maximum", with the
        attribute it named), or None when the kernel gave none."""
        for line in self.reason.split("\n"):
            if line.startswith("kernel: "):
                return line[len("kernel: "):]
        return None

    def __str__(self):
        because = self.reason or (self.strerror if self.errno else "")
        return f"{self.function} failed" + (f": {because}" if because else "")

    def __reduce__(self):
        return (type(self), (self.function, self.reason, self.errno, self.partial))


def last_error():
    """The calling thread's reason for its last failed call of the library ("" after a success)."""
    return ffi.string(lib.nlapi_last_error()).decode("utf-8", "replace")


def failure(function, partial=None):
    """The exception for the call that has just failed in this thread: its errno and reason,
    read before any other call of the library."""
    errno = ffi.errno
    return NlapiError(function, last_error(), errno, partial)


__all__ = ["NlapiError", "LibraryMismatch", "last_error"]
