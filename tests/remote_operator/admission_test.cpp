// Who gets a place on a full operator page and whose place they take, on a page of four
// (three per address; over the total, two for staff and one for everyone else), without a
// socket.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "remote_operator/admission.hpp"

namespace pictova::remote_operator {
namespace {

using namespace std::chrono_literals;
using Clock = Admission::Clock;
using Kind = Admission::Verdict::Kind;

constexpr AdmissionLimits kSmallPage{
    .max_connections = 4, .max_per_peer = 3, .staff_room = 2, .others_room = 1, .slow_head = 2000ms};
const Clock::time_point kNow{std::chrono::hours(1)};
constexpr const char* kStaff = "10.0.0.9";
constexpr const char* kOtherStaff = "10.0.0.8";

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// What a connection does, and for how long.
enum class Doing { Idle, HeadArriving, HeadComplete, Answering };

struct Seat {
  const char* peer;
  Doing doing;
  std::chrono::milliseconds for_;
};

// A page of connections, each one's id the address of its slot.
struct Page {
  explicit Page(const std::vector<Seat>& seats, const AdmissionLimits& limits = kSmallPage) : admission(limits) {
    for (std::size_t i = 0; i < seats.size(); ++i) {
      const Seat& seat = seats[i];
      const auto since = kNow - seat.for_;
      admission.opened(id(i), ip(seat.peer), since);
      if (seat.doing == Doing::Idle) continue;
      admission.head_begun(id(i), since);
      if (seat.doing == Doing::HeadComplete) admission.head_complete(id(i));
      if (seat.doing == Doing::Answering) admission.answering(id(i));
    }
  }

  Admission::Id id(std::size_t i) const { return &slots[i]; }

  // The verdict, with the index of the connection taken (-1 for none); every connection
  // that seems to wait is idle unless named in `busy`. `lobby`: the addresses waiting for
  // their heads, the longest waiting first; the seat given up is kept in `unseated`.
  // `head_begun`: part of a head waits on the newcomer.
  std::pair<Kind, int> admit(const char* newcomer, bool whole_head, std::vector<std::size_t> busy = {},
                             Clock::time_point now = kNow, const std::vector<const char*>& lobby = {},
                             bool head_begun = false) {
    const std::vector<IpAddress> staff{ip(kStaff), ip(kOtherStaff)};
    std::vector<std::optional<IpAddress>> seated;
    for (const char* peer : lobby) seated.push_back(ip(peer));
    const auto verdict = admission.admit(
        ip(newcomer), whole_head, staff, now,
        [&](Admission::Id asked) {
          probed.push_back(asked);
          for (std::size_t i : busy)
            if (asked == id(i)) return false;
          return true;
        },
        seated, head_begun);
    int taken = -1;
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (verdict.evict == id(i)) taken = static_cast<int>(i);
    unseated = verdict.unseat ? static_cast<int>(*verdict.unseat) : -1;
    return {verdict.kind, taken};
  }

