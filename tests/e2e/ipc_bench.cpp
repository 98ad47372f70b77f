// Command channel speed through the real window under Xvfb, timed inside the page with
// performance.now(). Run it on an optimised build: scripts/bench-ipc.
//
// WebKit rounds performance.now() to whole milliseconds, so one small call is too short to
// time alone: each sample is a batch of back-to-back calls divided by the batch size.
//
// Rows:
//  - a small command's round trip, alone, while one guest address holds as many
//    connections to the operator page as it may (idle, and one header byte every 4 s), and
//    while each siege of the attack tests keeps the page full;
//  - a 30 MB text argument: the page sends it, the command body reads it and replies;
//  - save_photo of a 4000 x 3000 JPEG sent by the page as a data URL (about 5.5 MB of base64):
//    decoded, re-encoded at quality 95 and written durably; beside it, in the same run and
//    alternated with it, `djpeg | cjpeg -quality 95` and `sync` of the same file, which do
//    the same work without the trip from the page. PICTOVA_BENCH_PHOTO names the photo.
//  - list_local_gallery of 5,000 photos, the first call after the kiosk started against a
//    later one, and later calls of 5,000 and 20,000 photos (run by scripts/bench-gallery).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "core/base64.hpp"
#include "e2e/account_fake.hpp"
#include "e2e/webdriver.hpp"
#include "remote_operator/attacks.hpp"
#include "remote_operator/server.hpp"
#include "support/bench.hpp"
#include "support/fake_http_peer.hpp"
#include "support/files.hpp"

