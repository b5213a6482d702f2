#!/usr/bin/python3
"""list_tests.py FILE: the test functions of a pytest file, one a line, each with "kernel" after it
when it needs a kernel feature (decorated with needs(...)): the VM tier runs those again."""
import ast
import sys

with open(sys.argv[1]) as f:
    tree = ast.parse(f.read(), sys.argv[1])
for node in tree.body:
    if isinstance(node, ast.FunctionDef) and node.name.startswith("test_"):
        needs = any(isinstance(d, ast.Call) and getattr(d.func, "id", None) == "needs" for d in node.decorator_list)
        print(node.name, "kernel" if needs else "")
