// The four providers against a fake service on 127.0.0.1: what they send, and how every
// kind of answer is read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "ai/brain/claude.hpp"
#include "ai/brain/common.hpp"
#include "ai/brain/gpt.hpp"
#include "ai/image_gen/gemini.hpp"
#include "ai/orchestrator.hpp"
#include "ai/vision/openai.hpp"
#include "core/http_client.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_http_peer.hpp"

namespace pictova::ai {
namespace {

using nlohmann::json;
using support::FakeReply;

// Letters and digits only, so percent-encoding leaves it unchanged and a test can look for it
// literally, in a header as well as in a query.
constexpr const char* kKey = "SECRETKEY123";
constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kMessagesPath = "/v1/messages";
// kGeminiPath is built from this string at start-up. Globals of one source file are initialised in
// the order they are written, so the model name has to stay above the path.
const std::string kGeminiModel = "gemini-2.0-flash-preview-image-generation";
const std::string kGeminiPath = "/v1beta/models/" + kGeminiModel + ":generateContent";

// What a model would write as its answer: JSON carried as a string inside the service's own JSON,
// so a provider has to parse twice. The values are kept short because call() reports only
// `emotion` from this one and `concept` from the next.
const std::string kVisionText = R"({"description":"d","emotion":"joyful","setting":"s","style_hints":["a","b"]})";
const std::string kBrainText = R"({"concept":"c","style":"st","prompt":"p","negative_prompt":"no hands"})";

// `content` can be any JSON value, not only a string, so the table below can also put null or an
// array where the model's text belongs. A string is escaped by dump(), which keeps quotes and line
// breaks in the model's text intact.
std::string chat_reply(const json& content) {
  return json{{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}
      .dump();
}
std::string claude_reply(const json& blocks) { return json{{"id", "x"}, {"content", blocks}}.dump(); }
// The outermost braces make an array of one element, the inner ones the object in it, which gives
// `content` a single text block.
std::string claude_text(const std::string& text) { return claude_reply({{{"type", "text"}, {"text", text}}}); }
// `parts` as given (any JSON value), or the list of parts.
std::string gemini_parts_reply(const json& parts) {
  // nlohmann reads a braced list of pairs whose first items are strings as an object and other
  // lists as an array. The extra brace level here is what makes `candidates` an array holding one
  // object; dropping it would change the shape of the reply.
  return json{{"candidates", {{{"content", {{"parts", parts}}}}}}}.dump();
}
std::string gemini_reply(std::initializer_list<json> parts) {
  // Going through a vector makes the result an array whatever the parts look like. A bare braced
  // list would be subject to the library's guess between object and array.
  return gemini_parts_reply(json(std::vector<json>(parts)));
}
// With std::nullopt the `mimeType` key is left out altogether instead of being written as null,
// which is the case the "no media type" row needs.
json image_part(const std::string& data, std::optional<std::string> mime = "image/png") {
  json inline_data = {{"data", data}};
  if (mime) inline_data["mimeType"] = *mime;
  return {{"inlineData", inline_data}};
}

enum class Which { Vision, Gpt, Claude, Gemini };

// Vision and Gpt share one path, so the fake service cannot tell them apart: a reply registered
// for one also answers the other. The returned pointers stay valid because they refer to literals
// and to a global string.
const char* path_of(Which which) {
  switch (which) {
    case Which::Vision:
    case Which::Gpt:
      return kChatPath;
    case Which::Claude:
      return kMessagesPath;
    case Which::Gemini:
      break;
  }
  return kGeminiPath.c_str();
}

// The second hint contains double quotes on purpose, so that the brief sent to the brains shows
// whether they are escaped.
const VisionResult kAnalysis{"A guest in a red coat.", "joyful", "a garden", {"oil painting", "neon \"noir\""}};

// GoogleTest makes a new fixture for each test, so each one starts with its own fake service,
// captured console and four providers. The providers are built from `key`, `gemini_model` and
// `context`; a test that changes one of these must rebuild them through use_endpoint() or
// use_timings() before it calls one. The usual path is to register a reply on `peer`, call a
// provider, then look at the result, the recorded request and the console lines.
class AiProviders : public ::testing::Test {
 protected:
  AiProviders() { use_endpoint(peer.base_url()); }

  // Resets every time-out as well as the addresses, so a test that wants its own time-outs must
  // set them after this call and then run use_timings().
  void use_endpoint(const std::string& base) {
    // All three endpoints lead to the same fake service, which separates the calls by path.
    context.endpoints = {base, base, base};
    context.timings = {std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)};
    context.console = &console;
    use_timings();
  }

  // Builds the providers anew with the context as it stands.
  void use_timings() {
    // Called once for each provider, so no two of them share a client.
    auto client = [] { return *core::HttpClient::create(); };
    vision = std::make_unique<OpenAiVisionProvider>(key, "gpt-4o", client(), context);
    gpt = std::make_unique<GptBrainProvider>(key, "gpt-4o", client(), context);
    claude = std::make_unique<ClaudeBrainProvider>(key, "claude-sonnet-4-20250514", client(), context);
    gemini = std::make_unique<GeminiImageProvider>(key, gemini_model, client(), context);
  }

  // One call of a provider: what it made of the answer, shortened to one text, or its error.
  std::expected<std::string, AiError> call(Which which) {
    switch (which) {
      case Which::Vision: {
        auto r = vision->analyze("data:image/png;base64,AAAA");
        if (!r) return std::unexpected(r.error());
        return r->emotion;
      }
      case Which::Gpt:
      case Which::Claude: {
        // The cast on one branch gives the conditional a common type. Without it the two branches
        // would be different provider classes, neither convertible to the other, and the
        // expression would not compile.
        auto r = (which == Which::Gpt ? static_cast<const BrainProvider&>(*gpt) : *claude).generate_prompt(kAnalysis);
        if (!r) return std::unexpected(r.error());
        return r->concept_text;
      }
      case Which::Gemini:
        break;
    }
    auto r = gemini->generate_image("a painted guest", "no hands");
    if (!r) return std::unexpected(r.error());
    // The model name is not part of the returned text, so it is checked here for each successful
    // picture.
    EXPECT_EQ(r->model, gemini_model);
    return r->format + ":" + r->data;
  }

  // Runs after each test body, so every test in this fixture also checks that neither output
  // stream contains kKey. It looks for that constant, whatever `key` holds by then.
  void TearDown() override {
    for (const auto& lines : {console.out_lines(), console.err_lines()})
      for (const auto& line : lines) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  support::FakeHttpPeer peer;
  support::ConsoleCapture console;
  ProviderContext context;
  // Kept as plain members rather than constants so that a test can replace them before it rebuilds
  // the providers.
  std::string key = kKey;
  std::string gemini_model = kGeminiModel;
  std::unique_ptr<OpenAiVisionProvider> vision;
  std::unique_ptr<GptBrainProvider> gpt;
  std::unique_ptr<ClaudeBrainProvider> claude;
  std::unique_ptr<GeminiImageProvider> gemini;
};

// Comparing parsed values makes key order and spacing irrelevant, while an extra or missing field
// still counts as a difference. Text that is not JSON makes parse() throw, which GoogleTest
// reports as a failed test.
json body_of(const support::RecordedRequest& request) { return json::parse(request.body); }

TEST_F(AiProviders, VisionSendsThePhotoAsAJpegDataUrlWithTheAnalystBrief) {
  peer.on("POST", kChatPath, FakeReply(200, chat_reply(kVisionText)));
  // Each pair is the photo given and the base64 text expected after the fixed prefix. Everything
  // up to the first comma is dropped, so "a,b,c" becomes "b,c"; text without a comma is passed on
  // whole, and an empty photo gives an empty payload. The media type of the input is not kept: a
  // PNG data URL is also sent out labelled as JPEG.
  const std::pair<std::string, std::string> photos[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="},
      {"iVBORw0KGgo=", "iVBORw0KGgo="},
      {"a,b,c", "b,c"},
      {"", ""},
  };
  for (const auto& [photo, sent] : photos) {
    // Without this the count of 1 and front() below would still cover the requests of earlier
    // photos.
    peer.clear_requests();
    auto result = vision->analyze(photo);
    // A fatal check, because the next line dereferences the result and that is only valid when it
    // holds a value.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, (VisionResult{"d", "joyful", "s", {"a", "b"}}));
    ASSERT_EQ(peer.request_count(), 1u);
    const auto request = peer.requests().front();
    const json expected = {
        {"model", "gpt-4o"},
        {"messages",
         {{{"role", "system"}, {"content", std::string(kVisionInstructions)}},
          {{"role", "user"},
           {"content",
            {{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + sent}, {"detail", "low"}}}},
             {{"type", "text"}, {"text", "Analyze this photobooth photo."}}}}}}},
        {"max_tokens", 500},
        {"temperature", 0.7}};
    EXPECT_EQ(body_of(request), expected) << photo;
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.has_header("x-api-key"));
  }
  // The body check above compares against this same constant and so cannot notice an edit to it.
  // Pinning the length makes a change of size show up here; a deliberate change of the text has to
  // update the number too.
  EXPECT_EQ(kVisionInstructions.size(), 694u);
  EXPECT_EQ(console.out_lines().back(), "[Vision/OpenAI] Analyzed: emotion=joyful, style_hints=[\"a\", \"b\"]");
}

