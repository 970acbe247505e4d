# End to end on Wayland: the real dibsnap against a private headless sway, with wl-copy placing
# images and text.
dibsnap_add_e2e(e2e_wayland_ wayland_test.py WaylandCaptureTest WaylandSlowOwnerTest WaylandCompositorTest
  XwaylandBesideTest BackendChoiceTest)
