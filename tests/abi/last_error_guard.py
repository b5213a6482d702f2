#!/usr/bin/env python3
"""last_error_guard.py EXPORTS SOURCEDIR: every function the library exports
of its own (the stored export list, above its section of iproute2's
functions) is defined once in the library's sources, and its body opens with
the last-error guard `const LastErrorScope last_error_scope;`, which empties
the thread's reason when a call starts and keeps it when the call fails. The
functions that must not touch the reason are the exceptions: the logging
functions a caller writes its own lines with, and the two that read the
reason. Prints the functions that break the rule, and fails."""
import pathlib
import re
import sys

GUARD = "const LastErrorScope last_error_scope;"
# They neither empty nor add to the thread's reason (see nlapi.h).
WITHOUT_GUARD = {
    "nlapi_syslog_use_get", "log_add", "log_level_state_get", "log_add_vars_with_level",
    "nlapi_log_level_state_get_dbgs", "nlapi_log_level_state_get_errors",
    "nlapi_log_dbg", "nlapi_log_inf", "nlapi_log_err",
    "nlapi_last_error", "nlapi_last_failure",
}


def own_exports(path):
    """The names of the list's sections before iproute2's."""
    names = []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line.startswith("# iproute2"):
            break
        if line and not line.startswith("#"):
            names.append(line)
    return names


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def definitions(sources, name):
    """The first statement of each body defined for `name`: (file, statement)."""
    found = []
    # A definition: at the start of a line, a return type, the name, the parameters, the body.
    pattern = re.compile(r"^[ \t]*(?:(?:NLAPI_EXPORT|extern \"C\"|const|struct)\s+)*[\w:]+[\s*&]+"
                         + re.escape(name) + r"\s*\(([^;{}]*)\)\s*(?:noexcept)?\s*\{", re.M)
    for path, text in sources:
        for match in pattern.finditer(text):
            body = text[match.end():]
            statement = body.lstrip().split(";", 1)[0] + ";"
            found.append((path, " ".join(statement.split())))
    return found


def main(exports, source_dir):
    sources = [(p, strip_comments(p.read_text(encoding="utf-8")))
               for p in sorted(pathlib.Path(source_dir).rglob("*.cpp"))]
    faults = []
    names = own_exports(exports)
    for name in names:
        found = definitions(sources, name)
        if name in WITHOUT_GUARD and not found:
            continue  # (the level-filtered log functions are written by a macro)
        if len(found) != 1:
            faults.append(f"{name}: {len(found)} definitions in {source_dir}")
            continue
        path, first = found[0]
        if name in WITHOUT_GUARD:
            if first == GUARD:
                faults.append(f"{name} ({path.name}): opens with the guard, but must leave the reason alone")
        elif first != GUARD:
            faults.append(f"{name} ({path.name}): opens with `{first}` instead of `{GUARD}`")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} of {len(names)} exported functions break the last-error guard rule", file=sys.stderr)
        return 1
    print(f"each of the {len(names)} exported functions of the library's own opens as its rule says")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
