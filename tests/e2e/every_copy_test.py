"""Every copy becomes one file, on a real X server (Xvfb, xclip) and a real headless Wayland
compositor (sway, wl-copy), dibsnap in a pseudo-terminal, the files decoded with PIL.

  a fast hand        20 different pictures copied 200 ms apart, then 100 ms apart: each written
                     once, in order, pixel-exact, the clipboard empty at the end
  copied again       the same picture copied again after the restore window, and A, text, A:
                     a file each time
  the start picture  discarded at the start, then copied again by the user later: written
  during a save      with every save slowed by 200 ms (a preloaded rename()), a picture copied
                     while the one before is saved and another just after: each written
  a late emptiness   the owner of the picture being saved exits during the save, the picture
                     is copied again past the restore window after that: written
  1080p at 20/s      20 different 1080p screenshots 50 ms apart: each written, in order (its own
                     classes, run alone)

Needs what clipboard_test.py and wayland_test.py need.
"""

import io
import os
import time
import unittest

import harness
from clipboard_test import CAPTURE_TIMEOUT, WatchCase
from harness import Offer, clipboard_content, progress_line
from wayland_harness import WlOffer, wayland_types
from wayland_test import WaylandCase

RESTORE_WINDOW_S = 1.0  # a picture back within this of the clipboard emptied (its owner gone) is a put-back
BURST = 20
SAVE_ROUNDS = 3


def screenshots(count, size=(640, 400)):
    """count different pictures with a screenshot's detail, as PNG bytes, and their RGB pixels."""
    from PIL import ImageDraw
    base = harness.make_image("RGB", size, 41)
    shots = []
    for i in range(count):
        image = base.copy()
        draw = ImageDraw.Draw(image)
        # A window that moved, and a line of "text" that differs in every picture.
        x = 13 * i % (size[0] - 120)
        draw.rectangle((x, 40, x + 120, 140), fill=(20 * i % 256, 255 - 9 * i % 256, 90))
        for k in range(i + 1):
            draw.rectangle((10 + 7 * k, size[1] - 20, 14 + 7 * k, size[1] - 10), fill=(0, 0, 0))
        data = io.BytesIO()
        image.save(data, "PNG")
        shots.append((data.getvalue(), image.tobytes()))
    return shots


