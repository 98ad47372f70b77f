// Times generate_ai_photo against services that answer at once, beside one curl run that
// sends and receives the same 24 bodies. Not a test: scripts/bench-ai runs it.
// Usage: pictova_ai_bench PHOTO.jpg RUNS
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai/orchestrator.hpp"
#include "ai/pipeline.hpp"
#include "app/commands.hpp"
#include "core/base64.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "security/security_state.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pictova;
using Clock = std::chrono::steady_clock;

// Times one AI photo call in three forms and prints the medians: curl replaying recorded request
// bodies, generate_ai_photo called directly, and the same command through dispatch_command.
// FakeServices answers for the three services from loopback and, during one untimed call, records
// what the pipeline sends. Those bodies become the files that curl sends, so recording has to
// finish before the timed loop begins. The two pictova paths share one orchestrator and one
// signed-in security state, so they differ only in how the call is made.
constexpr int kPhotos = 8;
constexpr const char* kGeminiPath = "/v1beta/models/gemini-2.0-flash-preview-image-generation:generateContent";

// Drops what the orchestrator and the security state print, so that console output neither costs
// time in the timed runs nor mixes with the figures.
class QuietConsole final : public core::Console {
 public:
  void out_line(std::string_view) override {}
  void err_line(std::string_view) override {}
};

// The three services on one loopback server; every request body is kept (by route) so the
// curl run can send the very same bytes.
struct FakeServices {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Built once before the listening thread starts and only read after that, so the handlers use
  // them without taking the mutex.
  std::string vision_reply, brain_chat_reply, brain_claude_reply, image_reply;
  std::mutex mutex;
  // Changed by main only outside run_body. While it is false, a handler skips both the lock and
  // the copy of the body, so the timed runs do not pay for recording.
  bool keep_bodies = false;
  std::vector<std::pair<std::string, std::string>> bodies;  // path, body

