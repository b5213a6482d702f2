"""The library's logging functions for callers: lines to the system log, as the library writes
its own (it never calls openlog: the process's syslog settings apply). They neither empty nor add
to the thread's reason, so a caller may log a line of its own about a failure before it reads the
reason."""
from . import _args
from ._lib import ffi, lib


def _line(message):
    return ffi.new("char[]", _args.name(message, "log line"))


def log_add(priority, message):
    """Writes one line to the system log at this syslog priority (0 to 7)."""
    lib.log_add(priority, b"%s", _line(message))


def nlapi_log_err(priority, message):
    """The same line at the priority given (the error form of the level-filtered functions)."""
    lib.nlapi_log_err(priority, b"%s", _line(message))


def nlapi_log_dbg(priority, message):
    """Writes nothing, whatever the priority (only the errors level is enabled)."""
    lib.nlapi_log_dbg(priority, b"%s", _line(message))


def nlapi_log_inf(priority, message):
    """Writes nothing, whatever the priority."""
    lib.nlapi_log_inf(priority, b"%s", _line(message))


def log_level_state_get(level):
    """Whether a log level (NLAPI_LOG_LEVEL_*) is enabled: only NLAPI_LOG_LEVEL_ERRORS is."""
    return lib.log_level_state_get(level) == 1


def nlapi_log_level_state_get_dbgs():
    return lib.nlapi_log_level_state_get_dbgs() == 1


def nlapi_log_level_state_get_errors():
    return lib.nlapi_log_level_state_get_errors() == 1


def nlapi_syslog_use_get():
    """The output switch: always 1 (the system log)."""
    return lib.nlapi_syslog_use_get()


__all__ = ["log_add", "nlapi_log_err", "nlapi_log_dbg", "nlapi_log_inf", "log_level_state_get",
           "nlapi_log_level_state_get_dbgs", "nlapi_log_level_state_get_errors", "nlapi_syslog_use_get"]
