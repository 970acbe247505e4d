"""Fault tests of dibsnap: the real binary on a real X server, in a pseudo-terminal, against the
faults a user meets. In every one nothing is lost and the watch goes on:

  a full disk                    "Failed" and the reason, no partial file, the picture kept on the
                                 clipboard and not tried again; copied again after freeing: "Ok"
  an unwritable/missing folder   refused at start with the reason (status 1), the clipboard untouched
  owners that misbehave          never answer, start INCR and stall, send more than the cap: no hang
  the X server going away        no crash; captures resume when it is back
  SIGTERM/SIGINT/SIGHUP in a save  the terminal restored, no partial or temporary file left
  60000 x 60000 pixel claims     no bitmap and no large allocation

Needs DIBSNAP (the program) and DIBSNAP_OWNER (tests/e2e/tools/clipboard_owner) in the
environment. The full-disk test and the read-only mount need root (the first is skipped without;
the second then uses a folder without write permission). Prints a table of the outcomes at the end.
"""

import ctypes
import io
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import harness
from harness import HarnessError, Offer, XServer, clipboard_bytes, killed_by, progress_line

OWNER = os.environ.get("DIBSNAP_OWNER", "")
IS_ROOT = os.geteuid() == 0
MIB = 1 << 20

# The clipboard layer's limits (platform/linux/clipboard/transport.h and clipboard_data.h).
FIRST_REPLY_S = 10.0      # longest wait for an owner's first reply
TRANSFER_QUIET_S = 1.0    # longest wait for an owner without progress, once it has replied
TRANSFER_TOTAL_S = 5.0    # longest a whole transfer may take
CLIPBOARD_CAP = 256 * MIB  # most bytes one transfer may bring

# One row per fault: (fault, outcome, figure); printed when the module's tests are done.
FAULT_TABLE = []


def die_with_parent():
    """In a child before exec: it is killed when the test process ends, however that ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def record(fault, outcome, figure=""):
    FAULT_TABLE.append((fault, outcome, figure))


def tearDownModule():
    if not FAULT_TABLE:
        return
    width = max(len(row[0]) for row in FAULT_TABLE)
    print("\nfault table:")
    for fault, outcome, figure in FAULT_TABLE:
        print("  %-*s  %-4s  %s" % (width, fault, outcome, figure))


def png_bytes(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, "PNG", **options)
    return buffer.getvalue()


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def huge_png(width, height):
    """A PNG of about a hundred bytes whose header claims width x height RGBA pixels."""
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(b"\0" * 256)) + png_chunk(b"IEND", b""))


def huge_bmp(width, height):
    """A BMP file of 70 bytes whose header claims width x height 24-bit pixels."""
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    pixels = b"\x7f" * 16
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) + info + pixels


def huge_jpeg(width, height):
    """A small JPEG whose frame header is rewritten to claim width x height pixels."""
    buffer = io.BytesIO()
    harness.make_image("RGB", (16, 16)).save(buffer, "JPEG")
    data = bytearray(buffer.getvalue())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def tiled_png(path, size):
    """Writes a PNG of size pixels made of one tile of noise: a few bytes a row on the clipboard,
    but every pixel costs the encoder as much as noise does."""
    from PIL import Image
    rng = random.Random(5)
    tile = Image.frombytes("RGB", (256, 256), rng.randbytes(256 * 256 * 3))
    image = Image.new("RGB", size)
    for y in range(0, size[1], 256):
        for x in range(0, size[0], 256):
            image.paste(tile, (x, y))
    image.save(path, "PNG", compress_level=1)


def vm_hwm_kib(pid):
    """The peak resident set size of a process, in KiB."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise HarnessError("no VmHWM for process %d" % pid)


def leftovers(folder, name):
    """What a save may have left in folder: the capture's own file and temporary files."""
    return sorted(n for n in os.listdir(folder) if n == name or n.startswith(".~"))


class MountFailed(Exception):
    pass


class Mount:
    """A tmpfs mounted at a fresh folder (root only); unmounted on every way out."""

    def __init__(self, parent, options):
        self.path = tempfile.mkdtemp(dir=parent, prefix="mnt-")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.path],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        if result.returncode != 0:
            os.rmdir(self.path)
            self.path = None
            raise MountFailed(result.stderr.decode(errors="replace").strip())

    def close(self):
        if self.path is None:
            return
        subprocess.run(["umount", "-l", self.path], stdin=subprocess.DEVNULL, timeout=10)
        os.rmdir(self.path)
        self.path = None


