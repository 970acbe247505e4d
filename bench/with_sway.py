#!/usr/bin/env python3
"""Runs a benchmark command beside a private headless sway, for its Wayland figures.

usage: with_sway.py COMMAND [ARG...]

While sway runs, with some copied text on its clipboard (an idle clipboard is seldom an empty one),
the command runs with `--wayland RUNTIME_DIR SOCKET` appended. Sway and wl-copy are started by the
end-to-end harness (tests/e2e/wayland_harness.py): headless, pixman, no input devices, no
Xwayland; as nobody when run as root, in a runtime directory of its own (0700, owned by that user),
on the socket that appears there and answers. Without sway or wl-copy, or when sway does not start,
the command runs as it is and a line after its output says why there are no Wayland figures.
Exits with the command's status.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))

from harness import HarnessError  # noqa: E402
from wayland_harness import Sway, WlOffer, missing_tools  # noqa: E402


def run_without(command, reason):
    status = subprocess.call(command)
    sys.stdout.flush()
    print("no Wayland figures (%s)" % reason, flush=True)
    return status


def main(command):
    missing = missing_tools()
    if missing:
        return run_without(command, "not on PATH: " + ", ".join(missing))
    try:
        sway = Sway()
    except HarnessError as error:
        return run_without(command, "the private sway did not start: %s" % error)
    with sway:
        try:
            text = WlOffer(sway, b"some copied text", "text/plain")
        except HarnessError as error:
            return run_without(command, "wl-copy did not offer on the private sway: %s" % error)
        with text:
            return subprocess.call(command + ["--wayland", sway.runtime, sway.display])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[2])
    sys.exit(main(sys.argv[1:]))