class EveryCopy:
    """The tests, for a transport: copy(data, mime) places data, empty() says whether the
    clipboard holds nothing."""

    def copy(self, data, mime):
        raise NotImplementedError

    def empty(self):
        raise NotImplementedError

    def env(self, **extra):
        raise NotImplementedError

    def copy_at(self, items, interval):
        """Copies each (data, mime) of items interval seconds apart, as a hand would, without
        waiting for anything between."""
        start = time.monotonic()
        for i, (data, mime) in enumerate(items):
            delay = start + i * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.offers.append(self.copy(data, mime))

    def path(self, number):
        return "%s%04d.png" % (self.base, number)

    def assertWritten(self, number, rgb):
        _, _, _, got = harness.pixels(self.path(number), "RGB")
        self.assertTrue(got == rgb, "%s does not hold the picture copied" % self.path(number))

    def test_a_fast_hand_loses_no_copy(self):
        run = self.start()
        shots = screenshots(2 * BURST)
        number = 0
        for interval, burst in ((0.2, shots[:BURST]), (0.1, shots[BURST:])):
            self.copy_at([(png, "image/png") for png, _ in burst], interval)
            last = number + len(burst)
            run.read_until(progress_line(self.path(last)) + b"\r\n", CAPTURE_TIMEOUT)
            want = b"".join(progress_line(self.path(n)) + b"\r\n" for n in range(1, last + 1))
            self.assertEqual(run.output, want, "at %d copies a second" % round(1 / interval))
            for offset, (_, rgb) in enumerate(burst, start=number + 1):
                self.assertWritten(offset, rgb)
            number = last
        harness.wait_for(self.empty, 3.0, "the clipboard to be empty after the last copy")
        self.stop(run)

    def test_a_copy_made_during_a_save_is_written(self):
        # Every save lasts SLOW_RENAME_MS longer. Each round copies a picture, a second one while
        # the first is being saved, and a third shortly after that save ended: three files.
        slow = os.environ.get("DIBSNAP_SLOW_RENAME")
        if not slow:
            self.skipTest("DIBSNAP_SLOW_RENAME is not set to the rename-slowing library")
        run = self.start(env=self.env(LD_PRELOAD=slow, SLOW_RENAME_MS="200"))
        shots = screenshots(3 * SAVE_ROUNDS)
        number = 0
        for round_ in range(SAVE_ROUNDS):
            first, during, after = shots[3 * round_:3 * round_ + 3]
            self.offers.append(self.copy(first[0], "image/png"))
            run.read_until(b'"%s"...' % os.fsencode(self.path(number + 1)), CAPTURE_TIMEOUT)
            self.offers.append(self.copy(during[0], "image/png"))
            run.read_until(progress_line(self.path(number + 1)) + b"\r\n", CAPTURE_TIMEOUT)
            time.sleep(0.1)
            self.offers.append(self.copy(after[0], "image/png"))
            run.read_until(progress_line(self.path(number + 3)) + b"\r\n", CAPTURE_TIMEOUT)
            for offset, (_, rgb) in enumerate((first, during, after), start=number + 1):
                self.assertWritten(offset, rgb)
            number += 3
        run.settle(0.5)
        self.assertEqual(len(run.lines()), number, run.output)
        self.stop(run)

    def test_an_emptiness_during_a_save_is_timed_when_it_came(self):
        # The owner of the picture being saved (slowed by 600 ms) exits during the save; the same
        # picture copied again 2.3 s after that is a copy, not its put-back: the clipboard was
        # empty for longer than the restore window, however late the emptiness was handled.
        slow = os.environ.get("DIBSNAP_SLOW_RENAME")
        if not slow:
            self.skipTest("DIBSNAP_SLOW_RENAME is not set to the rename-slowing library")
        run = self.start(env=self.env(LD_PRELOAD=slow, SLOW_RENAME_MS="600"))
        (a, a_rgb), = screenshots(1)
        first = self.copy(a, "image/png")
        self.offers.append(first)
        run.read_until(b'"%s"...' % os.fsencode(self.path(1)), CAPTURE_TIMEOUT)
        first.stop()
        gone = time.monotonic()
        run.read_until(progress_line(self.path(1)) + b"\r\n", CAPTURE_TIMEOUT)
        time.sleep(max(0.0, gone + RESTORE_WINDOW_S + 0.3 - time.monotonic()))
        self.offers.append(self.copy(a, "image/png"))
        run.read_until(progress_line(self.path(2)) + b"\r\n", CAPTURE_TIMEOUT)
        self.assertWritten(2, a_rgb)
        self.stop(run)

    def test_a_picture_copied_again_is_written_again(self):
        run = self.start()
        (a, a_rgb), = screenshots(1)
        steps = [
            ("A", lambda: self.offers.append(self.copy(a, "image/png")), 1),
            ("text", lambda: self.offers.append(self.copy(b"words\n", "text/plain")), None),
            ("A after text", lambda: self.offers.append(self.copy(a, "image/png")), 2),
            ("A after the window", lambda: (time.sleep(RESTORE_WINDOW_S + 1.0),
                                            self.offers.append(self.copy(a, "image/png"))), 3),
        ]
        for what, step, number in steps:
            step()
            if number is None:
                run.settle(0.5)
                continue
            run.read_until(progress_line(self.path(number)) + b"\r\n", CAPTURE_TIMEOUT)
            self.assertWritten(number, a_rgb)
            harness.wait_for(self.empty, 3.0, "the clipboard to be emptied after %s" % what)
        run.settle(0.5)
        self.assertEqual(len(run.lines()), 3, run.output)
        self.stop(run)

    def test_the_picture_at_start_copied_again_later_is_written(self):
        (a, a_rgb), = screenshots(1)
        first = self.copy(a, "image/png")
        self.offers.append(first)
        harness.wait_for(lambda: not self.empty(), 5.0, "the picture to be on the clipboard")
        run = self.start()
        self.assertTrue(first.wait_taken(3.0), "the start-up clearing left the picture")
        time.sleep(RESTORE_WINDOW_S + 1.0)
        self.assertEqual(run.output, b"")
        self.offers.append(self.copy(a, "image/png"))
        run.read_until(progress_line(self.path(1)) + b"\r\n", CAPTURE_TIMEOUT)
        self.assertWritten(1, a_rgb)
        self.stop(run)


class X11EveryCopy(EveryCopy, WatchCase):

    def copy(self, data, mime):
        return Offer(self.x, data, mime, wait=False)

    def empty(self):
        return clipboard_content(self.x) == []

    def env(self, **extra):
        return self.x.env(**extra)


class WaylandEveryCopy(EveryCopy, WaylandCase):

    def copy(self, data, mime):
        return WlOffer(self.sway, data, mime, wait=False)

    def empty(self):
        return wayland_types(self.sway) == []

    def env(self, **extra):
        return self.sway.env(**extra)


if __name__ == "__main__":
    unittest.main()
