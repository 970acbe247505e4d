#!/usr/bin/python3
"""End-to-end tests of dibsnap.exe, as the Windows zip ships it, under Wine: a real X server (Xvfb), Wine's X11 clipboard bridge fed
by xclip, a console window (wineconsole) that takes keys sent with xdotool, and the written files
decoded with Pillow. The Linux program is run on the same pictures for comparison."""

import argparse
import contextlib
import io
import os
import re
import pathlib
import random
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time
import traceback
import xml.etree.ElementTree as ElementTree
import zipfile

from PIL import Image, ImageChops, ImageStat

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "wine"))
import harness  # noqa: E402 - the end-to-end tests' X server and pseudo-terminal fixtures
import bmp_files  # noqa: E402 - BMPs made here where the suite is not beside the checkout

# The shared test data lives beside the checkout unless DIBSNAP_SHARED_DIR names it; without it the
# files of the same names are made in the work folder (tests/wine/bmp_files.py).
SHARED = pathlib.Path(os.environ.get("DIBSNAP_SHARED_DIR") or ROOT.parent / "shared")
BMPSUITE = SHARED / "testdata" / "bmpsuite" / "g"
# The BMP files put through the X clipboard, each captured on both platforms.
SOURCES = ["rgb24.bmp", "pal8.bmp", "pal1.bmp", "pal4.bmp", "pal4rle.bmp", "pal8rle.bmp", "pal8topdown.bmp",
           "pal8v5.bmp", "pal8os2.bmp", "rgb32bfdef.bmp", "rgb16.bmp", "rgb16-565.bmp"]
# Where Pillow misreads a file, the picture comes from the suite's own reference.
REFERENCES = {"pal4rle.bmp": "pal4.png"}
# Longer than the Linux program's window for a picture put back after its emptying (0.4 s).
PUT_BACK_WINDOW_S = 0.6
# Largest difference allowed per channel: 5- and 6-bit channels widen to 8 bits by bit replication
# in Wine (as in Windows) and by rounding in the Linux reader and Pillow, at most one level apart.
TOLERANCE = {"rgb16.bmp": 1, "rgb16-565.bmp": 1}

USAGE = (
    "Usage: dibsnap <base name> [-q<jpeg quality>] [-n<start at>]\r\n"
    "dibsnap image --- In PNG format start at \"image0001.png\"\r\n"
    "dibsnap image -q50 -n100 --- In JPEG format in quality = 50 start at \"image0100.jpg\"\r\n"
)
ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "gdiplus.dll", "msvcrt.dll"}
# What the Windows zip holds, at its top level.
ZIP_FILES = {"dibsnap.exe", "README.txt"}
LICENCE = "MIT licence. Copyright (c) 2026 the dibsnap developers"
# The project's one version, which the zip's name and the exe's version resource carry.
VERSION = re.search(r"project\(dibsnap\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
RT_VERSION, RT_MANIFEST = 16, 24
MANIFEST_NAMESPACES = {"asm1": "urn:schemas-microsoft-com:asm.v1", "asm3": "urn:schemas-microsoft-com:asm.v3",
                       "compat": "urn:schemas-microsoft-com:compatibility.v1",
                       "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
# The supportedOS ids of Windows 7, 8, 8.1 and 10/11.
SUPPORTED_OS = {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, seconds, what):
    """Polls predicate until it returns a true value, failing after the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


def ended(process, seconds):
    try:
        process.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def stop(process):
    """Ends a process of ours: politely, then for sure."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    if not ended(process, 3):
        process.kill()
        process.wait(timeout=5)


# ---------------------------------------------------------------------------------------------
# The world the tests run in: one X server, one fresh Wine prefix, every child process tracked.


class World:
    def __init__(self, args):
        self.zip = pathlib.Path(args.zip).resolve()
        self.exe = None  # dibsnap.exe as extracted from the zip
        self.helper = pathlib.Path(args.helper).resolve()
        self.linux = pathlib.Path(args.linux).resolve()
        self.work = pathlib.Path(args.work).resolve()
        self.processes = []
        self.servers = []
        self.log = None
        self.env = None
        self.windows_captures = {}  # source name -> path of its PNG written by dibsnap.exe

    def spawn(self, command, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", self.log)
        kwargs.setdefault("stderr", self.log)
        kwargs.setdefault("env", self.env)
        process = subprocess.Popen([str(c) for c in command], **kwargs)
        self.processes.append(process)
        return process

    def start_x(self, env):
        """Starts an X server on a free display; returns its DISPLAY value."""
        read_end, write_end = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
            pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env)
        self.servers.append(server)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                raise Failure("Xvfb did not start")
            number += chunk
        os.close(read_end)
        return ":" + number.decode().strip()

    def setup(self):
        if (self.work / "prefix").exists():
            # A server left by an earlier run on this prefix would outlive its deleted directory.
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(self.work / "prefix")),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        self.log = open(self.work / "wine.log", "wb")
        if not self.zip.is_file():
            raise Failure(f"no zip at {self.zip}")
        with zipfile.ZipFile(self.zip) as archive:
            archive.extractall(self.work / "zip")
        self.exe = self.work / "zip" / "dibsnap.exe"
        if not self.exe.is_file():
            raise Failure(f"{self.zip.name} holds no dibsnap.exe at its top level")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "LC_", "DISPLAY"))}
        env.update({
            "HOME": env.get("HOME") or str(self.work),
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "WINEPREFIX": str(self.work / "prefix"),
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEDEBUG": "-all",
        })
        env.pop("XAUTHORITY", None)
        env["DISPLAY"] = self.start_x(env)
        self.env = env
        boot = self.spawn(["wineboot", "-i"])
        if not ended(boot, 240):
            raise Failure("wineboot did not finish within 240 s")
        self.start_wineserver()

    def start_wineserver(self):
        """Keeps one server for every test, so no program waits for a new one to start."""
        # NOTE: the command returns once the server listens, so a stop that follows cannot miss
        # it; and should one miss it, the server still ends 30 s after its last program.
        if not ended(self.spawn(["wineserver", "-p30"]), 30):
            raise Failure("wineserver did not start within 30 s")

    def end_programs(self):
        """Ends every Windows program and every process of ours but the X servers."""
        if self.env is not None:
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=self.log, stderr=self.log,
                           timeout=30, check=False)
        for process in reversed(self.processes):
            try:
                stop(process)
            except Exception:  # noqa: BLE001 - cleaning up must go on
                pass
        self.processes = []

    def recover(self):
        """After a failed test: no program of it may go on watching the clipboard of the next."""
        self.end_programs()
        self.start_wineserver()

    def teardown(self):
        self.end_programs()
        for server in self.servers:
            stop(server)

    def wine(self, *command, **kwargs):
        return self.spawn(["wine", *command], **kwargs)

    def helper_run(self, *arguments, seconds=30):
        """Runs the test helper to its end; its exit status."""
        process = self.wine(self.helper, *arguments)
        if not ended(process, seconds):
            stop(process)
            raise Failure(f"wine_helper {arguments[0]} did not end")
        return process.returncode


