"""Makes the starting inputs of the fuzz targets that the BMP suite alone does not give.

  make_inputs.py dib <bmp folder>... <out>   packed DIBs: each BMP file without its file header
  make_inputs.py images <out>                small PNG and JPEG files of every common kind
  make_inputs.py incr <out>                  scripted transfers in the INCR target's script form
  make_inputs.py model <out>                 scripted desktops in the model target's script form
"""
import io
import pathlib
import shutil
import struct
import subprocess
import sys
import zlib

from PIL import Image


def packed_dibs(sources, out):
    out.mkdir(parents=True, exist_ok=True)
    for folder in sources:
        for path in sorted(pathlib.Path(folder).glob("*.bmp")):
            data = path.read_bytes()
            if len(data) > 14 and data[:2] == b"BM":
                (out / (folder.name + "-" + path.stem + ".dib")).write_bytes(data[14:])


def gradient(mode, size):
    image = Image.new("RGBA", size)
    w, h = size
    image.putdata([(x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x ^ y) & 255,
                    (x + y) * 255 // max(w + h - 2, 1)) for y in range(h) for x in range(w)])
    if mode == "P":
        return image.convert("RGB").quantize(16)
    if mode == "I;16":
        return image.convert("L").convert("I").point(lambda v: v * 257).convert("I;16")
    return image.convert(mode)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def huge_claim_png(width, height):
    """A PNG of a few dozen bytes whose header claims width x height RGBA pixels."""
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(b"\0" * 64)) + png_chunk(b"IEND", b""))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def filtered_png(width, height, channels, filter_of, idat_piece=0):
    """An 8-bit RGB (3 channels) or RGBA PNG of the gradient, row y filtered with filter_of(y), its
    image data in chunks of idat_piece bytes (0: one chunk)."""
    image = gradient("RGBA" if channels == 4 else "RGB", (width, height)).tobytes()
    row = width * channels
    raw = bytearray()
    for y in range(height):
        kind = filter_of(y)
        raw.append(kind)
        for i in range(row):
            x = image[y * row + i]
            a = image[y * row + i - channels] if i >= channels else 0
            b = image[(y - 1) * row + i] if y > 0 else 0
            c = image[(y - 1) * row + i - channels] if y > 0 and i >= channels else 0
            predicted = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            raw.append((x - predicted) & 255)
    packed = zlib.compress(bytes(raw), 6)
    step = idat_piece or len(packed)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            b"".join(png_chunk(b"IDAT", packed[at:at + step]) for at in range(0, len(packed), step)) +
            png_chunk(b"IEND", b""))


