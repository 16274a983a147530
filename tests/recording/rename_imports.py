#!/usr/bin/env python3
"""Copies a PE module, with the names of the DLLs it imports from changed in place.

    rename_imports.py IN OUT OLD=NEW ...

Each NEW must be no longer than its OLD (the rest is filled with zero bytes). Windows binds each
import to the DLL that the import table names, so this is how a test puts a stand-in runtime
under the real module's code.
"""
import sys


def main():
    source, target, *pairs = sys.argv[1:]
    data = bytearray(open(source, "rb").read())
    for pair in pairs:
        old, new = (s.encode() + b"\0" for s in pair.split("=", 1))
        if len(new) > len(old):
            sys.exit(f"rename_imports: {pair}: the new name is longer")
        count = data.count(old)
        if count != 1:
            sys.exit(f"rename_imports: {pair}: found {count} times in {source}, not once")
        at = data.index(old)
        data[at:at + len(old)] = new.ljust(len(old), b"\0")
    open(target, "wb").write(data)


main()
