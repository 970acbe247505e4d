"""dibsnap end to end on the X displays users have beyond a local ":N": every form of DISPLAY that
libxcb reads (TCP, the unix socket by number, a socket path, a path only in the file system) on an
Xvfb that demands its cookie, and a display forwarded by ssh -X from a private sshd on 127.0.0.1.
Each capture is decoded with PIL and compared with the source pixels."""

import getpass
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness
from harness import Dibsnap, Offer, XServer, exited_with, pixels, progress_line

CAPTURE_TIMEOUT = 10.0
SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AuthXServer(XServer):
    """An Xvfb that listens on TCP too and admits only the holders of its cookie, which the
    file at self.authority holds for its display number and for display 0 (libxcb asks for
    display 0's entry when DISPLAY is a socket path)."""

    def __init__(self, folder):
        cookie = os.urandom(16).hex()
        self.authority = os.path.join(folder, "xauthority")
        server_file = os.path.join(folder, "server-auth")
        for path in (self.authority, server_file):
            open(path, "ab").close()  # xauth complains of a file it has to make
        subprocess.run(["xauth", "-q", "-f", server_file, "add", ":0", ".", cookie], check=True, timeout=10)
        super().__init__(args=["-auth", server_file, "-listen", "tcp"])
        for display in (self.display, ":0"):
            subprocess.run(["xauth", "-q", "-f", self.authority, "add", display, ".", cookie], check=True,
                           timeout=10)

    def env(self, **extra):
        return super().env(**dict({"XAUTHORITY": self.authority}, **extra))


class CaptureCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not harness.DIBSNAP:
            raise unittest.SkipTest("DIBSNAP is not set to the dibsnap binary")
        cls.folder = tempfile.mkdtemp(prefix="dibsnap-e2e-")
        os.chmod(cls.folder, 0o755)
        cls.image = os.path.join(cls.folder, "rgb.png")
        harness.make_image("RGB", (61, 37), 1).save(cls.image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.out = tempfile.mkdtemp(dir=self.folder)
        os.chmod(self.out, 0o777)

    def start(self, x, args, env, **options):
        """Starts dibsnap (or ssh running it) with text on the clipboard of x, and waits until the
        start-up clearing has taken the text: dibsnap is then connected and watching."""
        first = Offer(x, b"before the watch", "UTF8_STRING")
        self.addCleanup(first.stop)
        run = Dibsnap(args, env, self.out, **options)
        self.addCleanup(run.close)
        if not first.wait_taken(CAPTURE_TIMEOUT):
            run.settle(0.2)
            self.fail("dibsnap never cleared the clipboard: output %r" % run.output)
        return run

    def capture_and_stop(self, run, x):
        """Places the image, checks the file written pixel for pixel, and ends the run by a key
        with status 0."""
        with open(self.image, "rb") as f:
            data = f.read()
        offer = Offer(x, data, "image/png", wait=False)
        self.addCleanup(offer.stop)
        path = os.path.join(self.out, "cap0001.png")
        run.read_until(progress_line(path) + b"\r\n", CAPTURE_TIMEOUT)
        kind, _, size, got = pixels(path, "RGB")
        _, _, want_size, want = pixels(self.image, "RGB")
        self.assertEqual((kind, size), ("PNG", want_size))
        self.assertTrue(got == want, "the pixels differ from the source")
        run.press(b"q")
        self.assertEqual(exited_with(run.wait_exit(10.0)), 0, "output %r" % run.output)
        os.remove(path)


class DisplayForms(CaptureCase):

    def test_every_display_form_reaches_the_server_with_its_cookie(self):
        x = AuthXServer(self.folder)
        self.addCleanup(x.stop)
        number = x.display[1:]
        socket_path = "/tmp/.X11-unix/X" + number
        # A path the abstract namespace does not have: only the socket in the file system answers.
        link = os.path.join(self.folder, "x-socket")
        os.symlink(socket_path, link)
        forms = [x.display, "unix:" + number, "localhost:" + number, "127.0.0.1:" + number,
                 "tcp/localhost:%s.0" % number, socket_path, "unix:" + socket_path, link]
        for display in forms:
            with self.subTest(display=display):
                run = self.start(x, [os.path.join(self.out, "cap")], x.env(DISPLAY=display))
                self.capture_and_stop(run, x)
                self.assertEqual(run.output, progress_line(os.path.join(self.out, "cap0001.png")) + b"\r\n")


class PrivateSshd:
    """sshd on a free port of 127.0.0.1 with a host key, a user key and a configuration of its own:
    key login for the user running the tests (root too), X11 forwarding on localhost, and
    XAUTHORITY in every session pointing at a file of its own."""

    def __init__(self, folder):
        self.folder = folder
        self.key = os.path.join(folder, "user_key")
        self.port = free_port()
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, name)],
                           check=True, timeout=30)
        shutil.copy(self.key + ".pub", os.path.join(folder, "authorized_keys"))
        with open(os.path.join(folder, "host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        self.known_hosts = os.path.join(folder, "known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.port, host_key))
        self.remote_authority = os.path.join(folder, "remote-xauthority")
        open(self.remote_authority, "ab").close()
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1",
                "HostKey " + os.path.join(folder, "host_key"),
                "PidFile " + os.path.join(folder, "sshd.pid"),
                "AuthorizedKeysFile " + os.path.join(folder, "authorized_keys"),
                "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
                "X11Forwarding yes", "X11UseLocalhost yes", "XAuthLocation /usr/bin/xauth",
                "SetEnv XAUTHORITY=" + self.remote_authority, ""]))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log = os.path.join(folder, "sshd.log")
        # -D: in the foreground, so that the process is ours to stop; -E: its log to a file.
        self.process = subprocess.Popen([SSHD, "-D", "-E", self.log, "-f", config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)

        def listening():
            if self.process.poll() is not None:
                raise harness.HarnessError("sshd ended: %s" % self.log_tail())
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        try:
            harness.wait_for(listening, 10.0, "sshd to listen")
        except BaseException:
            self.stop()
            raise

    def log_tail(self):
        with open(self.log, "rb") as f:
            return f.read()[-600:]

    def ssh_args(self, *options):
        return ["-F", "/dev/null", "-q", "-i", self.key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "UserKnownHostsFile=" + self.known_hosts, "-p", str(self.port)] + list(options) + [
                    "%s@127.0.0.1" % getpass.getuser()]

    def stop(self):
        harness.stop_process(self.process)


class ForwardedDisplay(CaptureCase):

    def test_capture_through_an_ssh_x_forward(self):
        missing = [p for p in (SSHD, SSH, "/usr/bin/xauth", "/usr/bin/ssh-keygen") if not os.path.exists(p)]
        if missing:
            message = "not installed: %s (scripts/setup test installs them)" % " ".join(missing)
            if os.environ.get("CI") == "true":
                self.fail(message)
            self.skipTest(message)
        sshd_folder = tempfile.mkdtemp(dir=self.folder)
        sshd = PrivateSshd(sshd_folder)
        self.addCleanup(sshd.stop)
        x = XServer()
        self.addCleanup(x.stop)
        base = os.path.join(self.out, "cap")
        remote = "echo forwarded $DISPLAY; exec %s %s" % (harness.DIBSNAP, base)
        try:
            run = self.start(x, sshd.ssh_args("-X", "-t") + [remote], x.env(), binary=SSH)
        except AssertionError as e:
            raise AssertionError("%s; sshd: %r" % (e, sshd.log_tail()))
        run.read_until(b"forwarded localhost:", CAPTURE_TIMEOUT)
        self.capture_and_stop(run, x)
        self.assertNotIn(b"dibsnap:", run.output)


if __name__ == "__main__":
    unittest.main()
