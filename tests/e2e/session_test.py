"""dibsnap in the desktop sessions users run, with the compositors and tools they run:

  GNOME (mutter)          a Wayland client lists no image after a capture, also once mutter
                          keeps a copy of its own (an owner that exited), and none after dibsnap
                          exits
  weston's Xwayland       nothing on the clipboard at the start: nothing is emptied, and weston
                          lives on (its X11 bridge crashes on an emptying of a CLIPBOARD nobody
                          owns)
  screenshot tools        gnome-screenshot -c and xfce4-screenshooter -f -c on a busy 1920x1080
                          screen, with XFCE's clipboard manager (xfsettingsd) running and without:
                          every shot written pixel-exact, and the tool ends as quickly as without
                          dibsnap; without a manager dibsnap is the one the tool hands its image
                          to, and gives CLIPBOARD_MANAGER up as it ends; flameshot's daemon
                          keeps its own copy: every shot written as well

What was measured, each tool on a 1920x1080 screen of noise (Xvfb; xfsettingsd 4.18):
  - with xfsettingsd, without dibsnap: both tools end in 0.9-1.7 s and the manager keeps the
    image. The tool hands its clipboard over when it exits (ConvertSelection of CLIPBOARD_MANAGER
    to SAVE_TARGETS); the manager asks for TARGETS and then MULTIPLE of all six image formats,
    takes the CLIPBOARD at once, at the time of the tool's request, refuses every format until
    their INCR transfers are in, and only then answers SAVE_TARGETS. The tool waits for that
    answer up to 10 s. The manager's selection emptied before its transfers are in makes it drop
    the hand-over without answering: the tool hung 10 s and the image was lost.
  - without a manager and without dibsnap: gnome-screenshot exits 0.1-0.2 s after it copies,
    xfce4-screenshooter 0.5-0.7 s, before a 1080p image can be read: no shot was written in 8 tries
    for either tool while dibsnap was not the manager. With dibsnap as the manager, each shot is
    written and the tools end at most 0.1 s (gnome-screenshot) or 0.2 s (xfce4-screenshooter) later
    than alone, at a load average of 2-3; with xfsettingsd 0.2-0.4 s later on a desktop-like screen
    and no later on noise.

Needs DIBSNAP (the program), mutter with Xwayland, weston, wl-clipboard, xclip, Xvfb, dbus,
gnome-screenshot, xfce4-screenshooter, flameshot, xfsettingsd and ImageMagick's display; a class whose tools
are missing skips, and fails under CI=true.
"""

import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import unittest

import harness
from clipboard_test import CAPTURE_TIMEOUT, write_fixtures
from harness import Dibsnap, HarnessError, Offer, XServer, clipboard_content, progress_line
from wayland_harness import Mutter, Weston, WlOffer, wayland_types

# A tool that hangs on the clipboard manager's hand-over waits 10 s for it.
HANDOVER_WAIT_S = 10.0
# How much longer than alone a screenshot tool may take with dibsnap watching: what dibsnap adds
# is measured at 0.1-0.4 s; a loaded machine gets the rest.
EXIT_MARGIN_S = 1.0


def require(*tools):
    """Skips (or, under CI=true, fails) the calling class when the program or a tool is missing."""
    harness.require([tool for tool in tools if shutil.which(tool) is None])


def image_types(types):
    return [t for t in types if t.startswith("image/")]


class SessionCase(unittest.TestCase):

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="dibsnap-session-")
        self.addCleanup(shutil.rmtree, self.out, True)
        self.base = os.path.join(self.out, "cap")
        self.images = write_fixtures(tempfile.mkdtemp(dir=self.out))

    def start(self, env):
        program = Dibsnap([self.base], env, self.out)
        self.addCleanup(program.close)
        harness.wait_for(program.in_watch_mode, 5.0, "dibsnap to start watching")
        return program

    def path(self, number):
        return "%s%04d.png" % (self.base, number)

    def assertWritten(self, program, number, source):
        """The line of capture number came Ok and its file has the pixels of source (a PIL image
        or a file name among the fixtures)."""
        from PIL import Image
        program.read_until(progress_line(self.path(number)) + b"\r\n", CAPTURE_TIMEOUT)
        if isinstance(source, str):
            with Image.open(self.images[source]) as image:
                source = image.convert("RGB")
        _, _, size, got = harness.pixels(self.path(number), "RGB")
        self.assertEqual(size, source.size)
        self.assertTrue(got == source.convert("RGB").tobytes(), "capture %d differs from its source" % number)

    def stop(self, program):
        program.press()
        self.assertEqual(harness.exited_with(program.wait_exit(5.0)), 0)


