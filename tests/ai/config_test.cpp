// Reading ai_config.toml: TOML text to record or error, then the file itself.
#include "ai/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/console_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::ai {
namespace {

namespace fs = std::filesystem;

// Checks three functions: parse_ai_config on text alone, load_ai_config on a file in a temporary
// data folder, and ai_config_exposure_warning on that file's permissions. Expected records start
// from a default AiConfig and with() changes only the fields a case is about, so a case also
// proves that the other fields kept their defaults. The file tests share a fixture whose captured
// console shows which lines were printed, and that failures print none.
AiConfig with(auto change) {
  AiConfig config;
  change(config);
  return config;
}

// A row with a record must parse to exactly that record. A row without one must fail, with
// error_has found somewhere in the description.
struct Row {
  const char* name;
  const char* toml;
  std::optional<AiConfig> record;  // none: the reading fails
  const char* error_has = "";      // part of the description when it fails
};

TEST(AiConfigText, MapsOntoTheRecordOrFails) {
  // The limits are tested on both sides: 4294967295 is the largest 32-bit unsigned value and
  // passes, while 4294967296 must fail rather than wrap to 0. The largest delay,
  // 9223372036854775807, is the top of TOML's signed 64-bit integers.
  const Row rows[] = {
      {"empty ai table takes every default", "[ai]\n", AiConfig{}},
      {"max_retries alone", "[ai.retry]\nmax_retries = 0\n", with([](AiConfig& c) { c.ai.retry.max_retries = 0; })},
      {"largest max_retries", "[ai.retry]\nmax_retries = 4294967295\n",
       with([](AiConfig& c) { c.ai.retry.max_retries = 4294967295u; })},
      {"largest delay", "[ai.retry]\nretry_delay_ms = 9223372036854775807\n",
       with([](AiConfig& c) { c.ai.retry.retry_delay_ms = 9223372036854775807ull; })},
      {"negative max_retries", "[ai.retry]\nmax_retries = -1\n", std::nullopt, "`ai.retry.max_retries`"},
      {"max_retries past 32 bits", "[ai.retry]\nmax_retries = 4294967296\n", std::nullopt, "`ai.retry.max_retries`"},
      {"negative delay", "[ai.retry]\nretry_delay_ms = -5\n", std::nullopt, "`ai.retry.retry_delay_ms`"},
      {"fractional delay", "[ai.retry]\nretry_delay_ms = 1000.0\n", std::nullopt,
       "`ai.retry.retry_delay_ms`: expected an unsigned integer, found a floating-point number"},
      {"number as a provider name", "[ai]\nvision = 5\n", std::nullopt,
       "`ai.vision`: expected a string, found an integer"},
      {"no ai table", "[openai]\napi_key = \"k\"\n", std::nullopt, "missing field `ai`"},
      {"empty file", "", std::nullopt, "missing field `ai`"},
      {"ai written as a string", "ai = \"openai\"\n", std::nullopt, "`ai`: expected a table, found a string"},
      {"retry written as an array", "[ai]\nretry = [1, 2]\n", std::nullopt, "`ai.retry`: expected a table"},
      {"openai written as a number", "openai = 5\n[ai]\n", std::nullopt, "`openai`: expected a table"},
      {"extra keys and tables ignored",
       "[ai]\nmode = 1\n[ai.retry]\njitter = true\n[openai]\ntemperature = 0.3\napi_key = \"\"\n[other]\nx = [1]\n",
       AiConfig{}},
      {"names kept as written", "[ai]\nvision = \"OpenAI\"\nbrain = \" gpt\"\n", with([](AiConfig& c) {
         // Case and the leading space survive the parsing. Whether a name is a known provider is
         // decided later, when the orchestrator is built.
         c.ai.vision = "OpenAI";
         c.ai.brain = " gpt";
       })},
      {"every table", R"([ai]
vision = "openai"
brain = "gpt"
image = "gemini"
[ai.retry]
max_retries = 7
retry_delay_ms = 250
[openai]
api_key = "sk-o"
vision_model = "v"
brain_model = "b"
[anthropic]
api_key = "sk-a"
model = "c"
[gemini]
api_key = "g-k"
model = "m"
)",
       with([](AiConfig& c) {
         // The text also sets vision and image, but to their default values, so only brain has to
         // be changed here.
         c.ai.brain = "gpt";
         // Filled by position: max_retries, then retry_delay_ms. Reordering the fields of the
         // struct would silently swap the two numbers.
         c.ai.retry = {7, 250};
         c.openai = {"sk-o", "v", "b"};
         c.anthropic = {"sk-a", "c"};
         c.gemini = {"g-k", "m"};
       })},
      {"inline retry", "[ai]\nretry = { max_retries = 2, retry_delay_ms = 10 }\n", with([](AiConfig& c) {
         // An inline table must give the same record as an [ai.retry] section. The dotted key in
         // the next row creates the ai table by itself, so that row needs no [ai] line.
         c.ai.retry = {2, 10};
       })},
      {"dotted retry", "ai.retry.retry_delay_ms = 0\n", with([](AiConfig& c) { c.ai.retry.retry_delay_ms = 0; })},
      {"dotted key inside ai", "[ai]\nretry.max_retries = 9\n", with([](AiConfig& c) { c.ai.retry.max_retries = 9; })},
      {"duplicate key", "[ai]\nvision = \"openai\"\nvision = \"openai\"\n", std::nullopt, "vision"},
      {"syntax error gives its place", "[ai\n", std::nullopt, "line 1"},
  };
  for (const auto& row : rows) {
    // All rows share the same assertions, so the trace is what names the failing row. A failed
    // ASSERT leaves the test, and the rows after it do not run.
    SCOPED_TRACE(row.name);
    auto parsed = parse_ai_config(row.toml);
    if (row.record) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_TRUE(*parsed == *row.record);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().find(row.error_has), std::string::npos) << parsed.error();
    }
  }
}

