#include "platform/linux/clipboard/x11_manager.h"

#include <algorithm>

void NotifyRequestor(xcb_connection_t* connection, const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(connection);
}

namespace {

// Where an answer to request goes: its property, or, from an obsolete client that named none, the
// target.
xcb_atom_t PropertyOf(const xcb_selection_request_event_t& request) {
  return request.property != XCB_NONE ? request.property : request.target;
}

// Ends a hand-over: the program may go. Kept says whether dibsnap read what it hands over.
// NOTE: SAVE_TARGETS has a side effect and no value: its answer is a property of type NULL and no
// length, as ICCCM has such targets answer. GTK and Qt go once any answer comes.
void EndHandOver(const X11Manager& manager, const xcb_selection_request_event_t& request, bool kept) {
  xcb_connection_t* connection = manager.Connection;
  const xcb_atom_t property = PropertyOf(request);
  if (kept) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, manager.Atoms.Null, 32, 0,
                        nullptr);
  }
  NotifyRequestor(connection, request, kept ? property : xcb_atom_t{XCB_NONE});
}

void TakeManagerSelection(X11Manager* manager, xcb_timestamp_t time) {
  xcb_set_selection_owner(manager->Connection, manager->Window, manager->Atoms.ClipboardManager, time);
  xcb_flush(manager->Connection);
}

}  // namespace

void StartManager(X11Manager* manager, xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                  const ManagerAtoms& atoms, xcb_window_t owner, xcb_timestamp_t now) {
  *manager = X11Manager{};
  manager->Connection = connection;
  manager->Root = root;
  manager->Window = window;
  manager->Atoms = atoms;
  NoteManagerOwner(manager, owner, now, now);
}

void NoteManagerOwner(X11Manager* manager, xcb_window_t owner, xcb_timestamp_t selectionTime, xcb_timestamp_t time) {
  if (manager->Connection == nullptr) return;
  const bool ours = owner == manager->Window && owner != XCB_NONE;
  const bool newlyOurs = ours && manager->Owner != manager->Window;
  manager->Owner = owner;
  if (owner == XCB_NONE) {
    // NOTE: a manager that goes, or dibsnap's own ownership given up elsewhere: while nobody keeps
    // what programs hand over, dibsnap does.
    TakeManagerSelection(manager, time);
    return;
  }
  if (!newlyOurs) return;
  manager->OwnedSince = selectionTime;
  // NOTE: ICCCM has a new manager tell the root window's clients (MANAGER) that it took over.
  xcb_client_message_event_t announce{};
  announce.response_type = XCB_CLIENT_MESSAGE;
  announce.format = 32;
  announce.window = manager->Root;
  announce.type = manager->Atoms.Manager;
  announce.data.data32[0] = selectionTime;
  announce.data.data32[1] = manager->Atoms.ClipboardManager;
  announce.data.data32[2] = manager->Window;
  xcb_send_event(manager->Connection, 0, manager->Root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&announce));
  xcb_flush(manager->Connection);
}

bool IsManagerRequest(const X11Manager& manager, const xcb_selection_request_event_t& request) {
  return manager.Connection != nullptr && manager.Window != XCB_NONE && request.owner == manager.Window &&
         request.selection == manager.Atoms.ClipboardManager;
}

void AnswerManagerRequest(X11Manager* manager, const xcb_selection_request_event_t& request, std::uint64_t selection,
                          bool nothingToRead, std::int64_t nowMs) {
  const ManagerAtoms& atoms = manager->Atoms;
  xcb_connection_t* connection = manager->Connection;
  const bool owned = manager->Owner == manager->Window &&
                     (request.time == XCB_CURRENT_TIME || request.time >= manager->OwnedSince);
  const xcb_atom_t property = PropertyOf(request);
  if (owned && request.target == atoms.Targets) {
    const xcb_atom_t targets[] = {atoms.Targets, atoms.Timestamp, atoms.SaveTargets};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 3, targets);
    NotifyRequestor(connection, request, property);
  } else if (owned && request.target == atoms.Timestamp) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                        &manager->OwnedSince);
    NotifyRequestor(connection, request, property);
  } else if (manager->Owner == manager->Window && request.target == atoms.SaveTargets) {
    // NOTE: GTK names its own CLIPBOARD time in SAVE_TARGETS, which may be older than the time
    // dibsnap became the manager: the request is about the clipboard, whenever it was copied.
    if (nothingToRead) {
      EndHandOver(*manager, request, true);
    } else {
      manager->Held.push_back(HandOver{request, selection, nowMs});
    }
  } else {
    NotifyRequestor(connection, request, XCB_NONE);
  }
}

void SettleHandOvers(X11Manager* manager, std::uint64_t current, std::uint64_t read, std::int64_t nowMs) {
  if (manager->Connection == nullptr || manager->Held.empty()) return;
  auto settled = std::stable_partition(manager->Held.begin(), manager->Held.end(), [&](const HandOver& held) {
    return held.Selection == current && held.Selection != read && nowMs - held.SinceMs < HandOverMostMs;
  });
  for (auto at = settled; at != manager->Held.end(); ++at) EndHandOver(*manager, at->Request, at->Selection == read);
  manager->Held.erase(settled, manager->Held.end());
}

xcb_window_t OtherManager(const X11Manager& manager) {
  return manager.Owner != manager.Window ? manager.Owner : xcb_window_t{XCB_NONE};
}

void StopManager(X11Manager* manager) {
  if (manager->Connection == nullptr) return;
  for (const HandOver& held : manager->Held) EndHandOver(*manager, held.Request, false);
  manager->Held.clear();
  if (manager->Owner == manager->Window) {
    xcb_set_selection_owner(manager->Connection, XCB_NONE, manager->Atoms.ClipboardManager, manager->OwnedSince);
    manager->Owner = XCB_NONE;
  }
  xcb_flush(manager->Connection);
  manager->Connection = nullptr;
}

void ForgetManager(X11Manager* manager) { *manager = X11Manager{}; }
