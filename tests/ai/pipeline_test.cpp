// generate_ai_photo through the command table, with scripted providers, a recording
// sleeper and a captured console.
#include "ai/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/orchestrator.hpp"
#include "app/commands.hpp"
#include "security/security_state.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::ai {
namespace {

using nlohmann::json;
// The value at which a doubled pause must stay instead of wrapping around.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Each provider answers from a script: call n (from 0) gets script(n, argument).
template <class T>
using Script = std::function<std::expected<T, AiError>(std::size_t call, const std::string& argument)>;

// Remembers what one provider was called with. It lives in the test because the orchestrator owns
// the providers, and the test reads the calls afterwards. T is not used inside; it keeps the
// records of different steps from being mixed up. The lock is there because a command may be
// answered on another thread.
template <class T>
struct Calls {
  std::mutex mutex;
  std::vector<std::string> arguments;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return arguments.size();
  }
  // Appending and taking the index happen under one lock, so each call gets its own number,
  // counted from 0. That number is what the scripts use to decide which attempt they answer.
  std::size_t record(std::string argument) {
    std::lock_guard lock(mutex);
    arguments.push_back(std::move(argument));
    return arguments.size() - 1;
  }
};

class ScriptedVision final : public VisionProvider {
 public:
  ScriptedVision(Script<VisionResult> script, Calls<VisionResult>& calls) : script_(std::move(script)), calls_(calls) {}
  std::expected<VisionResult, AiError> analyze(std::string_view image) const override {
    const std::string photo(image);
    // The record takes its own copy of the text, and the script then gets the call number and the
    // same text.
    return script_(calls_.record(photo), photo);
  }
  std::string_view name() const override { return "openai-vision"; }

 private:
  Script<VisionResult> script_;
  Calls<VisionResult>& calls_;
};

// The name is a parameter because this class plays both the primary and the fallback prompt
// writer, and the console line about the switch names each of them.
class ScriptedBrain final : public BrainProvider {
 public:
  ScriptedBrain(std::string name, Script<BrainResult> script, Calls<BrainResult>& calls)
      : name_(std::move(name)), script_(std::move(script)), calls_(calls) {}
  std::expected<BrainResult, AiError> generate_prompt(const VisionResult& analysis) const override {
    // Only the description is recorded and handed on; the other fields of the analysis do not
    // reach the script.
    return script_(calls_.record(analysis.description), analysis.description);
  }
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
  Script<BrainResult> script_;
  Calls<BrainResult>& calls_;
};

class ScriptedImage final : public ImageProvider {
 public:
  ScriptedImage(Script<GeneratedImage> script, Calls<GeneratedImage>& calls)
      : script_(std::move(script)), calls_(calls) {}
  // The second argument is ignored, so these tests prove nothing about it.
  std::expected<GeneratedImage, AiError> generate_image(std::string_view prompt, std::string_view) const override {
    const std::string text(prompt);
    return script_(calls_.record(text), text);
  }
  std::string_view name() const override { return "gemini"; }

 private:
  Script<GeneratedImage> script_;
  Calls<GeneratedImage>& calls_;
};

// Working steps: the analysis names the photo, the prompt names the analysis, the image
// names the prompt.
std::expected<VisionResult, AiError> see(std::size_t, const std::string& photo) {
  // Each step wraps the text of the one before, so the result spells out its whole path: P becomes
  // "photo P", then "prompt for photo P", then "IMG[prompt for photo P]". A skipped or swapped
  // step would show in the answer.
  return VisionResult{"photo " + photo, "joyful", "garden", {"ink"}};
}
std::expected<BrainResult, AiError> write(std::size_t, const std::string& description) {
  // The concept appears in the console line and the prompt goes to the image step, so the two
  // carry different texts.
  return BrainResult{"concept of " + description, "style", "prompt for " + description, "blur"};
}
std::expected<GeneratedImage, AiError> paint(std::size_t, const std::string& prompt) {
  // The format ends up in the prefix of the returned data URL, here data:image/png;base64.
  return GeneratedImage{"IMG[" + prompt + "]", "png", "m"};
}

