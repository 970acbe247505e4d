"""dibsnap on the desktop a user really has: the real binary on a real X server, in a
pseudo-terminal, against what real programs do.

  a clipboard manager           already running at the start, putting images back encoded anew:
                                the image present at start is never written, each image once
  owners at the start           one that refuses its targets (mutter's window) held nothing; a
                                copy made while the start-up waits for a mute owner's image is
                                written
  slow owners                   toolkits that encode only when asked: a reply after seconds is
                                saved; a key or a newer copy ends the wait at once; a TARGETS
                                request left unanswered is asked again
  a real Qt 5 program           is told that its image left the clipboard
  programs that copy and exit   hand their clipboard to dibsnap while no clipboard manager runs:
                                the image written, the program gone at once; a manager started
                                later is given way to; a stalling owner beside it failed and
                                emptied; a manager's own copy that it refuses read again for 10 s,
                                then failed and emptied
  the emptied clipboard         owned by dibsnap with nothing on it: TARGETS and TIMESTAMP only,
                                answered while idle; the next copy is a new selection; gone
                                with dibsnap
  a stopped X server            at the start: an error within the connection deadline; during
                                the watch, on a reconnect and while it owes dibsnap a reply: the
                                key still ends the watch; while the clipboard is emptied after a
                                save: the key ends it after one server wait
  a reconnect                   an image found on the new server is taken and emptied
  request hygiene               late chunks of a given-up transfer never reach a later one;
                                requests name the selection's own time

Needs DIBSNAP (the program) and DIBSNAP_OWNER (tests/e2e/tools/clipboard_owner) in the
environment; the Qt test needs PyQt5 (skipped without, failed without under CI=true).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import faults_test
import harness
from clipboard_test import RestoringManager, write_fixtures
from faults_test import FIRST_REPLY_S, FaultTest, Owner, png_bytes
from harness import Dibsnap, HarnessError, Offer, XServer, exited_with, progress_line

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")
CONNECT_WAIT_S = 2.0  # longest dibsnap waits for an X server while connecting
PENDING_MOST_S = 10.0  # longest a clipboard manager's copy is read again while it refuses


class DesktopTest(FaultTest):

    def setUp(self):
        super().setUp()
        self.images = write_fixtures(self.folder)
        self.base = os.path.join(self.folder, "cap")

    def path(self, number):
        return "%s%04d.png" % (self.base, number)

    def assertCaptured(self, program, number, source_image):
        """The capture line of number came Ok and its file has the pixels of source_image."""
        self.expect_line(program, self.path(number), ok=True)
        _, _, size, got = harness.pixels(self.path(number), "RGB")
        self.assertEqual(size, source_image.size)
        self.assertEqual(got, source_image.convert("RGB").tobytes())

    def fixture(self, name):
        from PIL import Image
        with Image.open(self.images[name]) as image:
            return image.copy()


class ClipboardManagers(DesktopTest):

    def test_image_at_start_is_never_written_though_a_manager_puts_it_back(self):
        manager = RestoringManager(self.x, self.images["rgb.png"], reencode=True)
        self.addCleanup(manager.stop)
        manager.start()
        harness.wait_for(manager.serving, 5.0, "the manager to offer the image")
        program = Dibsnap([self.base], self.x.env(), self.folder)
        self.addCleanup(program.close)
        harness.wait_for(lambda: manager.restores >= 1, 5.0, "the manager to put the image back")
        program.settle(1.5)
        self.assertEqual(program.output, b"", "the image present at start was written")

        # The next copy is the first file, and its own restoring gives no second one.
        manager.replace(self.images["other.png"])
        self.assertCaptured(program, 1, self.fixture("other.png"))
        restores = manager.restores
        harness.wait_for(lambda: manager.restores > restores, 5.0, "the manager to put the image back")
        program.settle(1.5)
        self.assertEqual(len(program.lines()), 1, program.output)
        self.stop(program)
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if n.startswith("cap")), ["cap0001.png"])

    def test_a_manager_that_encodes_anew_gives_one_file_per_image(self):
        program = self.start(self.base)
        manager = RestoringManager(self.x, self.images["rgb.png"], reencode=True)
        self.addCleanup(manager.stop)
        manager.start()
        self.assertCaptured(program, 1, self.fixture("rgb.png"))
        harness.wait_for(lambda: manager.restores >= 1, 5.0, "the manager to put the image back")
        program.settle(1.5)
        self.assertEqual(len(program.lines()), 1, program.output)
        self.assertTrue(manager.serving(), "the image put back was taken again")
        self.stop(program)


class StartOwners(DesktopTest):
    """What owns the clipboard when dibsnap starts costs none of the user's copies after it."""

    def test_a_start_owner_that_refuses_its_targets_held_nothing(self):
        # As mutter's own window does: it owns the clipboard at start and refuses TARGETS.
        owner = Owner(self.x, "serve", "--file", self.images["rgb.png"], "--refuse-targets", "1000")
        self.addCleanup(owner.stop)
        program = Dibsnap([self.base], self.x.env(), self.folder)
        self.addCleanup(program.close)
        owner.wait_for(b"lost\n", 5.0)
        # A copy at once after the start-up clearing is the user's, not a picture put back.
        self.offer(png_bytes(self.fixture("other.png")))
        self.assertCaptured(program, 1, self.fixture("other.png"))
        self.stop(program)

    def test_a_copy_made_while_the_start_up_waits_for_an_image_is_written(self):
        owner = Owner(self.x, "mute-image")
        self.addCleanup(owner.stop)
        begun = time.monotonic()
        program = Dibsnap([self.base], self.x.env(), self.folder)
        self.addCleanup(program.close)
        owner.wait_for(b"request image/png\n", 5.0)
        time.sleep(max(0.0, begun + 3.0 - time.monotonic()))
        self.offer(png_bytes(self.fixture("other.png")))
        # Written at once, not after the start-up's wait for the mute owner (10 s).
        self.assertCaptured(program, 1, self.fixture("other.png"))
        self.assertLess(time.monotonic() - begun, 3.0 + FIRST_REPLY_S / 2)
        self.stop(program)


