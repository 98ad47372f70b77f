/*
 * Draws a page of block text in memory and spools it as an image. Text is decoded one UTF-8
 * character at a time, each character picks a glyph 5 dots wide and 7 high, and each set dot
 * becomes a square of pixels written through a bounds check. The request is validated before the
 * picture is drawn, so a refused one costs no canvas.
 */
#include "printing/test_page.hpp"

#include <array>
#include <cstring>

#include "printing/image_page.hpp"

namespace pictova::printing {

namespace {

using Glyph = std::array<std::uint8_t, 7>;

constexpr std::array<std::uint8_t, 4> kBackground = {250, 250, 250, 255};
constexpr std::array<std::uint8_t, 4> kFrame = {25, 99, 160, 255};
constexpr std::array<std::uint8_t, 4> kText = {20, 30, 45, 255};
constexpr std::uint32_t kTextLeft = 60;

constexpr Glyph kReplacementGlyph = {31, 17, 21, 21, 21, 17, 31};

constexpr Glyph kDigits[10] = {
    {14, 17, 19, 21, 25, 17, 14}, {4, 12, 4, 4, 4, 4, 14},   {14, 17, 1, 2, 4, 8, 31},  {30, 1, 1, 14, 1, 1, 30},
    {2, 6, 10, 18, 31, 2, 2},     {31, 16, 16, 30, 1, 1, 30}, {14, 16, 16, 30, 17, 17, 14}, {31, 1, 2, 4, 8, 8, 8},
    {14, 17, 17, 14, 17, 17, 14}, {14, 17, 17, 15, 1, 1, 14},
};

constexpr Glyph kLetters[26] = {
    {14, 17, 17, 31, 17, 17, 17}, {30, 17, 17, 30, 17, 17, 30}, {15, 16, 16, 16, 16, 16, 15},
    {30, 17, 17, 17, 17, 17, 30}, {31, 16, 16, 30, 16, 16, 31}, {31, 16, 16, 30, 16, 16, 16},
    {15, 16, 16, 23, 17, 17, 15}, {17, 17, 17, 31, 17, 17, 17}, {31, 4, 4, 4, 4, 4, 31},
    {7, 2, 2, 2, 2, 18, 12},      {17, 18, 20, 24, 20, 18, 17}, {16, 16, 16, 16, 16, 16, 31},
    {17, 27, 21, 21, 17, 17, 17}, {17, 25, 21, 19, 17, 17, 17}, {14, 17, 17, 17, 17, 17, 14},
    {30, 17, 17, 30, 16, 16, 16}, {14, 17, 17, 17, 21, 18, 13}, {30, 17, 17, 30, 20, 18, 17},
    {15, 16, 16, 14, 1, 1, 30},   {31, 4, 4, 4, 4, 4, 4},       {17, 17, 17, 17, 17, 17, 14},
    {17, 17, 17, 17, 17, 10, 4},  {17, 17, 17, 21, 21, 27, 17}, {17, 17, 10, 4, 10, 17, 17},
    {17, 17, 10, 4, 4, 4, 4},     {31, 1, 2, 4, 8, 16, 31},
};

// Lowercase letters share the capitals' shapes. The reference is to a constant that lives as long
// as the program, so the caller may hold it.
const Glyph& glyph_for(char32_t c) {
  static constexpr Glyph kBlank = {0, 0, 0, 0, 0, 0, 0};
  static constexpr Glyph kDash = {0, 0, 0, 31, 0, 0, 0};
  static constexpr Glyph kColon = {0, 4, 4, 0, 4, 4, 0};
  if (c == U' ') return kBlank;
  if (c == U'-') return kDash;
  if (c == U':') return kColon;
  if (c >= U'0' && c <= U'9') return kDigits[c - U'0'];
  if (c >= U'A' && c <= U'Z') return kLetters[c - U'A'];
  if (c >= U'a' && c <= U'z') return kLetters[c - U'a'];
  return kReplacementGlyph;
}

// The next character of UTF-8 text; a byte that starts no valid sequence counts as one
// character of its own (it is drawn as the replacement glyph either way).
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
  // continuation byte, or 0xF8 and above, gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text also advances by one byte, so nothing past the end
  // is read and the caller's loop still ends.
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload. For 0xC3 0xA9 it is 0x1F, which leaves 3; the loop
  // then makes 3 * 64 + 0x29 = 0xE9.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) {
      // Skips the lead byte alone, so the byte that broke the sequence is read again: 0xC3 before
      // an 'A' gives the replacement glyph, then the A.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += len;
  return c;
}

void paint(core::RgbaImage& canvas, std::uint64_t x, std::uint64_t y, const std::array<std::uint8_t, 4>& colour) {
  // Compared in 64 bits before y is narrowed, so a far-off position is dropped instead of wrapping
  // back onto the canvas.
  if (x >= canvas.width() || y >= canvas.height()) return;
  std::memcpy(canvas.row(static_cast<std::uint32_t>(y)) + x * 4, colour.data(), 4);
}

}  // namespace

