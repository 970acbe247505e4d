"""BMP files of every kind the Wine watch tests put through the clipboard, made here: in a clone
with no BMP suite beside it they stand in for the suite's files of the same names, laid out as the
suite is (g/ for the files, reference/ for a rendering where Pillow cannot read one)."""

import pathlib
import struct

from PIL import Image

WIDTH, HEIGHT = 31, 17


def _picture(colours):
    """A picture of WIDTH x HEIGHT in a palette of colours entries, with runs of one colour (for the
    RLE files) and no two neighbouring rows alike; (palette of (r, g, b), rows of indices, top
    first)."""
    palette = [((i * 97 + 13) % 256, (i * 57 + 101) % 256, (i * 31 + 200) % 256) for i in range(colours)]
    rows = [[((x // (1 + y % 4)) * 5 + y * 3) % colours for x in range(WIDTH)] for y in range(HEIGHT)]
    return palette, rows


def _rgb_rows(levels):
    """Rows of WIDTH x HEIGHT pixels whose red, green and blue take levels[0], levels[1] and
    levels[2] values, top first: smooth gradients (a JPEG of them stays close), but no two
    neighbouring pixels alike."""
    red, green, blue = levels
    return [[(x * red // WIDTH, y * green // HEIGHT, (x + y) * blue // (WIDTH + HEIGHT)) for x in range(WIDTH)]
            for y in range(HEIGHT)]


def _pad(row):
    return row + bytes(-len(row) % 4)


def _info_header(size, height, bits, compression, image_bytes, colours):
    return struct.pack("<IiiHHIIiiII", size, WIDTH, height, 1, bits, compression, image_bytes, 2835, 2835,
                       colours, 0)


def _file(header, table, pixels):
    offset = 14 + len(header) + len(table)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + table + pixels


def _quad_table(palette):
    return b"".join(bytes((b, g, r, 0)) for r, g, b in palette)


def _packed_rows(rows, bits, top_down=False):
    """Palette indices packed bits to a pixel, each row padded; bottom-up unless top_down."""
    data = b""
    for row in (rows if top_down else reversed(rows)):
        packed = bytearray()
        per_byte = 8 // bits
        for start in range(0, len(row), per_byte):
            value = 0
            for i, index in enumerate(row[start:start + per_byte]):
                value |= index << (8 - bits * (i + 1))
            packed.append(value)
        data += _pad(bytes(packed))
    return data


def _rle(rows, bits):
    """Encoded runs of one index, at most 255 pixels each, bottom-up; RLE4 packs the index twice."""
    data = bytearray()
    for row in reversed(rows):
        x = 0
        while x < len(row):
            run = 1
            while x + run < len(row) and row[x + run] == row[x] and run < 255:
                run += 1
            data += bytes((run, row[x] | (row[x] << 4) if bits == 4 else row[x]))
            x += run
        data += b"\0\0"  # end of line
    return bytes(data + b"\0\1")  # end of bitmap


def _palette_file(colours, bits, compression=0, top_down=False, header_size=40):
    palette, rows = _picture(colours)
    if compression:
        pixels = _rle(rows, bits)
    else:
        pixels = _packed_rows(rows, bits, top_down)
    height = -HEIGHT if top_down else HEIGHT
    if header_size == 12:
        header = struct.pack("<IHHHH", 12, WIDTH, height, 1, bits)
        table = b"".join(bytes((b, g, r)) for r, g, b in palette)
    elif header_size == 124:
        fixed = _info_header(124, height, bits, compression, len(pixels), colours)
        # No masks (not bit fields), the sRGB colour space, no end points, gammas, intent or profile.
        header = fixed + bytes(16) + b"BGRs" + bytes(36 + 12) + struct.pack("<4I", 4, 0, 0, 0)
        table = _quad_table(palette)
    else:
        header = _info_header(40, height, bits, compression, len(pixels) if compression else 0, colours)
        table = _quad_table(palette)
    return _file(header, table, pixels), palette, rows


def _direct_file(bits, masks=None):
    """16-bit rows (5-5-5, or 5-6-5 with those masks), or 24- or 32-bit ones; bit fields with masks."""
    data = b""
    if bits == 16:
        green_bits = 6 if masks and masks[1] == 0x07E0 else 5
        for row in reversed(_rgb_rows((32, 1 << green_bits, 32))):
            data += _pad(b"".join(struct.pack("<H", (r << (5 + green_bits)) | (g << 5) | b) for r, g, b in row))
    else:
        for row in reversed(_rgb_rows((256, 256, 256))):
            data += _pad(b"".join(bytes((b, g, r)) + (b"\0" if bits == 32 else b"") for r, g, b in row))
    header = _info_header(40, HEIGHT, bits, 3 if masks else 0, len(data), 0)
    return _file(header, struct.pack("<3I", *masks) if masks else b"", data)


def _image_of(rows, palette):
    picture = Image.new("RGB", (WIDTH, HEIGHT))
    picture.putdata([palette[i] for row in rows for i in row])
    return picture


def write_suite(folder):
    """Writes the files into folder/g (and folder/reference); returns folder/g."""
    folder = pathlib.Path(folder)
    (folder / "g").mkdir(parents=True, exist_ok=True)
    (folder / "reference").mkdir(exist_ok=True)
    files = {
        "pal1.bmp": _palette_file(2, 1),
        "pal4.bmp": _palette_file(16, 4),
        "pal4rle.bmp": _palette_file(16, 4, compression=2),
        "pal8.bmp": _palette_file(256, 8),
        "pal8rle.bmp": _palette_file(256, 8, compression=1),
        "pal8topdown.bmp": _palette_file(256, 8, top_down=True),
        "pal8v5.bmp": _palette_file(256, 8, header_size=124),
        "pal8os2.bmp": _palette_file(256, 8, header_size=12),
    }
    for name, (data, palette, rows) in files.items():
        (folder / "g" / name).write_bytes(data)
    # Pillow misreads RLE4: the test reads the picture from its rendering.
    _, palette, rows = files["pal4rle.bmp"]
    _image_of(rows, palette).save(folder / "reference" / "pal4.png")
    direct = {
        "rgb24.bmp": _direct_file(24),
        "rgb32.bmp": _direct_file(32),
        "rgb32bfdef.bmp": _direct_file(32, (0x00FF0000, 0x0000FF00, 0x000000FF)),
        "rgb16.bmp": _direct_file(16),
        "rgb16-565.bmp": _direct_file(16, (0xF800, 0x07E0, 0x001F)),
    }
    for name, data in direct.items():
        (folder / "g" / name).write_bytes(data)
    return folder / "g"
