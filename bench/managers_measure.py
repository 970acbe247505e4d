#!/usr/bin/python3
"""What the real clipboard managers and screenshot tools do around dibsnap, measured on private
Xvfb desktops (tests/e2e/managers.py starts them). Prints one line per run and a summary.

Per manager (--managers), each scenario --runs times, every time on a fresh desktop:
  live      xclip owns a picture and stays: does the manager take the clipboard over from it
            (re-own with its own copy), and when
  exit      the owner of a picture the manager has read exits: who owns the clipboard next, when,
            and which picture it offers
  quick     a picture copied by a program that quits 30 ms later, after another picture: does the
            manager put back the newest or the older one
  emptied   dibsnap running: two pictures copied in turn, each captured and emptied (dibsnap owns
            an empty clipboard); files written, which pictures, and the manager's put-backs
  quits     dibsnap running: four pictures copied by programs that quit 30 ms later; files written
  startup   a picture on the clipboard when dibsnap starts: put back after the start-up clearing?
Per screenshot tool (--tools) on a busy 1920x1080 screen, with and without xfsettingsd (or with
--tool-managers): how long the tool takes to exit with and without dibsnap, files per shot, and
when (after the tool's copy) dibsnap wrote and any other client owned the clipboard; and the same
shot three times 1.2 s apart on an unchanged screen: files written.

Usage: bench/managers_measure.py [--dibsnap build/dibsnap] [--runs 3] [--managers a,b] [--scenarios a,b]
                                 [--tools a,b] [--tool-managers ,a,b] [--screen noise|gradient|plain]
Needs DIBSNAP_OWNER and DIBSNAP_SELECTION_WATCH, or finds them beside --dibsnap."""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def setup_environment(binary):
    folder = os.path.dirname(os.path.abspath(binary))
    os.environ["DIBSNAP"] = os.path.abspath(binary)
    os.environ.setdefault("DIBSNAP_OWNER", os.path.join(folder, "clipboard_owner"))
    os.environ.setdefault("DIBSNAP_SELECTION_WATCH", os.path.join(folder, "selection_watch"))


class Lines:
    """dibsnap's lines as they come, each with the monotonic time it was read."""

    def __init__(self, program):
        self.program = program
        self.lines = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        seen = 0
        while not self._stop and self.program.master is not None:
            try:
                self.program._pump(0.005)
            except (OSError, ValueError, TypeError):
                return
            lines = self.program.lines()
            while seen < len(lines):
                self.lines.append((time.monotonic(), lines[seen].decode(errors="replace")))
                seen += 1

    def stop(self):
        self._stop = True
        self._thread.join(2.0)


def digest_file(path):
    from PIL import Image
    with Image.open(path) as image:
        return hashlib.sha1(image.convert("RGB").tobytes()).hexdigest()[:10]


def digest_image(image):
    return hashlib.sha1(image.convert("RGB").tobytes()).hexdigest()[:10]


def digest_clipboard(desktop):
    import io
    from PIL import Image
    import harness
    data = harness.clipboard_bytes(desktop.x, "image/png", 3.0)
    if not data:
        return None
    try:
        with Image.open(io.BytesIO(data)) as image:
            return digest_image(image)
    except Exception:
        return "undecodable"