void draw_test_page_text(core::RgbaImage& canvas, std::uint32_t top_y, std::string_view text, std::uint32_t scale) {
  std::uint64_t x = kTextLeft;
  for (std::size_t i = 0; i < text.size();) {
    const Glyph& glyph = glyph_for(next_char(text, i));
    if (x < canvas.width()) {
      for (std::uint32_t r = 0; r < 7; ++r)
        for (std::uint32_t c = 0; c < 5; ++c) {
          // Bit 16 is the leftmost of the five dots: a row of 17 (16 + 1) lights the first and the
          // last.
          if (!(glyph[r] & (16u >> c))) continue;
          for (std::uint32_t dy = 0; dy < scale; ++dy)
            for (std::uint32_t dx = 0; dx < scale; ++dx)
              paint(canvas, x + std::uint64_t{c} * scale + dx, std::uint64_t{top_y} + std::uint64_t{r} * scale + dy,
                    kText);
        }
    }
    // Five dots and a blank column: at scale 3 a character takes 18 pixels, so 63 fit whole
    // between x = 60 and an edge at 1200.
    x += std::uint64_t{6} * scale;
  }
}

core::RgbaImage draw_test_page(const PrintTestRequest& request, std::int64_t unix_seconds) {
  core::RgbaImage canvas(kTestPageWidth, kTestPageHeight);
  for (std::uint32_t y = 0; y < canvas.height(); ++y)
    for (std::uint32_t x = 0; x < canvas.width(); ++x) std::memcpy(canvas.row(y) + std::size_t{x} * 4, kBackground.data(), 4);
  // Both ends are included so that the lines meet at the corners, 20 pixels in from the canvas
  // size.
  for (std::uint32_t i = 20; i <= 1180; ++i) {
    paint(canvas, i, 20, kFrame);
    paint(canvas, i, 780, kFrame);
  }
  for (std::uint32_t i = 20; i <= 780; ++i) {
    paint(canvas, 20, i, kFrame);
    paint(canvas, 1180, i, kFrame);
  }
  const std::string paper = request.paper_size_id ? *request.paper_size_id : "Printer default";
  const std::string orientation = request.orientation == Orientation::Portrait ? "Portrait" : "Landscape";
  draw_test_page_text(canvas, 80, "PICTOVA TEST PRINT", 6);
  draw_test_page_text(canvas, 220, "PRINTER: " + request.printer_name, 3);
  draw_test_page_text(canvas, 310, "PAPER: " + paper, 3);
  draw_test_page_text(canvas, 400, "ORIENTATION: " + orientation, 3);
  draw_test_page_text(canvas, 490, "TIME: UNIX " + std::to_string(unix_seconds < 0 ? 0 : unix_seconds), 3);
  return canvas;
}

std::expected<PrintResult, PrintError> print_test_page_to_spooler(Spooler& spooler, const PrintTestRequest& request,
                                                                  std::int64_t unix_seconds) {
  const PrintPhotoRequest photo{request.printer_name, "",          request.paper_size_id, request.paper_width_mm,
                                request.paper_height_mm, request.orientation, request.copies, request.fit_mode,
                                request.auto_rotate};
  if (auto valid = validate_print_request(photo); !valid) return std::unexpected(std::move(valid.error()));
  return spool_image_page(spooler, photo, draw_test_page(request, unix_seconds), kTestPageTitle);
}

}  // namespace pictova::printing
