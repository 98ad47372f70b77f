// The AI output download against TLS fakes in a private network (run through
// tests/support/with-private-network.sh): 198.51.100.7 and 2001:db8::7 stand for public
// servers, 127.0.0.1 and 10.0.0.7 for local ones. The code under test is the production code;
// the test only trusts its own CA and pins names to addresses, as client options.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/output_download.hpp"
#include "core/base64.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_http_peer.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_certificates.hpp"

namespace pictova::ai {
namespace {

using std::chrono::milliseconds;
using support::FakeBodyMode;
using support::FakeHttpPeer;
using support::FakeReply;

// The length is spelled out because the literal holds NUL bytes: without it the string would end
// after the first 8 bytes. 8 signature bytes, 4 length bytes and the 4 letters of IHDR make 16,
// and 64 filler bytes bring the body to 80.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\x07');
// 11 counts the NULs too: four marker bytes, two length bytes, JFIF and its closing NUL. With the
// filler the body is 75 bytes.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(64, '\x05');

// Builds the expected reply with the production encoder, so the rows prove the type and the bytes
// but not the encoding itself. For example, image/png with the bytes abc gives
// data:image/png;base64,YWJj.
std::string data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + core::base64_encode(bytes);
}

// Replies in order, the last one for every later request.
support::FakeHandler in_turn(std::vector<FakeReply> replies) {
  // The counter sits behind a shared_ptr so that copies of the handler go on counting together,
  // and because an atomic cannot be copied into a copyable handler.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [replies = std::move(replies), next](const support::RecordedRequest&) {
    // fetch_add gives each request its own index even when two requests arrive at once.
    const std::size_t i = next->fetch_add(1);
    // With two replies, requests 0, 1, 2 and 3 get replies 0, 1, 1 and 1. The list must hold at
    // least one reply, because size() - 1 wraps around for an empty one.
    return replies[std::min(i, replies.size() - 1)];
  };
}

// The status is a parameter because the rows cover 301, 302, 303, 307 and 308. The location is
// sent as given, so it may be absolute or relative.
FakeReply redirect(int status, std::string location) {
  return FakeReply(status, "", "text/plain").with_header("Location", std::move(location));
}

