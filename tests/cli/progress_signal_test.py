"""pagesentry-check on a terminal, stopped by Ctrl-C or a kill while its progress line is
shown: the line is erased before the process dies of the signal, so the shell's prompt
starts on a clean line; a SIGINT the process was started ignoring stays ignored. Also what
else a terminal changes: colours unless NO_COLOR says otherwise, and a command without a
target that says so instead of waiting for a page typed in.
Usage: progress_signal_test.py PAGESENTRY-CHECK"""
import os
import pty
import select
import signal
import socket
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ["PAGESENTRY_CHECK"]
ERASE = b"\r\x1b[K"
# A guard against a hung run, not a measure of speed: the progress line comes after 0.2 s.
GUARD_SECONDS = 60


class Terminal:
    """pagesentry-check on the slave side of a pseudo-terminal, fetching from a listener that
    never answers, so its progress line stays on the screen."""

    def __init__(self, ignore_sigint):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        base = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if ignore_sigint:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
            os.execv(CHECK, [CHECK, "--timeout", "600", base + "a", base + "b"])
        self.seen = b""

    def read_until(self, pattern, after=0):
        """Reads the screen until `pattern` shows past byte `after`; returns where it ends."""
        while True:
            at = self.seen.find(pattern, after)
            if at >= 0:
                return at + len(pattern)
            ready, _, _ = select.select([self.fd], [], [], GUARD_SECONDS)
            if not ready:
                raise AssertionError("waited in vain for %r; the screen: %r" % (pattern, self.seen))
            self.seen += os.read(self.fd, 4096)

    def finish(self):
        """Reads the screen to its end; returns how the process ended (waitpid's status)."""
        while True:
            ready, _, _ = select.select([self.fd], [], [], GUARD_SECONDS)
            if not ready:
                os.kill(self.pid, signal.SIGKILL)
                break
            try:
                data = os.read(self.fd, 4096)
            except OSError:  # EIO: the slave side was closed
                break
            if not data:
                break
            self.seen += data
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.listener.close()
        return status


class ProgressSignalTest(unittest.TestCase):
    def test_a_signal_erases_the_progress_line_and_ends_the_run(self):
        cases = [
            # name, SIGINT ignored from the start, what stops it, the signal it dies of
            ("Ctrl-C", False, b"\x03", signal.SIGINT),
            ("kill", False, signal.SIGTERM, signal.SIGTERM),
            ("Ctrl-C ignored, then kill", True, signal.SIGTERM, signal.SIGTERM),
        ]
        for name, ignore_sigint, stop, dies_of in cases:
            with self.subTest(name):
                term = Terminal(ignore_sigint)
                shown = term.read_until(b"MB/s")
                if ignore_sigint:
                    os.write(term.fd, b"\x03")
                    # Still running: the line is drawn again after the echoed ^C.
                    term.read_until(b"MB/s", term.read_until(b"^C", shown))
                if isinstance(stop, bytes):
                    os.write(term.fd, stop)
                else:
                    os.kill(term.pid, stop)
                status = term.finish()
                self.assertTrue(os.WIFSIGNALED(status), "%s: status %#x" % (name, status))
                self.assertEqual(os.WTERMSIG(status), dies_of, name)
                self.assertIn(b"targets, 0.0 MB, ", term.seen, name)
                # After the last drawing of the line only the echoed ^C and the erase.
                last = term.seen[term.seen.rfind(b"MB/s") + 4:]
                self.assertEqual(last.replace(b"^C", b""), ERASE, "%s: %r" % (name, term.seen))


def on_terminal(args, env):
    """pagesentry-check with `args` and `env`, every stream a pseudo-terminal: its exit
    status (waitpid's) and the screen."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(CHECK, [CHECK] + args, env)
    screen = b""
    while True:
        ready, _, _ = select.select([fd], [], [], GUARD_SECONDS)
        if not ready:  # waiting for input it should not want
            os.kill(pid, signal.SIGKILL)
            break
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO: the slave side was closed
            break
        if not data:
            break
        screen += data
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return status, screen


class TerminalTest(unittest.TestCase):
    def test_no_color_and_a_missing_target(self):
        with tempfile.NamedTemporaryFile(suffix=".html") as page:
            page.write(b"<iframe>")
            page.flush()
            magenta = b"\x1b[35m"
            env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
            cases = [
                # NO_COLOR, arguments, coloured
                (None, [page.name], True),
                ("1", [page.name], False),
                ("", [page.name], True),
                ("1", ["--color=always", page.name], True),
            ]
            for no_color, args, coloured in cases:
                with self.subTest(no_color=no_color, args=args):
                    run_env = dict(env) if no_color is None else dict(env, NO_COLOR=no_color)
                    status, screen = on_terminal(args, run_env)
                    self.assertEqual(os.WEXITSTATUS(status), 1, screen)
                    self.assertEqual(magenta in screen, coloured, screen)
        status, screen = on_terminal(["--json"], env)
        self.assertTrue(os.WIFEXITED(status), screen)
        self.assertEqual(os.WEXITSTATUS(status), 2, screen)
        self.assertIn(b"pagesentry-check: no target given", screen)


if __name__ == "__main__":
    unittest.main()