// A key written without quotes is an integer, so it fails on its type. The error may say what type
// was found but not the value, which could be a real key.
TEST(AiConfigText, ErrorsNeverQuoteAValue) {
  auto parsed = parse_ai_config("[openai]\napi_key = 12345678\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().find("12345678"), std::string::npos) << parsed.error();
}

class AiConfigFile : public ::testing::Test {
 protected:
  fs::path file() const { return temp.data_dir() / "ai_config.toml"; }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // test loads them. Binary mode keeps them exactly as given.
  void write(const std::string& bytes) { std::ofstream(file(), std::ios::binary) << bytes; }

  support::TempDataDir temp;
  support::ConsoleCapture console;
};

// A missing file is a normal case, not an error. The whole list of lines is compared, so a second
// line would fail the test too.
TEST_F(AiConfigFile, NoFileGivesTheDefaultsAndOneLine) {
  auto config = load_ai_config(temp.data_dir(), console);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(*config == AiConfig{});
  EXPECT_EQ(console.out_lines(),
            std::vector<std::string>{"[AI Config] No ai_config.toml found at " + file().string() + ", using defaults"});
  EXPECT_TRUE(console.err_lines().empty());
}

// Vision is printed as the file spells it, and the two names the file leaves out show their
// defaults. Comparing the complete output also proves that the key is not in it.
TEST_F(AiConfigFile, LoadedFilePrintsItsPathAndTheNamesButNoKey) {
  write("[ai]\nvision = \"OpenAI\"\n[openai]\napi_key = \"SECRETKEY123\"\n");
  auto config = load_ai_config(temp.data_dir(), console);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->openai.api_key, "SECRETKEY123");
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{"[AI Config] Loaded from " + file().string(),
                                      "[AI Config] Vision: OpenAI, Brain: claude, Image: gemini"}));
}

TEST_F(AiConfigFile, UnreadableOrInvalidFilesFailWithoutAnyLine) {
  const std::string path = file().string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string display;
  };
  // The lambdas run later, one per pass of the loop, because all cases use the same path. The
  // large file is valid TOML, a table and one long comment, so only its size can refuse it: 6
  // bytes before the filler and 1 after put it 7 bytes over the limit.
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(file()); },
       "Config error: Failed to read " + path + ": it is not a regular file"},
      {"a file past the size limit", [&] { write("[ai]\n#" + std::string(kMaxAiConfigBytes, 'x') + "\n"); },
       "Config error: Failed to read " + path + ": it is larger than 1048576 bytes"},
      {"bytes that are not UTF-8", [&] { write("[ai]\nvision = \"\xff\xfe\"\n"); },
       "Config error: Failed to read " + path + ": stream did not contain valid UTF-8"},
      {"no ai table", [&] { write("[gemini]\n"); }, "Config error: Failed to parse ai_config.toml: missing field `ai`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between cases: the first one leaves a folder at this path, and the next could not
    // write its file there.
    fs::remove_all(file());
    console.clear();
    c.make();
    auto config = load_ai_config(temp.data_dir(), console);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, AiError::Kind::ConfigError);
    EXPECT_EQ(config.error().display(), c.display);
    EXPECT_TRUE(console.out_lines().empty());
    EXPECT_TRUE(console.err_lines().empty());
  }
}

// A FIFO in the file's place (no writer ever comes) is refused at once, not waited on.
TEST_F(AiConfigFile, AFifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Runs on its own thread so that the test can give up waiting. launch::async matters, as a
  // deferred call would not start until get().
  auto loading = std::async(std::launch::async, [&] { return load_ai_config(temp.data_dir(), console); });
  if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the blocked reader go so that the test ends.
    const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    FAIL() << "reading ai_config.toml waited on a FIFO";
  }
  auto config = loading.get();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(), "Config error: Failed to read " + file().string() + ": it is not a regular file");
  EXPECT_TRUE(console.out_lines().empty());
}

// Goes through no file, a file only its owner can read, and then files that others can read. Only
// the last kind may give a warning.
TEST_F(AiConfigFile, AWarningWhenOtherAccountsCanReadTheKeys) {
  EXPECT_EQ(ai_config_exposure_warning(temp.data_dir()), std::nullopt);
  write("[ai]\n[openai]\napi_key = \"SECRETKEY123\"\n");
  // Set explicitly because the mode of a newly written file depends on the umask of whoever runs
  // the tests.
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(ai_config_exposure_warning(temp.data_dir()), std::nullopt);
  // 0640 adds reading for the group and 0604 for everyone else, so each bit has to raise the
  // warning on its own.
  for (mode_t mode : {0640, 0604}) {
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    auto warning = ai_config_exposure_warning(temp.data_dir());
    ASSERT_TRUE(warning.has_value());
    EXPECT_TRUE(warning->starts_with("[Boot] WARNING: ")) << *warning;
    EXPECT_NE(warning->find("chmod 600"), std::string::npos);
    EXPECT_EQ(warning->find("SECRETKEY123"), std::string::npos);
  }
}

}  // namespace
}  // namespace pictova::ai