class SlowOwners(DesktopTest):

    def serve(self, image, *options):
        path = os.path.join(self.folder, "served.png")
        image.save(path)
        owner = Owner(self.x, "serve", "--file", path, "--chunk", str(1 << 24), *options)
        self.addCleanup(owner.stop)
        return owner

    def test_a_reply_after_seconds_is_saved(self):
        program = self.start(self.base)
        image = harness.make_image("RGB", (40, 30), 11)
        begun = time.monotonic()
        owner = self.serve(image, "--delay-ms", "4000")
        self.expect_line(program, self.path(1), ok=True, timeout=FIRST_REPLY_S)
        self.assertGreater(time.monotonic() - begun, 3.5)
        self.assertCaptured(program, 1, image)
        owner.wait_for(b"lost\n", 3.0)
        self.stop(program)

    def test_a_newer_copy_or_a_key_ends_the_wait(self):
        program = self.start(self.base)
        with self.subTest("a newer copy is taken at once"):
            owner = Owner(self.x, "mute-image")
            self.addCleanup(owner.stop)
            owner.wait_for(b"request image/png\n", 3.0)
            image = harness.make_image("RGB", (30, 20), 12)
            begun = time.monotonic()
            self.offer(png_bytes(image))
            self.assertCaptured(program, 1, image)
            self.assertLess(time.monotonic() - begun, 3.0)
            self.assertNotIn(b"Failed", program.output)
        with self.subTest("a key ends the watch"):
            owner = Owner(self.x, "mute-image")
            self.addCleanup(owner.stop)
            owner.wait_for(b"request image/png\n", 3.0)
            begun = time.monotonic()
            program.press()
            status = program.wait_exit(FIRST_REPLY_S)
            self.assertLess(time.monotonic() - begun, 1.5, "the key waited for the owner")
            self.assertEqual(exited_with(status), 0)
            self.assertEqual(program.mode(), program.initial_mode)
            self.assertEqual(len(program.lines()), 1, program.output)
            self.assertNotIn(b"lost", owner.said, "the image nobody read was emptied")

    def test_targets_left_unanswered_or_refused_are_asked_again(self):
        for option, timeout in (("--ignore-targets", FIRST_REPLY_S + 5.0), ("--refuse-targets", 5.0)):
            with self.subTest(option):
                program = self.start(self.base)
                image = harness.make_image("RGB", (20, 40), 13)
                owner = self.serve(image, option, "1")
                self.expect_line(program, self.path(1), ok=True, timeout=timeout)
                self.assertCaptured(program, 1, image)
                owner.wait_for(b"lost\n", 3.0)
                self.assertEqual(owner.said.count(b"request TARGETS\n"), 2, owner.said)
                self.stop(program)
                os.unlink(self.path(1))