class Run:
    """One scenario on a fresh desktop with one manager (or none)."""

    def __init__(self, manager_name, screen="320x240x24"):
        import managers
        self.managers = managers
        self.desktop = managers.Desktop(screen)
        self.out = tempfile.mkdtemp(prefix="measure-", dir=self.desktop.home)
        self.watch = managers.SelectionWatch(self.desktop)
        self.manager = managers.start(manager_name, self.desktop) if manager_name else None
        self.bases = {}  # client base -> who it is
        if self.manager:
            if self.manager.manager_window:
                self.bases[managers.client_base(self.manager.manager_window)] = "manager"
            # The watching probe's owner went: a manager that puts back owns the clipboard now.
            time.sleep(0.3)
            if self.watch.owner():
                self.bases[managers.client_base(self.watch.owner())] = "manager"
        self.pictures = {}  # digest -> name
        self.program = None
        self.lines = None
        self.offers = []
        self.copies = []

    def picture(self, name, seed, size=(64, 48)):
        import harness
        big = size[0] * size[1] > 100000
        image = harness.noise_image(size, seed) if big else harness.make_image("RGB", size, seed)
        path = os.path.join(self.out, name + ".png")
        image.save(path, compress_level=1)
        self.pictures[digest_image(image)] = name
        return path

    def copy(self, path, keep=True, quit_after=0.03):
        """xclip owns the picture; with keep False it is killed quit_after seconds later. Returns
        the monotonic time it was started."""
        begun = time.monotonic()
        process = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path],
                                   env=self.desktop.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.offers.append(process)
        self.copies.append(begun)
        if not keep:
            time.sleep(quit_after)
            process.kill()
            process.wait()
        return begun

    def start_dibsnap(self, clear_text=True):
        """dibsnap watching; with clear_text it meets text on the clipboard at its start, and
        its clearing of it tells its window."""
        import harness
        text = None
        if clear_text:
            text = harness.Offer(self.desktop.x, b"text before dibsnap", "UTF8_STRING")
        begun = time.monotonic()
        self.program = harness.Dibsnap([os.path.join(self.out, "cap")], self.desktop.env(), self.out)
        self.lines = Lines(self.program)
        harness.wait_for(self.program.in_watch_mode, 5.0, "dibsnap to watch")
        if text:
            text.wait_taken(3.0)
            text.stop()
        else:
            time.sleep(0.5)
        copiers = self.copier_bases()
        for t, _, w, kind in self.watch.snapshot("CLIPBOARD", begun):
            base = self.managers.client_base(w)
            if w and kind == "set" and base not in self.bases and base not in copiers:
                self.bases[base] = "dibsnap"
                break
        return self.program

    def files(self):
        """The pictures dibsnap wrote, in order, by name."""
        names = sorted(n for n in os.listdir(self.out) if n.startswith("cap"))
        return [self.pictures.get(digest_file(os.path.join(self.out, n)), "?") for n in names]

    def owners_since(self, since):
        """(seconds after since, client) for each change of CLIPBOARD's owner after since."""
        return [(t - since, w) for t, _, w, kind in self.watch.snapshot("CLIPBOARD", since)]

    def copier_bases(self):
        """The clients of the copies made: the first owner after each copy began."""
        bases = set()
        for begun in self.copies:
            for t, _, w, kind in self.watch.snapshot("CLIPBOARD", begun):
                if w and kind == "set":
                    bases.add(self.managers.client_base(w))
                    break
        return bases

    def label(self, window):
        if window == 0:
            return "none"
        base = self.managers.client_base(window)
        if base in self.bases:
            return self.bases[base]
        if base in self.copier_bases():
            return "copier"
        return "other"

    def stop(self):
        if self.lines:
            self.lines.stop()
        if self.program:
            self.program.close()
        for process in self.offers:
            if process.poll() is None:
                process.kill()
                process.wait()
        if self.manager:
            self.manager.stop()
        self.watch.stop()
        self.desktop.stop()


def foreign_owners(run, since, exclude_bases):
    import managers
    return [(round(t, 3), run.label(w)) for t, w in run.owners_since(since)
            if w and managers.client_base(w) not in exclude_bases]


def scenario_live(name):
    run = Run(name)
    try:
        path = run.picture("P1", 1)
        begun = run.copy(path)
        time.sleep(3.0)
        first = run.owners_since(begun)
        xclip_base = run.managers.client_base(first[0][1]) if first else None
        others = foreign_owners(run, begun, {xclip_base})
        return {"re-owned": others[:3], "offers": digest_clipboard(run.desktop) and run.pictures.get(
            digest_clipboard(run.desktop), "?")}
    finally:
        run.stop()


def scenario_exit(name):
    run = Run(name)
    try:
        path = run.picture("P1", 1)
        begun = run.copy(path)
        time.sleep(1.0)
        xclip = run.owners_since(begun)
        xclip_base = run.managers.client_base(xclip[0][1]) if xclip else None
        run.offers[-1].kill()
        run.offers[-1].wait()
        gone = time.monotonic()
        time.sleep(2.0)
        others = foreign_owners(run, gone, {xclip_base})
        return {"after-exit": others[:3], "offers": run.pictures.get(digest_clipboard(run.desktop) or "", None)}
    finally:
        run.stop()