class GnomeClipboard(SessionCase):
    """dibsnap on mutter's Xwayland (mutter offers no data-control); Wayland clients see what mutter's
    Wayland clipboard holds."""

    @classmethod
    def setUpClass(cls):
        require("mutter", "Xwayland", "dbus-run-session", "wl-copy", "wl-paste", "python3",
                *(("setpriv",) if os.geteuid() == 0 else ()))
        cls.mutter = Mutter()

    @classmethod
    def tearDownClass(cls):
        cls.mutter.stop()

    def wayland_copy(self, name):
        offer = WlOffer.from_file(self.mutter, self.images[name], "image/png")
        self.addCleanup(offer.stop)
        return offer

    def no_image_soon(self, what):
        harness.wait_for(lambda: not image_types(wayland_types(self.mutter)), 2.0, what)

    def test_a_wayland_client_lists_no_image_after_a_capture(self):
        # Its owner exits: mutter offers the image itself, and keeps a copy from then on.
        self.wayland_copy("rgb.png").stop()
        # NOTE: on a loaded machine mutter takes seconds to notice that the owner went.
        harness.wait_for(lambda: image_types(wayland_types(self.mutter)), 15.0, "mutter to offer the image itself")

        program = self.start(self.mutter.env())
        self.no_image_soon("the image present at the start to leave mutter's clipboard")
        for number, (name, owner) in enumerate((("other.png", "Wayland"), ("halves.png", "X11")), 1):
            with self.subTest(owner=owner):
                if owner == "Wayland":
                    offer = self.wayland_copy(name)
                else:
                    offer = Offer.from_file(self.mutter, self.images[name], "image/png")
                    self.addCleanup(offer.stop)
                self.assertWritten(program, number, name)
                self.assertTrue(offer.wait_taken(3.0), "the owner was not told that its image left")
                # mutter lists the new owner's formats once that owner has answered its TARGETS.
                self.no_image_soon("the image to leave mutter's clipboard")
        with self.subTest(owner="mutter itself"):
            # The owner copies and exits while dibsnap is stopped: dibsnap meets mutter's own copy.
            os.kill(program.pid, signal.SIGSTOP)
            program.wait_stopped()
            try:
                self.wayland_copy("alpha.png").stop()
                harness.wait_for(lambda: image_types(wayland_types(self.mutter)), 5.0,
                                 "mutter to offer the image itself")
            finally:
                program.resume()
            self.assertWritten(program, 3, "alpha.png")
            self.no_image_soon("mutter's own copy to leave its clipboard")
        self.stop(program)
        time.sleep(0.3)
        self.assertEqual(image_types(wayland_types(self.mutter)), [], "mutter offered an image after dibsnap ended")
        self.assertEqual(program.lines(), [progress_line(self.path(n)) for n in (1, 2, 3)])


class WestonXwayland(SessionCase):

    @classmethod
    def setUpClass(cls):
        require("weston", "Xwayland", "xclip")

    def test_nothing_on_the_clipboard_at_the_start_is_left_alone(self):
        # NOTE: weston 10 headless has no seat, and its X11 bridge crashes on any change of the
        # CLIPBOARD's owner there, a copy as much as an emptying: only the start is seen here.
        weston = Weston(name="wayland-dibsnap", xwayland=True)
        self.addCleanup(weston.stop)
        program = self.start(weston.env())
        program.settle(1.0)
        self.assertTrue(weston.alive(), "weston died at dibsnap's start")
        self.stop(program)
        self.assertEqual(program.output, b"")
        self.assertTrue(weston.alive(), "weston died")


