// Times fetch_ai_output of a 32 MiB PNG from a TLS fake against `curl -s URL | base64 -w0`
// from the same fake, and the same download through dispatch_command (a 45 MB reply).
// Run by scripts/bench-ai-output: first `--prepare DIR` (certificates and a hosts file), then
// `DIR RUNS` inside with-private-network.sh, which makes the test CA and the name
// ai-output.test (198.51.100.7) real for both programs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/output_download.hpp"
#include "app/commands.hpp"
#include "support/fake_http_peer.hpp"
#include "support/test_certificates.hpp"
#include "support/bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A PNG signature followed by incompressible bytes, 32 MiB in all.
std::string image() {
  std::string bytes(pictova::ai::kAiOutputMaxBytes, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  const char signature[] = "\x89PNG\r\n\x1a\n";
  std::memcpy(bytes.data(), signature, 8);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pictova;
  if (argc == 3 && std::string(argv[1]) == "--prepare") {
    support::make_test_certificates(argv[2]);
    std::ofstream(std::string(argv[2]) + "/hosts") << "127.0.0.1 localhost\n198.51.100.7 ai-output.test\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " --prepare DIR | DIR RUNS\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));

  support::FakeHttpPeer peer(support::FakeHttpPeerOptions{"198.51.100.7", dir + "/leaf.pem", dir + "/leaf.key"});
  const std::string body = image();
  peer.on("GET", "/a.png", support::FakeReply(200, body, "image/png"));
  const std::string url = "https://ai-output.test:" + std::to_string(peer.port()) + "/a.png";
  const std::string curl = "set -o pipefail; curl -sf '" + url + "' | base64 -w0 > /dev/null";
  // The transfer alone, to show how much of both figures the network takes.
  const std::string transfer = "curl -sf -o /dev/null '" + url + "'";

  std::vector<double> ours, theirs, dispatched, transfer_only;
  std::size_t reply_size = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto result = ai::fetch_ai_output(url);
    ours.push_back(ms_since(start));
    if (!result) {
      std::cerr << "fetch_ai_output failed: " << result.error() << "\n";
      return 1;
    }

    start = Clock::now();
    if (std::system(("bash -c \"" + curl + "\"").c_str()) != 0) {
      std::cerr << "curl | base64 failed\n";
      return 1;
    }
    theirs.push_back(ms_since(start));

    start = Clock::now();
    if (std::system(transfer.c_str()) != 0) {
      std::cerr << "curl -o /dev/null failed\n";
      return 1;
    }
    transfer_only.push_back(ms_since(start));

    std::promise<shell::Reply> promise;
    auto future = promise.get_future();
    start = Clock::now();
    app::dispatch_command(app::AppStates{}, {"fetch_ai_output", nlohmann::json{{"url", url}}.dump(), false},
                          [&promise](shell::Reply reply) { promise.set_value(std::move(reply)); });
    shell::Reply reply = future.get();
    dispatched.push_back(ms_since(start));
    if (reply.kind != shell::Reply::Kind::Json) {
      std::cerr << "dispatch_command failed: " << reply.body << "\n";
      return 1;
    }
    reply_size = reply.body.size();
  }

  const double a = pictova::support::median(ours), b = pictova::support::median(theirs), c = pictova::support::median(dispatched);
  std::printf("32 MiB PNG over TLS, median of %d runs\n", runs);
  std::printf("  fetch_ai_output              %8.1f ms\n", a);
  std::printf("  curl -s URL | base64 -w0     %8.1f ms\n", b);
  std::printf("  ratio                        %8.2f x (target at most 1.5)\n", a / b);
  std::printf("  curl -s -o /dev/null URL     %8.1f ms (the transfer alone)\n", pictova::support::median(transfer_only));
  std::printf("  dispatch_command (%zu bytes) %8.1f ms\n", reply_size, c);
  return 0;
}