TEST_F(AiProviders, BothBrainsSendTheSameBriefAndUserText) {
  peer.on("POST", kChatPath, FakeReply(200, chat_reply(kBrainText)));
  peer.on("POST", kMessagesPath, FakeReply(200, claude_text(kBrainText)));
  // The analysis is embedded as JSON indented by two spaces, with the keys in this order. Since
  // the whole text is compared, line breaks and indentation are part of what is pinned. The three
  // backslash pairs in the source around `noir` come down to one backslash before each quote in
  // the text sent.
  const std::string user_text =
      "Here is the analysis of a photo taken at the photobooth:\n\n"
      "{\n  \"description\": \"A guest in a red coat.\",\n  \"emotion\": \"joyful\",\n  \"setting\": \"a garden\",\n"
      "  \"style_hints\": [\n    \"oil painting\",\n    \"neon \\\"noir\\\"\"\n  ]\n}"
      "\n\nCreate a stunning artistic transformation concept for this person.";
  const BrainResult expected{"c", "st", "p", "no hands"};

  auto from_gpt = gpt->generate_prompt(kAnalysis);
  ASSERT_TRUE(from_gpt.has_value()) << from_gpt.error().display();
  EXPECT_EQ(*from_gpt, expected);
  auto from_claude = claude->generate_prompt(kAnalysis);
  ASSERT_TRUE(from_claude.has_value()) << from_claude.error().display();
  EXPECT_EQ(*from_claude, expected);

  // Requests are recorded in the order of the calls, so index 0 is the GPT one and index 1 the
  // Claude one.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(body_of(requests[0]), (json{{"model", "gpt-4o"},
                                        {"messages",
                                         {{{"role", "system"}, {"content", std::string(kBrainInstructions)}},
                                          {{"role", "user"}, {"content", user_text}}}},
                                        {"max_tokens", 1024},
                                        {"temperature", 0.9}}));
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has_header("x-api-key"));

  // Claude takes the instructions as a top-level `system` field instead of a first message, and no
  // `temperature` is sent. As whole bodies are compared, adding one would fail here.
  EXPECT_EQ(body_of(requests[1]), (json{{"model", "claude-sonnet-4-20250514"},
                                        {"max_tokens", 1024},
                                        {"system", std::string(kBrainInstructions)},
                                        {"messages", {{{"role", "user"}, {"content", user_text}}}}}));
  EXPECT_EQ(requests[1].header("x-api-key"), kKey);
  EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // The two key headers exclude each other: the GPT request has only Authorization, the Claude
  // request only x-api-key.
  EXPECT_FALSE(requests[1].has_header("Authorization"));
  EXPECT_EQ(kBrainInstructions.size(), 977u);
  // Compares the complete console output, so it must come before the third call below, which would
  // add a line of its own.
  EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"[Brain/GPT] Concept: c", "[Brain/Claude] Concept: c"}));

  // An empty list of hints is written as [] on its line.
  peer.clear_requests();
  ASSERT_TRUE(gpt->generate_prompt(VisionResult{"d", "e", "s", {}}).has_value());
  // Index 1 is the user's message, as the system message comes first. at(0) throws if no request
  // was recorded, which ends the test instead of reading past the end.
  const std::string sent = body_of(peer.requests().at(0))["messages"][1]["content"];
  // The searched text runs from the `setting` line to the start of the closing sentence, so
  // nothing can stand between the empty list and the end of the object.
  EXPECT_NE(sent.find("  \"setting\": \"s\",\n  \"style_hints\": []\n}\n\nCreate"), std::string::npos) << sent;
}

