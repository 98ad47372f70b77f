// The operator page over loopback: the real HTTP server with a signed-in kiosk.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "attacks.hpp"
#include "media/gallery.hpp"
#include "operator_booth.hpp"
#include "operator_client.hpp"
#include "remote_operator/server.hpp"
#include "support/console_capture.hpp"
#include "support/eventually.hpp"
#include "support/fake_spooler.hpp"
#include "support/png_fixture.hpp"

namespace pictova::remote_operator::test {
namespace {

using nlohmann::json;

// The server with its kiosk and fake printer, made before the client that talks to it.
struct ServedOperatorPage {
  // Port 0 lets the system pick a free port, so test runs side by side do not collide; the chosen
  // one is read back from the server once it is listening. The printer is added before the server
  // starts, so the first printer listing or print already finds it.
  ServedOperatorPage() {
    OperatorServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.password_hash = operator_password_hash();
    options.console = &console;
    support::FakeSpooler::Printer printer;
    printer.name = "Booth Printer";
    printer.is_default = true;
    spooler->add_printer(printer);
    server = serve_remote_operator({booth.security, booth.registry, spooler}, options);
    port = server->port();
  }

  // The order of these members matters. The server is declared after the booth, console and
  // spooler, so it is destroyed before them; it works with raw or shared access to all three, and
  // the console in particular is handed over as a plain pointer.
  OperatorBooth booth;
  support::ConsoleCapture console;
  std::shared_ptr<support::FakeSpooler> spooler = std::make_shared<support::FakeSpooler>();
  std::unique_ptr<OperatorServer> server;
  int port = 0;
};

// Base classes are constructed in the order written here. ServedOperatorPage must stay ahead of
// OperatorClient, because the client's constructor argument is the port that the first one fills
// in; swapped, it would read the port before it was set. Destruction runs the other way, so the
// client goes before the server.
class OperatorServerTest : public ::testing::Test, protected ServedOperatorPage, protected OperatorClient {
 protected:
  OperatorServerTest() : OperatorClient(port) {}

