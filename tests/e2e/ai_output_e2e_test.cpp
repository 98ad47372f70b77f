// The real program downloads an AI output image in a private network: /etc/hosts names
// ai-output.test (a TLS fake on 198.51.100.7) and loopback.ai-output.test (a fake on
// 127.0.0.1), and the test CA is in the system's bundle, so the program runs exactly as
// shipped. The test prepares certificates and hosts, then runs itself again inside the
// namespaces that tests/support/with-private-network.sh makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/base64.hpp"
#include "e2e/webdriver.hpp"
#include "support/fake_http_peer.hpp"
#include "support/test_certificates.hpp"

namespace pictova::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Set only for the second run. Its presence selects the inner half of the test, and its value is
// the directory prepared by the outer half.
constexpr const char* kInsideVariable = "PICTOVA_E2E_PRIVATE_NETWORK_DIR";

// The length of 16 keeps the zero bytes, where a plain C string would end at the first: 8 bytes of
// signature, 4 of length and 4 of chunk name. The rest is filler, since the test compares bytes
// and needs no real picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, '\x02');

// Both fakes serve the same picture with the same certificate, so only the address behind the name
// can explain a different outcome.
void run_inside(const std::filesystem::path& dir) {
  const std::filesystem::path certs = dir / "certs";
  support::FakeHttpPeer remote(support::FakeHttpPeerOptions{"198.51.100.7", certs / "leaf.pem", certs / "leaf.key"});
  support::FakeHttpPeer local(support::FakeHttpPeerOptions{"127.0.0.1", certs / "leaf.pem", certs / "leaf.key"});
  remote.on("GET", "/render.png", support::FakeReply(200, kPng, "image/png"));
  local.on("GET", "/render.png", support::FakeReply(200, kPng, "image/png"));

  KioskSession session({.program = PICTOVA_PROGRAM});
  const json fetched = session.invoke(
      "fetch_ai_output", "{url: 'https://ai-output.test:" + std::to_string(remote.port()) + "/render.png?sig=x'}");
  EXPECT_EQ(fetched, json({{"ok", "data:image/png;base64," + core::base64_encode(kPng)}})) << fetched.dump().substr(0, 300);
  // Exactly one request: the download succeeded at once, without a retry.
  EXPECT_EQ(remote.request_count(), 1u);

  const json refused = session.invoke(
      "fetch_ai_output", "{url: 'https://loopback.ai-output.test:" + std::to_string(local.port()) + "/render.png'}");
  ASSERT_TRUE(refused.contains("err")) << refused.dump().substr(0, 300);
  const std::string error = refused["err"];
  EXPECT_TRUE(error.starts_with("AI output download failed: ")) << error;
  EXPECT_TRUE(error.ends_with(" Download stopped after 3 attempt(s).")) << error;
  // The message reports three attempts, yet no request reached the fake: each was refused before
  // anything was asked over HTTP.
  EXPECT_EQ(local.request_count(), 0u);

  // Printed before the session closes, and only if a check above has failed.
  if (testing::Test::HasFailure()) std::cerr << session.logs();
  session.close();
  EXPECT_TRUE(session.wait_for_program_exit(15s));
}

TEST(AiOutputWindow, DownloadsFromAPublicNameAndRefusesALocalOne) {
  if (const char* inside = std::getenv(kInsideVariable)) {
    run_inside(inside);
    return;
  }
  const std::filesystem::path dir = make_temp_dir();
  support::make_test_certificates(dir / "certs");
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 localhost\n198.51.100.7 ai-output.test\n"
                                  "127.0.0.1 loopback.ai-output.test\n";
  // Resolved here, because within the command /proc/self/exe would name whichever program reads
  // it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter keeps the second run to this test, and env sets the variable for that run alone.
  // The quotes hold paths with spaces together.
  const std::string command = std::string(PICTOVA_PRIVATE_NETWORK_SCRIPT) + " --hosts '" + (dir / "hosts").string() +
                              "' --ca '" + (dir / "certs" / "ca.pem").string() + "' -- env " + kInsideVariable + "='" +
                              dir.string() + "' '" + self + "' --gtest_filter=AiOutputWindow.*";
  const int status = std::system(command.c_str());
  // Removed before the check, so a failed run leaves no directory behind; system() has already
  // waited for the inner run to end.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << "the run inside the private network failed; its output is above";
}

}  // namespace
}  // namespace pictova::e2e
