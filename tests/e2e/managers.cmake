# End to end beside the real clipboard managers (xfsettingsd, xfce4-clipman, parcellite, clipit,
# diodon, CopyQ, mutter) and screenshot tools, each on a private Xvfb desktop with a D-Bus session.
dibsnap_add_e2e(e2e_managers_ managers_test.py EveryManager OlderPutBack HandOver DeliberateCopies)
