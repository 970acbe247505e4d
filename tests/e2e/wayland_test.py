"""dibsnap end to end on a real headless Wayland compositor: a private sway (with data-control),
wl-copy placing images and text on its clipboard, dibsnap in a pseudo-terminal, the files it writes
decoded with PIL and compared with the source pixels.

  captures            PNG, BMP and JPEG offers in sequence, each line exact, the clipboard
                      empty after each; text left alone; the image present at start never written
  slow owners         an owner that never writes: a newer copy ends the wait and is taken, a key
                      ends the watch
  the compositor      killed during a watch and started again: the next copy is taken; stopped
                      while an owner is read or while a clear waits for it: the key still ends
                      the watch within the compositor's deadline
  Xwayland beside it   sway with its Xwayland: an image an X11 program copied, with an X11 window
                      focused, is captured through Wayland and emptied from the X11 clipboard
                      too (the X11 owner told it lost it), so X11 programs no longer paste it
  the backend         Wayland when it has data-control, though DISPLAY names a live X server with
                      another image; X11 when WAYLAND_DISPLAY leads nowhere, to a compositor
                      without data-control (weston) or to one that does not answer; neither:
                      one line on stderr naming both, status 1

Needs DIBSNAP (the program), sway, wl-clipboard, weston, Xvfb and xclip; without sway,
wl-clipboard or weston the tests skip, and fail under CI=true.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import wayland_harness
from clipboard_test import CAPTURE_TIMEOUT, WatchCase, write_fixtures
from harness import Dibsnap, Offer, XServer, exited_with, pixels, progress_line
from wayland_harness import HeldOffer, MuteOffer, Sway, Weston, WlOffer, wayland_bytes, wayland_types

SERVER_WAIT_S = 2.0   # longest dibsnap waits for a display server (connecting, each reply)
FIRST_REPLY_S = 10.0  # longest dibsnap waits for an owner's first bytes


def require_tools(extra=()):
    """Skips (or, under CI=true, fails) the calling class when sway, wl-clipboard or one of extra
    is missing."""
    harness.require(wayland_harness.missing_tools(extra))


class WaylandCase(WatchCase):
    """One sway for the class; each test runs dibsnap in a folder of its own, with the sway's
    environment (no DISPLAY)."""

    @classmethod
    def setUpClass(cls):
        require_tools()
        cls.folder = tempfile.mkdtemp(prefix="dibsnap-wayland-")
        cls.images = write_fixtures(cls.folder)
        cls.sway = Sway()

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start(self, *args, env=None, **options):
        self.base = os.path.join(self.out, "cap")
        run = Dibsnap([self.base] + list(args), env or self.sway.env(), self.out, **options)
        self.addCleanup(run.close)
        harness.wait_for(run.in_watch_mode, 5.0, "dibsnap to start watching")
        return run

    def offer(self, name, mime, wait=True, sway=None):
        offer = WlOffer.from_file(sway or self.sway, self.images[name], mime, wait=wait)
        self.offers.append(offer)
        return offer

    def capture(self, run, name, mime, number, ok=True, extension="png", sway=None):
        """Copies an image, waits for its progress line and for the clipboard to be emptied after
        it; returns the path written."""
        offer = self.offer(name, mime, wait=False, sway=sway)
        path = "%s%04d.%s" % (self.base, number, extension)
        run.read_until(progress_line(path, ok) + b"\r\n", CAPTURE_TIMEOUT)
        self.assertTrue(offer.wait_taken(2.0), "the clipboard was not emptied after the capture")
        return path

    def mute(self, mime="image/png"):
        """An owner of mime that never writes, once dibsnap has asked it for its image."""
        owner = MuteOffer(self.sway, mime, wait=False)
        self.addCleanup(owner.stop)
        harness.wait_for(owner.asked, 5.0, "dibsnap to ask the owner for its image")
        return owner


class WaylandCaptureTest(WaylandCase):

    def test_images_of_each_type_in_sequence_with_exact_lines(self):
        run = self.start()
        sequence = [
            ("rgb.png", "image/png"),
            ("other.png", "image/png"),
            ("rgb24.bmp", "image/bmp"),
            ("photo.jpg", "image/jpeg"),
        ]
        written = []
        for number, (name, mime) in enumerate(sequence, start=1):
            written.append(self.capture(run, name, mime, number))
            self.assertEqual(wayland_types(self.sway), [], "the clipboard holds something after %s" % name)
        self.stop(run)
        self.assertEqual(run.output, b"".join(progress_line(path) + b"\r\n" for path in written))
        for path, (name, _) in zip(written, sequence):
            if name.endswith(".jpg"):
                _, _, size, got = pixels(path, "RGB")
                _, _, _, want = pixels(self.images[name], "RGB")
                self.assertEqual(size, (64, 48))
                self.assertLessEqual(harness.max_difference(got, want), 1, name)
            else:
                self.assertSamePixels(path, self.images[name])

    def test_text_is_left_alone(self):
        run = self.start()
        text = WlOffer(self.sway, b"some words\n", "text/plain")
        self.offers.append(text)
        run.settle(1.2)
        self.assertTrue(text.serving(), "the text was taken from the clipboard")
        self.assertEqual(wayland_bytes(self.sway, "text/plain"), b"some words\n")
        self.assertEqual(run.output, b"")
        text.stop()
        self.capture(run, "rgb.png", "image/png", 1)
        self.stop(run)
        self.assertEqual(os.listdir(self.out), ["cap0001.png"])

    def test_image_present_at_start_is_never_written(self):
        first = self.offer("other.png", "image/png")
        run = self.start()
        self.assertTrue(first.wait_taken(3.0), "the start-up clearing left the image")
        run.settle(0.8)
        self.assertEqual(run.output, b"")
        self.assertEqual(os.listdir(self.out), [])
        path = self.capture(run, "rgb.png", "image/png", 1)
        self.assertSamePixels(path, self.images["rgb.png"])
        self.stop(run)


class WaylandSlowOwnerTest(WaylandCase):

    def test_an_owner_that_never_writes_gives_way_to_a_newer_copy_or_a_key(self):
        run = self.start()
        with self.subTest("a newer copy ends the wait and is taken"):
            self.mute()
            begun = time.monotonic()
            path = self.capture(run, "rgb.png", "image/png", 1)
            self.assertLess(time.monotonic() - begun, 3.0, "the newer copy waited for the silent owner")
            self.assertSamePixels(path, self.images["rgb.png"])
            self.assertEqual(run.output, progress_line(path) + b"\r\n")
        with self.subTest("a key ends the watch"):
            self.mute()
            begun = time.monotonic()
            run.press()
            status = run.wait_exit(FIRST_REPLY_S)
            self.assertLess(time.monotonic() - begun, 1.5, "the key waited for the owner")
            self.assertEqual(exited_with(status), 0)
            self.assertEqual(run.mode(), run.initial_mode)
            self.assertEqual(len(run.lines()), 1, run.output)
            self.assertEqual(os.listdir(self.out), ["cap0001.png"])


class WaylandCompositorTest(WaylandCase):
    """Each test has a sway of its own, since it kills or stops it."""

    def own_sway(self):
        sway = Sway()
        self.addCleanup(sway.stop)
        return sway

    def test_the_compositor_killed_during_a_watch_and_started_again(self):
        sway = self.own_sway()
        run = self.start(env=sway.env())
        self.capture(run, "rgb.png", "image/png", 1, sway=sway)
        sway.restart()
        run.settle(1.0)
        self.assertIsNone(run.status, "dibsnap ended when the compositor went away: %r" % run.output)
        path = self.capture(run, "other.png", "image/png", 2, sway=sway)
        self.assertSamePixels(path, self.images["other.png"])
        self.assertEqual(wayland_types(sway), [])
        self.stop(run)
        self.assertEqual(run.lines(), [progress_line(self.base + "0001.png"), progress_line(path)])

    def test_the_key_ends_the_watch_when_the_compositor_stops(self):
        # The compositor stops while dibsnap waits on it: for an owner it asked, and for the
        # answer to its clear, which a stopped compositor never gives.
        for case in ("while an owner is read", "while the clear is under way"):
            with self.subTest(case):
                sway = self.own_sway()
                run = self.start(env=sway.env())
                base = self.base
                if case == "while an owner is read":
                    owner = MuteOffer(sway, "image/png", wait=False)
                    self.addCleanup(owner.stop)
                    harness.wait_for(owner.asked, 5.0, "dibsnap to ask the owner for its image")
                    sway.suspend()
                    run.settle(0.5)
                else:
                    with open(self.images["rgb.png"], "rb") as f:
                        owner = HeldOffer(sway, f.read(), "image/png", wait=False)
                    self.addCleanup(owner.stop)
                    harness.wait_for(owner.asked, 5.0, "dibsnap to ask the owner for its image")
                    sway.suspend()
                    owner.release()
                    # The image comes straight from the owner; the clear after it waits on sway.
                    run.read_until(progress_line(base + "0001.png") + b"\r\n", CAPTURE_TIMEOUT)
                begun = time.monotonic()
                run.press()
                status = run.wait_exit(10.0)
                self.assertLess(time.monotonic() - begun, SERVER_WAIT_S + 2.0, "the key waited for sway")
                self.assertEqual(exited_with(status), 0)
                self.assertEqual(run.mode(), run.initial_mode)
                sway.resume()


class XwaylandClients:
    """The X display of sway's Xwayland, as harness.Offer uses an X server."""

    def __init__(self, sway):
        self.sway = sway

    def env(self, **extra):
        return self.sway.x_env(**extra)