class QtOwner(DesktopTest):

    def test_a_qt_program_is_told_that_its_image_left_the_clipboard(self):
        probe = subprocess.run([sys.executable, "-c", "import PyQt5.QtWidgets"], capture_output=True)
        if probe.returncode != 0:
            if os.environ.get("CI") == "true":
                self.fail("PyQt5 is missing (scripts/setup test installs python3-pyqt5)")
            self.skipTest("PyQt5 is not installed")
        program = self.start(self.base)
        runtime = tempfile.mkdtemp(prefix="runtime-", dir=self.folder)
        os.chmod(runtime, 0o700)
        qt = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "qt_owner.py"), self.images["rgb.png"], "60"],
            env=self.x.env(QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=faults_test.die_with_parent)
        self.addCleanup(harness.stop_process, qt)
        self.assertCaptured(program, 1, self.fixture("rgb.png"))
        try:
            said, _ = qt.communicate(timeout=5.0)
        except subprocess.TimeoutExpired:
            self.fail("the Qt program still believes it owns the clipboard")
        self.assertEqual(said, b"ready\nlost\n")
        self.assertEqual(qt.returncode, 0)
        self.stop(program)


# A program that owns CLIPBOARD_MANAGER and does nothing else: it answers no request, and keeps
# nothing. It prints "ready" once it owns it, and ends when its standard input closes.
IDLE_MANAGER = r"""
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + \
    [ctypes.c_ulong] * 2
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
x.XSetSelectionOwner(d, x.XInternAtom(d, b"CLIPBOARD_MANAGER", 0), w, 0)
x.XSync(d, 0)
print("ready", flush=True)
sys.stdin.read()
"""