def scenario_quick(name):
    run = Run(name)
    try:
        first = run.picture("P1", 1, size=QUIT_SIZE)
        second = run.picture("P2", 2, size=QUIT_SIZE)
        run.copy(first, keep=False, quit_after=1.0)
        time.sleep(1.0)
        begun = run.copy(second, keep=False, quit_after=QUIT_AFTER)
        time.sleep(2.0)
        owners = [(round(t, 3), run.label(w)) for t, w in run.owners_since(begun)]
        return {"after-P2-quit": owners[:4], "offers": run.pictures.get(digest_clipboard(run.desktop) or "", None)}
    finally:
        run.stop()


def scenario_emptied(name):
    run = Run(name)
    try:
        run.start_dibsnap()
        time.sleep(0.5)
        result = {}
        for number, seed in ((1, 1), (2, 2)):
            path = run.picture("P%d" % number, seed)
            begun = run.copy(path)
            time.sleep(2.5)
            events = run.owners_since(begun)
            lines = [(round(t - begun, 3), text[-5:]) for t, text in run.lines.lines if t >= begun]
            result["P%d" % number] = {"owners": [(round(t, 3), run.label(w)) for t, w in events][:5],
                                      "lines": lines}
        result["files"] = run.files()
        return result
    finally:
        run.stop()


QUIT_SIZE = (1280, 960)  # a screenshot-sized picture takes dibsnap tens of ms to read
QUIT_AFTER = 0.02


def scenario_quits(name):
    run = Run(name)
    try:
        run.start_dibsnap()
        time.sleep(0.5)
        for number in range(1, 5):
            run.copy(run.picture("P%d" % number, number, size=QUIT_SIZE), keep=False, quit_after=QUIT_AFTER)
            time.sleep(1.5)
        time.sleep(1.0)
        start = run.watch.snapshot("CLIPBOARD")[0][0]
        return {"files": run.files(),
                "owners": [(round(t, 2), run.label(w)) for t, w in run.owners_since(start)][-12:]}
    finally:
        run.stop()


def scenario_startup(name):
    run = Run(name)
    try:
        run.copy(run.picture("P0", 9))
        time.sleep(1.0)
        begun = time.monotonic()
        run.start_dibsnap(clear_text=False)
        time.sleep(2.5)
        owners = [(round(t, 3), run.label(w)) for t, w in run.owners_since(begun)]
        # A copy right after: written?
        copied = run.copy(run.picture("P1", 1))
        time.sleep(1.5)
        return {"owners": owners[:5], "files": run.files(),
                "lines": [(round(t - copied, 3), text[-5:]) for t, text in run.lines.lines]}
    finally:
        run.stop()


def scenario_cm(name):
    run = Run(name)
    try:
        owner = run.managers.selection_owner(run.desktop, "CLIPBOARD_MANAGER")
        return {"owns CLIPBOARD_MANAGER": bool(owner) and run.label(owner) == "manager", "owner": hex(owner)}
    finally:
        run.stop()


SCENARIOS = {"cm": scenario_cm, "live": scenario_live, "exit": scenario_exit, "quick": scenario_quick,
             "emptied": scenario_emptied, "quits": scenario_quits, "startup": scenario_startup}

# -- screenshot tools

TOOLS = {"gnome-screenshot": "gnome-screenshot -c",
         "xfce4-screenshooter": "xfce4-screenshooter -f -c",
         "flameshot": "flameshot full -c",
         "maim": "maim | xclip -selection clipboard -t image/png"}