def images(out):
    out.mkdir(parents=True, exist_ok=True)
    pngs = {
        "rgb": ("RGB", (13, 7), {}),
        "rgba": ("RGBA", (9, 11), {}),
        "gray": ("L", (8, 8), {}),
        "gray-alpha": ("LA", (5, 3), {}),
        "palette": ("P", (17, 4), {}),
        "bilevel": ("1", (19, 5), {}),
        "gray16": ("I;16", (6, 6), {}),
        "one-pixel": ("RGBA", (1, 1), {}),
    }
    for name, (mode, size, options) in pngs.items():
        buffer = io.BytesIO()
        gradient(mode, size).save(buffer, "PNG", **options)
        (out / (name + ".png")).write_bytes(buffer.getvalue())
    if shutil.which("convert"):
        subprocess.run(["convert", str(out / "rgb.png"), "-interlace", "PNG", str(out / "interlaced.png")],
                       check=True)
    (out / "huge-claim.png").write_bytes(huge_claim_png(60000, 60000))
    # The quick reader's kind of PNG: each row filter alone, all of them in turn, the data split.
    for channels, kind in ((3, "rgb"), (4, "rgba")):
        for f in range(5):
            (out / f"filter{f}-{kind}.png").write_bytes(filtered_png(21, 4, channels, lambda y, f=f: f))
        (out / f"filters-{kind}.png").write_bytes(filtered_png(67, 10, channels, lambda y: y % 5))
        (out / f"split-{kind}.png").write_bytes(filtered_png(11, 6, channels, lambda y: (y + 2) % 5, 16))
    jpegs = {
        "baseline": ("RGB", (16, 8), {"quality": 75}),
        "progressive": ("RGB", (24, 16), {"quality": 50, "progressive": True}),
        "gray": ("L", (9, 9), {}),
        "cmyk": ("CMYK", (8, 8), {}),
        "subsampled": ("RGB", (17, 9), {"subsampling": 2}),
        "restart": ("RGB", (32, 16), {"restart_marker_blocks": 1}),
    }
    for name, (mode, size, options) in jpegs.items():
        buffer = io.BytesIO()
        gradient(mode, size).save(buffer, "JPEG", **options)
        (out / (name + ".jpg")).write_bytes(buffer.getvalue())


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def incr_scripts(out):
    """Scripts for the INCR target: a cap choice and cap, the first property, then one op a step
    (0/1 chunk, 2 large repeated chunk, 3 end, 4 stale notice, 5 other type, 6 raw, 7 time)."""
    out.mkdir(parents=True, exist_ok=True)
    cap = b"\x00" + u16(0x1000)
    incr = b"\x09" + u16(0x0100)  # exists, INCR of format 32, a 16-bit lower bound
    now = u32(1000)
    chunk = lambda data: b"\x00" + u16(len(data)) + data
    scripts = {
        "whole": cap + b"\x01\x00" + u16(5) + b"hello" + now,
        "chunks": cap + incr + now + chunk(b"abc") + b"\x87" + u16(200) + chunk(b"defg") + b"\x03" + chunk(b"late"),
        "over-cap": b"\x00" + u16(0x100) + incr + now + chunk(b"x" * 200) + b"\x02" + u16(0x40) + b"\x03",
        "stale-then-end": cap + incr + now + b"\x04" + chunk(b"\x89PNG") + b"\x04\x03",
        "type-change": cap + incr + now + chunk(b"ab") + b"\x05" + u16(3) + b"cde" + b"\x03",
        "raw": cap + incr + now + b"\x06" + u16(4) + b"abcd" + b"\x00" + u32(9) + b"\xff" + b"\x03",
        "quiet": cap + incr + now + b"\x07" + u16(999) + b"\x87" + u16(1) + b"\x07" + u16(5000),
        "largest-cap": b"\xf0" + b"\x49" + u32(1 << 20) + now + chunk(b"z" * 64) + b"\x03",
        "missing": cap + b"\x00\x00" + now,
        "sizeless": cap + b"\x89" + now + chunk(b"abc") + b"\x03",
    }
    for name, script in scripts.items():
        (out / (name + ".incr")).write_bytes(script)


# The model target's owner behaviours (the image byte's low three bits).
PROMPT, SLOW, REFUSES, SILENT, ODD = 0, 4, 5, 6, 7


def model_owner(picture, encoding=0, text=False, bmp=False, image=PROMPT, slow=0, targets=0, targets_delay=0,
                fails=False):
    """One owner: its picture (0-3) and encoding (PNG, PNG with alpha, BMP file, packed DIB), whether
    writing its picture fails (a full disk), how it answers the image request (ODD with slow 1: bytes
    that are no image) and the targets request (5 refuses the first request only, 13 stalls it;
    6 refuses, 7 silent; otherwise after targets_delay * 10 ms)."""
    return bytes([picture | encoding << 2 | (0x10 if fails else 0) | (0x40 if text else 0) | (0x80 if bmp else 0),
                  image | slow << 3, targets | targets_delay << 3])


