#!/usr/bin/env python3
"""thread_statements.py HEADER: every public function of the header comes
under a comment that carries exactly one of the fixed statements of the rule
its callers' threads follow (declarations one after another share the comment
above the first). Prints the functions that do not, and fails."""
import re
import sys

STATEMENTS = (
    "Threads: any thread, overlapping calls allowed.",
    "Threads: one thread at a time per cache.",
    "Threads: callers serialise.",
)


def plain(comment):
    """The comment's words, without its markers and line breaks."""
    lines = (re.sub(r"^\s*(/\*+|\*+/|\*)?", "", line) for line in comment.splitlines())
    return " ".join(" ".join(lines).replace("*/", " ").split())


def main(path):
    text = open(path, encoding="utf-8").read()
    faults = []
    comment = ""
    declarations = 0
    for token in re.finditer(r"/\*.*?\*/|^NLAPI_EXPORT\b[^;]*;", text, re.S | re.M):
        if token.group(0).startswith("/*"):
            comment = plain(token.group(0))
            continue
        declarations += 1
        name = re.search(r"(\w+)\s*\(", token.group(0)).group(1)
        found = [s for s in STATEMENTS for _ in range(comment.count(s))]
        if len(found) != 1:
            faults.append(f"{name}: {len(found)} statements ({' / '.join(found) or 'none'}) in: {comment[:120]}")
    if declarations == 0:
        faults.append("no NLAPI_EXPORT declaration found")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} of {declarations} public functions lack exactly one statement of "
              + " | ".join(STATEMENTS), file=sys.stderr)
        return 1
    print(f"each of the {declarations} public functions carries one statement of its threads' rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
