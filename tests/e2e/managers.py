"""The clipboard managers and screenshot tools people run, started headless for end-to-end tests
and measurements (on top of harness.py).

Desktop is a private Xvfb with a private home, a D-Bus session of its own (for dconf, xfconf and
zeitgeist, which the managers' settings and histories go through) and the environment their
clients need. Each start_* function starts one real manager on it, configured to keep images
where it can, and returns once the manager really watches the clipboard: it owns
CLIPBOARD_MANAGER where it does, and in any case has asked a fresh owner of the clipboard for its
content. A missing program skips the calling test (fails under CI=true).

  xfsettingsd     XFCE's settings daemon; owns CLIPBOARD_MANAGER and takes what GTK programs hand
                  over as they exit (SAVE_TARGETS)
  xfce4-clipman   XFCE's clipboard history (images kept: max-images-in-history), with trayer as
                  the tray its status icon needs; owns CLIPBOARD_MANAGER too, but never answers a
                  hand-over (the tool waits its 10 s)
  parcellite      text history of GTK 2 days, no icon (keeps no images)
  clipit          parcellite's successor, no icon (keeps no images; puts its last text back
                  when an owner goes away)
  diodon          GNOME/Ubuntu history with add-images=true and keep-clipboard-content (gsettings
                  through dconf): puts its newest item back when an owner goes away
  copyq           CopyQ's server with its plugins, its clipboard tab holding images, and with
                  restore_empty a command that puts the newest item back whenever the clipboard
                  becomes empty (as a user who wants no empty clipboard sets it up)
  mutter          mutter --x11 as the window manager: it re-offers what an exiting owner had

SelectionWatch (tests/e2e/tools/selection_watch, DIBSNAP_SELECTION_WATCH) records who owns
CLIPBOARD and CLIPBOARD_MANAGER, change by change, on the monotonic clock this process reads.
"""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import HarnessError, XServer

SELECTION_WATCH = os.environ.get("DIBSNAP_SELECTION_WATCH", "")
OWNER = os.environ.get("DIBSNAP_OWNER", "")


def require(*programs):
    harness.require([p for p in programs if shutil.which(p) is None])


def client_base(window):
    """The client part of an X resource id (Xvfb gives each client 2^21 ids)."""
    return window & ~0x1FFFFF


