#include "booth/kiosk_settings.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/files.hpp"
#include "core/url.hpp"
#include "security/lock_pins.hpp"

namespace pictova::booth {

namespace {

// A top-level table; none when absent, and a problem when it is something else.
const toml::table* section(const toml::table& root, std::string_view name, std::vector<std::string>& problems) {
  const toml::node* node = root.get(name);
  if (node == nullptr) return nullptr;
  if (const auto* table = node->as_table()) return table;
  problems.push_back(std::string(name) + " is not a table");
  return nullptr;
}

// Reads `table.key` as text into `out`; any other type is reported and ignored.
void read_text(const toml::table* table, std::string_view table_name, std::string_view key, std::string& out,
               std::vector<std::string>& problems) {
  if (table == nullptr) return;
  const toml::node* value = table->get(key);
  if (value == nullptr) return;
  if (const auto* text = value->as_string()) {
    out = text->get();
  } else {
    problems.push_back(std::string(table_name) + "." + std::string(key) + " is not a string");
  }
}

}  // namespace

KioskSettings parse_kiosk_settings(std::string_view text) {
  KioskSettings settings;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Position only: the message can quote the file's content.
    settings.problems.push_back("kiosk.toml is not valid TOML (line " + std::to_string(e.source().begin.line) +
                                ", column " + std::to_string(e.source().begin.column) + ")");
    return settings;
  }
  auto& problems = settings.problems;
  const toml::table* account = section(root, "account", problems);
  read_text(account, "account", "base_url", settings.account_base_url, problems);
  read_text(account, "account", "publishable_key", settings.account_publishable_key, problems);
  const toml::table* services = section(root, "services", problems);
  read_text(services, "services", "media_storage_url", settings.media_storage_url, problems);
  read_text(services, "services", "ai_service_url", settings.ai_service_url, problems);
  read_text(services, "services", "gallery_download_url", settings.gallery_download_url, problems);
  if (settings.gallery_download_url.empty()) {
    problems.push_back("services.gallery_download_url is not set; WhatsApp sharing cannot send download links");
  } else if (auto origin = gallery_download_origin(settings.gallery_download_url)) {
    settings.gallery_download_url = std::move(*origin);
  } else {
    problems.push_back("services.gallery_download_url is ignored: " + origin.error());
    settings.gallery_download_url.clear();
  }
  const toml::table* op = section(root, "operator", problems);
  read_text(op, "operator", "password_hash", settings.operator_password_hash, problems);

  // The password itself is never kept in a readable file.
  if (op != nullptr && op->contains("password"))
    problems.push_back("operator.password is ignored: set operator.password_hash to an Argon2id hash instead");
  // A hash no login could ever match is dropped here, so that start-up warns that logins
  // are refused instead of refusing them silently.
  const std::string& hash = settings.operator_password_hash;
  if (!hash.empty() && (!hash.starts_with("$argon2id$") || !security::is_readable_pin_hash(hash))) {
    problems.push_back("operator.password_hash is not an Argon2id hash and is ignored");
    settings.operator_password_hash.clear();
  }
  return settings;
}

KioskSettings load_kiosk_settings(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kKioskSettingsFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    KioskSettings settings;
    settings.problems.push_back("kiosk.toml not found in the data directory; online services are not configured");
    return settings;
  }
  // Read as a regular file of bounded size: a FIFO there would hang start-up, a link to a
  // device would fill memory.
  auto text = core::read_regular_file(path, kMaxKioskSettingsBytes);
  if (!text) {
    KioskSettings settings;
    settings.problems.push_back("kiosk.toml cannot be read: " + text.error());
    return settings;
  }
  return parse_kiosk_settings(*text);
}

std::vector<std::string> web_service_origins(const KioskSettings& settings) {
  std::vector<std::string> origins;
  for (const auto* url : {&settings.account_base_url, &settings.media_storage_url, &settings.ai_service_url}) {
    if (url->empty()) continue;
    auto origin = core::http_origin(*url);
    // Goes into the content security policy: nothing but origin characters may pass.
    if (!origin || !std::ranges::all_of(*origin, [](unsigned char c) {
          return std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '/' || c == '[' || c == ']';
        }))
      continue;
    if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) origins.push_back(std::move(*origin));
  }
  return origins;
}

std::expected<std::string, std::string> gallery_download_origin(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed) return std::unexpected("not a valid address");
  if (!parsed->host || (parsed->scheme != "https" && parsed->scheme != "http"))
    return std::unexpected("not an http or https address");
  if (parsed->scheme == "http" && !core::is_loopback_host(parsed->host->bare()))
    return std::unexpected("plain http is accepted only for this computer");
  if (parsed->has_credentials()) return std::unexpected("it carries a user name or password");
  // Only the site's origin: the link's own path is added to it.
  const bool bare_path = parsed->path_segments.empty() ||
                         (parsed->path_segments.size() == 1 && parsed->path_segments.front().empty());
  if (!bare_path || parsed->query || parsed->fragment)
    return std::unexpected("it must be the gallery site's origin, without a path, query or fragment");
  std::string origin = parsed->scheme + "://" + parsed->host->text;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

}  // namespace pictova::booth
