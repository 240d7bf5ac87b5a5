#!/usr/bin/python3
"""Runs pagesentry-check --json so that it writes every kind of line (a result with
warnings, one without, a body taken as RTF, failures of a file and of a URL, the summary)
and validates each line against docs/pagesentry-check.schema.json.
usage: check_schema.py PAGESENTRY_CHECK SOURCE_DIR"""
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

check, source = sys.argv[1], pathlib.Path(sys.argv[2])
schema = json.loads((source / "docs/pagesentry-check.schema.json").read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

with tempfile.TemporaryDirectory() as tmp:
    folder = pathlib.Path(tmp)
    (folder / "quiet.html").write_text("<p>nothing</p>")
    (folder / "doc.rtf").write_text(r"{\rtf1 hello}")
    run = subprocess.run(
        [check, "--json", "--stats", str(source / "tests/data/all-patterns.html"), str(folder),
         str(folder / "missing.html"), "gopher://127.0.0.1/"],
        capture_output=True, check=False)
lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
kinds = set()
for line in lines:
    validator.validate(line)
    if line["type"] == "summary":
        kinds.add("summary")
    elif not line["ok"]:
        kinds.add("failure")
    else:
        kinds.add(("warnings" if line["warnings"] else "clean") + "/" + line["loaded_as"])
expected = {"summary", "failure", "warnings/plain", "clean/plain", "clean/rtf"}
if kinds != expected or run.returncode != 2 or lines[-1]["type"] != "summary":
    sys.exit(f"lines of kinds {sorted(kinds)}, status {run.returncode}; expected {sorted(expected)}")
print(f"{len(lines)} lines valid")
