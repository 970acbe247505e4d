#!/usr/bin/python3
"""The clipboard watch as a user meets it: the real program in a pseudo-terminal, on a private Xvfb
with xclip as the owner and, given --wayland RUNTIME_DIR SOCKET (bench/with_sway.py appends it), on
a private headless sway with wl-copy as the owner. The Wayland figures carry the prefix wayland_.

  idle_pass_cpu_us       CPU time of dibsnap (all its threads) per pass with nothing on the
                         clipboard, over --seconds of watching: everything the process spends,
                         its wake-ups included, divided by the passes made (an unchanged clipboard
                         gives one pass every 300 ms, so elapsed / 0.3)
  idle_wakeups_per_pass  the times it was put to sleep and woken (voluntary and involuntary context
                         switches of all its threads) per pass, in the same watch
  text_pass_cpu_us       the same two with unchanged text on the clipboard (copied once dibsnap
                         watches)
  text_wakeups_per_pass
  copy_to_file_1080p_ms  median over 9 copies about a second apart (after one that warms up) of a
                         different 1920x1080 screenshot PNG each: from the moment a new owner held
                         the clipboard to dibsnap's line "Ok." (file renamed into place). The first
                         moment is when a listening client (capture_bench --selection-times-child:
                         an XFixes selection notify on X, a data-control selection event on
                         Wayland) learned of the new owner, which is when dibsnap can learn of it
  capture_1080p_own_ms   the capture's own work on the same screenshots, without any clipboard:
                         the PNG turned into a packed DIB and saved as PNG, median, in a process
                         of its own (capture_bench --capture-ms-child)
  copy_to_file_overhead_ratio  copy_to_file_1080p_ms / capture_1080p_own_ms: what the clipboard
                         costs on top of the capture itself (target at most 1.5)
  burst_10hz_written     of 20 different 1080p screenshots copied 100 ms apart (each by its own
                         xclip or wl-copy, without waiting for anything), how many distinct files
                         hold one of them pixel for pixel, out of 20
  burst_20hz_written     the same, 50 ms apart
  burst_40hz_written     the same, 25 ms apart
  fight_cpu_percent      dibsnap's CPU (% of one core) while two owners of text take the clipboard
                         from each other as fast as they can, for 5 s (two shell loops of xclip or
                         wl-copy)
  fight_passes_per_s     the watch passes made per second in 3 s more of the same (calls of the
                         wait between passes, counted by a gdb breakpoint, apart from the CPU time:
                         attaching gdb stops the process a while; n/a without gdb); at most one
                         every 30 ms
  fight_selections_per_s how often the clipboard changed hands in that time, as the listening
                         client saw it
  <size> <format> ms     (X11 only) from the image placed (xclip started) to its line "Ok.": min /
                         median / max of --runs runs, placed at random moments

Usage: bench/clipboard_bench.py [path/to/dibsnap] [--runs N] [--seconds S]
                                [--selection-times PATH] [--wayland RUNTIME_DIR SOCKET]
(default binary: build-bench/dibsnap, then build/dibsnap; default listener: capture_bench in the
binary's folder, then build-bench/capture_bench)."""

import argparse
import glob
import hashlib
import io
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Dibsnap, Offer, XServer, progress_line  # noqa: E402
from wayland_harness import WlOffer, client_env  # noqa: E402

COPIES = 9
BURST = 20
FIGHT_SECONDS = 5.0
OK_LINE = b"...Ok.\r\n"


def cpu_ns(pid):
    """CPU time the process has run, all its threads, in nanoseconds."""
    total = 0
    for stat in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(stat) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended
    return total


def switches(pid):
    """Context switches of all the process's threads (voluntary: it slept and was woken)."""
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class X11:
    """The private Xvfb's clipboard, xclip as its owners."""
    prefix = ""

    def __init__(self, x):
        self.x = x

    def env(self):
        return self.x.env()

    def copy(self, data, mime, wait=True):
        return Offer(self.x, data, mime, wait=wait)

    def owner_loop(self, text):
        return "while :; do printf %s | xclip -selection clipboard -i; done" % text

    def let_go(self):
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=self.env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=5)