TEST_F(AiProviders, GeminiSendsOnlyThePromptWithTheKeyInTheQuery) {
  peer.on("POST", kGeminiPath, FakeReply(200, gemini_reply({image_part("QUJD")})));
  // The second argument is a marker that occurs nowhere else, so finding it anywhere in the
  // request would mean that the negative prompt had been sent.
  auto image = gemini->generate_image("a painted guest", "NEGATIVE-PROMPT-TEXT");
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(*image, (GeneratedImage{"QUJD", "png", kGeminiModel}));
  const auto request = peer.requests().at(0);
  EXPECT_EQ(request.path, kGeminiPath);
  EXPECT_EQ(request.query, std::string("key=") + kKey);
  EXPECT_EQ(body_of(request), (json{{"contents", {{{"parts", {{{"text", "a painted guest"}}}}}}},
                                    {"generationConfig", {{"responseModalities", {"TEXT", "IMAGE"}}}}}));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_FALSE(request.has_header("x-api-key"));
  EXPECT_EQ(request.body.find("NEGATIVE-PROMPT-TEXT"), std::string::npos);
  for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("NEGATIVE"), std::string::npos) << name;
  // The count is the length of the base64 text, not of the picture: "QUJD" is 4 characters but
  // encodes 3 bytes.
  EXPECT_EQ(console.out_lines().back(), "[ImageGen/Gemini] Generated image (png, 4 bytes b64)");
}

