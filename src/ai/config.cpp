/*
 * Loads the AI settings from TOML into an AiConfig that starts out with its defaults.
 * load_ai_config reads and checks the file, parse_ai_config parses the text, and map_document
 * walks the tables through TableReader, which overwrites a field only when its key is present. The
 * first fault ends the mapping and comes back as a string naming the key's full path;
 * load_ai_config turns it into a ConfigError. A separate check warns when the file's permissions
 * let other accounts read it.
 */
#include "ai/config.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <initializer_list>
#include <limits>
#include <utility>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace pictova::ai {

namespace {

std::string kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "an unknown value";
  }
}

// For example, vision = 3 under [ai] gives "invalid type for `ai.vision`: expected a string, found
// an integer".
std::string invalid_type(std::string_view path, const toml::node& node, std::string_view expected) {
  return "invalid type for `" + std::string(path) + "`: expected " + std::string(expected) + ", found " +
         kind_name(node);
}

// The values of one table; every reader leaves its target alone when the key is absent.
class TableReader {
 public:
  // Keeps a reference to the table, so the parsed document must outlive the reader.
  TableReader(const toml::table& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

  std::expected<void, std::string> text(std::string_view key, std::string& out) const {
    const toml::node* node = table_.get(key);
    // An absent key is a success, which is how the defaults survive.
    if (node == nullptr) return {};
    const auto* value = node->as_string();
    if (value == nullptr) return std::unexpected(invalid_type(path(key), *node, "a string"));
    out = value->get();
    return {};
  }

  // An integer within [0, max]; a fraction is a type error, not a rounded value.
  std::expected<void, std::string> unsigned_integer(std::string_view key, std::uint64_t max, std::uint64_t& out) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    const auto* value = node->as_integer();
    if (value == nullptr) return std::unexpected(invalid_type(path(key), *node, "an unsigned integer"));
    const std::int64_t n = value->get();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected("invalid value for `" + path(key) + "`: expected an integer from 0 to " +
                             std::to_string(max));
    out = static_cast<std::uint64_t>(n);
    return {};
  }

  // A nested table (header or inline form); null when absent.
  std::expected<const toml::table*, std::string> table(std::string_view key) const {
    const toml::node* node = table_.get(key);
    // A null pointer inside a successful result means absent; the error is kept for a key of
    // another type. Callers must test both.
    if (node == nullptr) return nullptr;
    const auto* value = node->as_table();
    if (value == nullptr) return std::unexpected(invalid_type(path(key), *node, "a table"));
    return value;
  }

  std::string path(std::string_view key) const {
    // The prefix is empty only for the root, so "ai" stays "ai" there, while "vision" read with
    // the prefix "ai" becomes "ai.vision".
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }

 private:
  const toml::table& table_;
  std::string prefix_;
};

// Returns the error of a failed step from the enclosing function, which must itself return an
// expected with a string error. The do/while makes it a single statement, so it can stand as the
// body of an if or a for.
#define PICTOVA_TRY(expr)                                                           \
  do {                                                                              \
    if (auto done = (expr); !done) return std::unexpected(std::move(done.error())); \
  } while (false)

std::expected<void, std::string> read_retry(const toml::table& table, RetryConfig& out) {
  TableReader reader(table, "ai.retry");
  // Starts from the current value, so an absent key writes the default back. The reader needs a
  // 64-bit target; its limit of 4294967295 makes the narrowing below lossless.
  std::uint64_t max_retries = out.max_retries;
  PICTOVA_TRY(reader.unsigned_integer("max_retries", std::numeric_limits<std::uint32_t>::max(), max_retries));
  out.max_retries = static_cast<std::uint32_t>(max_retries);
  // TOML integers are signed 64-bit, so with this limit only negative numbers are out of range.
  PICTOVA_TRY(reader.unsigned_integer(
      "retry_delay_ms", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), out.retry_delay_ms));
  return {};
}

std::expected<void, std::string> read_selection(const toml::table& table, AiProviderSelection& out) {
  TableReader reader(table, "ai");
  PICTOVA_TRY(reader.text("vision", out.vision));
  PICTOVA_TRY(reader.text("brain", out.brain));
  PICTOVA_TRY(reader.text("image", out.image));
  auto retry = reader.table("retry");
  if (!retry) return std::unexpected(std::move(retry.error()));
  // The first star opens the expected, the second the table pointer, so the null test has to come
  // first.
  if (*retry != nullptr) PICTOVA_TRY(read_retry(**retry, out.retry));
  return {};
}

