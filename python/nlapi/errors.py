"""Failures of the library's calls, as exceptions."""
import os

from ._lib import LibraryMismatch, ffi, lib
from .records import FAILURE


class NlapiError(OSError):
    """A call of the library failed.

    function: the C function that failed; reason: why, in the library's words (its
    nlapi_last_error() text: the log lines and check reports the call wrote, and the kernel's own
    explanation on a "kernel: " line), "" when it wrote none; errno and strerror: the system error
    the call left (None when it left none); partial: what the call gathered before it failed, where
    it keeps that (the records of the VRFs a walk read before the one that failed, the events a
    monitor read stored), else None; failure: the reason taken apart by the library (a Failure
    record: its step, text, kernel words, attributes), None from a library without that call."""

    def __init__(self, function, reason, errno=None, partial=None, failure=None):
        super().__init__(errno or None, os.strerror(errno) if errno else (reason.split("\n", 1)[0] or "failed"))
        self.function = function
        self.reason = reason
        self.partial = partial
        self.failure = failure

    @property
    def kernel(self):
        """The kernel's own words for its refusal ("mtu greater than device maximum"), or None
        when the kernel gave none (the attribute it named is in reason, and in failure)."""
        return self.failure.kernel or None if self.failure is not None else None

    def __str__(self):
        because = self.reason or (self.strerror if self.errno else "")
        return f"{self.function} failed" + (f": {because}" if because else "")

    def __reduce__(self):
        return (type(self), (self.function, self.reason, self.errno, self.partial, self.failure))


def last_error():
    """The calling thread's reason for its last failed call of the library ("" after a success)."""
    return ffi.string(lib.nlapi_last_error()).decode("utf-8", "replace")


def failure(function, partial=None):
    """The exception for the call that has just failed in this thread: its errno and reason (and
    the reason's fields where the library gives them), read before any other call of the library."""
    errno = ffi.errno
    reason = last_error()
    fields = None
    if FAILURE is not None:
        record = ffi.new("nlapi_failure *")
        if lib.nlapi_last_failure(record) == 0:
            fields = FAILURE.read(record)
    return NlapiError(function, reason, errno, partial, fields)


__all__ = ["NlapiError", "LibraryMismatch", "last_error"]
