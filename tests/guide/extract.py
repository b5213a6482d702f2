#!/usr/bin/env python3
"""extract.py GUIDE OUTDIR: the examples of the guide as files, for the build and the guide test.

The guide's fenced blocks carry their role after the language:
  ```c example=NAME [needs=FEATURE,...]   a whole program: OUTDIR/NAME.c (and NAME.needs)
  ```python example=NAME [needs=...]       a whole Python program: OUTDIR/NAME.py, executable
  ```sh setup=NAME                        run before it: OUTDIR/NAME.setup
  ```text output=NAME                     its standard output, exactly: OUTDIR/NAME.output
  ```text syslog=NAME                     what it writes to the system log: OUTDIR/NAME.syslog
  ```sh check=NAME                        run after it, must succeed: OUTDIR/NAME.check
Every C and Python block must be an example; OUTDIR/examples.txt lists the names in the guide's
order.
Files are rewritten only when their contents change, so that an edit of the guide's prose
rebuilds nothing.
"""
import os
import re
import sys

FENCE = re.compile(r"^```(\S*)\s*(.*)$")
ROLES = {"example": ".c", "setup": ".setup", "output": ".output", "syslog": ".syslog", "check": ".check"}
# The file of an example by its language.
PROGRAMS = {"c": ".c", "python": ".py"}
NAME = re.compile(r"^[a-z][a-z0-9_]*$")


def fail(guide, line, text):
    sys.exit(f"{guide}:{line}: {text}")


def blocks(guide):
    """(line, language, attributes, text) of every fenced block."""
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        attrs = {}
        for word in m.group(2).split():
            key, sep, value = word.partition("=")
            if not sep:
                fail(guide, start, f"'{word}' is not KEY=VALUE")
            attrs[key] = value
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            fail(guide, start, "block without its closing fence")
        i += 1
        yield start, m.group(1), attrs, "\n".join(body) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    guide, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    files = {}
    examples = []
    others = []
    for line, language, attrs, text in blocks(guide):
        roles = [key for key in attrs if key in ROLES]
        if language in PROGRAMS and "example" not in attrs:
            fail(guide, line, f"a {language} block that is not an example (```{language} example=NAME)")
        if not roles:
            continue
        if len(roles) > 1:
            fail(guide, line, "a block with more than one role")
        role = roles[0]
        name = attrs[role]
        if not NAME.match(name):
            fail(guide, line, f"'{name}' is not an example name")
        if role == "example":
            if language not in PROGRAMS:
                fail(guide, line, "an example is a C or a Python block")
            if name in examples:
                fail(guide, line, f"example '{name}' twice")
            examples.append(name)
            files[name + ".needs"] = "".join(f + "\n" for f in attrs.get("needs", "").split(",") if f)
        else:
            others.append((line, role, name))
        path = name + (PROGRAMS[language] if role == "example" else ROLES[role])
        if path in files and role != "example":
            fail(guide, line, f"a second {role} block for '{name}'")
        files[path] = text
    for line, role, name in others:
        if name not in examples:
            fail(guide, line, f"{role} block for '{name}', which is no example")
    if not examples:
        sys.exit(f"{guide}: no examples")
    files["examples.txt"] = "".join(name + "\n" for name in examples)
    for path, text in files.items():
        write_if_changed(os.path.join(outdir, path), text)
        if path.endswith(".py"):
            os.chmod(os.path.join(outdir, path), 0o755)  # run as it stands, by its #! line
    # Files of examples that the guide no longer has.
    for path in os.listdir(outdir):
        if path not in files and os.path.splitext(path)[1] in set(ROLES.values()) | set(PROGRAMS.values()) | {".needs"}:
            os.remove(os.path.join(outdir, path))


if __name__ == "__main__":
    main()
