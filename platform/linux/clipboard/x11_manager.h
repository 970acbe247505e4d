// dibsnap as the X11 clipboard manager while no other program is one: it owns CLIPBOARD_MANAGER
// and answers SAVE_TARGETS, the request a program makes of the manager as it exits, so that the
// program waits until dibsnap has read its clipboard (the image becomes a file as any copy does)
// and then goes. dibsnap keeps nothing else: what is not an image goes with the program, as it
// would without a manager. It gives way to a manager that takes CLIPBOARD_MANAGER, takes it again
// when nobody owns it, and releases it when it stops.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/linux/clipboard/transport.h"

// Longest a program handing its clipboard over is kept waiting for dibsnap's read: as long as
// GTK itself waits for the manager (Qt waits 5 s).
inline constexpr std::int64_t HandOverMostMs = FirstReplyMs;

// Sends requestor the SelectionNotify that ends request: property names where the answer is, or
// XCB_NONE for a refusal.
void NotifyRequestor(xcb_connection_t* connection, const xcb_selection_request_event_t& request,
                     xcb_atom_t property);

struct ManagerAtoms {
  xcb_atom_t ClipboardManager = XCB_NONE;
  xcb_atom_t SaveTargets = XCB_NONE;
  xcb_atom_t Targets = XCB_NONE;
  xcb_atom_t Timestamp = XCB_NONE;
  xcb_atom_t Manager = XCB_NONE;
  xcb_atom_t Null = XCB_NONE;
};

// A program's SAVE_TARGETS request, held until the clipboard selection it hands over is read.
struct HandOver {
  xcb_selection_request_event_t Request{};
  std::uint64_t Selection = 0;  // the transport's name of the CLIPBOARD selection when it came
  std::int64_t SinceMs = 0;
};

struct X11Manager {
  xcb_connection_t* Connection = nullptr;
  xcb_window_t Root = XCB_NONE;
  xcb_window_t Window = XCB_NONE;  // owns CLIPBOARD_MANAGER while dibsnap is the manager
  ManagerAtoms Atoms;
  xcb_window_t Owner = XCB_NONE;   // of CLIPBOARD_MANAGER, as XFixes last reported it
  xcb_timestamp_t OwnedSince = 0;  // while Window owns it
  std::vector<HandOver> Held;
};

// Starts the manager on connection with its own window, once the owner of CLIPBOARD_MANAGER is
// known (owner, at server time now): takes it when nobody owns it.
void StartManager(X11Manager* manager, xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                  const ManagerAtoms& atoms, xcb_window_t owner, xcb_timestamp_t now);

// Notes the owner of CLIPBOARD_MANAGER as XFixes reported it at server time: dibsnap's own window
// (announced as the manager), another manager (given way to), or nobody (taken again).
void NoteManagerOwner(X11Manager* manager, xcb_window_t owner, xcb_timestamp_t selectionTime, xcb_timestamp_t time);

// Whether request is for CLIPBOARD_MANAGER as dibsnap's window owns it.
bool IsManagerRequest(const X11Manager& manager, const xcb_selection_request_event_t& request);

// Answers request (IsManagerRequest): TARGETS and TIMESTAMP at once; SAVE_TARGETS at once when
// nothing is left to read of the CLIPBOARD selection named selection, else once it has been read
// (SettleHandOvers); anything else is refused.
void AnswerManagerRequest(X11Manager* manager, const xcb_selection_request_event_t& request, std::uint64_t selection,
                          bool nothingToRead, std::int64_t nowMs);

// Tells each program whose hand-over is held that it may go, once its selection was read (read),
// replaced (it is not current), or it has waited HandOverMostMs.
void SettleHandOvers(X11Manager* manager, std::uint64_t current, std::uint64_t read, std::int64_t nowMs);

// Whether a true clipboard manager, not dibsnap, owns CLIPBOARD_MANAGER, and its window.
xcb_window_t OtherManager(const X11Manager& manager);

// Tells every program still waiting that it may go, and gives CLIPBOARD_MANAGER up.
void StopManager(X11Manager* manager);

// Forgets the manager with a connection that is gone (the server released what it owned).
void ForgetManager(X11Manager* manager);