class Wayland:
    """A private compositor's clipboard (from bench/with_sway.py), wl-copy as its owners. Has the
    env() the end-to-end Wayland fixtures ask a compositor for."""
    prefix = "wayland_"

    def __init__(self, runtime, display):
        self.runtime, self.display = runtime, display

    def env(self, **extra):
        return client_env(self.runtime, self.display, **extra)

    def copy(self, data, mime, wait=True):
        return WlOffer(self, data, mime, wait=wait)

    def owner_loop(self, text):
        return "while :; do printf %s | wl-copy; done" % text

    def let_go(self):
        subprocess.run(["wl-copy", "--clear"], env=self.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5)


class SelectionTimes:
    """capture_bench --selection-times-child on the transport: the monotonic times at which new
    owners took the clipboard, read by a thread of their own as they come."""

    def __init__(self, listener, env):
        self.process = subprocess.Popen([listener, "--selection-times-child"], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.times = []
        if self.process.stdout.readline() != b"ready\n":
            self.stop()
            raise harness.HarnessError("the selection listener did not connect")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.times.append(int(line) / 1e9)

    def first_after(self, moment, timeout=2.0):
        """The first new owner seen after moment (time.monotonic())."""
        def found():
            return next((t for t in list(self.times) if t >= moment), None)
        return harness.wait_for(found, timeout, "the selection listener to see the new owner", interval=0.005)

    def count_between(self, start, end):
        time.sleep(0.1)  # what came by the end is read
        return sum(1 for t in list(self.times) if start <= t <= end)

    def stop(self):
        harness.stop_process(self.process)


def screenshot(size, pattern):
    """A screenshot-like picture: flat desktop, windows with title bars, lines of text, icons, and
    one photo-like area."""
    from PIL import Image, ImageDraw, ImageFilter
    rng = random.Random(pattern)
    width, height = size
    image = Image.new("RGB", size, (46, 52, 64))
    draw = ImageDraw.Draw(image)
    for _ in range(6):
        w, h = rng.randint(width // 4, width // 2), rng.randint(height // 4, height // 2)
        x, y = rng.randint(0, width - w), rng.randint(0, height - h)
        draw.rectangle((x, y, x + w, y + h), fill=(250, 250, 250), outline=(120, 120, 120))
        draw.rectangle((x, y, x + w, y + 28), fill=(rng.randint(40, 90), 100, 160))
        for line in range(40, h - 12, 18):
            words = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz     ") for _ in range(w // 7))
            draw.text((x + 8, y + line), words, fill=(20, 20, 20))
        for i in range(6):
            ix = x + 8 + i * 40
            if ix + 32 < x + w:
                icon = Image.frombytes("RGB", (32, 32), rng.randbytes(32 * 32 * 3))
                image.paste(icon, (ix, y + h - 44))
    photo_size = (width // 2, height // 2)
    photo = Image.frombytes("RGB", photo_size, rng.randbytes(photo_size[0] * photo_size[1] * 3))
    image.paste(photo.filter(ImageFilter.GaussianBlur(3)), (width // 2, height // 2))
    return image


def screenshots(count, size=(1920, 1080)):
    """count different screenshots of size, as (PNG bytes, digest of their RGB pixels): one desktop
    with a window moved and a line of text changed in each."""
    from PIL import ImageDraw
    base = screenshot(size, 1)
    shots = []
    for i in range(count):
        image = base.copy()
        draw = ImageDraw.Draw(image)
        x = 40 + 71 * i % (size[0] - 700)
        draw.rectangle((x, 200, x + 600, 600), fill=(250, 250, 250), outline=(120, 120, 120))
        draw.rectangle((x, 200, x + 600, 228), fill=(60, 100 + 5 * i, 160))
        draw.text((x + 8, 240), "copy number %d of a fast hand" % i, fill=(20, 20, 20))
        data = io.BytesIO()
        image.save(data, "PNG", compress_level=6)
        shots.append((data.getvalue(), hashlib.sha256(image.tobytes()).digest()))
    return shots


def rgb_digest(path):
    from PIL import Image
    with Image.open(path) as image:
        return hashlib.sha256(image.convert("RGB").tobytes()).digest()


def empty_folder(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            os.unlink(path)


def start(board, folder, name):
    run = Dibsnap([os.path.join(folder, name)], board.env(), folder)
    harness.wait_for(run.in_watch_mode, 5.0, "dibsnap to watch")
    return run


def finish(run):
    run.press()
    run.wait_exit()
    run.close()


def pass_cpu(board, folder, seconds, text=None):
    """CPU time in us and wake-ups of one watch pass over seconds of watching. The text is copied
    once dibsnap watches: its start-up clearing would empty a clipboard that held it before."""
    offer = None
    try:
        run = start(board, folder, "idle")
        try:
            if text is not None:
                offer = board.copy(text, "text/plain")
            run.settle(1.0)
            start_cpu, start_switches, begun = cpu_ns(run.pid), switches(run.pid), time.monotonic()
            run.settle(seconds)
            spent, woken = cpu_ns(run.pid) - start_cpu, switches(run.pid) - start_switches
            passes = (time.monotonic() - begun) / 0.3
            if run.output:
                raise harness.HarnessError("a pass took something: %r" % run.output)
            if offer is not None and not offer.serving():
                raise harness.HarnessError("the text left the clipboard while dibsnap watched")
            finish(run)
        finally:
            run.close()
        return spent / 1000.0 / passes, woken / passes
    finally:
        if offer is not None:
            offer.stop()


def copy_to_file(board, folder, listener, shots):
    """ms from each new owner to its file complete: COPIES copies a second or so apart."""
    times = []
    run = start(board, folder, "copy")
    try:
        for number, (png, digest) in enumerate(shots[:COPIES + 1], start=1):
            time.sleep(random.uniform(0.8, 1.2))
            begun = time.monotonic()
            offer = board.copy(png, "image/png", wait=False)
            run.read_until(progress_line("%s%04d.png" % (os.path.join(folder, "copy"), number)) + b"\r\n", 20.0)
            done = time.monotonic()
            owned = listener.first_after(begun)
            if number > 1:  # the first one warms up
                times.append((done - owned) * 1000.0)
            offer.wait_taken(5.0)
            offer.stop()
            if rgb_digest("%s%04d.png" % (os.path.join(folder, "copy"), number)) != digest:
                raise harness.HarnessError("copy %d was written with other pixels" % number)
        finish(run)
    finally:
        run.close()
        empty_folder(folder)
    return statistics.median(times)


def burst(board, folder, shots, interval=0.1):
    """How many of the shots, copied interval seconds apart, were written, pixel for pixel."""
    offers = []
    run = start(board, folder, "burst")
    try:
        begun = time.monotonic()
        for i, (png, _) in enumerate(shots):
            delay = begun + i * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            offers.append(board.copy(png, "image/png", wait=False))
        # Until every copy is written, or nothing more comes for 3 s.
        seen, quiet = -1, harness.deadline_after(3.0)
        while run.output.count(OK_LINE) < len(shots) and time.monotonic() < quiet:
            run.settle(0.1)
            if run.output.count(b"\r\n") != seen:
                seen, quiet = run.output.count(b"\r\n"), harness.deadline_after(3.0)
        finish(run)
        wanted = {digest for _, digest in shots}
        written = set()
        for name in os.listdir(folder):
            if name.startswith("burst"):
                digest = rgb_digest(os.path.join(folder, name))
                if digest in wanted:
                    written.add(digest)
        return len(written)
    finally:
        run.close()
        for offer in offers:
            offer.stop()
        empty_folder(folder)


def count_calls(pid, function, seconds):
    """How many times the process called function in seconds, counted by a gdb breakpoint that
    never stops it for long; None without gdb."""
    if shutil.which("gdb") is None:
        return None
    script = ("python\n"
              "import threading, time, gdb\n"
              "gdb.execute('break %s')\n"
              "gdb.execute('ignore 1 1000000000')\n"
              "def stop():\n"
              "    time.sleep(%f)\n"
              "    gdb.post_event(lambda: gdb.execute('interrupt'))\n"
              "threading.Thread(target=stop, daemon=True).start()\n"
              "end\n"
              "continue\n"
              "info breakpoints\n"
              "detach\n" % (function, seconds))
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as f:
        f.write(script)
        f.flush()
        try:
            result = subprocess.run(["gdb", "-q", "-nx", "-batch", "-p", str(pid), "-x", f.name],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds + 30)
        except subprocess.TimeoutExpired:
            return None
    hits = re.search(rb"breakpoint already hit (\d+) time", result.stdout)
    return int(hits.group(1)) if hits else 0


def fight(board, folder, listener, seconds):
    """dibsnap's CPU % while two owners of text take the clipboard from each other as fast as they
    can for seconds, how often the clipboard changed hands then, and then dibsnap's passes per
    second over 3 s more (counted apart: attaching gdb stops the process for a while)."""
    loops = []
    run = start(board, folder, "fight")
    try:
        for text in ("aaaa", "bbbb"):
            loops.append(subprocess.Popen(["sh", "-c", board.owner_loop(text)], env=board.env(),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True))
        run.settle(0.5)
        start_cpu, begun = cpu_ns(run.pid), time.monotonic()
        run.settle(seconds)
        spent, elapsed = cpu_ns(run.pid) - start_cpu, time.monotonic() - begun
        changes = listener.count_between(begun, begun + elapsed)
        count_seconds = 3.0
        passes = count_calls(run.pid, "Sleep", count_seconds)
        for loop in loops:
            try:
                os.killpg(loop.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            loop.wait()
        board.let_go()
        run.settle(0.2)
        if run.output:
            raise harness.HarnessError("a pass took something: %r" % run.output)
        finish(run)
    finally:
        for loop in loops:
            try:
                os.killpg(loop.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        run.close()
    return (spent / 1e9 / elapsed * 100.0, None if passes is None else passes / count_seconds, changes / elapsed)


def capture_ms(x, folder, source, runs, options):
    """Times from the image placed to its file complete, in ms."""
    with open(source, "rb") as f:
        data = f.read()
    times = []
    rng = random.Random(runs)
    base = os.path.join(folder, "cap")
    with Dibsnap([base] + options, x.env(), folder) as run:
        harness.wait_for(run.in_watch_mode, 5.0, "dibsnap to watch")
        for number in range(1, runs + 1):
            # The image taken last is not taken again until another one was: a tiny one in between.
            time.sleep(rng.uniform(0.0, 0.3))
            begun = time.monotonic()
            offer = Offer(x, data, "image/png", wait=False)
            run.read_until(OK_LINE, 60.0)
            times.append((time.monotonic() - begun) * 1000.0)
            offer.wait_taken(5.0)
            offer.stop()
            run.output = b""
            tiny = Offer(x, tiny_png(), "image/png")
            run.read_until(OK_LINE, 10.0)
            tiny.stop()
            run.output = b""
        run.press()
        run.wait_exit()
    empty_folder(folder)
    return times


def tiny_png():
    from PIL import Image
    buffer = io.BytesIO()
    Image.new("RGB", (1, 1), (1, 2, 3)).save(buffer, "PNG")
    return buffer.getvalue()


def capture_own_ms(listener_path, folder, shots):
    """The capture's own ms for the shots' PNGs, measured by capture_bench --capture-ms-child."""
    work = tempfile.mkdtemp(dir=folder)
    try:
        files = []
        for number, (png, _) in enumerate(shots[:COPIES + 1]):
            files.append(os.path.join(work, "shot%02d.png" % number))
            with open(files[-1], "wb") as f:
                f.write(png)
        result = subprocess.run([listener_path, "--capture-ms-child", work] + files, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=300)
        if result.returncode != 0:
            raise harness.HarnessError("capture_bench --capture-ms-child failed: %r" % result.stderr)
        return float(result.stdout.split()[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def figures(board, folder, listener_path, shots, seconds):
    """The figures of one transport, printed as they come."""
    p = board.prefix
    cpu, woken = pass_cpu(board, folder, seconds)
    print("%sidle_pass_cpu_us: %.1f" % (p, cpu))
    print("%sidle_wakeups_per_pass: %.1f" % (p, woken), flush=True)
    cpu, woken = pass_cpu(board, folder, seconds, b"some copied text")
    print("%stext_pass_cpu_us: %.1f" % (p, cpu))
    print("%stext_wakeups_per_pass: %.1f" % (p, woken), flush=True)
    listener = SelectionTimes(listener_path, board.env())
    try:
        to_file = copy_to_file(board, folder, listener, shots)
        own = capture_own_ms(listener_path, folder, shots)
        print("%scopy_to_file_1080p_ms: %.1f" % (p, to_file))
        print("%scapture_1080p_own_ms: %.1f" % (p, own))
        print("%scopy_to_file_overhead_ratio: %.2f" % (p, to_file / own), flush=True)
        for hz in (10, 20, 40):
            print("%sburst_%dhz_written: %d/%d" % (p, hz, burst(board, folder, shots, 1.0 / hz), len(shots)),
                  flush=True)
        cpu, passes, changes = fight(board, folder, listener, FIGHT_SECONDS)
        print("%sfight_cpu_percent: %.1f" % (p, cpu))
        print("%sfight_passes_per_s: %s" % (p, "n/a" if passes is None else "%.1f" % passes))
        print("%sfight_selections_per_s: %.0f" % (p, changes), flush=True)
    finally:
        listener.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--selection-times")
    parser.add_argument("--wayland", nargs=2, metavar=("RUNTIME_DIR", "SOCKET"))
    args = parser.parse_args()
    root = os.path.join(HERE, "..")
    candidates = [args.binary] if args.binary else [os.path.join(root, "build-bench", "dibsnap"),
                                                    os.path.join(root, "build", "dibsnap")]
    binary = next((c for c in candidates if c and os.access(c, os.X_OK)), None)
    if binary is None:
        sys.exit("no dibsnap binary: build it, or name it on the command line")
    harness.DIBSNAP = os.path.abspath(binary)
    listeners = [args.selection_times] if args.selection_times else [
        os.path.join(os.path.dirname(binary), "capture_bench"), os.path.join(root, "build-bench", "capture_bench")]
    listener = next((c for c in listeners if c and os.access(c, os.X_OK)), None)
    if listener is None:
        sys.exit("no capture_bench to listen for new owners: build it, or name it with --selection-times")

    folder = tempfile.mkdtemp(prefix="dibsnap-bench-")
    try:
        shots = screenshots(BURST)
        with XServer() as x:
            figures(X11(x), folder, listener, shots, args.seconds)
            for size in ((1920, 1080), (3840, 2160)):
                source = os.path.join(folder, "screen.png")
                screenshot(size, 1).save(source, compress_level=6)
                work = tempfile.mkdtemp(dir=folder)
                for label, options in (("png", []), ("jpeg", ["-q90"])):
                    times = capture_ms(x, work, source, args.runs, options)
                    print("%dx%d %s ms (source %.1f MiB): min %.0f median %.0f max %.0f" % (
                        size[0], size[1], label, os.path.getsize(source) / 1048576.0,
                        min(times), statistics.median(times), max(times)), flush=True)
        if args.wayland:
            figures(Wayland(*args.wayland), folder, listener, shots, args.seconds)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
