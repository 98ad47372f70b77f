// Building the orchestrator from ai_config.toml: the init line or the display text.
#include "ai/orchestrator.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/console_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::ai {
namespace {

// Writes an ai_config.toml, builds an orchestrator from it, and compares what comes out: the init
// line on the console when the build succeeds, or the error's display text when it fails. The rows
// join short pieces of TOML, and the key constants leave out the [ai] table so that each row can
// put its own in front. Two further tests check the settings of a built orchestrator and the fixed
// wording of each error kind.
constexpr const char* kAllKeys =
    "[openai]\napi_key = \"ko\"\n[anthropic]\napi_key = \"ka\"\n[gemini]\napi_key = \"kg\"\n";
// Has no Anthropic key, which makes the default claude brain fail and leaves a gpt brain without a
// fallback.
constexpr const char* kOpenAiAndGemini = "[openai]\napi_key = \"ko\"\n[gemini]\napi_key = \"kg\"\n";
// The UTF-8 bytes of the long dash in the init line. Being a std::string, it also lets the
// literals around it be joined with +.
const std::string kDash = "\xE2\x80\x94";

struct Row {
  const char* name;
  std::optional<std::string> file;  // none: no ai_config.toml
  std::string outcome;              // the init line, or the error's display text
};

TEST(AiOrchestratorConstruction, ConfigurationGivesTheInitLineOrTheDisplayText) {
  // Several rows fix the order of the checks. "clip" without any key reports the name, so names
  // are checked before keys. A missing key stops the build only for the chosen brain; for the
  // other brain it just means no fallback.
  const Row rows[] = {
      {"no file: every key empty", std::nullopt, "Provider not configured: OpenAI API key is empty"},
      {"claude brain without its key", std::string("[ai]\n") + kOpenAiAndGemini,
       "Provider not configured: Anthropic API key is empty"},
      {"gpt brain, no claude key: no fallback", std::string("[ai]\nbrain = \"gpt\"\n") + kOpenAiAndGemini,
       "[Orchestrator] Initialized " + kDash + " Vision: openai-vision, Brain: gpt-brain, ImageGen: gemini"},
      {"claude brain with gpt fallback", std::string("[ai]\n") + kAllKeys,
       "[Orchestrator] Initialized " + kDash +
           " Vision: openai-vision, Brain: claude (fallback: gpt-brain), ImageGen: gemini"},
      {"gpt brain with claude fallback", std::string("[ai]\nbrain = \"gpt\"\n") + kAllKeys,
       "[Orchestrator] Initialized " + kDash +
           " Vision: openai-vision, Brain: gpt-brain (fallback: claude), ImageGen: gemini"},
      {"vision name compared exactly", std::string("[ai]\nvision = \"OpenAI\"\n") + kAllKeys,
       "Provider not configured: Unknown vision provider: 'OpenAI'. Supported: openai"},
      {"vision name not trimmed", std::string("[ai]\nvision = \" openai\"\n") + kAllKeys,
       "Provider not configured: Unknown vision provider: ' openai'. Supported: openai"},
      {"names before keys", "[ai]\nvision = \"clip\"\n",
       "Provider not configured: Unknown vision provider: 'clip'. Supported: openai"},
      {"unknown brain", std::string("[ai]\nbrain = \"gemini\"\n") + kAllKeys,
       "Provider not configured: Unknown brain provider: 'gemini'. Supported: claude, gpt"},
      {"unknown image after the brains", std::string("[ai]\nimage = \"openai\"\n") + kAllKeys,
       "Provider not configured: Unknown image provider: 'openai'. Supported: gemini"},
      {"empty gemini key", "[ai]\nbrain = \"gpt\"\n[openai]\napi_key = \"ko\"\n[gemini]\napi_key = \"\"\n",
       "Provider not configured: Gemini API key is empty"},
      {"invalid file", "[ai]\nvision = 5\n",
       "Config error: Failed to parse ai_config.toml: invalid type for `ai.vision`: expected a string, found an "
       "integer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps the file of one row from being found by the next, which the
    // row without a file depends on.
    support::TempDataDir temp;
    if (row.file) std::ofstream(temp.data_dir() / "ai_config.toml") << *row.file;
    support::ConsoleCapture console;
    AiOrchestratorOptions options;
    options.console = &console;
    auto built = create_ai_orchestrator(temp.data_dir(), options);
    const auto out = console.out_lines();
    // The row does not say which result it expects. A wrong one still fails, because an init line
    // never equals an error text.
    if (built) {
      ASSERT_FALSE(out.empty());
      // Loading the configuration prints its own lines first, so the init line is looked for at
      // the end.
      EXPECT_EQ(out.back(), row.outcome);
    } else {
      EXPECT_EQ(built.error().display(), row.outcome);
      // Loading may already have printed lines before the build failed, so the output need not be
      // empty. It must just not end with an init line.
      EXPECT_TRUE(out.empty() || !out.back().starts_with("[Orchestrator]"));
    }
    EXPECT_TRUE(console.err_lines().empty());
  }
}

// Zero is a valid setting for both values and must arrive as zero, not be treated as absent.
TEST(AiOrchestratorConstruction, RetrySettingsAreTakenOverUnchanged) {
  support::TempDataDir temp;
  std::ofstream(temp.data_dir() / "ai_config.toml")
      << "[ai]\nbrain = \"gpt\"\nretry = { max_retries = 0, retry_delay_ms = 0 }\n"
      << kOpenAiAndGemini;
  support::ConsoleCapture console;
  AiOrchestratorOptions options;
  options.console = &console;
  auto built = create_ai_orchestrator(temp.data_dir(), options);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  EXPECT_EQ((*built)->retry(), (RetryConfig{0, 0}));
  // The file has no Anthropic key, so the claude brain cannot serve as a fallback and the pointer
  // is null.
  EXPECT_EQ((*built)->fallback_brain(), nullptr);
  // These are the providers' own names, not the words used in the file: "gpt" there selects the
  // provider called "gpt-brain".
  EXPECT_EQ((*built)->vision().name(), "openai-vision");
  EXPECT_EQ((*built)->brain().name(), "gpt-brain");
  EXPECT_EQ((*built)->image_gen().name(), "gemini");
}

// Other tests compare whole display texts, such as those starting with "Config error: ", so a
// changed prefix breaks them as well.
TEST(AiErrorText, DisplayTexts) {
  EXPECT_EQ(AiError::api_request_failed("x").display(), "API request failed: x");
  EXPECT_EQ(AiError::response_parse_failed("x").display(), "API response parsing failed: x");
  EXPECT_EQ(AiError::rate_limited(10).display(), "Rate limited, retry after 10s");
  EXPECT_EQ(AiError::provider_not_configured("x").display(), "Provider not configured: x");
  EXPECT_EQ(AiError::retries_exhausted("No attempts made").display(), "All retries exhausted: No attempts made");
  EXPECT_EQ(AiError::job_not_found("x").display(), "Job not found: x");
  EXPECT_EQ(AiError::config_error("x").display(), "Config error: x");
}

}  // namespace
}  // namespace pictova::ai
