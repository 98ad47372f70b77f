// Build-time asset embedder: compresses the web UI's files with brotli and writes them,
// with the SHA-256 of the entry page's one inline script, into a C++ source file.
//
//   pictova_embed_assets OUTPUT.cpp /index.html=web/index.html /assets/app.js=web/assets/app.js ...
//
// With --page NAMESPACE HEADER first, it embeds a small page of another namespace instead:
// bytes as they are (no compression), and every HTML file must be free of inline script,
// inline style and event-handler attributes, so that a strict policy holds.
//
//   pictova_embed_assets --page pictova::x x/assets.hpp OUTPUT.cpp /x=page.html ...
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

struct Input {
  std::string url_path;
  std::string file;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return std::move(out).str();
}

std::string_view extension_of(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

std::optional<std::string> mime_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"css", "text/css"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"ttf", "font/ttf"},
      {"woff2", "font/woff2"}, {"json", "application/json"},
  };
  auto ext = extension_of(path);
  for (auto [e, m] : kTypes)
    if (e == ext) return std::string(m);
  return std::nullopt;
}

BrotliEncoderMode mode_for(std::string_view mime) {
  if (mime.starts_with("text/") || mime == "image/svg+xml" || mime == "application/json")
    return BROTLI_MODE_TEXT;
  if (mime.starts_with("font/")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

std::optional<std::string> compress(const std::string& data, BrotliEncoderMode mode) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(out_size);
  return out;
}

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// Finds the one inline <script> of the page (a script element without a src attribute)
// and returns its exact text, which is what the browser hashes for the policy.
std::optional<std::string> sole_inline_script(const std::string& html, std::string& error) {
  const std::string low = lower(html);
  std::vector<std::string> inline_scripts;
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) {
      error = "unterminated <script> tag";
      return std::nullopt;
    }
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) {
      error = "<script> without </script>";
      return std::nullopt;
    }
    std::string attributes = low.substr(pos + 7, tag_end - pos - 7);
    bool has_src = false;
    for (std::size_t a = attributes.find("src"); a != std::string::npos; a = attributes.find("src", a + 1)) {
      const bool starts_word = a == 0 || std::isspace(static_cast<unsigned char>(attributes[a - 1]));
      std::size_t after = a + 3;
      while (after < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[after]))) ++after;
      if (starts_word && after < attributes.size() && attributes[after] == '=') has_src = true;
    }
    if (!has_src) inline_scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  if (inline_scripts.size() != 1) {
    error = "expected exactly one inline <script>, found " + std::to_string(inline_scripts.size());
    return std::nullopt;
  }
  return inline_scripts.front();
}

// What a page served under "default-src 'none'" must not hold: the first offending
// construct, or empty. Attribute names are matched after white space, case ignored.
std::string inline_construct(const std::string& html) {
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) return "an unterminated <script> tag";
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos || close > tag_end + 1) return "an inline <script>";
    pos = close + 1;
  }
  if (low.find("<style") != std::string::npos) return "a <style> element";
  for (std::size_t i = 1; i < low.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(low[i - 1]))) continue;
    std::size_t end = i;
    while (end < low.size() && (std::isalnum(static_cast<unsigned char>(low[end])) || low[end] == '-')) ++end;
    const std::string name = low.substr(i, end - i);
    while (end < low.size() && std::isspace(static_cast<unsigned char>(low[end]))) ++end;
    if (end >= low.size() || low[end] != '=') continue;
    if (name == "style") return "a style attribute";
    if (name.size() > 2 && name.starts_with("on")) return "an event-handler attribute (" + name + ")";
  }
  return {};
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Three-digit octal escapes never swallow a following digit, so any byte sequence is safe.
void write_literal(std::ostream& out, const std::string& bytes) {
  std::size_t column = 0;
  out << "    \"";
  for (unsigned char c : bytes) {
    if (column >= 120) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      column += 4;
    }
  }
  out << "\"";
}

std::string cpp_string(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool page = false;
  std::string ns = "pictova::shell";
  std::string header = "shell/embedded_assets.hpp";
  if (argc > 1 && std::string_view(argv[1]) == "--page") {
    if (argc < 4) {
      std::cerr << "usage: " << argv[0] << " --page NAMESPACE HEADER OUTPUT.cpp URL_PATH=FILE...\n";
      return 2;
    }
    page = true;
    ns = argv[2];
    header = argv[3];
    first = 4;
  }
  if (argc < first + 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT.cpp URL_PATH=FILE...\n";
    return 2;
  }
  const std::string output = argv[first];
  std::vector<Input> inputs;
  for (int i = first + 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || arg[0] != '/') {
      std::cerr << "bad argument (want /url/path=file): " << arg << "\n";
      return 2;
    }
    inputs.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }

  std::ostringstream body;
  std::ostringstream table;
  std::optional<std::string> inline_hash;
  std::size_t index = 0;
  for (const auto& input : inputs) {
    auto data = read_file(input.file);
    if (!data) {
      std::cerr << "cannot read " << input.file << "\n";
      return 1;
    }
    auto mime = mime_for(input.url_path);
    if (!mime) {
      std::cerr << "no MIME type known for " << input.url_path << "\n";
      return 1;
    }
    if (page && *mime == "text/html") {
      if (const std::string found = inline_construct(*data); !found.empty()) {
        std::cerr << input.file << ": " << found << " breaks the page's content security policy\n";
        return 1;
      }
    }
    if (!page && input.url_path == "/index.html") {
      std::string error;
      auto script = sole_inline_script(*data, error);
      if (!script) {
        std::cerr << input.file << ": " << error << "\n";
        return 1;
      }
      inline_hash = sha256_base64(*script);
    }
    auto packed = page ? std::optional<std::string>(*data) : compress(*data, mode_for(*mime));
    if (!packed) {
      std::cerr << "brotli failed for " << input.file << "\n";
      return 1;
    }
    body << "// " << input.url_path << ": " << data->size() << " bytes, " << packed->size()
         << (page ? " embedded" : " compressed") << "\nconstexpr char kAsset" << index << "[] =\n";
    write_literal(body, *packed);
    body << ";\n\n";
    table << "      {" << cpp_string(input.url_path) << ", " << cpp_string(*mime)
          << ", reinterpret_cast<const unsigned char*>(kAsset" << index << "), sizeof(kAsset" << index
          << ") - 1},\n";
    ++index;
  }
  if (!page && !inline_hash) {
    std::cerr << "no /index.html among the assets\n";
    return 1;
  }

  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "// Generated by pictova_embed_assets. Do not edit.\n"
        << "#include \"" << header << "\"\n\n"
        << "namespace " << ns << " {\nnamespace {\n\n"
        << body.str() << "}  // namespace\n\n"
        << "std::vector<EmbeddedAsset> embedded_assets() {\n  return {\n"
        << table.str() << "  };\n}\n\n";
    if (!page)
      out << "std::string_view index_inline_script_sha256_b64() { return " << cpp_string(*inline_hash) << "; }\n\n";
    out << "}  // namespace " << ns << "\n";
    if (!out.flush()) {
      std::cerr << "cannot write " << temp << "\n";
      return 1;
    }
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::cerr << "cannot move " << temp << " to " << output << "\n";
    return 1;
  }
  return 0;
}
