/*
 * Runs each photo through three AI steps (analysis, prompt writing, image generation) and returns
 * the images as data URLs. create_ai_orchestrator loads the settings, builds the chosen providers
 * and hands them to assemble_ai_orchestrator, which announces and constructs the pipeline.
 * process_images then works photo by photo, each step feeding the next and running under
 * with_retry. Prompt writing alone can switch to a second provider. The pause arithmetic saturates
 * instead of wrapping, and wait caps the result before sleeping.
 */
#include "ai/orchestrator.hpp"

#include <limits>

#include "ai/brain/claude.hpp"
#include "ai/brain/gpt.hpp"
#include "ai/image_gen/gemini.hpp"
#include "ai/vision/openai.hpp"

namespace pictova::ai {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A longer wait would overflow the clock; a century is as good as for ever for a kiosk.
constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 60 * 60 * 1000;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it; the test for zero protects the
  // division.
  if (a != 0 && b > kMaxU64 / a) return kMaxU64;
  return a * b;
}

}  // namespace

// A rate limit uses the service's own delay, so 5 seconds give 5000 ms whatever the attempt. Other
// errors double the base delay with each attempt: with 1000 ms, attempts 0, 1 and 2 give 1000,
// 2000 and 4000 ms.
std::uint64_t retry_pause_ms(const AiError& error, std::uint64_t attempt, std::uint64_t retry_delay_ms) {
  if (error.kind == AiError::Kind::RateLimited) return saturating_mul(error.retry_after_secs, 1000);
  // Has to precede the overflow test, or a zero delay at attempt 64 or later would turn into the
  // longest pause.
  if (retry_delay_ms == 0) return 0;
  // A shift by 64 or more is undefined, and any shift that drops a bit has overflowed.
  if (attempt >= 64 || retry_delay_ms > (kMaxU64 >> attempt)) return kMaxU64;
  return retry_delay_ms << attempt;
}

AiOrchestrator::AiOrchestrator(std::unique_ptr<VisionProvider> vision, std::unique_ptr<BrainProvider> brain,
                               std::unique_ptr<ImageProvider> image_gen, std::unique_ptr<BrainProvider> fallback_brain,
                               RetryConfig retry, core::Console& console, core::Sleeper& sleeper)
    : vision_(std::move(vision)),
      brain_(std::move(brain)),
      image_gen_(std::move(image_gen)),
      fallback_brain_(std::move(fallback_brain)),
      retry_(retry),
      console_(console),
      sleeper_(sleeper) {}

void AiOrchestrator::wait(std::uint64_t pause_ms) const {
  // Capped before the cast, because a saturated value would turn negative as a signed count. The
  // cap is 3153600000000 ms, about 3.15e18 ns, which still fits a signed 64-bit count of
  // nanoseconds.
  const std::uint64_t bounded = pause_ms < kLongestWaitMs ? pause_ms : kLongestWaitMs;
  sleeper_.sleep_for(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(bounded)));
}

std::expected<BrainResult, AiError> AiOrchestrator::write_prompt(const VisionResult& analysis) const {
  auto primary = with_retry<BrainResult>([&] { return brain_->generate_prompt(analysis); });
  // Returns the primary's outcome when it succeeded, or when there is no fallback to try.
  if (primary || fallback_brain_ == nullptr) return primary;
  console_.out_line("[Orchestrator] Primary brain (" + std::string(brain_->name()) + ") failed: " +
                    core::console_text(primary.error().display()) + ". Trying fallback (" + std::string(fallback_brain_->name()) + ")...");
  // The fallback's error, not the primary's, is the one that counts when both fail.
  return with_retry<BrainResult>([&] { return fallback_brain_->generate_prompt(analysis); });
}

// Photos are handled one after another, so the URLs keep the order of the input; no photos give an
// empty list. The first step that fails ends the whole call, and URLs already built are dropped
// with it.
std::expected<std::vector<std::string>, AiError> AiOrchestrator::process_images(
    std::span<const std::string_view> images) const {
  std::vector<std::string> urls;
  urls.reserve(images.size());
  const std::string total = std::to_string(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string_view photo = images[i];
    console_.out_line("[Orchestrator] Processing image " + std::to_string(i + 1) + "/" + total);
    console_.out_line("[Orchestrator] Step 1: Vision analysis...");
    // The lambda captures photo by reference, so each call made through it analyses the same
    // image.
    auto analysis = with_retry<VisionResult>([&] { return vision_->analyze(photo); });
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    console_.out_line("[Orchestrator] Vision complete: " + core::console_text(analysis->emotion));

    console_.out_line("[Orchestrator] Step 2: Brain prompt generation...");
    // The fallback lives inside write_prompt; an error seen here means that no available brain
    // succeeded.
    auto prompt = write_prompt(*analysis);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    console_.out_line("[Orchestrator] Brain complete: concept=" + core::console_text(prompt->concept_text));

    console_.out_line("[Orchestrator] Step 3: Image generation...");
    auto image =
        with_retry<GeneratedImage>([&] { return image_gen_->generate_image(prompt->prompt, prompt->negative_prompt); });
    if (!image) return std::unexpected(std::move(image.error()));
    console_.out_line("[Orchestrator] Image generated (" + image->format + " format)");

    std::string url;
    // 19 is the fixed text: 11 characters of "data:image/" and 8 of ";base64,". A png with 1000
    // base64 characters thus reserves 1022, and the large string is built without growing.
    url.reserve(19 + image->format.size() + image->data.size());
    url.append("data:image/").append(image->format).append(";base64,").append(image->data);
    urls.push_back(std::move(url));
  }
  return urls;
}

