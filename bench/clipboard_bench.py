#!/usr/bin/python3
"""The clipboard watch as a user meets it, on a private Xvfb with xclip as the image's owner:

  idle_pass_cpu_us      CPU time of dibsnap per pass with nothing on the clipboard
  text_pass_cpu_us      the same with unchanged text on the clipboard
  <size> <format> ms    from the image placed (xclip started) to its line "Ok." (file renamed into
                        place): min / median / max of --runs runs, placed at random phases of the
                        poll; a run includes 0 to 300 ms of waiting for the next pass, so min is
                        nearest to the work itself

Usage: bench/clipboard_bench.py [path/to/dibsnap] [--runs N] [--seconds S]
(default binary: build-bench/dibsnap, then build/dibsnap)."""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Dibsnap, Offer, XServer  # noqa: E402


def cpu_ns(pid):
    """CPU time the process has run, in nanoseconds."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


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


def pass_cpu(x, folder, seconds, text=None):
    """Mean CPU time of one watch pass over seconds of watching."""
    offer = Offer(x, text, "UTF8_STRING") if text is not None else None
    try:
        with Dibsnap([os.path.join(folder, "idle")], x.env(), folder) as run:
            harness.wait_for(run.in_watch_mode, 5.0, "dibsnap to watch")
            run.settle(1.0)
            start_cpu, start = cpu_ns(run.pid), time.monotonic()
            run.settle(seconds)
            spent, elapsed = cpu_ns(run.pid) - start_cpu, time.monotonic() - start
            run.press()
            run.wait_exit()
            if run.output:
                raise harness.HarnessError("a pass took something: %r" % run.output)
        return spent / 1000.0 / (elapsed / 0.3)
    finally:
        if offer is not None:
            offer.stop()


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
            time.sleep(rng.uniform(0.0, 0.3))  # any phase of the poll
            begun = time.monotonic()
            offer = Offer(x, data, "image/png", wait=False)
            run.read_until(b"...Ok.\r\n", 60.0)
            times.append((time.monotonic() - begun) * 1000.0)
            offer.wait_taken(5.0)
            offer.stop()
            run.output = b""
            tiny = Offer(x, tiny_png(), "image/png")
            run.read_until(b"...Ok.\r\n", 10.0)
            tiny.stop()
            run.output = b""
        run.press()
        run.wait_exit()
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    return times


def tiny_png():
    import io
    from PIL import Image
    buffer = io.BytesIO()
    Image.new("RGB", (1, 1), (1, 2, 3)).save(buffer, "PNG")
    return buffer.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=9.0)
    args = parser.parse_args()
    root = os.path.join(HERE, "..")
    candidates = [args.binary] if args.binary else [os.path.join(root, "build-bench", "dibsnap"),
                                                    os.path.join(root, "build", "dibsnap")]
    binary = next((c for c in candidates if c and os.access(c, os.X_OK)), None)
    if binary is None:
        sys.exit("no dibsnap binary: build it, or name it on the command line")
    harness.DIBSNAP = os.path.abspath(binary)

    folder = tempfile.mkdtemp(prefix="dibsnap-bench-")
    try:
        with XServer() as x:
            print("idle_pass_cpu_us: %.1f" % pass_cpu(x, folder, args.seconds))
            print("text_pass_cpu_us: %.1f" % pass_cpu(x, folder, args.seconds, b"some copied text"))
            for size in ((1920, 1080), (3840, 2160)):
                source = os.path.join(folder, "screen.png")
                screenshot(size, 1).save(source, compress_level=6)
                work = tempfile.mkdtemp(dir=folder)
                for label, options in (("png", []), ("jpeg", ["-q90"])):
                    times = capture_ms(x, work, source, args.runs, options)
                    print("%dx%d %s ms (source %.1f MiB): min %.0f median %.0f max %.0f" % (
                        size[0], size[1], label, os.path.getsize(source) / 1048576.0,
                        min(times), statistics.median(times), max(times)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