# ---------------------------------------------------------------------------------------------
# Hand-made CF_DIB blocks.


def header40(width, height, bits, compression=0, colors_used=0):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, 0, 2835, 2835,
                       colors_used, 0)


def header124(width, height, bits, compression, masks):
    fixed = struct.pack("<IiiHHIIiiII", 124, width, height, 1, bits, compression, 0, 2835, 2835, 0, 0)
    tail = struct.pack("<4I", *masks) + b"sRGB"[::-1] + bytes(36) + bytes(12) + struct.pack("<4I", 4, 0, 0, 0)
    block = fixed + tail
    assert len(block) == 124
    return block


def pattern(width, height):
    """A picture with no two neighbouring pixels alike, so a shift of the pixel start shows."""
    picture = Image.new("RGB", (width, height))
    picture.putdata([((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * y * 7 + 90) % 256)
                     for y in range(height) for x in range(width)])
    return picture


def rows32(picture):
    """The picture as bottom-up 32-bit rows (B, G, R, unused)."""
    width, height = picture.size
    data = bytearray()
    for y in reversed(range(height)):
        for x in range(width):
            r, g, b = picture.getpixel((x, y))
            data += bytes((b, g, r, 0))
    return bytes(data)


def header12(width, height, bits):
    return struct.pack("<IHHHH", 12, width, height, 1, bits)


def rows24(picture):
    """The picture as bottom-up 24-bit rows (B, G, R), each padded to four bytes."""
    width, height = picture.size
    data = bytearray()
    for y in reversed(range(height)):
        for x in range(width):
            r, g, b = picture.getpixel((x, y))
            data += bytes((b, g, r))
        data += bytes(-len(data) % 4)
    return bytes(data)


