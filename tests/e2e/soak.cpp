// An all-night soak of the real program, shortened to a set number of minutes: its window
// under Xvfb runs a guest mix through invoke() while the kiosk's resident memory is sampled.
// Not a test: run it through scripts/soak.
//
// The mix, all against fakes inside a private network (tests/support/with-private-network.sh):
//   - every round (one every few seconds): a photo, its original, a GIF, a video and an AI
//     result saved; the gallery listed, a few thumbnails and one full image loaded;
//   - live view at 10 frames/s from the fake camera bridge, all the time;
//   - every 2nd round an AI restyle through a TLS fake of the three services;
//   - every 3rd round a print on a private CUPS queue;
//   - every 4th round a print server connected, announced to and forgotten (a fake on 10.0.0.7);
//   - every 6th round the messaging bridge started and stopped (the fake bridge);
//   - the operator page polled over HTTP on loopback: gallery and photo previews.
// Resident memory (VmRSS) is printed every 30 s; the verdict compares the samples after the
// first sixth of the run (10 minutes of the default 60). At its end the soak ends everything
// it started and fails when anything of it is still running.
//
// Usage: pictova_soak PROGRAM FAKE_BRIDGE MINUTES
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/base64.hpp"
#include "core/image.hpp"
#include "core/ids.hpp"
#include <map>
#include <optional>
#include <string_view>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "e2e/account_fake.hpp"
#include "e2e/webdriver.hpp"
#include "printing/service/private_cups.hpp"
#include "remote_operator/operator_booth.hpp"
#include "support/eventually.hpp"
#include "support/fake_bridge.hpp"
#include "support/fake_http_peer.hpp"
#include "support/files.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/test_certificates.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pictova::e2e::carries;
using pictova::e2e::KioskSession;
using pictova::e2e::processes_carrying;
namespace support = pictova::support;

constexpr const char* kInsideVariable = "PICTOVA_SOAK_PRIVATE_NETWORK_DIR";
const char* const kServiceHosts[] = {"api.openai.com", "api.anthropic.com", "generativelanguage.googleapis.com"};
constexpr const char* kGeminiPath = "/v1beta/models/gemini-2.0-flash-preview-image-generation:generateContent";
constexpr const char* kUser = "staff-1";
constexpr const char* kEvent = "party";
constexpr const char* kOperatorPassword = "soak-heron-42";
constexpr const char* kPrintServerId = "srv-soak";
constexpr int kOperatorPort = 43822;
constexpr auto kSampleEvery = 30s;
constexpr auto kRoundEvery = 5s;

