// Encoding command results and errors for the web UI.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "shell/shell.hpp"

namespace pictova::app {

// Every reply and error document goes out through write_json: a text from outside that
// is not valid UTF-8 (a printer's name, a peer's message) is written with U+FFFD, never
// thrown on.
inline shell::Reply reply_value(const nlohmann::ordered_json& value) {
  return shell::Reply::json(core::write_json(value));
}

// A list of texts as a JSON array, each written once into the reply (no document in between).
template <class Texts>
shell::Reply reply_text_list(const Texts& texts) {
  std::size_t size = 2;
  for (const auto& text : texts) size += std::string_view(text).size() + 3;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, std::string_view(text));
  }
  out.push_back(']');
  return shell::Reply::json(std::move(out));
}

// A text that needs no JSON escaping (a data URL made here: letters, digits and "+/=;:,"),
// quoted without another pass over a reply that can run to 45 MB.
inline shell::Reply reply_unescaped_text(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 2);
  body.append("\"").append(text).append("\"");
  return shell::Reply::json(std::move(body));
}

// A CommandError: the text as a JSON string.
inline shell::Reply reject_text(const std::string& text) {
  std::string body;
  core::append_json_string(body, text);
  return shell::Reply::error(std::move(body));
}

// A PrintError: {"code", "message"}.
inline shell::Reply reject_print_error(const std::string& code, const std::string& message) {
  nlohmann::ordered_json e;
  e["code"] = code;
  e["message"] = message;
  return shell::Reply::error(core::write_json(e));
}

// The usual shape of a body's outcome: a value or a CommandError text.
template <class T>
shell::Reply reply_or_reject(const std::expected<T, std::string>& r) {
  if (!r) return reject_text(r.error());
  if constexpr (std::is_void_v<T>) {
    return shell::Reply::json("null");
  } else {
    return reply_value(nlohmann::ordered_json(*r));
  }
}

}  // namespace pictova::app