def core_palette_block(picture):
    """The picture under a core header as 8-bit indices into a table of RGB triples, one entry per
    pixel, so that a table read with the wrong entry size or start shows in every pixel."""
    width, height = picture.size
    triples = bytearray()
    rows = bytearray()
    for y in reversed(range(height)):
        for x in range(width):
            r, g, b = picture.getpixel((x, y))
            rows.append(len(triples) // 3)
            triples += bytes((b, g, r))
        rows += bytes(-len(rows) % 4)
    return header12(width, height, 8) + bytes(triples) + bytes(3 * 256 - len(triples)) + bytes(rows)


MASKS = (0x00FF0000, 0x0000FF00, 0x000000FF, 0)
GOOD_BLOCK = pattern(9, 5)
# (name, block bytes, picture the saved file must show, or None where the line must end in Failed)
HAND_MADE = [
    ("124-byte header with its masks inside", header124(9, 5, 32, 3, MASKS) + rows32(GOOD_BLOCK), GOOD_BLOCK),
    ("40-byte header followed by three masks", header40(9, 5, 32, 3) + struct.pack("<3I", *MASKS[:3])
     + rows32(GOOD_BLOCK), GOOD_BLOCK),
    ("12-byte core header, 24-bit rows", header12(9, 5, 24) + rows24(GOOD_BLOCK), GOOD_BLOCK),
    ("12-byte core header, colour table of RGB triples", core_palette_block(GOOD_BLOCK), GOOD_BLOCK),
    ("block cut inside its header", header124(9, 5, 32, 3, MASKS)[:60], None),
    ("pixel rows short of the header's size", header40(64, 64, 32) + bytes(64 * 4 * 32), None),
    ("colour table past the block's end", header40(8, 8, 8, colors_used=256) + bytes(64 + 40), None),
    ("dimensions beyond the accepted size", header40(100000, 100000, 32) + bytes(4096), None),
]


# ---------------------------------------------------------------------------------------------
# One watch of dibsnap.exe in a console window.


class Watch:
    """dibsnap.exe run by the helper in a wineconsole window, in its own directory."""

    def __init__(self, world, name, arguments, stdout_file=True, stdin_file=False):
        self.world = world
        self.dir = world.work / name
        self.dir.mkdir(exist_ok=True)
        self.status = self.dir / "status.txt"
        self.screen = self.dir / "screen.txt"
        self.out = self.dir / "out.txt" if stdout_file else None
        stdin = "-"
        if stdin_file:
            (self.dir / "keys.txt").write_bytes(b"xyz\r\n")
            stdin = "keys.txt"
        self.process = world.spawn(
            ["wineconsole", world.helper, "run", "status.txt", "screen.txt", stdin,
             "out.txt" if stdout_file else "-", world.exe, *arguments], cwd=self.dir)

    def text(self):
        return self.out.read_bytes().decode("utf-8") if self.out and self.out.exists() else ""

    def wait_lines(self, count, seconds=30):
        wait_until(lambda: self.text().count("\n") >= count, seconds, f"progress line {count}")

    def window(self):
        found = subprocess.run(["xdotool", "search", "--name", "wine_helper"], env=self.world.env,
                               capture_output=True, text=True, timeout=10)
        ids = found.stdout.split()
        return ids[-1] if ids else None

    def press_key(self, seconds=60):
        """Sends a key to the console window until the watch ends; the program's exit status."""
        deadline = time.monotonic() + seconds
        attempt = 0
        while not self.ended():
            check(time.monotonic() < deadline, "the key press did not end the watch")
            window = self.window()
            if window is not None:
                if attempt > 0:
                    # NOTE: with no window manager the console window may not hold the input
                    # focus; give it the focus, then send the key again.
                    subprocess.run(["xdotool", "windowfocus", window], env=self.world.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
                subprocess.run(["xdotool", "key", "--window", window, "x"], env=self.world.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
                attempt += 1
            end = time.monotonic() + 3
            while not self.ended() and time.monotonic() < end:
                time.sleep(0.05)
        ended(self.process, 20)
        return self.status.read_text().strip()

    def ended(self):
        """True once the helper has written the program's exit status."""
        return self.status.exists() and self.status.read_text().endswith("\n")

    def files(self):
        names = set()
        for path in self.dir.rglob("*"):
            if path.is_file():
                names.add(path.relative_to(self.dir).as_posix())
        return names - {"status.txt", "screen.txt", "out.txt", "keys.txt"}


def start_watch(world, name, arguments, **options):
    """Starts a watch with an image already on the clipboard, and returns once the watch has
    discarded it: from then on every image placed is taken."""
    before = offer_bmp(world, BMPSUITE / "rgb32.bmp")
    check(world.helper_run("wait", "dib", "20") == 0, "the bridge did not offer the X image as CF_DIB")
    watch = Watch(world, name, arguments, **options)
    check(world.helper_run("wait", "empty", "60") == 0, "the image on the clipboard at start was not discarded")
    stop(before)
    check(not watch.files() and not watch.text(), "the image on the clipboard at start was written")
    return watch


def offer_bmp(world, path):
    """Offers a BMP file on the X clipboard as image/bmp, as an X program would; the xclip process."""
    return world.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/bmp", "-i", path])


def same_pixels(expected, path, tolerance=0):
    with Image.open(path) as written:
        check(written.size == expected.size, f"{path.name}: size {written.size}, expected {expected.size}")
        difference = ImageChops.difference(expected.convert("RGB"), written.convert("RGB"))
        largest = max(high for _, high in difference.getextrema())
        check(largest <= tolerance, f"{path.name}: pixels differ from the source by up to {largest}")


def source(name):
    """The picture a BMP file of the suite shows."""
    path = BMPSUITE.parent / "reference" / REFERENCES[name] if name in REFERENCES else BMPSUITE / name
    with Image.open(path) as picture:
        return picture.convert("RGB")


# ---------------------------------------------------------------------------------------------
# Resources of a PE file.


def pe_resources(path):
    """Every resource of a PE file: {(type id, name id): data} for the first language of each."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", f"{path.name} is not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    root_rva, root_size = struct.unpack_from("<II", data, directories + 2 * 8)  # the resource table
    check(root_size > 0, f"{path.name} has no resources")
    table = optional + optional_size

    def file_offset(rva):
        for index in range(sections):
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * index + 8)
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise Failure(f"{path.name}: RVA {rva:#x} lies in no section")

    root = file_offset(root_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, root + directory + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", data, root + directory + 16 + 8 * index)
            yield (None if name & 0x80000000 else name), target

    found = {}
    for type_id, names in entries(0):
        for name_id, languages in entries(names & 0x7FFFFFFF):
            _, leaf = next(entries(languages & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", data, root + leaf)
            start = file_offset(rva)
            found[(type_id, name_id)] = data[start:start + size]
    return found


def version_strings(block):
    """A VS_VERSIONINFO resource: its fixed file version (four numbers), the strings of its
    string tables ({table key: {name: value}}) and its translations ([(language, code page)])."""

    def parse(offset):
        length, value_length, kind = struct.unpack_from("<HHH", block, offset)
        check(6 < length <= len(block) - offset, f"version resource block of {length} bytes at {offset}")
        key_end = offset + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[offset + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[value_start:value_start + value_size]
        children = []
        child = (value_start + value_size + 3) & ~3
        while child < offset + length:
            children.append(parse(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = parse(0)
    check(key == "VS_VERSION_INFO", f"version resource key {key!r}")
    signature, _, ms, ls = struct.unpack_from("<IIII", fixed)
    check(signature == 0xFEEF04BD, "the version resource has no fixed file information")
    strings, translations = {}, []
    for name, _, tables, _ in children:
        if name == "StringFileInfo":
            for table, _, values, _ in tables:
                strings[table] = {n: v.decode("utf-16-le").rstrip("\0") for n, v, _, _ in values}
        elif name == "VarFileInfo":
            for _, value, _, _ in tables:
                translations += [struct.unpack_from("<HH", value, i) for i in range(0, len(value), 4)]
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), strings, translations


# ---------------------------------------------------------------------------------------------
# The tests.


def test_zip_holds_exe_and_readme(world):
    check(VERSION, "CMakeLists.txt names no project(dibsnap VERSION ...)")
    check(world.zip.name == f"dibsnap-{VERSION[1]}-win64.zip", f"zip name {world.zip.name}")
    with zipfile.ZipFile(world.zip) as archive:
        names = set(archive.namelist())
        check(names == ZIP_FILES, f"the zip holds {sorted(names)}, expected {sorted(ZIP_FILES)}")
        readme = archive.read("README.txt").decode("utf-8")
    check(readme.endswith("\r\n") and readme.count("\n") == readme.count("\r\n") == readme.count("\r"),
          "README.txt does not have CR LF line ends throughout")
    check(USAGE in readme, "README.txt does not show the usage text the program prints")
    check(LICENCE in readme, f"README.txt lacks the licence line {LICENCE!r}")


def test_version_resource_and_manifest(world):
    check(VERSION, "CMakeLists.txt names no project(dibsnap VERSION ...)")
    version = VERSION[1]
    resources = pe_resources(world.exe)
    types = sorted({type_id for type_id, _ in resources})
    check(types == [RT_VERSION, RT_MANIFEST], f"resource types {types}")
    check([name for kind, name in resources if kind == RT_MANIFEST] == [1], "the manifest is not resource 1")

    fixed, strings, translations = version_strings(resources[(RT_VERSION, 1)])
    parts = [int(part) for part in version.split(".")]
    check(list(fixed) == parts + [0] * (4 - len(parts)), f"fixed file version {fixed}, project {version}")
    check(len(strings) == 1, f"string tables {sorted(strings)}")
    (table, values), = strings.items()
    # NOTE: Windows finds the string table through the translation; a mismatch shows no strings.
    check(translations == [(int(table[:4], 16), int(table[4:], 16))],
          f"translations {translations} for string table {table}")
    for name in ("FileVersion", "ProductVersion"):
        check(values.get(name) == version, f"{name} {values.get(name)!r}, project {version}")
    for name in ("FileDescription", "ProductName", "LegalCopyright", "OriginalFilename"):
        check(values.get(name), f"the version resource has no {name}")
    check(values["OriginalFilename"] == "dibsnap.exe", f"OriginalFilename {values['OriginalFilename']!r}")

    manifest = ElementTree.fromstring(resources[(RT_MANIFEST, 1)])
    ns = MANIFEST_NAMESPACES
    check(manifest.tag == f"{{{ns['asm1']}}}assembly", f"manifest root {manifest.tag}")
    levels = manifest.findall("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/"
                              "asm3:requestedExecutionLevel", ns)
    check([level.get("level") for level in levels] == ["asInvoker"], "the manifest does not ask for asInvoker")
    long_paths = manifest.findall("asm3:application/asm3:windowsSettings/ws2016:longPathAware", ns)
    check([setting.text for setting in long_paths] == ["true"], "the manifest is not longPathAware")
    systems = {entry.get("Id") for entry in
               manifest.findall("compat:compatibility/compat:application/compat:supportedOS", ns)}
    check(systems == SUPPORTED_OS, f"supportedOS {sorted(systems)}")


def test_imports_only_system_dlls(world):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", world.exe], capture_output=True, text=True,
                          timeout=60, check=True).stdout
    imports = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
    check(imports == ALLOWED_IMPORTS, f"dibsnap.exe imports {sorted(imports)}")


def test_usage_help_and_version(world):
    """Without a base name the usage text and status 1; --help the same text and --version the
    project's version, both with status 0."""
    check(VERSION, "CMakeLists.txt names no project(dibsnap VERSION ...)")
    cases = [([], 1, USAGE), (["-q50", "-n3"], 1, USAGE), (["--help"], 0, USAGE),
             (["cap", "--version"], 0, f"dibsnap {VERSION[1]}\r\n")]
    for arguments, status, expected in cases:
        out_path = world.work / "usage.txt"
        with open(out_path, "wb") as out:
            process = world.wine(world.exe, *arguments, stdout=out)
            check(ended(process, 60), f"dibsnap.exe {arguments} did not end")
        check(process.returncode == status, f"{arguments}: status {process.returncode}, expected {status}")
        text = out_path.read_bytes().decode("utf-8")
        check(text == expected, f"{arguments}: output {text!r}")


def test_help_to_a_full_output_ends_with_one(world):
    """--help and --version whose text standard output refuses (a full disk) end with status 1 and
    say why on standard error."""
    for option in ("--help", "--version"):
        err_path = world.work / "full-output.txt"
        with open("/dev/full", "wb") as full, open(err_path, "wb") as err:
            process = world.wine(world.exe, option, stdout=full, stderr=err)
            check(ended(process, 60), f"dibsnap.exe {option} did not end")
        check(process.returncode == 1, f"{option} to /dev/full: status {process.returncode}, expected 1")
        message = err_path.read_bytes().decode("utf-8")
        check(re.fullmatch(r"dibsnap: standard output: [^\r\n]+\r\n", message), f"{option}: standard error {message!r}")


def test_watch_redirected(world):
    """A watch with stdout and stdin redirected to files: the clearing, BMPs through the bridge,
    hand-made blocks, the exact progress lines, and the key that ends it."""
    watch = start_watch(world, "redirected", ["cap"], stdin_file=True)

    steps = [("xclip", SOURCES[0], source(SOURCES[0]))]
    steps += [("block", name, (block, picture)) for name, block, picture in HAND_MADE]
    steps += [("xclip", name, source(name)) for name in SOURCES[1:]]
    # A file under the last capture's name already exists: the capture replaces it.
    last = f"cap{len(steps):04d}.png"
    (watch.dir / last).write_bytes(b"not an image")

    expected_lines = []
    expected_files = {}
    tolerances = {}
    for number, (kind, name, what) in enumerate(steps, start=1):
        file_name = f"cap{number:04d}.png"
        if kind == "xclip":
            offer = offer_bmp(world, BMPSUITE / name)
            watch.wait_lines(number)
            ended(offer, 5)
            stop(offer)
            expected_files[file_name] = what
            tolerances[file_name] = TOLERANCE.get(name, 0)
            world.windows_captures[name] = watch.dir / file_name
            ok = True
        else:
            block, picture = what
            block_path = world.work / "block.bin"
            block_path.write_bytes(block)
            taken = world.helper_run("put", block_path, "30", seconds=40)
            check(taken == 0, f"{name}: the block was not taken from the clipboard")
            watch.wait_lines(number)
            ok = picture is not None
            if ok:
                expected_files[file_name] = picture
        expected_lines.append(f"Writing image to \"{file_name}\"...{'Ok' if ok else 'Failed'}.\r\n")
        lines = watch.text().splitlines(keepends=True)
        check(lines[number - 1] == expected_lines[-1], f"{name}: line {lines[number - 1]!r}")

    status = watch.press_key()
    check(status == "0", f"exit status {status}, expected 0")
    check(watch.text() == "".join(expected_lines), f"progress lines {watch.text()!r}")
    check(watch.files() == set(expected_files),
          f"files {sorted(watch.files())}, expected {sorted(expected_files)}")
    for file_name, picture in expected_files.items():
        with Image.open(watch.dir / file_name) as written:
            check(written.format == "PNG", f"{file_name} is {written.format}")
        same_pixels(picture, watch.dir / file_name, tolerances.get(file_name, 0))


def test_watch_console_unicode_jpeg(world):
    """Progress on the console itself, a base name beyond ASCII, JPEG with a quality, a first number."""
    base = "Ωcap✓𝄞"
    watch = start_watch(world, "console", [base, "-q80", "-n41"], stdout_file=False)
    offer = offer_bmp(world, BMPSUITE / SOURCES[0])
    file_name = f"{base}0041.jpg"
    wait_until(lambda: (watch.dir / file_name).exists(), 30, file_name)
    ended(offer, 5)
    stop(offer)
    status = watch.press_key()
    check(status == "0", f"exit status {status}, expected 0")
    screen = watch.screen.read_bytes().decode("utf-8")
    check(f"Writing image to \"{file_name}\"...Ok.\n" in screen, f"console text {screen!r}")
    check(watch.files() == {file_name}, f"files {sorted(watch.files())}")
    expected = source(SOURCES[0])
    with Image.open(watch.dir / file_name) as written:
        check(written.format == "JPEG", f"{file_name} is {written.format}")
        check(written.size == expected.size, f"{file_name}: size {written.size}")
        error = ImageStat.Stat(ImageChops.difference(expected, written.convert("RGB"))).mean
        check(max(error) < 8, f"{file_name}: mean error {error} against the source")


def test_watch_long_name(world):
    """A name longer than the classic path limit, in subdirectories, is neither cut nor refused."""
    parts = ["deep", "d" * 120]
    (world.work / "long" / parts[0] / parts[1]).mkdir(parents=True)
    base = "\\".join(parts + ["n" * 200])
    watch = start_watch(world, "long", [base, "-n7"])
    offer = offer_bmp(world, BMPSUITE / SOURCES[0])
    watch.wait_lines(1)
    ended(offer, 5)
    stop(offer)
    status = watch.press_key()
    check(status == "0", f"exit status {status}, expected 0")
    name = f"{base}0007.png"
    check(len(str(watch.dir / name)) > 260, "the test name is not long enough")
    check(watch.text() == f"Writing image to \"{name}\"...Ok.\r\n", f"progress line {watch.text()!r}")
    posix = "/".join(parts + ["n" * 200 + "0007.png"])
    check(watch.files() == {posix}, f"files {sorted(watch.files())}")
    same_pixels(source(SOURCES[0]), watch.dir / posix)


class Mount:
    """A tmpfs mounted at path (root only), unmounted by close."""

    def __init__(self, world, path, options):
        self.path = path
        path.mkdir(parents=True)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)], capture_output=True,
                                timeout=10, check=False)
        check(result.returncode == 0, f"cannot mount a tmpfs: {result.stderr.decode(errors='replace').strip()}")

    def close(self):
        subprocess.run(["umount", "-l", str(self.path)], timeout=10, check=False)