// A number of the process's status ("VmRSS:" in kB, "Threads:"), or -1 once it is gone.
long status_number(long pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

// Ends the processes of `pids` that are still the soak's (a pid read from a log may have gone
// and been reused since): SIGTERM, then SIGKILL for any still there after a grace.
void end_processes(const std::vector<long>& pids, const std::string& marker) {
  std::vector<long> ours;
  for (const long pid : pids)
    if (pid > 0 && support::process_alive(pid) && carries(pid, marker)) ours.push_back(pid);
  for (const long pid : ours) ::kill(static_cast<pid_t>(pid), SIGTERM);
  support::eventually([&] { return std::none_of(ours.begin(), ours.end(), support::process_alive); }, 3s);
  for (const long pid : ours)
    if (support::process_alive(pid) && carries(pid, marker)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Closes the kiosk's window and waits for its end; a kiosk that does not end is killed.
void end_kiosk(KioskSession& session) {
  try {
    session.close();
  } catch (const std::exception&) {
  }
  if (session.wait_for_program_exit(15s)) return;
  if (const auto pid = session.program_pid()) ::kill(*pid, SIGKILL);
  session.wait_for_program_exit(2s);
}

// The page's test material, made once in the page: two large noisy photos, GIF frames, a
// small photo for the AI, and a recorded "video" of random bytes.
constexpr const char* kPrepareScript = R"JS(
(async () => {
  const make = (w, h, seed, quality) => {
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, `hsl(${seed * 47 % 360}, 70%, 40%)`);
    grad.addColorStop(1, `hsl(${seed * 91 % 360}, 60%, 70%)`);
    g.fillStyle = grad; g.fillRect(0, 0, w, h);
    const img = g.getImageData(0, 0, w, h), d = img.data;
    let s = (seed * 2654435761) >>> 0;
    for (let i = 0; i < d.length; i += 4) {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      const n = ((s >>> 24) - 128) >> 3;
      d[i] += n; d[i + 1] += n; d[i + 2] += n;
    }
    g.putImageData(img, 0, 0);
    return c.toDataURL('image/jpeg', quality);
  };
  const bytes = new Uint8Array(1200000);
  for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
  let text = '';
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  window.soak = {
    photos: [make(2400, 1600, 1, 0.9), make(2400, 1600, 2, 0.9)],
    frames: [0, 1, 2, 3, 4, 5].map(i => make(960, 540, 10 + i, 0.85)),
    small: make(640, 480, 30, 0.85),
    video: 'data:video/webm;codecs=vp8,opus;base64,' + btoa(text),
    live: {frames: 0, bytes: 0, errors: 0, lastError: ''},
  };
  done({photo: soak.photos[0].length, frame: soak.frames[0].length, video: soak.video.length});
})().catch(e => done({error: String(e && e.message || e)}));
)JS";

// Live view at 10 frames/s, for the whole soak: one call at a time, every 100 ms.
constexpr const char* kLiveViewScript = R"JS(
  let busy = false;
  window.soakLive = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      const frame = await invoke('tethered_camera_preview', {});
      soak.live.frames++;
      soak.live.bytes += frame.byteLength || frame.length || 0;
    } catch (e) {
      soak.live.errors++;
      soak.live.lastError = String(e).slice(0, 200);
    }
    busy = false;
  }, 100);
  return true;
)JS";

std::string round_script(int n, const std::string& print_server) {
  return "const n = " + std::to_string(n) + ", ev = '" + kEvent + "', printServer = '" + print_server + "';\n" + R"JS(
(async () => {
  const out = {errors: [], calls: 0};
  const call = async (name, args) => {
    out.calls++;
    try { return await invoke(name, args); }
    catch (e) {
      out.errors.push(name + ': ' + (typeof e === 'string' ? e : JSON.stringify(e)).slice(0, 160));
      return null;
    }
  };
  const photo = soak.photos[n % 2];
  const saved = await call('save_photo', {base64Data: photo, eventId: ev, mediaKey: 'soak-' + n});
  await call('save_original', {base64Data: photo, sessionId: 'session-' + n, slotIndex: n % 4, eventId: ev});
  await call('save_gif', {base64Frames: soak.frames, durationMs: 200, eventId: ev});
  await call('save_video', {base64Data: soak.video, eventId: ev});
  const recovery = 'recovery-' + n;
  await call('stage_ai_result', {base64Data: soak.small, eventId: ev, recoveryId: recovery});
  await call('list_staged_ai_results', {eventId: ev});
  await call('commit_staged_ai_result', {eventId: ev, recoveryId: recovery, mediaKey: 'ai-' + n});
  const listed = await call('list_local_gallery', {eventId: ev, limit: 60});
  const items = Array.isArray(listed) ? listed : (listed && (listed.items || listed.media)) || [];
  out.gallery = items.length;
  const ids = items.filter(i => String(i.mime || '').startsWith('image/')).map(i => i.mediaId).filter(Boolean);
  for (const id of ids.slice(0, 8)) await call('load_local_gallery_thumbnail', {mediaId: id, maxEdge: 320});
  if (ids.length) await call('load_local_gallery_image', {mediaId: ids[n % ids.length]});
  if (n % 2 === 0) await call('generate_ai_photo', {base64Images: [soak.small]});
  if (n % 3 === 0 && saved && saved.mediaId) {
    const job = await call('print_photo', {request: {printerName: 'soakq', imagePath: saved.mediaId, paperSizeId: null,
      paperWidthMm: null, paperHeightMm: null, orientation: 'landscape', copies: 1, fitMode: 'cover', autoRotate: true}});
    out.print = job;
  }
  if (n % 4 === 0) {
    const entry = await call('connect_print_server', {endpoint: printServer});
    if (entry) {
      await call('announce_print_server', {serverId: entry.id || 'srv-soak', activeEventId: ev});
      await call('list_print_servers', {});
      await call('forget_manual_print_server', {serverId: entry.id || 'srv-soak'});
    }
  }
  if (n % 6 === 0) {
    await call('whatsapp_sharing_start', {eventId: ev});
    await call('whatsapp_sharing_status', {});
    await call('whatsapp_sharing_stop', {});
  }
  out.live = soak.live;
  done(out);
})().catch(e => done({errors: ['script: ' + String(e && e.message || e)]}));
)JS";
}