// Both values hold characters with a meaning in a URL. If `?` or `#` in the model name went out
// unescaped, the path would end there; an unescaped `&` in the key would start a second query
// parameter.
TEST_F(AiProviders, GeminiModelAndKeyCannotChangeTheAddress) {
  key = "K&x=1 #/?";
  gemini_model = "m/../x?y=2#z";
  // The address is the same as before; the call is needed to rebuild the providers with the new
  // key and model name.
  use_endpoint(peer.base_url());
  const std::string decoded_path = "/v1beta/models/" + gemini_model + ":generateContent";
  peer.on("POST", decoded_path, FakeReply(200, gemini_reply({image_part("QUJD")})));
  auto image = gemini->generate_image("p", "n");
  ASSERT_TRUE(image.has_value()) << image.error().display();
  const auto request = peer.requests().at(0);
  // The fake service reports the path decoded but the query as it was sent. The full model name,
  // including `/../`, has to come back, so the dots were not collapsed into a shorter path.
  EXPECT_EQ(request.path, decoded_path);
  // Character by character: `&` is %26, `=` is %3D, the space is %20, `#` is %23, `/` is %2F and
  // `?` is %3F.
  EXPECT_EQ(request.query, "key=K%26x%3D1%20%23%2F%3F");
}

// One answer from the service and what call() should make of it. A success is written in call()'s
// shortened form, so a plain string is enough.
struct ReplyRow {
  const char* name;
  Which which;
  FakeReply reply;
  std::expected<std::string, AiError> outcome;
  // Set where the message goes on with parser details or the raw model text, which the row does
  // not spell out. The kind of the error is still compared exactly.
  bool prefix_only = false;  // the error's text starts with the expected text
};

AiError api(std::string text) { return AiError::api_request_failed(std::move(text)); }
AiError parse(std::string text) { return AiError::response_parse_failed(std::move(text)); }