def test_unwritable_folder_is_refused_at_start(world):
    """A folder that does not exist, a path through a regular file and (as root) a read-only mount:
    one line on standard error, status 1, and the image on the clipboard stays where it is."""
    directory = world.work / "refused"
    directory.mkdir()
    (directory / "a-file").write_bytes(b"not a folder")
    cases = [("no\\such\\cap", "no\\such\\"), ("a-file\\cap", "a-file\\")]
    mount = None
    if os.geteuid() == 0:
        mount = Mount(world, directory / "ro", "ro,size=64k")
        cases.append(("ro\\cap", "ro\\"))
    offer = offer_bmp(world, BMPSUITE / SOURCES[0])
    try:
        check(world.helper_run("wait", "dib", "20") == 0, "the bridge did not offer the X image as CF_DIB")
        for base, folder in cases:
            out, err = directory / "out.txt", directory / "err.txt"
            with open(out, "wb") as stdout, open(err, "wb") as stderr:
                process = world.wine(world.exe, base, stdout=stdout, stderr=stderr, cwd=directory)
                if not ended(process, 30):
                    stop(process)
                    raise Failure(f"{base}: dibsnap.exe did not end at its start")
            message = err.read_bytes().decode("utf-8")
            check(process.returncode == 1, f"{base}: status {process.returncode}, expected 1")
            check(out.read_bytes() == b"", f"{base}: standard output {out.read_bytes()!r}")
            check(re.fullmatch(f'dibsnap: cannot create files in "{re.escape(folder)}": [^\r\n]+\r\n', message),
                  f"{base}: standard error {message!r}")
            check(world.helper_run("wait", "dib", "2") == 0, f"{base}: the image on the clipboard was taken")
    finally:
        stop(offer)
        if mount is not None:
            mount.close()