// Polls the operator page like an operator's phone: log in, the gallery, previews.
void operator_loop(const std::atomic<bool>& stop, std::atomic<long>& previews, std::atomic<long>& failures) {
  httplib::Client client("127.0.0.1", kOperatorPort);
  client.set_read_timeout(30s);
  const std::string origin = "http://127.0.0.1:" + std::to_string(kOperatorPort);
  std::string cookie;
  int n = 0;
  while (!stop) {
    std::this_thread::sleep_for(2s);
    if (cookie.empty()) {
      auto res = client.Post("/operator/api/session", {{"Origin", origin}},
                             json{{"password", kOperatorPassword}}.dump(), "application/json");
      if (!res || res->status != 204) {
        ++failures;
        continue;
      }
      const std::string set_cookie = res->get_header_value("set-cookie");
      cookie = set_cookie.substr(0, set_cookie.find(';'));
    }
    auto listed = client.Get("/operator/api/gallery", {{"Cookie", cookie}});
    if (!listed || listed->status != 200) {
      ++failures;
      if (listed && listed->status == 401) cookie.clear();
      continue;
    }
    const json gallery = json::parse(listed->body, nullptr, false);
    std::vector<std::string> ids;
    const json items = gallery.is_array()    ? gallery
                       : gallery.is_object() ? gallery.value("photos", json::array())
                                             : json::array();
    for (const auto& item : items)
      if (item.is_object()) {
        for (const char* key : {"mediaId", "id"})
          if (item.contains(key) && item[key].is_string()) {
            ids.push_back(item[key]);
            break;
          }
      }
    for (int i = 0; i < 2 && !ids.empty(); ++i) {
      auto preview = client.Get("/operator/api/photos/" + ids[(n + i * 7) % ids.size()], {{"Cookie", cookie}});
      if (preview && preview->status == 200)
        ++previews;
      else
        ++failures;
    }
    ++n;
  }
}

