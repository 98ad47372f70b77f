#include "remote_operator/admission.hpp"

#include <algorithm>
#include <utility>

namespace pictova::remote_operator {

namespace {

Admission::Verdict verdict(Admission::Verdict::Kind kind, std::optional<Admission::Id> evict = std::nullopt,
                           std::optional<std::size_t> unseat = std::nullopt) {
  return {kind, evict, unseat};
}

}  // namespace

Admission::Occupant* Admission::find(Id id) {
  const auto it = occupants_.find(id);
  return it == occupants_.end() ? nullptr : &it->second;
}

unsigned Admission::held(const std::optional<IpAddress>& peer) const {
  const auto it = peer ? held_.find(*peer) : held_.end();
  return it == held_.end() ? 0 : it->second;
}

void Admission::take(Occupant& occupant, Room room) {
  if (occupant.room != Room::None && used(occupant.room) > 0) --used(occupant.room);
  occupant.room = room;
  if (room != Room::None) ++used(room);
}

void Admission::opened(Id id, const std::optional<IpAddress>& peer, Clock::time_point now) {
  const Room room = std::exchange(pending_, Room::None);
  auto [it, inserted] = occupants_.try_emplace(id);
  if (!inserted) return;
  Occupant& occupant = it->second;
  occupant.peer = peer;
  if (peer) occupant.held = &++held_[*peer];
  take(occupant, room);
  ++connections_;
  awaiting(id, now);
}

void Admission::closed(Id id) {
  const auto it = occupants_.find(id);
  if (it == occupants_.end()) return;
  Occupant& gone = it->second;
  if (const auto& peer = gone.peer) {
    const auto held = held_.find(*peer);
    if (held != held_.end() && --held->second == 0) held_.erase(held);
  }
  if (gone.room != Room::None) {
    take(gone, Room::None);
  } else if (!gone.evicted && live() > limits_.max_connections) {
    // A place of the total is free: one that came in over it has it now, staff's first.
    Occupant* over = nullptr;
    for (auto& [other, occupant] : occupants_)
      if (!occupant.evicted && occupant.room != Room::None && (!over || occupant.room == Room::Staff))
        over = &occupant;
    if (over) take(*over, Room::None);
  }
  if (gone.evicted && evicting_ > 0) --evicting_;
  if (connections_ > 0) --connections_;
  occupants_.erase(it);
}

void Admission::awaiting(Id id, Clock::time_point now) {
  if (Occupant* occupant = find(id)) {
    occupant->activity = Activity::Awaiting;
    occupant->since = now;
    occupant->request_since = now;
  }
}

void Admission::head_begun(Id id, Clock::time_point now) {
  Occupant* occupant = find(id);
  if (!occupant || occupant->activity != Activity::Awaiting) return;
  occupant->activity = Activity::HeadArriving;
  occupant->since = now;
}

void Admission::head_complete(Id id) {
  if (Occupant* occupant = find(id)) occupant->activity = Activity::Busy;
}

void Admission::answering(Id id) {
  if (Occupant* occupant = find(id)) {
    occupant->activity = Activity::Busy;
    occupant->request_since.reset();
  }
}

Admission::Verdict Admission::admit(const std::optional<IpAddress>& newcomer, bool whole_head,
                                    std::span<const IpAddress> staff, Clock::time_point now,
                                    const IdleProbe& still_idle, std::span<const std::optional<IpAddress>> lobby,
                                    bool head_begun) {
  using enum Verdict::Kind;
  pending_ = Room::None;
  const unsigned newcomer_held = held(newcomer);
  if (newcomer_held >= limits_.max_per_peer) return verdict(Refuse);
  if (!full()) return verdict(Admit);

  const auto is_staff = [staff](const std::optional<IpAddress>& peer) {
    return peer && std::ranges::find(staff, *peer) != staff.end();
  };
  const bool newcomer_staff = is_staff(newcomer);
  if (!newcomer_staff && !whole_head) {
    if (head_begun) return verdict(Refuse);
    if (lobby.size() < limits_.lobby_seats) return verdict(Wait);
    // Its own address's seat first, else that of the address that holds the most; the
    // longest waiting of them. Never that of an address holding fewer than its own.
    const auto rank = [&](std::size_t i) { return std::pair(lobby[i] == newcomer, held(lobby[i])); };
    std::optional<std::size_t> seat;
    for (std::size_t i = 0; i < lobby.size(); ++i)
      if (held(lobby[i]) >= newcomer_held && (!seat || rank(i) > rank(*seat))) seat = i;
    if (!seat) return verdict(Refuse);
    return verdict(Wait, std::nullopt, seat);
  }
  const Room room = newcomer_staff ? Room::Staff : Room::Others;
  if (used(room) >= (newcomer_staff ? limits_.staff_room : limits_.others_room)) return verdict(Refuse);

  std::vector<std::pair<Id, Occupant*>> candidates;
  for (auto& [id, occupant] : occupants_) {
    if (occupant.closing || occupant.activity == Activity::Busy || !occupant.held) continue;
    if (occupant.activity == Activity::HeadArriving && now - occupant.since < limits_.slow_head) continue;
    // Staff's connections are never taken, their kept-alive one least of all.
    if (is_staff(occupant.peer)) continue;
    // Addresses that hold about as many as each other never trade connections back and forth.
    if (!newcomer_staff && newcomer_held > 0 && *occupant.held < newcomer_held + 2) continue;
    candidates.emplace_back(id, &occupant);
  }
  // The busiest address first, and on it the connection that has waited the longest.
  std::ranges::sort(candidates, [](const auto& a, const auto& b) {
    if (*a.second->held != *b.second->held) return *a.second->held > *b.second->held;
    return a.second->since < b.second->since;
  });
  for (auto& [id, occupant] : candidates) {
    // One found to have begun a request is not asked about again before its next wait: each
    // connection costs the system one question a request at most.
    if (occupant->activity == Activity::Awaiting && !still_idle(id)) {
      occupant->activity = Activity::HeadArriving;
      occupant->since = now;
      continue;
    }
    // The newcomer has its place, over the total if that one was; it is over the total in
    // the newcomer's room until it is gone.
    pending_ = occupant->room;
    take(*occupant, room);
    occupant->closing = true;
    occupant->evicted = true;
    ++evicting_;
    return verdict(Admit, id);
  }
  pending_ = room;
  return verdict(Admit);
}

std::vector<Admission::Id> Admission::overdue(Clock::time_point now, std::chrono::milliseconds deadline) {
  std::vector<Id> late;
  for (auto& [id, occupant] : occupants_) {
    if (occupant.closing || !occupant.request_since || now - *occupant.request_since < deadline) continue;
    occupant.closing = true;
    late.push_back(id);
  }
  return late;
}

}  // namespace pictova::remote_operator
