// Who gets a place on the operator page when it is full, and whose place they take. Pure
// bookkeeping of the page's connections: the polling thread says what each one does and
// asks, for each newcomer, what becomes of it; the system is asked nothing here but through
// the probe the caller hands in.
//
// A newcomer to a full page takes the place of a connection that is idle or whose request
// head has been arriving for longer than a browser ever takes, on the address that holds the
// most; never one with a complete head, a route at work or a reply. Staff (an address that
// holds a live session) take from anyone, come in over the total when there is nothing to
// take, and never lose a connection. Anyone else must have sent a whole request head first,
// as a browser does with its connection (a crowd that sends nothing, or heads that never
// end, would otherwise trade places with itself as fast as it can reconnect); they take only
// from an address that holds at least two more than their own, else come in over the total.
// A newcomer that has sent nothing yet waits for its head in a lobby of few seats; in a full
// lobby it takes the seat of an address that holds at least as many as its own, or none: a
// crowd that reconnects at once would otherwise push a device's seat out within microseconds,
// before the head its browser sends right after connecting. One whose head has begun and is
// not whole is not waited for: a browser's head comes in one piece, and a crowd of heads that
// never end would keep the seats from the devices whose heads are on their way.
// Room over the total is bounded, and staff's and everyone else's are apart: the crowd
// reconnects at once, staff a few times a second, and staff's long downloads must not shut
// a new device out either.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "remote_operator/access.hpp"

namespace pictova::remote_operator {

struct AdmissionLimits {
  unsigned max_connections = 256;
  unsigned max_per_peer = 16;
  // How far the connections may go over the total, for staff and for everyone else: those
  // closed to make room stay until the polling thread's next turn, and a newcomer that finds
  // nothing to take comes in over it.
  unsigned staff_room = 4;
  unsigned others_room = 2;
  // A browser sends its head at once: one still arriving after this may make room like an
  // idle connection.
  std::chrono::milliseconds slow_head{2000};
  // Newcomers to a full page that have sent nothing yet, held outside the page until their
  // heads come. Few: with the room over the total, the page's descriptors stay within 264.
  unsigned lobby_seats = 2;
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = const void*;  // the caller's own handle of a connection

  // Whether a connection that seems to wait received nothing since it began to wait. False
  // means a request has begun: it counts as a head arriving from then on.
  using IdleProbe = std::function<bool(Id)>;

  struct Verdict {
    enum class Kind {
      Admit,
      Wait,    // nothing to go on yet: ask again once its whole head is in, if it comes soon
      Refuse,  // close it at once
    } kind = Kind::Refuse;
    std::optional<Id> evict;            // the connection to close for it
    std::optional<std::size_t> unseat;  // Wait: the lobby's seat to close for it
  };

  explicit Admission(const AdmissionLimits& limits) : limits_(limits) {}

  // ---- what a connection does ----
  // Right after the admit() that let it in.
  void opened(Id id, const std::optional<IpAddress>& peer, Clock::time_point now);
  void closed(Id id);
  // Waiting for a request, from `now`: the start of its whole-request deadline too.
  void awaiting(Id id, Clock::time_point now);
  // A request's first bytes were seen; only a waiting connection takes note.
  void head_begun(Id id, Clock::time_point now);
  // The head is complete: its body is still within the deadline.
  void head_complete(Id id);
  // A route or a reply at work: no deadline.
  void answering(Id id);

  // ---- decisions ----
  // What becomes of a newcomer, and whether a whole request head waits on it already. An
  // eviction is counted as in flight until its connection closes. `staff`: the addresses
  // that hold a live session (only looked at when the page is full). `lobby`: the addresses
  // of the newcomers waiting for their heads, the longest waiting first; `head_begun`: part
  // of a head waits on the newcomer.
  Verdict admit(const std::optional<IpAddress>& newcomer, bool whole_head, std::span<const IpAddress> staff,
                Clock::time_point now, const IdleProbe& still_idle,
                std::span<const std::optional<IpAddress>> lobby = {}, bool head_begun = false);
  // The connections whose request has not arrived whole within `deadline`, each once.
  std::vector<Id> overdue(Clock::time_point now, std::chrono::milliseconds deadline);

  // Whether a newcomer needs room made for it. Written so that no imbalance of the two
  // counts could wrap around.
  bool full() const { return live() >= limits_.max_connections; }
  const AdmissionLimits& limits() const { return limits_; }
  unsigned connections() const { return connections_; }
  unsigned evicting() const { return evicting_; }

 private:
  // Whose room over the total a connection takes: one that came in over it, or one closed to
  // make room and not gone yet.
  enum class Room { None, Staff, Others };
  enum class Activity {
    Awaiting,      // no byte of a request seen since it began to wait
    HeadArriving,  // a head begun and not complete
    Busy,          // a complete head: its body, a route at work or a reply
  };
  struct Occupant {
    std::optional<IpAddress> peer;
    const unsigned* held = nullptr;  // the connections its address holds
    Activity activity = Activity::Awaiting;
    Clock::time_point since;                         // of the activity
    std::optional<Clock::time_point> request_since;  // the deadline's start; none while answering
    bool closing = false;                            // cut by the deadline or to make room
    bool evicted = false;                            // to make room
    Room room = Room::None;
  };

  Occupant* find(Id id);
  unsigned held(const std::optional<IpAddress>& peer) const;
  unsigned live() const { return connections_ - std::min(evicting_, connections_); }
  unsigned& used(Room room) { return used_[room == Room::Staff ? 0 : 1]; }
  void take(Occupant& occupant, Room room);

  AdmissionLimits limits_;
  std::unordered_map<Id, Occupant> occupants_;
  std::unordered_map<IpAddress, unsigned, IpAddressHash> held_;
  unsigned connections_ = 0;
  unsigned evicting_ = 0;
  unsigned used_[2] = {0, 0};   // staff's room, the others'
  Room pending_ = Room::None;  // for the newcomer the last admit() let in
};

}  // namespace pictova::remote_operator