def selection_owner(display, selection):
    """The window that owns selection on display (0 for none), through libX11."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise HarnessError("cannot open X display %s" % display)
    try:
        return x11.XGetSelectionOwner(connection, x11.XInternAtom(connection, selection.encode(), 0))
    finally:
        x11.XCloseDisplay(connection)


class ScreenshotTools(SessionCase):
    """Screenshot tools that copy the screen and exit, on a busy 1920x1080 screen (the hand-over
    hangs only when encoding the image takes time), in a D-Bus session of their own."""

    TOOLS = {"gnome-screenshot": ["gnome-screenshot", "-c"],
             "xfce4-screenshooter": ["xfce4-screenshooter", "-f", "-c"],
             "flameshot": ["flameshot", "full", "-c"]}
    SHOTS = 3

    @classmethod
    def setUpClass(cls):
        require("gnome-screenshot", "xfce4-screenshooter", "xfsettingsd", "dbus-launch", "display", "xclip")
        cls.x = XServer(screen="1920x1080x24")
        cls.home = tempfile.mkdtemp(prefix="dibsnap-shots-")
        os.chmod(cls.home, 0o700)
        env = cls.x.env(HOME=cls.home, XDG_CONFIG_HOME=os.path.join(cls.home, "config"),
                        XDG_CACHE_HOME=os.path.join(cls.home, "cache"), XDG_RUNTIME_DIR=cls.home,
                        NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        address, cls.bus_pid = harness.launch_session_bus(env)
        if address is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        cls.env = env

    @classmethod
    def tearDownClass(cls):
        if cls.bus_pid:
            try:
                os.kill(cls.bus_pid, 15)
            except ProcessLookupError:
                pass
        cls.x.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def manager(self):
        """xfsettingsd, once it owns CLIPBOARD_MANAGER."""
        process = subprocess.Popen(["xfsettingsd", "--no-daemon", "--replace"], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(harness.stop_process, process)
        harness.wait_for(lambda: selection_owner(self.x.display, "CLIPBOARD_MANAGER"), 10.0,
                         "xfsettingsd to own CLIPBOARD_MANAGER")
        return process

    def screen(self, seed):
        """Fills the root window with noise; returns the picture."""
        from PIL import Image
        picture = Image.effect_noise((1920, 1080), 40 + 10 * seed).convert("RGB")
        path = os.path.join(self.out, "screen.png")
        picture.save(path, compress_level=1)
        # NOTE: display sets the root window's background and exits with status 1 all the same.
        subprocess.run(["display", "-window", "root", path], env=self.env, timeout=30,
                       stdin=subprocess.DEVNULL, capture_output=True)
        return picture

    def shoot(self, tool):
        """Runs the tool; returns how long it took."""
        begun = time.monotonic()
        try:
            subprocess.run(self.TOOLS[tool], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=HANDOVER_WAIT_S + 20, check=True)
        except subprocess.TimeoutExpired:
            self.fail("%s did not end" % tool)
        return time.monotonic() - begun

    def alone(self, tool, seed):
        """How long the tool takes without dibsnap, the median of SHOTS shots."""
        return statistics.median(self.shoot_screen(tool, seed + shot) for shot in range(self.SHOTS))

    def shoot_screen(self, tool, seed):
        self.screen(seed)
        return self.shoot(tool)

    def shots(self, tool, seed, alone, once=True):
        """SHOTS shots with dibsnap watching, each written pixel-exact (with once, as the next
        number; otherwise as the newest file once the clipboard is emptied), the tool no slower
        than alone; returns dibsnap."""
        program = self.start(self.env)
        took = []
        for shot in range(1, self.SHOTS + 1):
            picture = self.screen(seed + shot)
            took.append(self.shoot(tool))
            if once:
                self.assertWritten(program, shot, picture)
            harness.wait_for(lambda: not clipboard_content(self.x), 5.0, "the clipboard to be emptied")
            if not once:
                program.settle(0.5)
                self.assertEqual(self.newest(program), picture.tobytes(), "shot %d was not written" % shot)
        # NOTE: a tool kept waiting for its hand-over waits it out (10 s); the margin is for load.
        self.assertLess(statistics.median(took), alone + EXIT_MARGIN_S,
                        "%s took %s s with dibsnap, %.2f s alone" % (tool, took, alone))
        return program

    def newest(self, program):
        """The RGB pixels of the file dibsnap wrote last (None before any)."""
        lines = program.lines()
        if not lines:
            return None
        return harness.pixels(self.path(len(lines)), "RGB")[3]

    def check_alone(self, tool):
        # Without a clipboard manager the tool hands its image to dibsnap as it exits, and goes
        # once dibsnap has read it.
        alone = self.alone(tool, 0)
        program = self.shots(tool, 10, alone)
        program.settle(1.0)
        self.assertEqual(program.lines(), [progress_line(self.path(n)) for n in range(1, self.SHOTS + 1)])
        self.stop(program)
        self.assertEqual(selection_owner(self.x.display, "CLIPBOARD_MANAGER"), 0,
                         "dibsnap kept CLIPBOARD_MANAGER after it ended")

    def check_with_manager(self, tool, once):
        # With xfsettingsd the tool hands its image to the manager; dibsnap leaves the manager's
        # selection alone until it has its copy. With once, the manager's copy (the same picture,
        # no emptying between) gives no second file.
        manager = self.manager()
        try:
            alone = self.alone(tool, 20)
            program = self.shots(tool, 30, alone, once)
            if once:
                program.settle(1.5)
                self.assertEqual(program.lines(), [progress_line(self.path(n)) for n in range(1, self.SHOTS + 1)])
            self.stop(program)
        finally:
            harness.stop_process(manager)

    def test_gnome_screenshot_alone(self):
        self.check_alone("gnome-screenshot")

    def test_xfce4_screenshooter_alone(self):
        self.check_alone("xfce4-screenshooter")

    def test_flameshot_alone(self):
        # flameshot's own daemon shoots and keeps the copy: nothing is handed over.
        if shutil.which("flameshot") is None:
            harness.require(["flameshot"])
        daemon = subprocess.Popen(["flameshot"], env=dict(self.env, QT_QPA_PLATFORM="xcb"), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(harness.stop_process, daemon)
        harness.wait_for(lambda: subprocess.run(["flameshot", "--version"], env=self.env, capture_output=True,
                                                timeout=10).returncode == 0, 10.0, "flameshot to answer")
        self.check_alone("flameshot")

    def test_gnome_screenshot_with_xfsettingsd_is_one_file_per_shot(self):
        self.check_with_manager("gnome-screenshot", once=True)

    def test_xfce4_screenshooter_with_xfsettingsd_is_one_file_per_shot(self):
        self.check_with_manager("xfce4-screenshooter", once=True)


if __name__ == "__main__":
    unittest.main()
