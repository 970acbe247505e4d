// A stand-in compositor for the data-control protocols that sway 1.7 lacks: it offers a seat and
// the managers named on its command line ("ext", "wlr", in any order), on the socket
// $XDG_RUNTIME_DIR/NAME (default data-control-0). Every data device it makes is given a selection
// of one image/png offer, which answers a receive with "MANAGER:MIME"; set_selection prints
// "set_selection NULL" (or "source") and empties it. With "noseat" it offers no seat, as a
// headless compositor may. It prints "ready" once it listens.
// --replace-on receive: the first receive is not answered: the selection is replaced by a new
//   offer and the pipe closed with nothing written, as wlroots does for an offer replaced just
//   before the receive reached it.
// --replace-on clear: the first set_selection finds a newer copy made just before it: the new
//   offer is named the selection, then the clear empties it.
//   data_control_server [--socket NAME] [--replace-on receive|clear] [ext] [wlr] [noseat]
#include <unistd.h>
#include <wayland-server-core.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ext-data-control-v1-server.h"
#include "wlr-data-control-unstable-v1-server.h"

namespace {

// One path serves both protocols, as in the client: the events go out by the opcodes the two
// generated headers agree on, the requests come in through implementations of the same layout.
constexpr std::uint32_t kDataOffer = ZWLR_DATA_CONTROL_DEVICE_V1_DATA_OFFER;
constexpr std::uint32_t kSelection = ZWLR_DATA_CONTROL_DEVICE_V1_SELECTION;
constexpr std::uint32_t kOfferMimeType = ZWLR_DATA_CONTROL_OFFER_V1_OFFER;
static_assert(kDataOffer == EXT_DATA_CONTROL_DEVICE_V1_DATA_OFFER);
static_assert(kSelection == EXT_DATA_CONTROL_DEVICE_V1_SELECTION);
static_assert(kOfferMimeType == EXT_DATA_CONTROL_OFFER_V1_OFFER);

struct Proto {
  const wl_interface *Manager, *Device, *Offer;
  const void *ManagerImpl, *DeviceImpl, *OfferImpl;
};

enum class Replace { Never, OnReceive, OnClear };
Replace replaceOn = Replace::Never;

void SendSelection(wl_resource* device);

void DestroyResource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

void Receive(wl_client*, wl_resource* offer, const char* mimeType, int32_t fd) {
  if (replaceOn == Replace::OnReceive) {
    replaceOn = Replace::Never;
    close(fd);
    SendSelection(static_cast<wl_resource*>(wl_resource_get_user_data(offer)));
    return;
  }
  const Proto* p = static_cast<const Proto*>(wl_resource_get_user_data(
      static_cast<wl_resource*>(wl_resource_get_user_data(offer))));
  const std::string s = std::string(p->Manager->name) + ":" + mimeType;
  (void)!write(fd, s.data(), s.size());
  close(fd);
}

void SetSelection(wl_client*, wl_resource* device, wl_resource* source) {
  if (replaceOn == Replace::OnClear) {
    replaceOn = Replace::Never;
    SendSelection(device);
  }
  std::printf("set_selection %s\n", source != nullptr ? "source" : "NULL");
  std::fflush(stdout);
  wl_resource_post_event(device, kSelection, nullptr);
}

void IgnoreSource(wl_client*, wl_resource*, uint32_t) {}
void IgnorePrimary(wl_client*, wl_resource*, wl_resource*) {}
void GetDataDevice(wl_client*, wl_resource* manager, uint32_t id, wl_resource*);

const struct ext_data_control_manager_v1_interface kExtManager = {IgnoreSource, GetDataDevice, DestroyResource};
const struct ext_data_control_device_v1_interface kExtDevice = {SetSelection, DestroyResource, IgnorePrimary};
const struct ext_data_control_offer_v1_interface kExtOffer = {Receive, DestroyResource};
const struct zwlr_data_control_manager_v1_interface kWlrManager = {IgnoreSource, GetDataDevice, DestroyResource};
const struct zwlr_data_control_device_v1_interface kWlrDevice = {SetSelection, DestroyResource, IgnorePrimary};
const struct zwlr_data_control_offer_v1_interface kWlrOffer = {Receive, DestroyResource};

const Proto kExt{&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
                 &ext_data_control_offer_v1_interface, &kExtManager, &kExtDevice, &kExtOffer};
const Proto kWlr{&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
                 &zwlr_data_control_offer_v1_interface, &kWlrManager, &kWlrDevice, &kWlrOffer};

// A new image/png offer on device, named its selection. The offer's user data is its device.
void SendSelection(wl_resource* device) {
  const Proto* p = static_cast<const Proto*>(wl_resource_get_user_data(device));
  wl_resource* offer = wl_resource_create(wl_resource_get_client(device), p->Offer, wl_resource_get_version(device), 0);
  wl_resource_set_implementation(offer, p->OfferImpl, device, nullptr);
  wl_resource_post_event(device, kDataOffer, offer);
  wl_resource_post_event(offer, kOfferMimeType, "image/png");
  wl_resource_post_event(device, kSelection, offer);
}

void GetDataDevice(wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
  const Proto* p = static_cast<const Proto*>(wl_resource_get_user_data(manager));
  std::printf("get_data_device on %s\n", p->Manager->name);
  std::fflush(stdout);
  wl_resource* device = wl_resource_create(client, p->Device, wl_resource_get_version(manager), id);
  wl_resource_set_implementation(device, p->DeviceImpl, const_cast<Proto*>(p), nullptr);
  SendSelection(device);
}

void BindManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  const Proto* p = static_cast<const Proto*>(data);
  wl_resource* manager = wl_resource_create(client, p->Manager, static_cast<int>(version), id);
  wl_resource_set_implementation(manager, p->ManagerImpl, data, nullptr);
}

void IgnorePointer(wl_client*, wl_resource*, uint32_t) {}
void Release(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
// Only release is ever asked of the seat.
const struct wl_seat_interface kSeat = {IgnorePointer, IgnorePointer, IgnorePointer, Release};

void BindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(seat, &kSeat, nullptr, nullptr);
  wl_resource_post_event(seat, WL_SEAT_CAPABILITIES, 0u);
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_resource_post_event(seat, WL_SEAT_NAME, "seat0");
}

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_create();
  const char* socket = "data-control-0";
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--socket")) socket = argv[i + 1];
    if (!std::strcmp(argv[i], "--replace-on")) {
      replaceOn = !std::strcmp(argv[i + 1], "receive") ? Replace::OnReceive
                  : !std::strcmp(argv[i + 1], "clear") ? Replace::OnClear
                                                        : Replace::Never;
    }
  }
  if (wl_display_add_socket(display, socket) != 0) return 1;
  bool seat = true;
  for (int i = 1; i < argc; ++i) seat = seat && std::strcmp(argv[i], "noseat") != 0;
  if (seat) wl_global_create(display, &wl_seat_interface, 2, nullptr, BindSeat);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "wlr")) wl_global_create(display, kWlr.Manager, 2, const_cast<Proto*>(&kWlr), BindManager);
    if (!std::strcmp(argv[i], "ext")) wl_global_create(display, kExt.Manager, 1, const_cast<Proto*>(&kExt), BindManager);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  wl_display_run(display);
}