class HandOvers(DesktopTest):
    """dibsnap as the clipboard manager while no program is one: a program that copies and exits
    hands its clipboard to dibsnap, and goes once dibsnap has read it."""

    def manager_window(self):
        from session_test import selection_owner
        return selection_owner(self.x.display, "CLIPBOARD_MANAGER")

    def idle_manager(self):
        process = subprocess.Popen([sys.executable, "-c", IDLE_MANAGER], env=self.x.env(), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True,
                                   preexec_fn=faults_test.die_with_parent)
        self.addCleanup(harness.stop_process, process)
        if process.stdout.readline() != b"ready\n":
            self.fail("the idle manager did not start")
        return process

    def test_a_qt_program_that_copies_and_quits_is_written_and_goes(self):
        probe = subprocess.run([sys.executable, "-c", "import PyQt5.QtWidgets"], capture_output=True)
        if probe.returncode != 0:
            harness.require(["python3-pyqt5"])
        program = self.start(self.base)
        harness.wait_for(self.manager_window, 5.0, "dibsnap to own CLIPBOARD_MANAGER")
        runtime = tempfile.mkdtemp(prefix="runtime-", dir=self.folder)
        os.chmod(runtime, 0o700)
        for number, name in enumerate(("rgb.png", "other.png"), 1):
            with self.subTest(name):
                begun = time.monotonic()
                qt = subprocess.run(
                    [sys.executable, os.path.join(TOOLS, "qt_owner.py"), self.images[name], "0"],
                    env=self.x.env(QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime), stdin=subprocess.DEVNULL,
                    capture_output=True, timeout=30, preexec_fn=faults_test.die_with_parent)
                took = time.monotonic() - begun
                self.assertEqual(qt.stdout, b"ready\n")
                self.assertCaptured(program, number, self.fixture(name))
                # Qt waits 5 s for a manager that never answers.
                self.assertLess(took, 4.0, "the Qt program waited for its hand-over")
        self.stop(program)

    def qt_copies_and_quits(self, name):
        """A Qt program copies the fixture name and quits; returns how long it took."""
        runtime = tempfile.mkdtemp(prefix="runtime-", dir=self.folder)
        os.chmod(runtime, 0o700)
        begun = time.monotonic()
        qt = subprocess.run(
            [sys.executable, os.path.join(TOOLS, "qt_owner.py"), self.images[name], "0"],
            env=self.x.env(QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=30, preexec_fn=faults_test.die_with_parent)
        self.assertEqual(qt.stdout, b"ready\n")
        return time.monotonic() - begun

    def test_stopped_it_holds_no_program_up(self):
        # Ctrl+Z: what dibsnap owns is released while it is stopped, and taken again after fg.
        probe = subprocess.run([sys.executable, "-c", "import PyQt5.QtWidgets"], capture_output=True)
        if probe.returncode != 0:
            harness.require(["python3-pyqt5"])
        program = self.start(self.base)
        self.offer(png_bytes(harness.make_image("RGB", (20, 20), 3)))
        self.expect_line(program, self.path(1), ok=True)
        harness.wait_for(self.manager_window, 5.0, "dibsnap to own CLIPBOARD_MANAGER")
        program.press(b"\x1a")
        program.wait_stopped()
        harness.wait_for(lambda: self.manager_window() == 0, 3.0, "a stopped dibsnap to give CLIPBOARD_MANAGER up")
        self.assertLess(self.qt_copies_and_quits("rgb.png"), 4.0, "the Qt program waited for a stopped dibsnap")
        program.resume(foreground=True)
        harness.wait_for(self.manager_window, 5.0, "dibsnap to own CLIPBOARD_MANAGER again")
        self.assertLess(self.qt_copies_and_quits("other.png"), 4.0, "the Qt program waited for its hand-over")
        self.assertCaptured(program, 2, self.fixture("other.png"))
        self.stop(program)

    def test_gives_way_to_a_manager_and_bounds_its_pending_reads(self):
        program = self.start(self.base)
        ours = harness.wait_for(self.manager_window, 5.0, "dibsnap to own CLIPBOARD_MANAGER")
        manager = self.idle_manager()
        harness.wait_for(lambda: self.manager_window() not in (0, ours), 5.0, "the manager to take over")
        theirs = self.manager_window()
        program.settle(1.0)
        self.assertEqual(self.manager_window(), theirs, "dibsnap took CLIPBOARD_MANAGER back")
        with self.subTest("an owner that stalls while a manager runs"):
            owner = Owner(self.x, "incr-stall", "--size", "100000", "--chunk", "4096", "--chunks", "1")
            self.addCleanup(owner.stop)
            self.expect_line(program, self.path(1), ok=False, timeout=faults_test.TRANSFER_QUIET_S + 5)
            owner.wait_for(b"lost\n", 3.0)
        with self.subTest("the manager goes"):
            manager.stdin.close()
            harness.wait_for(lambda: self.manager_window() not in (0, theirs), 5.0,
                             "dibsnap to own CLIPBOARD_MANAGER again")
        with self.subTest("a manager's own copy that it never hands out"):
            # Read again while the manager may still be saving a program's clipboard, for 10 s.
            begun = time.monotonic()
            owner = Owner(self.x, "refuse-image", "--manager")
            self.addCleanup(owner.stop)
            self.expect_line(program, self.path(2), ok=False, timeout=PENDING_MOST_S + 5)
            self.assertGreater(time.monotonic() - begun, PENDING_MOST_S - 1)
            owner.wait_for(b"lost\n", 3.0)
            self.assertGreater(owner.said.count(b"request image/png\n"), 2, "the manager was not asked again")
        self.stop(program)
        harness.wait_for(lambda: self.manager_window() == 0, 3.0, "CLIPBOARD_MANAGER to be given up")


class EmptyOwner(DesktopTest):
    """dibsnap empties the clipboard by owning it with nothing on it, as long as nobody copies."""

    def ask(self, target):
        """What xclip gets for target from the clipboard's owner (None when refused), and how long
        the owner took to answer."""
        begun = time.monotonic()
        try:
            result = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target], env=self.x.env(),
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=5)
        except subprocess.TimeoutExpired:
            return None, time.monotonic() - begun
        return (result.stdout if result.returncode == 0 else None), time.monotonic() - begun

    def test_the_emptied_clipboard_offers_nothing_and_the_next_copy_is_a_new_selection(self):
        program = self.start(self.base)
        image = harness.make_image("RGB", (30, 20), 51)
        offer = self.offer(png_bytes(image))
        self.assertCaptured(program, 1, image)
        self.assertTrue(offer.wait_taken(3.0), "the owner was not told that its image left")
        targets, took = self.ask("TARGETS")
        self.assertEqual(sorted((targets or b"").split()), [b"TARGETS", b"TIMESTAMP"])
        self.assertLess(took, 1.5, "an idle dibsnap answered TARGETS late")
        timestamp, _ = self.ask("TIMESTAMP")
        # xclip hands on a 32-bit item as Xlib holds it, in a long.
        self.assertNotEqual(int.from_bytes(timestamp or b"", "little"), 0, "no TIMESTAMP")
        for target in ("image/png", "UTF8_STRING", "MULTIPLE"):
            self.assertIsNone(self.ask(target)[0], "%s was answered" % target)

        # Someone else taking the clipboard is a new selection: text stays, an image is taken.
        text = self.offer(b"after the capture", "UTF8_STRING")
        program.settle(1.0)
        self.assertTrue(text.serving(), "text copied after a capture was emptied")
        second = harness.make_image("RGB", (20, 30), 52)
        self.offer(png_bytes(second))
        self.assertCaptured(program, 2, second)
        self.stop(program)
        self.assertEqual(harness.clipboard_targets(self.x), [], "the empty clipboard outlived dibsnap")


