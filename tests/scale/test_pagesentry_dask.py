"""pagesentry-dask on a local cluster of two worker processes: its lines, its standard
error and its exit status equal those of one pagesentry-check run over the same web
archives, pages, folders and lists, also when a worker process is killed while it works.
Needs PAGESENTRY_CHECK (the command) and PAGESENTRY_DASK (the script) in the environment."""
import gzip
import json
import os
import pathlib
import socket
import subprocess
import tempfile
import unittest

CHECK = os.environ["PAGESENTRY_CHECK"]
DASK = os.environ["PAGESENTRY_DASK"]


def record(kind, uri, block, *fields):
    head = ["WARC/1.1", "WARC-Type: " + kind, "WARC-Record-ID: <urn:uuid:%d>" % len(block),
            "WARC-Date: 2024-05-01T12:00:00Z", *(["WARC-Target-URI: " + uri] if uri else []),
            *fields, "Content-Length: %d" % len(block)]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + block + b"\r\n\r\n"


def response(status, body, *headers):
    return ("\r\n".join([status, *headers]) + "\r\n\r\n").encode() + body


def crawl(n, seed):
    """A crawl's records: warcinfo, then request and response pairs, some with findings."""
    records = [record("warcinfo", "", b"software: test")]
    for i in range(n):
        uri = "http://site%d.test/%d" % (seed, i)
        body = b"<p>page %d</p>" % i + (b"<iframe src=x>" if i % 3 == 0 else b"")
        records.append(record("request", uri, b"GET / HTTP/1.1\r\n\r\n"))
        if i % 7 == 5:
            records.append(record("response", uri, response("HTTP/1.1 404 Not Found", b"")))
        else:
            records.append(record("response", uri, response("HTTP/1.1 200 OK", body)))
    return records


def normalized(out):
    lines = []
    for line in out.decode().splitlines():
        value = json.loads(line)
        value.pop("seconds", None)
        lines.append(value)
    return lines


class PagesentryDaskTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(self.tmp.name)
        self.root = root
        (root / "a.warc.gz").write_bytes(b"".join(gzip.compress(r) for r in crawl(40, 1)))
        (root / "b.warc").write_bytes(b"".join(crawl(25, 2)) + b"WARC/1.1\r\nbroken\r\n\r\n")
        (root / "c.warc.gz").write_bytes(gzip.compress(b"".join(crawl(30, 3))))
        site = root / "site"
        (site / "sub").mkdir(parents=True)
        for i in range(12):
            (site / ("p%02d.html" % i)).write_bytes(b"<p>%d</p>" % i + (b"ftp://" if i % 4 == 0 else b""))
        (site / "sub" / "d.WARC").write_bytes(b"".join(crawl(5, 4)))
        (site / "sub" / "binary.dat").write_bytes(b"x\0<iframe>")
        (root / "list.txt").write_bytes(b"site/p01.html\r\nmissing.html\n\nb.warc\n")
        self.args = ["--stats", "a.warc.gz", "site", "--list", "list.txt", "b.warc",
                     "page.html", "c.warc.gz"]
        (root / "page.html").write_bytes(b"<script>")

    def tearDown(self):
        # rm walks by descriptors, deeper than Python's recursion limit lets shutil.
        subprocess.run(["rm", "-rf", self.tmp.name], check=True)
        self.tmp.cleanup()

    def run_both(self, cli):
        one = subprocess.run([CHECK, "--json"] + self.args, cwd=self.root, capture_output=True)
        spread = subprocess.run([DASK, "--workers", "2", "--batch", "3", "--cli", cli, "--json"] + self.args,
                                cwd=self.root, capture_output=True, timeout=300)
        self.assertEqual(normalized(spread.stdout), normalized(one.stdout), spread.stderr.decode())
        self.assertEqual(spread.stderr, one.stderr)
        self.assertEqual(spread.returncode, one.returncode)
        self.assertEqual(one.returncode, 2)  # the 404s and the damaged record
        summary = normalized(one.stdout)[-1]
        self.assertEqual(summary["skipped"], 1)
        self.assertEqual(summary["warc_records"]["warcinfo"], 5)

    def test_lines_equal_one_run(self):
        self.run_both(CHECK)

    def test_lines_equal_one_run_when_a_worker_is_killed(self):
        # The first task to start kills the worker process running it, once; Dask runs the
        # task again on a worker that lives.
        marker = self.root / "killed"
        wrapper = self.root / "check-killing-its-worker"
        wrapper.write_text("#!/bin/sh\n"
                           "if mkdir %s 2>/dev/null; then kill -9 $PPID; sleep 5; exit 3; fi\n"
                           "exec %s \"$@\"\n" % (marker, CHECK))
        wrapper.chmod(0o755)
        self.run_both(str(wrapper))
        self.assertTrue(marker.exists())

    def test_a_folder_deeper_than_the_recursion_limit_gives_the_lines_of_one_run(self):
        deep = self.root / "deep"
        path = deep
        for depth in range(1100):
            path = path / "d"
            path.mkdir(parents=depth == 0)
            if depth in (0, 500):
                (path / "a.html").write_bytes(b"<iframe>")
                (path / "z.html").write_bytes(b"")
        (path / "f.html").write_bytes(b"ftp://")
        one = subprocess.run([CHECK, "--json", "deep"], cwd=self.root, capture_output=True)
        spread = subprocess.run([DASK, "--workers", "1", "--batch", "2", "--cli", CHECK, "deep"],
                                cwd=self.root, capture_output=True, timeout=300)
        self.assertEqual(len(normalized(one.stdout)), 5)
        self.assertEqual(normalized(spread.stdout), normalized(one.stdout), spread.stderr.decode())
        self.assertEqual((spread.stderr, spread.returncode), (one.stderr, one.returncode))

    def test_a_scheduler_that_cannot_be_reached_is_a_failure(self):
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            address = "tcp://127.0.0.1:%d" % closed.getsockname()[1]
        # Dask tries to connect for this long (30 s unless told).
        env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
        run = subprocess.run([DASK, "--scheduler", address, "--cli", CHECK, "page.html"],
                             cwd=self.root, capture_output=True, timeout=300, env=env)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout, b"")
        self.assertTrue(run.stderr.startswith(
            b"pagesentry-dask: cannot use the scheduler at " + address.encode() + b": "), run.stderr)
        self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)


if __name__ == "__main__":
    unittest.main()
