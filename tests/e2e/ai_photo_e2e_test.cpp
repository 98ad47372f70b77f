// The real program restyles a guest photo through the three AI services. In a private
// network, /etc/hosts maps the services' own host names to one TLS fake on port 443 and the
// test CA is in the system's bundle, so the program reaches its built-in addresses exactly
// as shipped. The account service is a plain fake on 127.0.0.1 (the command asks for a
// signed-in staff member). The test prepares certificates and hosts, then runs itself again
// inside the namespaces that tests/support/with-private-network.sh makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e/account_fake.hpp"
#include "e2e/webdriver.hpp"
#include "support/fake_http_peer.hpp"
#include "support/test_certificates.hpp"

namespace pictova::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Set only by the outer run's command line, this variable both selects the inner run and carries
// the directory where the certificates already lie.
constexpr const char* kInsideVariable = "PICTOVA_E2E_PRIVATE_NETWORK_DIR";
// One list feeds both the certificate's names and the hosts file, so a service added here gets
// both together.
const char* const kServiceHosts[] = {"api.openai.com", "api.anthropic.com", "generativelanguage.googleapis.com"};
constexpr const char* kGeminiPath =
    "/v1beta/models/gemini-2.0-flash-preview-image-generation:generateContent";
// "iVBORw0KGgo=" is the base64 of the PNG signature.
constexpr const char* kGuestPhoto = "data:image/png;base64,iVBORw0KGgo=";
// The fake sends this text as image data and the test expects it back unchanged; it differs from
// the guest photo, so a bypass cannot pass for a painted result.
constexpr const char* kPainted = "UGFpbnRlZEd1ZXN0";
// The order matters: ai_config_toml() takes index 0 for OpenAI, 1 for Anthropic and 2 for Gemini.
const char* const kKeys[] = {"sk-openai-E2EKEY", "sk-anthropic-E2EKEY", "gemini-E2EKEY"};

// The temporary stream is flushed and closed at the end of its statement, so the text is on file
// before the mode is replaced.
void write_file(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, mode);
}

std::string kiosk_toml(int account_port) {
  return "[account]\nbase_url = \"http://127.0.0.1:" + std::to_string(account_port) +
         "\"\npublishable_key = \"pk-e2e\"\n";
}

// With the brain set to claude, the middle step must go to /v1/messages; the request and log
// checks below depend on it.
std::string ai_config_toml() {
  return std::string("[ai]\nbrain = \"claude\"\n\n[openai]\napi_key = \"") + kKeys[0] +
         "\"\n\n[anthropic]\napi_key = \"" + kKeys[1] + "\"\n\n[gemini]\napi_key = \"" + kKeys[2] + "\"\n";
}

void sign_in(KioskSession& session) {
  const json signed_in = session.invoke("revelhaus_login", "{email: 'staff@example.com', password: 'pw'}");
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump() << "\n" << session.logs();
}

// HasFailure() covers the whole test so far, so a failure in the first block also prints the
// second session's logs.
void end(KioskSession& session) {
  if (testing::Test::HasFailure()) std::cerr << session.logs();
  session.close();
  EXPECT_TRUE(session.wait_for_program_exit(15s));
}