int run_inside(const fs::path& dir, const fs::path& program, const fs::path& fake_bridge, double minutes) {
  const std::string marker = std::string(kInsideVariable) + "=" + dir.string();
  // Printing: a private CUPS scheduler with a photo queue.
  ::unsetenv("LPDEST");
  ::unsetenv("PRINTER");
  pictova::printing::test::PrivateCups cups;
  if (!cups.ok() || !cups.add_photo_queue("soakq")) {
    std::cerr << "private CUPS failed: " << cups.problem() << "\n";
    return 2;
  }
  ::setenv("CUPS_SERVER", cups.socket_path().c_str(), 1);

  // The AI services behind their own names, one TLS fake.
  const fs::path certs = dir / "certs";
  support::FakeHttpPeer services(
      support::FakeHttpPeerOptions{"198.51.100.7", certs / "leaf.pem", certs / "leaf.key", 443});
  const json vision_text = {{"description", "A guest"}, {"emotion", "joyful"}, {"setting", "a hall"},
                            {"style_hints", {"oil"}}};
  const json brain_text = {{"concept", "c"}, {"style", "s"}, {"prompt", "a painted guest"}, {"negative_prompt", "n"}};
  const std::string painted = pictova::core::base64_encode(
      pictova::core::encode_jpeg(support::gradient_image(1024, 1024, 3), 90).value());
  services.on("POST", "/v1/chat/completions",
              support::FakeReply(200, json{{"choices", {{{"message", {{"content", vision_text.dump()}}}}}}}.dump()));
  services.on("POST", "/v1/messages",
              support::FakeReply(200, json{{"content", {{{"type", "text"}, {"text", brain_text.dump()}}}}}.dump()));
  services.on("POST", kGeminiPath,
              support::FakeReply(
                  200, json{{"candidates",
                             {{{"content", {{"parts", {{{"inlineData", {{"mimeType", "image/jpeg"}, {"data", painted}}}}}}}}}}}}
                           .dump()));
  // The account service.
  support::FakeHttpPeer accounts;
  pictova::e2e::answer_sign_in(accounts, kUser);
  // A print server on the private address.
  support::FakeHttpPeer print_server(support::FakeHttpPeerOptions{"10.0.0.7", std::nullopt, std::nullopt, 0});
  print_server.on("GET", "/v1/info",
                  support::FakeReply(200, json({{"id", kPrintServerId},
                                                {"displayName", "Front desk"},
                                                {"apiVersion", 1},
                                                {"appVersion", "3.1.0"}})
                                              .dump()));
  print_server.on("POST", "/v1/clients/announce", support::FakeReply(200, R"({"deviceId":"d-1","status":"assigned","message":"Ready"})"));

  const fs::path media_root = dir / "media";
  fs::create_directories(media_root);
  const fs::path frame_file = dir / "frame.jpg";
  support::write_text(frame_file, "\xFF\xD8" + pictova::core::random_bytes(150 * 1024 - 4) + "\xFF\xD9");
  std::optional<support::FakeBridgeInstall> camera;
  std::optional<support::FakeBridgeInstall> messaging;

  // The bridges end by themselves a while after the soak, whatever happens to it.
  const long bridge_life_ms = static_cast<long>((minutes + 15) * 60'000);
  KioskSession session(
      {.program = program, .script_timeout = std::chrono::seconds(600), .prepare_data_dir = [&](const fs::path& data) {
         support::write_text(data / "kiosk.toml", "[account]\nbase_url = \"" + accounts.base_url() +
                                                      "\"\npublishable_key = \"pk-soak\"\n\n[operator]\npassword_hash = \"" +
                                                      pictova::remote_operator::test::argon2id_hash(kOperatorPassword) + "\"\n");
         fs::permissions(data / "kiosk.toml", fs::perms::owner_read | fs::perms::owner_write);
         support::write_text(data / "ai_config.toml",
                             "[ai]\nbrain = \"claude\"\n\n[openai]\napi_key = \"sk-openai-SOAK\"\n\n[anthropic]\n"
                             "api_key = \"sk-anthropic-SOAK\"\n\n[gemini]\napi_key = \"gemini-SOAK\"\n");
         fs::permissions(data / "ai_config.toml", fs::perms::owner_read | fs::perms::owner_write);
         const auto event = [&](const char* id, const char* name) {
           return json{{"id", id}, {"name", name}, {"settings",
                    {{"eventFolderSettings", {{"folderPath", media_root.string()}}},
                     {"sharingSettings", {{"whatsappEnable", true}}}}}};
         };
         support::write_text(data / "booth_settings.json",
                             json{{"_cloudOwnerUserId", kUser},
                                  {"activeEventId", kEvent},
                                  {"events", {{kEvent, event(kEvent, "Summer Party")}}}}
                                 .dump());
         camera.emplace(fake_bridge, data / "camera-bridge" / "Pictova.CameraBridge");
         camera->write_start({{"maxLifeMs", bridge_life_ms}, {"routes", {{"/preview", {{"bodyFile", frame_file.string()}}}}}});
         messaging.emplace(support::install_fake_messaging_bridge(fake_bridge,
                                                                  data / "whatsapp-bridge" / "dist" / "linux-x64"));
         messaging->write_start({{"maxLifeMs", bridge_life_ms}});
       }});
  // The kiosk leaves its camera bridge running at exit, as it should: the soak ends it, and
  // whatever else of the bridges is left, once the kiosk has ended, however the soak ends.
  // Their logs are in the session's folder, which goes with the session: this goes first.
  struct BridgesEnd {
    KioskSession& session;
    const std::optional<support::FakeBridgeInstall>& camera;
    const std::optional<support::FakeBridgeInstall>& messaging;
    const std::string& marker;
    ~BridgesEnd() {
      end_kiosk(session);
      std::vector<long> pids;
      for (const auto* install : {&camera, &messaging}) {
        if (!*install) continue;
        for (const auto& start : (*install)->starts()) pids.push_back(start.value("pid", 0L));
        for (const auto& browser : (*install)->browsers()) pids.push_back(browser.value("pid", 0L));
      }
      end_processes(pids, marker);
    }
  } bridges_end{session, camera, messaging, marker};

  const long pid = session.program_pid().value_or(-1);
  if (pid < 0) {
    std::cerr << "the kiosk's process was not found\n" << session.logs();
    return 2;
  }
  const json login = session.invoke("revelhaus_login", "{email: 'staff@example.com', password: 'pw'}");
  if (!login.contains("ok")) {
    std::cerr << "sign-in failed: " << login.dump() << "\n" << session.logs();
    return 2;
  }
  const json prepared = session.run_async(kPrepareScript);
  if (!prepared.contains("photo")) {
    std::cerr << "the page material failed: " << prepared.dump() << "\n";
    return 2;
  }
  std::printf("material: photo %ld B, GIF frame %ld B, video %ld B (base64)\n", prepared["photo"].get<long>(),
              prepared["frame"].get<long>(), prepared["video"].get<long>());
  session.run(kLiveViewScript);

  std::atomic<bool> stop{false};
  std::atomic<long> previews{0}, operator_failures{0};
  std::thread operator_thread(operator_loop, std::cref(stop), std::ref(previews), std::ref(operator_failures));
  // Stopped and joined on every way out, a failed round's exception included.
  struct OperatorEnd {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~OperatorEnd() { join(); }
    void join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } operator_end{stop, operator_thread};

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
  auto next_sample = start;
  std::vector<std::pair<double, long>> samples;
  long calls = 0, errors = 0;
  std::map<std::string, int> error_kinds;
  json last_live;
  std::printf("%8s %10s %8s %8s %10s %10s %9s\n", "minute", "RSS MB", "threads", "rounds", "calls", "errors",
              "frames");
  int round = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      const long kb = status_number(pid, "VmRSS:");
      if (kb < 0) {
        std::cerr << "the kiosk ended during the soak\n" << session.logs();
        return 2;
      }
      const double minute = std::chrono::duration<double, std::ratio<60>>(now - start).count();
      samples.emplace_back(minute, kb);
      std::printf("%8.1f %10.1f %8ld %8d %10ld %10ld %9ld\n", minute, kb / 1024.0, status_number(pid, "Threads:"), round, calls,
                  errors, last_live.is_object() ? last_live.value("frames", 0L) : 0L);
      std::fflush(stdout);
      next_sample += kSampleEvery;
      if (now >= end) break;
    }
    const auto round_start = Clock::now();
    const json out = session.run_async(round_script(round, "http://10.0.0.7:" + std::to_string(print_server.port())));
    ++round;
    calls += out.value("calls", 0L);
    if (out.contains("live")) last_live = out["live"];
    for (const auto& e : out.value("errors", json::array())) {
      ++errors;
      const std::string text = e.get<std::string>();
      if (++error_kinds[text.substr(0, 80)] == 1) std::printf("  first error of its kind: %s\n", text.c_str());
    }
    if (round % 50 == 0) {
      services.clear_requests();
      accounts.clear_requests();
      print_server.clear_requests();
    }
    const auto wait_until = std::min(round_start + kRoundEvery, next_sample);
    std::this_thread::sleep_until(std::max(wait_until, Clock::now()));
  }
  operator_end.join();
  session.run("clearInterval(window.soakLive); return true;");

  std::printf("\nrounds %d, calls %ld, failed calls %ld, live frames %ld (errors %ld), operator previews %ld "
              "(failures %ld)\n",
              round, calls, errors, last_live.is_object() ? last_live.value("frames", 0L) : 0L,
              last_live.is_object() ? last_live.value("errors", 0L) : 0L, previews.load(),
              operator_failures.load());
  for (const auto& [text, count] : error_kinds) std::printf("  %5d x %s\n", count, text.c_str());

  // The verdict: the spread of the samples after the warm-up.
  const double warm_up = minutes / 6.0;
  long low = 0, high = 0;
  bool any = false;
  for (const auto& [minute, kb] : samples) {
    if (minute < warm_up) continue;
    low = any ? std::min(low, kb) : kb;
    high = any ? std::max(high, kb) : kb;
    any = true;
  }
  const double spread = (high - low) / 1024.0;
  std::printf("RSS first %.1f MB, after %.1f min: min %.1f MB, max %.1f MB, spread %.1f MB\n",
              samples.front().second / 1024.0, warm_up, low / 1024.0, high / 1024.0, spread);
  const bool pass = any && spread <= 20.0;
  std::printf("verdict: %s (spread after warm-up %.1f MB, limit 20 MB)\n", pass ? "PASS" : "FAIL", spread);
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " PROGRAM FAKE_BRIDGE MINUTES\n";
    return 2;
  }
  const fs::path program = fs::absolute(argv[1]);
  const fs::path fake_bridge = fs::absolute(argv[2]);
  const double minutes = std::atof(argv[3]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const char* inside = std::getenv(kInsideVariable)) {
    // A failure ends the soak with what it says, after everything it started has been ended.
    try {
      return run_inside(inside, program, fake_bridge, minutes);
    } catch (const std::exception& e) {
      std::cerr << "the soak failed: " << e.what() << "\n";
      return 2;
    }
  }

  const fs::path dir = pictova::e2e::make_temp_dir();
  support::make_test_certificates(dir / "certs", {std::begin(kServiceHosts), std::end(kServiceHosts)});
  {
    std::ofstream hosts(dir / "hosts");
    hosts << "127.0.0.1 localhost\n::1 localhost\n";
    for (const char* host : kServiceHosts) hosts << "198.51.100.7 " << host << "\n";
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(PICTOVA_PRIVATE_NETWORK_SCRIPT) + " --hosts '" + (dir / "hosts").string() +
                              "' --ca '" + (dir / "certs" / "ca.pem").string() + "' -- env " + kInsideVariable + "='" +
                              dir.string() + "' '" + self + "' '" + program.string() + "' '" + fake_bridge.string() +
                              "' " + std::to_string(minutes);
  const int status = std::system(command.c_str());
  int result = WIFEXITED(status) ? WEXITSTATUS(status) : 2;

  // Nothing the soak started may outlive it: whatever still carries its marker after a
  // moment's grace fails the soak, and is ended.
  const std::string marker = std::string(kInsideVariable) + "=" + dir.string();
  std::vector<long> left = processes_carrying(marker);
  for (const auto grace = Clock::now() + 5s; !left.empty() && Clock::now() < grace; left = processes_carrying(marker))
    std::this_thread::sleep_for(100ms);
  for (const long pid : left) {
    std::string command_line = support::read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    std::printf("FAIL: left running: pid %ld: %s\n", pid, command_line.c_str());
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  if (left.empty()) std::printf("left running: nothing\n");
  else if (result == 0) result = 1;
  fs::remove_all(dir);
  return result;
}
