"""pagesentry-dask on a local cluster of two worker processes: its lines, its standard
error and its exit status equal those of one pagesentry-check run over the same web
archives, pages, folders, lists and URLs, also when a worker process is killed while it
works, and for every option pagesentry-check --help lists (or it refuses the option in its
own words); its progress line on a terminal. Needs PAGESENTRY_CHECK (the command) and PAGESENTRY_DASK (the script) in the
environment."""
import bz2
import gzip
import http.server
import json
import lzma
import os
import pathlib
import pty
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from warc_records import crawl, record, response  # noqa: E402

CHECK = os.environ["PAGESENTRY_CHECK"]
DASK = os.environ["PAGESENTRY_DASK"]


def without_times(value):
    """`value` without the times a run measures (a run's seconds, an exchange's elapsed_ms)."""
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if k not in ("seconds", "elapsed_ms")}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


def normalized(out):
    return [without_times(json.loads(line)) for line in out.decode().splitlines()]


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
        # task again on a worker that lives. (The targets are expanded before, here.)
        marker = self.root / "killed"
        wrapper = self.root / "check-killing-its-worker"
        wrapper.write_text("#!/bin/sh\n"
                           "if [ \"$1\" != --print-targets ] && mkdir %s 2>/dev/null; then\n"
                           "  kill -9 $PPID; sleep 5; exit 3\n"
                           "fi\n"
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

    def test_a_stopped_run_resumed_writes_what_one_run_writes(self):
        # Pages in tasks of one, a named pipe (fed only when the run is resumed) among
        # them: FILE holds the lines of the tasks before it, and the run is stopped there.
        site = self.root / "resume"
        site.mkdir()
        for i in range(12):
            (site / ("p%02d.html" % i)).write_bytes(b"<p>%d</p>" % i + (b"<iframe>" if i % 2 else b""))
        gate = site / "p06.html"
        gate.unlink()
        os.mkfifo(gate)
        args = ["--stats", "--list", "list.txt"]
        (self.root / "list.txt").write_bytes(b"".join(b"resume/p%02d.html\n" % i for i in range(12)))

        def feed():
            with open(gate, "wb") as pipe:
                pipe.write(b"<p>6</p><iframe>")
        feeder = threading.Thread(target=feed)
        feeder.start()
        one = subprocess.run([CHECK, "--json"] + args, cwd=self.root, capture_output=True)
        feeder.join()
        for how in (signal.SIGKILL, signal.SIGINT):
            with self.subTest(signal=how.name):
                for name in ("out", "journal"):
                    (self.root / name).unlink(missing_ok=True)
                command = [DASK, "--workers", "2", "--batch", "1", "--cli", CHECK, "-o", "out",
                           "--resume", "journal"] + args
                # Its own session: the signal goes to the front end and its workers, as
                # Ctrl-C reaches a terminal's foreground group.
                run = subprocess.Popen(command, cwd=self.root, start_new_session=True,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                out = self.root / "out"
                for _ in range(3000):
                    if out.exists() and out.read_bytes().count(b"\n") >= 6:
                        break
                    time.sleep(0.1)
                os.killpg(run.pid, how)
                run.wait(timeout=120)
                self.assertEqual(out.read_bytes().count(b"\n"), 6)
                feeder = threading.Thread(target=feed)
                feeder.start()
                again = subprocess.run(command, cwd=self.root, capture_output=True, timeout=300)
                feeder.join()
                self.assertEqual(again.returncode, one.returncode, again.stderr)
                self.assertEqual(normalized(out.read_bytes()), normalized(one.stdout))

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


def revisit(uri, name, *fields):
    return record("revisit", uri, b"HTTP/1.1 200 OK\r\n\r\n", "WARC-Record-ID: <urn:uuid:%s>" % name,
                  *fields)


def page(uri, name, status, body):
    return record("response", uri, response(status, body), "WARC-Record-ID: <urn:uuid:%s>" % name,
                  "WARC-Payload-Digest: sha1:%s" % name)


class RevisitTest(unittest.TestCase):
    """Revisits in one archive whose payloads are in earlier archives, each archive a task of
    its own: pagesentry-dask resolves them as one run does, with --only-findings too."""

    def test_revisits_across_tasks_give_the_lines_of_one_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "a.warc.gz").write_bytes(b"".join(gzip.compress(r) for r in [
                page("http://a.test/", "A", "HTTP/1.1 200 OK", b"<iframe src=x>"),
                page("http://b.test/", "B", "HTTP/1.1 200 OK", b"clean"),
                page("http://c.test/", "C", "HTTP/1.1 404 Not Found", b""),
                revisit("http://b.test/", "v0", "WARC-Payload-Digest: sha1:B")]))
            (root / "b.warc").write_bytes(b"".join([
                # An earlier record under the same digest and URI, in the task before.
                page("http://b.test/", "B", "HTTP/1.1 200 OK", b"<iframe>"),
                revisit("http://b.test/", "v1", "WARC-Payload-Digest: sha1:B"),
                revisit("http://a.test/x", "v2", "WARC-Refers-To: <urn:uuid:A>"),
                revisit("http://x.test/", "v3", "WARC-Payload-Digest: sha1:B",
                        "WARC-Refers-To-Target-URI: <http://b.test/>"),
                revisit("http://c.test/", "v4", "WARC-Refers-To: <urn:uuid:C>"),
                revisit("http://d.test/", "v5", "WARC-Refers-To: <urn:uuid:D>")]))
            (root / "c.warc").write_bytes(revisit("http://a.test/", "v6", "WARC-Refers-To: <urn:uuid:A>"))
            for extra in ([], ["--only-findings"], ["--exit-zero"]):
                args = ["--json", "--stats"] + extra + ["a.warc.gz", "b.warc", "c.warc"]
                one = subprocess.run([CHECK] + args, cwd=root, capture_output=True)
                spread = subprocess.run([DASK, "--workers", "2", "--cli", CHECK] + args, cwd=root,
                                        capture_output=True, timeout=300)
                lines = normalized(one.stdout)
                self.assertEqual(normalized(spread.stdout), lines, spread.stderr.decode())
                self.assertEqual((spread.stderr, spread.returncode), (one.stderr, one.returncode))
                self.assertEqual(lines[-1]["revisits_unresolved"], 1)
                if not extra:
                    self.assertEqual(sum("revisit_of" in line for line in lines), 6)


def read_all(fd):
    """Everything written to the pseudo-terminal whose master is `fd`, until its last
    writer closes it (Linux then fails the read with EIO)."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk


class TerminalTest(unittest.TestCase):
    """What pagesentry-dask shows on a terminal (a pseudo-terminal here): the progress line
    on standard error while the tasks run, erased at the end; none on a pipe or with
    --quiet. And the version, with the pagesentry-check beside it as its default --cli."""

    ERASE = b"\r\x1b[K"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        root = self.root = pathlib.Path(self.tmp.name)
        for i in range(4):
            (root / ("p%d.html" % i)).write_bytes(b"<p>%d</p>" % i + (b"<iframe>" if i % 2 else b""))
        # Each task lasts long enough for the line to be drawn between tasks.
        self.slow = root / "slow-check"
        self.slow.write_text("#!/bin/sh\n"
                             "[ \"$1\" = --print-targets ] || sleep 1\n"
                             "exec %s \"$@\"\n" % CHECK)
        self.slow.chmod(0o755)
        self.targets = ["p%d.html" % i for i in range(4)]
        self.one = subprocess.run([CHECK, "--json"] + self.targets, cwd=root, capture_output=True)

    def run_on_terminal(self, *extra):
        """pagesentry-dask with standard error on a pseudo-terminal: (stdout, what the
        terminal got, status)."""
        master, slave = pty.openpty()
        try:
            run = subprocess.Popen([DASK, "--workers", "1", "--batch", "1", "--cli", str(self.slow),
                                    *extra, "--json"] + self.targets, cwd=self.root,
                                   stdout=subprocess.PIPE, stderr=slave)
        finally:
            os.close(slave)
        with ThreadPoolExecutor(1) as pool:
            terminal = pool.submit(read_all, master)
            out = run.communicate(timeout=300)[0]
            shown = terminal.result(timeout=60)
        os.close(master)
        return out, shown, run.returncode

    def test_the_progress_line_is_drawn_and_erased_on_a_terminal(self):
        out, shown, status = self.run_on_terminal()
        self.assertEqual((normalized(out), status), (normalized(self.one.stdout), 1))
        drawn = re.findall(rb"\r\x1b\[K(\d+)/4 tasks, (\d+)/4 targets, [0-9.]+ MB, [0-9.]+ MB/s",
                           shown)
        self.assertTrue(drawn, shown)
        self.assertTrue(all(tasks == targets for tasks, targets in drawn), shown)
        # Nothing but progress lines and their erasing; the last line drawn is erased.
        self.assertEqual(re.sub(rb"\r\x1b\[K[^\r]*", b"", shown), b"", shown)
        self.assertTrue(shown.endswith(self.ERASE), shown)

    def test_no_progress_on_a_pipe_or_when_quiet(self):
        run = subprocess.run([DASK, "--workers", "1", "--batch", "1", "--cli", str(self.slow),
                              "--json"] + self.targets, cwd=self.root, capture_output=True,
                             timeout=300)
        self.assertEqual((normalized(run.stdout), run.stderr, run.returncode),
                         (normalized(self.one.stdout), b"", 1))
        out, shown, status = self.run_on_terminal("--quiet")
        self.assertEqual((out, shown, status), (b"", b"", 1))

    def test_the_version_is_the_projects_and_the_default_cli_is_the_one_beside_it(self):
        # Installed as the package installs it: pagesentry-check in the same folder, and
        # none on PATH.
        bin_folder = self.root / "bin"
        bin_folder.mkdir()
        (bin_folder / "pagesentry-dask").write_bytes(pathlib.Path(DASK).read_bytes())
        (bin_folder / "pagesentry-dask").chmod(0o755)
        (bin_folder / "pagesentry-check").symlink_to(CHECK)
        check_version = subprocess.run([CHECK, "--version"], capture_output=True, check=True).stdout
        self.assertRegex(check_version, rb"^pagesentry-check [0-9]+\.[0-9]+\.[0-9]+\n$")
        env = dict(os.environ, PATH="/nonexistent")
        for args in (["--version"], ["-V"], ["--json", "--version", "p0.html"]):
            with self.subTest(args=args):
                run = subprocess.run([str(bin_folder / "pagesentry-dask")] + args, cwd=self.root,
                                     capture_output=True, env=env)
                self.assertEqual((run.stdout, run.stderr, run.returncode),
                                 (check_version.replace(b"-check ", b"-dask "), b"", 0))


class Pages(http.server.BaseHTTPRequestHandler):
    """A loopback site: pages with and without findings, a redirect, a chain of two."""
    protocol_version = "HTTP/1.1"
    ROUTES = {"/page": (200, b"<iframe src=x>", None), "/plain": (200, b"<p>ok</p>", None),
              "/redirect": (302, b"", "/page"), "/chain": (302, b"", "/chain2"),
              "/chain2": (302, b"", "/plain")}

    def do_GET(self):
        status, body, location = self.ROUTES.get(self.path.split("?")[0], (404, b"", None))
        # No Date or Server header: both runs must see the same bytes.
        self.send_response_only(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def listed_options():
    """Every option pagesentry-check --help lists, long and short."""
    help_text = subprocess.run([CHECK, "--help"], capture_output=True, check=True).stdout.decode()
    options = set()
    for line in help_text.splitlines():
        match = re.match(r"^  (?:(-\w), )?\s*(--[a-z0-9-]+)", line)
        if match:
            options.update(o for o in match.groups() if o)
    return options


def stop(process):
    process.terminate()
    process.wait(timeout=60)


class EveryOptionTest(unittest.TestCase):
    """Each option of pagesentry-check's --help through pagesentry-dask on a scheduler and
    two worker processes started here, against one pagesentry-check --json run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.root = pathlib.Path(cls.tmp.name)
        site = root / "site"
        (site / "sub").mkdir(parents=True)
        for i in range(6):
            (site / ("p%02d.html" % i)).write_bytes(b"<p>%d</p>" % i + (b"<iframe>" if i % 2 else b""))
        # A NUL just inside the sniffed start makes a walked file binary; just past it, not.
        (site / "sub" / "bin-in.dat").write_bytes(b"a" * 8191 + b"\0<iframe>")
        (site / "sub" / "bin-out.dat").write_bytes(b"a" * 8192 + b"\0<iframe>")
        (site / "sub" / "d.WARC").write_bytes(b"".join(crawl(4, 4)))
        (site / "sub" / "new\nline.html").write_bytes(b"<script>")
        (root / "crawl.warc.gz").write_bytes(b"".join(gzip.compress(r) for r in crawl(9, 1)))
        (root / "crawl.dat").write_bytes(b"".join(crawl(5, 2)))
        (root / "page.html").write_bytes(b"<script>")
        (root / "doc.rtf").write_bytes(b"{\\rtf1\\ansi {\\field{\\*\\fldinst HYPERLINK x}}<iframe>}")
        (root / "ca.pem").write_bytes(b"not a certificate\n")
        # Compressed pages (gzip and xz start with a NUL, so walks pass over them unless
        # -z) and a cut one.
        packed = root / "packed"
        packed.mkdir()
        (packed / "page.html.gz").write_bytes(gzip.compress(b"<iframe>"))
        (packed / "notes.bz2").write_bytes(bz2.compress(b"ftp://x"))
        (packed / "odd-name").write_bytes(lzma.compress(b"<script>"))
        (packed / "cut.gz").write_bytes(gzip.compress(" ".join(map(str, range(3000))).encode())[:100])
        linked = root / "linked"
        linked.mkdir()
        (linked / "site").symlink_to("../site")
        (linked / "loop").symlink_to(".")
        cls.addClassCleanup(cls.tmp.cleanup)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cls.addClassCleanup(server.server_close)
        cls.addClassCleanup(server.shutdown)
        url = cls.url = "http://127.0.0.1:%d" % server.server_address[1]
        # A list with what a run refuses: a line past the longest path, a NUL, an entry
        # that cannot be opened; and pages, a folder, an archive, URLs around them.
        (root / "list.txt").write_bytes(b"\n".join([
            b"site/p01.html", b"missing.html", b"a" * 5000, b"x\0y", b"crawl.warc.gz",
            (url + "/page").encode(), b"site/sub", b"page.html\r", b""]))
        (root / "list0.txt").write_bytes(b"\0".join([
            b"site/sub/new\nline.html", b"x\ny", (url + "/plain").encode(), b"linked", b""]))

        # The scheduler and its workers run in the fixture's folder, as the paths are relative.
        scheduler_file = root / "scheduler.json"
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root)
        cls.scheduler = subprocess.Popen(
            ["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", str(scheduler_file)], **quiet)
        cls.addClassCleanup(stop, cls.scheduler)
        for _ in range(1200):  # until it has written where it listens, or has ended
            if scheduler_file.exists() and scheduler_file.stat().st_size:
                break
            try:
                cls.scheduler.wait(timeout=0.1)
                raise AssertionError("dask-scheduler ended with status %d" % cls.scheduler.returncode)
            except subprocess.TimeoutExpired:
                pass
        cls.address = json.loads(scheduler_file.read_text())["address"]
        workers = subprocess.Popen(
            ["dask-worker", "--nworkers", "2", "--nthreads", "1", "--no-dashboard", "--host",
             "127.0.0.1", "--scheduler-file", str(scheduler_file)], **quiet)
        cls.addClassCleanup(stop, workers)

    def cases(self):
        """Per long option of --help, the command lines that run it (short forms included)."""
        u = self.url
        urls = [u + "/page", u + "/plain", u + "/page?2", "http://localhost:%s/plain" % u.rsplit(":", 1)[1]]
        everything = ["site", "--list", "list.txt", "crawl.warc.gz", "page.html", "doc.rtf"] + urls
        return {
            "--file": [["-f", "page.html", "--file", "crawl.warc.gz", "--file=site/p01.html"]],
            "--list": [["--list", "list.txt"], ["--list=list.txt", "--list", "no-such-list", "site"]],
            "--null": [["-0", "--list", "list0.txt"], ["--null", "--list", "list.txt"]],
            "--follow": [["--follow", "linked"], ["linked"]],
            "--binary": [["--binary", "site"], ["site"]],
            "--warc": [["--warc", "crawl.dat", "site/sub"], ["--warc", "--list", "list.txt"]],
            "--glob": [["-g", "*.html", "-g", "!p01.html", "site", "packed"],
                       ["--glob=!sub", "--binary", "site", "page.html"]],
            "--max-filesize": [["--max-filesize", "20", "--stats", "site", "packed"]],
            "--max-depth": [["--max-depth", "1", "site", "linked"], ["--max-depth=0", "site", "page.html"]],
            # Unpacking reaches the checks of the tasks: the lines say "decoded".
            "--decompress": [["-z", "--stats", "packed", "site"],
                             ["--decompress", "packed/page.html.gz", "--list", "list.txt"], ["packed"]],
            "--explain": [["--explain"] + everything],
            "--json": [["--json"] + everything],
            "--only-findings": [["--only-findings"] + everything],
            "--skip": [["--skip", "1,2,3"] + everything],
            "--color": [["--color", "always", "site"], ["--color=never", "site"]],
            "--quiet": [["-q", "--stats"] + everything, ["--quiet", "site"]],
            "--hash": [["--hash"] + everything],
            "--stats": [["--stats"] + everything],
            "--as-plain": [["--as-plain", "doc.rtf", "site"], ["doc.rtf"]],
            "--timeout": [["--timeout", "20"] + urls],
            "--max-time": [["--max-time=30"] + urls],
            "--threads": [["--threads", "1", "site"], ["-j", "1", "site"], ["-qj1", "--stats", "site"]],
            "--jobs": [["--jobs", "2"] + urls],
            "--per-host": [["--per-host", "2"] + urls],
            "--location": [["-L", u + "/redirect", u + "/chain"], ["--location", u + "/redirect"],
                           [u + "/redirect"]],
            "--max-redirs": [["-L", "--max-redirs", "1", u + "/chain", u + "/redirect"]],
            "--cacert": [["--cacert", "ca.pem"] + urls],
            "--insecure": [["--insecure", "site/p01.html"] + urls],
            # Under -6 the URLs fail (127.0.0.1 is refused outright): alike in both.
            "--ipv4": [["-4"] + urls, ["--ipv4", "page.html"] + urls],
            "--ipv6": [["-6"] + urls, ["--ipv6", "site/p01.html"] + urls],
            "--exit-zero": [["--exit-zero", "site"]],
            "--output": [["-o", "lines.out", "site", "page.html"],
                         ["--output=lines.out", "--stats"] + everything],
            "--resume": [["-o", "lines.out", "--resume", "lines.journal", "--stats"] + everything],
            # Refused in the front end's own words.
            "--raw": [["--raw", "site"]],
            "--files-with-matches": [["-l", "site"], ["--files-with-matches", "-0", "site"]],
            "--count": [["-c", "site"], ["--count", "-q", "--only-findings", "site"]],
            "--cdxj": [["--cdxj", "site"]],
            "--report": [["--report", "report.html", "site"]],
            "--print-targets": [["--print-targets", "site"]],
            # The front end's help and version.
            "--help": [["-h"], ["--json", "--help", "site"]],
            "--version": [["-V"], ["--version", "site"]],
        }

    REFUSED = {"--raw", "--files-with-matches", "--count", "--cdxj", "--report", "--print-targets"}

    def dask(self, args, stdin=None):
        return subprocess.run([DASK, "--scheduler", self.address, "--cli", CHECK, "--batch", "2"] + args,
                              cwd=self.root, input=stdin, capture_output=True, timeout=300)

    def dask_all(self, runs):
        """self.dask of each (args, stdin) of `runs`, in order. The runs are independent and
        spend most of their time waiting (a client starting, the scheduler's round trips), so
        several share the cluster at once, as the runs of several users would."""
        with ThreadPoolExecutor(4) as pool:
            return list(pool.map(lambda run: self.dask(*run), runs))

    def test_every_option_of_the_help_is_run(self):
        cases = self.cases()
        listed = listed_options()
        self.assertEqual(set(cases), {o for o in listed if o.startswith("--")},
                         "options of pagesentry-check --help not run through pagesentry-dask")
        used = {word.split("=")[0] for runs in cases.values() for args in runs for word in args}
        self.assertFalse(listed - used, "short options not run through pagesentry-dask")

    def test_every_option_gives_the_output_of_one_run(self):
        # Runs that write FILE share its name, so they go one after another; the others share
        # the cluster four at a time.
        runs = [(option, args) for option, arg_lists in self.cases().items() for args in arg_lists]
        to_file = [run for run in runs if run[0] in ("--output", "--resume")]
        at_once = [run for run in runs if run not in to_file]
        for (option, args), spread in zip(at_once, self.dask_all([(args, None) for _, args in at_once])):
            with self.subTest(args=args):
                if option in self.REFUSED:
                    self.assertEqual((spread.returncode, spread.stdout), (2, b""))
                    self.assertTrue(spread.stderr.startswith(
                        b"pagesentry-dask: %s is not offered: " % option.encode()), spread.stderr)
                elif option == "--help":
                    self.assertEqual(spread.returncode, 0, spread.stderr)
                    self.assertTrue(spread.stdout.startswith(b"Usage: pagesentry-dask "))
                elif option == "--version":
                    one = subprocess.run([CHECK, "--version"], capture_output=True)
                    self.assertEqual((spread.stdout, spread.returncode),
                                     (one.stdout.replace(b"-check ", b"-dask "), 0))
                else:
                    one = subprocess.run([CHECK, "--json"] + args, cwd=self.root, capture_output=True)
                    self.assert_same(spread, one)
                    if option == "--decompress" and args[0] != "packed":
                        self.assertIn(b'"decoded":"gzip"', spread.stdout)
        for option, args in to_file:
            with self.subTest(args=args):
                for name in ("lines.out", "lines.journal"):  # FILE of each from nothing
                    (self.root / name).unlink(missing_ok=True)
                spread = self.dask(args)
                spread_lines = (self.root / "lines.out").read_bytes()
                (self.root / "lines.journal").unlink(missing_ok=True)
                one = subprocess.run([CHECK, "--json"] + args, cwd=self.root, capture_output=True)
                self.assert_same(spread, one)
                self.assertEqual(normalized(spread_lines),
                                 normalized((self.root / "lines.out").read_bytes()))

    def test_a_list_on_standard_input_and_a_wrong_command_line_give_what_one_run_gives(self):
        # "-" in a list read from standard input is refused.
        listed = (self.root / "list.txt").read_bytes() + b"-\n"
        runs = [(["--list", "-", "--stats"], listed),
                (["-0", "--list", "-"], (self.root / "list0.txt").read_bytes()),
                (["--no-such-option", "site"], None), (["--timeout", "x", "site"], None),
                (["--list", "-", "-"], b"")]
        for (args, stdin), spread in zip(runs, self.dask_all(runs)):
            with self.subTest(args=args):
                one = subprocess.run([CHECK, "--json"] + args, cwd=self.root, input=stdin,
                                     capture_output=True)
                self.assert_same(spread, one)

    def test_no_target_and_standard_input_piped_is_refused_here(self):
        # One run reads the page piped in; its workers cannot, so the front end says so.
        spread = self.dask([], b"<iframe>")
        self.assertEqual((spread.returncode, spread.stdout), (2, b""))
        self.assertTrue(spread.stderr.startswith(
            b"pagesentry-dask: standard input cannot be a page here"), spread.stderr)

    def assert_same(self, spread, one):
        self.assertEqual(normalized(spread.stdout), normalized(one.stdout), spread.stderr.decode())
        # The summary on standard error (--quiet --stats) tells the time the run took.
        took = re.compile(r" in [0-9.]+ s(;|\n)")
        self.assertEqual(took.sub(r"\1", spread.stderr.decode()), took.sub(r"\1", one.stderr.decode()))
        self.assertEqual(spread.returncode, one.returncode)


if __name__ == "__main__":
    unittest.main()
