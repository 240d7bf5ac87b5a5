"""pagesentry-check --cdxj, and the "length" of web-archive JSON lines, against what other
tools write for the same archives: the index of the npm package warcio (its cdx-index),
record for record and byte for byte, and wget's own --warc-cdx where its fields overlap.
The archives: warcio's and a public crawl's (tests/data/warc), ours (plain and gzipped
record by record), and wget's crawls of a loopback Python server, compressed or not, and
deduplicated (revisits).
Usage: cdxj_test.py PAGESENTRY-CHECK WARCIO-CLI DATA-DIR"""
import gzip
import http.server
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import unittest

CHECK, WARCIO, DATA = sys.argv.pop(1), sys.argv.pop(1), pathlib.Path(sys.argv.pop(1))
if not os.path.exists(WARCIO):
    sys.exit("cdxj_test.py: %s is missing: scripts/install-deps.sh installs it" % WARCIO)
# The records pagesentry-check gives lines for; warcio's index leaves out resources that
# hold WARC fields, so the archives here have none.
INDEXED = ("response", "resource", "revisit")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=120, **kwargs)


def warcio(*args):
    result = run(["node", WARCIO] + list(args))
    assert result.returncode == 0, result.stderr
    return result.stdout.decode().splitlines()


def split_line(line):
    """"KEY TIME {...}" as (key, time, object); the key may hold blanks."""
    head, _, rest = line.partition(" {")
    key, _, stamp = head.rpartition(" ")
    return key, stamp, json.loads("{" + rest)


def without_verdict(line):
    """Our line without the "pagesentry" member that ends its object: the line warcio
    writes for the record."""
    cut = line.rindex(',"pagesentry":')
    return line[:cut] + "}"


def record(kind, uri, block, number, fields=()):
    head = ["WARC/1.1", "WARC-Type: " + kind, "WARC-Record-ID: <urn:uuid:%08d>" % number,
            "WARC-Date: 2024-05-01T12:00:%02dZ" % number]
    if uri is not None:
        head.append("WARC-Target-URI: " + uri)
    head += list(fields) + ["Content-Length: %d" % len(block)]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + block + b"\r\n\r\n"


def our_records():
    http = "application/http; msgtype=response"
    page = b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<iframe src=x>"
    return [
        record("warcinfo", None, b"software: test\r\n", 0, ["Content-Type: application/warc-fields"]),
        record("request", "http://www.example.com/a?z=1&b=2", b"GET /a HTTP/1.1\r\n\r\n", 1),
        record("response", "http://www.example.com/a?z=1&b=2", page, 2,
               ["Content-Type: " + http, "WARC-Payload-Digest: sha1:G7HRM7BGOKSKMSXZAHMUQTTV53QOFSMK"]),
        # (A head of no header lines would not do: warcio then counts two bytes of the
        # CR LF CR LF behind the record in its length.)
        record("response", "https://Example.COM:443/x/../y/%7E/",
               b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 3,
               ["Content-Type: " + http]),
        record("response", "http://127.0.0.1:8080/p?q=a b", b"HTTP/1.0 200\r\nContent-type: text/plain\r\n\r\nhi", 4,
               ["Content-Type: " + http]),
        record("resource", "file:///tmp/page.html", b"<script>alert(1)</script>", 5,
               ["Content-Type: text/html; charset=utf-8"]),
        record("revisit", "http://www.example.com/a?z=1&b=2",
               b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 6,
               ["Content-Type: " + http, "WARC-Refers-To: <urn:uuid:00000002>",
                "WARC-Payload-Digest: sha1:G7HRM7BGOKSKMSXZAHMUQTTV53QOFSMK"]),
        record("metadata", "http://www.example.com/a?z=1&b=2", b"via: x\r\n", 7,
               ["Content-Type: text/plain"]),
    ]