// An optional table of texts: each key present overwrites its target.
std::expected<void, std::string> read_texts(const TableReader& top, std::string_view name,
                                            std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  auto table = top.table(name);
  if (!table) return std::unexpected(std::move(table.error()));
  if (*table == nullptr) return {};
  TableReader reader(**table, std::string(name));
  // Targets are written one by one; a fault in a later key leaves the earlier ones changed. That
  // does no harm here because parse_ai_config drops the whole record on error.
  for (const auto& [key, target] : keys) PICTOVA_TRY(reader.text(key, *target));
  return {};
}

std::expected<void, std::string> map_document(const toml::table& root, AiConfig& config) {
  TableReader top(root, "");
  auto ai = top.table("ai");
  if (!ai) return std::unexpected(std::move(ai.error()));
  // Only the table itself is required: an empty [ai] passes and keeps every default selection.
  if (*ai == nullptr) return std::unexpected(std::string("missing field `ai`"));
  PICTOVA_TRY(read_selection(**ai, config.ai));

  // The service tables are optional. Without one, its api_key stays empty and its model names keep
  // their defaults.
  PICTOVA_TRY(read_texts(top, "openai",
                         {{"api_key", &config.openai.api_key},
                          {"vision_model", &config.openai.vision_model},
                          {"brain_model", &config.openai.brain_model}}));
  PICTOVA_TRY(
      read_texts(top, "anthropic", {{"api_key", &config.anthropic.api_key}, {"model", &config.anthropic.model}}));
  PICTOVA_TRY(read_texts(top, "gemini", {{"api_key", &config.gemini.api_key}, {"model", &config.gemini.model}}));
  return {};
}

#undef PICTOVA_TRY

}  // namespace

std::expected<AiConfig, std::string> parse_ai_config(std::string_view text) {
  toml::table root;
  try {
    // toml::parse reports bad syntax by throwing; the catch turns that into the error string with
    // the line and column where the fault begins.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) +
                           ", column " + std::to_string(e.source().begin.column));
  }
  AiConfig config;
  if (auto mapped = map_document(root, config); !mapped) return std::unexpected(std::move(mapped.error()));
  return config;
}

std::expected<AiConfig, AiError> load_ai_config(const std::filesystem::path& data_dir, core::Console& console) {
  const std::filesystem::path path = data_dir / kAiConfigFileName;
  // Paths are printed as plain text (a stream would quote them).
  const std::string shown = path.string();
  // The "struct" keyword is needed because stat is also the name of the function called below.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    console.out_line("[AI Config] No ai_config.toml found at " + shown + ", using defaults");
    return AiConfig{};
  }
  // Read as kiosk.toml is: a FIFO or device in its place must not hold start-up.
  auto text = core::read_regular_file(path, kMaxAiConfigBytes);
  // The size limit and the refusal of anything but a regular file rest with read_regular_file; its
  // reason is appended to the path.
  if (!text) return std::unexpected(AiError::config_error("Failed to read " + shown + ": " + text.error()));
  // Checked here: the TOML reader would report bytes that are not UTF-8 as a syntax fault.
  if (!core::is_valid_utf8(*text))
    return std::unexpected(AiError::config_error("Failed to read " + shown + ": stream did not contain valid UTF-8"));
  auto config = parse_ai_config(*text);
  if (!config) return std::unexpected(AiError::config_error("Failed to parse ai_config.toml: " + config.error()));
  console.out_line("[AI Config] Loaded from " + shown);
  // Prints the three selected names only, no key.
  console.out_line("[AI Config] Vision: " + config->ai.vision + ", Brain: " + config->ai.brain +
                   ", Image: " + config->ai.image);
  // The parser's expected carries a string error and this function's an AiError, so the record is
  // moved out and wrapped anew.
  return std::move(*config);
}

std::optional<std::string> ai_config_exposure_warning(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kAiConfigFileName;
  struct stat info {};
  // An absent file or one that is not regular gives no warning.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Either read bit is enough: mode 0640 warns through the group bit and 0604 through the others
  // bit, while 0600 stays silent.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  return "[Boot] WARNING: " + path.string() +
         " holds API keys and other accounts on this computer can read it; restrict it with chmod 600";
}

}  // namespace pictova::ai
