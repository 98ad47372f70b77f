// Command channel speed through the real window under Xvfb, timed inside the page with
// performance.now(). Run it on an optimised build: scripts/bench-ipc.
//
// WebKit rounds performance.now() to whole milliseconds, so one small call is too short to
// time alone: each sample is a batch of back-to-back calls divided by the batch size.
#include <benchmark/benchmark.h>

#include <iostream>

#include "e2e/webdriver.hpp"

namespace {

using nlohmann::json;
using pictova::e2e::KioskSession;

constexpr int kSamples = 200;
constexpr int kBatch = 10;
// A command that takes one text argument; an argument or session error in its reply is
// fine, the transport of the 30 MB argument is what is timed.
constexpr char kTextCommand[] = "save_settings";
constexpr char kTextKey[] = "settingsJson";

KioskSession& session() {
  static KioskSession kiosk({.program = PICTOVA_PROGRAM, .script_timeout = std::chrono::seconds(600)});
  return kiosk;
}

void BM_SmallCommandRoundTrip(benchmark::State& state) {
  const std::string script = R"JS(
    (async () => {
      const samples = )JS" + std::to_string(kSamples) + R"JS(, batch = )JS" + std::to_string(kBatch) + R"JS(;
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
  for (auto _ : state) {
    const json result = session().run_async(script);
    if (!result.contains("median")) {
      state.SkipWithError(("no result: " + result.dump()).c_str());
      return;
    }
    state.SetIterationTime(result["median"].get<double>() / 1000.0);
    state.counters["median_ms"] = result["median"].get<double>();
    state.counters["p95_ms"] = result["p95"].get<double>();
  }
}
BENCHMARK(BM_SmallCommandRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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
  for (auto _ : state) {
    const json result = session().run_async(script);
    if (!result.contains("ms")) {
      state.SkipWithError(("no result: " + result.dump()).c_str());
      return;
    }
    state.SetIterationTime(result["ms"].get<double>() / 1000.0);
    state.counters["ms"] = result["ms"].get<double>();
    reply = result["reply"].dump().substr(0, 120);
  }
  state.SetLabel(std::string(kTextCommand) + " replied " + reply);
}
BENCHMARK(BM_ThirtyMegabyteTextArgument)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