// Runs the command the way the app does, through the dispatcher, with a signed-in user. A test
// sets its scripts, calls build, sends photos and then reads the recorded calls and the console
// lines.
class GenerateAiPhoto : public ::testing::Test {
 protected:
  GenerateAiPhoto() {
    security::SecurityStateOptions options;
    options.console = &console;
    auto store = std::make_shared<support::MemoryCredentialStore>();
    // Hands out the same in-memory store whatever the path, so no test touches the credential
    // store of the machine.
    options.open_credential_store = [store](const std::filesystem::path&) { return store; };
    auto built = security::new_security_state(temp.data_dir(), "https://auth.invalid", "pk", options);
    // Thrown because the fatal gtest macros cannot be used in a constructor. gtest reports the
    // exception as a failure of the test.
    if (!built) throw std::runtime_error(built.error());
    state = *built;
    // The command refuses to work without a session, so every test starts with one.
    support::sign_in_test_user(*state, "user-1");
    states.security = state;
    // Tests compare the whole console output, so lines printed during this setup must be gone.
    console.clear();
  }

  // Copies the scripts into new providers. A script changed afterwards has no effect until build
  // is called again, while the call records are shared and go on counting. A test that does not
  // call it has no orchestrator at all.
  void build(RetryConfig retry = {}, bool with_fallback = true) {
    states.ai = std::make_shared<AiOrchestrator>(
        std::make_unique<ScriptedVision>(vision_script, vision_calls),
        std::make_unique<ScriptedBrain>("claude", brain_script, brain_calls),
        std::make_unique<ScriptedImage>(image_script, image_calls),
        with_fallback ? std::make_unique<ScriptedBrain>("gpt-brain", fallback_script, fallback_calls) : nullptr, retry,
        console, sleeper);
  }

  shell::Reply call(const json& args) { return call_text(args.dump()); }
  shell::Reply call_text(std::string args) {
    // Shared with the callback because the answer may come after the wait below has given up. A
    // promise on this stack frame would be gone by then.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(states, {"generate_ai_photo", std::move(args), false},
                                      [promise](shell::Reply r) { promise->set_value(std::move(r)); }));
    // A lost answer becomes a test failure after a minute instead of hanging the whole run.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }
  shell::Reply photos(const std::vector<std::string>& list) { return call({{"base64Images", list}}); }

  // Checks the kind before parsing, so an error reply is reported as a failed expectation and
  // yields a null value.
  static json answer(const shell::Reply& reply) {
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body.substr(0, 200);
    return reply.kind == shell::Reply::Kind::Json ? json::parse(reply.body) : json();
  }
  // The body of an error is itself a JSON string, so it is parsed to drop its quotes and escapes.
  static std::string error(const shell::Reply& reply) {
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error);
    return reply.kind == shell::Reply::Kind::Error ? json::parse(reply.body).get<std::string>() : "";
  }

  // Keeps just the lines that announce a retry. There is one per pause, so a run that succeeds at
  // once gives an empty list.
  std::vector<std::string> attempt_lines() const {
    std::vector<std::string> out;
    for (const auto& line : console.out_lines())
      if (line.starts_with("[Orchestrator] Attempt ")) out.push_back(line);
    return out;
  }

  support::TempDataDir temp;
  // Declared before the state, which keeps a pointer to it, and therefore destroyed after it.
  support::ConsoleCapture console;
  support::RecordingSleeper sleeper;
  std::shared_ptr<security::SecurityState> state;
  app::AppStates states;
  // By default every step works. A test replaces the script of the step it wants to fail, before
  // it calls build.
  Script<VisionResult> vision_script = see;
  Script<BrainResult> brain_script = write;
  Script<BrainResult> fallback_script = write;
  Script<GeneratedImage> image_script = paint;
  Calls<VisionResult> vision_calls;
  Calls<BrainResult> brain_calls;
  Calls<BrainResult> fallback_calls;
  Calls<GeneratedImage> image_calls;
};