def test_full_disk_keeps_the_picture(world):
    """A save that fails on a full disk ends its line in Failed, says why on standard error, and
    leaves the picture on the clipboard, where it is not tried again; copied again once there is
    room, it is written."""
    if os.geteuid() != 0:
        print("SKIP test_full_disk_keeps_the_picture: needs root to mount a small tmpfs", flush=True)
        return
    # The disk lies beside the watch's folder, whose files the watch checks.
    mount = Mount(world, world.work / "disk", "size=1m")
    try:
        filler = mount.path / "filler"
        filler.write_bytes(bytes(1024 * 1024 - 48 * 1024))
        noise = Image.frombytes("RGB", (256, 256), os.urandom(256 * 256 * 3))
        picture = world.work / "noise.bmp"
        noise.save(picture, "BMP")
        watch = start_watch(world, "full", ["..\\disk\\cap"])
        offer = offer_bmp(world, picture)
        watch.wait_lines(1)
        check(watch.text() == 'Writing image to "..\\disk\\cap0001.png"...Failed.\r\n', f"progress {watch.text()!r}")
        check(world.helper_run("wait", "dib", "2") == 0, "the picture was taken off the clipboard")
        time.sleep(3)  # ten passes go by
        check(watch.text().count("\n") == 1, f"tried again without a new copy: {watch.text()!r}")
        check(not [n for n in os.listdir(mount.path) if n != "filler"], "a file was left on the full disk")
        filler.unlink()
        stop(offer)
        again = offer_bmp(world, picture)
        watch.wait_lines(2)
        stop(again)
        check(watch.text().endswith('Writing image to "..\\disk\\cap0002.png"...Ok.\r\n'), f"progress {watch.text()!r}")
        same_pixels(noise, mount.path / "cap0002.png")
        status = watch.press_key()
        check(status == "0", f"exit status {status}, expected 0")
        screen = watch.screen.read_bytes().decode("utf-8")
        # The system's words for a full disk: Wine's, or those of Windows.
        check(re.search(r"dibsnap: \.\.\\disk\\cap0001\.png: (Disk full|There is not enough space on the disk)\.\n",
                        screen),
              f"no reason on the console: {screen!r}")
    finally:
        mount.close()


def test_same_pixels_as_linux_build(world):
    """The Linux program, on an X server of its own, captures the same BMPs with the same pixels."""
    check(set(world.windows_captures) == set(SOURCES), "the Windows captures are missing")
    directory = world.work / "linux"
    directory.mkdir()
    with harness.XServer() as server:
        env = server.env(LC_ALL="C.UTF-8")
        with harness.Dibsnap(["lin"], env, str(directory), binary=str(world.linux)) as program:
            harness.wait_for(program.in_watch_mode, 10, "the Linux program to start watching")
            # Several sources are one picture at other depths, and the Linux program does not take
            # the picture it took last again: a picture of its own goes between each two. A recent
            # picture back within 0.4 s of an emptying counts as put back, so each source comes later.
            for index, name in enumerate(SOURCES):
                if index > 0:
                    time.sleep(PUT_BACK_WINDOW_S)
                with harness.Offer.from_file(server, BMPSUITE / name, "image/bmp"):
                    program.read_until(harness.progress_line(f"lin{2 * index + 1:04d}.png"), timeout=30)
                spacer = io.BytesIO()
                harness.make_image("RGB", (8, 8), 1000 + index).save(spacer, "PNG")
                with harness.Offer(server, spacer.getvalue(), "image/png", wait=False):
                    program.read_until(harness.progress_line(f"lin{2 * index + 2:04d}.png"), timeout=30)
            program.press()
            status = harness.exited_with(program.wait_exit(timeout=10))
            check(status == 0, f"Linux program status {status}")
    for index, name in enumerate(SOURCES):
        number = 2 * index + 1
        with Image.open(world.windows_captures[name]) as windows_picture:
            same_pixels(windows_picture.convert("RGB"), directory / f"lin{number:04d}.png",
                        TOLERANCE.get(name, 0))


# ---------------------------------------------------------------------------------------------
# Every copy, the key and the interruptions: bursts of distinct pictures copied by a Windows
# program (wine_helper burst) and through Wine's X11 bridge, the key from a Unix terminal and from
# console input records, interruptions during a save, and the idle watch's wake-ups. None of it
# needs the BMP suite.

