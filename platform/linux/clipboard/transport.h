// What the clipboard seam asks of a transport, the Wayland compositor's data-control protocol or
// the X server: one table of operations each transport fills. The seam holds the one chosen when
// it connected and calls through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/clipboard/selection_model.h"
#include "platform/linux/terminal/wait.h"

struct TransportOps {
  // Whether the connection is up.
  bool (*Connected)();
  // Connects again to the display the watch began on, quietly and with a deadline.
  bool (*Reconnect)();
  // Handles whatever the display has sent, without waiting; false, with the connection dropped,
  // when it broke.
  bool (*Pump)();
  // The selection as the display last reported it.
  SelectionReport (*Current)();
  // The targets (MIME types, or target names) selection offer offers.
  Answer (*ReadTargets)(std::uint64_t offer, std::vector<std::string>* targets);
  // The bytes of one of those targets, at most limit of them.
  Answer (*ReadTarget)(std::uint64_t offer, const std::string& target, std::size_t limit,
                       std::vector<std::uint8_t>* data);
  // Empties the clipboard: whatever is there for offer 0, otherwise only selection offer.
  bool (*Clear)(std::uint64_t offer);
  // Handles what the display sends until the selection changes (Ready), the deadline passes or a
  // key waits on the terminal; Broken, with the connection dropped, when it broke.
  WaitEnd (*Wait)(std::int64_t deadlineMs);
};

// Makes the seam call through ops from now on, with a model and a pass state of its own, as
// ConnectClipboard does with the transport it connects. For tests and fuzzing, which bring a
// transport of their own.
void UseTransport(const TransportOps* ops);
