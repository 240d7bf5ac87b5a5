#!/usr/bin/python3
"""Runs pagesentry-check --json so that it writes every kind of line (a result with
warnings, one without, a body taken as RTF, failures of a file and of a URL, records of a
web archive that passed and failed, the summary with record counts; with --hash and -L
against a loopback server, URLs with their evidence, redirects, digests and a page
decoded from gzip; compressed files checked packed and with -z; a URL over IPv6 where the
machine has it on loopback)
and validates each line against docs/pagesentry-check.schema.json; every key a line holds
must be described there (the schema itself lets readers meet keys of later versions).
usage: check_schema.py PAGESENTRY_CHECK SOURCE_DIR"""
import gzip
import hashlib
import http.server
import json
import lzma
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading

import jsonschema

check, source = sys.argv[1], pathlib.Path(sys.argv[2])
schema = json.loads((source / "docs/pagesentry-check.schema.json").read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)


def undescribed(value, node, where="line"):
    """The keys of `value` (and of the objects within) that `node` does not describe."""
    while "$ref" in node:
        node = schema["$defs"][node["$ref"].rsplit("/", 1)[1]]
    if isinstance(value, list):
        return [key for item in value for key in undescribed(item, node.get("items", {}), where)]
    if not isinstance(value, dict):
        return []
    if "oneOf" in node:
        node = schema["$defs"][value.get("type", "result")]
    if "additionalProperties" in node and "properties" not in node:
        return []
    found = []
    for key, item in value.items():
        if key not in node.get("properties", {}):
            found.append(where + "." + key)
        else:
            found += undescribed(item, node["properties"][key], where + "." + key)
    return found


def validate(line):
    validator.validate(line)
    extra = undescribed(line, schema)
    if extra:
        sys.exit(f"keys not described in the schema: {extra}")

with tempfile.TemporaryDirectory() as tmp:
    folder = pathlib.Path(tmp)
    (folder / "quiet.html").write_text("<p>nothing</p>")
    (folder / "doc.rtf").write_text(r"{\rtf1 hello}")
    # A web archive: a page, one stored decoded under the server's Content-Encoding, a
    # redirect, a truncated resource, a record only counted and a damaged one.
    def record(kind, block, *fields):
        head = ["WARC/1.1", "WARC-Type: " + kind, "WARC-Record-ID: <urn:uuid:1>",
                "WARC-Date: 2024-05-01T12:00:00Z", "WARC-Target-URI: http://a.test/", *fields,
                "Content-Length: %d" % len(block)]
        return ("\r\n".join(head) + "\r\n\r\n").encode() + block + b"\r\n\r\n"
    archive = folder / "crawl.warc"
    archive.write_bytes(
        record("response", b"HTTP/1.1 200 OK\r\n\r\n<iframe>") +
        record("response", b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n<p>") +
        record("response", b"HTTP/1.1 301 Moved\r\nLocation: /\r\n\r\n") +
        record("resource", b"<p>cut", "WARC-Truncated: length") +
        record("request", b"GET / HTTP/1.1\r\n\r\n") +
        # A revisit of the first record, and one whose payload the run lacks.
        record("revisit", b"", "WARC-Refers-To: <urn:uuid:1>", "WARC-Payload-Digest: sha1:X") +
        record("revisit", b"", "WARC-Refers-To: <urn:uuid:2>",
               "WARC-Refers-To-Target-URI: http://b.test/") +
        b"WARC/1.1\r\nbroken\r\n\r\n")
    run = subprocess.run(
        [check, "--json", "--stats", str(source / "tests/data/all-patterns.html"), str(folder),
         str(folder / "missing.html"), "gopher://127.0.0.1/"],
        capture_output=True, check=False)
    hashed = subprocess.run([check, "--json", "--hash", str(archive)], capture_output=True,
                            check=False)
    # A compressed page checked packed (noted), unpacked with -z, and a cut one.
    (folder / "packed.xz").write_bytes(lzma.compress(b"<iframe>"))
    (folder / "cut.gz").write_bytes(gzip.compress(" ".join(map(str, range(3000))).encode())[:100])
    packed = [subprocess.run([check, "--json"] + z + [str(folder / "packed.xz"), str(folder / "cut.gz")],
                             capture_output=True, check=False) for z in ([], ["-z"])]
lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
kinds = set()
for line in lines:
    validate(line)
    if line["type"] == "summary":
        kinds.add("summary")
    elif not line["ok"]:
        kinds.add("failure")
    else:
        kinds.add(("warnings" if line["warnings"] else "clean") + "/" + line["loaded_as"])
    if "warc" in line:
        kinds.add("record/" + ("ok" if line["ok"] else "failure"))
    if "coding_ignored" in line:
        kinds.add("record/coding_ignored")
    if "warc_records" in line:
        kinds.add("summary/warc")
    if "revisit_of" in line:
        kinds.add("record/revisit")
    if "revisits_unresolved" in line:
        kinds.add("summary/revisits")
expected = {"summary", "failure", "warnings/plain", "clean/plain", "clean/rtf", "record/ok",
            "record/failure", "record/coding_ignored", "summary/warc", "record/revisit",
            "summary/revisits"}
if kinds != expected or run.returncode != 2 or lines[-1]["type"] != "summary":
    sys.exit(f"lines of kinds {sorted(kinds)}, status {run.returncode}; expected {sorted(expected)}")

# URLs: a redirect followed to a page, and a failing status, each with its evidence.
PAGE = b"<iframe>"
CODED = gzip.compress(PAGE)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/start":
            self.send_response(302)
            self.send_header("Location", "page")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/coded":
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(CODED)))
            self.end_headers()
            self.wfile.write(CODED)
            return
        found = self.path == "/page"
        self.send_response(200 if found else 404)
        body = PAGE if found else b"gone"
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d" % server.server_address[1]
fetched = subprocess.run([check, "--json", "--hash", "-L", base + "/start", base + "/gone",
                          base + "/coded"],
                         capture_output=True, check=False)
