"""Fixtures for end-to-end tests of dibsnap on a real X server.

XServer starts a private Xvfb; Offer makes xclip own the CLIPBOARD selection with one target;
Dibsnap runs the real binary as the foreground job of a pseudo-terminal (with a small job-control
parent, as a shell would be) and reads its output; make_image writes test pictures with PIL.
Every wait has a deadline and every child is killed on every way out.

The binary comes from the DIBSNAP environment variable (CMake passes $<TARGET_FILE:dibsnap>).
"""

import errno
import fcntl
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import termios
import time
import unittest

DIBSNAP = os.path.abspath(os.environ["DIBSNAP"]) if os.environ.get("DIBSNAP") else ""


class HarnessError(AssertionError):
    pass


def require(missing=()):
    """Skips (or, under CI=true, fails) the calling class when DIBSNAP is not set or missing names
    programs that are not on PATH."""
    if not DIBSNAP:
        raise unittest.SkipTest("DIBSNAP is not set to the dibsnap binary")
    if missing:
        message = "%s missing (scripts/setup test installs them)" % ", ".join(missing)
        if os.environ.get("CI") == "true":
            raise AssertionError(message)
        raise unittest.SkipTest(message)


def deadline_after(seconds):
    return time.monotonic() + seconds


def left(deadline):
    return max(0.0, deadline - time.monotonic())


def launch_session_bus(env):
    """Starts a private D-Bus session bus with dbus-launch in env; returns its address (None when
    it named none) and the pid of its daemon (None likewise)."""
    launched = subprocess.run(["dbus-launch", "--sh-syntax"], env=env, capture_output=True, text=True,
                              timeout=10, check=True).stdout
    address = pid = None
    for line in launched.splitlines():
        key, _, value = line.partition("=")
        if key == "DBUS_SESSION_BUS_ADDRESS":
            address = value.rstrip(";").strip("'")
        elif key == "DBUS_SESSION_BUS_PID":
            pid = int(value.rstrip(";"))
    return address, pid


def wait_for(condition, timeout, what, interval=0.02):
    """Polls condition() until it is true; raises HarnessError naming what after timeout seconds."""
    end = deadline_after(timeout)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            raise HarnessError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def stop_process(process, timeout=2.0):
    """Terminates a subprocess.Popen, then kills it if it does not end in time."""
    if process is None or process.poll() is not None:
        return
    try:
        process.terminate()
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)
    except ProcessLookupError:
        pass


