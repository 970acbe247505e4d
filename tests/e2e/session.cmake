# End to end in the desktop sessions users run: GNOME's compositor (a headless mutter with its
# Xwayland), weston's Xwayland, and screenshot tools with and without XFCE's clipboard manager.
dibsnap_add_e2e(e2e_session_ session_test.py GnomeClipboard WestonXwayland ScreenshotTools)