class Owner:
    """The misbehaving CLIPBOARD owner (tests/e2e/tools/clipboard_owner) in one of its modes."""

    def __init__(self, xserver, mode, *args, timeout=5.0):
        self.process = subprocess.Popen(
            [OWNER, mode, "--lifetime", "120"] + list(args), env=xserver.env(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=die_with_parent)
        self.said = b""
        try:
            self.wait_for(b"ready\n", timeout)
        except BaseException:
            self.stop()
            raise

    def _read(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if ready:
            data = os.read(self.process.stdout.fileno(), 4096)
            self.said += data
            return bool(data)
        return True

    def wait_for(self, text, timeout):
        end = harness.deadline_after(timeout)
        while text not in self.said:
            if time.monotonic() >= end:
                raise HarnessError("owner did not say %r within %.1f s: %r" % (text, timeout, self.said))
            if not self._read(harness.left(end)):
                raise HarnessError("owner ended before saying %r: %r" % (text, self.said))
        return self.said

    def stop(self):
        harness.stop_process(self.process)
        self.process.stdout.close()


class FaultTest(unittest.TestCase):

    def setUp(self):
        if not harness.DIBSNAP or not OWNER:
            self.fail("DIBSNAP and DIBSNAP_OWNER must name the program and the owner tool")
        self.folder = tempfile.mkdtemp(prefix="dibsnap-faults-")
        self.addCleanup(self._remove_folder)
        self.x = XServer()
        self.addCleanup(self.x.stop)

    def _remove_folder(self):
        subprocess.run(["rm", "-rf", self.folder], stdin=subprocess.DEVNULL, timeout=30)

    def start(self, base, *options, xserver=None):
        """dibsnap watching with base, once it has cleared the clipboard at its start."""
        xserver = xserver or self.x
        with Offer(xserver, b"before dibsnap", "UTF8_STRING") as before:
            program = harness.Dibsnap([base] + list(options), xserver.env(), self.folder)
            self.addCleanup(program.close)
            if not before.wait_taken(5.0):
                raise HarnessError("dibsnap did not clear the clipboard at its start")
        return program

    def offer(self, data, target="image/png", xserver=None):
        offer = Offer(xserver or self.x, data, target)
        self.addCleanup(offer.stop)
        return offer

    def mount(self, options):
        mount = Mount(self.folder, options)
        self.addCleanup(mount.close)
        return mount.path

    def expect_line(self, program, path, ok, timeout=10.0):
        program.read_until(progress_line(path, ok) + b"\r\n", timeout)

    def stop(self, program):
        program.press()
        status = program.wait_exit(5.0)
        self.assertEqual(harness.exited_with(status), 0)


class FullDisk(FaultTest):

    def test_a_full_disk_keeps_the_picture_on_the_clipboard_until_it_is_copied_again(self):
        """The save fails with the reason on stderr and no partial file; the picture stays on the
        clipboard, readable, and is not tried again pass after pass; copied again once space is
        freed, it is written."""
        if not IS_ROOT:
            record("full disk", "skip", "needs root to mount a tmpfs")
            self.skipTest("needs root to mount a small tmpfs")
        try:
            disk = self.mount("size=1m,mode=0755")
        except MountFailed as e:
            record("full disk", "skip", "cannot mount a tmpfs: %s" % e)
            self.skipTest("cannot mount a small tmpfs: %s" % e)
        # Leave a little room: the temporary file is made and partly written before the disk fills.
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (1 * MIB - 48 * 1024))
        free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
        self.assertGreater(free, 0)
        first_image = harness.noise_image((256, 256), 1)
        first = png_bytes(first_image)
        self.assertGreater(len(first), 2 * free)

        program = self.start(os.path.join(disk, "cap"))
        offer = self.offer(first)
        self.expect_line(program, os.path.join(disk, "cap0001.png"), ok=False)
        reason = b"dibsnap: %s: No space left on device\r\n" % os.fsencode(os.path.join(disk, "cap0001.png"))
        program.read_until(reason, 5.0)
        self.assertEqual(leftovers(disk, "cap0001.png"), [])
        # Ten passes and more go by: the picture is still there, whole, and was not tried again.
        program.settle(3.0)
        self.assertTrue(offer.serving(), "the picture was taken off the clipboard")
        self.assertEqual(clipboard_bytes(self.x, "image/png"), first)
        self.assertEqual(program.output.count(b"Writing image"), 1, program.output)
        self.assertEqual(program.output.count(reason), 1, program.output)

        # Space is freed; the owner exits and the user copies the same picture again at once: the
        # very next selection, within moments of the clipboard becoming empty, as a clipboard
        # manager putting back a picture taken would be. It was never taken: it is written.
        os.unlink(filler)
        program.settle(1.0)
        self.assertEqual(program.output.count(b"Writing image"), 1, "tried again without a new copy")
        offer.stop()
        again = self.offer(first)
        self.expect_line(program, os.path.join(disk, "cap0002.png"), ok=True)
        self.assertTrue(again.wait_taken(3.0), "the clipboard was not emptied after the capture")
        _, _, size, got = harness.pixels(os.path.join(disk, "cap0002.png"), "RGB")
        self.assertEqual((size, got), (first_image.size, first_image.tobytes()))
        second_image = harness.noise_image((256, 256), 2)
        self.offer(png_bytes(second_image))
        self.expect_line(program, os.path.join(disk, "cap0003.png"), ok=True)
        _, _, size, got = harness.pixels(os.path.join(disk, "cap0003.png"), "RGB")
        self.assertEqual((size, got), (second_image.size, second_image.tobytes()))
        self.assertEqual(leftovers(disk, ""), [])
        self.stop(program)
        record("full disk (1 MiB tmpfs, %d KiB free)" % (free // 1024), "pass",
               "Failed with the reason, picture kept and not retried; copied again after freeing: Ok")


class UnwritableFolder(FaultTest):

    def check_refused_at_start(self, base, reason, what):
        """dibsnap says why in one line and ends with status 1, leaving the image on the clipboard."""
        picture = png_bytes(harness.make_image("RGB", (40, 30), 11))
        offer = self.offer(picture)
        program = harness.Dibsnap([base], self.x.env(), self.folder)
        self.addCleanup(program.close)
        status = program.wait_exit(5.0)
        self.assertEqual(harness.exited_with(status), 1)
        folder = os.path.dirname(base) + "/"
        self.assertEqual(program.output, b'dibsnap: cannot create files in "%s": %s\r\n'
                         % (os.fsencode(folder), reason))
        self.assertTrue(offer.serving(), "the image on the clipboard was taken")
        self.assertEqual(clipboard_bytes(self.x, "image/png"), picture)
        record(what, "pass", "status 1 at start with the reason; the clipboard untouched")

    def test_read_only_folder(self):
        if IS_ROOT:
            # Permissions do not stop root; a read-only mount does.
            try:
                folder = self.mount("ro,size=64k")
            except MountFailed as e:
                print("cannot mount a read-only tmpfs (%s): using a folder without write permission" % e)
            else:
                self.check_refused_at_start(os.path.join(folder, "cap"), b"Read-only file system",
                                            "read-only folder (ro tmpfs)")
                return
            self.skipTest("root ignores permissions and no read-only tmpfs could be mounted")
        folder = os.path.join(self.folder, "read-only")
        os.mkdir(folder, 0o555)
        self.check_refused_at_start(os.path.join(folder, "cap"), b"Permission denied", "folder without write permission")

    def test_missing_folder_and_a_path_through_a_file(self):
        self.check_refused_at_start(os.path.join(self.folder, "no", "such", "cap"), b"No such file or directory",
                                    "missing folder")
        blocker = os.path.join(self.folder, "a-file")
        with open(blocker, "wb") as f:
            f.write(b"not a folder")
        self.check_refused_at_start(os.path.join(blocker, "cap"), b"Not a directory", "folder through a regular file")


class MisbehavingOwners(FaultTest):

    # (what, owner mode and arguments, whether a capture line is expected, most seconds it may take)
    CASES = [
        ("owner never answers TARGETS", ["mute"], False, TRANSFER_QUIET_S),
        ("owner never answers the image", ["mute-image"], True, FIRST_REPLY_S + TRANSFER_QUIET_S),
        ("owner starts INCR, sends nothing", ["incr-stall", "--size", "100000", "--chunks", "0"], True,
         2 * TRANSFER_QUIET_S),
        ("owner starts INCR, stalls after 3 chunks", ["incr-stall", "--size", "100000", "--chunk", "4096",
                                                      "--chunks", "3"], True, 2 * TRANSFER_QUIET_S),
        ("owner announces 300 MiB by INCR", ["oversize", "--size", str(300 * MIB)], True, 2 * TRANSFER_QUIET_S),
        ("owner streams 300 MiB, announcing 1 KiB", ["oversize", "--size", str(300 * MIB), "--chunk",
                                                      str(MIB), "--announce", "1024"], True,
         TRANSFER_TOTAL_S + TRANSFER_QUIET_S),
    ]

    def test_no_hang_and_the_watch_goes_on(self):
        base = os.path.join(self.folder, "cap")
        program = self.start(base)
        number = 0
        for index, (what, arguments, takes, most) in enumerate(self.CASES):
            with self.subTest(what):
                owner = Owner(self.x, *arguments)
                seen = len(program.output)
                try:
                    begun = time.monotonic()
                    if takes:
                        number += 1
                        self.expect_line(program, "%s%04d.png" % (base, number), ok=False, timeout=most + 5)
                        took = time.monotonic() - begun
                        # Emptied afterwards: the owner is told it lost the clipboard.
                        owner.wait_for(b"lost\n", 3.0)
                    else:
                        owner.wait_for(b"request TARGETS\n", 3.0)
                        program.settle(most + 1.0)
                        took = most
                        self.assertNotIn(b"Writing", program.output[seen:])
                finally:
                    owner.stop()
                self.assertLess(took, most + 1.5, "%s: the watch waited %.1f s" % (what, took))
                # The next good image is taken at once.
                number += 1
                image = harness.make_image("RGB", (24, 24), 100 + index)
                begun = time.monotonic()
                self.offer(png_bytes(image))
                self.expect_line(program, "%s%04d.png" % (base, number), ok=True, timeout=5.0)
                after = time.monotonic() - begun
                _, _, _, got = harness.pixels("%s%04d.png" % (base, number), "RGB")
                self.assertEqual(got, image.tobytes())
                record(what, "pass", "%s after %.1f s; next image Ok after %.1f s; peak RSS %d MiB"
                       % ("Failed" if takes else "nothing taken", took, after,
                          vm_hwm_kib(program.pid) // 1024))
        # Whatever was sent, no more than the cap was ever held.
        peak = vm_hwm_kib(program.pid) * 1024
        self.assertLess(peak, CLIPBOARD_CAP + 64 * MIB, "peak RSS %d MiB" % (peak // MIB))
        begun = time.monotonic()
        self.stop(program)
        record("key press after all of them", "pass", "ended in %.2f s" % (time.monotonic() - begun))


class ServerGoesAway(FaultTest):

    def test_server_going_away_and_coming_back(self):
        # A server on a number far above those -displayfd hands out, so that no other test's
        # server takes it while ours is away.
        self.x.stop()
        server = self.first_server()
        number = int(server.display[1:])
        base = os.path.join(self.folder, "cap")
        program = self.start(base, xserver=server)
        self.offer(png_bytes(harness.make_image("RGB", (20, 20), 1)), xserver=server)
        self.expect_line(program, base + "0001.png", ok=True)

        # The server goes while dibsnap waits in the middle of a transfer.
        owner = Owner(server, "incr-stall", "--size", "100000", "--chunk", "4096", "--chunks", "1")
        self.addCleanup(owner.stop)
        owner.wait_for(b"request image/png\n", 5.0)
        server.stop()
        program.settle(3.0)  # ten passes of the watch without a server
        self.assertIsNone(program.status, "dibsnap ended when the X server went away")

        server = XServer(number=number)
        self.addCleanup(server.stop)
        program.settle(1.0)
        self.assertIsNone(program.status)
        image = harness.make_image("RGB", (20, 20), 2)
        begun = time.monotonic()
        # The image whose transfer the server's going cut short may have used up 0002.
        number = 3 if progress_line(base + "0002.png", ok=False) in program.output else 2
        self.offer(png_bytes(image), xserver=server)
        self.expect_line(program, "%s%04d.png" % (base, number), ok=True, timeout=10.0)
        took = time.monotonic() - begun
        _, _, _, got = harness.pixels("%s%04d.png" % (base, number), "RGB")
        self.assertEqual(got, image.tobytes())
        self.stop(program)
        record("X server stopped mid-transfer for 3 s, then back", "pass",
               "still running; the cut transfer %s; next capture Ok %.1f s after the offer"
               % ("Failed" if number == 3 else "not taken", took))

    def first_server(self):
        start = random.randrange(300, 900)
        for number in range(start, start + 20):
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            try:
                server = XServer(number=number)
            except HarnessError:
                continue
            self.addCleanup(server.stop)
            return server
        raise HarnessError("no free display number from %d on" % start)


class SignalDuringSave(FaultTest):

    # Largest image accepted: its JPEG encoding takes about two seconds on one core.
    SIZE = (16384, 16384)

    def test_signals_during_a_save(self):
        big = os.path.join(self.folder, "big.png")
        tiled_png(big, self.SIZE)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            name = signal.Signals(number).name
            with self.subTest(name):
                folder = os.path.join(self.folder, name)
                os.mkdir(folder)
                base = os.path.join(folder, "cap")
                program = self.start(base, "-q90")
                owner = Owner(self.x, "serve", "--file", big, "--chunk", str(4 * MIB), "--targets", "image/png")
                self.addCleanup(owner.stop)
                half = b'Writing image to "%s"...' % os.fsencode(base + "0001.jpg")
                program.read_until(half, 30.0)
                # The signal comes while the temporary file is being written.
                harness.wait_for(lambda: any(n.startswith(".~") for n in os.listdir(folder)), 5.0,
                                 "the temporary file of the save", interval=0.002)
                program.signal(number)
                sent = time.monotonic()
                status = program.wait_exit(5.0)
                took = time.monotonic() - sent
                owner.stop()
                tail = program.output.split(half, 1)[1]
                self.assertNotIn(b"Ok.", tail, "the save ended before the signal: make it longer")
                self.assertEqual(killed_by(status), number)
                self.assertEqual(program.mode(), program.initial_mode, "the terminal was not restored")
                self.assertEqual(leftovers(folder, "cap0001.jpg"), [])
                record("%s during a save" % name, "pass",
                       "sent while the temporary file grew; ended by it in %.2f s; terminal restored; "
                       "no file, no temporary left" % took)


class HugeClaims(FaultTest):

    # Claims over the pixel limit, and one at the limit (768 MiB as a DIB) made by a few hundred bytes.
    CASES = [
        ("60000 x 60000 PNG", "image/png", huge_png, (60000, 60000)),
        ("60000 x 60000 BMP", "image/bmp", huge_bmp, (60000, 60000)),
        ("60000 x 60000 JPEG", "image/jpeg", huge_jpeg, (60000, 60000)),
        ("16384 x 16384 JPEG", "image/jpeg", huge_jpeg, (16384, 16384)),
    ]
    # Far below the 768 MiB to 13 GiB such claims would need, far above what the watch itself needs.
    MOST_KIB = 64 * 1024

    def test_no_bitmap_and_no_large_allocation(self):
        base = os.path.join(self.folder, "cap")
        program = self.start(base)
        number = 0
        for index, (what, target, make, size) in enumerate(self.CASES):
            with self.subTest(what):
                data = make(*size)
                self.offer(data, target)
                number += 1
                self.expect_line(program, "%s%04d.png" % (base, number), ok=False)
                self.assertEqual(leftovers(self.folder, "cap%04d.png" % number), [])
                peak = vm_hwm_kib(program.pid)
                self.assertLess(peak, self.MOST_KIB, "%s: peak RSS %d KiB" % (what, peak))
                number += 1
                image = harness.make_image("RGB", (16, 16), 200 + index)
                self.offer(png_bytes(image))
                self.expect_line(program, "%s%04d.png" % (base, number), ok=True)
                record(what + " (%d bytes)" % len(data), "pass",
                       "Failed; peak RSS %d MiB; next image Ok" % (peak // 1024))
        self.stop(program)


def in_private_mount_namespace():
    """Runs this script again in a mount namespace of its own, when root can have one: the tmpfs
    mounts of the tests then go with it whatever ends the run."""
    if not IS_ROOT or os.environ.get("DIBSNAP_FAULTS_NAMESPACE") or not shutil.which("unshare"):
        return
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    if probe.returncode != 0:
        return
    os.environ["DIBSNAP_FAULTS_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "--", sys.executable] + sys.argv)


if __name__ == "__main__":
    in_private_mount_namespace()
    # A termination ends the run through the cleanups, which stop every process and mount.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    unittest.main()