class XServer:
    """A private Xvfb with no TCP listener and no reset between clients: on the lowest free display
    number, or on number when given (for a server that must come back under the same name; pick
    a number well away from the low ones that other servers on the machine take). args are further
    Xvfb arguments (an -auth file, say)."""

    def __init__(self, timeout=10.0, number=None, args=(), screen="64x64x24"):
        self.args = list(args)
        self.screen = screen
        if number is not None:
            self._start_on(number, timeout)
            return
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                 "-screen", "0", self.screen] + self.args,
                pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        finally:
            os.close(write_end)
        try:
            number = b""
            end = deadline_after(timeout)
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], left(end))
                if not ready:
                    raise HarnessError("Xvfb did not start within %.0f s" % timeout)
                chunk = os.read(read_end, 64)
                if not chunk:
                    raise HarnessError("Xvfb exited before it was ready")
                number += chunk
            self.display = ":" + number.decode().strip()
        except BaseException:
            stop_process(self.process)
            raise
        finally:
            os.close(read_end)

    def _start_on(self, number, timeout):
        self.display = ":%d" % number
        self.process = subprocess.Popen(
            ["Xvfb", self.display, "-nolisten", "tcp", "-noreset", "-screen", "0", self.screen] + self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

        def ready():
            if self.process.poll() is not None:
                raise HarnessError("Xvfb %s exited at its start (display taken?)" % self.display)
            # The lock file names the server that holds the number: ours, not one before it.
            try:
                with open("/tmp/.X%d-lock" % number) as lock:
                    if int(lock.read().strip() or 0) != self.process.pid:
                        return False
            except (OSError, ValueError):
                return False
            with socket.socket(socket.AF_UNIX) as s:
                try:
                    s.connect("/tmp/.X11-unix/X%d" % number)
                    return True
                except OSError:
                    return False
        try:
            wait_for(ready, timeout, "Xvfb %s to accept clients" % self.display)
        except BaseException:
            stop_process(self.process)
            raise

    def env(self, **extra):
        """The environment for a client of this server."""
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("XAUTHORITY", None)
        env.update(extra)
        return env

    def stop(self):
        stop_process(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def clipboard_targets(xserver, timeout=2.0):
    """The targets the CLIPBOARD owner lists now, or [] when there is none or it does not answer."""
    try:
        result = subprocess.run(
            ["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"], env=xserver.env(),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return []
    if result.returncode != 0:
        return []
    return result.stdout.decode(errors="replace").split()


# What an owner of an empty clipboard lists (dibsnap empties the clipboard by owning it so).
EMPTY_TARGETS = ("TARGETS", "TIMESTAMP")


def clipboard_content(xserver, timeout=2.0):
    """The targets the CLIPBOARD owner lists now that carry content: [] for an empty clipboard."""
    return [t for t in clipboard_targets(xserver, timeout) if t not in EMPTY_TARGETS]


def clipboard_bytes(xserver, target, timeout=5.0):
    """The bytes the CLIPBOARD owner gives for target, or None."""
    try:
        result = subprocess.run(
            ["xclip", "-selection", "clipboard", "-o", "-t", target], env=xserver.env(),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return result.stdout if result.returncode == 0 else None


class OwnerProcess:
    """A clipboard tool that owns the clipboard with the bytes fed to its standard input (xclip,
    wl-copy): it serves until its content is taken or replaced (then it exits, status 0), or until
    stop()."""

    def _own(self, argv, env, data, listed, what, timeout, wait, **popen):
        """Starts argv, feeds it data and, with wait, waits until listed() says it owns the
        clipboard or it already lost it again (a quick taker)."""
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True, **popen)
        self.process.stdin.write(data)
        self.process.stdin.close()
        if not wait:
            return
        wait_for(lambda: listed() or self.process.poll() is not None, timeout,
                 "%s to own the clipboard" % what)
        if self.process.poll() not in (None, 0):
            raise HarnessError("%s failed (status %d)" % (what, self.process.returncode))

    def serving(self):
        return self.process.poll() is None

    def wait_taken(self, timeout):
        """Waits until the content was taken or replaced (the tool exits); False on timeout."""
        try:
            self.process.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        stop_process(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Offer(OwnerProcess):
    """xclip owning the CLIPBOARD with data under one target. With wait=False it returns at once,
    without asking the new owner for its targets."""

    def __init__(self, xserver, data, target, timeout=5.0, wait=True):
        self.xserver = xserver
        self.target = target
        self.process = None
        try:
            self._own(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"], xserver.env(), data,
                      lambda: target in clipboard_targets(xserver), "xclip with %s" % target, timeout, wait)
        except BaseException:
            self.stop()
            raise

    @classmethod
    def from_file(cls, xserver, path, target):
        with open(path, "rb") as f:
            return cls(xserver, f.read(), target)


def _job_parent(slave, report, commands, argv, env, cwd, stdin_path, stderr_fd, stdout_fd=None):
    """In the forked child: a session leader holding the pseudo-terminal that runs argv as its
    foreground job and reports on the job, as a shell with job control would. Never returns."""
    try:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTSTP, signal.SIG_IGN)
        job = os.fork()
        if job == 0:
            try:
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                os.setpgid(0, 0)
                os.tcsetpgrp(slave, os.getpgrp())
                for s in (signal.SIGTTOU, signal.SIGINT, signal.SIGTSTP, signal.SIGPIPE):
                    signal.signal(s, signal.SIG_DFL)
                stdin = os.open(stdin_path, os.O_RDONLY) if stdin_path else slave
                os.dup2(stdin, 0)
                os.dup2(stdout_fd if stdout_fd is not None else slave, 1)
                os.dup2(stderr_fd if stderr_fd is not None else slave, 2)
                os.closerange(3, 1024)
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        try:
            os.setpgid(job, job)
        except OSError:
            pass
        os.write(report, b"P%d\n" % job)
        while True:
            _, status = os.waitpid(job, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                os.tcsetpgrp(slave, os.getpgrp())
                os.write(report, b"S\n")
                command = os.read(commands, 16)
                if command.startswith(b"fg"):
                    os.tcsetpgrp(slave, job)
                    os.killpg(job, signal.SIGCONT)
                elif command.startswith(b"bg"):
                    os.killpg(job, signal.SIGCONT)
                else:
                    os.killpg(job, signal.SIGKILL)
            else:
                os.write(report, b"E%d\n" % status)
                os._exit(0)
    finally:
        os._exit(1)


class Dibsnap:
    """dibsnap running as the foreground job of a fresh pseudo-terminal (typed_ahead is typed into
    it before dibsnap starts; no core dumps).

    output holds everything written to the terminal so far (line feeds come as CR LF). The
    terminal's own settings are in initial_mode; mode() reads them now."""

    def __init__(self, args, env, cwd, stdin_path=None, stderr_fd=None, binary=None, typed_ahead=b"",
                 stdout_fd=None):
        self.master, self.slave = os.openpty()
        self.initial_mode = termios.tcgetattr(self.slave)
        if typed_ahead:
            os.write(self.master, typed_ahead)
        report_read, report_write = os.pipe()
        command_read, command_write = os.pipe()
        self.output = b""
        self.status = None
        self.stopped = False
        self._reports = b""
        self.pid = None
        argv = [os.path.abspath(binary or DIBSNAP)] + list(args)
        self.parent = os.fork()
        if self.parent == 0:
            os.close(self.master)
            os.close(report_read)
            os.close(command_write)
            _job_parent(self.slave, report_write, command_read, argv, env, cwd, stdin_path, stderr_fd,
                        stdout_fd)
        os.close(report_write)
        os.close(command_read)
        self.report = report_read
        self.commands = command_write
        try:
            self._await_report(lambda: self.pid is not None, 5.0, "the job to start")
        except BaseException:
            self.close()
            raise

    # -- reading

    def _pump(self, timeout):
        """Reads what the terminal and the job parent have to say, waiting at most timeout."""
        fds = [fd for fd in (self.master, self.report) if fd is not None]
        ready, _, _ = select.select(fds, [], [], timeout)
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                data = b""
            if fd == self.master:
                self.output += data
            elif not data:
                os.close(self.report)
                self.report = None
            else:
                self._reports += data
                self._parse_reports()

    def _parse_reports(self):
        while b"\n" in self._reports:
            line, self._reports = self._reports.split(b"\n", 1)
            kind, value = line[:1], line[1:]
            if kind == b"P":
                self.pid = int(value)
            elif kind == b"S":
                self.stopped = True
            elif kind == b"E":
                self.status = int(value)

    def _await_report(self, condition, timeout, what):
        end = deadline_after(timeout)
        while not condition():
            if self.report is None:
                raise HarnessError("the job parent ended while waiting for %s" % what)
            if time.monotonic() >= end:
                raise HarnessError("timed out after %.1f s waiting for %s" % (timeout, what))
            self._pump(min(0.05, left(end)))

    def read_until(self, expected, timeout=10.0):
        """Waits until the output holds expected (bytes, or a compiled bytes regex); returns the
        output so far."""
        def found():
            if isinstance(expected, bytes):
                return expected in self.output
            return expected.search(self.output) is not None
        end = deadline_after(timeout)
        while not found():
            if time.monotonic() >= end:
                raise HarnessError("timed out after %.1f s waiting for %r; output so far: %r"
                                   % (timeout, expected, self.output))
            if self.status is not None and self.report is None:
                self._pump(0)
                if not found():
                    raise HarnessError("dibsnap ended (status %r) before %r; output: %r"
                                       % (self.status, expected, self.output))
            self._pump(min(0.05, left(end)))
        return self.output

    def lines(self):
        """The complete lines written so far, without their CR LF."""
        return [line for line in self.output.split(b"\r\n")[:-1]]

    def settle(self, seconds):
        """Keeps reading for seconds (so that passes of the watch go by)."""
        end = deadline_after(seconds)
        while time.monotonic() < end:
            self._pump(min(0.05, left(end)))

    # -- driving

    def press(self, keys=b"x"):
        os.write(self.master, keys)

    def signal(self, number):
        os.kill(self.pid, number)

    def wait_exit(self, timeout=5.0):
        """Waits for dibsnap to end; returns its wait status (see os.WIFEXITED and friends)."""
        self._await_report(lambda: self.status is not None, timeout, "dibsnap to end")
        self._pump(0.05)
        return self.status

    def wait_stopped(self, timeout=5.0):
        self._await_report(lambda: self.stopped, timeout, "dibsnap to stop")

    def resume(self, foreground=True):
        """Continues the stopped job, in the foreground (fg) or the background (bg)."""
        self.stopped = False
        os.write(self.commands, b"fg" if foreground else b"bg")

    def mode(self):
        return termios.tcgetattr(self.slave)

    def in_watch_mode(self):
        lflag = self.mode()[3]
        return not (lflag & termios.ICANON) and not (lflag & termios.ECHO)

    def pending_input(self):
        """Takes and returns the input still waiting on the terminal (what a shell would read
        next). Leaves the terminal in non-canonical mode: call only after dibsnap ended."""
        mode = self.mode()
        mode[3] &= ~termios.ICANON
        mode[6][termios.VMIN] = 0
        mode[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, mode)
        count = struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0]
        return os.read(self.slave, count) if count else b""

    def close(self):
        """Kills whatever still runs and closes the terminal."""
        if self.pid is not None and self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.parent:
            try:
                os.kill(self.parent, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                os.waitpid(self.parent, 0)
            except ChildProcessError:
                pass
            self.parent = 0
        for name in ("report", "commands", "master", "slave"):
            fd = getattr(self, name, None)
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
                setattr(self, name, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def exited_with(status):
    """The exit code of a wait status, or None when the process did not exit normally."""
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else None


def killed_by(status):
    """The signal number that ended the process of a wait status, or None."""
    return os.WTERMSIG(status) if os.WIFSIGNALED(status) else None


def progress_line(path, ok=True):
    """The exact line dibsnap writes for one capture, as the terminal shows it."""
    return b'Writing image to "%s"...%s.' % (os.fsencode(path), b"Ok" if ok else b"Failed")


WRITING = re.compile(rb'Writing image to "[^"]*"\.\.\.(Ok|Failed)\.\r\n')


def make_image(mode, size, pattern=0):
    """A PIL image of the given mode and size, full of detail that exposes shifted rows, swapped
    channels and lost alpha: a gradient crossed with pseudo-random noise."""
    import random
    from PIL import Image
    width, height = size
    rng = random.Random(pattern)
    bands = {"L": 1, "RGB": 3, "RGBA": 4}
    base = "RGB" if mode == "P" else mode
    count = bands[base]
    data = bytearray(rng.getrandbits(8) for _ in range(width * height * count))
    for y in range(height):
        for x in range(width):
            i = (y * width + x) * count
            data[i] = (data[i] & 0x1F) | ((x * 7 + y * 3) & 0xE0)
            if base == "RGBA":
                data[i + 3] = (x * 255 // max(1, width - 1)) if y % 3 else 255
    image = Image.frombytes(base, size, bytes(data))
    if mode == "P":
        image = image.quantize(colors=200)
    return image


def noise_image(size, pattern=0):
    """An RGB image of incompressible noise: as a PNG it is about as large as its pixels."""
    import random
    from PIL import Image
    rng = random.Random(pattern)
    return Image.frombytes("RGB", size, rng.randbytes(size[0] * size[1] * 3))


def pixels(path, mode):
    """The pixels of the image file at path, decoded by PIL and converted to mode."""
    from PIL import Image
    with Image.open(path) as image:
        image.load()
        return image.format, image.mode, image.size, image.convert(mode).tobytes()


def max_difference(a, b):
    """The largest difference between two equally long byte strings of samples."""
    if len(a) != len(b):
        raise HarnessError("sizes differ: %d and %d" % (len(a), len(b)))
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


def mean_difference(a, b):
    if len(a) != len(b):
        raise HarnessError("sizes differ: %d and %d" % (len(a), len(b)))
    return sum(abs(x - y) for x, y in zip(a, b)) / max(1, len(a))