class XwaylandBesideTest(WatchCase):

    @classmethod
    def setUpClass(cls):
        require_tools(extra=("Xwayland", "xclip", "xmessage", "xdotool"))
        cls.folder = tempfile.mkdtemp(prefix="dibsnap-xwayland-")
        cls.images = write_fixtures(cls.folder)
        cls.sway = Sway(xwayland=True)

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def x_targets(self):
        result = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"],
                                env=self.sway.x_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=5)
        return result.stdout.decode(errors="replace").split() if result.returncode == 0 else []

    def x_window_focused(self):
        result = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], env=self.sway.x_env(),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=5)
        return result.returncode == 0 and result.stdout.strip() == b"xmessage"

    def test_an_x11_programs_image_is_emptied_for_x11_programs_too(self):
        # NOTE: sway hands an X11 program's copy on to Wayland while an X11 window has the focus;
        # a new window takes it.
        window = subprocess.Popen(["xmessage", "dibsnap"], env=self.sway.x_env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(harness.stop_process, window)
        harness.wait_for(self.x_window_focused, 10.0, "sway to focus the X11 window")
        base = os.path.join(self.out, "cap")
        run = Dibsnap([base], self.sway.env(DISPLAY=self.sway.x_display), self.out)
        self.addCleanup(run.close)
        harness.wait_for(run.in_watch_mode, 5.0, "dibsnap to start watching")
        for number, name in enumerate(("rgb.png", "other.png"), 1):
            with self.subTest(name):
                owner = Offer.from_file(XwaylandClients(self.sway), self.images[name], "image/png")
                self.offers.append(owner)
                path = "%s%04d.png" % (base, number)
                run.read_until(progress_line(path) + b"\r\n", CAPTURE_TIMEOUT)
                self.assertSamePixels(path, self.images[name])
                self.assertTrue(owner.wait_taken(3.0), "the X11 owner still owns the image")
                harness.wait_for(lambda: "image/png" not in self.x_targets(), 3.0,
                                 "X11 programs to find no image")
                self.assertEqual(wayland_types(self.sway), [])
        self.stop(run)


class BackendChoiceTest(WaylandCase):
    """Which clipboard dibsnap reads, by what WAYLAND_DISPLAY and DISPLAY lead to."""

    @classmethod
    def setUpClass(cls):
        require_tools(extra=("weston",))
        super().setUpClass()
        try:
            cls.x = XServer()
        except BaseException:
            cls.sway.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()
        super().tearDownClass()

    def nowhere(self):
        """An XDG_RUNTIME_DIR with no socket in it."""
        runtime = tempfile.mkdtemp(prefix="runtime-", dir=self.out)
        os.chmod(runtime, 0o700)
        return runtime

    def x_offer(self, name):
        with open(self.images[name], "rb") as f:
            offer = Offer(self.x, f.read(), "image/png")
        self.offers.append(offer)
        return offer

    def test_wayland_is_used_though_display_names_a_live_x_server(self):
        on_x = self.x_offer("other.png")
        run = self.start(env=self.sway.env(DISPLAY=self.x.display))
        path = self.capture(run, "rgb.png", "image/png", 1)
        self.assertSamePixels(path, self.images["rgb.png"])
        run.settle(1.0)
        self.stop(run)
        self.assertEqual(run.output, progress_line(path) + b"\r\n")
        self.assertTrue(on_x.serving(), "dibsnap cleared the X clipboard too")
        with open(self.images["other.png"], "rb") as f:
            self.assertEqual(harness.clipboard_bytes(self.x, "image/png"), f.read())

    def test_x11_when_wayland_display_leads_nowhere(self):
        runtime = self.nowhere()
        weston = self.own_weston()
        stopped = self.own_sway(suspended=True)
        no_runtime = {k: v for k, v in self.x.env().items() if k != "XDG_RUNTIME_DIR"}
        cases = [
            ("a socket name with nothing behind it",
             self.x.env(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="wayland-9")),
            ("a path to no socket", self.x.env(XDG_RUNTIME_DIR=runtime,
                                               WAYLAND_DISPLAY=os.path.join(runtime, "gone-0"))),
            ("no XDG_RUNTIME_DIR", dict(no_runtime, WAYLAND_DISPLAY=self.sway.display)),
            ("a compositor without data-control", weston.env(DISPLAY=self.x.display)),
            ("a compositor that does not answer", stopped.env(DISPLAY=self.x.display)),
        ]
        for case, env in cases:
            with self.subTest(case):
                run = self.start(env=env)
                with open(self.images["rgb.png"], "rb") as f:
                    offer = Offer(self.x, f.read(), "image/png", wait=False)
                self.offers.append(offer)
                path = self.base + "0001.png"
                run.read_until(progress_line(path) + b"\r\n", CAPTURE_TIMEOUT)
                self.assertTrue(offer.wait_taken(2.0), "the X clipboard was not emptied")
                self.stop(run)
                self.assertEqual(run.output, progress_line(path) + b"\r\n")
                self.assertSamePixels(path, self.images["rgb.png"])
                run.close()
                os.remove(path)

    def test_neither_reachable_is_one_line_naming_both_and_status_1(self):
        runtime = self.nowhere()
        stopped = self.own_sway(suspended=True)
        weston = self.own_weston()
        dead_x = next(n for n in range(917, 999) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        nothing = dict(base, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="wayland-9")
        cases = [
            ("no socket, no DISPLAY", nothing,
             'cannot connect to Wayland display "wayland-9"; DISPLAY is not set'),
            ("no socket, a dead X display", dict(nothing, DISPLAY=":%d" % dead_x),
             'cannot connect to Wayland display "wayland-9"; cannot open X display ":%d"' % dead_x),
            ("a stopped compositor, no DISPLAY", stopped.env(),
             'Wayland display "%s" does not answer; DISPLAY is not set' % stopped.display),
            ("a compositor without data-control, no DISPLAY", weston.env(),
             'Wayland display "%s" offers no data-control clipboard; DISPLAY is not set' % weston.display),
        ]
        seatless = self.own_seatless()
        if seatless:
            cases.append(("data-control but no seat, a dead X display", dict(seatless, DISPLAY=":%d" % dead_x),
                          'Wayland display "%s" offers data-control but no seat; cannot open X display ":%d"'
                          % (seatless["WAYLAND_DISPLAY"], dead_x)))
        for case, env, message in cases:
            with self.subTest(case):
                begun = time.monotonic()
                try:
                    result = subprocess.run([harness.DIBSNAP, os.path.join(self.out, "cap")], env=env,
                                            cwd=self.out, stdin=subprocess.DEVNULL, capture_output=True,
                                            timeout=15)
                except subprocess.TimeoutExpired:
                    self.fail("dibsnap waited 15 s for display servers that are not there")
                self.assertLess(time.monotonic() - begun, 2 * SERVER_WAIT_S + 2.0)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"dibsnap: %s\n" % message.encode())
                self.assertEqual(result.stdout, b"")
                self.assertEqual([n for n in os.listdir(self.out) if n.startswith("cap")], [])

    def own_sway(self, suspended=False):
        sway = Sway()
        self.addCleanup(sway.stop)
        if suspended:
            sway.suspend()
        return sway

    def own_seatless(self):
        """The environment of a stand-in compositor with data-control and no seat, as a headless
        one may be; None without the stand-in (DIBSNAP_DATA_CONTROL_SERVER, which ctest sets)."""
        server = os.environ.get("DIBSNAP_DATA_CONTROL_SERVER")
        if not server:
            if os.environ.get("CI") == "true":
                self.fail("DIBSNAP_DATA_CONTROL_SERVER is not set")
            return None
        runtime = self.nowhere()
        process = subprocess.Popen([server, "--socket", "seatless-0", "wlr", "noseat"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        self.addCleanup(harness.stop_process, process)
        self.addCleanup(process.stdout.close)
        self.assertEqual(process.stdout.readline(), b"ready\n")
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return dict(base, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="seatless-0")

    def own_weston(self):
        weston = Weston()
        self.addCleanup(weston.stop)
        return weston


if __name__ == "__main__":
    unittest.main()