// Certificates are made once for the suite, while the peers, the sleeper and the options are new
// for each test. The rows of one test therefore share their peers, and the check has to clear what
// the row before left behind.
class AiOutputNetworkTest : public testing::Test {
 public:
  // The row scripts get the fixture as a reference to this base class, and C++ does not let the
  // derived test class reach protected members through such a reference. These public forwards
  // give the scripts what they need.
  std::string url(const std::string& name, FakeHttpPeer& peer, const std::string& path) { return at(name, peer, path); }
  FakeHttpPeer& pub() { return *public_; }
  FakeHttpPeer& v6() { return *public_v6_; }
  FakeHttpPeer& plain() { return *plain_; }
  FakeHttpPeer& loopback() { return *loopback_; }
  FakeHttpPeer& private_peer() { return *private_; }
  FakeHttpPeer& untrusted() { return *untrusted_; }

 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the certificate files are written below it.
    dir_ = new support::TempDataDir();
    certificates_ = new support::TestCertificates(support::make_test_certificates(dir_->root() / "certs"));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the certificates go before the directory that holds their files.
    delete certificates_;
    delete dir_;
  }

  void SetUp() override {
    try {
      // The peers are created before the options below, because each pin needs the port of a
      // running peer. An address that this machine does not have makes the setup fail here.
      public_ = tls_peer("198.51.100.7");
      public_v6_ = tls_peer("2001:db8::7");
      loopback_ = tls_peer("127.0.0.1");
      private_ = tls_peer("10.0.0.7");
      // Shares its address with the public and the plain peer, so the three are told apart by port
      // alone. Its certificate does not come from the CA that the client is told to trust.
      untrusted_ = std::make_unique<FakeHttpPeer>(support::FakeHttpPeerOptions{
          "198.51.100.7", certificates_->untrusted_cert, certificates_->untrusted_key});
      // No certificate and no key: this peer stands for a plain HTTP server, the target of the
      // redirect that leaves HTTPS.
      plain_ = std::make_unique<FakeHttpPeer>(support::FakeHttpPeerOptions{"198.51.100.7", {}, {}});
    } catch (const std::exception& e) {
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs with missing
      // peers.
      GTEST_FAIL() << e.what() << " (run this binary through tests/support/with-private-network.sh)";
    }
    // Waits between attempts are recorded instead of slept, which lets the rows compare them
    // exactly and keeps the three-attempt rows quick.
    options_.sleeper = &sleeper_;
    options_.timings.connect_timeout = milliseconds(2000);
    options_.timings.attempt_timeout = milliseconds(20'000);
    options_.client.ca_file = certificates_->ca_cert;
    // The names exist in no DNS, so a row can use just the names listed here. Two of them lead to
    // local addresses on purpose: the name looks public and its address is what has to be refused.
    options_.client.resolve = {
        pin("ai-output.test", *public_, "198.51.100.7"),
        pin("cdn.ai-output.test", *public_, "198.51.100.7"),
        pin("untrusted.ai-output.test", *untrusted_, "198.51.100.7"),
        pin("loop.ai-output.test", *loopback_, "127.0.0.1"),
        pin("ten.ai-output.test", *private_, "10.0.0.7"),
    };
    // The local fakes would serve the image if anything reached them.
    for (auto* peer : {loopback_.get(), private_.get()}) peer->on("GET", "/a.png", FakeReply(200, kPng, "image/png"));
  }

  // The four TLS peers present the same leaf certificate and differ in address and port.
  static std::unique_ptr<FakeHttpPeer> tls_peer(const std::string& address) {
    return std::make_unique<FakeHttpPeer>(
        support::FakeHttpPeerOptions{address, certificates_->leaf_cert, certificates_->leaf_key});
  }
  static std::string pin(const std::string& name, const FakeHttpPeer& peer, const std::string& address) {
    return name + ":" + std::to_string(peer.port()) + ":" + address;
  }
  // The scheme is fixed to https. The rows that need an http address or an IPv6 literal put their
  // URL together by hand.
  static std::string at(const std::string& name, const FakeHttpPeer& peer, const std::string& path) {
    return "https://" + name + ":" + std::to_string(peer.port()) + path;
  }

  // Static because the suite hooks are static. Both pointers are null outside the span between
  // SetUpTestSuite and TearDownTestSuite.
  inline static support::TempDataDir* dir_ = nullptr;
  inline static support::TestCertificates* certificates_ = nullptr;
  std::unique_ptr<FakeHttpPeer> public_, public_v6_, loopback_, private_, untrusted_, plain_;
  support::RecordingSleeper sleeper_;
  AiOutputDownloadOptions options_;
};

// Taken from the production constant, so the size rows move with it. The expected message spells
// out 32 MB and has to be changed together with the constant.
constexpr std::uint64_t kLimit = kAiOutputMaxBytes;