TEST_F(GenerateAiPhoto, EachPhotoPassesTheThreeStepsInOrder) {
  build();
  // The first photo comes with a data URL prefix and the second without: both reach the vision
  // step unchanged.
  EXPECT_EQ(answer(photos({"data:image/png;base64,AAA", "BBB"})),
            json({"data:image/png;base64,IMG[prompt for photo data:image/png;base64,AAA]",
                  "data:image/png;base64,IMG[prompt for photo BBB]"}));
  // Comparing the full list fixes the order as well: the second photo starts after the image of
  // the first is finished, and the summary lines frame the run.
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{
                "[AI] Received 2 images for AI processing",
                "[Orchestrator] Processing image 1/2",
                "[Orchestrator] Step 1: Vision analysis...",
                "[Orchestrator] Vision complete: joyful",
                "[Orchestrator] Step 2: Brain prompt generation...",
                "[Orchestrator] Brain complete: concept=concept of photo data:image/png;base64,AAA",
                "[Orchestrator] Step 3: Image generation...",
                "[Orchestrator] Image generated (png format)",
                "[Orchestrator] Processing image 2/2",
                "[Orchestrator] Step 1: Vision analysis...",
                "[Orchestrator] Vision complete: joyful",
                "[Orchestrator] Step 2: Brain prompt generation...",
                "[Orchestrator] Brain complete: concept=concept of photo BBB",
                "[Orchestrator] Step 3: Image generation...",
                "[Orchestrator] Image generated (png format)",
                "[AI] Pipeline complete, returning 2 generated images",
            }));
  EXPECT_TRUE(console.err_lines().empty());
  // The fallback must stay idle as long as the primary prompt writer succeeds.
  EXPECT_EQ(fallback_calls.count(), 0u);
}

// One scripted vision service and what the retry loop should make of it. The number of calls is
// one more than the number of pauses, because nothing is waited for after the last attempt. The
// error text matters just for rows that hand the photo back.
struct RetryRow {
  const char* name;
  RetryConfig retry;
  Script<VisionResult> vision;
  std::size_t calls;
  std::vector<std::uint64_t> shown_pauses;  // as the attempt lines print them
  bool generated;                           // else the photo comes back
  std::string pipeline_error = "";
};

TEST_F(GenerateAiPhoto, WithRetryPausesAndGivesUpAsConfigured) {
  // Puts the call number into the message, so a row can tell which attempt's error was reported:
  // four failures must end with "boom 3", the last one.
  const auto fail = [](std::size_t n) {
    return std::unexpected(AiError::api_request_failed("boom " + std::to_string(n)));
  };
  const std::uint64_t huge = std::numeric_limits<std::int64_t>::max();
  // Doubling 2^63 - 1 gives 2^64 - 2, which still fits. The next doubling would overflow, so from
  // the third pause on the largest value is expected.
  std::vector<std::uint64_t> saturated = {huge, huge * 2};
  // 70 retries mean 70 pauses: the two above and 68 saturated ones, around 71 calls.
  saturated.resize(70, kMaxU64);
  // The retry settings are the number of retries and the first pause in milliseconds, which
  // doubles each time. The first row shows the defaults at work: three retries, starting at 1000.
  const RetryRow rows[] = {
      {"four failures with the defaults",
       {},
       [&](std::size_t n, const std::string&) -> std::expected<VisionResult, AiError> { return fail(n); },
       4,
       {1000, 2000, 4000},
       false,
       "API request failed: boom 3"},
      {"a rate limit pauses its own seconds",
       {},
       [&](std::size_t n, const std::string& p) -> std::expected<VisionResult, AiError> {
         // The third failure names its own 10 seconds, which replace the 4000 ms that doubling
         // would have given.
         if (n == 2) return std::unexpected(AiError::rate_limited(10));
         if (n < 2) return fail(n);
         return see(n, p);
       },
       4,
       {1000, 2000, 10000},
       true},
      {"a parse failure is not repeated",
       {},
       [](std::size_t, const std::string&) -> std::expected<VisionResult, AiError> {
         // A reply that cannot be parsed ends the step at once, without a pause, even though
         // retries are left.
         return std::unexpected(AiError::response_parse_failed("Invalid JSON from OpenAI: x"));
       },
       1,
       {},
       false,
       "API response parsing failed: Invalid JSON from OpenAI: x"},
      {"no retries",
       {0, 1000},
       [&](std::size_t n, const std::string&) -> std::expected<VisionResult, AiError> { return fail(n); },
       1,
       {},
       false,
       "API request failed: boom 0"},
      {"huge delays saturate",
       {70, huge},
       [&](std::size_t n, const std::string&) -> std::expected<VisionResult, AiError> { return fail(n); },
       71,
       saturated,
       false,
       "API request failed: boom 70"},
      {"the largest retry count still makes attempts",
       {4294967295u, 1000},
       [&](std::size_t n, const std::string& p) -> std::expected<VisionResult, AiError> {
         // Adding the first attempt to this retry count in 32 bits would wrap to 0 attempts.
         // Success on the third call proves that attempts are made and ends the loop early.
         if (n < 2) return fail(n);
         return see(n, p);
       },
       3,
       {1000, 2000},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    console.clear();
    // New for each row, like the call record, so waits and counts start from nothing.
    support::RecordingSleeper fresh_sleeper;
    Calls<VisionResult> calls;
    // Only the vision step can fail here, and there is no fallback, so each pause and each attempt
    // line belongs to the scripted service.
    states.ai = std::make_shared<AiOrchestrator>(std::make_unique<ScriptedVision>(row.vision, calls),
                                                 std::make_unique<ScriptedBrain>("claude", write, brain_calls),
                                                 std::make_unique<ScriptedImage>(paint, image_calls), nullptr,
                                                 row.retry, console, fresh_sleeper);
    const json result = answer(photos({"P"}));
    EXPECT_EQ(calls.count(), row.calls);
    // A failed run answers with the input itself, not with an error.
    EXPECT_EQ(result, row.generated ? json({"data:image/png;base64,IMG[prompt for photo P]"}) : json({"P"}));

    const auto lines = attempt_lines();
    // Fatal, because the loop uses the index of a line to read the list of pauses.
    ASSERT_EQ(lines.size(), row.shown_pauses.size());
    std::vector<std::chrono::milliseconds> slept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("[Orchestrator] Attempt " + std::to_string(i + 1) + " failed ("));
      EXPECT_TRUE(lines[i].ends_with("), retrying in " + std::to_string(row.shown_pauses[i]) + "ms...")) << lines[i];
      // The clock cannot hold more than about a century's wait; longer ones wait that long.
      slept.emplace_back(std::min<std::uint64_t>(row.shown_pauses[i], 100ull * 365 * 24 * 3600 * 1000));
    }
    EXPECT_EQ(fresh_sleeper.waits(), slept);
    if (row.generated) {
      EXPECT_TRUE(console.err_lines().empty());
    } else {
      EXPECT_EQ(console.err_lines(),
                std::vector<std::string>{"[AI] Pipeline error (falling back to original): " + row.pipeline_error});
    }
  }
}

