"""Fixtures for end-to-end tests of dibsnap on a real headless Wayland compositor.

Sway runs a private headless sway (it offers data-control), Weston a private headless weston
(it does not); WlOffer makes wl-copy own the clipboard with one MIME type, and MuteOffer makes
it own it without ever answering a paste; wayland_types and wayland_bytes read the clipboard
back with wl-paste. Every wait has a deadline and every child is killed on every way out.
dibsnap itself runs under harness.Dibsnap with sway.env() as its environment.

What was measured about the tools (sway 1.7, wl-clipboard 2.1):
  - sway refuses to run as root: as root it is started as nobody through setpriv, in a runtime
    directory of its own (mode 0700, chowned to that user); root clients still connect into it.
  - sway names its socket wayland-1 and up whatever WAYLAND_DISPLAY says: the name is the socket
    that appears in the runtime directory. Killed and started again in the same directory it
    takes the same name: the killed one's lock went with it.
  - wl-copy forks into the background unless given --foreground; it reads all of its input
    before it offers anything, so a pipe never closed never becomes an offer. When its offer is
    replaced or cleared it exits with status 0. It copies its input into
    /tmp/wl-copy-buffer-XXXXXX (TMPDIR is not heeded) and answers each paste by running `cat`
    on that file, found through PATH, and waits for that cat before it reads another event;
    killed while it serves, it leaves that folder behind.
  - weston (10, headless) runs as root, takes the socket name given to --socket, and offers no
    data-control and, without input devices, no seat.
  - wl-paste exits 1 both when the clipboard is empty ("No selection") and when the type asked
    for is not offered ("No suitable type of content copied").
  - wl-copy offers exactly the type given to -t, except for text, where it adds its aliases
    (text/plain;charset=utf-8, TEXT, STRING, UTF8_STRING).
"""

import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile

from harness import HarnessError, OwnerProcess, deadline_after, left, stop_process, wait_for

# The user sway runs as when the tests run as root (sway will not run as root).
UNPRIVILEGED = (65534, 65534)
TOOLS = ("sway", "wl-copy", "wl-paste", "setpriv")


def missing_tools(extra=()):
    """The programs these fixtures need (and extra) that are not on PATH; setpriv only as root."""
    needed = (TOOLS if os.geteuid() == 0 else TOOLS[:3]) + tuple(extra)
    return [tool for tool in needed if shutil.which(tool) is None]


def wayland_round_trip(path, timeout):
    """True when a compositor answers a wl_display.sync on the socket at path within timeout: it
    is past its start and runs its event loop."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(max(0.01, timeout))
        try:
            s.connect(path)
            # wl_display (object 1) request 0, sync, 12 bytes, new wl_callback 2.
            s.sendall(struct.pack("<III", 1, (12 << 16) | 0, 2))
            end = deadline_after(timeout)
            received = b""
            while True:
                ready, _, _ = select.select([s], [], [], left(end))
                if not ready:
                    return False
                chunk = s.recv(4096)
                if not chunk:
                    return False
                received += chunk
                while len(received) >= 8:
                    sender, word = struct.unpack("<II", received[:8])
                    size, opcode = word >> 16, word & 0xFFFF
                    if size < 8 or len(received) < size:
                        break
                    if sender == 2 and opcode == 0:  # wl_callback.done
                        return True
                    received = received[size:]
        except OSError:
            return False


def client_env(runtime, display, **extra):
    """The environment for a client of the compositor on socket display in runtime:
    XDG_RUNTIME_DIR and WAYLAND_DISPLAY set, DISPLAY removed unless extra gives one."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["XDG_RUNTIME_DIR"] = runtime
    env["WAYLAND_DISPLAY"] = display
    env.update(extra)
    return env


