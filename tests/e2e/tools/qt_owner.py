"""A real Qt 5 program that puts the image file given as its argument on the CLIPBOARD, as an
image viewer's Copy does. It prints "ready" once it owns the clipboard and "lost" when Qt tells it
that the clipboard changed and its image is gone (then it exits 0); it exits 3 after its lifetime
(second argument, seconds). With a lifetime of 0 it quits as soon as it is ready, as a program that
copies and exits: Qt then hands the clipboard to the clipboard manager, if one runs, and waits for
it up to 5 s."""

import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtGui import QClipboard, QImage
from PyQt5.QtWidgets import QApplication


def main():
    path, lifetime = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    app = QApplication([sys.argv[0], "-platform", "xcb"])
    image = QImage(path)
    if image.isNull():
        print("cannot read %s" % path, file=sys.stderr)
        return 2
    clipboard = app.clipboard()
    status = {"code": 3}

    def changed(mode):
        # NOTE: Qt 5 keeps saying it owns a clipboard that was emptied (ownsClipboard looks at its
        # own time only); what the program sees is the change and the image gone.
        if mode == QClipboard.Clipboard and not clipboard.mimeData().hasImage():
            print("lost", flush=True)
            status["code"] = 0
            app.quit()

    clipboard.changed.connect(changed)
    clipboard.setImage(image, QClipboard.Clipboard)
    # Ownership is taken with the next round trip to the server; Qt says so through ownsClipboard.
    def report_ready():
        if clipboard.ownsClipboard():
            print("ready", flush=True)
            if lifetime == 0:
                status["code"] = 0
                app.quit()
        else:
            QTimer.singleShot(20, report_ready)
    QTimer.singleShot(0, report_ready)
    if lifetime > 0:
        QTimer.singleShot(int(lifetime * 1000), app.quit)
    app.exec_()
    return status["code"]


if __name__ == "__main__":
    sys.exit(main())