TEST_F(GenerateAiPhoto, AttemptLinesNameTheError) {
  // The wait of 5 seconds comes from the error itself; the first default pause would be 1000 ms.
  vision_script = [](std::size_t n, const std::string& p) -> std::expected<VisionResult, AiError> {
    if (n == 0) return std::unexpected(AiError::rate_limited(5));
    return see(n, p);
  };
  build();
  answer(photos({"P"}));
  EXPECT_EQ(attempt_lines(),
            std::vector<std::string>{
                "[Orchestrator] Attempt 1 failed (Rate limited, retry after 5s), retrying in 5000ms..."});
}

TEST_F(GenerateAiPhoto, AFailedImageStepStopsTheRunAndReturnsTheInput) {
  // Call 1 is the second photo, since the first was painted by call 0. A parse failure is not
  // repeated, so it ends the run there.
  image_script = [](std::size_t n, const std::string& p) -> std::expected<GeneratedImage, AiError> {
    if (n == 1) return std::unexpected(AiError::response_parse_failed("No data in inlineData"));
    return paint(n, p);
  };
  build();
  const std::vector<std::string> input = {"ONE", "TWO", "THREE"};
  // All or nothing: the finished image of the first photo is dropped and the caller gets its three
  // inputs back.
  EXPECT_EQ(answer(photos(input)), json(input));
  // The third photo never reaches the first step.
  EXPECT_EQ(vision_calls.arguments, (std::vector<std::string>{"ONE", "TWO"}));
  EXPECT_EQ(image_calls.count(), 2u);
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[AI] Pipeline error (falling back to original): API "
                                                          "response parsing failed: No data in inlineData"});
}

