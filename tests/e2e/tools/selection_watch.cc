// Listens to who owns the X selections named on its command line (CLIPBOARD CLIPBOARD_MANAGER
// by default) and prints one line per change, at once, as XFixes reports it:
//   <CLOCK_MONOTONIC seconds> <selection> <owner window, hex; 0 for none> <set|destroy|close>
// It starts with a "<time> <selection> <owner> start" line for each and then "ready". It only
// listens: it never asks an owner for anything. The window's client is its id's high bits (the
// resource base), which tells whose window owns a selection.
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) names.emplace_back(argv[i]);
  if (names.empty()) names = {"CLIPBOARD", "CLIPBOARD_MANAGER"};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "selection_watch: cannot connect to the X display\n");
    return 1;
  }
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes == nullptr || !xfixes->present) {
    std::fprintf(stderr, "selection_watch: no XFixes\n");
    return 1;
  }
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  std::map<xcb_atom_t, std::string> selections;
  const std::uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                             XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                             XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
  for (const std::string& name : names) {
    const xcb_atom_t atom = Intern(c, name.c_str());
    selections[atom] = name;
    xcb_xfixes_select_selection_input(c, window, atom, mask);
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
    std::printf("%.6f %s 0x%x start\n", Now(), name.c_str(), owner != nullptr ? owner->owner : 0u);
    std::free(owner);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const std::uint8_t notify = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    if ((event->response_type & 0x7f) == notify) {
      const auto* e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
      const char* kind = e->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? "set"
                         : e->subtype == XCB_XFIXES_SELECTION_EVENT_SELECTION_WINDOW_DESTROY ? "destroy"
                                                                                               : "close";
      std::printf("%.6f %s 0x%x %s\n", Now(), selections[e->selection].c_str(), e->owner, kind);
      if (std::fflush(stdout) != 0) return 0;
    }
    std::free(event);
  }
  return 0;
}