BURST_SIZE = (640, 480)
BURST_COUNT = 20
# The status Windows gives a console program ended by Ctrl+C, Ctrl+Break or its closed console.
STATUS_CONTROL_C_EXIT = 0xC000013A
# A picture whose PNG encoding takes Wine over a second: the save an interruption falls into.
SLOW_SIZE = (4000, 3000)


def burst_picture(number, size=BURST_SIZE):
    """The picture wine_helper burst copies under that number (its BurstPixel)."""
    width, height = size
    blue = Image.frombytes("L", (width, 1), bytes((x * 3 + number * 29) & 255 for x in range(width)))
    green = Image.frombytes("L", (1, height), bytes((y * 5 + number * 53) & 255 for y in range(height)))
    return Image.merge("RGB", (Image.new("L", size, number & 255), green.resize(size, Image.NEAREST),
                               blue.resize(size, Image.NEAREST)))


def place_start_block(world, name):
    """Puts a small block of ours on the clipboard, for the watch to clear as it starts; the
    helper process, which ends once the block is gone."""
    block = world.work / f"{name}-start.bin"
    block.write_bytes(header40(2, 2, 32) + bytes(16))
    put = world.wine(world.helper, "put", block, "60")
    check(world.helper_run("wait", "dib", "20") == 0, "the block for the start was not placed")
    return put


def start_cleared_watch(world, name, arguments, **options):
    """A watch in a console window that has cleared the clipboard: every copy from now on counts."""
    put = place_start_block(world, name)
    watch = Watch(world, name, arguments, **options)
    check(ended(put, 60) and put.returncode == 0, "the block on the clipboard at start was not cleared")
    check(not watch.files() and not watch.text(), "the block on the clipboard at start was written")
    return watch


@contextlib.contextmanager
def terminal_watch(world, name, arguments, env=None, **options):
    """dibsnap.exe run from a Unix terminal (wine in a pseudo-terminal), once it has cleared the
    clipboard: the harness's Dibsnap."""
    directory = world.work / name
    directory.mkdir()
    put = place_start_block(world, name)
    with harness.Dibsnap([world.exe, *arguments], env or world.env, str(directory), binary=shutil.which("wine"),
                         **options) as program:
        check(ended(put, 60) and put.returncode == 0, "the block on the clipboard at start was not cleared")
        yield program, directory


def written_after(watch, before, expected, quiet=3.0):
    """The progress lines after the first before, once expected are there or none came for quiet s."""
    seen, last = -1, time.monotonic()
    while True:
        count = watch.text().count("\n") - before
        if count >= expected:
            return count
        if count != seen:
            seen, last = count, time.monotonic()
        elif time.monotonic() - last > quiet:
            return count
        time.sleep(0.05)


def test_every_copy_of_a_burst(world):
    """20 distinct pictures copied 200, 100 and 50 ms apart by a Windows program: each becomes a
    file of its own, in order, pixel for pixel."""
    watch = start_cleared_watch(world, "burst", ["cap"])
    first = 1
    for apart in (200, 100, 50):
        status = world.helper_run("burst", BURST_COUNT, apart, *BURST_SIZE, first, seconds=60)
        check(status == 0, f"{apart} ms apart: the last copy was not taken (status {status})")
        written = written_after(watch, first - 1, BURST_COUNT)
        check(written == BURST_COUNT, f"{apart} ms apart: {written} of {BURST_COUNT} copies written")
        for number in range(first, first + BURST_COUNT):
            same_pixels(burst_picture(number), watch.dir / f"cap{number:04d}.png")
        first += BURST_COUNT
    status = watch.press_key()
    check(status == "0", f"exit status {status}, expected 0")


def test_every_copy_through_the_x_bridge(world):
    """20 distinct BMPs offered by xclip as image/bmp 100 ms apart reach dibsnap.exe through Wine's
    X11 clipboard bridge: each becomes a file of its own, in order, pixel for pixel."""
    sources = []
    for index in range(BURST_COUNT):
        path = world.work / f"xburst{index:02d}.bmp"
        burst_picture(100 + index).save(path, "BMP")
        sources.append(path)
    watch = start_cleared_watch(world, "xburst", ["cap"])
    offers = []
    try:
        begun = time.monotonic()
        for index, path in enumerate(sources):
            delay = begun + index * 0.1 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            offers.append(offer_bmp(world, path))
        written = written_after(watch, 0, BURST_COUNT)
    finally:
        for offer in offers:
            stop(offer)
    check(written == BURST_COUNT, f"{written} of {BURST_COUNT} copies written")
    for index in range(BURST_COUNT):
        same_pixels(burst_picture(100 + index), watch.dir / f"cap{index + 1:04d}.png")
    status = watch.press_key()
    check(status == "0", f"exit status {status}, expected 0")


def test_key_in_a_unix_terminal(world):
    """Run from a Unix terminal (wine dibsnap.exe in a pseudo-terminal), a key ends the watch with
    status 0."""
    with terminal_watch(world, "terminal-key", ["cap"]) as (program, _):
        program.settle(0.5)
        program.press(b"x")
        status = harness.exited_with(program.wait_exit(10))
    check(status == 0, f"exit status {status}, expected 0")


def test_only_a_key_going_down_ends_the_watch(world):
    """A key release, a lone Shift, mouse, focus, size and menu records leave the watch running
    (the first record after a start is often the release of the Enter that started it); a key
    going down, not yet released, ends it with status 0."""
    directory = world.work / "records"
    directory.mkdir()
    status_file = directory / "status.txt"
    world.spawn(["wineconsole", world.helper, "keys", "status.txt", world.exe, "cap"], cwd=directory)
    wait_until(lambda: status_file.exists() and status_file.read_text().endswith("\n"), 60, "the key test")
    running, status = status_file.read_text().split()
    check(running == "1", "a record other than a key going down ended the watch")
    check(status == "0", f"the key going down: exit status {status}, expected 0")