def model_scripts(out):
    """Scripts for the model target: the start (0 empty, 1 a picture, 2 text; 4 adds the clipboard
    manager; 16 brings the key 100 ms times the top three bits after the last event), its delay in
    12 ms, its encoding (4: as the picture came; 128 puts back the picture before the newest), the
    save time in 2 ms, the start owner, then events of an op (0-3 copy, 4 text, 5 owner exits, 6 a
    pause, 6 + 128 the link breaking for the next byte times 12 ms, 7 the last picture copied
    again) and a gap in 12 ms."""
    out.mkdir(parents=True, exist_ok=True)
    copy = lambda gap, owner: bytes([0, gap]) + owner
    again = lambda gap, owner: bytes([7, gap]) + owner
    text = lambda gap: bytes([4, gap])
    exits = lambda gap: bytes([5, gap])
    breaks = lambda gap, down: bytes([6 | 128, gap, down])
    scripts = {
        "start-put-back": bytes([1 | 4, 5, 0, 10]) + model_owner(0) + copy(100, model_owner(2, 1)) +
                          again(250, model_owner(2, 2)),
        "start-silent-put-back": bytes([1 | 4, 10, 0, 0]) + model_owner(1, image=SILENT) + bytes([6, 255]) * 4 +
                                 copy(200, model_owner(3)),
        "start-unlisted-put-back": bytes([1 | 4, 20, 1, 0]) + model_owner(1, targets=6) + copy(250, model_owner(0)),
        "failed-then-put-back": bytes([4, 8, 1, 5]) + copy(10, model_owner(0)) +
                                copy(50, model_owner(1, image=ODD, slow=1)) + again(200, model_owner(0, 3)),
        "slow-and-refusing": bytes([2, 0, 0, 0]) + copy(10, model_owner(1, image=SLOW, slow=3)) +
                             copy(100, model_owner(2, image=REFUSES)) + copy(100, model_owner(3, targets=7)) +
                             text(100) + exits(50) + copy(100, model_owner(0, bmp=True, text=True)),
        "fast-hand": bytes([4, 2, 3, 50]) + b"".join(copy(8, model_owner(i % 4, i % 4)) for i in range(12)),
        "targets-asked-again": bytes([0, 0, 0, 0]) + copy(10, model_owner(1, targets=5)) +
                               copy(200, model_owner(2, targets=13)),
        "key-while-reading": bytes([16 | 32 * 3, 0, 0, 0]) + copy(10, model_owner(2, image=SLOW, slow=6)),
        "copies-during-saves": bytes([0, 0, 0, 100]) + copy(10, model_owner(0)) + copy(5, model_owner(1)) +
                               copy(20, model_owner(2)) + copy(5, model_owner(3)) + copy(30, model_owner(0, 1)),
        "break-during-save": bytes([4, 1, 0, 100]) + copy(10, model_owner(1)) + breaks(5, 40) +
                             copy(200, model_owner(2)),
        "break-after-put-back": bytes([4, 1, 0, 5]) + copy(10, model_owner(1)) + breaks(20, 30) +
                                copy(250, model_owner(1, 2)),
        "older-put-back": bytes([4, 1, 128, 10]) + copy(10, model_owner(0)) + copy(50, model_owner(1)) +
                          exits(20) + copy(250, model_owner(2)),
        "owner-exits-during-save": bytes([4, 2, 0, 150]) + copy(10, model_owner(2)) + exits(5) +
                                   copy(200, model_owner(3)),
        "save-fails-then-copied-again": bytes([0, 0, 0, 10]) + copy(10, model_owner(0, fails=True)) + exits(50) +
                                        again(10, model_owner(0, 2)) + copy(100, model_owner(1, fails=True)) +
                                        again(150, model_owner(1)),
        "save-fails-manager-puts-it-back": bytes([4, 5, 4, 10]) + copy(10, model_owner(2, fails=True)) +
                                           exits(100) + again(20, model_owner(2, 1)),
        "owner-exits-mid-read": bytes([4, 30, 4, 0]) + copy(10, model_owner(0, image=SLOW, slow=4)) + exits(20) +
                                copy(250, model_owner(0, 2)),
    }
    for name, script in scripts.items():
        (out / (name + ".model")).write_bytes(script)


def main(argv):
    if len(argv) >= 2 and argv[0] == "dib":
        packed_dibs([pathlib.Path(p) for p in argv[1:-1]], pathlib.Path(argv[-1]))
    elif len(argv) == 2 and argv[0] == "images":
        images(pathlib.Path(argv[1]))
    elif len(argv) == 2 and argv[0] == "incr":
        incr_scripts(pathlib.Path(argv[1]))
    elif len(argv) == 2 and argv[0] == "model":
        model_scripts(pathlib.Path(argv[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