TEST_F(AiProviders, EveryKindOfAnswerIsReadTheSameWay) {
  // Models often wrap JSON in a Markdown fence. The providers do not strip it: the very first
  // character is a backtick, so parsing stops at byte 1.
  const std::string fenced = "```json\n" + kVisionText + "\n```";
  const std::string fenced_brain = "```json\n" + kBrainText + "\n```";
  // Some rows show less obvious rules. A byte that is not valid UTF-8 is replaced by U+FFFD in the
  // error text. A key given twice is an error in the record itself but is ignored inside an
  // unknown member. An array is accepted as a record, its items taken in field order. For Gemini
  // the first part with an `inlineData` key decides, even if its value is null, so a good image
  // after it is not used.
  const ReplyRow rows[] = {
      // Rate limits: the provider's own seconds, whatever the service says.
      {"vision 429", Which::Vision, FakeReply(429, "{}").with_header("Retry-After", "60"),
       std::unexpected(AiError::rate_limited(5))},
      {"gpt 429", Which::Gpt, FakeReply(429, "slow down", "text/plain").with_header("Retry-After", "1"),
       std::unexpected(AiError::rate_limited(5))},
      {"claude 429", Which::Claude, FakeReply(429, "{}"), std::unexpected(AiError::rate_limited(10))},
      {"gemini 429", Which::Gemini, FakeReply(429, "{}").with_header("Retry-After", "1"),
       std::unexpected(AiError::rate_limited(10))},
      // Other statuses carry the status line and the whole body.
      {"vision 400", Which::Vision, FakeReply(400, R"({"error":{"message":"bad image"}})"),
       std::unexpected(api(R"(OpenAI Vision returned 400 Bad Request: {"error":{"message":"bad image"}})"))},
      {"gpt 500", Which::Gpt, FakeReply(500, "oops", "text/plain"),
       std::unexpected(api("GPT Brain returned 500 Internal Server Error: oops"))},
      {"claude 529", Which::Claude, FakeReply(529, "overloaded", "text/plain"),
       std::unexpected(api("Claude returned 529 <unknown status code>: overloaded"))},
      {"gemini 400", Which::Gemini, FakeReply(400, "bad \xff prompt", "text/plain"),
       std::unexpected(api("Gemini returned 400 Bad Request: bad \xEF\xBF\xBD prompt"))},
      {"redirects are not followed", Which::Gemini,
       FakeReply(302, "moved", "text/plain").with_header("Location", "/elsewhere"),
       std::unexpected(api("Gemini returned 302 Found: moved"))},
      // Bodies that are not JSON.
      {"vision not JSON", Which::Vision, FakeReply(200, "<html>", "text/html"),
       std::unexpected(parse("Invalid JSON from OpenAI: invalid JSON at byte 1")), true},
      {"gpt not JSON", Which::Gpt, FakeReply(200, "{} x"), std::unexpected(parse("Invalid JSON from GPT: ")), true},
      {"claude not JSON", Which::Claude, FakeReply(200, ""), std::unexpected(parse("Invalid JSON from Claude: ")),
       true},
      {"gemini not JSON", Which::Gemini, FakeReply(200, "[1,"), std::unexpected(parse("Invalid JSON from Gemini: ")),
       true},
      // No text where the model's text belongs.
      {"vision null content", Which::Vision, FakeReply(200, chat_reply(nullptr)),
       std::unexpected(parse("No content in OpenAI Vision response"))},
      {"vision no choices", Which::Vision, FakeReply(200, R"({"choices":[]})"),
       std::unexpected(parse("No content in OpenAI Vision response"))},
      {"gpt content not text", Which::Gpt, FakeReply(200, chat_reply(json::array())),
       std::unexpected(parse("No content in GPT Brain response"))},
      {"claude first block without text", Which::Claude,
       FakeReply(200, claude_reply({{{"type", "tool_use"}, {"id", "t"}}, {{"type", "text"}, {"text", kBrainText}}})),
       std::unexpected(parse("No text content in Claude response"))},
      {"claude no blocks", Which::Claude, FakeReply(200, claude_reply(json::array())),
       std::unexpected(parse("No text content in Claude response"))},
      // The model's text read strictly.
      {"vision fenced", Which::Vision, FakeReply(200, chat_reply(fenced)),
       std::unexpected(parse("Failed to parse VisionResult from LLM output: invalid JSON at byte 1")), true},
      {"gpt fenced", Which::Gpt, FakeReply(200, chat_reply(fenced_brain)),
       std::unexpected(parse("Failed to parse BrainResult from GPT: invalid JSON at byte 1")), true},
      {"claude fenced", Which::Claude, FakeReply(200, claude_text(fenced_brain)),
       std::unexpected(parse("Failed to parse BrainResult from Claude: invalid JSON at byte 1")), true},
      {"blank lines around", Which::Vision, FakeReply(200, chat_reply("\n\n  " + kVisionText + " \r\n\t")), "joyful"},
      {"text after the value", Which::Gpt, FakeReply(200, chat_reply(kBrainText + " // done")),
       std::unexpected(parse("Failed to parse BrainResult from GPT: ")), true},
      {"extra key", Which::Vision,
       FakeReply(200,
                 chat_reply(R"({"confidence":0.9,"description":"d","emotion":"calm","setting":"s","style_hints":[]})")),
       "calm"},
      {"array form", Which::Claude, FakeReply(200, claude_text(R"(["c2","s","p","n"])")), "c2"},
      {"a record key repeated inside an ignored member", Which::Vision,
       FakeReply(200, chat_reply(R"({"meta":{"emotion":"a","emotion":"b"},"description":"d","emotion":"bold",)"
                                 R"("setting":"s","style_hints":[]})")),
       "bold"},
      {"a repeat inside an ignored member", Which::Gpt,
       FakeReply(200, chat_reply(R"({"concept":"c3","style":"s","prompt":"p","negative_prompt":"n",)"
                                 R"("notes":{"concept":1,"concept":2}})")),
       "c3"},
      {"missing key", Which::Vision,
       FakeReply(200, chat_reply(R"({"description":"d","emotion":"e","style_hints":[]})")),
       std::unexpected(parse(
           R"(Failed to parse VisionResult from LLM output: missing field `setting`. Raw: {"description":"d","emotion":"e","style_hints":[]})"))},
      {"missing negative prompt", Which::Claude,
       FakeReply(200, claude_text(R"({"concept":"c","style":"s","prompt":"p"})")),
       std::unexpected(parse(
           R"(Failed to parse BrainResult from Claude: missing field `negative_prompt`. Raw: {"concept":"c","style":"s","prompt":"p"})"))},
      {"duplicate key", Which::Gpt,
       FakeReply(200, chat_reply(R"({"concept":"c","concept":"d","style":"s","prompt":"p","negative_prompt":"n"})")),
       std::unexpected(parse("Failed to parse BrainResult from GPT: duplicate field `concept`")), true},
      {"mistyped key", Which::Vision,
       FakeReply(200, chat_reply(R"({"description":"d","emotion":"e","setting":"s","style_hints":"neon"})")),
       std::unexpected(parse("Failed to parse VisionResult from LLM output: invalid type for `style_hints`")), true},
      // The image part and its media type.
      {"text part then image", Which::Gemini,
       FakeReply(200, gemini_reply({{{"text", "here"}}, image_part("SU1H", "image/jpeg")})), "jpeg:SU1H"},
      {"two images, the first wins", Which::Gemini,
       FakeReply(200, gemini_reply({image_part("T05F", "image/png"), image_part("VFdP", "image/jpeg")})), "png:T05F"},
      {"image/jpg", Which::Gemini, FakeReply(200, gemini_reply({image_part("QQ==", "image/jpg")})), "jpeg:QQ=="},
      {"no media type", Which::Gemini, FakeReply(200, gemini_reply({image_part("QQ==", std::nullopt)})), "png:QQ=="},
      {"webp passes as png", Which::Gemini, FakeReply(200, gemini_reply({image_part("QQ==", "image/webp")})),
       "png:QQ=="},
      {"capitals are not looked for", Which::Gemini, FakeReply(200, gemini_reply({image_part("QQ==", "IMAGE/JPEG")})),
       "png:QQ=="},
      {"parts empty", Which::Gemini, FakeReply(200, gemini_parts_reply(json::array())),
       std::unexpected(parse("No image found in Gemini response parts"))},
      {"no candidates", Which::Gemini, FakeReply(200, R"({"promptFeedback":{}})"),
       std::unexpected(parse("No parts in Gemini response"))},
      {"parts not an array", Which::Gemini, FakeReply(200, gemini_parts_reply(json::object())),
       std::unexpected(parse("No parts in Gemini response"))},
      {"inlineData null is taken", Which::Gemini,
       FakeReply(200, gemini_reply({{{"inlineData", nullptr}}, image_part("QQ==")})),
       std::unexpected(parse("No data in inlineData"))},
      {"inlineData without data", Which::Gemini,
       FakeReply(200, gemini_reply({{{"inlineData", {{"mimeType", "image/png"}}}}})),
       std::unexpected(parse("No data in inlineData"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows for the same path follow one another, so the loop relies on a new registration taking
    // the place of the previous one.
    peer.on("POST", path_of(row.which), row.reply);
    peer.clear_requests();
    auto outcome = call(row.which);
    // Exactly one request shows that a provider neither retries by itself nor follows a redirect;
    // repeating a call is left to the orchestrator.
    EXPECT_EQ(peer.request_count(), 1u);
    if (row.outcome) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(*outcome, *row.outcome);
      // The checks below read the row's error, which exists only when the row expects a failure.
      continue;
    }
    ASSERT_FALSE(outcome.has_value()) << *outcome;
    // Checked on its own so that rows comparing only the start of the message still pin the kind.
    EXPECT_EQ(outcome.error().kind, row.outcome.error().kind) << outcome.error().display();
    if (row.prefix_only) {
      EXPECT_TRUE(outcome.error().message.starts_with(row.outcome.error().message)) << outcome.error().message;
    } else {
      EXPECT_EQ(outcome.error(), row.outcome.error()) << outcome.error().display();
    }
  }
}

// The table compares only the start of such messages; this covers their end. The raw text must be
// complete, with the fence and its line breaks.
TEST_F(AiProviders, ParseFailuresEndWithTheRawModelText) {
  const std::string fenced = "```json\n" + kVisionText + "\n```";
  peer.on("POST", kChatPath, FakeReply(200, chat_reply(fenced)));
  auto result = vision->analyze("AAAA");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.ends_with(". Raw: " + fenced)) << result.error().message;
}

// A port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind() lets the system choose a free one. getsockname()
  // is then the way to learn which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Passed in as the size of the buffer and overwritten by getsockname() with the size used.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order. Without the conversion, a little-endian machine
  // would read port 8080 (0x1F90) as 36895 (0x901F).
  return ntohs(address.sin_port);
}