def test_without_a_console_runs_until_ended(world):
    """Started with no console at all, dibsnap.exe takes every copy of a burst 50 ms apart and runs
    until it is ended (here as taskkill without /F ends it: status STATUS_CONTROL_C_EXIT)."""
    directory = world.work / "detached"
    directory.mkdir()
    status_file = directory / "status.txt"
    put = place_start_block(world, "detached")
    world.wine(world.helper, "detached", "status.txt", world.exe, "cap", cwd=directory)
    check(ended(put, 60) and put.returncode == 0, "the block on the clipboard at start was not cleared")
    check(world.helper_run("burst", 5, 50, *BURST_SIZE, 1) == 0, "the last copy was not taken")
    time.sleep(1.0)
    check(not status_file.exists(), "dibsnap ended by itself")
    for number in range(1, 6):
        same_pixels(burst_picture(number), directory / f"cap{number:04d}.png")
    check(world.helper_run("end", "close") == 0, "dibsnap's hidden window was not found")
    wait_until(lambda: status_file.exists() and status_file.read_text().endswith("\n"), 30, "dibsnap to end")
    status = int(status_file.read_text())
    check(status == STATUS_CONTROL_C_EXIT, f"exit status {status:#x}, expected {STATUS_CONTROL_C_EXIT:#x}")


def slow_block():
    """A CF_DIB block of noise at SLOW_SIZE, and the picture it holds."""
    width, height = SLOW_SIZE
    stride = (width * 3 + 3) & ~3
    rows = os.urandom(stride * height)
    return header40(width, height, 24) + rows, Image.frombytes("RGB", SLOW_SIZE, rows, "raw", "BGR", stride, -1)


def temporary_files(directory):
    return [name for name in os.listdir(directory) if name.startswith(".~")]


def interrupt_in_terminal(world, name, block_path):
    """Ctrl+C typed in the Unix terminal while the save's temporary file is written: its exit code
    (the low byte of the Windows status, as wine passes it on) and the folder."""
    with terminal_watch(world, name, ["cap"]) as (program, directory):
        put = world.wine(world.helper, "put", block_path, "60")
        program.read_until(b'Writing image to "cap0001.png"...', 30)
        wait_until(lambda: temporary_files(directory), 10, "the temporary file of the save")
        program.press(b"\x03")
        status = harness.exited_with(program.wait_exit(10))
        tail = program.output.split(b'"cap0001.png"...', 1)[1]
        check(b"Ok." not in tail, "the save ended before Ctrl+C: make the picture larger")
        stop(put)
    return status, directory


def interrupt_by_window(world, name, block_path, how):
    """The session's end (or taskkill without /F) while the save's temporary file is written:
    the exit status and the folder."""
    watch = start_cleared_watch(world, name, ["cap"])
    put = world.wine(world.helper, "put", block_path, "60")
    wait_until(lambda: temporary_files(watch.dir), 30, "the temporary file of the save")
    check(world.helper_run("end", how) == 0, "dibsnap's hidden window was not found")
    wait_until(watch.ended, 30, "the watch to end")
    stop(put)
    return int(watch.status.read_text()), watch.dir


def test_interruptions_leave_no_temporary_file(world):
    """Ctrl+C, the session's end and taskkill without /F during a save: the process ends with
    STATUS_CONTROL_C_EXIT and leaves no temporary file; Ctrl+C leaves no capture and the picture
    on the clipboard, the others let the save finish first."""
    block, picture = slow_block()
    block_path = world.work / "slow.bin"
    block_path.write_bytes(block)
    cases = [("Ctrl+C", lambda: interrupt_in_terminal(world, "ctrl-c", block_path), STATUS_CONTROL_C_EXIT & 0xFF),
             ("the session's end", lambda: interrupt_by_window(world, "session-end", block_path, "session"),
              STATUS_CONTROL_C_EXIT),
             ("taskkill", lambda: interrupt_by_window(world, "taskkill", block_path, "close"), STATUS_CONTROL_C_EXIT)]
    for what, interrupt, expected in cases:
        status, directory = interrupt()
        check(status == expected, f"{what}: exit status {status:#x}, expected {expected:#x}")
        check(not temporary_files(directory), f"{what}: temporary files left: {temporary_files(directory)}")
        captures = sorted(name for name in os.listdir(directory) if name.startswith("cap"))
        if what == "Ctrl+C":
            check(not captures, f"Ctrl+C: captures written: {captures}")
            check(world.helper_run("wait", "dib", "5") == 0, "Ctrl+C: the picture is no longer on the clipboard")
        else:
            check(captures in ([], ["cap0001.png"]), f"{what}: files {captures}")
            if captures:
                same_pixels(picture, directory / "cap0001.png")


def clipboard_passes(trace):
    """The passes of the watch in a +clipboard,+timestamp trace of dibsnap.exe (its thread is the
    first to open the clipboard): for each close, the seconds of the last open before it (its
    look) and of the close, and whether the pass emptied the clipboard (took a picture)."""
    passes, opened, emptied, thread = [], None, False, None
    for line in trace.read_text(errors="replace").splitlines():
        found = re.match(r"^(\d+\.\d+):((?:[0-9a-f]+:)+)trace:clipboard:(NtUser\w+Clipboard)\b", line)
        if not found or (thread is not None and found[2] != thread):
            continue
        if found[3] == "NtUserOpenClipboard":
            thread, opened, emptied = found[2], float(found[1]), False
        elif found[3] == "NtUserEmptyClipboard":
            emptied = True
        elif found[3] == "NtUserCloseClipboard" and opened is not None:
            passes.append((opened, float(found[1]), emptied))
            opened = None
    return passes


def test_passes_follow_copies_not_own_emptying(world):
    """The passes, as Wine's clipboard trace shows them: during a burst 50 ms apart they look at
    the clipboard at least 30 ms apart; once a copy is taken, the change notice of dibsnap's own
    emptying brings no pass of its own: the next one comes with the 300 ms deadline."""
    env = dict(world.env, WINEDEBUG="+clipboard,+timestamp")
    trace = world.work / "passes-trace.txt"
    with open(trace, "wb") as errors, terminal_watch(world, "passes", ["cap"], env=env,
                                                     stderr_fd=errors.fileno()) as (program, directory):
        program.settle(0.5)
        check(world.helper_run("burst", 5, 50, *BURST_SIZE, 1) == 0, "the burst was not taken")
        program.settle(1.0)
        check(world.helper_run("burst", 1, 0, *BURST_SIZE, 6) == 0, "the single copy was not taken")
        program.settle(1.0)
        program.press(b"x")
        program.wait_exit(10)
    check(len([name for name in os.listdir(directory) if name.endswith(".png")]) == 6, "not every copy was written")
    passes = clipboard_passes(trace)[1:]  # after the clearing at the start
    takes = [index for index, (_, _, emptied) in enumerate(passes) if emptied]
    check(len(takes) == 6, f"{len(takes)} passes took a picture: {passes}")
    looks = [look for look, _, _ in passes]
    gaps = [later - earlier for earlier, later in zip(looks, looks[1:])]
    check(min(gaps) >= 0.028, f"looks {min(gaps) * 1000:.0f} ms apart")
    for index in takes[-2:]:
        following = looks[index + 1] - passes[index][1]
        check(following >= 0.25, f"a pass {following * 1000:.0f} ms after the one that took a copy")