TEST_F(GenerateAiPhoto, TheFallbackBrainTakesOverWhenThePrimaryGivesUp) {
  brain_script = [](std::size_t, const std::string&) -> std::expected<BrainResult, AiError> {
    return std::unexpected(AiError::api_request_failed("Claude returned 503 Service Unavailable: busy"));
  };
  // One retry after 10 ms: the primary is asked twice, and then the fallback gets its turn.
  build({1, 10});
  EXPECT_EQ(answer(photos({"P"})), json({"data:image/png;base64,IMG[prompt for photo P]"}));
  EXPECT_EQ(brain_calls.count(), 2u);
  // The fallback works from the same analysis as the primary, and its first answer is enough.
  EXPECT_EQ(fallback_calls.arguments, std::vector<std::string>{"photo P"});
  const auto out = console.out_lines();
  EXPECT_EQ(std::ranges::count(out,
                               "[Orchestrator] Primary brain (claude) failed: API request failed: Claude returned "
                               "503 Service Unavailable: busy. Trying fallback (gpt-brain)..."),
            1);

  // Both failing: the fallback's error is the one reported.
  console.clear();
  fallback_script = [](std::size_t, const std::string&) -> std::expected<BrainResult, AiError> {
    return std::unexpected(AiError::response_parse_failed("No content in GPT Brain response"));
  };
  // Needed for the new fallback script to take effect, because the providers hold copies.
  build({1, 10});
  EXPECT_EQ(answer(photos({"P"})), json({"P"}));
  EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[AI] Pipeline error (falling back to original): API "
                                                          "response parsing failed: No content in GPT Brain response"});
}

TEST_F(GenerateAiPhoto, InputIsCheckedAfterTheSessionAndBeforeAnyLine) {
  build();
  // The photo list is empty as well, which would be an error of its own. The answer names the
  // session, so that check comes first.
  state->auth->take_session();
  EXPECT_EQ(error(photos({})), "authentication_required");
  support::sign_in_test_user(*state, "user-1");

  // Signed in again, the same empty list is now refused for its content.
  EXPECT_EQ(error(photos({})), "invalid_ai_input");
  // Nine photos are one more than the eight allowed.
  EXPECT_EQ(error(photos(std::vector<std::string>(9, "P"))), "invalid_ai_input");
  // A wrong type is caught while the arguments are read, so it gets a detailed message instead of
  // the short code.
  EXPECT_EQ(error(call({{"base64Images", "P"}})),
            "invalid args `base64Images` for command `generate_ai_photo`: invalid type: string \"P\", expected a "
            "sequence");

  // Sizes are bytes of UTF-8. Checked on the body itself: reading 30 MiB of arguments
  // takes many seconds in a sanitizer build.
  const std::string limit(kMaxAiPhotoBytes, 'A');
  const std::string over = limit + "A";
  // The euro sign takes three bytes, so 10,485,761 of them make 31,457,283 bytes, three more than
  // 30 MiB. Doubling fills the string quickly, and cutting at a multiple of three leaves the last
  // character whole.
  std::string euros = "\xE2\x82\xAC";
  while (euros.size() < 10'485'761 * 3) euros += euros;
  euros.resize(10'485'761 * 3);  // fewer characters than the limit, more bytes
  // The first list puts the oversized photo after a good one, so a check that looks at the first
  // entry alone would fail.
  for (const auto& list : {std::vector<std::string_view>{"P", over}, std::vector<std::string_view>{euros}}) {
    auto answer = generate_ai_photo(list, states.ai.get(), *state);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "invalid_ai_input");
  }
  // Refused input must not leave a trace, not even the line that counts the received images.
  EXPECT_TRUE(console.out_lines().empty());
  EXPECT_TRUE(console.err_lines().empty());
  EXPECT_EQ(vision_calls.count(), 0u);

  // Exactly at the limit is accepted.
  const std::vector<std::string_view> at_limit(kMaxAiPhotos, limit);
  // The views share one string, so eight photos of the largest size cost the memory of one.
  // Without an orchestrator, accepted input comes straight back, which keeps this case cheap.
  auto answer = generate_ai_photo(at_limit, nullptr, *state);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->returned_input);
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"[AI] Received 8 images for AI processing"});
}

