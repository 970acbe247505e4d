// The rules dibsnap reads a clipboard selection by, the same on every transport (X11, Wayland):
// the deadlines an owner gets, and how a wait for it can end.
#pragma once

#include <cstdint>

// Longest wait for an owner's first reply to a request.
// NOTE: toolkits encode an image only when it is asked for; a 5K photo takes GTK and Qt over two
// seconds. The wait gives way at once to a key press or to a newer copy.
inline constexpr std::int64_t FirstReplyMs = 10000;
// Longest wait for the owner without any progress once its reply has begun; every chunk that
// arrives starts it anew.
inline constexpr std::int64_t TransferQuietMs = 1000;
// Longest a whole transfer may take from the owner's first reply on, however steadily it comes.
inline constexpr std::int64_t TransferTotalMs = 5000;
// Longest wait for the display server itself: connecting, and each of its replies.
inline constexpr std::int64_t ServerWaitMs = 2000;
// How often a wait on an owner looks for a key press.
inline constexpr std::int64_t KeyCheckMs = 100;

// How asking an owner for the selection's content ended.
enum class Answer {
  Complete,    // the value is in
  Refused,     // the owner said no
  Silent,      // no reply within FirstReplyMs
  Failed,      // a transfer begun stalled, ran too long, sent too much, or ended with nothing
  Key,         // a key was pressed while waiting
  Superseded,  // another copy replaced the selection while waiting
  Broken,      // the link to the display server broke, or the server did not answer
};