class StoppedServer(DesktopTest):

    def stop_server(self, server):
        os.kill(server.process.pid, signal.SIGSTOP)
        # A stopped process cannot be terminated: it is continued first.
        self.addCleanup(os.kill, server.process.pid, signal.SIGCONT)

    def test_a_stopped_server_at_the_start_is_an_error(self):
        self.stop_server(self.x)
        begun = time.monotonic()
        try:
            result = subprocess.run([harness.DIBSNAP, self.base], env=self.x.env(), cwd=self.folder,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
        except subprocess.TimeoutExpired:
            self.fail("dibsnap waited for a stopped X server for 15 s")
        self.assertLess(time.monotonic() - begun, CONNECT_WAIT_S + 2.0)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b'dibsnap: X display "%s" does not answer\n' % self.x.display.encode())
        self.assertEqual(result.stdout, b"")

    def test_the_key_ends_the_watch_when_the_server_stops(self):
        self.x.stop()
        for case in ("the server stops", "a restarted server stops", "the server stops while it owes a reply"):
            with self.subTest(case):
                server = faults_test.ServerGoesAway.first_server(self)
                program = self.start(self.base, xserver=server)
                if case == "a restarted server stops":
                    number = int(server.display[1:])
                    server.stop()
                    program.settle(1.0)
                    server = XServer(number=number)
                    self.addCleanup(server.stop)
                elif case == "the server stops while it owes a reply":
                    # The owner answers, then holds the server grabbed: dibsnap's next request,
                    # for the answer's bytes, waits on a server that never replies.
                    path = os.path.join(self.folder, "served.png")
                    harness.make_image("RGB", (20, 20), 5).save(path)
                    owner = Owner(server, "serve", "--file", path, "--grab")
                    self.addCleanup(owner.stop)
                    owner.wait_for(b"grabbed\n", 5.0)
                self.stop_server(server)
                program.settle(0.5 if case.endswith("reply") else 2.0)
                begun = time.monotonic()
                program.press()
                status = program.wait_exit(10.0)
                self.assertLess(time.monotonic() - begun, CONNECT_WAIT_S + 2.0)
                self.assertEqual(exited_with(status), 0)
                self.assertEqual(program.mode(), program.initial_mode)
                program.close()

    def test_the_key_ends_the_emptying_on_a_stopped_server(self):
        """The server stops during a save: the emptying that follows it waits for the server once,
        and the key pressed meanwhile ends dibsnap when that wait is over."""
        big = os.path.join(self.folder, "big.png")
        faults_test.tiled_png(big, (8192, 8192))
        program = self.start(self.base, "-q90")
        owner = Owner(self.x, "serve", "--file", big, "--chunk", str(4 << 20), "--targets", "image/png")
        self.addCleanup(owner.stop)
        path = self.base + "0001.jpg"
        program.read_until(b'Writing image to "%s"...' % os.fsencode(path), 30.0)
        harness.wait_for(lambda: any(n.startswith(".~") for n in os.listdir(self.folder)), 10.0,
                         "the temporary file of the save", interval=0.002)
        self.stop_server(self.x)
        self.assertNotIn(b"Ok.", program.output, "the save ended before the server stopped: make it longer")
        program.press()
        program.read_until(progress_line(path, ok=True), 30.0)
        saved = time.monotonic()
        status = program.wait_exit(15.0)
        self.assertLess(time.monotonic() - saved, CONNECT_WAIT_S + 1.5,
                        "the key waited for more than one server wait after the save")
        self.assertEqual(exited_with(status), 0)
        self.assertEqual(program.mode(), program.initial_mode)


