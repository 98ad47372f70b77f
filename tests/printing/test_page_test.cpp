#include <gtest/gtest.h>

#include <cstring>

#include "printing/printed_page.hpp"
#include "printing/test_page.hpp"
#include "support/fake_spooler.hpp"

namespace pictova::printing {
namespace {

using namespace printing::test;

constexpr Rgb kBackground{250, 250, 250};
constexpr Rgb kFrame{25, 99, 160};
constexpr Rgb kInk{20, 30, 45};

PrintTestRequest test_request(std::string printer = "Booth") {
  PrintTestRequest r;
  r.printer_name = std::move(printer);
  return r;
}

// Whether the font dot (row r, column c) of the character at `index` on a line is inked.
bool dot(const core::RgbaImage& page, std::uint32_t top, std::uint32_t scale, std::uint32_t index, std::uint32_t r,
         std::uint32_t c) {
  const std::uint32_t x = 60 + index * 6 * scale + c * scale + scale / 2;
  const std::uint32_t y = top + r * scale + scale / 2;
  return pixel(page, x, y) == kInk;
}

std::array<std::uint8_t, 7> glyph_at(const core::RgbaImage& page, std::uint32_t top, std::uint32_t scale,
                                     std::uint32_t index) {
  std::array<std::uint8_t, 7> rows{};
  for (std::uint32_t r = 0; r < 7; ++r)
    for (std::uint32_t c = 0; c < 5; ++c)
      if (dot(page, top, scale, index, r, c)) rows[r] |= static_cast<std::uint8_t>(16u >> c);
  return rows;
}

TEST(TestPage, FrameOnLightBackground) {
  const auto page = draw_test_page(test_request(), 0);
  ASSERT_EQ(page.size(), (core::ImageSize{1200, 800}));
  for (auto [x, y] : {std::pair{20u, 20u}, {1180u, 780u}, {600u, 20u}, {600u, 780u}, {20u, 400u}, {1180u, 400u}})
    EXPECT_EQ(pixel(page, x, y), kFrame) << x << "," << y;
  for (auto [x, y] : {std::pair{19u, 20u}, {21u, 21u}, {1181u, 400u}, {600u, 781u}, {0u, 0u}, {1199u, 799u}})
    EXPECT_EQ(pixel(page, x, y), kBackground) << x << "," << y;
}

TEST(TestPage, EveryFontRowOfTheTitleAndTheLines) {
  const auto page = draw_test_page(test_request("Booth"), 1'700'000'000);
  // "PICTOVA TEST PRINT" at scale 6 from y = 80: 42 pixels high, 36 pixels a character.
  EXPECT_EQ(glyph_at(page, 80, 6, 0), (std::array<std::uint8_t, 7>{30, 17, 17, 30, 16, 16, 16}));  // P
  EXPECT_EQ(glyph_at(page, 80, 6, 2), (std::array<std::uint8_t, 7>{15, 16, 16, 16, 16, 16, 15}));  // C
  EXPECT_EQ(glyph_at(page, 80, 6, 7), (std::array<std::uint8_t, 7>{}));                            // blank
  EXPECT_EQ(pixel(page, 60 + 3, 80 + 41), kInk);   // the last dot row of P
  EXPECT_EQ(pixel(page, 60 + 3, 80 + 42), kBackground);
  // "PRINTER: BOOTH" at scale 3 from y = 220; ":" is the eighth character.
  EXPECT_EQ(glyph_at(page, 220, 3, 7), (std::array<std::uint8_t, 7>{0, 4, 4, 0, 4, 4, 0}));
  EXPECT_EQ(glyph_at(page, 220, 3, 9), (std::array<std::uint8_t, 7>{30, 17, 17, 30, 17, 17, 30}));  // B
  // "TIME: UNIX 1700000000": digits from the eleventh character.
  EXPECT_EQ(glyph_at(page, 490, 3, 11), (std::array<std::uint8_t, 7>{4, 12, 4, 4, 4, 4, 14}));   // 1
  EXPECT_EQ(glyph_at(page, 490, 3, 12), (std::array<std::uint8_t, 7>{31, 1, 2, 4, 8, 8, 8}));    // 7
  EXPECT_EQ(glyph_at(page, 490, 3, 13), (std::array<std::uint8_t, 7>{14, 17, 19, 21, 25, 17, 14}));  // 0
}

TEST(TestPage, LowerCaseIsCapitalisedAndOtherCharactersAreABox) {
  const std::array<std::uint8_t, 7> box{31, 17, 21, 21, 21, 17, 31};
  const auto page = draw_test_page(test_request("a.b_\xC3\xA9-"), 0);
  // "PRINTER: " then a . b _ é -
  EXPECT_EQ(glyph_at(page, 220, 3, 9), (std::array<std::uint8_t, 7>{14, 17, 17, 31, 17, 17, 17}));  // a as A
  EXPECT_EQ(glyph_at(page, 220, 3, 10), box);
  EXPECT_EQ(glyph_at(page, 220, 3, 12), box);
  EXPECT_EQ(glyph_at(page, 220, 3, 13), box);  // é is one character, one box
  EXPECT_EQ(glyph_at(page, 220, 3, 14), (std::array<std::uint8_t, 7>{0, 0, 0, 31, 0, 0, 0}));  // -
}

TEST(TestPage, PaperAndOrientationLabels) {
  auto without_paper = test_request();
  without_paper.orientation = Orientation::Landscape;
  auto named_default = without_paper;
  named_default.paper_size_id = "printer DEFAULT";
  const auto a = draw_test_page(without_paper, 5);
  const auto b = draw_test_page(named_default, 5);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.byte_count()), 0);
  // "ORIENTATION: LANDSCAPE": L is the fourteenth character.
  EXPECT_EQ(glyph_at(a, 400, 3, 13), (std::array<std::uint8_t, 7>{16, 16, 16, 16, 16, 16, 31}));
  // A clock before 1970 prints 0.
  EXPECT_EQ(glyph_at(draw_test_page(test_request(), -5), 490, 3, 11),
            (std::array<std::uint8_t, 7>{14, 17, 19, 21, 25, 17, 14}));
}

TEST(TestPage, ALongLineIsCutAtTheRightEdge) {
  const auto page = draw_test_page(test_request(std::string(100, 'H')), 0);
  // Character 63 starts at x = 1194: its first dot column is drawn, its last would pass the edge.
  EXPECT_EQ(glyph_at(page, 220, 3, 62), (std::array<std::uint8_t, 7>{17, 17, 17, 31, 17, 17, 17}));
  EXPECT_EQ(pixel(page, 1195, 221), kInk);
  EXPECT_EQ(pixel(page, 1199, 221), kBackground);
}

TEST(TestPage, PrintsThroughTheSpoolerUnderItsTitleAfterTheRequestChecks) {
  support::FakeSpooler spooler;
  support::FakeSpooler::Printer p;
  p.name = "Booth";
  spooler.add_printer(p);

  auto bad = test_request();
  bad.copies = 0;
  EXPECT_EQ(print_test_page_to_spooler(spooler, bad, 0).error(), PrintError(failure::kInvalidCopies));
  bad = test_request("  ");
  EXPECT_EQ(print_test_page_to_spooler(spooler, bad, 0).error(), PrintError(failure::kNoPrinterSelected));
  EXPECT_EQ(spooler.call_count(), 0u);

  auto r = test_request();
  r.fit_mode = FitMode::Stretch;
  auto result = print_test_page_to_spooler(spooler, r, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->printer_name, "Booth");
  const auto sent = spooler.submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "Pictova Test Print");
  // Stretched over the whole 4 × 6 in page: the frame's corner lands near the page's corner.
  const auto page = picture_of(sent[0].pdf);
  EXPECT_TRUE(near(pixel(page, 200, 300), kBackground));
}

}  // namespace
}  // namespace pictova::printing