class Sway:
    """A private headless sway with data-control, in a runtime directory of its own. display is
    the socket name it took; env() is the environment of its clients. With xwayland, sway starts
    its Xwayland at once; x_display names it, and any local client may connect to it."""

    def __init__(self, timeout=10.0, xwayland=False):
        self.timeout = timeout
        self.xwayland = xwayland
        self.x_display = None
        self.process = None
        self.suspended = False
        self.display = None
        self.runtime = tempfile.mkdtemp(prefix="dibsnap-sway-")
        try:
            self.user = UNPRIVILEGED if os.geteuid() == 0 else (os.getuid(), os.getgid())
            os.chown(self.runtime, *self.user)
            os.chmod(self.runtime, 0o700)
            self.config = os.path.join(self.runtime, "config")
            with open(self.config, "w") as f:
                f.write("xwayland force\n" if xwayland else "xwayland disable\n")
            os.chmod(self.config, 0o644)
            self.log_path = os.path.join(self.runtime, "sway.log")
            self.start()
            if xwayland:
                self.x_display = wait_for(self._xwayland, self.timeout, "sway's Xwayland", interval=0.05)
                self._open_x_display()
        except BaseException:
            self.stop()
            raise

    def start(self):
        """Starts sway (again) and waits until it answers on its socket; returns the name."""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.runtime,
            "XDG_RUNTIME_DIR": self.runtime,
            "WLR_BACKENDS": "headless",
            "WLR_RENDERER": "pixman",
            "WLR_LIBINPUT_NO_DEVICES": "1",
        }
        argv = ["sway", "-c", self.config]
        if os.geteuid() == 0:
            # NOTE: the change of user clears a parent-death signal set before it; setpriv sets
            # it again after the change.
            argv = ["setpriv", "--reuid=%d" % self.user[0], "--regid=%d" % self.user[1],
                    "--clear-groups", "--pdeathsig", "KILL"] + argv
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(argv, env=env, cwd=self.runtime, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, start_new_session=True)
        self.suspended = False

        def answering():
            if self.process.poll() is not None:
                raise HarnessError("sway exited at its start (status %d): %s"
                                   % (self.process.returncode, self.log_tail()))
            # A socket left by a killed sway stays in the folder until the new one takes its name
            # over: only one that answers counts.
            for name in self._sockets():
                if wayland_round_trip(os.path.join(self.runtime, name), 0.5):
                    return name
            return None
        try:
            name = wait_for(answering, self.timeout, "sway to answer on its socket", interval=0.05)
        except BaseException:
            stop_process(self.process)
            raise
        self.display = name
        return name

    def _xwayland(self):
        """The display of the Xwayland sway started, once it takes connections (None before)."""
        # NOTE: wlroots starts Xwayland through a double fork, so it is nobody's child: it is
        # told by the runtime directory it inherits.
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read().decode(errors="replace").split("\0")
                if not words or os.path.basename(words[0]) != "Xwayland":
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("XDG_RUNTIME_DIR=" + self.runtime).encode() not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue
            for word in words[1:]:
                if re.fullmatch(r":\d+", word) and os.path.exists("/tmp/.X11-unix/X" + word[1:]):
                    return word
        return None

    def _open_x_display(self):
        """Lets every local client connect to the Xwayland (it admits only sway's user)."""
        opener = ("import ctypes; x = ctypes.CDLL('libX11.so.6'); x.XOpenDisplay.restype = ctypes.c_void_p;"
                  "x.XOpenDisplay.argtypes = [ctypes.c_char_p]; x.XDisableAccessControl.argtypes = [ctypes.c_void_p];"
                  "x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]; d = x.XOpenDisplay(None);"
                  "assert d; x.XDisableAccessControl(d); x.XSync(d, 0)")
        argv = [sys.executable, "-c", opener]
        if os.geteuid() == 0:
            argv = ["setpriv", "--reuid=%d" % self.user[0], "--regid=%d" % self.user[1], "--clear-groups"] + argv
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.x_display}
        def opened():
            return subprocess.run(argv, env=env, capture_output=True, timeout=5).returncode == 0
        wait_for(opened, self.timeout, "sway's Xwayland to admit its clients", interval=0.1)

    def x_env(self, **extra):
        """The environment of an X11 client of sway's Xwayland (no WAYLAND_DISPLAY)."""
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XAUTHORITY", None)
        env["DISPLAY"] = self.x_display
        env.update(extra)
        return env

    def _sockets(self):
        names = []
        for name in sorted(os.listdir(self.runtime)):
            if re.fullmatch(r"wayland-\d+", name):
                try:
                    if stat.S_ISSOCK(os.stat(os.path.join(self.runtime, name)).st_mode):
                        names.append(name)
                except OSError:
                    pass
        return names

    def log_tail(self, lines=5):
        try:
            with open(self.log_path, "rb") as f:
                return b" | ".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def socket_path(self):
        return os.path.join(self.runtime, self.display)

    def env(self, **extra):
        return client_env(self.runtime, self.display, **extra)

    def kill(self):
        """Kills sway at once (SIGKILL), as a crash would: its clients lose their connection."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=5.0)
        self.suspended = False

    def restart(self):
        """Kills sway and starts it again in the same runtime directory. It comes back under the
        same socket name (measured with sway 1.7); a change of name is an error here, since
        clients go on looking under the old one."""
        name = self.display
        self.kill()
        if self.start() != name:
            raise HarnessError("sway came back as %s, not %s" % (self.display, name))

    def suspend(self):
        """Stops sway (SIGSTOP): its socket still accepts connections, but nothing answers."""
        os.kill(self.process.pid, signal.SIGSTOP)
        self.suspended = True

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)
        self.suspended = False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            if self.suspended:
                self.resume()
            stop_process(self.process, timeout=5.0)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Weston:
    """A private headless weston: a real compositor without data-control (it offers only the core
    wl_data_device_manager, and with no input devices not even a seat), as dibsnap meets GNOME.
    It runs as whoever runs the tests (weston, unlike sway, runs as root), with the fullscreen
    shell, so that it starts no clients of its own, on the socket name given."""

    def __init__(self, name="wayland-0", timeout=10.0, xwayland=False):
        self.display = name
        self.process = None
        self.x_display = None
        self.runtime = tempfile.mkdtemp(prefix="dibsnap-weston-")
        try:
            os.chmod(self.runtime, 0o700)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime,
                   "XDG_RUNTIME_DIR": self.runtime}
            self.log_path = os.path.join(self.runtime, "weston.log")
            argv = ["weston", "--backend=headless-backend.so", "--shell=fullscreen-shell.so",
                    "--socket=" + name, "--no-config", "--idle-time=0"]
            if xwayland:
                argv += ["--xwayland", "--log=" + self.log_path]
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    argv, env=env, cwd=self.runtime, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    start_new_session=True, preexec_fn=_die_with_parent)
            path = os.path.join(self.runtime, name)

            def answering():
                if self.process.poll() is not None:
                    raise HarnessError("weston exited at its start (status %d)" % self.process.returncode)
                return wayland_round_trip(path, 0.5)
            wait_for(answering, timeout, "weston to answer on its socket", interval=0.05)
            if xwayland:
                # weston names the X display it listens on in its log; Xwayland starts on the
                # first X client.
                def listening():
                    with open(self.log_path, errors="replace") as f:
                        found = re.search(r"xserver listening on display (:\d+)", f.read())
                    return found.group(1) if found else None
                self.x_display = wait_for(listening, timeout, "weston to listen for X clients")
        except BaseException:
            self.stop()
            raise

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def env(self, **extra):
        if self.x_display:
            extra.setdefault("DISPLAY", self.x_display)
        return client_env(self.runtime, self.display, **extra)

    def x_env(self, **extra):
        """The environment of an X11 client of weston's Xwayland (no WAYLAND_DISPLAY)."""
        env = self.env(**extra)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def stop(self):
        stop_process(self.process, timeout=5.0)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _paste(sway, args, timeout):
    try:
        return subprocess.run(["wl-paste"] + args, env=sway.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def wayland_types(sway, timeout=2.0):
    """The MIME types the clipboard offers now; [] when it is empty or wl-paste gets no answer."""
    result = _paste(sway, ["--list-types"], timeout)
    if result is None or result.returncode != 0:
        return []
    return result.stdout.decode(errors="replace").split("\n")[:-1]


def wayland_bytes(sway, mime, timeout=5.0):
    """The clipboard's data as mime (wl-paste -n: exactly as the owner wrote it), or None when it
    is empty, has no such type, or its owner does not finish in time."""
    result = _paste(sway, ["--no-newline", "-t", mime], timeout)
    if result is None or result.returncode != 0:
        return None
    return result.stdout


# wl-copy copies its input into its buffer file with `cat` (no argument) and answers each paste
# with `cat FILE`, both found through PATH. This cat, put first on PATH, notes the buffer file (so
# that stop() can remove what a killed wl-copy leaves) and hands on to the real cat; with MUTE it
# answers no paste: it keeps the pipe open without writing, long past any deadline of dibsnap's,
# and still bounded.
_CAT = """#!/bin/sh
if [ $# -eq 0 ]; then buffer=$(readlink /proc/$$/fd/1); echo "$buffer" > %(note)s; exec %(cat)s; fi
%(before)sexec %(cat)s "$@"
"""


class WlOffer(OwnerProcess):
    """wl-copy owning the clipboard with data under one MIME type. With wait=False it returns at
    once."""

    # A line the paste helper runs before it writes (a mute offer's never ends).
    before_writing = ""

    def __init__(self, sway, data, mime, timeout=5.0, wait=True):
        self.sway = sway
        self.mime = mime
        self.process = None
        self.bin = tempfile.mkdtemp(prefix="dibsnap-wl-copy-")
        try:
            self.note = os.path.join(self.bin, "buffer")
            cat = os.path.join(self.bin, "cat")
            with open(cat, "w") as f:
                f.write(_CAT % {"note": self.note, "cat": shutil.which("cat"),
                                "before": self.before_writing % {"bin": self.bin}})
            os.chmod(cat, 0o755)
            path = self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
            self._own(["wl-copy", "--foreground", "-t", mime], sway.env(PATH=path), data,
                      lambda: mime in wayland_types(sway), "wl-copy with %s" % mime, timeout, wait,
                      preexec_fn=_die_with_parent)
        except BaseException:
            self.stop()
            raise

    @classmethod
    def from_file(cls, sway, path, mime, **options):
        with open(path, "rb") as f:
            return cls(sway, f.read(), mime, **options)

    def asked(self):
        """True while a paste helper of this wl-copy runs (for a mute offer: once it was asked)."""
        return bool(self._helpers())

    def _helpers(self):
        """The live processes of this wl-copy's group other than wl-copy itself."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.process.pid:
                continue
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    fields = f.read()
            except OSError:
                continue
            # pid (comm) state ppid pgrp ...
            rest = fields[fields.rindex(b")") + 2:].split()
            if rest[0] != b"Z" and int(rest[2]) == self.process.pid:
                found.append(int(entry))
        return found

    def stop(self):
        """Ends wl-copy and whatever it started (its paste helpers share its process group), and
        removes the buffer it leaves when killed."""
        if self.process is not None:
            # The helpers go first, so that wl-copy, waiting for them, reaps them.
            helpers = self._helpers()
            for pid in helpers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if helpers and self.serving():
                try:
                    wait_for(lambda: not any(os.path.exists("/proc/%d" % pid) for pid in helpers),
                             1.0, "wl-copy to reap its paste helper")
                except HarnessError:
                    pass
            stop_process(self.process)
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            with open(self.note) as f:
                buffer = os.path.dirname(f.read().strip())
            if os.path.basename(buffer).startswith("wl-copy-buffer-"):
                shutil.rmtree(buffer, ignore_errors=True)
        except OSError:
            pass
        shutil.rmtree(self.bin, ignore_errors=True)


class MuteOffer(WlOffer):
    """A real wl-copy that owns the clipboard with mime and never writes a byte when asked: it
    keeps the pipe open, as a program busy encoding would, until stop(). wl-copy waits for its
    paste helper before it reads another event, so once asked it no longer notices that its offer
    was replaced and does not exit: stop() ends it. (A pipe never closed on wl-copy's input does
    not serve: wl-copy offers only after its input ended; a stopped wl-copy would race with the
    first request.)"""

    before_writing = "exec sleep 60\n"

    def __init__(self, sway, mime, timeout=5.0, wait=True):
        super().__init__(sway, b"never sent", mime, timeout, wait)


class HeldOffer(WlOffer):
    """A real wl-copy whose data, once asked for, is held back until release(): a test can change
    the world (stop the compositor) between the request and the reply."""

    before_writing = "while [ ! -e %(bin)s/release ]; do sleep 0.02; done\n"

    def release(self):
        open(os.path.join(self.bin, "release"), "w").close()


def _die_with_parent():
    """In a child before exec: it is killed when the test process ends, however that ends."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


# Opens a RemoteDesktop session on mutter's D-Bus and keeps it until killed: its virtual keyboard
# gives the headless seat the keyboard that wl-copy and wl-paste need.
_REMOTE_DESKTOP = """
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name, root = "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"
def call(path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args, reply, 0, 5000, None)
path = call(root, name, "CreateSession", reply=GLib.VariantType("(o)")).unpack()[0]
session = name + ".Session"
call(path, session, "Start")
for pressed in (True, False):  # the virtual keyboard exists once it has typed
    call(path, session, "NotifyKeyboardKeycode", GLib.Variant("(ub)", (42, pressed)))
print("ready", flush=True)
GLib.MainLoop().run()
"""


class Mutter:
    """A private headless mutter (GNOME's compositor: no data-control, and Xwayland beside it) in
    a D-Bus session of its own, with a RemoteDesktop session giving its seat a keyboard. env() is
    the environment of its clients, Wayland and X11 alike (DISPLAY and XAUTHORITY of its
    Xwayland).

    What was measured (mutter 43, headless): mutter will not start Xwayland unless /tmp/.X11-unix
    is writable by all with the sticky bit; headless its seat has no keyboard until a
    RemoteDesktop session types on it, and before that wl-copy and wl-paste fail ("This seat has
    no keyboard"). It keeps a copy of the clipboard: when the owner exits, mutter offers the image
    itself, and from then on an X11 owner of None no longer empties its Wayland clipboard."""

    SOCKET = "dibsnap-mutter"

    def __init__(self, timeout=15.0):
        self.process = None
        self.keyboard = None
        self.runtime = tempfile.mkdtemp(prefix="dibsnap-mutter-")
        try:
            self.user = UNPRIVILEGED if os.geteuid() == 0 else (os.getuid(), os.getgid())
            if os.geteuid() == 0:
                _x11_socket_folder()
            os.chown(self.runtime, *self.user)
            os.chmod(self.runtime, 0o700)
            bus_file = os.path.join(self.runtime, "bus")
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime,
                   "XDG_RUNTIME_DIR": self.runtime, "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1"}
            script = ('echo "$DBUS_SESSION_BUS_ADDRESS" > %s; exec mutter --wayland --headless '
                      '--virtual-monitor 1280x720 --wayland-display=%s' % (bus_file, self.SOCKET))
            with open(os.path.join(self.runtime, "mutter.log"), "ab") as log:
                self.process = subprocess.Popen(
                    self._as_user(["dbus-run-session", "--", "sh", "-c", script]), env=env, cwd=self.runtime,
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                    preexec_fn=_die_with_parent)
            path = os.path.join(self.runtime, self.SOCKET)

            def answering():
                if self.process.poll() is not None:
                    raise HarnessError("mutter exited at its start (status %d): %s"
                                       % (self.process.returncode, self.log_tail()))
                return wayland_round_trip(path, 0.5)
            wait_for(answering, timeout, "mutter to answer on its socket", interval=0.05)
            self.x_display, self.x_auth = wait_for(self._xwayland, timeout, "mutter's Xwayland", interval=0.05)
            with open(bus_file) as f:
                self.bus = f.read().strip()
            self.keyboard = subprocess.Popen(
                self._as_user([sys.executable, "-c", _REMOTE_DESKTOP]), env=dict(env, DBUS_SESSION_BUS_ADDRESS=self.bus),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                start_new_session=True, preexec_fn=_die_with_parent)
            ready, _, _ = select.select([self.keyboard.stdout], [], [], timeout)
            if not ready or self.keyboard.stdout.readline() != b"ready\n":
                raise HarnessError("no RemoteDesktop session on mutter's bus")
            def keyboard():
                result = _paste(self, ["--list-types"], 2.0)
                return result is not None and b"no keyboard" not in result.stderr
            wait_for(keyboard, timeout, "mutter's seat to have a keyboard")
        except BaseException:
            self.stop()
            raise

    def _as_user(self, argv):
        if os.geteuid() != 0:
            return argv
        return ["setpriv", "--reuid=%d" % self.user[0], "--regid=%d" % self.user[1], "--clear-groups"] + argv

    def _xwayland(self):
        """The display and authority file of the Xwayland that this mutter started, once it runs."""
        auth_prefix = os.path.join(self.runtime, ".mutter-Xwaylandauth.")
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if not argv[0].endswith("Xwayland") or "-auth" not in argv:
                continue
            auth = argv[argv.index("-auth") + 1]
            displays = [a for a in argv[1:] if re.fullmatch(r":\d+", a)]
            if auth.startswith(auth_prefix) and displays:
                return displays[0], auth
        return None

    def log_tail(self, lines=5):
        try:
            with open(os.path.join(self.runtime, "mutter.log"), errors="replace") as f:
                return " | ".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def env(self, **extra):
        return client_env(self.runtime, self.SOCKET, DISPLAY=self.x_display, XAUTHORITY=self.x_auth, **extra)

    def stop(self):
        for process in (self.keyboard, self.process):
            if process is None:
                continue
            # mutter and its Xwayland share the session's process group.
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(process.pid, sig)
                except (ProcessLookupError, PermissionError):
                    break
                try:
                    process.wait(timeout=5.0)
                    break
                except subprocess.TimeoutExpired:
                    continue
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _x11_socket_folder():
    """Makes /tmp/.X11-unix what X servers make it (mode 1777), for an Xwayland run unprivileged."""
    folder = "/tmp/.X11-unix"
    os.makedirs(folder, exist_ok=True)
    if stat.S_IMODE(os.stat(folder).st_mode) != 0o1777:
        os.chmod(folder, 0o1777)
