// A CLIPBOARD owner that misbehaves on purpose, for the fault tests. It takes the CLIPBOARD,
// offers image targets in TARGETS and then, for a conversion to one of them:
//   mute          answers nothing at all, not even TARGETS
//   mute-image    answers TARGETS but never the image
//   refuse-image  answers TARGETS and refuses the image, as a clipboard manager still saving does
//   incr-stall    starts an INCR transfer, sends --chunks chunks and then nothing more
//   oversize      sends --size bytes by INCR in --chunk byte chunks (more than a reader should take)
//   serve         sends the file given by --file, by INCR when it is larger than --chunk
//   incr-late     starts an INCR transfer of --size bytes, sends its first chunk --delay-ms late and
//                 then one chunk for every deletion at once, also after it lost the CLIPBOARD
// An INCR answer announces the transfer's size, or the --announce value ("empty" for none at all,
// as some owners send it). With --delay-ms, serve answers each image request that late (as a
// toolkit that encodes on demand does), still handling events meanwhile; --ignore-targets N leaves
// the first N TARGETS requests unanswered. It takes the CLIPBOARD with a real timestamp and, with
// --strict-clear, ignores a SelectionClear whose time is not later than that (as Qt 5 does).
// It prints "ready" once it owns the CLIPBOARD, one "request <target>" line and one
// "request-time <target> <time> <own time>" line per conversion asked of it, "ignored clear" for
// a clear it ignores, "grabbed" once, with --grab, it has answered an image
// request and holds the server grabbed (so that the requestor's next request is never answered), "lost" when it loses the CLIPBOARD (then it exits 0, unless a transfer is
// still going), and exits 3 after --lifetime seconds in any case. With --manager its window owns
// CLIPBOARD_MANAGER too, as a clipboard manager's own copy of a program's clipboard is owned.
#include <poll.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string Mode;
  std::vector<std::string> Targets{"image/png", "image/bmp"};
  std::uint64_t Size = 300ull << 20;
  std::uint32_t Chunk = 256u << 10;
  int Chunks = 1;
  int LifetimeSeconds = 120;
  std::string File;
  std::string Announce;  // empty: the size
  int DelayMs = 0;
  int IgnoreTargets = 0;
  int RefuseTargets = 0;
  bool StrictClear = false;
  bool Grab = false;
  bool Manager = false;
};

// An answer held back until its time has come.
struct Delayed {
  double Due = 0;
  xcb_selection_request_event_t Request{};
};

// A transfer in progress by INCR: which window and property it writes, and what is left.
struct Transfer {
  xcb_window_t Requestor = 0;
  xcb_atom_t Property = 0;
  xcb_atom_t Type = 0;
  std::uint64_t Sent = 0;
  std::uint64_t Total = 0;
  int ChunksSent = 0;
  bool Finished = false;
  double FirstChunkDue = 0;  // incr-late: when the first chunk goes out
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

xcb_atom_t Intern(xcb_connection_t* c, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string AtomName(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return "?";
  return std::string(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

bool ParseOptions(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->Mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--strict-clear" || key == "--grab" || key == "--manager") {
      (key == "--grab" ? o->Grab : key == "--manager" ? o->Manager : o->StrictClear) = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[i + 1];
    if (key == "--delay-ms") {
      o->DelayMs = std::atoi(value);
    } else if (key == "--ignore-targets") {
      o->IgnoreTargets = std::atoi(value);
    } else if (key == "--refuse-targets") {
      o->RefuseTargets = std::atoi(value);
    } else if (key == "--targets") {
      o->Targets.clear();
      std::string list = value;
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) o->Targets.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (key == "--size") {
      o->Size = std::strtoull(value, nullptr, 10);
    } else if (key == "--chunk") {
      o->Chunk = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (key == "--chunks") {
      o->Chunks = std::atoi(value);
    } else if (key == "--lifetime") {
      o->LifetimeSeconds = std::atoi(value);
    } else if (key == "--file") {
      o->File = value;
    } else if (key == "--announce") {
      o->Announce = value;
    } else {
      return false;
    }
  }
  const std::string& m = o->Mode;
  return (m == "mute" || m == "mute-image" || m == "refuse-image" || m == "incr-stall" || m == "oversize" || m == "serve" ||
          m == "incr-late") &&
         o->Chunk > 0 && (m != "serve" || !o->File.empty());
}

void Notify(xcb_connection_t* c, const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(c);
}

// The bytes of the transfer from offset on, at most count of them: the file, or for oversize a PNG
// signature followed by zeros.
std::vector<std::uint8_t> Payload(const Options& o, const std::vector<std::uint8_t>& file, std::uint64_t offset,
                                  std::uint64_t count) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count), 0);
  if (o.Mode == "serve") {
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), count, bytes.begin());
    return bytes;
  }
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (std::uint64_t i = offset; i < 8 && i < offset + count; ++i) bytes[static_cast<std::size_t>(i - offset)] = kSignature[i];
  return bytes;
}

