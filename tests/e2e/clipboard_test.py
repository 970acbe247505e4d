"""dibsnap end to end: a private Xvfb, xclip placing images and text on the CLIPBOARD, dibsnap in a
pseudo-terminal, the files it writes decoded with PIL and compared with the source pixels."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Dibsnap, Offer, XServer, exited_with, killed_by, pixels, progress_line

# Longest a capture may take from the image placed to its line complete (300 ms polls, slack for
# a loaded machine).
CAPTURE_TIMEOUT = 10.0


def write_fixtures(folder):
    """Source images of every kind the tests place; returns their paths by name."""
    from PIL import Image
    paths = {}

    def save(name, image, **options):
        paths[name] = os.path.join(folder, name)
        image.save(paths[name], **options)

    save("rgb.png", harness.make_image("RGB", (61, 37), 1))
    save("other.png", harness.make_image("RGB", (23, 19), 2))
    save("rgb24.bmp", harness.make_image("RGB", (53, 29), 3))
    save("palette8.bmp", harness.make_image("P", (47, 31), 4))
    save("photo.jpg", harness.make_image("RGB", (64, 48), 5), quality=90)
    save("alpha.png", harness.make_image("RGBA", (45, 33), 6))
    save("noise.png", harness.noise_image((800, 600), 7))
    # Half transparent red (to become white in a JPEG), half opaque blue.
    halves = Image.new("RGBA", (64, 32), (255, 0, 0, 0))
    halves.paste((0, 0, 255, 255), (32, 0, 64, 32))
    save("halves.png", halves)
    with Image.open(paths["palette8.bmp"]) as check:
        assert check.mode == "P", check.mode
    return paths


class WatchCase(unittest.TestCase):
    """One X server for the class; each test runs dibsnap in a folder of its own."""

    @classmethod
    def setUpClass(cls):
        if not harness.DIBSNAP:
            raise unittest.SkipTest("DIBSNAP is not set to the dibsnap binary")
        cls.folder = tempfile.mkdtemp(prefix="dibsnap-e2e-")
        cls.images = write_fixtures(cls.folder)
        cls.x = XServer()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.out = tempfile.mkdtemp(dir=self.folder)
        self.offers = []

    def tearDown(self):
        for offer in self.offers:
            offer.stop()

    def start(self, *args, env=None, **options):
        """Starts dibsnap on base name out/cap (plus args), in env (the X server's by default), and
        waits until it watches."""
        self.base = os.path.join(self.out, "cap")
        run = Dibsnap([self.base] + list(args), env or self.x.env(), self.out, **options)
        self.addCleanup(run.close)
        harness.wait_for(run.in_watch_mode, 5.0, "dibsnap to start watching")
        return run

    def offer(self, name, target, wait=True):
        with open(self.images[name], "rb") as f:
            offer = Offer(self.x, f.read(), target, wait=wait)
        self.offers.append(offer)
        return offer

    def capture(self, run, name, target, number, ok=True, extension="png"):
        """Places an image, waits for its progress line and for the clipboard to be emptied after
        it; returns the path written. (The offer does not wait for xclip to own the clipboard:
        asking xclip for its targets meanwhile would only compete with dibsnap.)"""
        offer = self.offer(name, target, wait=False)
        path = "%s%04d.%s" % (self.base, number, extension)
        run.read_until(progress_line(path, ok) + b"\r\n", CAPTURE_TIMEOUT)
        self.assertTrue(offer.wait_taken(2.0), "the clipboard was not emptied after the capture")
        return path

    def stop(self, run):
        run.press(b"q")
        status = run.wait_exit()
        self.assertEqual(exited_with(status), 0)
        self.assertEqual(run.mode(), run.initial_mode)
        return status

    def assertSamePixels(self, written, source, mode="RGB"):
        kind, _, size, got = pixels(written, mode)
        _, _, source_size, want = pixels(source, mode)
        self.assertEqual(kind, "PNG")
        self.assertEqual(size, source_size)
        self.assertTrue(got == want, "pixels of %s differ from %s (largest difference %d)"
                        % (written, source, harness.max_difference(got, want)))


class CaptureTest(WatchCase):

    def test_image_present_at_start_is_discarded(self):
        first = self.offer("other.png", "image/png")
        run = self.start()
        self.assertTrue(first.wait_taken(3.0), "the start-up clearing left the image")
        run.settle(0.8)
        self.assertEqual(run.output, b"")
        self.assertEqual(os.listdir(self.out), [])
        path = self.capture(run, "rgb.png", "image/png", 1)
        self.assertSamePixels(path, self.images["rgb.png"])
        self.stop(run)

    def test_text_is_left_alone(self):
        run = self.start()
        text = Offer(self.x, "some words\n".encode(), "UTF8_STRING")
        self.offers.append(text)
        run.settle(1.2)
        self.assertTrue(text.serving())
        self.assertEqual(harness.clipboard_bytes(self.x, "UTF8_STRING"), b"some words\n")
        self.assertEqual(run.output, b"")
        # The watch goes on: an image after the text is taken.
        text.stop()
        self.capture(run, "rgb.png", "image/png", 1)
        self.stop(run)
        self.assertEqual(os.listdir(self.out), ["cap0001.png"])

    def test_every_image_kind_in_sequence_with_exact_lines(self):
        run = self.start("-n7")
        sequence = [
            ("rgb.png", "image/png"),
            ("rgb24.bmp", "image/bmp"),
            ("palette8.bmp", "image/x-MS-bmp"),
            ("photo.jpg", "image/jpeg"),
            ("other.png", "image/bmp"),  # mislabelled: a PNG under a BMP target
        ]
        written = []
        for number, (name, target) in enumerate(sequence, start=7):
            written.append(self.capture(run, name, target, number))
        self.stop(run)
        expected = b"".join(progress_line(path) + b"\r\n" for path in written)
        self.assertEqual(run.output, expected)
        for path, (name, _) in zip(written, sequence):
            if name.endswith(".jpg"):
                _, _, size, got = pixels(path, "RGB")
                _, _, _, want = pixels(self.images[name], "RGB")
                self.assertEqual(size, (64, 48))
                self.assertLessEqual(harness.max_difference(got, want), 1, name)
            else:
                self.assertSamePixels(path, self.images[name])

    def test_transparent_png_keeps_its_alpha(self):
        run = self.start()
        path = self.capture(run, "alpha.png", "image/png", 1)
        self.stop(run)
        _, mode, _, _ = pixels(path, "RGBA")
        self.assertEqual(mode, "RGBA")
        self.assertSamePixels(path, self.images["alpha.png"], "RGBA")

    def test_transparency_becomes_white_in_jpeg(self):
        run = self.start("-q95")
        path = self.capture(run, "halves.png", "image/png", 1, extension="jpg")
        self.stop(run)
        kind, _, size, got = pixels(path, "RGB")
        self.assertEqual((kind, size), ("JPEG", (64, 32)))
        left = got[(16 * 64 + 8) * 3:(16 * 64 + 8) * 3 + 3]
        right = got[(16 * 64 + 56) * 3:(16 * 64 + 56) * 3 + 3]
        self.assertLessEqual(harness.max_difference(left, b"\xff\xff\xff"), 8, left)
        self.assertLessEqual(harness.max_difference(right, b"\x00\x00\xff"), 8, right)

    def test_image_larger_than_a_megabyte_comes_whole_by_incr(self):
        self.assertGreater(os.path.getsize(self.images["noise.png"]), 1 << 20)
        run = self.start()
        path = self.capture(run, "noise.png", "image/png", 1)
        self.stop(run)
        self.assertSamePixels(path, self.images["noise.png"])

    def test_a_quality_out_of_range_is_clamped_and_of_two_base_names_the_last_is_used(self):
        # -q-5 is clamped to 0, which means PNG.
        run = self.start("-q-5")
        path = self.capture(run, "rgb.png", "image/png", 1)
        self.stop(run)
        self.assertSamePixels(path, self.images["rgb.png"])
        self.assertNotIn(b"dibsnap:", run.output)

        # Two base names: the last is used, and a line on the error stream says so.
        other = os.path.join(self.out, "other")
        run = self.start(other, "-q500")
        warning = b'dibsnap: more than one base name given; using the last, "%s"\r\n' % os.fsencode(other)
        self.assertEqual(run.read_until(warning, 5.0), warning)
        self.base = other
        path = self.capture(run, "rgb.png", "image/png", 1, extension="jpg")
        self.stop(run)
        kind, _, size, _ = pixels(path, "RGB")
        self.assertEqual((kind, size), ("JPEG", pixels(self.images["rgb.png"], "RGB")[2]))
        self.assertEqual(sorted(os.listdir(self.out)), ["cap0001.png", "other0001.jpg"])

    def test_a_restoring_clipboard_manager_yields_one_file_per_image(self):
        manager = RestoringManager(self.x, self.images["rgb.png"])
        self.addCleanup(manager.stop)
        run = self.start()
        manager.start()
        run.read_until(progress_line(self.base + "0001.png") + b"\r\n", CAPTURE_TIMEOUT)
        harness.wait_for(lambda: manager.restores >= 1, 5.0, "the manager to put the image back")
        run.settle(1.5)
        self.assertEqual(len(run.lines()), 1, run.output)
        self.assertTrue(manager.serving(), "the image put back was taken again")

        # A new image is taken once, and then left when put back.
        manager.replace(self.images["other.png"])
        run.read_until(progress_line(self.base + "0002.png") + b"\r\n", CAPTURE_TIMEOUT)
        restores = manager.restores
        harness.wait_for(lambda: manager.restores > restores, 5.0, "the manager to put the image back")
        run.settle(1.5)
        self.assertEqual(len(run.lines()), 2, run.output)
        self.stop(run)
        manager.stop()
        self.assertEqual(sorted(os.listdir(self.out)), ["cap0001.png", "cap0002.png"])
        self.assertSamePixels(self.base + "0002.png", self.images["other.png"])


def reencoded_png(path):
    """The picture of the PNG at path as another program writes it: RGBA, other compression, a
    text chunk."""
    import io
    from PIL import Image, PngImagePlugin
    with Image.open(path) as image:
        info = PngImagePlugin.PngInfo()
        info.add_text("Software", "a clipboard manager")
        buffer = io.BytesIO()
        image.convert("RGBA").save(buffer, "PNG", compress_level=1, pnginfo=info)
    return buffer.getvalue()


class RestoringManager:
    """A clipboard manager in miniature: whenever the CLIPBOARD loses its owner, it puts the last
    image back, as it was or, with reencode, as a PNG of its own (the same pixels, other bytes).
    restores counts how often it did."""

    def __init__(self, xserver, path, reencode=False):
        self.xserver = xserver
        self.path = path
        self.reencode = reencode
        self.restores = 0
        self.offer = None
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            with self.lock:
                current = self.offer
            if current is None or not current.serving():
                with self.lock:
                    if self.done.is_set():
                        return
                    self.offer = self._place(self.path, self.reencode and current is not None)
                    self.restores += current is not None
            time.sleep(0.05)

    def _place(self, path, reencode=False):
        if reencode:
            return Offer(self.xserver, reencoded_png(path), "image/png", wait=False)
        with open(path, "rb") as f:
            return Offer(self.xserver, f.read(), "image/png", wait=False)

    def serving(self):
        with self.lock:
            return self.offer is not None and self.offer.serving()

    def replace(self, path):
        """The user copies another image: it becomes the one the manager restores."""
        with self.lock:
            self.path = path
            if self.offer is not None:
                self.offer.stop()
            self.offer = self._place(path)

    def stop(self):
        self.done.set()
        if self.thread.is_alive():
            self.thread.join(timeout=10)
        with self.lock:
            if self.offer is not None:
                self.offer.stop()


class TerminalTest(WatchCase):

    def test_a_key_ends_the_watch_and_stays_for_the_shell(self):
        run = self.start()
        run.press(b"k")
        self.assertEqual(exited_with(run.wait_exit()), 0)
        self.assertEqual(run.mode(), run.initial_mode)
        self.assertEqual(run.pending_input(), b"k")

    def test_standard_input_from_dev_null_still_stops_on_a_key(self):
        run = self.start(stdin_path="/dev/null")
        run.settle(0.5)
        run.press(b" ")
        self.assertEqual(exited_with(run.wait_exit()), 0)
        self.assertEqual(run.mode(), run.initial_mode)

    def test_started_with_standard_streams_closed_it_still_captures(self):
        """Whatever dibsnap opens first must not become its standard input, output or error: the
        display's socket there would get the progress lines written into it."""
        for closed in ("0<&- 1>&- 2>&-", "1>&- 2>&-", "2>&-"):
            with self.subTest(closed):
                self.out = tempfile.mkdtemp(dir=self.folder)
                self.base = os.path.join(self.out, "cap")
                run = Dibsnap(["-c", 'exec "$0" "$@" ' + closed, harness.DIBSNAP, self.base], self.x.env(),
                              self.out, binary="/bin/sh")
                self.addCleanup(run.close)
                harness.wait_for(run.in_watch_mode, 5.0, "dibsnap to start watching")
                offer = self.offer("rgb.png", "image/png", wait=False)
                path = self.base + "0001.png"
                harness.wait_for(lambda: os.path.exists(path), CAPTURE_TIMEOUT, "the capture's file")
                self.assertTrue(offer.wait_taken(2.0), "the clipboard was not emptied after the capture")
                self.assertSamePixels(path, self.images["rgb.png"])
                self.stop(run)
                run.close()

    def test_a_key_typed_ahead_ends_the_watch_after_the_clearing(self):
        first = self.offer("rgb.png", "image/png")
        self.base = os.path.join(self.out, "cap")
        run = Dibsnap([self.base], self.x.env(), self.out, typed_ahead=b"y")
        self.addCleanup(run.close)
        self.assertEqual(exited_with(run.wait_exit()), 0)
        self.assertTrue(first.wait_taken(2.0), "the clipboard was not cleared")
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(run.mode(), run.initial_mode)

    def test_signals_leave_the_terminal_as_it_was(self):
        ways = [
            ("Ctrl+C", signal.SIGINT, lambda run: run.press(b"\x03")),
            ("Ctrl+\\", signal.SIGQUIT, lambda run: run.press(b"\x1c")),
            ("SIGTERM", signal.SIGTERM, lambda run: run.signal(signal.SIGTERM)),
            ("SIGHUP", signal.SIGHUP, lambda run: run.signal(signal.SIGHUP)),
        ]
        for name, number, send in ways:
            with self.subTest(name):
                run = self.start()
                send(run)
                self.assertEqual(killed_by(run.wait_exit()), number)
                self.assertEqual(run.mode(), run.initial_mode)
                run.close()

    def test_ctrl_z_gives_the_terminal_back_and_fg_takes_it_again(self):
        run = self.start()
        run.press(b"\x1a")
        run.wait_stopped()
        self.assertEqual(run.mode(), run.initial_mode)
        run.resume(foreground=True)
        harness.wait_for(run.in_watch_mode, 5.0, "the watch mode after fg")
        self.capture(run, "rgb.png", "image/png", 1)
        self.stop(run)

    def test_without_a_terminal_it_wakes_only_for_its_passes_and_ends_on_sigterm(self):
        """Started by setsid (as a service or a desktop's autostart starts it) it has no terminal,
        so no key can end it: it does not wake to look for one, and SIGTERM ends it (status 143 in
        the shell)."""
        base = os.path.join(self.out, "cap")
        with Offer(self.x, b"before dibsnap", "UTF8_STRING") as before:
            with open(os.path.join(self.out, "log"), "wb") as log:
                process = subprocess.Popen([harness.DIBSNAP, base], env=self.x.env(), cwd=self.out,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                           start_new_session=True)
            self.addCleanup(harness.stop_process, process)
            self.assertTrue(before.wait_taken(5.0), "dibsnap did not clear the clipboard at its start")
        with open("/proc/%d/stat" % process.pid) as stat:
            self.assertEqual(int(stat.read().rsplit(")", 1)[1].split()[4]), 0, "it has a controlling terminal")
        offer = self.offer("rgb.png", "image/png", wait=False)
        harness.wait_for(lambda: os.path.exists(base + "0001.png"), CAPTURE_TIMEOUT, "the capture")
        self.assertTrue(offer.wait_taken(2.0))
        time.sleep(0.5)
        before, begun = voluntary_switches(process.pid), time.monotonic()
        time.sleep(3.0)
        after, took = voluntary_switches(process.pid), time.monotonic() - begun
        wakeups = sum(after[task] - before[task] for task in before if task in after) / took
        self.assertLessEqual(wakeups, 4.0, "%.1f wake-ups a second while idle" % wakeups)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=5), -signal.SIGTERM)
        self.assertSamePixels(base + "0001.png", self.images["rgb.png"])

    def test_output_to_a_pipe_without_reader_ends_it_by_sigpipe_with_the_terminal_restored(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            run = self.start(stdout_fd=writer)
        finally:
            os.close(writer)
        offer = self.offer("rgb.png", "image/png", wait=False)
        self.assertEqual(killed_by(run.wait_exit(CAPTURE_TIMEOUT)), signal.SIGPIPE)
        self.assertEqual(run.mode(), run.initial_mode)
        # It died at its first line, before the save: the image is still on the clipboard, and no
        # file or temporary file is left.
        self.assertTrue(offer.serving(), "the image was taken from the clipboard")
        self.assertEqual(os.listdir(self.out), [])


def voluntary_switches(pid):
    """How often each thread of a process has given up the processor (slept), by thread."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[task] = int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return counts


class DisplayTest(unittest.TestCase):

    def run_without_terminal(self, env):
        folder = tempfile.mkdtemp(prefix="dibsnap-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        return subprocess.run([harness.DIBSNAP, os.path.join(folder, "cap")], env=env, cwd=folder,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=10), folder

    def test_help_and_version_end_with_one_when_their_output_cannot_be_written(self):
        if not harness.DIBSNAP:
            self.skipTest("DIBSNAP is not set to the dibsnap binary")
        for option in ("--help", "--version"):
            with self.subTest(option), open("/dev/full", "wb") as full:
                result = subprocess.run([harness.DIBSNAP, option], stdin=subprocess.DEVNULL, stdout=full,
                                        stderr=subprocess.PIPE, timeout=10)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"dibsnap: standard output: No space left on device\n")

    def test_no_display_is_a_clear_error(self):
        """Every way to no X clipboard is one line naming the display and the cause, with status
        1, at once: nothing set, nothing there, and a server that refuses a client without its
        cookie (libxcb's own lines never reach the terminal)."""
        if not harness.DIBSNAP:
            self.skipTest("DIBSNAP is not set to the dibsnap binary")
        unset = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        number = next(n for n in range(917, 999) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        folder = tempfile.mkdtemp(prefix="dibsnap-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        server_auth, other_auth = os.path.join(folder, "server"), os.path.join(folder, "other")
        for path in (server_auth, other_auth):
            open(path, "ab").close()  # xauth complains of a file it has to make
        subprocess.run(["xauth", "-q", "-f", server_auth, "add", ":0", ".", os.urandom(16).hex()], check=True,
                       timeout=10)
        x = XServer(args=["-auth", server_auth])
        self.addCleanup(x.stop)
        subprocess.run(["xauth", "-q", "-f", other_auth, "add", x.display, ".", os.urandom(16).hex()], check=True,
                       timeout=10)
        cases = [
            (unset, b"dibsnap: WAYLAND_DISPLAY and DISPLAY are not set\n"),
            (dict(unset, DISPLAY="", WAYLAND_DISPLAY=""), b"dibsnap: WAYLAND_DISPLAY and DISPLAY are not set\n"),
            (dict(unset, DISPLAY=":%d" % number), b'dibsnap: cannot open X display ":%d"\n' % number),
            (dict(unset, DISPLAY=x.display, XAUTHORITY=os.path.join(folder, "none")),
             b'dibsnap: X display "%s" refused the connection: Authorization required, but no authorization'
             b' protocol specified\n' % x.display.encode()),
            (dict(unset, DISPLAY=x.display, XAUTHORITY=other_auth),
             b'dibsnap: X display "%s" refused the connection: Invalid MIT-MAGIC-COOKIE-1 key\n'
             % x.display.encode()),
        ]
        for env, message in cases:
            with self.subTest(display=env.get("DISPLAY"), authority=env.get("XAUTHORITY")):
                begun = time.monotonic()
                result, folder = self.run_without_terminal(env)
                # An answer, not the end of the 2 s wait for one.
                self.assertLess(time.monotonic() - begun, 2.0)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, message)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(os.listdir(folder), [])

if __name__ == "__main__":
    unittest.main()