// The vision, brain and image providers must not be null, since their names are read here; only
// the fallback may be.
std::unique_ptr<AiOrchestrator> assemble_ai_orchestrator(std::unique_ptr<VisionProvider> vision,
                                                         std::unique_ptr<BrainProvider> brain,
                                                         std::unique_ptr<BrainProvider> fallback_brain,
                                                         std::unique_ptr<ImageProvider> image_gen, RetryConfig retry,
                                                         core::Console& console, core::Sleeper& sleeper) {
  std::string brains(brain->name());
  if (fallback_brain) brains += " (fallback: " + std::string(fallback_brain->name()) + ")";
  // "\xE2\x80\x94" is the em dash, written as its UTF-8 bytes.
  console.out_line("[Orchestrator] Initialized \xE2\x80\x94 Vision: " + std::string(vision->name()) +
                   ", Brain: " + brains + ", ImageGen: " + std::string(image_gen->name()));
  // The names were read above because the moves empty these pointers. The constructor takes the
  // image provider before the fallback, the reverse of this function's order.
  return std::make_unique<AiOrchestrator>(std::move(vision), std::move(brain), std::move(image_gen),
                                          std::move(fallback_brain), retry, console, sleeper);
}

// Settings come first, then vision, brain and image in that order; the first failure is the one
// returned. Provider names are compared exactly, so "OpenAI" is refused where "openai" is
// accepted.
std::expected<std::unique_ptr<AiOrchestrator>, AiError> create_ai_orchestrator(const std::filesystem::path& data_dir,
                                                                               const AiOrchestratorOptions& options) {
  core::Console& console = options.console != nullptr ? *options.console : core::process_console();
  core::Sleeper& sleeper = options.sleeper != nullptr ? *options.sleeper : core::system_sleeper();
  // Copied because options is const: a missing console is filled in here, so the providers and the
  // orchestrator print to the same one.
  ProviderContext context = options.providers;
  if (context.console == nullptr) context.console = &console;

  auto config = load_ai_config(data_dir, console);
  if (!config) return std::unexpected(std::move(config.error()));
  const AiProviderSelection& ai = config->ai;

  if (ai.vision != "openai")
    return std::unexpected(
        AiError::provider_not_configured("Unknown vision provider: '" + ai.vision + "'. Supported: openai"));
  auto vision = create_openai_vision(config->openai, context);
  if (!vision) return std::unexpected(std::move(vision.error()));

  std::unique_ptr<BrainProvider> brain;
  std::unique_ptr<BrainProvider> fallback;
  if (ai.brain == "gpt") {
    auto primary = create_gpt_brain(config->openai, context);
    if (!primary) return std::unexpected(std::move(primary.error()));
    brain = std::move(*primary);
    // The other brain is optional: without its key there is simply no fallback.
    if (auto other = create_claude_brain(config->anthropic, context)) fallback = std::move(*other);
  } else if (ai.brain == "claude") {
    auto primary = create_claude_brain(config->anthropic, context);
    if (!primary) return std::unexpected(std::move(primary.error()));
    brain = std::move(*primary);
    // A failure here is dropped without a message; the missing fallback shows only in the start-up
    // line, which then names one brain.
    if (auto other = create_gpt_brain(config->openai, context)) fallback = std::move(*other);
  } else {
    return std::unexpected(
        AiError::provider_not_configured("Unknown brain provider: '" + ai.brain + "'. Supported: claude, gpt"));
  }

  if (ai.image != "gemini")
    return std::unexpected(
        AiError::provider_not_configured("Unknown image provider: '" + ai.image + "'. Supported: gemini"));
  auto image = create_gemini_image(config->gemini, context);
  if (!image) return std::unexpected(std::move(image.error()));

  // The brain pointers are plain by now, while vision and image are still wrapped in their
  // expected results and must be unwrapped to be moved.
  return assemble_ai_orchestrator(std::move(*vision), std::move(brain), std::move(fallback), std::move(*image),
                                  ai.retry, console, sleeper);
}

}  // namespace pictova::ai