server.shutdown()
url_lines = [json.loads(line) for line in fetched.stdout.decode().splitlines()]
for line in url_lines:
    validate(line)
if (len(url_lines) != 3 or url_lines[2].get("decoded") != "gzip"
        or url_lines[2].get("sha256") != hashlib.sha256(CODED).hexdigest() or url_lines[0].get("final_url") != base + "/page"
        or url_lines[0].get("sha256") != hashlib.sha256(PAGE).hexdigest()
        or url_lines[0]["http"]["status"] != 200 or len(url_lines[0]["redirects"]) != 1
        or url_lines[1]["ok"] or url_lines[1]["http"]["status"] != 404):
    sys.exit(f"URL lines not as expected: {fetched.stdout.decode()}")
# Over IPv6 the remote address is written in brackets.
class Ipv6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
try:
    v6 = Ipv6Server(("::1", 0), Handler)
except OSError:
    v6 = None
    print("no IPv6 on loopback: the IPv6 line is not checked")
if v6:
    threading.Thread(target=v6.serve_forever, daemon=True).start()
    v6_port = v6.server_address[1]
    fetched = subprocess.run([check, "--json", "http://[::1]:%d/page" % v6_port],
                             capture_output=True, check=False)
    v6.shutdown()
    v6_lines = [json.loads(line) for line in fetched.stdout.decode().splitlines()]
    for line in v6_lines:
        validate(line)
    if len(v6_lines) != 1 or v6_lines[0]["http"]["remote"] != "[::1]:%d" % v6_port:
        sys.exit(f"IPv6 line not as expected: {fetched.stdout.decode()} {fetched.stderr.decode()}")
    url_lines += v6_lines
hashed_lines = [json.loads(line) for line in hashed.stdout.decode().splitlines()]
for line in hashed_lines:
    validate(line)
if not any("sha256" in line and "warc" in line for line in hashed_lines):
    sys.exit(f"no record with a digest: {hashed.stdout.decode()}")
packed_lines = [[json.loads(line) for line in run.stdout.decode().splitlines()] for run in packed]
for line in packed_lines[0] + packed_lines[1]:
    validate(line)
if ([line.get("compressed") for line in packed_lines[0]] != ["xz", "gzip"]
        or packed_lines[1][0].get("decoded") != "xz" or not packed_lines[1][0]["warnings"]
        or packed_lines[1][1]["error"]["kind"] != "EZDecompressionError"):
    sys.exit(f"compressed files not as expected: {packed_lines}")
print(f"{len(lines) + len(url_lines) + len(hashed_lines) + 4} lines valid")
