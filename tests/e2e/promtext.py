#!/usr/bin/env python3
"""A strict reader of the Prometheus text exposition format (version 0.0.4), for the tests.

Reads one file and prints its samples as JSON: {"name{label="value",...}": value}, labels in
the order written. Exits 1 with the line number and the reason on anything the format does not
allow: a sample before its family's TYPE line, a TYPE or HELP line given twice or after the
family's samples, a family's samples not together, a bad metric or label name, an escape other
than \\\\, \\" and \\n, a value that is not a float, a duplicate series, a counter whose
samples are not named after it, a missing final line feed.
"""

import json
import re
import sys

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*\Z")
LABEL = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*\Z")
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")
FLOAT = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\Z")


class FormatError(Exception):
    pass


def parse_value(text):
    if text in ("+Inf", "-Inf", "NaN"):
        return float(text.replace("+", ""))
    if not FLOAT.match(text):
        raise FormatError("value %r is not a float" % text)
    return float(text)


def parse_labels(text, pos):
    """Parses '{a="b",c="d"}' from text[pos]; returns (labels, next position)."""
    labels = []
    assert text[pos] == "{"
    pos += 1
    while True:
        if text[pos] == "}":
            return labels, pos + 1
        end = text.index("=", pos)
        name = text[pos:end]
        if not LABEL.match(name) or name.startswith("__"):
            raise FormatError("bad label name %r" % name)
        if any(n == name for n, _ in labels):
            raise FormatError("label %r given twice" % name)
        pos = end + 1
        if text[pos] != '"':
            raise FormatError("label value of %r is not quoted" % name)
        pos += 1
        value = []
        while True:
            c = text[pos]
            if c == "\\":
                nxt = text[pos + 1]
                if nxt not in '\\"n':
                    raise FormatError("bad escape \\%s" % nxt)
                value.append("\n" if nxt == "n" else nxt)
                pos += 2
            elif c == '"':
                pos += 1
                break
            elif c == "\n":
                raise FormatError("line feed inside a label value")
            else:
                value.append(c)
                pos += 1
        labels.append((name, "".join(value)))
        if text[pos] == ",":
            pos += 1
        elif text[pos] != "}":
            raise FormatError("expected ',' or '}' after label %r" % name)


def parse(text):
    if text and not text.endswith("\n"):
        raise FormatError("the file does not end with a line feed")
    types, helps, samples = {}, {}, {}
    done = set()      # families whose samples are over
    current = None    # family of the previous sample
    for number, line in enumerate(text.split("\n")[:-1], 1):
        try:
            if line.startswith("#"):
                parts = line.split(" ", 3)
                if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                    name = parts[2]
                    if not NAME.match(name):
                        raise FormatError("bad metric name %r" % name)
                    if name in done or name == current:
                        raise FormatError("%s of %s after its samples" % (parts[1], name))
                    table = helps if parts[1] == "HELP" else types
                    if name in table:
                        raise FormatError("%s of %s given twice" % (parts[1], name))
                    if parts[1] == "TYPE":
                        if len(parts) != 4 or parts[3] not in TYPES:
                            raise FormatError("bad TYPE line")
                    elif len(parts) != 4 or not parts[3]:
                        raise FormatError("HELP without text")
                    table[name] = parts[3]
                continue
            if not line.strip():
                continue
            match = re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line)
            if not match:
                raise FormatError("bad metric name")
            name = match.group(0)
            pos = match.end()
            labels = []
            if pos < len(line) and line[pos] == "{":
                labels, pos = parse_labels(line, pos)
            if pos >= len(line) or line[pos] != " ":
                raise FormatError("no space before the value")
            fields = line[pos + 1:].split(" ")
            if len(fields) not in (1, 2):
                raise FormatError("trailing text")
            value = parse_value(fields[0])
            if len(fields) == 2 and not re.match(r"-?\d+\Z", fields[1]):
                raise FormatError("bad timestamp")
            family = name
            for suffix in ("_bucket", "_sum", "_count"):
                if name.endswith(suffix) and name[:-len(suffix)] in types and \
                        types[name[:-len(suffix)]] in ("histogram", "summary"):
                    family = name[:-len(suffix)]
            if family not in types:
                raise FormatError("sample of %s before its TYPE line" % name)
            if types[family] == "counter" and not name.endswith("_total"):
                raise FormatError("counter %s is not named ..._total" % name)
            if family != current:
                if family in done:
                    raise FormatError("samples of %s are not together" % family)
                if current is not None:
                    done.add(current)
                current = family
            key = name + ("{" + ",".join('%s="%s"' % (n, v.replace("\\", "\\\\").replace('"', '\\"')
                                                           .replace("\n", "\\n"))
                                         for n, v in labels) + "}" if labels else "")
            if key in samples:
                raise FormatError("series %s given twice" % key)
            samples[key] = value
        except (FormatError, IndexError, ValueError) as error:
            raise FormatError("line %d: %s: %r" % (number, error, line))
    return samples


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        samples = parse(text)
    except FormatError as error:
        sys.stderr.write("promtext.py: %s\n" % error)
        return 1
    json.dump(samples, sys.stdout, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