class Desktop:
    """A private Xvfb with a home, a D-Bus session and the environment of a desktop session."""

    def __init__(self, screen="640x480x24"):
        require("Xvfb", "dbus-launch", "xclip")
        self.x = XServer(screen=screen)
        self.display = self.x.display
        self.home = tempfile.mkdtemp(prefix="dibsnap-desktop-")
        os.chmod(self.home, 0o700)
        self.bus_pid = None
        self.processes = []
        try:
            env = self.x.env(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                             XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                             XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                             XDG_RUNTIME_DIR=self.home, NO_AT_BRIDGE="1", QT_QPA_PLATFORM="xcb",
                             XDG_CURRENT_DESKTOP="XFCE")
            for name in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GSETTINGS_BACKEND", "SESSION_MANAGER"):
                env.pop(name, None)
            for sub in (".config", ".cache", ".local/share"):
                os.makedirs(os.path.join(self.home, sub), exist_ok=True)
            address, self.bus_pid = harness.launch_session_bus(env)
            if address is not None:
                env["DBUS_SESSION_BUS_ADDRESS"] = address
            self._env = env
        except BaseException:
            self.stop()
            raise

    def env(self, **extra):
        env = dict(self._env)
        env.update(extra)
        return env

    def spawn(self, argv, **extra):
        """Starts argv as a client of this desktop; it is ended with the desktop."""
        process = subprocess.Popen(argv, env=self.env(**extra), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, cwd=self.home)
        self.processes.append(process)
        return process

    def run(self, argv, timeout=15, **extra):
        return subprocess.run(argv, env=self.env(**extra), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, cwd=self.home)

    def stop(self):
        for process in reversed(self.processes):
            harness.stop_process(process)
        self.processes = []
        if self.bus_pid:
            try:
                os.kill(self.bus_pid, 15)
            except ProcessLookupError:
                pass
            self.bus_pid = None
        self.x.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SelectionWatch:
    """Who owns CLIPBOARD and CLIPBOARD_MANAGER, change by change: events holds
    (monotonic time, selection, owner window, kind) tuples, kind one of start, set, destroy,
    close."""

    def __init__(self, desktop):
        if not SELECTION_WATCH:
            raise HarnessError("DIBSNAP_SELECTION_WATCH must name tests/e2e/tools/selection_watch")
        self.events = []
        self._lock = threading.Lock()
        self.process = subprocess.Popen([SELECTION_WATCH], env=desktop.env(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=True, text=True)
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        if not self._ready.wait(5.0):
            self.stop()
            raise HarnessError("selection_watch did not start")

    def _read(self):
        for line in self.process.stdout:
            parts = line.split()
            if parts == ["ready"]:
                self._ready.set()
            elif len(parts) == 4:
                with self._lock:
                    self.events.append((float(parts[0]), parts[1], int(parts[2], 16), parts[3]))

    def snapshot(self, selection="CLIPBOARD", since=0.0):
        with self._lock:
            return [e for e in self.events if e[1] == selection and e[0] >= since]

    def owner(self, selection="CLIPBOARD"):
        events = self.snapshot(selection)
        return events[-1][2] if events else 0

    def wait(self, condition, timeout, what, selection="CLIPBOARD", since=0.0):
        """Waits for an event of selection after since for which condition(event) holds; returns it."""
        def found():
            for event in self.snapshot(selection, since):
                if condition(event):
                    return event
            return None
        return harness.wait_for(found, timeout, what, interval=0.01)

    def stop(self):
        harness.stop_process(self.process)
        if self.process.stdout:
            self.process.stdout.close()


class Manager:
    """A running clipboard manager: its process, its name, and the window it owns
    CLIPBOARD_MANAGER with (0 when it owns none)."""

    def __init__(self, name, process, desktop, helpers=()):
        self.name = name
        self.process = process
        self.desktop = desktop
        self.helpers = list(helpers)
        self.manager_window = 0

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        harness.stop_process(self.process)
        for helper in reversed(self.helpers):
            harness.stop_process(helper)


def selection_owner(desktop, selection):
    """The window owning selection now (through xclip's sibling: the session tests' helper)."""
    from session_test import selection_owner as owner
    return owner(desktop.display, selection)


def await_watching(desktop, manager, timeout=15.0):
    """Returns once manager asks a fresh owner of the clipboard for its text: it watches the
    clipboard. The owner then goes, and the clipboard is left to the manager."""
    if not OWNER:
        raise HarnessError("DIBSNAP_OWNER must name tests/e2e/tools/clipboard_owner")
    from faults_test import Owner
    probe = os.path.join(desktop.home, "probe.txt")
    with open(probe, "w") as f:
        f.write("%s is watching" % manager.name)
    end = harness.deadline_after(timeout)
    while True:
        owner = Owner(desktop.x, "serve", "--file", probe, "--targets", "UTF8_STRING,STRING,TEXT",
                      "--chunk", str(1 << 20))
        try:
            owner.wait_for(b"request UTF8_STRING\n", min(2.0, harness.left(end)))
            owner.wait_for(b"request-time UTF8_STRING", 1.0)
            return
        except HarnessError:
            if not manager.alive():
                raise HarnessError("%s exited at its start" % manager.name)
            if time.monotonic() >= end:
                raise HarnessError("%s never read the clipboard within %.0f s" % (manager.name, timeout))
        finally:
            owner.stop()


def _started(name, desktop, process, helpers=(), owns_manager=False, timeout=15.0):
    manager = Manager(name, process, desktop, helpers)
    try:
        if owns_manager:
            manager.manager_window = harness.wait_for(
                lambda: selection_owner(desktop, "CLIPBOARD_MANAGER") or (not manager.alive() and -1), timeout,
                "%s to own CLIPBOARD_MANAGER" % name)
            if manager.manager_window == -1:
                raise HarnessError("%s exited at its start" % name)
        await_watching(desktop, manager, timeout)
    except BaseException:
        manager.stop()
        raise
    return manager


def start_xfsettingsd(desktop):
    require("xfsettingsd")
    process = desktop.spawn(["xfsettingsd", "--no-daemon", "--replace"])
    manager = Manager("xfsettingsd", process, desktop)
    # NOTE: xfsettingsd keeps only what is handed over to it, it reads no other copy: owning
    # CLIPBOARD_MANAGER is all it shows of watching.
    try:
        manager.manager_window = harness.wait_for(lambda: selection_owner(desktop, "CLIPBOARD_MANAGER"), 10.0,
                                                  "xfsettingsd to own CLIPBOARD_MANAGER")
    except BaseException:
        manager.stop()
        raise
    return manager


def start_xfce4_clipman(desktop, images=5):
    require("xfce4-clipman", "trayer", "xfconf-query")
    tray = desktop.spawn(["trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200"])
    xml_dir = os.path.join(desktop.home, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(xml_dir, exist_ok=True)
    with open(os.path.join(xml_dir, "xfce4-clipman.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<channel name="xfce4-clipman" version="1.0">\n'
                '  <property name="settings" type="empty">\n'
                '    <property name="max-images-in-history" type="uint" value="%d"/>\n'
                '    <property name="add-primary-clipboard" type="bool" value="false"/>\n'
                '    <property name="save-on-quit" type="bool" value="false"/>\n'
                '  </property>\n</channel>\n' % images)
    process = desktop.spawn(["xfce4-clipman"])
    return _started("xfce4-clipman", desktop, process, helpers=[tray], owns_manager=True)


def start_parcellite(desktop):
    require("parcellite")
    return _started("parcellite", desktop, desktop.spawn(["parcellite", "--no-icon"]))


def start_clipit(desktop):
    # NOTE: Debian 12's clipit command only says ClipIt was replaced by diodon and disables
    # itself; the program is clipit.real.
    program = "clipit.real" if shutil.which("clipit.real") else "clipit"
    require(program)
    return _started("clipit", desktop, desktop.spawn([program, "--no-icon"]))


def start_diodon(desktop):
    require("diodon", "gsettings")
    for key, value in (("add-images", "true"), ("keep-clipboard-content", "true"), ("use-clipboard", "true")):
        result = desktop.run(["gsettings", "set", "net.launchpad.Diodon.clipboard", key, value])
        if result.returncode != 0:
            raise HarnessError("gsettings could not set diodon's %s: %r" % (key, result.stderr))
    return _started("diodon", desktop, desktop.spawn(["diodon"]))


COPYQ_IMAGE_PLUGIN = "/usr/lib/copyq/plugins/libitemimage.so"


def copyq(desktop, *args, timeout=10):
    return desktop.run(["copyq"] + list(args), timeout=timeout)


def start_copyq(desktop, restore_empty=True):
    """CopyQ's server with its image plugin; restore_empty adds a script that puts the newest item
    of the history back whenever the clipboard has no content left (what users set up to keep a
    clipboard from ever being empty)."""
    require("copyq")
    if not os.path.exists(COPYQ_IMAGE_PLUGIN):
        harness.require(["copyq-plugins"])
    process = desktop.spawn(["copyq"])
    manager = Manager("copyq", process, desktop)
    try:
        harness.wait_for(lambda: copyq(desktop, "eval", "1").returncode == 0 or not manager.alive(), 15.0,
                         "CopyQ's server to answer")
        if not manager.alive():
            raise HarnessError("CopyQ exited at its start")
        for option, value in (("check_clipboard", "true"), ("check_selection", "false"),
                              ("copy_clipboard", "false"), ("copy_selection", "false"),
                              ("maxitems", "50")):
            copyq(desktop, "config", option, value)
        if restore_empty:
            result = copyq(desktop, "eval", RESTORE_EMPTY_SCRIPT)
            if result.returncode != 0:
                raise HarnessError("CopyQ refused the restoring command: %r" % result.stderr)
        await_watching(desktop, manager)
    except BaseException:
        manager.stop()
        raise
    return manager


# A CopyQ script command (CopyQ runs its onClipboardChanged on every change of the clipboard):
# when the clipboard is left with nothing CopyQ keeps, the newest item of the clipboard tab goes
# back on it.
RESTORE_EMPTY_SCRIPT = r"""
setCommands(commands().concat([{
  name: 'Restore an empty clipboard',
  isScript: true,
  enable: true,
  cmd: [
    'var onClipboardChanged_ = onClipboardChanged',
    'onClipboardChanged = function() {',
    '  onClipboardChanged_()',
    '  if (isClipboard() && !hasData()) {',
    '    tab(config("clipboard_tab"))',
    '    if (count() > 0) select(0)',
    '  }',
    '}'
  ].join(String.fromCharCode(10))
}]))
"""


def start_mutter(desktop):
    """mutter --x11 replacing any window manager: it keeps what X11 owners had and offers it once
    they exit."""
    require("mutter")
    process = desktop.spawn(["mutter", "--x11", "--replace", "--sm-disable"],
                            XDG_SESSION_TYPE="x11", GSETTINGS_BACKEND="memory")
    manager = Manager("mutter", process, desktop)
    try:
        harness.wait_for(lambda: selection_owner(desktop, "WM_S0") or not manager.alive(), 15.0,
                         "mutter to manage the screen")
        if not manager.alive():
            raise HarnessError("mutter exited at its start")
        # It reads a copy only once its owner goes; it keeps text, images and anything under 4 MB.
        time.sleep(0.5)
    except BaseException:
        manager.stop()
        raise
    return manager


STARTERS = {"xfsettingsd": start_xfsettingsd, "xfce4-clipman": start_xfce4_clipman,
            "parcellite": start_parcellite, "clipit": start_clipit, "diodon": start_diodon,
            "copyq": start_copyq, "mutter": start_mutter}


def start(name, desktop):
    """The manager called name (a key of STARTERS), started on desktop, watching."""
    return STARTERS[name](desktop)


def desktop_picture(size=(1920, 1080), seed=0):
    """A screen as desktops show one: smooth areas with a little detail (a screenshot tool
    encodes it in a fraction of a second, unlike noise)."""
    from PIL import Image
    picture = Image.linear_gradient("L").resize(size).convert("RGB")
    return Image.blend(picture, Image.effect_noise(size, 8 + seed).convert("RGB"), 0.1)


def show_on_root(desktop, picture):
    """Makes picture the root window's background, for screenshot tools to shoot."""
    require("display")
    path = os.path.join(desktop.home, "root.png")
    picture.save(path, compress_level=1)
    # NOTE: display sets the root window's background and exits with status 1 all the same.
    desktop.run(["display", "-window", "root", path], timeout=30)


def shoot(desktop, argv, timeout=30):
    """Runs a screenshot tool to its end; returns how long it took."""
    require(argv[0])
    begun = time.monotonic()
    try:
        desktop.run(argv, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise HarnessError("%s did not end within %d s" % (argv[0], timeout))
    return time.monotonic() - begun


class ManagerCase(unittest.TestCase):
    """A test on a fresh Desktop of its own."""

    SCREEN = "640x480x24"

    def setUp(self):
        self.desktop = Desktop(self.SCREEN)
        self.addCleanup(self.desktop.stop)