class Site:
    """Python's file server on loopback over a few pages: links, a query, a folder
    listing, a missing page."""

    def __init__(self, root):
        (root / "sub").mkdir(parents=True)
        (root / "index.html").write_text(
            '<a href="page1.html">1</a> <a href="page2.html?b=2&amp;a=1">2</a> '
            '<a href="sub/">s</a> <a href="missing.html">m</a><iframe src="page1.html"></iframe>')
        (root / "page1.html").write_text("<script>alert(1)</script>")
        (root / "page2.html").write_text("plain")
        (root / "sub" / "a.txt").write_text("x")
        handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=str(root))
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CdxjTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(cls.tmp.name)
        records = our_records()
        (root / "ours.warc").write_bytes(b"".join(records))
        (root / "ours.warc.gz").write_bytes(b"".join(gzip.compress(r, mtime=0) for r in records))
        site = Site(root / "site")
        try:
            for name, extra in (("crawl", []), ("plain", ["--no-warc-compression"]),
                                ("dedup", ["--warc-dedup=crawl.cdx"])):
                result = run(["wget", "-q", "-r", "-l", "2", "-P", "dl-" + name,
                              "--warc-file=" + name, "--warc-cdx"] + extra + [site.url], cwd=root)
                assert result.returncode in (0, 8), result.stderr  # 8: the missing page
        finally:
            site.close()
        cls.archives = ([DATA / name for name in
                         ("warcio-example.warc", "warcio-example.warc.gz",
                          "warcio-example-resource.warc.gz",
                          "warcio-example-wget-bad-target-uri.warc.gz",
                          "commoncrawl-2014-excerpt.warc")] +
                        [root / name for name in ("ours.warc", "ours.warc.gz", "crawl.warc.gz",
                                                  "plain.warc", "dedup.warc.gz")])
        cls.root = root

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def ours(self, *args):
        # Status 2 for the failures some crawls hold (404 pages, revisits of another file).
        result = run([CHECK, "--cdxj", "--exit-zero"] + [str(a) for a in args])
        self.assertIn(result.returncode, (0, 2), result.stderr)
        return result.stdout.decode().splitlines()

    def test_every_field_of_every_record_equals_warcio(self):
        for archive in self.archives:
            with self.subTest(archive=archive.name):
                kinds = {entry["offset"]: entry for entry in map(json.loads, warcio(
                    "index", str(archive), "--fields", "offset", "warc-type", "content-type"))}
                theirs = [line for line in warcio("cdx-index", str(archive))
                          if kinds[int(split_line(line)[2]["offset"])]["warc-type"] in INDEXED]
                ours = self.ours(archive)
                self.assertTrue(ours)
                self.assertEqual([without_verdict(line) for line in ours], theirs)
                # In record order, each with its verdict.
                offsets = [int(split_line(line)[2]["offset"]) for line in ours]
                self.assertEqual(offsets, sorted(offsets))
                for line in ours:
                    verdict = split_line(line)[2]["pagesentry"]
                    self.assertTrue(list(verdict) in (["rules"], ["error"]), line)

    def test_json_lines_give_warcio_offsets_and_lengths_that_pull_the_record_out(self):
        for archive in self.archives:
            with self.subTest(archive=archive.name):
                theirs = {int(split_line(l)[2]["offset"]): int(split_line(l)[2]["length"])
                          for l in warcio("cdx-index", "--all", str(archive))}
                result = run([CHECK, "--json", "--exit-zero", str(archive)])
                lines = [json.loads(l) for l in result.stdout.decode().splitlines()]
                places = [(l["warc"]["offset"], l["warc"]["length"]) for l in lines]
                self.assertTrue(places)
                self.assertEqual(places, [(offset, theirs[offset]) for offset, _ in places])
                data = archive.read_bytes()
                for offset, length in places:
                    piece = data[offset:offset + length]
                    if archive.suffix == ".gz":
                        piece = gzip.decompress(piece)  # exactly one whole member
                    self.assertTrue(piece.startswith(b"WARC/1."), (offset, piece[:40]))
                    head, _, block = piece.partition(b"\r\n\r\n")
                    declared = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                    self.assertEqual(len(block) - (4 if archive.suffix == ".gz" else 0),
                                     int(declared[0].split(b":")[1]))

    def test_what_wget_indexes_itself_agrees(self):
        # wget's CDX: a original URL, b time, m mime, s status, k digest, V offset of the
        # gzip member, g file name (no length).
        for name in ("crawl", "dedup"):
            with self.subTest(archive=name):
                rows = (self.root / (name + ".cdx")).read_text().splitlines()
                self.assertEqual(rows[0], " CDX a b a m s k r M V g u")
                ours = {}
                for line in self.ours(self.root / (name + ".warc.gz")):
                    key, stamp, fields = split_line(line)
                    ours[int(fields["offset"])] = (fields["url"], stamp, fields.get("mime"),
                                                   fields.get("status"), fields.get("digest"),
                                                   fields["filename"])
                self.assertGreater(len(rows), 1)
                for row in rows[1:]:
                    a, b, _, m, s, k, _, _, v, g, _ = row.split(" ")
                    self.assertEqual(ours.get(int(v)), (a, b, m, s, k, g), row)

    def test_a_file_gzipped_as_one_stream(self):
        # Offsets and lengths count in the unpacked stream: the JSON lines say so and give
        # those of the plain file; an index line cannot say so and leaves them out.
        plain = DATA / "warcio-example.warc"
        stream = self.root / "stream.warc.gz"
        stream.write_bytes(gzip.compress(plain.read_bytes()))

        def places(path):
            result = run([CHECK, "--json", "--exit-zero", str(path)])
            return [(l["warc"]["offset"], l["warc"]["length"], l["warc"].get("offset_unpacked"))
                    for l in map(json.loads, result.stdout.decode().splitlines())]
        self.assertEqual(places(stream), [(o, n, True) for o, n, _ in places(plain)])
        for ours, plain_line in zip(self.ours(stream), self.ours(plain)):
            fields, plain_fields = split_line(ours)[2], split_line(plain_line)[2]
            for key in ("offset", "length"):
                del plain_fields[key]
            plain_fields["filename"] = "stream.warc.gz"
            self.assertEqual(fields, plain_fields)

    def test_other_targets_give_no_line_but_count(self):
        page = self.root / "page.html"
        page.write_text("<iframe src=x>")
        archive = self.root / "ours.warc.gz"
        result = run([CHECK, "--cdxj", str(page), str(archive), str(self.root / "none.html")])
        self.assertEqual(result.returncode, 2)  # the file that is not there
        self.assertEqual(result.stdout.decode().splitlines(), self.ours(archive))
        self.assertIn(b"none.html", result.stderr)
        # Findings: the page's, a record's; --only-findings keeps only their lines.
        self.assertEqual(run([CHECK, "--cdxj", "-q", str(page)]).returncode, 1)
        findings = run([CHECK, "--cdxj", "--only-findings", "--exit-zero", str(archive)])
        lines = findings.stdout.decode().splitlines()
        self.assertTrue(lines)
        self.assertEqual(lines, [l for l in self.ours(archive)
                                 if split_line(l)[2]["pagesentry"].get("rules") != []])
        for other in ("--json", "--raw"):
            refused = run([CHECK, "--cdxj", other, str(archive)])
            self.assertEqual((refused.returncode, refused.stdout), (2, b""))
            self.assertIn(b"exclude each other", refused.stderr)


if __name__ == "__main__":
    unittest.main()
