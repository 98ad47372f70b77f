// The AI orchestrator: one provider per step, an optional second prompt writer, and the
// retry settings. Built once at start-up and never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/config.hpp"
#include "ai/providers.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"

namespace pictova::ai {

// The pause before the next attempt, in milliseconds: a rate limit's own seconds, else the
// base delay doubled per attempt. Both saturate at the largest 64-bit value.
std::uint64_t retry_pause_ms(const AiError& error, std::uint64_t attempt, std::uint64_t retry_delay_ms);

class AiOrchestrator {
 public:
  AiOrchestrator(std::unique_ptr<VisionProvider> vision, std::unique_ptr<BrainProvider> brain,
                 std::unique_ptr<ImageProvider> image_gen, std::unique_ptr<BrainProvider> fallback_brain,
                 RetryConfig retry, core::Console& console, core::Sleeper& sleeper);
  AiOrchestrator(const AiOrchestrator&) = delete;
  AiOrchestrator& operator=(const AiOrchestrator&) = delete;

  const VisionProvider& vision() const { return *vision_; }
  const BrainProvider& brain() const { return *brain_; }
  const ImageProvider& image_gen() const { return *image_gen_; }
  const BrainProvider* fallback_brain() const { return fallback_brain_.get(); }
  const RetryConfig& retry() const { return retry_; }

  // The three steps for each photo in turn: one data URL per photo, or the first error
  // that outlived its retries (nothing partial).
  std::expected<std::vector<std::string>, AiError> process_images(std::span<const std::string_view> images) const;

  // Runs `call` until it succeeds, fails with an error that is not worth repeating, or has
  // been tried max_retries + 1 times, pausing between attempts.
  template <class T>
  std::expected<T, AiError> with_retry(const std::function<std::expected<T, AiError>()>& call) const {
    AiError last = AiError::retries_exhausted("No attempts made");
    // Counted in 64 bits: max_retries + 1 attempts must not wrap to none.
    for (std::uint64_t attempt = 0; attempt <= retry_.max_retries; ++attempt) {
      auto result = call();
      if (result) return result;
      if (!result.error().retryable() || attempt == retry_.max_retries) return result;
      const std::uint64_t pause = retry_pause_ms(result.error(), attempt, retry_.retry_delay_ms);
      console_.out_line("[Orchestrator] Attempt " + std::to_string(attempt + 1) + " failed (" +
                        core::console_text(result.error().display()) + "), retrying in " + std::to_string(pause) + "ms...");
      wait(pause);
      last = std::move(result.error());
    }
    return std::unexpected(std::move(last));
  }

 private:
  void wait(std::uint64_t pause_ms) const;
  std::expected<BrainResult, AiError> write_prompt(const VisionResult& analysis) const;

  std::unique_ptr<VisionProvider> vision_;
  std::unique_ptr<BrainProvider> brain_;
  std::unique_ptr<ImageProvider> image_gen_;
  std::unique_ptr<BrainProvider> fallback_brain_;
  RetryConfig retry_;
  core::Console& console_;
  core::Sleeper& sleeper_;
};

// What start-up (or a test) gives the orchestrator besides the configuration file.
struct AiOrchestratorOptions {
  ProviderContext providers;         // endpoints, time-outs, provider console
  core::Console* console = nullptr;  // the process console when null
  core::Sleeper* sleeper = nullptr;  // real waits when null
};

// Prints the initialisation line and puts the parts together; `fallback_brain` may be null.
std::unique_ptr<AiOrchestrator> assemble_ai_orchestrator(std::unique_ptr<VisionProvider> vision,
                                                         std::unique_ptr<BrainProvider> brain,
                                                         std::unique_ptr<BrainProvider> fallback_brain,
                                                         std::unique_ptr<ImageProvider> image_gen, RetryConfig retry,
                                                         core::Console& console, core::Sleeper& sleeper);

// Reads ai_config.toml in `data_dir` and builds the configured providers: names are checked
// before keys, and the other prompt writer becomes the fallback when it can be built.
std::expected<std::unique_ptr<AiOrchestrator>, AiError> create_ai_orchestrator(
    const std::filesystem::path& data_dir, const AiOrchestratorOptions& options = {});

}  // namespace pictova::ai