  // Prepares the replies and routes first, then binds, listens and waits, so a constructed object
  // can be called at once through base().
  explicit FakeServices(const std::string& image_base64) {
    const nlohmann::json vision = {{"description", "A guest in a red coat."},
                                   {"emotion", "joyful"},
                                   {"setting", "a garden"},
                                   {"style_hints", {"oil painting", "neon noir", "ink"}}};
    const nlohmann::json brain = {{"concept", "A painted guest"},
                                  {"style", "oil"},
                                  {"prompt", "A guest painted in oils, warm light."},
                                  {"negative_prompt", "blurry"}};
    // The record is dumped twice: the inner dump turns it into text, and the outer one escapes
    // that text as the "content" string. The caller therefore has to parse JSON out of a JSON
    // string, as with a real chat reply.
    auto chat = [](const nlohmann::json& record) {
      return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", record.dump()}}}}}}}.dump();
    };
    vision_reply = chat(vision);
    brain_chat_reply = chat(brain);
    brain_claude_reply = nlohmann::json{{"content", {{{"type", "text"}, {"text", brain.dump()}}}}}.dump();
    // Joined as plain text, which works because the base64 alphabet holds no character that JSON
    // must escape. The image sent back is the input photo itself, and the size check in run_body
    // relies on that.
    image_reply = R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/jpeg","data":")" +
                  image_base64 + R"("}}]}}]})";

    auto keep = [this](const httplib::Request& req) {
      if (!keep_bodies) return;
      std::lock_guard lock(mutex);
      bodies.emplace_back(req.path, req.body);
    };
    server.Post("/v1/chat/completions", [this, keep](const httplib::Request& req, httplib::Response& res) {
      keep(req);
      // Vision and the GPT brain share this route. Only a request that carries a picture has the
      // "image_url" key, so its presence picks the reply.
      const bool photo = req.body.find("\"image_url\"") != std::string::npos;
      res.set_content(photo ? vision_reply : brain_chat_reply, "application/json");
    });
    server.Post("/v1/messages", [this, keep](const httplib::Request& req, httplib::Response& res) {
      keep(req);
      res.set_content(brain_claude_reply, "application/json");
    });
    server.Post(kGeminiPath, [this, keep](const httplib::Request& req, httplib::Response& res) {
      keep(req);
      res.set_content(image_reply, "application/json");
    });
    // 1 << 30 bytes is 1 GiB, room for request bodies that carry a whole photo as base64.
    server.set_payload_max_length(std::size_t{1} << 30);
    // Binding comes before the thread starts, so the port the system chose is already stored when
    // base() is first used.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, and only then can join() finish. With the two swapped,
  // join() would wait forever.
  ~FakeServices() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: pictova_ai_bench PHOTO.jpg RUNS\n";
    return 2;
  }
  // atoi gives 0 for text that is not a number, and max lifts that to 1, so each median has at
  // least one value.
  const int runs = std::max(1, std::atoi(argv[2]));
  auto jpeg = core::read_file(argv[1]);
  if (!jpeg) {
    std::cerr << "cannot read " << argv[1] << ": " << jpeg.error() << "\n";
    return 1;
  }
  const std::string base64 = core::base64_encode(*jpeg);
  const std::string data_url = "data:image/jpeg;base64," + base64;
  std::printf("photo: %zu bytes of JPEG, %zu bytes of base64; %d photos a call\n", jpeg->size(), base64.size(),
              kPhotos);

  FakeServices services(base64);
  support::TempDataDir temp;
  {
    // The inner block closes the stream, which puts the text on disk before create_ai_orchestrator
    // reads it. The bare [ai] line is needed, since a file without that table is refused.
    std::ofstream config(temp.data_dir() / "ai_config.toml");
    config << "[ai]\n[openai]\napi_key = \"bench-openai\"\n[anthropic]\napi_key = \"bench-anthropic\"\n"
              "[gemini]\napi_key = \"bench-gemini\"\n";
  }
  QuietConsole quiet;
  ai::AiOrchestratorOptions options;
  // The three endpoints can be the same address because the server tells the services apart by
  // path.
  options.providers.endpoints = {services.base(), services.base(), services.base()};
  options.console = &quiet;
  auto orchestrator = ai::create_ai_orchestrator(temp.data_dir(), options);
  if (!orchestrator) {
    std::cerr << orchestrator.error().display() << "\n";
    return 1;
  }
  std::shared_ptr<const ai::AiOrchestrator> shared = std::move(*orchestrator);

  security::SecurityStateOptions security_options;
  security_options.console = &quiet;
  auto store = std::make_shared<support::MemoryCredentialStore>();
  security_options.open_credential_store = [store](const fs::path&) { return store; };
  // Names under .invalid are reserved and never resolve, so this address cannot reach a real
  // sign-in service.
  auto state = security::new_security_state(temp.data_dir(), "https://auth.invalid", "pk", security_options);
  if (!state) {
    std::cerr << state.error() << "\n";
    return 1;
  }
  support::sign_in_test_user(**state, "bench");

  const std::vector<std::string> photos(kPhotos, data_url);
  // The views point into the strings of photos, so photos has to stay alive and unchanged as long
  // as run_body is used.
  const std::vector<std::string_view> views(photos.begin(), photos.end());

  // The body itself.
  auto run_body = [&]() -> bool {
    auto answer = ai::generate_ai_photo(views, shared.get(), **state);
    // An answer that hands back the input counts as a failure, or a pipeline that generated
    // nothing would look fast. The sizes match because the fake returns the same base64, which
    // gets the same "data:image/jpeg;base64," prefix.
    return answer && !answer->returned_input && answer->generated.size() == kPhotos &&
           answer->generated[0].size() == data_url.size();
  };
  // Through the command table: 56 MB of arguments in, 56 MB of answer out.
  app::AppStates states;
  states.security = *state;
  states.ai = shared;
  // Serialized once outside the timed part, so the figure covers the parsing of the arguments but
  // not their making.
  const std::string args = nlohmann::json{{"base64Images", photos}}.dump();
  std::size_t reply_bytes = 0;
  auto run_dispatch = [&]() -> bool {
    std::promise<shell::Reply> promise;
    // The future turns the callback into a blocking call: get() returns only once the reply has
    // been set, so the time includes the whole answer.
    auto future = promise.get_future();
    app::dispatch_command(states, {"generate_ai_photo", args, false},
                          [&promise](shell::Reply reply) { promise.set_value(std::move(reply)); });
    const shell::Reply reply = future.get();
    reply_bytes = reply.body.size();
    // The reply holds eight data URLs plus the JSON around them, so it must be longer than the
    // eight URLs alone. A short reply fails here.
    return reply.kind == shell::Reply::Kind::Json && reply.body.size() > kPhotos * data_url.size();
  };

  // One call to keep the bodies for curl (and to warm up).
  services.keep_bodies = true;
  if (!run_body()) {
    std::cerr << "the pipeline did not generate the images\n";
    return 1;
  }
  services.keep_bodies = false;
  // Each photo takes one vision, one brain and one image request, so 8 photos give 24. A retry or
  // a fallback would add requests, and curl would then replay a different load.
  if (services.bodies.size() != 3 * kPhotos) {
    std::cerr << "expected " << 3 * kPhotos << " requests, saw " << services.bodies.size() << "\n";
    return 1;
  }
  const fs::path bodies_dir = temp.root() / "bodies";
  fs::create_directories(bodies_dir);
  std::string command = "curl -s";
  for (std::size_t i = 0; i < services.bodies.size(); ++i) {
    const auto& [path, body] = services.bodies[i];
    const fs::path file = bodies_dir / ("body" + std::to_string(i) + ".json");
    std::ofstream(file, std::ios::binary) << body;
    // --next starts a fresh set of options, which is why the output, header and body options are
    // repeated for each request.
    if (i > 0) command += " --next";
    // --data-binary sends the file byte for byte, whereas plain -d would strip line breaks.
    command += " -o /dev/null -H 'Content-Type: application/json' --data-binary @" + file.string() + " '" +
               services.base() + path + "'";
  }

  std::vector<double> ours, dispatched, curl;
  for (int r = 0; r < runs; ++r) {
    // The three forms take turns within each run, so a slow spell of the machine tends to touch
    // all of them. The curl figure also includes starting a shell and the curl process.
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::cerr << "curl failed\n";
      return 1;
    }
    curl.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    start = Clock::now();
    if (!run_body()) return 1;
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    start = Clock::now();
    if (!run_dispatch()) return 1;
    dispatched.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double c = pictova::support::median(curl), o = pictova::support::median(ours), d = pictova::support::median(dispatched);
  std::printf("generate_ai_photo, %d photos, 24 requests (median of %d runs)\n", kPhotos, runs);
  std::printf("  curl --next, same 24 bodies      %7.3f s\n", c);
  // The ratio is median to median: 1.40 s against 0.80 s for curl prints 1.75, just within the
  // target.
  std::printf("  generate_ai_photo body           %7.3f s  (%.2f x curl; target <= 1.75)\n", o, o / c);
  std::printf("  through dispatch_command         %7.3f s  (%.2f x curl; %zu bytes of answer)\n", d, d / c,
              reply_bytes);
  return 0;
}