// One download: the script prepares the fakes, then the address it returns is fetched once. Either
// reply is set and the two error texts are ignored, or it is empty and they describe the failure.
struct Row {
  const char* name;
  // Scripts the fakes and gives the address to fetch.
  std::function<std::string(AiOutputNetworkTest&, FakeHttpPeer& pub, FakeHttpPeer& v6)> setup;
  std::optional<std::string> reply;  // expected data URL
  std::string error_start;           // expected error: its start ...
  std::string error_end;             // ... and its end (the whole text when error_start is empty)
  std::size_t requests;              // requests the public fakes received
  // The exact pauses in order, one fewer than the attempts: three attempts give two waits.
  std::vector<milliseconds> waits;
  // A value below two seconds also switches on the check of the real time taken, so the stall rows
  // set 1.5 seconds.
  milliseconds attempt_timeout{20'000};
};

// Grows the small PNG to an exact size while its first bytes still identify it. The size must be
// at least 80, since resize would otherwise cut into those bytes. For 100 it appends 20 filler
// bytes.
std::string big_png(std::uint64_t size) {
  std::string bytes = kPng;
  bytes.resize(size, '\x01');
  return bytes;
}

TEST_F(AiOutputNetworkTest, DownloadsAndFailures) {
  // The pause grows by one second per failed attempt: one second after the first, two after the
  // second, and none after the third because the download gives up there.
  const milliseconds s1(1000), s2(2000);
  // Both big bodies are declared before the rows because the scripts capture them by reference.
  const std::string big = big_png(kLimit);
  const std::string too_big = big_png(kLimit + 1);
  // The rows split failures in two. Server errors, empty or broken bodies, time-outs, refused
  // connections and refused redirect targets are tried three times. A 404, a third redirect, an
  // oversized body and a body of the wrong type end the download after one attempt.
  const std::vector<Row> rows = {
      {"png by name",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // Most rows script this same path again with their own reply. The 404 row instead asks
         // for a path that no row scripts.
         pub.on("GET", "/a.png", FakeReply(200, kPng, "image/png"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       data_url("image/png", kPng), "", "", 1, {}},
      {"png by IPv6 literal",
       [](AiOutputNetworkTest&, FakeHttpPeer&, FakeHttpPeer& v6) {
         // A literal address needs no pin. It goes in brackets so that its colons are not taken
         // for the one before the port.
         v6.on("GET", "/a.png", FakeReply(200, kPng, "image/png"));
         return "https://[2001:db8::7]:" + std::to_string(v6.port()) + "/a.png";
       },
       data_url("image/png", kPng), "", "", 1, {}},
      {"type from the bytes, not the header",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The header claims PNG while the bytes are JPEG. The expected data URL says image/jpeg,
         // so trusting the header would fail this row.
         pub.on("GET", "/a.png", FakeReply(200, kJpeg, "image/png"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       data_url("image/jpeg", kJpeg), "", "", 1, {}},
      {"404 is not retried",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) { return t.url("ai-output.test", pub, "/missing.png"); }, std::nullopt, "",
       "AI output download returned HTTP 404 Not Found. Download stopped after 1 attempt(s).", 1, {}},
      {"503 three times",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         pub.on("GET", "/a.png", FakeReply(503, "busy", "text/plain"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "", "AI output download returned HTTP 503 Service Unavailable. Download stopped after 3 attempt(s).",
       3, {s1, s2}},
      {"503 then png",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The second attempt succeeds, so the wait list ends after the first pause.
         pub.on("GET", "/a.png", in_turn({FakeReply(503, "busy", "text/plain"), FakeReply(200, kPng, "image/png")}));
         return t.url("ai-output.test", pub, "/a.png");
       },
       data_url("image/png", kPng), "", "", 2, {s1}},
      {"status without a phrase",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // No standard phrase belongs to 599, so the message carries a placeholder. The code still
         // counts as a server error and is retried.
         pub.on("GET", "/a.png", FakeReply(599, "", "text/plain"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "", "AI output download returned HTTP 599 <unknown status code>. Download stopped after 3 attempt(s).",
       3, {s1, s2}},
      {"two redirects followed, one relative",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The first hop is absolute and changes the host name. Both names are pinned to the same
         // peer, which is why it receives all three requests.
         pub.on("GET", "/first", redirect(302, t.url("cdn.ai-output.test", pub, "/second")));
         // Resolved against /second, the dots cannot climb above the root, so the result is
         // /a.png?v=2. The reply scripted for /a.png answers it.
         pub.on("GET", "/second", redirect(307, "../a.png?v=2"));
         pub.on("GET", "/a.png", FakeReply(200, kPng, "image/png"));
         return t.url("ai-output.test", pub, "/first");
       },
       data_url("image/png", kPng), "", "", 3, {}},
      {"third redirect stops the attempt",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // Two redirects are followed and the third is not, so its 302 becomes the final status.
         // The image is scripted at the end of the chain so that following once more would succeed
         // and break the expectation.
         pub.on("GET", "/first", redirect(301, "/second"));
         pub.on("GET", "/second", redirect(308, "/third"));
         pub.on("GET", "/third", redirect(302, "/a.png"));
         pub.on("GET", "/a.png", FakeReply(200, kPng, "image/png"));
         return t.url("ai-output.test", pub, "/first");
       },
       std::nullopt, "", "AI output download returned HTTP 302 Found. Download stopped after 1 attempt(s).", 3, {}},
      {"redirect to http",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The image is there to be had over plain HTTP, so a request that did go out would be
         // counted by this peer and fail the row.
         t.plain().on("GET", "/a.png", FakeReply(200, kPng, "image/png"));
         // The refusal counts as a failed attempt, not as a final answer. Each of the three
         // attempts starts again at /first, hence three requests.
         pub.on("GET", "/first",
                redirect(303, "http://ai-output.test:" + std::to_string(t.plain().port()) + "/a.png"));
         return t.url("ai-output.test", pub, "/first");
       },
       std::nullopt, "",
       "AI output download failed: AI output URL must use HTTPS. Download stopped after 3 attempt(s).", 3, {s1, s2}},
      {"exactly the limit",
       [&big](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The limit is inclusive: a body of exactly this size passes.
         pub.on("GET", "/a.png", FakeReply(200, big, "image/png"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       data_url("image/png", big), "", "", 1, {}},
      {"one byte more, declared",
       [&too_big](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // Pairs with the row above: a single byte over the limit turns success into a refusal
         // that is not retried.
         pub.on("GET", "/a.png", FakeReply(200, too_big, "image/png"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "", "AI output is larger than the 32 MB safety limit. Download stopped after 1 attempt(s).", 1, {}},
      {"one byte more, chunked",
       [&too_big](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // A chunked reply declares no length, so the excess shows up only by counting the bytes
         // as they arrive. The message must be the same as for a declared length.
         pub.on("GET", "/a.png", FakeReply(200, too_big, "image/png").sent_as(FakeBodyMode::Chunked));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "", "AI output is larger than the 32 MB safety limit. Download stopped after 1 attempt(s).", 1, {}},
      {"chunked png",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         pub.on("GET", "/a.png", FakeReply(200, kPng, "image/png").sent_as(FakeBodyMode::Chunked));
         return t.url("ai-output.test", pub, "/a.png");
       },
       data_url("image/png", kPng), "", "", 1, {}},
      {"empty body",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         pub.on("GET", "/a.png", FakeReply(200, "", "image/png"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "", "AI output was empty. Download stopped after 3 attempt(s).", 3, {s1, s2}},
      {"bmp",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The BMP signature is recognised but not supported, which gives a different message from
         // the HTML row below.
         pub.on("GET", "/a.png", FakeReply(200, "BM" + std::string(100, '\0'), "image/bmp"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "", "AI output uses an unsupported image format. Download stopped after 1 attempt(s).", 1, {}},
      {"html",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // A page served with status 200 is judged by its bytes, and asking again would not change
         // them, so one attempt is enough.
         pub.on("GET", "/a.png", FakeReply(200, "<!doctype html><title>x</title>", "text/html"));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "", "AI output is not a recognized image. Download stopped after 1 attempt(s).", 1, {}},
      {"body cut short",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The head arrives before the failure, so the message speaks of the stream. Errors before
         // the head speak of the download.
         pub.on("GET", "/a.png", FakeReply(200, big_png(256 * 1024), "image/png").sent_as(FakeBodyMode::CutShort));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "AI output stream failed: ", " Download stopped after 3 attempt(s).", 3, {s1, s2}},
      {"stall before the head",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // Ten seconds is far beyond this row's deadline of 1.5 seconds, so each attempt ends
         // before a status is seen.
         pub.on("GET", "/a.png", FakeReply(200, kPng, "image/png").after(milliseconds(10'000)));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "AI output download failed: ", " Download stopped after 3 attempt(s).", 3, {s1, s2},
       milliseconds(1500)},
      {"stall after the head",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The same deadline also covers the body: the head arrives, then nothing, and the error
         // changes to the stream wording.
         pub.on("GET", "/a.png", FakeReply(200, kPng, "image/png").sent_as(FakeBodyMode::StallAfterHead));
         return t.url("ai-output.test", pub, "/a.png");
       },
       std::nullopt, "AI output stream failed: ", " Download stopped after 3 attempt(s).", 3, {s1, s2},
       milliseconds(1500)},
      {"untrusted certificate",
       [](AiOutputNetworkTest& t, FakeHttpPeer&, FakeHttpPeer&) {
         // The handshake fails before any HTTP request is sent, so the expected count is 0
         // although three connections are tried.
         t.untrusted().on("GET", "/a.png", FakeReply(200, kPng, "image/png"));
         return t.url("untrusted.ai-output.test", t.untrusted(), "/a.png");
       },
       std::nullopt, "AI output download failed: ", " Download stopped after 3 attempt(s).", 0, {s1, s2}},
      {"name pinned to loopback",
       [](AiOutputNetworkTest& t, FakeHttpPeer&, FakeHttpPeer&) { return t.url("loop.ai-output.test", t.loopback(), "/a.png"); }, std::nullopt,
       "AI output download failed: ", " Download stopped after 3 attempt(s).", 0, {s1, s2}},
      {"name pinned to a private address",
       [](AiOutputNetworkTest& t, FakeHttpPeer&, FakeHttpPeer&) { return t.url("ten.ai-output.test", t.private_peer(), "/a.png"); }, std::nullopt,
       "AI output download failed: ", " Download stopped after 3 attempt(s).", 0, {s1, s2}},
      {"redirect to a name pinned to loopback",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         // The address check must hold for redirect targets as well. The public peer is asked once
         // per attempt, and the loopback peer must see nothing.
         pub.on("GET", "/first", redirect(302, t.url("loop.ai-output.test", t.loopback(), "/a.png")));
         return t.url("ai-output.test", pub, "/first");
       },
       std::nullopt, "AI output download failed: ", " Download stopped after 3 attempt(s).", 3, {s1, s2}},
      {"redirect to a name pinned to a private address",
       [](AiOutputNetworkTest& t, FakeHttpPeer& pub, FakeHttpPeer&) {
         pub.on("GET", "/first", redirect(302, t.url("ten.ai-output.test", t.private_peer(), "/a.png")));
         return t.url("ai-output.test", pub, "/first");
       },
       std::nullopt, "AI output download failed: ", " Download stopped after 3 attempt(s).", 3, {s1, s2}},
  };

  // One row's fatal failure ends that row only.
  auto check = [&](const Row& row) {
    // The peers outlive a row, so the counts have to start from zero here or the sums below would
    // include earlier rows.
    for (auto* peer : {public_.get(), public_v6_.get(), loopback_.get(), private_.get(), untrusted_.get(), plain_.get()})
      peer->clear_requests();
    sleeper_.clear();
    const std::string address = row.setup(*this, *public_, *public_v6_);
    // A copy, so that a stall row's short deadline does not carry over to the rows after it.
    AiOutputDownloadOptions options = options_;
    options.timings.attempt_timeout = row.attempt_timeout;

    const auto started = std::chrono::steady_clock::now();
    auto result = fetch_ai_output(address, options);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    if (row.reply) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both data URLs on a
      // mismatch, and at the size limit each has over forty million characters.
      EXPECT_TRUE(*result == *row.reply) << result->substr(0, 80);
    } else {
      ASSERT_FALSE(result.has_value()) << result->substr(0, 80);
      if (row.error_start.empty()) {
        EXPECT_EQ(result.error(), row.error_end);
      } else {
        // The middle of these messages is the transport's own wording, so just the fixed start and
        // end are compared.
        EXPECT_TRUE(result.error().starts_with(row.error_start)) << result.error();
        EXPECT_TRUE(result.error().ends_with(row.error_end)) << result.error();
        // The address may carry a signature: no error repeats it.
        EXPECT_EQ(result.error().find("ai-output.test:"), std::string::npos) << result.error();
      }
    }
    // The local and plain peers are left out of the sum because they have their own checks below.
    EXPECT_EQ(public_->request_count() + public_v6_->request_count() + untrusted_->request_count(), row.requests);
    EXPECT_EQ(sleeper_.waits(), row.waits);
    // Nothing reached a local address, and no plain-HTTP request was made.
    EXPECT_EQ(loopback_->request_count(), 0u);
    EXPECT_EQ(private_->request_count(), 0u);
    EXPECT_EQ(plain_->request_count(), 0u);
    // Picks out the two stall rows. Their bound is 3 x 1500 + 1500 = 6000 ms; sleeping the two
    // waits for real would add 3000 ms and break it, as would sitting out one ten-second delay.
    if (row.attempt_timeout < milliseconds(2000)) {
      // Three attempts, each ended by its own deadline; the waits between them are recorded, not slept.
      EXPECT_LT(elapsed, 3 * row.attempt_timeout + milliseconds(1500));
    }
    // Size and type are judged on the bytes as received, so the request must not invite a
    // compressed body. It must not carry credentials either, since the address can point to any
    // server.
    for (const auto& request : public_->requests()) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_FALSE(request.has_header("Accept-Encoding"));
      EXPECT_FALSE(request.has_header("Authorization"));
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// Once with the real sleeper: the wait between attempts happens.
TEST_F(AiOutputNetworkTest, WaitsForRealBetweenAttempts) {
  // A 500 is retried like a 503, and the second reply ends the download.
  public_->on("GET", "/a.png", in_turn({FakeReply(500, "", "text/plain"), FakeReply(200, kPng, "image/png")}));
  AiOutputDownloadOptions options = options_;
  // Without a sleeper in the options the download uses the real one.
  options.sleeper = nullptr;
  // The unit scales the pauses: the first lasts one unit, so 200 ms here where the rows above see
  // 1000 ms.
  options.timings.retry_wait_unit = milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto result = fetch_ai_output(at("ai-output.test", *public_, "/a.png"), options);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, data_url("image/png", kPng));
  // Just a lower bound: the upper one would depend on the load of the machine.
  EXPECT_GE(elapsed, milliseconds(200));
  EXPECT_EQ(public_->request_count(), 2u);
}

}  // namespace
}  // namespace pictova::ai