def noise_screen(run, seed):
    """Fills the root window with noise (a busy screen; BUSY false leaves Xvfb's own root)."""
    if not BUSY:
        return None
    from PIL import Image
    if BUSY == "gradient":
        # A desktop-like screen: smooth areas with a little detail, quicker to encode than noise.
        picture = Image.linear_gradient("L").resize((1920, 1080)).convert("RGB")
        detail = Image.effect_noise((1920, 1080), 8 + seed).convert("RGB")
        picture = Image.blend(picture, detail, 0.1)
    else:
        picture = Image.effect_noise((1920, 1080), 40 + 10 * seed).convert("RGB")
    path = os.path.join(run.out, "screen.png")
    picture.save(path, compress_level=1)
    subprocess.run(["display", "-window", "root", path], env=run.desktop.env(), timeout=30,
                   stdin=subprocess.DEVNULL, capture_output=True)
    run.pictures[digest_image(picture)] = "screen%d" % seed
    return picture


BUSY = True


def shoot(run, tool):
    begun = time.monotonic()
    try:
        subprocess.run(["sh", "-c", TOOLS[tool]], env=run.desktop.env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=40)
    except subprocess.TimeoutExpired:
        return begun, 40.0
    return begun, time.monotonic() - begun


def tool_run(tool, manager, shots=3):
    run = Run(manager, screen="1920x1080x24")
    extra = []
    try:
        if tool == "flameshot":
            extra.append(run.desktop.spawn(["flameshot"]))
            time.sleep(2.0)
        results = {"alone_s": [], "with_s": [], "files_per_shot": [], "events": []}
        for shot in range(shots):
            noise_screen(run, 20 + shot)
            _, took = shoot(run, tool)
            results["alone_s"].append(round(took, 2))
            time.sleep(0.5)
        run.start_dibsnap()
        time.sleep(0.5)
        for shot in range(shots):
            noise_screen(run, shot)
            before = len(run.files())
            begun, took = shoot(run, tool)
            time.sleep(2.5)
            results["with_s"].append(round(took, 2))
            results["files_per_shot"].append(len(run.files()) - before)
            events = run.owners_since(begun)
            copy_at = events[0][0] if events else 0.0
            lines = [round(t - begun - copy_at, 3) for t, _ in run.lines.lines if t >= begun]
            results["events"].append({"copy_at": round(copy_at, 3), "tool_exit": round(took - copy_at, 3),
                                      "owners": [(round(t - copy_at, 3), run.label(w)) for t, w in events][:6],
                                      "lines": lines})
        # The same picture on purpose: an unchanged screen, shot three times 1.2 s apart.
        before = len(run.files())
        for _ in range(3):
            shoot(run, tool)
            time.sleep(1.2)
        time.sleep(1.5)
        results["same_screen_3_shots_files"] = len(run.files()) - before
        results["files"] = run.files()
        return results
    finally:
        for process in extra:
            import harness
            harness.stop_process(process)
        run.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dibsnap", default=os.path.join(HERE, "..", "build", "dibsnap"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--managers", default="xfsettingsd,xfce4-clipman,parcellite,clipit,diodon,copyq,mutter")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS))
    parser.add_argument("--tools", default="")
    parser.add_argument("--tool-managers", default=",xfsettingsd")
    parser.add_argument("--screen", choices=("noise", "gradient", "plain"), default="noise",
                        help="what the root window shows: noise, a gradient with a little noise, Xvfb's own")
    args = parser.parse_args()
    global BUSY
    BUSY = {"noise": True, "gradient": "gradient", "plain": False}[args.screen]
    setup_environment(args.dibsnap)
    for name in [m for m in args.managers.split(",") if m]:
        for scenario in args.scenarios.split(","):
            for number in range(args.runs):
                try:
                    result = SCENARIOS[scenario](name)
                except Exception as e:  # a measurement that failed says so and the rest goes on
                    result = {"error": repr(e)[:200]}
                print("%s %s run%d %s" % (name, scenario, number + 1, result), flush=True)
    for tool in [t for t in args.tools.split(",") if t]:
        for manager in args.tool_managers.split(","):
            for number in range(args.runs):
                try:
                    result = tool_run(tool, manager or None)
                except Exception as e:
                    result = {"error": repr(e)[:200]}
                print("%s with %s run%d %s" % (tool, manager or "no manager", number + 1, result), flush=True)


if __name__ == "__main__":
    main()