class Reconnect(DesktopTest):

    def test_an_image_found_after_a_reconnect_is_taken_and_emptied(self):
        """The new server lets dibsnap in only once the image is there, so that dibsnap meets it
        as the selection's owner, with no change of owner to tell it the selection's time."""
        self.x.stop()
        server = faults_test.ServerGoesAway.first_server(self)
        number = int(server.display[1:])
        granted = os.path.join(self.folder, "dibsnap.auth")  # absent until access is granted
        env = server.env(XAUTHORITY=granted)
        with Offer(server, b"before dibsnap", "UTF8_STRING") as before:
            program = Dibsnap([self.base], env, self.folder)
            self.addCleanup(program.close)
            self.assertTrue(before.wait_taken(5.0), "dibsnap did not clear the clipboard at its start")
        server.stop()
        program.settle(1.0)

        cookie = os.path.join(self.folder, "server.auth")
        subprocess.run(["xauth", "-f", cookie, "add", ":%d" % number, ".", os.urandom(16).hex()],
                       check=True, capture_output=True, timeout=10)
        server = XServer(number=number, args=["-auth", cookie])
        self.addCleanup(server.stop)
        image = harness.make_image("RGB", (30, 30), 21)
        offer = Offer(Authorised(server, cookie), png_bytes(image), "image/png")
        self.addCleanup(offer.stop)
        program.settle(1.0)
        self.assertNotIn(b"Writing", program.output, "dibsnap got in before access was granted")
        shutil.copy(cookie, granted)
        self.assertCaptured(program, 1, image)
        self.assertTrue(offer.wait_taken(3.0), "the image taken after the reconnect was left on the clipboard")
        # The server's refusals while dibsnap tried again are not shown.
        self.assertEqual(program.lines(), [progress_line(self.path(1))])
        self.stop(program)


class LinkProxy:
    """A socket that passes every connection on to the X server's own, and cuts them all on
    cut(): the link to the display breaks while the server, and the clipboard's owners, go on.
    DISPLAY names it by its path."""

    def __init__(self, server, folder):
        import socket
        import threading
        self.upstream = "/tmp/.X11-unix/X%s" % server.display[1:]
        self.path = os.path.join(folder, "proxy.sock")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(8)
        self.links = []
        self.lock = threading.Lock()
        self.done = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket
        import threading
        while not self.done:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self.upstream)
            with self.lock:
                self.links.append((client, server))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(2)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            links, self.links = self.links, []
        for pair in links:
            for end in pair:
                try:
                    end.shutdown(2)
                except OSError:
                    pass

    def stop(self):
        self.done = True
        self.cut()
        self.listener.close()


