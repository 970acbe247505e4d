"""dibsnap beside the real clipboard managers and screenshot tools (tests/e2e/managers.py starts
them headless): every copy one file, however a manager puts pictures back or takes them over.

  an older picture put back   diodon (add-images) puts its newest history item back the moment
                              an owner exits; when the owner quit before diodon read its picture,
                              that item is the picture before it: no new copy, no second file
  a hand-over                 gnome-screenshot -c with xfsettingsd: the tool hands its image to
                              the manager as it exits, the manager takes the clipboard with the
                              same picture and no emptying between: one file per shot
  every manager               xfsettingsd, xfce4-clipman, parcellite, clipit, diodon, CopyQ and
                              mutter: a picture copied is written once
  copies made on purpose      the same picture copied again by the user a second or more after
                              the last one was emptied (an unchanged screen shot again) is a new
                              copy: written each time

Needs DIBSNAP and DIBSNAP_OWNER (CMake passes them), xclip, Xvfb and dbus-launch, and the managers,
gnome-screenshot and ImageMagick's display for the tests that use them; a missing one skips its
test, and fails it under CI=true.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import managers
from harness import Dibsnap, HarnessError, Offer


def digest(image):
    return hashlib.sha1(image.convert("RGB").tobytes()).hexdigest()


class ManagerTest(managers.ManagerCase):

    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="dibsnap-managers-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.base = os.path.join(self.folder, "cap")
        self.sources = {}  # digest of a picture copied -> its name

    def start_dibsnap(self):
        """dibsnap watching, once it has cleared the clipboard at its start."""
        with Offer(self.desktop.x, b"before dibsnap", "UTF8_STRING") as before:
            program = Dibsnap([self.base], self.desktop.env(), self.folder)
            self.addCleanup(program.close)
            if not before.wait_taken(5.0):
                raise HarnessError("dibsnap did not clear the clipboard at its start")
        return program

    def picture(self, name, size, seed):
        """A picture of noise saved as a PNG file; returns its path."""
        image = harness.noise_image(size, seed)
        path = os.path.join(self.desktop.home, name + ".png")
        image.save(path, compress_level=1)
        self.sources[digest(image)] = name
        return path

    def written(self):
        """The pictures dibsnap wrote, in order, by the names they were copied under ('?' for
        none of them)."""
        from PIL import Image
        names = []
        prefix = os.path.basename(self.base)
        for name in sorted(n for n in os.listdir(self.folder) if n.startswith(prefix)):
            with Image.open(os.path.join(self.folder, name)) as image:
                names.append(self.sources.get(digest(image), "?"))
        return names

    def copy_and_quit(self, path, after):
        """xclip owns the picture at path and is killed after seconds: a program that copies and
        quits."""
        process = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path],
                                   env=self.desktop.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(after)
        process.kill()
        process.wait()


class EveryManager(ManagerTest):
    """Each real manager, started as its users run it, beside dibsnap."""

    def test_a_copy_is_written_once(self):
        for name in managers.STARTERS:
            with self.subTest(manager=name):
                desktop = managers.Desktop()
                self.addCleanup(desktop.stop)
                self.desktop, self.sources = desktop, {}
                try:
                    manager = managers.start(name, desktop)
                except unittest.SkipTest as skipped:
                    self.skipTest(str(skipped))
                self.addCleanup(manager.stop)
                self.base = os.path.join(self.folder, name)
                program = self.start_dibsnap()
                offer = Offer.from_file(desktop.x, self.picture("P1", (320, 240), 1), "image/png")
                self.addCleanup(offer.stop)
                program.read_until(harness.progress_line(self.base + "0001.png") + b"\r\n", 10.0)
                self.assertTrue(offer.wait_taken(3.0), "the picture was left on the clipboard")
                # CopyQ's restoring command may put the picture back after the emptying: it stays
                # there, and is no second file.
                program.settle(1.0)
                self.assertEqual(program.lines(), [harness.progress_line(self.base + "0001.png")])
                self.assertEqual(self.written(), ["P1"])
                program.press()
                self.assertEqual(harness.exited_with(program.wait_exit(5.0)), 0)
                self.assertTrue(manager.alive(), "%s died" % name)
                manager.stop()
                desktop.stop()


class OlderPutBack(ManagerTest):

    # How long after its copy each program quits: dibsnap has the picture by then (a 640x480
    # picture is read in a few milliseconds) and is saving it; diodon has not read it yet. A few
    # moments, so that a loaded machine meets one of them.
    QUIT_AFTER_S = (0.01, 0.02, 0.03, 0.02)

    def test_diodon_putting_back_the_picture_before_is_no_new_copy(self):
        diodon = managers.start_diodon(self.desktop)
        self.addCleanup(diodon.stop)
        program = self.start_dibsnap()
        first = Offer.from_file(self.desktop.x, self.picture("P1", (640, 480), 1), "image/png")
        self.addCleanup(first.stop)
        program.read_until(harness.progress_line(self.base + "0001.png") + b"\r\n", 10.0)
        self.assertTrue(first.wait_taken(3.0), "the first picture was left on the clipboard")
        for number, after in enumerate(self.QUIT_AFTER_S, 2):
            self.copy_and_quit(self.picture("P%d" % number, (640, 480), number), after)
            program.settle(1.5)
        written = self.written()
        # Each picture once; one that quit before dibsnap read it may be missing (nobody could read
        # it), or come later, from diodon putting it back, but none comes twice.
        self.assertEqual(written[0], "P1", written)
        self.assertEqual(len(written), len(set(written)), "a picture put back was written again: %s" % written)


class HandOver(ManagerTest):

    SCREEN = "1920x1080x24"

    def test_gnome_screenshot_handing_over_to_xfsettingsd_gives_one_file_per_shot(self):
        manager = managers.start_xfsettingsd(self.desktop)
        self.addCleanup(manager.stop)
        program = self.start_dibsnap()
        shots = range(1, 7)  # a shot comes twice only now and then when the rule is wrong
        for shot in shots:
            picture = managers.desktop_picture(seed=shot)
            self.sources[digest(picture)] = "shot%d" % shot
            managers.show_on_root(self.desktop, picture)
            took = managers.shoot(self.desktop, ["gnome-screenshot", "-c"])
            # The tool ends in about a second with the manager alone; one waiting out the
            # hand-over takes 10 s.
            self.assertLess(took, 5.0, "gnome-screenshot hung on the hand-over")
            # The manager's copy is in about 0.5 s after the tool's own transfer.
            program.settle(1.2)
        self.assertEqual(self.written(), ["shot%d" % shot for shot in shots])


class DeliberateCopies(ManagerTest):

    def test_the_same_picture_copied_again_a_second_later_is_written(self):
        program = self.start_dibsnap()
        path = self.picture("screen", (320, 240), 7)
        for number in (1, 2, 3):
            offer = Offer.from_file(self.desktop.x, path, "image/png")
            self.addCleanup(offer.stop)
            try:
                program.read_until(harness.progress_line("%s%04d.png" % (self.base, number)) + b"\r\n", 3.0)
            except HarnessError:
                break  # skipped: what was written is compared below
            self.assertTrue(offer.wait_taken(3.0), "the copy was left on the clipboard")
            # As a hand shooting an unchanged screen again: 1.2 s after the last copy was emptied.
            program.settle(1.2)
        self.assertEqual(self.written(), ["screen"] * 3)


if __name__ == "__main__":
    unittest.main()
