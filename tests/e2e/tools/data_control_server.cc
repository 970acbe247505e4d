// A stand-in compositor for the data-control protocols that sway 1.7 lacks: it offers a seat and
// the managers named on its command line ("ext", "wlr", in any order), on the socket
// $XDG_RUNTIME_DIR/NAME (default data-control-0). Every data device it makes is given a selection
// of one image/png offer, which answers a receive with "MANAGER:MIME"; set_selection prints
// "set_selection NULL" (or "source") and empties it. With "noseat" it offers no seat, as a
// headless compositor may. It prints "ready" once it listens.
//   data_control_server [--socket NAME] [ext] [wlr] [noseat]
#include <wayland-server-core.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
extern "C" {
extern const wl_interface wl_seat_interface;
extern const wl_interface ext_data_control_manager_v1_interface, ext_data_control_device_v1_interface,
    ext_data_control_offer_v1_interface, zwlr_data_control_manager_v1_interface,
    zwlr_data_control_device_v1_interface, zwlr_data_control_offer_v1_interface;
}
struct Proto { const wl_interface *M, *D, *O; };
Proto ext{&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface, &ext_data_control_offer_v1_interface};
Proto wlr{&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface, &zwlr_data_control_offer_v1_interface};
const void* kImpl = "x";

int OfferDispatch(const void*, void* target, uint32_t opcode, const wl_message*, wl_argument* args) {
  auto* r = static_cast<wl_resource*>(target);
  if (opcode == 0) {  // receive
    const char* name = static_cast<const char*>(wl_resource_get_user_data(r));
    std::string s = std::string(name) + ":" + args[0].s;
    (void)!write(args[1].h, s.data(), s.size()); close(args[1].h);
  } else wl_resource_destroy(r);
  return 0;
}
void SendSelection(wl_resource* device, const Proto* p) {
  wl_resource* offer = wl_resource_create(wl_resource_get_client(device), p->O, wl_resource_get_version(device), 0);
  wl_resource_set_dispatcher(offer, OfferDispatch, kImpl, (void*)p->M->name, nullptr);
  wl_resource_post_event(device, 0, offer);
  wl_resource_post_event(offer, 0, "image/png");
  wl_resource_post_event(device, 1, offer);
}
int DeviceDispatch(const void*, void* target, uint32_t opcode, const wl_message*, wl_argument* args) {
  auto* r = static_cast<wl_resource*>(target);
  if (opcode == 0) { std::printf("set_selection %s\n", args[0].o ? "source" : "NULL"); std::fflush(stdout); wl_resource_post_event(r, 1, nullptr); }
  else if (opcode == 1) wl_resource_destroy(r);
  return 0;
}
int ManagerDispatch(const void*, void* target, uint32_t opcode, const wl_message*, wl_argument* args) {
  auto* r = static_cast<wl_resource*>(target);
  auto* p = static_cast<const Proto*>(wl_resource_get_user_data(r));
  if (opcode == 1) {
    std::printf("get_data_device on %s\n", p->M->name); std::fflush(stdout);
    wl_resource* d = wl_resource_create(wl_resource_get_client(r), p->D, wl_resource_get_version(r), args[0].n);
    wl_resource_set_dispatcher(d, DeviceDispatch, kImpl, (void*)p, nullptr);
    SendSelection(d, p);
  } else if (opcode == 2) wl_resource_destroy(r);
  return 0;
}
void BindManager(wl_client* c, void* data, uint32_t version, uint32_t id) {
  auto* p = static_cast<const Proto*>(data);
  wl_resource* r = wl_resource_create(c, p->M, version, id);
  wl_resource_set_dispatcher(r, ManagerDispatch, kImpl, data, nullptr);
}
int SeatDispatch(const void*, void*, uint32_t, const wl_message*, wl_argument*) { return 0; }
void BindSeat(wl_client* c, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(c, &wl_seat_interface, version, id);
  wl_resource_set_dispatcher(r, SeatDispatch, kImpl, nullptr, nullptr);
  wl_resource_post_event(r, 0, 0u);
  if (version >= 2) wl_resource_post_event(r, 1, "seat0");
}
int main(int argc, char** argv) {
  wl_display* d = wl_display_create();
  const char* socket = "data-control-0";
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--socket")) socket = argv[i + 1];
  }
  if (wl_display_add_socket(d, socket) != 0) return 1;
  bool seat = true;
  for (int i = 1; i < argc; ++i) seat = seat && std::strcmp(argv[i], "noseat") != 0;
  if (seat) wl_global_create(d, &wl_seat_interface, 2, nullptr, BindSeat);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "wlr")) wl_global_create(d, wlr.M, 2, &wlr, BindManager);
    if (!std::strcmp(argv[i], "ext")) wl_global_create(d, ext.M, 1, &ext, BindManager);
  }
  std::printf("ready\n"); std::fflush(stdout);
  wl_display_run(d);
}