  // Returns the parsed listing, or an empty value when no reply came. It uses EXPECT rather than
  // ASSERT because ASSERT cannot be used in a function that returns a value. Parsing is told not
  // to throw, so a broken body gives a discarded value that the caller's checks then fail on.
  json gallery() {
    auto res = get("/operator/api/gallery");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }
};

TEST_F(OperatorServerTest, ThePageFilesAreServedToAnyoneWithTheirHeaders) {
  // Port 0 here would mean the server never got its port, and each request below would fail for
  // that reason alone.
  ASSERT_GT(port, 0);
  const std::map<std::string, std::string> files = {
      {"/operator", "text/html; charset=utf-8"},
      {"/operator/app.js", "text/javascript; charset=utf-8"},
      {"/operator/style.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, type] : files) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("content-type"), type) << path;
    EXPECT_EQ(res->get_header_value("cache-control"), "no-store") << path;
    EXPECT_EQ(res->get_header_value("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
        << path;
    EXPECT_FALSE(res->body.empty()) << path;
  }
  const std::string page = fetch("/operator").second;
  EXPECT_NE(page.find("<title>Pictova Remote Operator</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<script type="module" src="/operator/app.js"></script>)"), std::string::npos);
  EXPECT_NE(page.find(R"(href="/operator/style.css")"), std::string::npos);

  // These are near misses of the real paths. "/operator/appxjs" would match "/operator/app.js" if
  // the dot were taken as a pattern's any-character, and "/operator/" shows that a trailing slash
  // is a different path.
  for (const char* other : {"/", "/operator/", "/operator/app.jsx", "/operator/appxjs", "/operator/api/nope"})
    EXPECT_EQ(fetch(other).first, 404) << other;
}

TEST_F(OperatorServerTest, BodiesAreReadBeforeAnyCheck) {
  // Nobody is logged in during this test, so the answers below show that faults in the body are
  // reported ahead of any question about the password. This body is valid JSON, and the content
  // type alone earns the 415.
  auto plain = post("/operator/api/session", R"({"password": "x"})", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  // Three levels of refusal: text that is not JSON gives 400, while JSON of the wrong shape gives
  // 422.
  EXPECT_EQ(post("/operator/api/session", "{")->status, 400);
  EXPECT_EQ(post("/operator/api/session", R"({"password": 1})")->status, 422);
  // By default the JSON library keeps one of two equal keys without complaint, so a repeated key
  // needs its own check to be refused.
  EXPECT_EQ(post("/operator/api/session", R"({"password": "a", "password": "b"})")->status, 422);
  // More than 64 KiB is refused by the server itself.
  EXPECT_EQ(post("/operator/api/session", json{{"password", std::string(70'000, 'x')}}.dump())->status, 413);

  // Same address but another port, which by the browser's rules is another origin. The request is
  // built by hand because it needs its own Origin header.
  httplib::Headers cross{{"Origin", "http://127.0.0.1:1"}};
  auto forbidden = http().Post("/operator/api/session", cross, R"({"password": "x"})", "application/json");
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);
  EXPECT_EQ(forbidden->body, "Invalid origin");
}

TEST_F(OperatorServerTest, OperatorLoginAndKioskLoginAreToldApart) {
  // The status is 401 for a missing operator login and for a missing kiosk login alike; the body
  // text is what tells the two apart.
  EXPECT_EQ(fetch("/operator/api/session"), std::make_pair(401, std::string("Login required")));
  EXPECT_EQ(fetch("/operator/api/gallery"), std::make_pair(401, std::string("Login required")));
  auto wrong = post("/operator/api/session", R"({"password": "nope"})");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body, "Invalid password");

  log_in();
  auto session = get("/operator/api/session");
  EXPECT_EQ(session->status, 204);
  EXPECT_TRUE(session->body.empty());

  // The operator's session was confirmed just above, so what is refused from here on is the
  // kiosk's missing login. The id "x" belongs to no photo, yet the answer is 401 and not 404: the
  // login is checked before the photo is looked up.
  booth.sign_out();
  EXPECT_EQ(fetch("/operator/api/gallery"), std::make_pair(401, std::string("Pictova login required")));
  EXPECT_EQ(fetch("/operator/api/photos/x"), std::make_pair(401, std::string("Pictova login required")));
}

TEST_F(OperatorServerTest, TheActiveEventMustBeSetReadableAndOwned) {
  log_in();
  booth.write_settings(std::nullopt);
  EXPECT_EQ(fetch("/operator/api/gallery"), std::make_pair(409, std::string("No active event")));
  // A settings file that cannot be parsed is reported differently from one that is absent or names
  // no event; the next step removes the file to show the absent case.
  OperatorBooth::write_file(booth.temp.data_dir() / "booth_settings.json", "{ not json");
  EXPECT_EQ(fetch("/operator/api/gallery"), std::make_pair(409, std::string("Event settings unavailable")));
  std::filesystem::remove(booth.temp.data_dir() / "booth_settings.json");
  EXPECT_EQ(fetch("/operator/api/gallery"), std::make_pair(409, std::string("No active event")));
  // Another owner's event and the event named further down get the same status and text, so the
  // reply does not tell the two cases apart.
  booth.write_settings("party", "someone-else");
  EXPECT_EQ(fetch("/operator/api/gallery"), std::make_pair(403, std::string("Event unavailable")));
  booth.write_settings("gone");
  EXPECT_EQ(fetch("/operator/api/gallery"), std::make_pair(403, std::string("Event unavailable")));
}

TEST_F(OperatorServerTest, TheGalleryListsTheHundredNewestPrintablePhotosAndRegistersAll) {
  const std::string small = jpeg_of(8, 8);
  // Each photo is one second newer than the one before, so the order is fixed: photo_149 comes
  // first, and index 99 is photo_50 (149 - 99).
  for (int i = 0; i < 150; ++i)
    booth.photo(booth.party_folder(), "photo_" + std::to_string(i) + ".jpg", small, 1'700'000'000 + i);
  // Not printable: skipped like files without a type.
  booth.photo(booth.party_folder(), "anim.gif", "GIF89a", 1'800'000'000);
  // The three unprintable files carry later times than all the photos. If they were filtered after
  // the cut to one hundred instead of before it, they would push photos out of the list.
  booth.photo(booth.party_folder(), "still.webp", "RIFF", 1'800'000'000);
  booth.photo(booth.party_folder(), "clip.mp4", "mp4", 1'800'000'000);
  log_in();

  const json listed = gallery();
  EXPECT_EQ(listed["eventName"], "Summer Party");
  ASSERT_EQ(listed["photos"].size(), 100u);
  EXPECT_EQ(listed["photos"][0]["filename"], "photo_149.jpg");
  EXPECT_EQ(listed["photos"][99]["filename"], "photo_50.jpg");
  EXPECT_EQ(listed["photos"][0]["mime"], "image/jpeg");
  EXPECT_EQ(listed["photos"][0]["modified"], 1'700'000'149);
  EXPECT_EQ(std::string(listed.dump()).substr(0, 24), R"({"eventName":"Summer Par)");
  // All 150 photos are registered although only 100 are listed, and the three unprintable files
  // are not among them.
  EXPECT_EQ(booth.registry->size(), 150u);
}

TEST_F(OperatorServerTest, PngAndUpperCaseJpegAreListedOthersAreNot) {
  // The times 3, 2 and 1 fix the order of the three expected entries. The unlisted files are the
  // newest at 9, so one that slipped through would show up at the front.
  booth.photo(booth.party_folder(), "PHOTO.JPG", jpeg_of(8, 8), 1'700'000'003);
  booth.photo(booth.party_folder(), "a.png", support::png_of(test_image(4, 4)), 1'700'000'002);
  booth.photo(booth.party_folder(), "b.PNG", support::png_of(test_image(4, 4)), 1'700'000'001);
  booth.photo(booth.party_folder(), "anim.gif", "GIF89a", 1'700'000'009);
  booth.photo(booth.party_folder(), "still.webp", "RIFF", 1'700'000'009);
  booth.photo(booth.party_folder(), "clip.mp4", "mp4", 1'700'000'009);
  log_in();
  const json photos = gallery()["photos"];
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[0]["filename"], "PHOTO.JPG");
  EXPECT_EQ(photos[0]["mime"], "image/jpeg");
  EXPECT_EQ(photos[1]["mime"], "image/png");
  EXPECT_EQ(photos[2]["filename"], "b.PNG");
}

TEST_F(OperatorServerTest, PreviewsFitTheBoxAndComeFromTheActiveEventOnly) {
  booth.photo(booth.party_folder(), "wide.jpg", jpeg_of(3000, 2000), 1'700'000'005);
  booth.photo(booth.party_folder(), "tall.jpg", jpeg_of(2000, 3000), 1'700'000'004);
  booth.photo(booth.party_folder(), "tiny.png", support::png_of(test_image(100, 50)), 1'700'000'003);
  booth.photo(booth.party_folder(), "fake.png", jpeg_of(40, 40), 1'700'000'002);
  log_in();
  std::map<std::string, std::string> ids;
  const json listed = gallery();
  // Media ids are made by the server, so the test looks them up by file name instead of relying on
  // the order of the list.
  for (const auto& p : listed["photos"]) ids[p["filename"]] = p["mediaId"];
  // fake.png is among the four: the listing goes by the file name and does not notice that the
  // content is a JPEG.
  ASSERT_EQ(ids.size(), 4u);

  // Each image is scaled so that its longer side becomes 320. For wide.jpg, 2000 * 320 / 3000 is
  // 213.3, giving 213, and tall.jpg is the same turned round. tiny.png is enlarged by 3.2, from
  // 100x50 to 320x160, so small photos are scaled up too.
  const struct {
    const char* name;
    core::ImageSize size;
  } cases[] = {{"wide.jpg", {320, 213}}, {"tall.jpg", {213, 320}}, {"tiny.png", {320, 160}}};
  for (const auto& c : cases) {
    auto res = get("/operator/api/photos/" + ids[c.name]);
    ASSERT_TRUE(res) << c.name;
    ASSERT_EQ(res->status, 200) << c.name << ": " << res->body;
    EXPECT_EQ(res->get_header_value("content-type"), "image/jpeg");
    EXPECT_EQ(res->get_header_value("cache-control"), "no-store");
    // The format is read from the bytes, not the header: PNG sources are delivered as JPEG as
    // well.
    ASSERT_EQ(core::sniff_image_format(res->body), core::ImageFormat::Jpeg);
    EXPECT_EQ(core::read_image_size(res->body, core::ImageFormat::Jpeg).value(), c.size) << c.name;
  }
  // The name decides the decoder: a JPEG named .png has no preview.
  EXPECT_EQ(fetch("/operator/api/photos/" + ids["fake.png"]), std::make_pair(500, std::string("Preview unavailable")));

  // A photo of another event of the same account is a valid media id, but not this event's.
  booth.photo(booth.other_folder(), "elsewhere.jpg", jpeg_of(8, 8), 1'700'000'000);
  // The page lists only the active event, so the id is obtained by calling the gallery directly
  // with the server's own registry. The id is then known to the server, and the 404 can only come
  // from the event check.
  auto other = media::list_event_gallery("other", 0, *booth.security, *booth.registry);
  ASSERT_TRUE(other && other->size() == 1u);
  EXPECT_EQ(fetch("/operator/api/photos/" + other->front().media_id),
            std::make_pair(404, std::string("Photo unavailable")));
  // A well-formed id that no listing handed out.
  EXPECT_EQ(fetch("/operator/api/photos/00000000-0000-4000-8000-000000000000").first, 404);

  // A file replaced after listing is refused rather than read.
  std::filesystem::remove(booth.party_folder() / "wide.jpg");
  EXPECT_EQ(fetch("/operator/api/photos/" + ids["wide.jpg"]).first, 404);
}

TEST_F(OperatorServerTest, ThePrintersRouteListsTheKiosksPrinters) {
  EXPECT_EQ(fetch("/operator/api/printers"), std::make_pair(401, std::string("Login required")));
  log_in();
  auto res = get("/operator/api/printers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("content-type"), "application/json");
  // The body is compared as text, which also pins the order of the keys.
  EXPECT_EQ(res->body, R"([{"name":"Booth Printer","isDefault":true,"status":"ready"}])");
  // The server shares this spooler object, so the failure takes effect on the next request without
  // a restart.
  spooler->fail_list = printing::PrintError(printing::failure::kDiscoveryFailed);
  EXPECT_EQ(fetch("/operator/api/printers"), std::make_pair(503, std::string("Printers unavailable")));
}

TEST_F(OperatorServerTest, QueuedPhotosArePrintedByTheWorker) {
  booth.photo(booth.party_folder(), "guest.jpg", jpeg_of(60, 40), 1'700'000'000);
  // Turns a missing reply into status -1 with the transport error as its text, so that a failed
  // comparison prints the cause instead of dereferencing nothing.
  const auto enqueue = [this](const std::string& body, const std::string& content_type = "application/json") {
    auto res = post("/operator/api/jobs", body, content_type);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, httplib::to_string(res.error()));
  };
  // The body is read before the session is checked.
  EXPECT_EQ(enqueue(R"({"photoId": "x", "printerName": "P", "copies": 1})", "text/plain").first, 415);
  EXPECT_EQ(enqueue(R"({"photoId": "x",)").first, 400);
  // Each body is valid JSON with one thing wrong. 4294967296 is 2 to the power 32, one more than a
  // 32-bit unsigned number can hold; converted carelessly it would become 0, and -1 would become a
  // huge count. "[]" parses but is not an object.
  for (const char* body : {R"({"printerName": "P", "copies": 1})", R"({"photoId": 7, "printerName": "P", "copies": 1})",
                           R"({"photoId": "x", "printerName": "P", "copies": -1})",
                           R"({"photoId": "x", "printerName": "P", "copies": 2.5})",
                           R"({"photoId": "x", "printerName": "P", "copies": 4294967296})",
                           R"({"photoId": "x", "printerName": "P", "copies": 1, "copies": 2})", "[]"})
    EXPECT_EQ(enqueue(body).first, 422) << body;
  // The first body that is well formed, and so the first to reach the login check.
  EXPECT_EQ(enqueue(R"({"photoId": "x", "printerName": "P", "copies": 1})"),
            std::make_pair(401, std::string("Login required")));

  log_in();
  const std::string photo_id = gallery()["photos"][0]["mediaId"];
  const std::string job = json{{"photoId", photo_id}, {"printerName", "Booth Printer"}, {"copies", 2}}.dump();

  // The valid session cookie is sent along, so the refusal is owed to the Origin and not to a
  // missing login.
  httplib::Headers cross{{"Origin", "http://evil.example"}, {"Cookie", cookie}};
  auto forbidden = http().Post("/operator/api/jobs", cross, job, "application/json");
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);
  EXPECT_EQ(forbidden->body, "Invalid origin");

  booth.write_settings(std::nullopt);
  EXPECT_EQ(enqueue(job), std::make_pair(409, std::string("No active event")));
  booth.write_settings("party", "someone-else");
  EXPECT_EQ(enqueue(job), std::make_pair(403, std::string("Event unavailable")));
  // Puts the event back. The photo id listed before the settings were changed is still good,
  // because the registry was not touched.
  booth.write_settings("party");

  // The 201 means only that the job is in the queue. Printing happens on the worker's thread,
  // which is why the test polls for the outcome instead of reading it from this reply.
  const auto queued = enqueue(job);
  ASSERT_EQ(queued.first, 201) << queued.second;
  EXPECT_EQ(json::parse(queued.second)["state"], "queued");
  // Declared outside the polling lambda so that, on a timeout, the last job list seen is printed
  // with the failure.
  json listed;
  ASSERT_TRUE(support::eventually([&] {
    listed = json::parse(fetch("/operator/api/jobs").second);
    return listed.size() == 1 && listed[0]["state"] == "submitted";
  })) << listed;
  // Exactly one submission, so none of the refused requests above left a job behind. Two copies
  // are one submission with a count of 2, not two submissions.
  ASSERT_EQ(spooler->submissions().size(), 1u);
  EXPECT_EQ(listed[0]["spoolerJobId"], spooler->submissions()[0].job_id);
  EXPECT_EQ(spooler->submissions()[0].copies, 2u);
  EXPECT_EQ(listed[0]["filename"], "guest.jpg");
}

TEST_F(OperatorServerTest, ASecondServerOnTheSamePortReportsItOnceAndGoesOn) {
  ASSERT_GT(port, 0);
  support::ConsoleCapture second_console;
  OperatorServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.console = &second_console;
  // A port already taken is not an exception: a server object still comes back, with port 0 and
  // one line on its console.
  auto second = serve_remote_operator({booth.security, booth.registry, nullptr}, options);
  EXPECT_EQ(second->port(), 0);
  EXPECT_EQ(second_console.err_lines(),
            std::vector<std::string>{"[Printing] Remote Operator unavailable: Port " + std::to_string(port) +
                                     " is unavailable: Address already in use"});
  // Stopping must also work on a server that never got its port.
  second->stop();
  // The first one still answers.
  EXPECT_EQ(fetch("/operator").first, 200);
  // The first server has its own console, so the failure was reported only to the server it
  // concerned.
  EXPECT_TRUE(console.err_lines().empty());
}

TEST_F(OperatorServerTest, AStoppedServerCanBeStartedAgainOnItsPort) {
  log_in();
  EXPECT_EQ(fetch("/operator/api/session").first, 204);
  http().stop();  // closes the kept-alive connection
  server->stop();
  OperatorServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.console = &console;
  auto again = serve_remote_operator({booth.security, booth.registry, nullptr}, options);
  // The port carried connections moments ago, when leftovers of closed TCP connections can make a
  // new bind fail with "address in use". Getting the same number back shows that the bind
  // succeeded.
  EXPECT_EQ(again->port(), port);
  EXPECT_TRUE(console.err_lines().empty());
}

TEST_F(OperatorServerTest, AFullPageMakesRoomFromTheBusiestAddressButNeverCutsARequest) {
  // The fixture's server has other limits, so it is stopped and replaced by one with room for
  // eight connections, four for each address.
  server->stop();
  OperatorServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.console = &console;
  options.max_connections = 8;
  options.max_connections_per_peer = 4;
  auto small = serve_remote_operator({booth.security, booth.registry, nullptr}, options);
  ASSERT_GT(small->port(), 0);
  const Target target{"127.0.0.1", small->port()};
  const std::string page = get_request(target, "/operator");
  const auto open_from = [&](const std::string& source) { return connect_from(source, target.address, target.port); };
  // The page full: the oldest four are in the middle of their requests, the next four idle.
  std::vector<int> busy, idle;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(open_from("127.6.0.1"));
    // All but the last two characters are sent. Those are the blank line that ends the request
    // head, so the server is left waiting in the middle of a request until the end of the test
    // supplies them.
    ASSERT_TRUE(send_all(busy.back(), page.substr(0, page.size() - 2)));
  }
  // With these four the page is full at 4 + 4 = 8, and both addresses are also at their own limit
  // of four.
  for (int i = 0; i < 4; ++i) idle.push_back(open_from("127.6.0.2"));
  // Gives the server time to take in all eight connections, so that the next one really finds the
  // page full.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // A device that holds nothing yet gets in, in place of the idle one waiting the longest,
  // and stays: the page is full again.
  const int staff = open_from("127.6.0.3");
  ASSERT_TRUE(send_all(staff, page));
  EXPECT_EQ(read_reply(staff).status, 200);
  EXPECT_TRUE(closed_within(idle[0], std::chrono::milliseconds(1000)));
  for (int fd : std::vector<int>(idle.begin() + 1, idle.end())) EXPECT_FALSE(closed_now(fd));
  // One that holds about as many as the busiest, and sends nothing, is closed instead.
  const int greedy = open_from("127.6.0.2");
  EXPECT_TRUE(closed_within(greedy, std::chrono::milliseconds(1000)));
  for (int fd : std::vector<int>(idle.begin() + 1, idle.end())) EXPECT_FALSE(closed_now(fd));
  // A device whose request follows its connection a moment later is held for it, and served.
  const int late = open_from("127.6.0.4");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(send_all(late, page));
  EXPECT_EQ(read_reply(late).status, 200);
  EXPECT_TRUE(closed_within(idle[1], std::chrono::milliseconds(1000)));
  // The requests under way were never cut.
  for (int fd : busy) {
    // The missing blank line completes the requests begun at the start, each of which must now get
    // its normal answer.
    ASSERT_TRUE(send_all(fd, "\r\n"));
    EXPECT_EQ(read_reply(fd).status, 200);
  }
  // The descriptors are the test's own and have to be closed here even where the server has
  // already ended the connection.
  for (int fd : busy) ::close(fd);
  for (int fd : idle) ::close(fd);
  for (int fd : {staff, greedy, late}) ::close(fd);
}

TEST_F(OperatorServerTest, AHostThatIsNotThePagesAddressIsRefusedBeforeAnyRoute) {
  const std::string p = std::to_string(port);
  const Target target{"127.0.0.1", port};
  const struct {
    std::optional<std::string> host;
    bool served;
  } cases[] = {
      {"127.0.0.1:" + p, true},      {"10.1.2.3:" + p, true},         {"[::1]:" + p, true},
      {"localhost:" + p, true},      {"LocalHost:" + p, true},        {"localhost", true},
      {"127.0.0.1", false},          {"127.0.0.1:1", false},          {"127.0.0.1:0" + p, false},
      {"localhost:1", false},        {"evil.example:" + p, false},    {"evil.example", false},
      {"127.0.0.1.nip.io:" + p, false}, {"localhost.evil.example:" + p, false}, {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    // A page file, an API route and a path that does not exist: 421 for the last, where 404 would
    // be usual, shows that the Host is judged before routing.
    for (const char* path : {"/operator", "/operator/api/session", "/nope"}) {
      std::string request = std::string("GET ") + path + " HTTP/1.1\r\n";
      if (c.host) request += "Host: " + *c.host + "\r\n";
      const Reply reply = exchange("127.0.0.1", target, request + "\r\n");
      if (c.served) {
        // An accepted Host may still lead to 200, 401 or 404 depending on the path, so the test
        // asks only for some answer that is not 421.
        EXPECT_NE(reply.status, 421) << path;
        EXPECT_GT(reply.status, 0) << path;
      } else {
        EXPECT_EQ(reply.status, 421) << path;
        EXPECT_EQ(reply.body, "Unknown host") << path;
      }
    }
  }
  // A login from a foreign Host is not even counted as an attempt.
  for (int i = 0; i < 6; ++i) {
    const std::string body = R"({"password": "nope"})";
    // The Origin agrees with the foreign Host, so a check that merely compares the two would let
    // it pass; the 421 has to come from the Host itself.
    const Reply reply = exchange("127.0.0.1", target,
                                 "POST /operator/api/session HTTP/1.1\r\nHost: evil.example:" + p +
                                     "\r\nOrigin: http://evil.example:" + p +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(reply.status, 421);
  }
  // The right password must still be accepted after six refused attempts with a wrong one.
  log_in();
}

// Requests refused on their head alone (unknown route, foreign Host, a method no route
// takes) that still carry a body, of any method: each gets its answer and the page goes on.
TEST_F(OperatorServerTest, ABodyAfterAHeadThatWasRefusedIsNeverRouted) {
  const std::string p = std::to_string(port);
  const Target target{"127.0.0.1", port};
  for (const char* method : {"PATCH", "DELETE", "PUT", "GET", "POST", "OPTIONS"}) {
    for (const std::string& head : {"/nope HTTP/1.1\r\nHost: 127.0.0.1:" + p,
                                    "/operator/api/session HTTP/1.1\r\nHost: evil.example:" + p}) {
      SCOPED_TRACE(std::string(method) + " " + head);
      // Content-Length matches the ten digits exactly. Left unread on the connection, they would
      // be taken for the start of the next request.
      const Reply reply = exchange("127.0.0.1", target,
                                   std::string(method) + " " + head +
                                       "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n0123456789");
      // The exact status depends on the method and on which head was refused, so any error status
      // will do; a missing answer would fail here.
      EXPECT_GE(reply.status, 400);
    }
  }
  EXPECT_EQ(exchange("127.0.0.1", target, get_request(target, "/operator")).status, 200);
}

TEST_F(OperatorServerTest, RepliesOnAKeptConnectionComeAtOnce) {
  log_in();
  const Target target{"127.0.0.1", port};
  std::vector<double> ms;
  // Rounds of a few requests, as a browser reuses a connection between pauses.
  for (int round = 0; round < 8; ++round) {
    const int fd = connect_from("127.0.0.1", "127.0.0.1", port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 4; ++i) {
      const auto start = AttackClock::now();
      ASSERT_TRUE(send_all(fd, get_request(target, "/operator/api/jobs", cookie)));
      const Reply reply = read_reply(fd);
      ASSERT_EQ(reply.status, 200);
      // The first reply of each round is left out, as it comes on a fresh connection. That leaves
      // 8 * 3 = 24 samples.
      if (i > 0) ms.push_back(ms_between(start, AttackClock::now()));
    }
    ::close(fd);
  }
  // Sorted so that the middle value, index 12 of 24, can be judged: a few slow replies on a busy
  // machine do not fail the test, but a delay on most of them does.
  std::ranges::sort(ms);
  // A head and body written apart would wait for the client's delayed acknowledgement, 40 ms
  // at least, on most replies; how soon they come is scripts/bench-operator's figure.
  EXPECT_LT(ms[ms.size() / 2], 40.0);
}

// Opens once; everything that waits on it before then is held.
struct Gate {
  // Counts itself as waiting and announces it before blocking, so has_waiters can see it arrive.
  // The condition is tested again after each wake-up, because the one condition variable also
  // signals arrivals. Once the gate is open, callers pass straight through.
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Waits up to 10 seconds until at least n threads are held, and returns false if they never
  // come. This lets a test act only once the threads are known to be stuck.
  bool has_waiters(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
};

TEST_F(OperatorServerTest, StoppingWaitsOnlyItsBoundWhileTheSpoolerHangs) {
  booth.photo(booth.party_folder(), "guest.jpg", jpeg_of(60, 40), 1'700'000'000);
  log_in();
  const std::string photo_id = gallery()["photos"][0]["mediaId"];
  // Shared with the hook rather than kept as a local, because a thread left behind by stop() may
  // still be inside the gate when the test body ends.
  auto hanging = std::make_shared<Gate>();
  spooler->on_call = [hanging](std::string_view operation) {
    if (operation == "submit_page" || operation == "list_printers") hanging->wait();
  };
  // The print worker inside a submission, and a route inside a printer listing.
  {
    // The job is put straight into the server's state instead of going through a request. The list
    // belongs to the lock, which is released before the worker is woken so that the worker can
    // take it at once.
    std::lock_guard lock(server->context().state.mutex);
    server->context().state.jobs.push_back(
        OperatorJob{"job-1", photo_id, "guest.jpg", "Booth Printer", 1, kJobQueued, kJobQueuedMessage, std::nullopt});
  }
  server->context().wake.notify();
  const Target target{"127.0.0.1", port};
  // Runs on its own thread because the reply cannot come while the gate is shut.
  auto printers = std::async(std::launch::async, [this, target] {
    return exchange("127.0.0.1", target, get_request(target, "/operator/api/printers", cookie), std::chrono::seconds(5));
  });
  // Two waiters mean that both the worker and the route are stuck; stopping earlier could find one
  // of them not yet in the spooler and prove less.
  ASSERT_TRUE(hanging->has_waiters(2));

  // Its bound is 0.9 s; the rest is room for the threads' ends on a busy machine, far below a
  // spooler that never answers.
  const auto start = std::chrono::steady_clock::now();
  // Stopped from another thread so that a stop() that hangs is measured and reported instead of
  // freezing the test. The gate is opened before the result is fetched, which lets even a hanging
  // stop() finish.
  auto stopping = std::async(std::launch::async, [this] { server->stop(); });
  const bool stopped_in_time = stopping.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
  EXPECT_TRUE(stopped_in_time) << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  hanging->release();
  stopping.get();
  EXPECT_NE(printers.get().status, 200);  // its connection went with the server
  // The worker ends its job once the spooler answers, and nothing waits for it.
  EXPECT_TRUE(support::eventually([&] {
    std::lock_guard lock(server->context().state.mutex);
    return !server->context().state.jobs.front().pending();
  }));
}

// The process ends while a print of the worker is caught in the spooler and a preview waits
// for the decode memory that print holds. The exit may not wait for them, and what they use
// may not go with it: the spooler lets the print go on once the objects made after the exit
// handler below are gone (the canvas memo), and before those made earlier (the decode gate).
TEST_F(OperatorServerTest, TheProcessEndsAtOnceWhileAPrintHangsInTheSpoolerAndAPreviewWaitsForMemory) {
  // The server already has threads running, and a plain fork would copy only the calling one. This
  // style starts the test program afresh for the child and runs this test again up to the exit
  // check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Static because the exit handler is a plain function that cannot capture anything, and because
  // it runs after the test body has been left.
  static std::atomic<bool> released = false;
  // A plain pointer is enough: std::exit does not unwind the stack or destroy the fixture, so the
  // spooler is still there when the handler runs.
  static support::FakeSpooler* caught_in = nullptr;
  // Run in a process of its own, up to its exit.
  const auto end_while_caught = [&] {
    // Ends the child with code 2 when a step of the setup was not reached. _Exit skips the exit
    // handlers, and the code differs from the expected 0, so an incomplete setup cannot pass as a
    // good exit.
    const auto need = [](bool held, const char* what) {
      if (held) return;
      std::fprintf(stderr, "not reached: %s\n", what);
      std::_Exit(2);
    };
    caught_in = spooler.get();
    // Exit handlers and the destructors of static objects run in reverse order of registration.
    // Registered here, before the first print, the handler runs after whatever that print creates
    // has been destroyed. It then lets the second print go on and gives it up to 3 seconds to be
    // submitted, while older objects still exist.
    std::atexit([] {
      released = true;
      support::eventually([] { return caught_in->submissions().size() == 2; }, std::chrono::seconds(3));
    });
    core::set_decoded_pixel_memory_cap(1);  // any decode waits while another is held
    booth.photo(booth.party_folder(), "guest.jpg", jpeg_of(600, 400), 1'700'000'000);
    log_in();
    need(!cookie.empty(), "operator login");
    const std::string photo_id = gallery()["photos"][0]["mediaId"];
    // The second reading of the printer's details hangs until released, 6 s at most.
    auto details_read = std::make_shared<std::atomic<int>>(0);
    // Only readings of the printer's details are counted, and only the second one is held. The
    // loop is limited to 600 * 10 ms, so a handler that never runs cannot leave the child hanging
    // forever.
    spooler->on_call = [details_read](std::string_view operation) {
      if (operation != "read_printer_details" || ++*details_read != 2) return;
      for (int i = 0; i < 600 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const auto print = [&](const std::string& id) {
      std::lock_guard lock(server->context().state.mutex);
      server->context().state.jobs.push_back(
          OperatorJob{id, photo_id, "guest.jpg", "Booth Printer", 1, kJobQueued, kJobQueuedMessage, std::nullopt});
      server->context().wake.notify();
    };
    // The first print teaches the canvas memo; the second decodes early, holding memory,
    // while the spooler hangs.
    print("job-1");
    // The second job must not be queued before the first is done, since its early decode relies on
    // what the first print left in the memo.
    need(support::eventually([&] { return spooler->submissions().size() == 1; }), "first print");
    print("job-2");
    // Both conditions are needed: the print has to be caught in the spooler and hold decoded
    // pixels at the same moment, or the preview would have nothing to wait for.
    need(support::eventually([&] { return *details_read == 2 && core::decoded_pixel_memory_in_use() > 0; }),
         "early decode held while the spooler hangs");
    const Target target{"127.0.0.1", port};
    // The request is sent but its reply is not read, because the preview is meant to be still
    // waiting when the process ends.
    const int preview = connect_from("127.0.0.1", target.address, target.port);
    need(preview >= 0 && send_all(preview, get_request(target, "/operator/api/photos/" + photo_id, cookie)),
         "preview asked");
    // stop() returns false when it gave up waiting for threads. True would mean that nothing was
    // left hanging, and the exit below would prove nothing.
    need(!server->stop(), "stop reports the threads it left");
    std::error_code ignored;
    // Removed by hand because std::exit skips the fixture's destructors. Errors are ignored, since
    // a thread left running may still be using the files.
    std::filesystem::remove_all(booth.temp.root(), ignored);
    // std::exit, unlike _Exit, runs the exit handler and the static destructors, which is where a
    // thread still running could touch something already destroyed.
    std::exit(0);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(end_while_caught(), testing::ExitedWithCode(0), "");
  // The hanging print would last 6 seconds on its own, so an exit that waited it out would break
  // this limit. The time includes starting the child and its setup.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pictova::remote_operator::test