def test_idle_watch_wakes_at_most_4_times_a_second(world):
    """With nothing copied, dibsnap.exe's thread wakes at most 4 times a second and sleeps the rest
    of the time: of its system calls, traced by strace for 5 s, at most 4 a second are waits of
    20 ms or more, and waits of 2 ms or more fill at least 80% of the time."""
    with terminal_watch(world, "idle", ["cap"]) as (program, directory):
        program.settle(1.0)
        trace = directory / "strace.txt"
        tracer = subprocess.Popen(["strace", "-ttt", "-T", "-p", str(program.pid), "-o", trace],
                                  stdout=world.log, stderr=world.log)
        program.settle(5.0)
        tracer.send_signal(signal.SIGINT)
        check(ended(tracer, 10), "strace did not end")
        program.press(b"x")
        program.wait_exit(10)
    calls = []
    for line in trace.read_text().splitlines():
        found = re.match(r"^(\d+\.\d+) .*<(\d+\.\d+)>$", line)
        if found:
            calls.append((float(found[1]), float(found[2])))
    check(len(calls) > 10, f"strace saw {len(calls)} system calls")
    span = calls[-1][0] + calls[-1][1] - calls[0][0]
    # A wake-up ends a wait of 20 ms or more; shorter ones are the replies of the Wine server.
    wakes = [duration for _, duration in calls if duration >= 0.02]
    asleep = sum(duration for _, duration in calls if duration >= 0.002) / span
    check(len(wakes) / span <= 4.0, f"{len(wakes)} wake-ups in {span:.1f} s, {len(calls)} system calls")
    check(asleep >= 0.8, f"asleep {asleep:.0%} of {span:.1f} s ({len(calls)} system calls)")


TESTS = [
    test_zip_holds_exe_and_readme,
    test_version_resource_and_manifest,
    test_imports_only_system_dlls,
    test_usage_help_and_version,
    test_help_to_a_full_output_ends_with_one,
    test_watch_redirected,
    test_watch_console_unicode_jpeg,
    test_watch_long_name,
    test_unwritable_folder_is_refused_at_start,
    test_full_disk_keeps_the_picture,
    test_same_pixels_as_linux_build,
    test_every_copy_of_a_burst,
    test_every_copy_through_the_x_bridge,
    test_key_in_a_unix_terminal,
    test_only_a_key_going_down_ends_the_watch,
    test_without_a_console_runs_until_ended,
    test_interruptions_leave_no_temporary_file,
    test_passes_follow_copies_not_own_emptying,
    test_idle_watch_wakes_at_most_4_times_a_second,
]


# ---------------------------------------------------------------------------------------------
# Benchmarks, printed after the tests as "name: figure".
#   win_burst_10hz_written  of 20 distinct 640x480 pictures copied 100 ms apart by a Windows
#                           program, how many became files of their own, pixel for pixel
#   win_burst_20hz_written  the same 50 ms apart
#   win_copy_to_file_ms     median over 5 copies about a second apart (after one that warms up) of
#                           a distinct 1920x1080 CF_DIB picture (the five in brackets): from the
#                           copy (the copier's CloseClipboard) to the clipboard emptied by
#                           dibsnap.exe, which it does once the file is complete under its own name

BENCH_SIZE = (1920, 1080)


def bench_bursts(world):
    watch = start_cleared_watch(world, "bench-burst", ["cap"])
    files, first = 0, 1
    for name, apart in (("win_burst_10hz_written", 100), ("win_burst_20hz_written", 50)):
        world.helper_run("burst", BURST_COUNT, apart, *BURST_SIZE, first, seconds=90)
        lines = written_after(watch, files, BURST_COUNT)
        taken = set()
        for line in range(files + 1, files + lines + 1):
            path = watch.dir / f"cap{line:04d}.png"
            with Image.open(path) as written:
                number = written.getpixel((0, 0))[0]
            if first <= number < first + BURST_COUNT:
                same_pixels(burst_picture(number), path)
                taken.add(number)
        print(f"{name}: {len(taken)}/{BURST_COUNT}", flush=True)
        files += lines
        first += BURST_COUNT
    watch.press_key()


def bench_copy_to_file(world):
    watch = start_cleared_watch(world, "bench-copy", ["cap"])
    times = []
    for number in range(1, 7):
        # At moments that fall anywhere between two passes of a watch that polls.
        time.sleep(random.uniform(0.8, 1.2))
        copier = world.wine(world.helper, "burst", 1, 0, *BENCH_SIZE, number, stdout=subprocess.PIPE)
        out, _ = copier.communicate(timeout=60)
        found = re.search(rb"taken_ms (\d+)", out)
        check(copier.returncode == 0 and found, f"copy {number} was not taken")
        same_pixels(burst_picture(number, BENCH_SIZE), watch.dir / f"cap{number:04d}.png")
        if number > 1:
            times.append(int(found[1]))
    print(f"win_copy_to_file_ms: {statistics.median(times):.0f} (of {', '.join(map(str, times))})", flush=True)
    watch.press_key()


BENCHES = [bench_bursts, bench_copy_to_file]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--zip", required=True, help="the Windows zip, whose dibsnap.exe is tested")
    parser.add_argument("--helper", required=True)
    parser.add_argument("--linux", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("-k", dest="only", help="run only the tests whose name holds this text")
    args = parser.parse_args()

    # A timeout from outside ends the run the same way as a failure: with every process stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    world = World(args)
    passed = failed = 0
    tests = [test for test in TESTS + BENCHES if not args.only or args.only in test.__name__]
    global BMPSUITE
    try:
        suite_missing = not BMPSUITE.is_dir()
        world.setup()
        if suite_missing:
            print(f"NOTE the BMP suite is not at {BMPSUITE}: the watch tests use BMPs of the same kinds made "
                  "here (set DIBSNAP_SHARED_DIR to a copy of the shared folder for the suite's own)", flush=True)
            BMPSUITE = bmp_files.write_suite(world.work / "bmpsuite")
        for test in tests:
            started = time.monotonic()
            try:
                test(world)
                passed += 1
                print(f"PASS {test.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception as error:  # noqa: BLE001 - a test's failure is reported, the run goes on
                failed += 1
                print(f"FAIL {test.__name__}: {error}", flush=True)
                if not isinstance(error, Failure):
                    traceback.print_exc()
                world.recover()
    except Failure as error:
        failed += 1
        print(f"FAIL setup: {error}", flush=True)
    finally:
        world.teardown()
    print(f"wine: {passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
