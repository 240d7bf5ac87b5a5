"""The shell examples of the README and of the man pages' EXAMPLES, run as written. A
fenced sh or console block of README.md marked by a `<!-- run -->` line above it, and a
block of a man page's EXAMPLES marked by `; run` (a comment of scdoc), runs command by
command (the `$ ` lines of a console block) in one temporary folder holding the files the
examples name (a site, web archives, a list of URLs of a loopback server started here),
with the built programs first on PATH. Each command must end with status 0 or 1 (1:
findings) and write nothing on standard error. A block that is not to run says why, in a
`<!-- not run: REASON -->` (`; not run: REASON`) line above it; a block with neither mark
fails, so that no example goes unrun by oversight. Needs PAGESENTRY_CHECK,
PAGESENTRY_REPORT (the built programs) and PAGESENTRY_DASK (the script) in the
environment."""
import functools
import gzip
import http.server
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
from warc_records import crawl  # noqa: E402

SOURCE = HERE.parent.parent
PROGRAMS = {"pagesentry-check": os.environ["PAGESENTRY_CHECK"],
            "pagesentry-report": os.environ["PAGESENTRY_REPORT"],
            "pagesentry-dask": os.environ["PAGESENTRY_DASK"]}
SHELL_LANGUAGES = {"sh", "bash", "shell", "console"}
# The marks of each kind of document: the line above a block that runs, and the form of
# the line above one that does not.
MARKS = {".md": ("<!-- run -->", re.compile(r"^<!-- not run: \S.* -->$")),
         ".scd": ("; run", re.compile(r"^; not run: \S.*$"))}


def documents():
    return [SOURCE / "README.md"] + sorted((SOURCE / "docs" / "man").glob("*.scd"))


def shell_blocks(path):
    """(line number, language, the line above, body lines) of each fenced shell block of
    `path`: in Markdown those of a shell language, in a man page those of its EXAMPLES
    (console transcripts)."""
    lines = path.read_text().splitlines()
    page = path.suffix == ".scd"
    section = ""
    i = 0
    while i < len(lines):
        if lines[i].startswith("# "):
            section = lines[i][2:]
        fence = re.match(r"^(```+)\s*([\w-]*)", lines[i])
        if not fence:
            i += 1
            continue
        end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == fence.group(1))
        language = "console" if page and section == "EXAMPLES" else fence.group(2)
        if language in SHELL_LANGUAGES and (section == "EXAMPLES" or not page):
            yield i + 1, language, lines[i - 1] if i else "", lines[i + 1:end]
        i = end + 1


def commands(language, body):
    """The commands of a block: a console block's `$ ` lines; a sh block's lines, joined
    where a line ends in a backslash, comments and blank lines left out."""
    if language == "console":
        return [line[2:] for line in body if line.startswith("$ ")]
    joined, command = [], ""
    for line in body:
        command += line
        if command.endswith("\\"):
            command = command[:-1] + " "
            continue
        if command.strip() and not command.lstrip().startswith("#"):
            joined.append(command.strip())
        command = ""
    return joined


def gzip_per_record(records):
    return b"".join(gzip.compress(r) for r in records)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        root = cls.root = pathlib.Path(cls.tmp.name)
        # The programs as installed: one folder, pagesentry-dask beside pagesentry-check.
        (root / "bin").mkdir()
        for name, path in PROGRAMS.items():
            (root / "bin" / name).symlink_to(os.path.abspath(path))
        site = root / "site"
        (site / "news").mkdir(parents=True)
        (site / "index.html").write_bytes(b"<html><p>Welcome</p></html>\n")
        (site / "news" / "today.html").write_bytes(b"<iframe src=ad.html></iframe>\n")
        (site / "news" / "old.html").write_bytes(b"<a href=\"ftp://files.example/\">files</a>\n")
        (site / "style.css").write_bytes(b"p { color: black }\n")
        (root / "saved-page.html").write_bytes(b"<script>window.open('x')</script>\n")
        (root / "public").mkdir()
        (root / "public" / "index.html").write_bytes(b"<script src=\"app.js\"></script>\n")
        data = root / "tests" / "data"
        data.mkdir(parents=True)
        shutil.copy(SOURCE / "tests" / "data" / "all-patterns.html", data)
        (root / "crawl").mkdir()
        # Five pages a crawl: no failing response among them (crawl's sixth is a 404).
        (root / "crawl" / "crawl-00001.warc.gz").write_bytes(gzip_per_record(crawl(5, 1)))
        (root / "crawl" / "crawl-00002.warc").write_bytes(b"".join(crawl(5, 2)))
        (root / "crawl-00042.warc.gz").write_bytes(gzip_per_record(crawl(5, 3)))
        (root / "crawl.warc.gz").write_bytes(gzip_per_record(crawl(5, 4)))
        (root / "odd-name.gz").write_bytes(gzip.compress(b"".join(crawl(5, 5))))

        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cls.addClassCleanup(server.server_close)
        cls.addClassCleanup(server.shutdown)
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        (root / "urls.txt").write_text("".join(base + page + "\n" for page in (
            "site/index.html", "site/news/today.html", "site/news/old.html")))

        cls.env = dict(os.environ, PATH="%s:%s" % (root / "bin", os.environ["PATH"]),
                       HOME=str(root))
        # An earlier scan, which the report's example compares with today's.
        subprocess.run(["pagesentry-check --json --stats site/index.html > yesterday.jsonl"],
                       shell=True, cwd=root, env=cls.env, check=True)

    def test_every_shell_block_is_marked(self):
        for path in documents():
            run, not_run = MARKS[path.suffix]
            for line, _, mark, _ in shell_blocks(path):
                with self.subTest(path=path.name, line=line):
                    self.assertTrue(mark == run or not_run.match(mark),
                                    "%s:%d: an example with neither '%s' nor '%s' above it"
                                    % (path.name, line, run, not_run.pattern))

    def test_the_examples_run(self):
        ran = 0
        for path in documents():
            for line, language, mark, body in shell_blocks(path):
                if mark == MARKS[path.suffix][0]:
                    ran += self.run_block("%s:%d" % (path.name, line), commands(language, body))
        self.assertTrue(ran, "no example is marked to run")

    def run_block(self, where, block):
        """Runs the commands of one block in order; returns how many ran."""
        for command in block:
            with self.subTest(where=where, command=command):
                run = subprocess.run(["bash", "-c", command], cwd=self.root, env=self.env,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
                self.assertIn(run.returncode, (0, 1), run.stderr.decode(errors="replace"))
                self.assertEqual(run.stderr, b"")
        return len(block)


if __name__ == "__main__":
    unittest.main()