// With the default retries and the providers' default time-outs, silent services hand a
// guest the photos back within three minutes: every attempt of a silent service runs to its
// step's time-out, an answering step takes its whole time-out once, and the pauses between
// attempts come from the sleeper.
TEST_F(GenerateAiPhoto, SilentServicesKeepTheirRetriesWithinThreeMinutes) {
  // The defaults themselves are under test: raising a time-out, a retry count or a pause changes
  // the sums below.
  const AiTimings timings;
  struct Row {
    const char* name;
    bool vision_silent, brain_silent, fallback_silent, image_silent;
    std::size_t vision, brain, fallback, image;  // attempts
    std::chrono::seconds expected;
  };
  using std::chrono::seconds;
  // The expected times follow from 15 s per text step, 35 s per image step and pauses of 1 + 2 + 4
  // = 7 s. A silent text step costs 4 x 15 + 7 = 67 s. Both prompt writers silent: 15 + 67 + 67 =
  // 149 s. The image service silent: 15 + 15 + 4 x 35 + 7 = 177 s.
  const Row rows[] = {
      {"every service silent", true, true, true, true, 4, 0, 0, 0, seconds(67)},
      {"both prompt writers silent", false, true, true, false, 1, 4, 4, 0, seconds(149)},
      {"the primary prompt writer silent", false, true, false, false, 1, 4, 1, 1, seconds(132)},
      {"the image service silent", false, false, false, true, 1, 1, 0, 4, seconds(177)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A running total of pretended time. Nothing really waits, so the test is quick.
    std::chrono::milliseconds spent{0};
    // Wraps a working step so that each call adds its time-out to the total and then either fails
    // like a silent service or answers. The return type is taken from the wrapped step, so one
    // helper serves all three kinds of provider.
    const auto step = [&spent](bool silent, std::chrono::milliseconds timeout, auto answer) {
      return [&spent, silent, timeout, answer](std::size_t n, const std::string& argument) -> decltype(answer(n, argument)) {
        // Charged for answering calls too, which makes the total the worst case.
        spent += timeout;
        if (silent) return std::unexpected(AiError::api_request_failed("request failed: Timeout was reached"));
        return answer(n, argument);
      };
    };
    Calls<VisionResult> vision;
    Calls<BrainResult> brain, fallback;
    Calls<GeneratedImage> image;
    support::RecordingSleeper pauses;
    states.ai = std::make_shared<AiOrchestrator>(
        std::make_unique<ScriptedVision>(step(row.vision_silent, timings.text_step_timeout, see), vision),
        std::make_unique<ScriptedBrain>("claude", step(row.brain_silent, timings.text_step_timeout, write), brain),
        std::make_unique<ScriptedImage>(step(row.image_silent, timings.image_step_timeout, paint), image),
        std::make_unique<ScriptedBrain>("gpt-brain", step(row.fallback_silent, timings.text_step_timeout, write),
                                        fallback),
        RetryConfig{}, console, pauses);
    const json result = answer(photos({"P"}));
    // Generated or handed back, there is one photo for the one sent.
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(vision.count(), row.vision);
    EXPECT_EQ(brain.count(), row.brain);
    EXPECT_EQ(fallback.count(), row.fallback);
    EXPECT_EQ(image.count(), row.image);
    // The recorded pauses are added after the run, so the total covers both the calls and the time
    // between them.
    for (const auto pause : pauses.waits()) spent += pause;
    EXPECT_EQ(std::chrono::duration_cast<seconds>(spent), row.expected);
    // The slowest row takes 177 s, so 3 s are left. Another retry or a longer time-out would soon
    // use them up.
    EXPECT_LE(spent, std::chrono::minutes(3));
  }
}

TEST_F(GenerateAiPhoto, WithoutAnOrchestratorThePhotosComeBack) {
  // No build here, so the orchestrator is null. Quotes, a backslash and a line break check that
  // the text survives being packed into JSON and read back.
  const std::vector<std::string> input = {"data:image/jpeg;base64,/9j/", "a \"quoted\" \\ text\n"};
  EXPECT_EQ(answer(photos(input)), json(input));
  EXPECT_EQ(console.out_lines(), std::vector<std::string>{"[AI] Received 2 images for AI processing"});
  // Missing configuration has its own message, distinct from the one for a failed pipeline.
  EXPECT_EQ(console.err_lines(),
            std::vector<std::string>{"[AI] Orchestrator not configured. Bypassing AI generation."});
}

}  // namespace
}  // namespace pictova::ai
