#!/usr/bin/env python3
"""Validates tidewellctl --json output against the schema the package installs.

    ctljson.py SCHEMA [FILE]        (standard input without FILE)

The output's "format" picks the command's part of the schema, so a failure names the fields of
that command. Exit code 0 when the document is valid, 1 with one line per violation on standard
error when it is not, 2 when the schema itself or the input cannot be read."""

import json
import sys

import jsonschema


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            schema = json.load(f)
        text = open(argv[2], encoding="utf-8").read() if len(argv) == 3 else sys.stdin.read()
    except OSError as error:
        print(f"ctljson: {error}", file=sys.stderr)
        return 2
    jsonschema.Draft202012Validator.check_schema(schema)
    try:
        document = json.loads(text)
    except ValueError as error:
        print(f"not JSON: {error}", file=sys.stderr)
        return 1
    fmt = document.get("format") if isinstance(document, dict) else None
    command = fmt.split("/")[0].removeprefix("tidewellctl-") if isinstance(fmt, str) else None
    part = dict(schema)
    if command in schema["$defs"]:
        part.pop("oneOf")
        part["$ref"] = "#/$defs/" + command
    validator = jsonschema.Draft202012Validator(part)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    for error in errors:
        where = "/".join(str(p) for p in error.absolute_path) or "(top)"
        print(f"{where}: {error.message}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