class LinkBreaks(DesktopTest):
    """The link to the X server breaks (a proxy between the two cuts it) and comes back with the
    server and the clipboard as they were."""

    def start_behind(self, proxy, **extra):
        program = Dibsnap([self.base], self.x.env(DISPLAY=proxy.path, **extra), self.folder)
        self.addCleanup(program.close)
        harness.wait_for(program.in_watch_mode, 5.0, "dibsnap to watch")
        return program

    def proxy(self):
        proxy = LinkProxy(self.x, self.folder)
        self.addCleanup(proxy.stop)
        return proxy

    def test_a_capture_whose_emptying_the_break_cut_off_is_emptied_not_written_again(self):
        slow = os.environ.get("DIBSNAP_SLOW_RENAME")
        if not slow:
            self.skipTest("DIBSNAP_SLOW_RENAME is not set to the rename-slowing library")
        proxy = self.proxy()
        program = self.start_behind(proxy, LD_PRELOAD=slow, SLOW_RENAME_MS="600")
        image = harness.make_image("RGB", (40, 30), 5)
        offer = Offer(self.x, png_bytes(image), "image/png", wait=False)
        self.addCleanup(offer.stop)
        program.read_until(b'"%s"...' % os.fsencode(self.path(1)), 10.0)
        proxy.cut()
        self.assertCaptured(program, 1, image)
        self.assertTrue(offer.wait_taken(5.0), "the capture was left on the clipboard after the link came back")
        program.settle(1.0)
        self.assertEqual(program.lines(), [progress_line(self.path(1))])
        self.stop(program)

    def test_the_clipboard_empty_across_a_break_is_empty_since_it_was_emptied(self):
        proxy = self.proxy()
        program = self.start_behind(proxy)
        image = harness.make_image("RGB", (40, 30), 6)
        data = png_bytes(image)
        offer = Offer(self.x, data, "image/png", wait=False)
        self.addCleanup(offer.stop)
        self.assertCaptured(program, 1, image)
        self.assertTrue(offer.wait_taken(5.0))
        emptied = time.monotonic()
        time.sleep(0.7)
        proxy.cut()
        program.settle(0.6)  # the link comes back
        # Copied again past the restore window after the emptying, though within it of the
        # reconnect: a copy.
        time.sleep(max(0.0, emptied + 2.4 - time.monotonic()))
        again = Offer(self.x, data, "image/png", wait=False)
        self.addCleanup(again.stop)
        self.assertCaptured(program, 2, image)
        self.stop(program)


class Authorised:
    """A server as its clients with the cookie file see it."""

    def __init__(self, server, cookie):
        self.server = server
        self.cookie = cookie

    def env(self, **extra):
        return self.server.env(XAUTHORITY=self.cookie, **extra)


class RequestHygiene(DesktopTest):

    def test_late_chunks_of_a_given_up_transfer_never_reach_a_later_one(self):
        program = self.start(self.base)
        # It answers every deletion of the property it was given with a chunk of its own, once its
        # first chunk is out: half a second after dibsnap gave up on it.
        late = Owner(self.x, "incr-late", "--size", str(8 << 20), "--chunk", "4096", "--delay-ms", "1500")
        self.addCleanup(late.stop)
        self.expect_line(program, self.path(1), ok=False, timeout=FIRST_REPLY_S)
        program.settle(1.0)
        # Images large enough to come by INCR, whose chunks the late owner would be asked for too.
        for number in range(2, 5):
            image = harness.noise_image((1200, 900), 30 + number)
            self.offer(png_bytes(image, compress_level=1))
            self.assertCaptured(program, number, image)
        self.stop(program)

    def test_requests_name_the_selection_time(self):
        program = self.start(self.base)
        path = os.path.join(self.folder, "served.png")
        image = harness.make_image("RGB", (16, 16), 40)
        image.save(path)
        owner = Owner(self.x, "serve", "--file", path, "--chunk", str(1 << 24))
        self.addCleanup(owner.stop)
        self.assertCaptured(program, 1, image)
        owner.wait_for(b"lost\n", 3.0)
        times = [line.split()[1:] for line in owner.said.splitlines() if line.startswith(b"request-time ")]
        self.assertEqual([target for target, _, _ in times], [b"TARGETS", b"image/png"])
        for target, asked, own in times:
            self.assertNotEqual(asked, b"0", "%s was asked for at CurrentTime" % target.decode())
            self.assertEqual(asked, own, target)
        self.stop(program)


if __name__ == "__main__":
    unittest.main()