TEST_F(AiProviders, FailedExchangesAreSendOrReadFailures) {
  // The start of each provider's message when no response head arrives. Both halves of the test
  // use it: the refused connection and the silent service.
  const std::pair<Which, const char*> send_texts[] = {{Which::Vision, "OpenAI Vision request failed: "},
                                                      {Which::Gpt, "GPT Brain request failed: "},
                                                      {Which::Claude, "Claude request failed: "},
                                                      {Which::Gemini, "Gemini request failed: "}};
  // Nothing ever calls listen() on this port, so the connection is refused and no request gets
  // out.
  use_endpoint("http://127.0.0.1:" + std::to_string(closed_port()));
  for (const auto& [which, text] : send_texts) {
    auto outcome = call(which);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, AiError::Kind::ApiRequestFailed);
    EXPECT_TRUE(outcome.error().message.starts_with(text)) << outcome.error().message;
    // Never the request address (the Gemini key travels in it).
    EXPECT_EQ(outcome.error().message.find(kKey), std::string::npos);
    // "/v1" is the start of all the paths in use, including Gemini's "/v1beta", so one search
    // covers the four providers.
    EXPECT_EQ(outcome.error().message.find("/v1"), std::string::npos) << outcome.error().message;
  }

  // A service that never answers is given up on at its step's time-out: the text steps'
  // for analysis and prompts, the image step's for pictures.
  peer.on("POST", kChatPath, FakeReply(200, chat_reply(kVisionText)).after(std::chrono::seconds(3)));
  peer.on("POST", kMessagesPath, FakeReply(200, claude_text(kBrainText)).after(std::chrono::seconds(3)));
  peer.on("POST", kGeminiPath, FakeReply(200, gemini_reply({image_part("QQ==")})).after(std::chrono::seconds(3)));
  for (const auto& [which, text] : send_texts) {
    SCOPED_TRACE(text);
    const bool image_step = which == Which::Gemini;
    // Has to come before the two assignments below, because it sets the time-outs back to their
    // defaults.
    use_endpoint(peer.base_url());
    // Only the time-out that should apply is short; the other is 10 seconds, longer than the
    // service's delay of 3. A provider using the wrong one would receive the late answer and fail
    // the checks below.
    context.timings.text_step_timeout = std::chrono::milliseconds(image_step ? 10'000 : 300);
    context.timings.image_step_timeout = std::chrono::milliseconds(image_step ? 300 : 10'000);
    use_timings();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = call(which);
    // The limit lies between the 300 ms time-out and the 3-second delay, with room on both sides
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message.starts_with(text)) << outcome.error().message;
  }
}