void run_inside(const std::filesystem::path& dir) {
  const std::filesystem::path certs = dir / "certs";
  // The address must equal the one in the hosts file, and the port is 443 because the built-in
  // https addresses use the default.
  support::FakeHttpPeer services(
      support::FakeHttpPeerOptions{"198.51.100.7", certs / "leaf.pem", certs / "leaf.key", 443});
  // This object and brain_text are dumped into string fields of the replies: the model's answer is
  // JSON inside JSON.
  const json vision_text = {{"description", "A guest"}, {"emotion", "joyful"}, {"setting", "a hall"},
                            {"style_hints", {"oil"}}};
  const json brain_text = {{"concept", "c"}, {"style", "s"}, {"prompt", "a painted guest"}, {"negative_prompt", "n"}};
  services.on("POST", "/v1/chat/completions",
              support::FakeReply(200, json{{"choices", {{{"message", {{"content", vision_text.dump()}}}}}}}.dump()));
  // In nlohmann::json a braced list of string-keyed pairs becomes an object, so the extra brace
  // level around type and text is what makes content an array of one object.
  services.on("POST", "/v1/messages",
              support::FakeReply(200, json{{"content", {{{"type", "text"}, {"text", brain_text.dump()}}}}}.dump()));
  services.on("POST", kGeminiPath,
              support::FakeReply(200, json{{"candidates",
                                            {{{"content",
                                               {{"parts", {{{"inlineData", {{"mimeType", "image/png"},
                                                                            {"data", kPainted}}}}}}}}}}}}
                                          .dump()));

  // Declared outside both blocks, so the two sessions sign in at the same fake and port.
  support::FakeHttpPeer accounts;
  answer_sign_in(accounts, "staff-1");

  {
    SCOPED_TRACE("with ai_config.toml");
    KioskSession session({.program = PICTOVA_PROGRAM, .prepare_data_dir = [&](const std::filesystem::path& data) {
                            write_file(data / "kiosk.toml", kiosk_toml(accounts.port()),
                                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
                            write_file(data / "ai_config.toml", ai_config_toml(),
                                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
                          }});
    sign_in(session);
    // The argument is a JavaScript object literal; base64 has no single quotes, so the photo needs
    // no escaping.
    const json generated = session.invoke("generate_ai_photo", std::string("{base64Images: ['") + kGuestPhoto + "']}");
    EXPECT_EQ(generated, json({{"ok", {std::string("data:image/png;base64,") + kPainted}}})) << generated.dump();

    // One request per step, each to its service's own name; the fallback was not needed.
    const auto requests = services.requests();
    // An assertion rather than an expectation, because the checks below index requests 0 to 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    // All three names lead to one socket, so the Host header is what tells which service was
    // called.
    EXPECT_EQ(requests[0].header("Host"), "api.openai.com");
    EXPECT_EQ(requests[1].path, "/v1/messages");
    EXPECT_EQ(requests[1].header("Host"), "api.anthropic.com");
    EXPECT_EQ(requests[2].path, kGeminiPath);
    EXPECT_EQ(requests[2].header("Host"), "generativelanguage.googleapis.com");

    const std::string logs = session.logs();
    EXPECT_NE(logs.find("[Boot] AI Orchestrator initialized successfully"), std::string::npos);
    EXPECT_NE(logs.find("Brain: claude (fallback: gpt-brain)"), std::string::npos);
    EXPECT_NE(logs.find("[AI] Pipeline complete, returning 1 generated images"), std::string::npos);
    EXPECT_EQ(logs.find("AI Orchestrator failed"), std::string::npos);
    // The keys are in the configuration the program was given, and none may show up in its output.
    for (const char* key : kKeys) EXPECT_EQ(logs.find(key), std::string::npos) << key;
    end(session);
  }
  {
    SCOPED_TRACE("without ai_config.toml");
    // The fake still holds the first block's three requests; uncleared, they would break the zero
    // count below.
    services.clear_requests();
    KioskSession session({.program = PICTOVA_PROGRAM, .prepare_data_dir = [&](const std::filesystem::path& data) {
                            write_file(data / "kiosk.toml", kiosk_toml(accounts.port()),
                                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
                          }});
    sign_in(session);
    // A second photo of another type shows that the bypass keeps the count, the order and each
    // photo's own prefix.
    const std::string second = "data:image/jpeg;base64,/9j/4AAQ";
    const json returned = session.invoke(
        "generate_ai_photo", std::string("{base64Images: ['") + kGuestPhoto + "', '" + second + "']}");
    EXPECT_EQ(returned, json({{"ok", {kGuestPhoto, second}}})) << returned.dump();
    EXPECT_EQ(services.request_count(), 0u);

    const std::string logs = session.logs();
    // The newline in the expected text pins the end of the message: nothing may follow the reason
    // on that line.
    EXPECT_NE(logs.find("[Boot] WARNING: AI Orchestrator failed to initialize: Provider not configured: OpenAI API "
                        "key is empty\n"),
              std::string::npos);
    EXPECT_NE(logs.find("[Boot] AI features will bypass gracefully.\n"), std::string::npos);
    EXPECT_NE(logs.find("[AI] Orchestrator not configured. Bypassing AI generation."), std::string::npos);
    end(session);
  }
}

TEST(AiPhotoWindow, ThePipelineReachesTheThreeServicesOrHandsThePhotosBack) {
  // This check must come first, or the inner run would prepare and start yet another network
  // instead of testing.
  if (const char* inside = std::getenv(kInsideVariable)) {
    run_inside(inside);
    return;
  }
  const std::filesystem::path dir = make_temp_dir();
  support::make_test_certificates(dir / "certs", {std::begin(kServiceHosts), std::end(kServiceHosts)});
  std::ofstream hosts(dir / "hosts");
  hosts << "127.0.0.1 localhost\n::1 localhost\n";
  for (const char* host : kServiceHosts) hosts << "198.51.100.7 " << host << "\n";
  // Closing flushes the lines before the child reads them; the destructor would run only after the
  // command had finished.
  hosts.close();
  // The link gives this binary's absolute path, whatever the working directory or the name it was
  // started by.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter keeps the inner run to this suite, and env passes the directory through to it.
  const std::string command = std::string(PICTOVA_PRIVATE_NETWORK_SCRIPT) + " --hosts '" + (dir / "hosts").string() +
                              "' --ca '" + (dir / "certs" / "ca.pem").string() + "' -- env " + kInsideVariable + "='" +
                              dir.string() + "' '" + self + "' --gtest_filter=AiPhotoWindow.*";
  // The call blocks until the inner run ends, so the directory can be removed next, before the
  // status is judged, and goes on failure too.
  const int status = std::system(command.c_str());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << "the run inside the private network failed; its output is above";
}

}  // namespace
}  // namespace pictova::e2e
