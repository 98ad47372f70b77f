/*
 * Drives the command dispatcher with a private table of small probe commands, so that argument
 * reading, reply writing and threading can be checked apart from the application's own commands.
 * Tests hand a name and a raw body to call, which dispatches through that table, waits for the
 * callback and returns the reply. The probes read their arguments in a fixed order and stop at the
 * first error, so the expected texts depend on that order. Replies may come from another thread,
 * which is why a promise carries them. Only the last test looks at the application's real table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/reply.hpp"

namespace pictova::app {
namespace {

using shell::Reply;

// A command that reads one argument of every kind, in this order.
Reply probe(const CommandArgs& args, const AppStates&) {
  // Each argument is checked before the next is read, so only the first bad key is reported.
  // {"name":5} complains about name although amount and frames are missing too.
  auto name = args.text("name");
  if (!name) return reject_text(name.error());
  auto amount = args.u32("amount");
  if (!amount) return reject_text(amount.error());
  auto frames = args.text_list("frames");
  if (!frames) return reject_text(frames.error());
  auto note = args.optional_text("note");
  if (!note) return reject_text(note.error());
  auto limit = args.optional_u64("limit");
  if (!limit) return reject_text(limit.error());
  // The ordered type keeps keys in insertion order, which lets the tests compare the body as exact
  // text.
  nlohmann::ordered_json out;
  out["name"] = *name;
  out["amount"] = *amount;
  out["frames"] = frames->size();
  // The first dereference unwraps the successful read, the second the optional value. An absent or
  // null argument is written as null.
  out["note"] = note->has_value() ? nlohmann::ordered_json(**note) : nullptr;
  out["limit"] = limit->has_value() ? nlohmann::ordered_json(**limit) : nullptr;
  return reply_value(out);
}

// A record of three texts read strictly, then a plain text after it.
Reply probe_record(const CommandArgs& args, const AppStates&) {
  // This order decides the result, not the order in the body:
  // {"third":"c","first":"a","second":"b"} comes back as ["a","b","c"]. It also gives the
  // positions when the record is sent as an array.
  static constexpr std::string_view kNames[] = {"first", "second", "third"};
  auto fields = args.text_record("request", "ProbeRecord", kNames);
  if (!fields) return reject_text(fields.error());
  // Read only for its errors; the value does not appear in the reply.
  auto note = args.optional_text("note");
  if (!note) return reject_text(note.error());
  return reply_value(nlohmann::ordered_json(*fields));
}

// Lets the exception escape on purpose: the dispatcher has to turn it into an error reply.
Reply throws(const CommandArgs&, const AppStates&) { throw std::runtime_error("boom"); }

// Texts from outside that are not UTF-8, in a reply, an error text and a print error.
Reply replies_latin1(const CommandArgs&, const AppStates&) {
  nlohmann::ordered_json out;
  // A lone E9 byte starts a UTF-8 sequence that never continues. The JSON library's default dump
  // throws on such text, so the reply writer has to replace it instead.
  out["name"] = "Caf\xE9";
  out["list"] = {"ok", "\xFF\xFE"};
  return reply_value(out);
}
Reply rejects_latin1(const CommandArgs&, const AppStates&) { return reject_text("no printer Caf\xE9"); }
Reply rejects_print_latin1(const CommandArgs&, const AppStates&) {
  return reject_print_error("printer_not_found", "Caf\xE9 is gone");
}

// Table entries take no extra arguments, so the latch reaches the command through this global. It
// points at a local of the test and is valid only while that test runs.
std::latch* g_both_started = nullptr;
Reply waits_for_peer(const CommandArgs&, const AppStates&) {
  // Returns only once both callers have arrived. If commands ran one after another, the first
  // would wait here for a peer that never starts, and call would give up.
  g_both_started->arrive_and_wait();
  return Reply::json("true");
}

// The flag selects how a command runs: with true it answers within the dispatch call, with false
// the caller must wait for the reply. The same probe is listed under both modes so that their
// error texts can be compared.
const std::vector<CommandSpec> kTable = {
    {"probe", false, probe},
    {"probe_sync", true, probe},
    {"probe_record", false, probe_record},
    {"throws", false, throws},
    {"replies_latin1", false, replies_latin1},
    {"rejects_latin1", true, rejects_latin1},
    {"rejects_print_latin1", false, rejects_print_latin1},
    {"waits_for_peer", false, waits_for_peer},
};

struct Outcome {
  bool handled;
  Reply reply;
};

// Suits commands of both modes, since a reply given during the dispatch is already in the future
// when the wait begins.
Outcome call(const std::string& name, const std::string& body, bool is_bytes = false) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  bool handled = dispatch_command_in(kTable, AppStates{}, {name, body, is_bytes},
                                     [promise](Reply r) { promise->set_value(std::move(r)); });
  // No reply is expected for a name that is not in the table, so waiting would only run into the
  // timeout.
  if (!handled) return {false, {}};
  // Throwing, unlike a test assertion, also works from inside std::async: the exception reaches
  // the test when it calls get().
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no reply");
  return {true, future.get()};
}

// Fits plain error texts only. Print errors are objects with a code and a message, so their bodies
// are compared unparsed.
std::string error_text(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  return nlohmann::json::parse(r.body).get<std::string>();
}

TEST(DispatchCommand, UnknownNamesAreNotHandled) {
  // Names must match exactly: a different case, a prefix, a trailing space and the empty name all
  // miss.
  for (const char* name : {"Probe", "plugin:app|probe", "probe ", "", "nope"}) {
    EXPECT_FALSE(call(name, "{}").handled) << name;
  }
}

struct ArgCase {
  std::string body;
  bool is_bytes;
  const char* error;
};

TEST(DispatchCommand, ArgumentErrorsNameTheKeyAndTheCommand) {
  // Holds valid values for the three required keys, so that the note and limit cases get past
  // them.
  const std::string base = R"("name":"a","amount":7,"frames":["x"])";
  // Each body is valid up to the key its error names. 4294967296 is one past the largest u32 and
  // so an invalid value, while 2.0 is an invalid type even though it is a whole number. A body
  // that is an array counts as having no keys.
  const ArgCase cases[] = {
      {"{}", false, "invalid args `name` for command `probe`: command probe missing required key name"},
      {"[1,2]", false, "invalid args `name` for command `probe`: command probe missing required key name"},
      {R"({"name":null})", false, "invalid args `name` for command `probe`: invalid type: null, expected a string"},
      {R"({"name":5})", false, "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {R"({"name":{"a":1}})", false, "invalid args `name` for command `probe`: invalid type: map, expected a string"},
      {R"({"name":"a"})", false, "invalid args `amount` for command `probe`: command probe missing required key amount"},
      {R"({"name":"a","amount":-1})", false,
       "invalid args `amount` for command `probe`: invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","amount":1.5})", false,
       "invalid args `amount` for command `probe`: invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","amount":2.0})", false,
       "invalid args `amount` for command `probe`: invalid type: floating point `2.0`, expected u32"},
      {R"({"name":"a","amount":4294967296})", false,
       "invalid args `amount` for command `probe`: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","amount":"3"})", false,
       "invalid args `amount` for command `probe`: invalid type: string \"3\", expected u32"},
      {R"({"name":"a","amount":true})", false,
       "invalid args `amount` for command `probe`: invalid type: boolean `true`, expected u32"},
      {R"({"name":"a","amount":7,"frames":"x"})", false,
       "invalid args `frames` for command `probe`: invalid type: string \"x\", expected a sequence"},
      {R"({"name":"a","amount":7,"frames":["x",1]})", false,
       "invalid args `frames` for command `probe`: invalid type: integer `1`, expected a string"},
      {"{" + base + R"(,"note":7})", false,
       "invalid args `note` for command `probe`: invalid type: integer `7`, expected a string"},
      {"{" + base + R"(,"limit":-2})", false,
       "invalid args `limit` for command `probe`: invalid value: integer `-2`, expected u64"},
      {"\x89PNG raw", true,
       "invalid args `name` for command `probe`: command probe expected a value for key name but the IPC call used a "
       "bytes payload"},
      // A body sent as JSON that the reader refuses: its error, at the first key.
      {"not json at all", false,
       "invalid args `name` for command `probe`: invalid JSON at byte 2: syntax error while parsing value - invalid "
       "literal"},
      {R"({"name":"oops \ud83d","amount":7})", false,
       "invalid args `name` for command `probe`: invalid JSON at byte 21: syntax error while parsing value - invalid "
       "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"probe", "probe_sync"}) {
      auto outcome = call(name, c.body, c.is_bytes);
      ASSERT_TRUE(outcome.handled);
      std::string expected = c.error;
      // The expected texts are written for probe, so the command name is swapped for the second
      // run. It occurs in two forms, in backticks and bare; the bare one is matched with its
      // trailing space.
      if (std::string(name) == "probe_sync") {
        // The texts name the command that was called.
        for (std::string from : {"command `probe`", "command probe "}) {
          auto pos = expected.find(from);
          while (pos != std::string::npos) {
            std::string to = from == "command `probe`" ? "command `probe_sync`" : "command probe_sync ";
            expected.replace(pos, from.size(), to);
            pos = expected.find(from, pos + to.size());
          }
        }
      }
      EXPECT_EQ(error_text(outcome.reply), expected) << name << " " << c.body;
    }
  }
}

TEST(DispatchCommand, OptionalKeysAcceptAbsenceAndNullAndExtraKeysAreIgnored) {
  // Leaving the optional keys out and sending them as null must give the same reply. 4294967295 is
  // the largest u32.
  for (const char* body : {R"({"name":"a","amount":4294967295,"frames":[],"extra":{"x":1}})",
                           R"({"name":"a","amount":4294967295,"frames":[],"note":null,"limit":null})"}) {
    auto outcome = call("probe", body);
    ASSERT_EQ(outcome.reply.kind, Reply::Kind::Json) << outcome.reply.body;
    EXPECT_EQ(outcome.reply.body, R"({"name":"a","amount":4294967295,"frames":0,"note":null,"limit":null})");
  }
  // The limit is the largest u64. It would lose digits if it passed through a double on the way.
  auto full = call("probe", R"({"name":"a","amount":0,"frames":["p","q"],"note":"hi","limit":18446744073709551615})");
  EXPECT_EQ(full.reply.body, R"({"name":"a","amount":0,"frames":2,"note":"hi","limit":18446744073709551615})");
}

TEST(DispatchCommand, StrictRecordsRefuseUnknownMissingRepeatedAndMistypedFields) {
  // Errors inside the record are reported against the whole request key; the field appears only in
  // the message. With several fields missing, the first in declared order is named, so
  // {"third":"c"} reports first. A repeated field is refused even when both values are equal.
  const std::string prefix = "invalid args `request` for command `probe_record`: ";
  struct Case {
    std::string body;
    std::string result;  // the reply, or the error after the prefix
    bool ok = false;
  } cases[] = {
      {R"({"request":{"third":"c","first":"a","second":"b"}})", R"(["a","b","c"])", true},
      {R"({"request":["a","b","c"]})", R"(["a","b","c"])", true},
      {R"({"request":{"first":"a","second":"b","third":"c","fourth":"d"}})",
       "unknown field `fourth`, expected one of `first`, `second`, `third`"},
      {R"({"request":{"third":"c"}})", "missing field `first`"},
      {R"({"request":{"first":"a","third":"c"}})", "missing field `second`"},
      {R"({"request":{"first":"a","second":"b","second":"b","third":"c"}})", "duplicate field `second`"},
      {R"({"request":{"first":"a","second":7,"third":"c"}})", "invalid type: integer `7`, expected a string"},
      {R"({"request":{"first":null,"second":"b","third":"c"}})", "invalid type: null, expected a string"},
      {R"({"request":["a","b"]})", "invalid length 2, expected struct ProbeRecord with 3 elements"},
      {R"({"request":["a","b","c","d"]})", "invalid length 4, expected struct ProbeRecord with 3 elements"},
      {R"({"request":["a",["b"],"c"]})", "invalid type: sequence, expected a string"},
      {R"({"request":"a,b,c"})", "invalid type: string \"a,b,c\", expected struct ProbeRecord"},
      {R"({"note":"x"})", "command probe_record missing required key request"},
  };
  for (const auto& c : cases) {
    auto outcome = call("probe_record", c.body);
    if (c.ok) {
      ASSERT_EQ(outcome.reply.kind, Reply::Kind::Json) << c.body << " " << outcome.reply.body;
      EXPECT_EQ(outcome.reply.body, c.result);
    } else {
      EXPECT_EQ(error_text(outcome.reply), prefix + c.result) << c.body;
    }
  }
  // A repeat where nothing reads it is nobody's fault: in a key no command reads, or inside it.
  for (const char* body : {R"({"request":["a","b","c"],"other":"x","other":"y"})",
                           R"({"request":["a","b","c"],"other":{"first":"a","first":"b"}})",
                           R"({"other":{"request":1,"request":2},"request":{"first":"a","second":"b","third":"c"}})"}) {
    // Repeats are judged by where they stand: the two request keys nested inside other do not
    // count as repeats of the outer request.
    auto outcome = call("probe_record", body);
    EXPECT_EQ(outcome.reply.body, R"(["a","b","c"])") << body;
  }
  // The arguments are the command's own record: a key it reads given twice is refused.
  const std::string record = R"({"first":"a","second":"b","third":"c"})";
  // Both copies are identical and valid, so the repetition alone causes the refusal.
  EXPECT_EQ(error_text(call("probe_record", R"({"request":)" + record + R"(,"request":)" + record + "}").reply),
            prefix + "duplicate field `request`");
  // The request is read without error first, so this error carries the key note and not the shared
  // prefix.
  EXPECT_EQ(error_text(call("probe_record", R"({"request":)" + record + R"(,"note":"x","note":"y"})").reply),
            "invalid args `note` for command `probe_record`: duplicate field `note`");
}

TEST(DispatchCommand, TextsThatAreNotUtf8AreWrittenWithAReplacementCharacter) {
  auto value = call("replies_latin1", "{}");
  ASSERT_EQ(value.reply.kind, Reply::Kind::Json) << value.reply.body;
  // EF BF BD is the replacement character U+FFFD. Each bad byte gets its own: one for E9, two for
  // FF FE.
  EXPECT_EQ(value.reply.body, "{\"name\":\"Caf\xEF\xBF\xBD\",\"list\":[\"ok\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"]}");
  EXPECT_EQ(error_text(call("rejects_latin1", "{}").reply), "no printer Caf\xEF\xBF\xBD");
  auto print = call("rejects_print_latin1", "{}");
  ASSERT_EQ(print.reply.kind, Reply::Kind::Error);
  EXPECT_EQ(print.reply.body, "{\"code\":\"printer_not_found\",\"message\":\"Caf\xEF\xBF\xBD is gone\"}");
}

TEST(DispatchCommand, SyncCommandsAnswerWithinTheCall) {
  bool answered = false;
  // Nothing waits here, so the callback must have run before the dispatch returns. Capturing a
  // local by reference relies on the same guarantee.
  ASSERT_TRUE(dispatch_command_in(kTable, AppStates{}, {"probe_sync", "{}", false}, [&](Reply) { answered = true; }));
  EXPECT_TRUE(answered);
}

TEST(DispatchCommand, AsyncCommandsRunSideBySide) {
  // The count matches the two calls below; with only one of them the latch would never open.
  std::latch both(2);
  // Set before either thread starts, because the commands read the pointer without further
  // synchronization.
  g_both_started = &both;
  // Each call blocks until its reply arrives, so both need a thread of their own to be under way
  // together.
  auto first = std::async(std::launch::async, [] { return call("waits_for_peer", "{}"); });
  auto second = std::async(std::launch::async, [] { return call("waits_for_peer", "{}"); });
  EXPECT_EQ(first.get().reply.body, "true");
  EXPECT_EQ(second.get().reply.body, "true");
}

TEST(DispatchCommand, AFailingBodyBecomesAnErrorReply) {
  auto outcome = call("throws", "{}");
  // The text is built from the command's name and the exception's message.
  EXPECT_EQ(error_text(outcome.reply), "Command throws failed: boom");
}

TEST(CommandTable, NamesAreUnique) {
  std::set<std::string_view> seen;
  // insert reports false for a name already in the set, and the failure message then shows which
  // name is repeated.
  for (const auto& spec : command_table()) EXPECT_TRUE(seen.insert(spec.name).second) << spec.name;
}

}  // namespace
}  // namespace pictova::app