// A service that sends its head and then nothing: the total time-out ends the call as a
// failed read (not a failed send), and the pipeline tries again.
TEST_F(AiProviders, AStallAfterTheHeadIsAFailedReadThatIsRetried) {
  // The fixture's own providers were built with the earlier time-outs and are not used here. The
  // orchestrator gets new ones, so these values must be set before it is constructed.
  context.timings.text_step_timeout = std::chrono::milliseconds(300);
  context.timings.image_step_timeout = std::chrono::milliseconds(300);
  // Keeps a list of the waits asked for, which is compared below. It is declared before the
  // orchestrator that uses it and so outlives it.
  support::RecordingSleeper sleeper;
  auto client = [] { return *core::HttpClient::create(); };
  AiOrchestrator orchestrator(
      std::make_unique<OpenAiVisionProvider>(key, "gpt-4o", client(), context),
      std::make_unique<ClaudeBrainProvider>(key, "claude-sonnet-4-20250514", client(), context),
      std::make_unique<GeminiImageProvider>(key, gemini_model, client(), context), nullptr, RetryConfig{1, 250},
      console, sleeper);
  peer.on("POST", kChatPath, FakeReply(200, chat_reply(kVisionText)));
  peer.on("POST", kMessagesPath, FakeReply(200, claude_text(kBrainText)));
  peer.on("POST", kGeminiPath, FakeReply(200, gemini_reply({image_part("QUJD")})));

  // The message differs by step, and the one from vision names no service. Each pass stalls one
  // step while the other two answer normally.
  const std::pair<const char*, const char*> stalls[] = {
      {kChatPath, "Failed to read response: "},
      {kMessagesPath, "Failed to read Claude response: "},
      {kGeminiPath.c_str(), "Failed to read Gemini response: "},
  };
  for (const auto& [path, read_failure] : stalls) {
    SCOPED_TRACE(path);
    peer.clear_requests();
    sleeper.clear();
    console.clear();
    // A queued reply is used once, ahead of the standing one registered above. The first request
    // to this path therefore stalls, and the retry gets the normal answer.
    peer.queue("POST", path, FakeReply(200, "{}").sent_as(support::FakeBodyMode::StallAfterHead));

    const std::string_view photos[] = {"data:image/png;base64,AAAA"};
    const auto started = std::chrono::steady_clock::now();
    auto generated = orchestrator.process_images(photos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_TRUE(generated.has_value()) << generated.error().display();
    EXPECT_EQ(*generated, std::vector<std::string>{"data:image/png;base64,QUJD"});
    EXPECT_EQ(peer.request_count(), 4u);  // three steps, one of them twice
    // One entry means one retry, after the 250 ms given in RetryConfig; the steps that succeeded
    // at once added no wait.
    EXPECT_EQ(sleeper.waits(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)});
    // A copy held in a local, so the iterator found next and the end() it is compared with belong
    // to the same vector.
    const auto lines = console.out_lines();
    const auto attempt =
        std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("[Orchestrator] Attempt"); });
    ASSERT_NE(attempt, lines.end());
    // "API request failed: " comes from the error's kind and the rest from its message, so this
    // shows that a failed read is reported as that kind.
    EXPECT_TRUE(attempt->starts_with(std::string("[Orchestrator] Attempt 1 failed (API request failed: ") +
                                     read_failure))
        << *attempt;
    EXPECT_TRUE(attempt->ends_with("), retrying in 250ms...")) << *attempt;
  }
}