// Writes the next INCR chunk of t, or the closing empty one; the stall mode stops after its chunks.
void SendChunk(xcb_connection_t* c, const Options& o, const std::vector<std::uint8_t>& file, Transfer* t) {
  if (o.Mode == "incr-stall" && t->ChunksSent >= o.Chunks) return;
  const std::uint64_t count = std::min<std::uint64_t>(o.Chunk, t->Total - t->Sent);
  const std::vector<std::uint8_t> bytes = Payload(o, file, t->Sent, count);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, t->Requestor, t->Property, t->Type, 8,
                      static_cast<std::uint32_t>(bytes.size()), bytes.data());
  xcb_flush(c);
  t->Sent += count;
  ++t->ChunksSent;
  if (count == 0) t->Finished = true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: clipboard_owner mute|mute-image|incr-stall|oversize|serve|incr-late [--targets a,b] [--size N] "
                 "[--chunk N] [--chunks N] [--file PATH] [--announce N|empty] [--delay-ms N] [--ignore-targets N] [--refuse-targets N] "
                 "[--strict-clear] [--grab] [--lifetime S]\n");
    return 2;
  }
  std::vector<std::uint8_t> file;
  if (o.Mode == "serve") {
    std::ifstream in(o.File, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "clipboard_owner: cannot read %s\n", o.File.c_str());
      return 2;
    }
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    o.Size = file.size();
  }

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "clipboard_owner: cannot connect to the X server\n");
    return 2;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screens.data->root_visual, XCB_CW_EVENT_MASK, &mask);

  const xcb_atom_t clipboard = Intern(c, "CLIPBOARD");
  const xcb_atom_t targetsAtom = Intern(c, "TARGETS");
  const xcb_atom_t incr = Intern(c, "INCR");
  std::vector<xcb_atom_t> imageAtoms;
  for (const std::string& t : o.Targets) imageAtoms.push_back(Intern(c, t));

  // The server's time, from the notification of an empty append, to take the CLIPBOARD with.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, incr, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(c);
  xcb_timestamp_t ownTime = XCB_CURRENT_TIME;
  while (ownTime == XCB_CURRENT_TIME) {
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(xcb_wait_for_event(c));
    if (!event) return 2;
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      ownTime = reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
    }
  }
  if (o.Manager) xcb_set_selection_owner(c, window, Intern(c, "CLIPBOARD_MANAGER"), ownTime);
  xcb_set_selection_owner(c, window, clipboard, ownTime);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
  if (!owner || owner->owner != window) {
    std::fprintf(stderr, "clipboard_owner: could not take the CLIPBOARD\n");
    return 2;
  }
  Say("ready");

  std::vector<Transfer> transfers;
  std::vector<Delayed> delayed;
  bool lost = false;
  int targetsAsked = 0;
  // Answers one request for an image target.
  auto answerImage = [&](const xcb_selection_request_event_t& request) {
    const xcb_atom_t property = request.property == xcb_atom_t{XCB_ATOM_NONE} ? request.target : request.property;
    if (o.Mode == "serve" && o.Size <= o.Chunk) {
      if (o.Grab) xcb_grab_server(c);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          static_cast<std::uint32_t>(file.size()), file.data());
      Notify(c, request, property);
      if (o.Grab) {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        Say("grabbed");
      }
      return;
    }
    // NOTE: the requestor's property changes are watched before the INCR answer goes out, so
    // that its first deletion cannot be missed.
    const std::uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &watch);
    const auto lowerBound = static_cast<std::uint32_t>(
        o.Announce.empty() ? std::min<std::uint64_t>(o.Size, UINT32_MAX) : std::strtoul(o.Announce.c_str(), nullptr, 10));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, incr, 32,
                        o.Announce == "empty" ? 0 : 1, &lowerBound);
    Notify(c, request, property);
    Transfer t;
    t.Requestor = request.requestor;
    t.Property = property;
    t.Type = request.target;
    t.Total = o.Size;
    transfers.push_back(t);
  };

  const double deadline = Now() + o.LifetimeSeconds;
  const int fd = xcb_get_file_descriptor(c);
  for (;;) {
    const double now = Now();
    for (std::size_t i = 0; i < delayed.size();) {
      if (delayed[i].Due > now) {
        ++i;
        continue;
      }
      answerImage(delayed[i].Request);
      delayed.erase(delayed.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (Transfer& t : transfers) {
      if (t.FirstChunkDue > 0 && t.FirstChunkDue <= now) {
        t.FirstChunkDue = 0;
        SendChunk(c, o, file, &t);
      }
    }
    if (lost && transfers.empty()) {
      xcb_disconnect(c);
      return 0;
    }
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(xcb_poll_for_event(c));
    if (!event) {
      if (xcb_connection_has_error(c)) {
        Say("disconnected");
        return 4;
      }
      const double left = deadline - Now();
      if (left <= 0) {
        Say("lifetime over");
        return 3;
      }
      double wait = std::min(left, 1.0);
      for (const Delayed& d : delayed) wait = std::min(wait, std::max(0.0, d.Due - Now()));
      for (const Transfer& t : transfers) {
        if (t.FirstChunkDue > 0) wait = std::min(wait, std::max(0.0, t.FirstChunkDue - Now()));
      }
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(wait * 1000) + 1);
      continue;
    }
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_CLEAR: {
        const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(event.get());
        if (o.StrictClear && clear.time <= ownTime) {
          Say("ignored clear");
          break;
        }
        Say("lost");
        lost = true;
        if (o.Mode != "incr-late") transfers.clear();
        break;
      }
      case XCB_SELECTION_REQUEST: {
        const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event.get());
        const std::string target = AtomName(c, request.target);
        Say("request " + target);
        Say("request-time " + target + " " + std::to_string(request.time) + " " + std::to_string(ownTime));
        if (o.Mode == "mute") break;
        const xcb_atom_t property = request.property == xcb_atom_t{XCB_ATOM_NONE} ? request.target : request.property;
        if (request.target == targetsAtom) {
          if (targetsAsked++ < o.IgnoreTargets) break;
          if (targetsAsked <= o.IgnoreTargets + o.RefuseTargets) {
            Notify(c, request, XCB_ATOM_NONE);
            break;
          }
          std::vector<xcb_atom_t> offered{targetsAtom};
          offered.insert(offered.end(), imageAtoms.begin(), imageAtoms.end());
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                              static_cast<std::uint32_t>(offered.size()), offered.data());
          Notify(c, request, property);
          break;
        }
        if (std::find(imageAtoms.begin(), imageAtoms.end(), request.target) == imageAtoms.end() ||
            o.Mode == "refuse-image") {
          Notify(c, request, XCB_ATOM_NONE);
          break;
        }
        if (o.Mode == "mute-image") break;
        if (o.DelayMs > 0 && o.Mode == "serve") {
          delayed.push_back(Delayed{Now() + o.DelayMs / 1000.0, request});
          break;
        }
        answerImage(request);
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& change = *reinterpret_cast<xcb_property_notify_event_t*>(event.get());
        if (change.state != XCB_PROPERTY_DELETE) break;
        for (Transfer& t : transfers) {
          if (t.Finished || t.Requestor != change.window || t.Property != change.atom) continue;
          if (o.Mode == "incr-late" && t.ChunksSent == 0) {
            if (t.FirstChunkDue == 0) t.FirstChunkDue = Now() + o.DelayMs / 1000.0;
            continue;
          }
          SendChunk(c, o, file, &t);
        }
        transfers.erase(std::remove_if(transfers.begin(), transfers.end(), [](const Transfer& t) { return t.Finished; }),
                        transfers.end());
        break;
      }
      default:
        break;
    }
  }
}