namespace {

using nlohmann::json;
using pictova::e2e::KioskSession;

constexpr int kSamples = 200;
constexpr int kBatch = 10;
// A command that takes one text argument; an argument or session error in its reply is
// fine, the transport of the 30 MB argument is what is timed.
constexpr char kTextCommand[] = "save_settings";
constexpr char kTextKey[] = "settingsJson";

constexpr char kUser[] = "bench-user";
constexpr double kSavePhotoTarget = 1.25;
constexpr double kThirtyMegabyteTargetMs = 600;

// The account service the kiosk signs in with.
pictova::support::FakeHttpPeer& accounts() {
  static pictova::support::FakeHttpPeer peer;
  static const bool routed = [] {
    pictova::e2e::answer_sign_in(peer, kUser);
    return true;
  }();
  (void)routed;
  return peer;
}

// Every kiosk saves into (and lists) folders below this one: "Bench" for the photos, and
// "Gallery_<n>" holding n photos for the gallery rows. It goes when the benchmark ends,
// after the kiosks that use it (they are made after it, so they end before it).
const std::filesystem::path& media_root() {
  struct Root {
    std::filesystem::path dir = pictova::e2e::make_temp_dir();
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static const Root root;
  static const std::filesystem::path media = root.dir / "media";
  return media;
}

// The gallery events and how many photos each folder holds.
constexpr int kGallerySizes[] = {5000, 20000};

// A kiosk signed in, with the event "bench" and the gallery events in its settings.
pictova::e2e::SessionOptions kiosk_options() {
  const int port = accounts().port();
  return pictova::e2e::SessionOptions{
      .program = PICTOVA_PROGRAM,
      .script_timeout = std::chrono::seconds(600),
      .prepare_data_dir = [port](const std::filesystem::path& data) {
        std::ofstream(data / "kiosk.toml") << "[account]\nbase_url = \"http://127.0.0.1:" << port
                                            << "\"\npublishable_key = \"pk-bench\"\n";
        const json folder = {{"eventFolderSettings", {{"folderPath", media_root().string()}}}};
        json settings = {{"_cloudOwnerUserId", kUser},
                         {"events", {{"bench", {{"name", "Bench"}, {"settings", folder}}}}}};
        for (int n : kGallerySizes)
          settings["events"]["gallery-" + std::to_string(n)] = {{"name", "Gallery " + std::to_string(n)},
                                                                {"settings", folder}};
        std::ofstream(data / "booth_settings.json") << settings.dump();
      }};
}

void sign_in(KioskSession& kiosk) {
  const json reply = kiosk.invoke("revelhaus_login", "{email: 'staff@example.com', password: 'pw'}");
  if (!reply.contains("ok")) throw std::runtime_error("sign-in failed: " + reply.dump());
}

// One kiosk for the rows that do not need a fresh start.
KioskSession& session() {
  static KioskSession kiosk(kiosk_options());
  static const bool signed_in = (sign_in(kiosk), true);
  (void)signed_in;
  return kiosk;
}



// The median and 95th percentile of `samples` batches of small calls, as {median, p95}.
std::string small_command_script(int samples) {
  return R"JS(
    (async () => {
      const samples = )JS" + std::to_string(samples) + R"JS(, batch = )JS" + std::to_string(kBatch) + R"JS(;
      for (let i = 0; i < 50; i++) await invoke('get_device_id', {});
      const times = [];
      for (let s = 0; s < samples; s++) {
        const start = performance.now();
        for (let i = 0; i < batch; i++) await invoke('get_device_id', {});
        times.push((performance.now() - start) / batch);
      }
      times.sort((a, b) => a - b);
      done({median: times[Math.floor(samples / 2)], p95: times[Math.floor(samples * 0.95)], last: await invoke('get_device_id', {})});
    })().catch(e => done({error: String(e && e.message || e)}));
  )JS";
}

// Runs the small-command script once per iteration and reports its figures; false on an error.
bool time_small_commands(benchmark::State& state, int samples) {
  const std::string script = small_command_script(samples);
  for (auto _ : state) {
    const json result = session().run_async(script);
    if (!result.contains("median")) {
      state.SkipWithError(("no result: " + result.dump()).c_str());
      return false;
    }
    state.SetIterationTime(result["median"].get<double>() / 1000.0);
    state.counters["median_ms"] = result["median"].get<double>();
    state.counters["p95_ms"] = result["p95"].get<double>();
  }
  return true;
}

void BM_SmallCommandRoundTrip(benchmark::State& state) { time_small_commands(state, kSamples); }
BENCHMARK(BM_SmallCommandRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same while one guest address holds as many connections to the operator page as it
// may: idle (arg 0) or as slowloris, one header byte every 4 s (arg 1). Target median < 5 ms.
void BM_SmallCommandRoundTripBesideHeldOperatorConnections(benchmark::State& state) {
  namespace attack = pictova::remote_operator::test;
  KioskSession& kiosk = session();  // the kiosk and its page are up before the guest connects
  const attack::Target page{"127.0.0.1", 43822};
  if (kiosk.logs().find("Remote Operator unavailable") != std::string::npos ||
      attack::exchange("127.0.0.1", page, attack::get_request(page, "/operator")).status != 200) {
    state.SkipWithError("no operator page of this kiosk on 127.0.0.1:43822 (another kiosk holds the port? scripts/bench-ipc runs in a private network)");
    return;
  }
  // As many connections as the page lets one address hold.
  const int kPerPeer = static_cast<int>(pictova::remote_operator::OperatorServerOptions{}.max_connections_per_peer);
  attack::Stop stop = false;
  std::string seen;
  std::thread guest([&] {
    seen = state.range(0) == 0 ? attack::hold_connections("127.0.0.1", page, kPerPeer, stop)
                               : attack::trickle("127.0.0.1", page, kPerPeer, "GET /operator HTTP/1.1\r\n",
                                                 std::chrono::seconds(4), stop);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its connections are made
  const bool timed = time_small_commands(state, 50);
  stop = true;
  guest.join();
  if (!timed) return;
  state.SetLabel(std::string(state.range(0) == 0 ? "idle" : "slowloris") + " guest: " + seen +
                 "; target median < 5 ms: " + (state.counters["median_ms"] < 5 ? "met" : "MISSED"));
}
BENCHMARK(BM_SmallCommandRoundTripBesideHeldOperatorConnections)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same while each siege of the attack tests keeps the operator page full (arg: its
// index in kSieges); the attack e2e test checks that every call is answered meanwhile.
void BM_SmallCommandRoundTripDuringASiege(benchmark::State& state) {
  namespace attack = pictova::remote_operator::test;
  KioskSession& kiosk = session();
  const attack::Target page{"127.0.0.1", 43822};
  if (kiosk.logs().find("Remote Operator unavailable") != std::string::npos ||
      attack::exchange("127.0.0.1", page, attack::get_request(page, "/operator")).status != 200) {
    state.SkipWithError("no operator page of this kiosk on 127.0.0.1:43822 (another kiosk holds the port? scripts/bench-ipc runs in a private network)");
    return;
  }
  const attack::SiegeKind& kind = attack::kSieges[state.range(0)];
  // Long enough for the three iterations; it fills the page before it returns.
  attack::Siege siege(page, kind, std::chrono::minutes(5));
  const bool timed = time_small_commands(state, 50);
  const std::string seen = siege.finish();
  if (!timed) return;
  state.SetLabel(std::string(kind.name) + ": " + seen);
}
BENCHMARK(BM_SmallCommandRoundTripDuringASiege)
    ->DenseRange(0, static_cast<int>(std::size(pictova::remote_operator::test::kSieges)) - 1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_ThirtyMegabyteTextArgument(benchmark::State& state) {
  const std::string script = std::string(R"JS(
    (async () => {
      const text = 'x'.repeat(30e6);
      const start = performance.now();
      const reply = await invoke(')JS") + kTextCommand + "', {" + kTextKey + R"JS(: text}).then(v => ({ok: v}), e => ({err: e}));
      done({ms: performance.now() - start, reply});
    })().catch(e => done({error: String(e && e.message || e)}));
  )JS";
  std::string reply;
  std::vector<double> times;
  for (auto _ : state) {
    const json result = session().run_async(script);
    if (!result.contains("ms")) {
      state.SkipWithError(("no result: " + result.dump()).c_str());
      return;
    }
    times.push_back(result["ms"].get<double>());
    state.SetIterationTime(times.back() / 1000.0);
    reply = result["reply"].dump().substr(0, 80);
  }
  const double median = pictova::support::median(times);
  state.counters["median_ms"] = median;
  state.SetLabel(std::string(kTextCommand) + " replied " + reply + "; target median <= 600 ms: " +
                 (median <= kThirtyMegabyteTargetMs ? "met" : "MISSED"));
}
BENCHMARK(BM_ThirtyMegabyteTextArgument)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SavePhotoFromThePage(benchmark::State& state) {
  const char* photo_env = std::getenv("PICTOVA_BENCH_PHOTO");
  if (photo_env == nullptr) {
    state.SkipWithError("PICTOVA_BENCH_PHOTO names no photo (scripts/bench-ipc makes one)");
    return;
  }
  const std::filesystem::path photo = photo_env;
  KioskSession& kiosk = session();
  // The data URL is handed to the page once; each run sends it to the command as a guest's
  // photo would be.
  const std::string url = "data:image/jpeg;base64," + pictova::core::base64_encode(pictova::support::read_text(photo));
  const json stored = kiosk.run_async("window.benchPhoto = " + json(url).dump() + "; done(window.benchPhoto.length);");
  const std::string script = R"JS(
    (async () => {
      const start = performance.now();
      const reply = await invoke('save_photo', {base64Data: window.benchPhoto, eventId: 'bench'}).then(v => ({ok: v}), e => ({err: e}));
      done({ms: performance.now() - start, reply});
    })().catch(e => done({error: String(e && e.message || e)}));
  )JS";
  const std::filesystem::path reference = kiosk.temp_dir() / "reference.jpg";
  const std::string tool = "djpeg '" + photo.string() + "' | cjpeg -quality 95 > '" + reference.string() +
                           "' && sync '" + reference.string() + "'";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const json result = kiosk.run_async(script);
    if (!result.contains("ms") || !result["reply"].contains("ok")) {
      state.SkipWithError(("save_photo failed: " + result.dump().substr(0, 300)).c_str());
      return;
    }
    const double tool_ms = pictova::support::run_program_ms({"/bin/sh", "-c", tool});
    ours.push_back(result["ms"].get<double>());
    theirs.push_back(tool_ms);
    state.SetIterationTime(ours.back() / 1000.0);
  }
  const double ours_ms = pictova::support::median(ours);
  const double theirs_ms = pictova::support::median(theirs);
  state.counters["ours_ms"] = ours_ms;
  state.counters["tool_ms"] = theirs_ms;
  state.counters["ratio"] = ours_ms / theirs_ms;
  state.SetLabel(std::to_string(stored.get<std::size_t>()) + " chars of data URL; target ratio <= 1.25: " +
                 (ours_ms / theirs_ms <= kSavePhotoTarget ? "met" : "MISSED"));
  std::filesystem::remove_all(media_root() / "Bench");
}
BENCHMARK(BM_SavePhotoFromThePage)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// ---- list_local_gallery through the window ----

// The gallery folders, filled once: the listing reads names and metadata, never contents.
void make_gallery_folders() {
  static const bool made = [] {
    const std::string photo(20'000, 'j');
    for (int n : kGallerySizes) {
      const std::filesystem::path folder = media_root() / ("Gallery_" + std::to_string(n));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "pictova_%013lld.jpg", 1'704'067'200'000LL + i * 1375LL);
        std::ofstream(folder / name, std::ios::binary) << photo;
      }
    }
    return true;
  }();
  (void)made;
}

// Times one list_local_gallery call of the whole event in the page (reply parsed included).
double list_gallery_ms(KioskSession& kiosk, int photos) {
  const json result = kiosk.run_async(R"JS(
    (async () => {
      const start = performance.now();
      const items = await invoke('list_local_gallery', {eventId: 'gallery-)JS" + std::to_string(photos) +
                                      R"JS(', limit: 0});
      done({ms: performance.now() - start, count: items.length});
    })().catch(e => done({error: String(e && e.message || e)}));
  )JS");
  if (!result.contains("ms") || result["count"] != photos)
    throw std::runtime_error("list_local_gallery failed: " + result.dump().substr(0, 300));
  return result["ms"].get<double>();
}

// The first listing of 5,000 photos after the kiosk started (every file registered, the
// folder read cold by this process) against a later one of the same kiosk; a fresh kiosk
// per iteration. Target: the first at most twice the later.
void BM_GalleryFirstCallAfterStart(benchmark::State& state) {
  make_gallery_folders();
  std::vector<double> first, later;
  try {
    for (auto _ : state) {
      KioskSession kiosk(kiosk_options());
      sign_in(kiosk);
      first.push_back(list_gallery_ms(kiosk, 5000));
      later.push_back(list_gallery_ms(kiosk, 5000));
      state.SetIterationTime(first.back() / 1000.0);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double ratio = pictova::support::median(first) / pictova::support::median(later);
  state.counters["first_ms"] = pictova::support::median(first);
  state.counters["later_ms"] = pictova::support::median(later);
  state.counters["ratio"] = ratio;
  state.SetLabel(std::string("5000 photos; target first <= 2 x later: ") + (ratio <= 2 ? "met" : "MISSED"));
}
BENCHMARK(BM_GalleryFirstCallAfterStart)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Later listings of one kiosk, the median of several. Targets: 100 ms for 5,000 photos,
// 400 ms for 20,000.
void BM_GalleryLaterCalls(benchmark::State& state) {
  make_gallery_folders();
  const int photos = static_cast<int>(state.range(0));
  const double target = photos == 5000 ? 100 : 400;
  std::vector<double> times;
  try {
    KioskSession& kiosk = session();
    list_gallery_ms(kiosk, photos);  // registers the files
    for (auto _ : state) {
      times.push_back(list_gallery_ms(kiosk, photos));
      state.SetIterationTime(times.back() / 1000.0);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double median = pictova::support::median(times);
  state.counters["median_ms"] = median;
  state.SetLabel(std::to_string(photos) + " photos; target median <= " + std::to_string(static_cast<int>(target)) +
                 " ms: " + (median <= target ? "met" : "MISSED"));
}
BENCHMARK(BM_GalleryLaterCalls)->Arg(5000)->Arg(20000)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