TEST_F(AiProviders, TheKeyIsInNoErrorText) {
  // Services that echo what they were sent: the request target, the key headers.
  auto echo = [](const support::RecordedRequest& r) {
    return FakeReply(404,
                     "not found: " + r.path + "?" + r.query + " auth=" + r.header("Authorization") +
                         " x-api-key=" + r.header("x-api-key"),
                     "text/plain");
  };
  // The first key looks the same after percent-encoding; the second does not, since `+` becomes
  // %2B and `/` becomes %2F. In the Gemini query it travels encoded, so both spellings have to be
  // kept out of the error text.
  for (const std::string& secret : {std::string(kKey), std::string("SECRET+KEY/123")}) {
    key = secret;
    // Rebuilds the providers, which is what makes them use the new key.
    use_endpoint(peer.base_url());
    peer.on("POST", kChatPath, echo);
    peer.on("POST", kMessagesPath, echo);
    peer.on("POST", kGeminiPath, echo);
    for (Which which : {Which::Vision, Which::Gpt, Which::Claude, Which::Gemini}) {
      auto outcome = call(which);
      ASSERT_FALSE(outcome.has_value());
      const std::string text = outcome.error().display();
      // The status must still be readable, so hiding the key may not cost the rest of the message.
      EXPECT_NE(text.find("404 Not Found"), std::string::npos) << text;
      // Shows that the echoed key did reach the error text and was replaced. Without this, the two
      // searches below would also pass if the service's answer had simply been left out.
      EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find("SECRET%2BKEY%2F123"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace pictova::ai