  std::array<char, 12> slots{};
  Admission admission;
  std::vector<Admission::Id> probed;
  int unseated = -1;
};

TEST(OperatorAdmission, WhoGetsInAndWhosePlaceTheyTake) {
  const struct {
    const char* name;
    std::vector<Seat> page;
    const char* newcomer;
    bool whole_head;  // a whole request head waits on it already
    Kind kind;
    int taken;
    std::vector<const char*> lobby = {};  // newcomers waiting for their heads, the longest waiting first
    int unseated = -1;                    // the lobby's seat given up for the newcomer
    bool head_begun = false;              // part of a head waits on it
  } cases[] = {
      {"a page with room takes a silent newcomer",
       {{"10.0.0.1", Doing::Idle, 1s}, {"10.0.0.2", Doing::Idle, 1s}, {"10.0.0.3", Doing::Idle, 1s}},
       "10.0.0.4", false, Kind::Admit, -1},
      {"an address at its cap is refused, room or not",
       {{"10.0.0.1", Doing::Idle, 1s}, {"10.0.0.1", Doing::Idle, 1s}, {"10.0.0.1", Doing::Idle, 1s}},
       "10.0.0.1", true, Kind::Refuse, -1},
      {"a newcomer to a full page without a whole head waits for it",
       {{"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.2", Doing::Idle, 9s},
        {"10.0.0.3", Doing::Idle, 9s}},
       "10.0.0.4", false, Kind::Wait, -1},
      {"in a full lobby it takes the seat of the address that holds the most",
       {{"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.2", Doing::Idle, 9s},
        {"10.0.0.3", Doing::Idle, 9s}},
       "10.0.0.2", false, Kind::Wait, -1, {"10.0.0.3", "10.0.0.1"}, 1},
      {"... never one of an address that holds fewer than its own: when all are, it is closed",
       {{"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.2", Doing::Idle, 9s},
        {"10.0.0.3", Doing::Idle, 9s}},
       "10.0.0.1", false, Kind::Refuse, -1, {"10.0.0.5", "10.0.0.2"}},
      {"... a device that holds nothing takes the seat that waited longest of those that hold nothing",
       {{"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.2", Doing::Idle, 9s},
        {"10.0.0.3", Doing::Idle, 9s}},
       "10.0.0.6", false, Kind::Wait, -1, {"10.0.0.5", "10.0.0.4"}, 0},
      {"... and its own address's seat before any other",
       {{"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.2", Doing::Idle, 9s},
        {"10.0.0.3", Doing::Idle, 9s}},
       "10.0.0.3", false, Kind::Wait, -1, {"10.0.0.1", "10.0.0.3"}, 1},
      {"a newcomer to a full page whose head has begun and is not whole is not waited for",
       {{"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.2", Doing::Idle, 9s},
        {"10.0.0.3", Doing::Idle, 9s}},
       "10.0.0.4", false, Kind::Refuse, -1, {}, -1, true},
      {"a request takes the place that waited longest on the busiest address",
       {{"10.0.0.1", Doing::Idle, 9s}, {"10.0.0.2", Doing::Idle, 1s}, {"10.0.0.2", Doing::Idle, 3s},
        {"10.0.0.2", Doing::Idle, 2s}},
       "10.0.0.4", true, Kind::Admit, 2},
      {"never a complete head, a route at work or a young head; an old head goes like an idle one",
       {{"10.0.0.1", Doing::HeadComplete, 9s}, {"10.0.0.1", Doing::Answering, 9s},
        {"10.0.0.1", Doing::HeadArriving, 1900ms}, {"10.0.0.2", Doing::HeadArriving, 2100ms}},
       "10.0.0.4", true, Kind::Admit, 3},
      {"nothing to take: a request comes in over the total",
       {{"10.0.0.1", Doing::HeadComplete, 9s}, {"10.0.0.1", Doing::Answering, 9s},
        {"10.0.0.1", Doing::HeadArriving, 1s}, {"10.0.0.2", Doing::HeadArriving, 1s}},
       "10.0.0.4", true, Kind::Admit, -1},
      {"an address holding one takes nothing from others holding two",
       {{"10.0.0.1", Doing::Idle, 1s}, {"10.0.0.1", Doing::Idle, 1s}, {"10.0.0.2", Doing::Idle, 9s},
        {"10.0.0.3", Doing::Idle, 9s}},
       "10.0.0.2", true, Kind::Admit, -1},
      {"... and from one holding three, it does",
       {{"10.0.0.1", Doing::Idle, 1s}, {"10.0.0.1", Doing::Idle, 2s}, {"10.0.0.1", Doing::Idle, 1s},
        {"10.0.0.2", Doing::Idle, 9s}},
       "10.0.0.2", true, Kind::Admit, 1},
      {"staff need send nothing, and take from an address that holds no more than they do",
       {{kStaff, Doing::Idle, 1s}, {"10.0.0.1", Doing::Idle, 2s}, {"10.0.0.2", Doing::Idle, 3s},
        {"10.0.0.3", Doing::Idle, 1s}},
       kStaff, false, Kind::Admit, 2},
      {"staff's connections are never taken, their kept-alive one neither, however long it waited",
       {{kStaff, Doing::Idle, 9s}, {kStaff, Doing::Idle, 8s}, {"10.0.0.1", Doing::Idle, 1s},
        {"10.0.0.2", Doing::Idle, 2s}},
       "10.0.0.4", true, Kind::Admit, 3},
      {"... not even for staff, who come in over the total",
       {{kStaff, Doing::Idle, 9s}, {kOtherStaff, Doing::Idle, 9s}, {"10.0.0.1", Doing::HeadComplete, 9s},
        {"10.0.0.2", Doing::HeadArriving, 1s}},
       kOtherStaff, false, Kind::Admit, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(c.page);
    const auto [kind, taken] = page.admit(c.newcomer, c.whole_head, {}, kNow, c.lobby, c.head_begun);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(page.unseated, c.unseated);
    EXPECT_EQ(page.admission.evicting(), taken >= 0 ? 1u : 0u);
  }
}

TEST(OperatorAdmission, RoomOverTheTotalIsBoundedAndStaffsIsApart) {
  Page page({{"10.0.0.1", Doing::Idle, 9s},
             {"10.0.0.1", Doing::Idle, 8s},
             {"10.0.0.2", Doing::Idle, 7s},
             {"10.0.0.2", Doing::Idle, 6s}});
  const auto comes_in = [&](std::size_t slot, const char* peer) { page.admission.opened(page.id(slot), ip(peer), kNow); };
  // The others' room: one closing at a time.
  EXPECT_EQ(page.admit("10.0.0.3", true), std::pair(Kind::Admit, 0));
  comes_in(4, "10.0.0.3");
  EXPECT_EQ(page.admit("10.0.0.4", true), std::pair(Kind::Refuse, -1));
  // Staff's, whatever the others use.
  EXPECT_EQ(page.admit(kStaff, false), std::pair(Kind::Admit, 1));
  comes_in(5, kStaff);
  EXPECT_EQ(page.admit(kStaff, false), std::pair(Kind::Admit, 2));
  comes_in(6, kStaff);
  EXPECT_EQ(page.admit(kStaff, false), std::pair(Kind::Refuse, -1));
  EXPECT_EQ(page.admission.connections(), 7u);
  EXPECT_EQ(page.admission.evicting(), 3u);

  // Once the closed ones are gone the page is full again, no more; a close said twice frees
  // its place once.
  for (std::size_t closed : {0u, 1u, 2u, 0u}) page.admission.closed(page.id(closed));
  EXPECT_EQ(page.admission.connections(), 4u);
  EXPECT_EQ(page.admission.evicting(), 0u);
  EXPECT_TRUE(page.admission.full());

  // Nothing left to take: staff come in over the total, and so does a request of someone
  // else's, in a room of its own.
  for (std::size_t busy : {3u, 4u, 5u, 6u}) page.admission.answering(page.id(busy));
  EXPECT_EQ(page.admit(kStaff, false), std::pair(Kind::Admit, -1));
  comes_in(7, kStaff);
  EXPECT_EQ(page.admit(kOtherStaff, false), std::pair(Kind::Admit, -1));
  comes_in(8, kOtherStaff);
  EXPECT_EQ(page.admit(kOtherStaff, false), std::pair(Kind::Refuse, -1));
  EXPECT_EQ(page.admit("10.0.0.4", true), std::pair(Kind::Admit, -1));
  comes_in(9, "10.0.0.4");
  page.admission.answering(page.id(9));
  EXPECT_EQ(page.admit("10.0.0.5", true), std::pair(Kind::Refuse, -1));
  // A place of the total freed goes to one of those over it, staff's first.
  page.admission.closed(page.id(3));
  EXPECT_EQ(page.admit(kOtherStaff, false), std::pair(Kind::Admit, -1));
  EXPECT_EQ(page.admit("10.0.0.5", true), std::pair(Kind::Refuse, -1));
}

TEST(OperatorAdmission, AConnectionFoundToHaveBegunARequestIsAskedOnceAndTakenOnlyWhenItsHeadIsOld) {
  Page page({{"10.0.0.1", Doing::Idle, 9s},
             {"10.0.0.1", Doing::Idle, 8s},
             {"10.0.0.2", Doing::Idle, 7s},
             {"10.0.0.3", Doing::HeadComplete, 9s}});
  EXPECT_EQ(page.admit("10.0.0.4", true, {0}), std::pair(Kind::Admit, 1));
  EXPECT_EQ(page.probed, (std::vector{page.id(0), page.id(1)}));
  page.admission.closed(page.id(1));
  page.admission.opened(page.id(4), ip("10.0.0.4"), kNow);
  page.admission.head_begun(page.id(4), kNow);
  page.admission.head_complete(page.id(4));

  // Its head is young: the next newcomer takes the other idle one, asking nothing of it.
  page.probed.clear();
  EXPECT_EQ(page.admit("10.0.0.5", true, {0}), std::pair(Kind::Admit, 2));
  EXPECT_EQ(page.probed, std::vector{page.id(2)});
  page.admission.closed(page.id(2));
  page.admission.opened(page.id(5), ip("10.0.0.5"), kNow);
  page.admission.answering(page.id(5));
  // Two seconds on it is a slow head, taken without a question.
  page.probed.clear();
  EXPECT_EQ(page.admit("10.0.0.6", true, {0}, kNow + 2s), std::pair(Kind::Admit, 0));
  EXPECT_TRUE(page.probed.empty());
}

TEST(OperatorAdmission, ARequestMustArriveWholeWithinTheDeadlineExceptWhileItIsAnswered) {
  Page page({{"10.0.0.1", Doing::Idle, 11s},
             {"10.0.0.1", Doing::HeadArriving, 11s},
             {"10.0.0.2", Doing::HeadComplete, 11s},
             {"10.0.0.2", Doing::Answering, 11s}});
  const auto late = page.admission.overdue(kNow, 10s);
  EXPECT_EQ(std::set(late.begin(), late.end()), (std::set{page.id(0), page.id(1), page.id(2)}));
  // Each once; and one being closed is not taken again to make room.
  EXPECT_TRUE(page.admission.overdue(kNow + 1s, 10s).empty());
  EXPECT_EQ(page.admit("10.0.0.4", true), std::pair(Kind::Admit, -1));
  // Kept alive after its answer, the next request's deadline runs from then.
  page.admission.awaiting(page.id(3), kNow);
  EXPECT_TRUE(page.admission.overdue(kNow + 9s, 10s).empty());
  EXPECT_EQ(page.admission.overdue(kNow + 10s, 10s), std::vector{page.id(3)});
}

}  // namespace
}  // namespace pictova::remote_operator
