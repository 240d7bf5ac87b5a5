"""pagesentry-check -o FILE --resume JOURNAL, killed (SIGKILL) or stopped (SIGINT, SIGTERM)
at points among files, among URLs on a loopback server and inside web archives, then run
again: FILE ends exactly as one uninterrupted run writes it (times aside), whatever the
kill point. The points are made exact by a gate: a named pipe among the files or as the
archive (fed only as far as the point), or a URL the server holds back; the run is stopped
once FILE holds the lines before the gate. Also: a journal of another command, targets that
changed under a journal, and FILE damaged as a power loss can leave it.
Usage: resume_test.py PAGESENTRY-CHECK"""
import gzip
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ["PAGESENTRY_CHECK"]
# A guard against a hung run, not a measure of speed.
GUARD_SECONDS = 60


def page(i, filler=b""):
    return (b"<p>page %d</p>" % i + (b"<iframe src=x></iframe>" if i % 3 == 0 else b"") +
            b"<!-- " + filler + b" -->")


# Pages in archives are this big, so that a reader's look-ahead (far less) cannot hide
# where the gate is: the records ending this far before the bytes fed must give lines.
ARCHIVE_PAGE_BYTES = 20000
LOOK_AHEAD_BYTES = 128 << 10


def record(kind, uri, block, number):
    head = ["WARC/1.1", "WARC-Type: " + kind, "WARC-Record-ID: <urn:uuid:%08d>" % number,
            "WARC-Date: 2024-05-01T12:00:00Z", "WARC-Target-URI: " + uri,
            "Content-Type: application/http; msgtype=" + kind, "Content-Length: %d" % len(block)]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + block + b"\r\n\r\n"


def archive_members(n):
    """The records of a crawl, one a member: request and response pairs, the pages padded
    with hexadecimal digits that gzip cannot shrink much."""
    members = []
    for i in range(n):
        uri = "http://site.test/%d" % i
        filler = os.urandom(ARCHIVE_PAGE_BYTES // 2).hex().encode()
        members.append(record("request", uri, b"GET / HTTP/1.1\r\n\r\n", 2 * i))
        members.append(record("response", uri, b"HTTP/1.1 200 OK\r\n\r\n" + page(i, filler),
                              2 * i + 1))
    return members


def responses_before(sizes, fed):
    """The response records (every second member) that end a look-ahead before `fed`."""
    end, lines = 0, 0
    for number, size in enumerate(sizes):
        end += size
        if end + LOOK_AHEAD_BYTES > fed:
            break
        lines += number % 2
    return lines


def without_times(value):
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if k not in ("seconds", "elapsed_ms")}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


def comparable(data, json_lines):
    """FILE's lines as a run's are compared: JSON without the times a run measures."""
    if not json_lines:
        return data.decode("utf-8", "replace").splitlines()
    return [without_times(json.loads(line)) for line in data.decode().splitlines()]


class GateServer:
    """Pages /N on loopback; /gate answers only once the gate is open."""

    def __init__(self):
        self.gate = threading.Event()
        gate = self.gate

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/gate":
                    gate.wait(GUARD_SECONDS)
                    body = page(0)
                else:
                    body = page(int(self.path[1:]))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:  # the run was stopped while the gate was shut
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


class Pipe:
    """A named pipe a run reads as a target; fed from a thread, all of it or a first part."""

    def __init__(self, path, data):
        self.path, self.data = path, data
        os.mkfifo(path)
        self.thread = None
        self.fd = None

    def feed(self, upto=None):
        """Writes the data (or its first `upto` bytes, then holds the pipe open) when a run
        opens it."""
        def run():
            self.fd = os.open(self.path, os.O_WRONLY)
            chunk = self.data if upto is None else self.data[:upto]
            view = memoryview(chunk)
            while view:
                try:
                    view = view[os.write(self.fd, view):]
                except BrokenPipeError:  # the run was killed
                    break
            if upto is None:
                os.close(self.fd)
                self.fd = None
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def settle(self):
        """After a run: the feeding thread is done, the pipe closed (its reader is gone)."""
        if self.thread is None:
            return
        if self.fd is None and self.thread.is_alive():
            # The run never opened the pipe: open it for reading to free the writer.
            reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(GUARD_SECONDS)
            os.close(reader)
        self.thread.join(GUARD_SECONDS)
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        self.thread = None


class ResumeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.server = GateServer()
        # Files: 40 pages with a named pipe as the 21st.
        site = os.path.join(cls.dir, "site")
        os.mkdir(site)
        paths = []
        for i in range(40):
            path = os.path.join(site, "p%02d.html" % i)
            with open(path, "wb") as f:
                f.write(page(i))
            paths.append(path)
        cls.files_gate = Pipe(os.path.join(site, "gate.html"), page(20))
        paths[20] = cls.files_gate.path
        cls.files_list = os.path.join(cls.dir, "files.txt")
        with open(cls.files_list, "w") as f:
            f.write("".join(p + "\n" for p in paths))
        # Archives read from a named pipe: 30 pages, plain and gzip-per-record.
        members = archive_members(30)
        cls.archive_members = members
        cls.plain = Pipe(os.path.join(cls.dir, "crawl.warc"), b"".join(members))
        cls.packed = Pipe(os.path.join(cls.dir, "packed.warc.gz"),
                          b"".join(gzip.compress(m, mtime=0) for m in members))
        cls.packed_sizes = [len(gzip.compress(m, mtime=0)) for m in members]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def urls(self):
        return [self.server.base + ("gate" if i == 12 else str(i)) for i in range(25)]

    def run_check(self, args, pipe=None, upto=None):
        if pipe is not None:
            pipe.feed(upto)
        run = subprocess.run([CHECK] + args, capture_output=True, timeout=GUARD_SECONDS)
        if pipe is not None:
            pipe.settle()
        return run

    def reference(self, args, pipe):
        """FILE as one uninterrupted run writes it."""
        out = os.path.join(self.dir, "reference.out")
        self.server.gate.set()
        run = self.run_check(args + ["-o", out], pipe)
        self.assertIn(run.returncode, (0, 1), run.stderr)
        with open(out, "rb") as f:
            return f.read()

    def stop_at(self, args, before, how, pipe=None, upto=None):
        """Starts the run with the gate shut, waits until FILE holds `before` lines (those
        before the gate) and stops it with `how`; returns how it ended."""
        self.server.gate.clear()
        if pipe is not None:
            pipe.feed(upto)
        out = args[args.index("-o") + 1]
        process = subprocess.Popen([CHECK] + args, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            try:
                with open(out, "rb") as f:
                    held = f.read()
            except FileNotFoundError:
                held = b""
            if held.count(b"\n") >= before or time.monotonic() > deadline:
                break
            time.sleep(0.002)
        process.send_signal(how)
        process.wait(GUARD_SECONDS)
        process.stderr.close()
        self.server.gate.set()
        if pipe is not None:
            pipe.settle()
        self.assertGreaterEqual(held.count(b"\n"), before, "FILE never held the lines before the gate")
        return process.returncode

    def test_a_stopped_run_resumed_writes_what_one_run_writes(self):
        urls = self.urls()
        members = self.archive_members
        plain_fed = sum(len(m) for m in members[:41])
        packed_fed = sum(self.packed_sizes[:41])
        cases = [
            # name, arguments, the pipe (a target), bytes of it fed before the stop, lines
            # of the reference before the gate, JSON lines
            # One checking thread: the thread that delivers the lines may itself wait at
            # the gate, and it then has delivered every line before it.
            ("between files", ["--threads", "1", "--list", self.files_list], self.files_gate,
             0, 20, True),
            ("between files, text", ["--threads", "1", "--explain", "--list", self.files_list],
             self.files_gate, 0, None, False),
            ("among URLs", urls, None, None, 12, True),
            ("inside a WARC file", [self.plain.path], self.plain, plain_fed,
             responses_before([len(m) for m in members], plain_fed), True),
            ("inside a gzip-per-record WARC file", [self.packed.path], self.packed, packed_fed,
             responses_before(self.packed_sizes, packed_fed), True),
            ("at the start", [self.plain.path], self.plain, 0, 0, True),
        ]
        for name, targets, pipe, upto, lines_before, json_lines in cases:
            options = (["--json"] if json_lines else []) + ["--stats", "--exit-zero"]
            reference = self.reference(options + targets, pipe)
            if lines_before is None:  # text: the lines before the gate's name
                before = reference[:reference.index(b"gate.html")].count(b"\n")
            else:
                before = lines_before
            for how in (signal.SIGKILL, signal.SIGINT, signal.SIGTERM):
                with self.subTest(name, signal=how.name):
                    out = os.path.join(self.dir, "out")
                    journal = os.path.join(self.dir, "journal")
                    for path in (out, journal):
                        if os.path.exists(path):
                            os.remove(path)
                    args = options + ["-o", out, "--resume", journal] + targets
                    status = self.stop_at(args, before, how, pipe, upto)
                    # Ctrl-C and a kill end the run as the signal does (a shell says 130).
                    self.assertEqual(status, -how)
                    stopped = b""
                    if os.path.exists(out):
                        with open(out, "rb") as f:
                            stopped = f.read()
                    if how != signal.SIGKILL:
                        # Stopped in order: only whole lines, all in the journal.
                        self.assertTrue(stopped == b"" or stopped.endswith(b"\n"))
                    run = self.run_check(args, pipe)
                    self.assertIn(run.returncode, (0, 1), run.stderr)
                    with open(out, "rb") as f:
                        resumed = f.read()
                    self.assertEqual(comparable(resumed, json_lines),
                                     comparable(reference, json_lines))
                    # A run that ended goes through once more: nothing changes.
                    run = self.run_check(args, pipe)
                    with open(out, "rb") as f:
                        again = f.read()
                    self.assertEqual(comparable(again, json_lines),
                                     comparable(reference, json_lines))

    def test_file_damaged_as_a_power_loss_leaves_it(self):
        """The journal may then claim lines FILE lost: the run goes back to the last entry
        FILE still matches, or to the start."""
        targets = ["--json", "--list", self.files_list]
        reference = self.reference(targets, self.files_gate)
        out = os.path.join(self.dir, "damaged.out")
        journal = os.path.join(self.dir, "damaged.journal")
        cases = [
            ("cut to half", lambda data: data[:len(data) // 2]),
            ("emptied", lambda data: b""),
            ("a line's bytes lost", lambda data: data[:100] + b"\0" * 50 + data[150:]),
            ("a torn line added", lambda data: data + b'{"target":"x'),
        ]
        for name, damage in cases:
            with self.subTest(name):
                for path in (out, journal):
                    if os.path.exists(path):
                        os.remove(path)
                args = targets + ["-o", out, "--resume", journal]
                self.assertIn(self.run_check(args, self.files_gate).returncode, (0, 1))
                with open(out, "rb") as f:
                    data = f.read()
                with open(out, "wb") as f:
                    f.write(damage(data))
                run = self.run_check(args, self.files_gate)
                self.assertIn(run.returncode, (0, 1), run.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(comparable(f.read(), True), comparable(reference, True))

    def test_a_journal_of_another_run_is_refused(self):
        out = os.path.join(self.dir, "refused.out")
        journal = os.path.join(self.dir, "refused.journal")
        other_list = os.path.join(self.dir, "other-list.txt")
        with open(self.files_list) as f:
            paths = f.read().splitlines()
        first = ["--json", "-o", out, "--resume", journal] + paths[:5]
        cases = [
            # name, the second command, what it says
            ("other targets", ["--json", "-o", out, "--resume", journal] + paths[:6],
             b"another command"),
            ("other options", ["--json", "--hash", "-o", out, "--resume", journal] + paths[:5],
             b"another command"),
            ("unpacking", ["--json", "-z", "-o", out, "--resume", journal] + paths[:5],
             b"another command"),
            ("a glob", ["--json", "-g", "*.html", "-o", out, "--resume", journal] + paths[:5],
             b"another command"),
            ("a size bound", ["--json", "--max-filesize", "1M", "-o", out, "--resume", journal]
             + paths[:5], b"another command"),
            ("a depth bound", ["--json", "--max-depth=3", "-o", out, "--resume", journal]
             + paths[:5], b"another command"),
            # A URL may fail under one family and not under both.
            ("-6 given", ["--json", "-6", "-o", out, "--resume", journal] + paths[:5],
             b"another command"),
            ("targets changed under the journal", None, b"no longer lead"),
            ("not a journal", ["--json", "-o", out, "--resume", self.files_list] + paths[:5],
             b"not a journal"),
        ]
        for name, second, said in cases:
            with self.subTest(name):
                for path in (out, journal):
                    if os.path.exists(path):
                        os.remove(path)
                if second is None:
                    # The same command over a list whose first entries were replaced.
                    with open(other_list, "w") as f:
                        f.write("\n".join(paths[:5]) + "\n")
                    first_list = ["--json", "-o", out, "--resume", journal, "--list", other_list]
                    self.assertEqual(self.run_check(first_list).returncode, 1)
                    with open(other_list, "w") as f:
                        f.write("\n".join(paths[1:6]) + "\n")
                    run = self.run_check(first_list)
                else:
                    self.assertEqual(self.run_check(first).returncode, 1)
                    run = self.run_check(second)
                self.assertEqual(run.returncode, 2)
                self.assertIn(said, run.stderr)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)


if __name__ == "__main__":
    unittest.main()
