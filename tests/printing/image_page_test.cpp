/*
 * Checks how a print request becomes a page, from the arithmetic up to the PDF a spooler receives.
 * The plain tests feed numbers to the placement, canvas size and decode size functions and compare
 * exact results. The fixture tests write small pictures to a temporary folder, send them through
 * print_photo_to_spooler to a fake spooler, and look at the error, the recorded submission or the
 * picture read back out of its PDF. Submissions pile up in a spooler for the length of one test,
 * so checks there look at the newest entry or compare counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fstream>

#include "printing/image_page.hpp"
#include "printing/printed_page.hpp"
#include "support/fake_spooler.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::printing {
namespace {

using namespace printing::test;
using support::FakeSpooler;

// Expected values are exact integers, so a change in the rounding or centring of
// compute_print_placement shows here first. A failure names its row through the what text.
TEST(PrintPlacement, PlacesByFitModeWithRoundingAndRotation) {
  struct Case {
    const char* what;
    std::int64_t w, h, W, H;
    FitMode fit;
    bool auto_rotate;
    // The nine values are the source rectangle (x, y, width, height), the target rectangle in the
    // same order, and whether the image is turned. For a turned image the source is given in the
    // turned frame, so 3000 x 2000 appears as 2000 x 3000.
    PrintPlacement placement;
  };
  // Sizes round to nearest with halves up, while centring offsets drop the half. In the first row
  // 2000 / 3 gives 667, and (1000 - 667) / 2 = 166.5 gives 166. For 4 x 1 in 10 x 5 the height 2.5
  // becomes 3 at offset 1. Cover of 3 x 2 by 5 x 1 scales by 2, so the crop is 1.5 wide, becomes
  // 2, and starts at (5 - 2) / 2 = 1. A side that would round to 0 is held at 1.
  const Case cases[] = {
      {"contain", 3000, 2000, 1000, 1000, FitMode::Contain, false, {0, 0, 3000, 2000, 0, 166, 1000, 667, false}},
      {"cover", 3000, 2000, 1000, 1000, FitMode::Cover, false, {500, 0, 2000, 2000, 0, 0, 1000, 1000, false}},
      {"stretch", 3000, 2000, 1000, 1000, FitMode::Stretch, false, {0, 0, 3000, 2000, 0, 0, 1000, 1000, false}},
      {"cover of a tall image", 2000, 3000, 1000, 1000, FitMode::Cover, false,
       {0, 500, 2000, 2000, 0, 0, 1000, 1000, false}},
      {"turned onto a tall area", 3000, 2000, 1000, 1500, FitMode::Contain, true,
       {0, 0, 2000, 3000, 0, 0, 1000, 1500, true}},
      {"square area never turns", 3000, 2000, 1000, 1000, FitMode::Contain, true,
       {0, 0, 3000, 2000, 0, 166, 1000, 667, false}},
      {"square image never turns", 2000, 2000, 1000, 1500, FitMode::Contain, true,
       {0, 0, 2000, 2000, 0, 250, 1000, 1000, false}},
      {"same shape never turns", 3000, 2000, 1500, 1000, FitMode::Stretch, true,
       {0, 0, 3000, 2000, 0, 0, 1500, 1000, false}},
      {"a half rounds away from zero", 4, 1, 10, 5, FitMode::Contain, false, {0, 0, 4, 1, 0, 1, 10, 3, false}},
      {"cover half rounds up", 5, 1, 3, 2, FitMode::Cover, false, {1, 0, 2, 1, 0, 0, 3, 2, false}},
      {"a side never shrinks to nothing", 1, 1000, 1000, 1, FitMode::Contain, false,
       {0, 0, 1, 1000, 499, 0, 1, 1, false}},
  };
  for (const auto& c : cases) {
    auto p = compute_print_placement(c.w, c.h, c.W, c.H, c.fit, c.auto_rotate);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(*p, c.placement) << c.what;
  }
  // Each of the four sizes is zero in turn, then one is negative. All must give the error instead
  // of a division by zero or an empty rectangle.
  for (auto [w, h, W, H] : {std::array<std::int64_t, 4>{0, 10, 10, 10}, {10, 0, 10, 10}, {10, 10, 0, 10},
                            {10, 10, 10, 0}, {-5, 10, 10, 10}}) {
    auto p = compute_print_placement(w, h, W, H, FitMode::Contain, true);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Image and printable dimensions must be positive.");
  }
}

// Canvas size is the paper minus its margins, in pixels at the chosen resolution. Landscape swaps
// the two sides of the same page.
TEST(PrintCanvas, ComposesAtThePrintersResolutionUpToThreeHundredDpiAndThePixelBudget) {
  // 101.6 x 152.4 mm is 4 x 6 in, hence 400 x 600 pixels at 100 dpi. The four zeros are margins,
  // and the empty optional before the name is the copy limit.
  PageSetup page{101.6f, 152.4f, 0, 0, 0, 0, 100, std::nullopt, "4x6"};
  EXPECT_EQ(canvas_size_for(page, Orientation::Portrait), (CanvasSize{400, 600, 100}));
  EXPECT_EQ(canvas_size_for(page, Orientation::Landscape), (CanvasSize{600, 400, 100}));
  // Without the ceiling this page would be 4800 x 7200 pixels. The result also reports 300, the
  // resolution really used, and not the printer's 1200.
  page.dpi = 1200;
  EXPECT_EQ(canvas_size_for(page, Orientation::Portrait), (CanvasSize{1200, 1800, 300}));
  page = {210.0f, 297.0f, 6.35f, 12.7f, 6.35f, 12.7f, 0, std::nullopt, "a4"};  // no resolution stated
  EXPECT_EQ(canvas_size_for(page, Orientation::Portrait).width, 2330u);  // (210 - 12.7) mm at 300 dpi
  // At 300 dpi this paper would need about 23622 x 35433 pixels, so the pixel budget has to shrink
  // the canvas. The two bounds together require a result within the budget but above nine tenths
  // of it, so shrinking too far fails as well.
  page = {2000.0f, 3000.0f, 0, 0, 0, 0, 300, std::nullopt, "banner"};
  const auto big = canvas_size_for(page, Orientation::Portrait);
  // One factor is widened to 64 bits before multiplying, because a product of two 32-bit sides
  // could wrap and pass the check by accident.
  EXPECT_LE(std::uint64_t{big.width} * big.height, core::kDefaultMaxPixels);
  EXPECT_GT(std::uint64_t{big.width} * big.height, core::kDefaultMaxPixels * 9 / 10);
  // The side margins take 12 mm of a 10 mm paper. The width must stop at 0, since a negative value
  // turned into an unsigned one would become a huge canvas.
  page = {10.0f, 10.0f, 6.0f, 0, 6.0f, 0, 300, std::nullopt, "margins wider than the paper"};
  EXPECT_EQ(canvas_size_for(page, Orientation::Portrait).width, 0u);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and a
// spooler that knows only the printer "Booth" and has no submissions.
class ImagePage : public ::testing::Test {
 protected:
  ImagePage() {
    FakeSpooler::Printer p;
    p.name = "Booth";
    // The key 70 is what a request names as "driver:70". The 999 is this page's copy limit.
    p.driver_pages[70] = {105.0f, 148.0f, 0, 0, 0, 0, 100, 999, "iso_a6_105x148mm"};
    spooler.add_printer(p);
  }

  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed out. Binary mode keeps the image bytes unchanged on platforms that
  // translate line ends.
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = temp.root() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // The name is fixed, so a second call in one test replaces the first picture. The quadrants are
  // red and green above, blue and yellow below, which lets a probe tell both position and turning.
  std::string photo(std::uint32_t w = 300, std::uint32_t h = 200) {
    return file("photo.png", support::png_of(quadrant_image(w, h)));
  }

  // Only the printer and the path are set. Tests override the fields they are about, and the rest
  // keep the defaults of PrintPhotoRequest.
  PrintPhotoRequest request(std::string path) {
    PrintPhotoRequest r;
    r.printer_name = "Booth";
    r.image_path = std::move(path);
    return r;
  }

  support::TempDataDir temp;
  FakeSpooler spooler;
};

// Rows with a single fault show which error it gives. The row with a missing file and 0 copies has
// two faults, and its expected error proves that the file is looked at first.
TEST_F(ImagePage, ChecksTheFileBeforeTheRequestAndSendsNothingOnFailure) {
  const std::string good = photo();
  const std::string broken = file("broken.jpg", "not a jpeg at all");
  // The name passes the extension check, so this file gets as far as decoding and must fail there
  // although its bytes are a valid PNG.
  const std::string png_named_jpg = file("named.jpg", support::png_of(quadrant_image(4, 4)));
  struct Case {
    const char* what;
    std::string path;
    std::uint32_t copies;
    std::string printer;
    std::optional<float> width;
    PrintFailure failure;
  };
  const Case cases[] = {
      {"blank path", "  \t", 1, "Booth", std::nullopt, failure::kNoImageSelected},
      {"gif", temp.root().string() + "/a.gif", 1, "Booth", std::nullopt, failure::kImageExtension},
      {"no extension", temp.root().string() + "/photo", 1, "Booth", std::nullopt, failure::kImageExtension},
      {"missing file with 0 copies", temp.root().string() + "/gone.png", 0, "Booth", std::nullopt,
       failure::kImageMissing},
      {"a folder", temp.root().string() + "/dir.png", 1, "Booth", std::nullopt, failure::kImageMissing},
      {"0 copies", good, 0, "Booth", std::nullopt, failure::kInvalidCopies},
      {"32768 copies", good, 32768, "Booth", std::nullopt, failure::kInvalidCopies},
      {"blank printer", good, 1, " ", std::nullopt, failure::kNoPrinterSelected},
      {"zero width", good, 1, "Booth", 0.0f, failure::kInvalidPaperSize},
      {"not a jpeg", broken, 1, "Booth", std::nullopt, failure::kImageUndecodable},
      {"a png named .jpg", png_named_jpg, 1, "Booth", std::nullopt, failure::kImageUndecodable},
  };
  // A folder whose name ends in .png gets past the extension check, so the refusal has to come
  // from seeing that it is not a file.
  std::filesystem::create_directories(temp.root() / "dir.png");
  for (const auto& c : cases) {
    auto r = request(c.path);
    r.copies = c.copies;
    r.printer_name = c.printer;
    r.paper_width_mm = c.width;
    auto result = print_photo_to_spooler(spooler, r);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), PrintError(c.failure)) << c.what;
  }
  // No calls at all is stricter than no jobs: even the undecodable pictures are refused before the
  // printer is asked anything.
  EXPECT_EQ(spooler.call_count(), 0u);
  const auto lines = spooler.capture().err_lines();
  // Only the two undecodable rows write to the console, in table order, so the first line belongs
  // to broken.jpg. Calling rfind with position 0 tests for a prefix, which leaves the decoder's
  // own wording free.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[Printing] unable to decode " + broken + ": ", 0), 0u) << lines[0];
}

// 32767 is the last accepted count, as 32768 is refused in the test above. The printer has no copy
// limit of its own, so only the request's range applies.
TEST_F(ImagePage, PrintsUpToTheLargestCopyCountAndAnswersTheJob) {
  auto r = request(photo());
  r.copies = 32767;
  spooler.add_printer([] {
    FakeSpooler::Printer p;
    p.name = "Unlimited";
    p.default_page.max_copies = std::nullopt;
    return p;
  }());
  r.printer_name = "Unlimited";
  auto result = print_photo_to_spooler(spooler, r);
  ASSERT_TRUE(result) << result.error().message;
  // The job id is 1 because this is the first job of a new fake spooler.
  EXPECT_EQ(*result, (PrintResult{true, 1, "Unlimited", "Print job queued in the Windows spooler."}));
  const auto sent = spooler.submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].copies, 32767u);
  EXPECT_EQ(sent[0].title, "Pictova Photo");
  EXPECT_EQ(sent[0].pdf.rfind("%PDF-1.4", 0), 0u);
}

// 1000 is a valid count for a request, so the refusal comes when the job is started and carries
// that error instead of the one for invalid copies.
TEST_F(ImagePage, MoreCopiesThanThePrinterTakesAreRefusedNotClamped) {
  auto r = request(photo());
  r.copies = 1000;  // the fake printer takes at most 999
  auto result = print_photo_to_spooler(spooler, r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError(failure::kStartJobFailed));
  EXPECT_TRUE(spooler.submissions().empty());
}

// An empty failure means the print must go through: paused, out of paper and busy printers still
// take jobs. Where bits are combined, offline decides over paused.
TEST_F(ImagePage, PrinterStateDecidesBeforeAnyPage) {
  using namespace printer_bit;
  struct Case {
    std::uint32_t status;
    std::optional<PrintFailure> failure;
  };
  const Case cases[] = {
      {kPaused | kPaperOut, std::nullopt}, {kPrinting, std::nullopt},         {kOffline, failure::kPrinterOffline},
      {kServerOffline | kPaused, failure::kPrinterOffline}, {kNotAvailable, failure::kPrinterError},
      {kDoorOpen, failure::kPrinterError},
  };
  const std::string path = photo();
  int n = 0;
  for (const auto& c : cases) {
    FakeSpooler::Printer p;
    // A new name per row keeps the rows independent, since the spooler holds on to the printers
    // added before.
    p.name = "State" + std::to_string(n++);
    p.status = c.status;
    spooler.add_printer(p);
    auto r = request(path);
    r.printer_name = p.name;
    // Accepted rows add to the same list, so a refused row is checked by an unchanged count and
    // not by an empty list.
    const auto sent_before = spooler.submissions().size();
    auto result = print_photo_to_spooler(spooler, r);
    if (c.failure) {
      ASSERT_FALSE(result) << std::hex << c.status;
      EXPECT_EQ(result.error(), PrintError(*c.failure));
      EXPECT_EQ(spooler.submissions().size(), sent_before);
    } else {
      EXPECT_TRUE(result) << std::hex << c.status;
    }
  }
  EXPECT_EQ(print_photo_to_spooler(spooler, request(path)).value().printer_name, "Booth");
  auto unknown = request(path);
  unknown.printer_name = "Nope";
  EXPECT_EQ(print_photo_to_spooler(spooler, unknown).error(), PrintError(failure::kPrinterUnavailable));
}

// Without an id the printer's default wins even when a width and height are given, and a fallback
// id likewise ignores them. Driver ids are signed 16-bit numbers: 40000 is out of range and falls
// back to the given size, while 32768 without a size has nothing to fall back to and is invalid.
TEST_F(ImagePage, ChoosesThePaperTheRequestNames) {
  struct Case {
    std::optional<std::string> id;
    std::optional<float> width, height;
    std::expected<PaperChoice, PrintError> choice;
  };
  using K = PaperChoice::Kind;
  const auto invalid = std::unexpected(PrintError(failure::kPaperIdInvalid));
  const Case cases[] = {
      {std::nullopt, 50.0f, 70.0f, PaperChoice{K::PrinterDefault, 0, 0, 0}},
      {"driver:70", 50.0f, 70.0f, PaperChoice{K::Driver, 70, 0, 0}},
      {"driver:-5", std::nullopt, std::nullopt, PaperChoice{K::Driver, -5, 0, 0}},
      {"fallback:4x6", std::nullopt, std::nullopt, PaperChoice{K::Custom, 0, 101.6f, 152.4f}},
      {"fallback:a4", 50.0f, 70.0f, PaperChoice{K::Custom, 0, 210.0f, 297.0f}},
      {"custom", 50.0f, 70.0f, PaperChoice{K::Custom, 0, 50.0f, 70.0f}},
      {"driver:40000", 50.0f, 70.0f, PaperChoice{K::Custom, 0, 50.0f, 70.0f}},
      {"driver:", std::nullopt, std::nullopt, invalid},
      {"driver:+", std::nullopt, std::nullopt, invalid},
      {"driver:7a", std::nullopt, std::nullopt, invalid},
      {"driver:32768", std::nullopt, std::nullopt, invalid},
      {"custom", 50.0f, std::nullopt, invalid},
  };
  for (const auto& c : cases) {
    // No file is written under this name, as choose_paper gets only the request and these rows
    // concern the paper fields.
    auto r = request("x.png");
    r.paper_size_id = c.id;
    r.paper_width_mm = c.width;
    r.paper_height_mm = c.height;
    EXPECT_EQ(choose_paper(r), c.choice) << c.id.value_or("(none)");
  }
  // A driver paper the printer does not list is refused by the printer, before any page.
  auto r = request(photo());
  r.paper_size_id = "driver:71";
  EXPECT_EQ(print_photo_to_spooler(spooler, r).error(), PrintError(failure::kPaperUnsupported));
  r.paper_size_id = "driver:70";
  ASSERT_TRUE(print_photo_to_spooler(spooler, r));
  // The media name is that of driver page 70, which shows that the job used the listed page and
  // not the default one.
  EXPECT_EQ(spooler.submissions().back().page.media_name, "iso_a6_105x148mm");
}

// The fake printer's default page is 4 × 6 in at 100 dpi without margins: 400 × 600 pixels.
TEST_F(ImagePage, ThePageHoldsThePictureWhereThePlacementPutIt) {
  // Traced for the first row: 300 x 200 on 400 x 600 scales by 4/3 to 400 x 267 and starts at y =
  // 166. The band ends at 433 and its colours change near y = 300, so probes at 250 and 350 hit
  // the two halves and those at 100 and 500 hit bare paper.
  struct Case {
    const char* what;
    Orientation orientation;
    FitMode fit;
    bool auto_rotate;
    // Expected colours of the page (portrait, 400 × 600) at these points.
    std::vector<std::pair<std::array<std::uint32_t, 2>, Rgb>> probes;
  };
  // The photo is 300 × 200 (landscape).
  const Case cases[] = {
      {"portrait contain: a band across the middle", Orientation::Portrait, FitMode::Contain, false,
       {{{100, 100}, kWhite}, {{100, 250}, kRed}, {{300, 250}, kGreen}, {{100, 350}, kBlue}, {{300, 350}, kYellow},
        {{100, 500}, kWhite}}},
      {"portrait contain turned: fills the page", Orientation::Portrait, FitMode::Contain, true,
       // Turned clockwise: the photo's top-left quadrant ends up top-right.
       {{{300, 150}, kRed}, {{300, 450}, kGreen}, {{100, 150}, kBlue}, {{100, 450}, kYellow}}},
      {"portrait cover: the middle of the photo fills the page", Orientation::Portrait, FitMode::Cover, false,
       {{{100, 150}, kRed}, {{300, 150}, kGreen}, {{100, 450}, kBlue}, {{300, 450}, kYellow}}},
      {"landscape stretch, turned counter-clockwise onto the paper", Orientation::Landscape, FitMode::Stretch,
       false,
       // The landscape page's top edge lies along the paper's left edge.
       {{{100, 450}, kRed}, {{100, 150}, kGreen}, {{300, 450}, kBlue}, {{300, 150}, kYellow}}},
  };
  const std::string path = photo(300, 200);
  for (const auto& c : cases) {
    auto r = request(path);
    r.orientation = c.orientation;
    r.fit_mode = c.fit;
    r.auto_rotate = c.auto_rotate;
    ASSERT_TRUE(print_photo_to_spooler(spooler, r)) << c.what;
    const auto page = picture_of(spooler.submissions().back().pdf);
    // The size is asserted before pixels are read, so the probes stay inside the picture. It is
    // 400 x 600 for the landscape row too, because the turning is already done in the PDF's
    // picture.
    ASSERT_EQ(page.size(), (core::ImageSize{400, 600})) << c.what;
    for (const auto& [at, colour] : c.probes)
      EXPECT_TRUE(near(pixel(page, at[0], at[1]), colour)) << c.what << " at " << at[0] << "," << at[1];
  }
}

// Both halves store black and differ only in alpha, so code that ignored alpha would print the
// right half black.
TEST_F(ImagePage, TransparentPixelsPrintAsPaperWhite) {
  core::RgbaImage image(40, 60);
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      std::uint8_t* p = image.row(y) + x * 4;
      p[0] = 0, p[1] = 0, p[2] = 0;     // stored black
      p[3] = x < 20 ? 255 : 0;          // the right half transparent
    }
  auto r = request(file("clear.png", support::png_of(image)));
  r.fit_mode = FitMode::Stretch;
  ASSERT_TRUE(print_photo_to_spooler(spooler, r));
  const auto page = picture_of(spooler.submissions().back().pdf);
  // The 40 x 60 image has the page's shape and grows tenfold, which puts the edge between the
  // halves at x = 200. Both probes lie 100 pixels away from it, clear of any blending.
  EXPECT_TRUE(near(pixel(page, 100, 300), kBlack));
  EXPECT_TRUE(near(pixel(page, 300, 300), kWhite));
}

// The size is given in the file's own frame, before turning. For contain turned, 3000 x 4000
// scales by the smaller of 0.4 and 0.45 to 1200 x 1600, so the file is decoded at 1600 x 1200. An
// empty result means no smaller decode, as when one side has to grow.
TEST(PrintDecodeSize, ShrinksToCoverThePlaceInTheTurnedFrame) {
  struct Case {
    const char* what;
    std::uint32_t w, h, W, H;
    FitMode fit;
    bool auto_rotate;
    std::optional<core::ImageSize> size;
  };
  const Case cases[] = {
      // Turned: the 3000-pixel side runs along the area's 1800 and is held to 1600 (contain).
      {"contain turned", 4000, 3000, 1200, 1800, FitMode::Contain, true, core::ImageSize{1600, 1200}},
      {"contain", 4000, 3000, 1200, 1800, FitMode::Contain, false, core::ImageSize{1200, 900}},
      {"cover keeps the cropped part whole", 4000, 3000, 1200, 1800, FitMode::Cover, false,
       core::ImageSize{2400, 1800}},
      {"cover turned", 4000, 3000, 1200, 1800, FitMode::Cover, true, core::ImageSize{1800, 1350}},
      {"stretch takes the larger factor", 4000, 3000, 1200, 1800, FitMode::Stretch, false,
       core::ImageSize{2400, 1800}},
      {"stretched past its size", 4000, 300, 1200, 1800, FitMode::Stretch, false, std::nullopt},
      {"smaller than the area", 800, 600, 1200, 1800, FitMode::Contain, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The placement comes from the real function and not from the table, so this also checks that
    // the two agree about the turned frame.
    auto placement = compute_print_placement(c.w, c.h, c.W, c.H, c.fit, c.auto_rotate);
    ASSERT_TRUE(placement) << c.what;
    EXPECT_EQ(print_decode_size({c.w, c.h}, *placement), c.size) << c.what;
  }
}

// A smooth photo with edges, never near white, so that the picture's extent on the page shows.
core::RgbaImage test_photo(std::uint32_t width, std::uint32_t height) {
  core::RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.row(y) + std::size_t{x} * 4;
      // The multiplication comes before the division, so the ramp runs from 20 to 219 instead of
      // collapsing to 20. With blue at 30 or 200, every channel stays below the 240 that
      // picture_extent takes as white.
      p[0] = static_cast<std::uint8_t>(20 + 200 * x / width);
      p[1] = static_cast<std::uint8_t>(20 + 200 * y / height);
      p[2] = ((x / 97) + (y / 89)) % 2 ? 200 : 30;
      p[3] = 255;
    }
  return image;
}

// The rows and columns that hold anything darker than paper white.
std::array<std::uint32_t, 4> picture_extent(const core::RgbaImage& page) {
  // The box starts inside out, so the first dark pixel sets all four sides. Right and bottom are
  // exclusive, and a blank page leaves the starting values in place.
  std::array<std::uint32_t, 4> box{page.width(), page.height(), 0, 0};
  for (std::uint32_t y = 0; y < page.height(); ++y)
    for (std::uint32_t x = 0; x < page.width(); ++x) {
      const Rgb c = pixel(page, x, y);
      if (c[0] > 240 && c[1] > 240 && c[2] > 240) continue;
      box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
    }
  return box;
}

// Each row prints the photo twice, once from a full decode and once by the normal path, and
// compares the two pages. On 600 x 900 the largest scale among the rows is 0.75, for stretch, so
// each row leaves room for a smaller decode.
TEST_F(ImagePage, AJpegDecodedSmallerPrintsTheSamePage) {
  FakeSpooler::Printer fine;
  fine.name = "Fine";
  fine.default_page.dpi = 150;  // 4 x 6 in: a 600 x 900 page
  spooler.add_printer(fine);
  const std::string path = file("photo.jpg", support::jpeg_of(test_photo(1600, 1200)));
  struct Case {
    const char* what;
    Orientation orientation;
    FitMode fit;
    bool auto_rotate;
  };
  const Case cases[] = {
      {"contain", Orientation::Portrait, FitMode::Contain, false},
      {"contain turned", Orientation::Portrait, FitMode::Contain, true},
      {"cover turned", Orientation::Portrait, FitMode::Cover, true},
      {"landscape cover", Orientation::Landscape, FitMode::Cover, false},
      {"stretch", Orientation::Portrait, FitMode::Stretch, false},
  };
  for (const auto& c : cases) {
    auto r = request(path);
    r.printer_name = "Fine";
    r.orientation = c.orientation;
    r.fit_mode = c.fit;
    r.auto_rotate = c.auto_rotate;
    // Today's way: every pixel decoded, then the page.
    auto full = decode_print_image(path, nullptr);
    ASSERT_TRUE(full) << full.error();
    ASSERT_TRUE(spool_image_page(spooler, r, std::move(*full), kPhotoDocumentTitle)) << c.what;
    ASSERT_TRUE(print_photo_to_spooler(spooler, r)) << c.what;
    const auto sent = spooler.submissions();
    // The full decode was submitted first and the normal print second, so they are the last two
    // entries.
    const core::RgbaImage before = picture_of(sent[sent.size() - 2].pdf);
    const core::RgbaImage after = picture_of(sent.back().pdf);
    ASSERT_EQ(before.size(), after.size()) << c.what;
    // The extent must match exactly, because a picture moved or resized by one pixel could hide
    // inside the averaged difference below.
    EXPECT_EQ(picture_extent(after), picture_extent(before)) << c.what;
    double diff = 0;
    for (std::size_t i = 0; i < before.byte_count(); ++i) diff += std::abs(int(before.data()[i]) - after.data()[i]);
    // This is the mean difference per byte on a scale of 255, alpha included. It allows for
    // different resampling along the tile edges, not for a general change of colour.
    EXPECT_LT(diff / double(before.byte_count()), 2.0) << c.what;
  }
}

// The damaged photo must give the same error on a ready, an offline and an unknown printer, so the
// image error has to win over the printer's own.
TEST_F(ImagePage, AJpegThatStopsHalfWayIsRefusedWhateverThePrinter) {
  const std::string whole = support::jpeg_of(test_photo(800, 600));
  const std::string path = file("cut.jpg", whole.substr(0, whole.size() / 2));
  const std::string good = file("good.jpg", whole);
  // One printer's name, as three spoolers know it: ready, offline, and not at all.
  auto half_way = [](std::uint32_t status) {
    FakeSpooler::Printer p;
    p.name = "Half way";
    p.status = status;
    return p;
  };
  FakeSpooler ready, offline, none;
  ready.add_printer(half_way(0));
  offline.add_printer(half_way(printer_bit::kOffline));
  auto print = [&](FakeSpooler& to, const std::string& photo) {
    auto r = request(photo);
    r.printer_name = "Half way";
    return print_photo_to_spooler(to, r);
  };
  // First as the first print of its kind, then after a good photo was printed on that printer
  // (a photo then decodes while the printer is asked, and the printer's answer comes first).
  for (const bool after_a_print : {false, true}) {
    // The pass without a print must run first, because the good print on "Half way" is what makes
    // later prints on that name start their decode early.
    if (after_a_print) {
      ASSERT_TRUE(print(ready, good));
    }
    for (FakeSpooler* to : {&ready, &offline, &none})
      EXPECT_EQ(print(*to, path).error(), PrintError(failure::kImageUndecodable)) << after_a_print;
  }
  // The single job is the good photo, so neither pass let half a picture through.
  EXPECT_EQ(ready.submissions().size(), 1u);
  EXPECT_TRUE(offline.submissions().empty());
}

// A print like the last one decodes its photo while the printer is asked, for the page the
// printer had then: the same page gives the same print, and a printer whose page changed
// since gets the print of its new page, as its first print would be.
TEST_F(ImagePage, APrintLikeTheLastOneIsTheSameAndAChangedPageIsDrawnForItself) {
  const std::string path = file("photo.jpg", support::jpeg_of(test_photo(1600, 1200)));
  auto printer = [](const char* name, int dpi) {
    FakeSpooler::Printer p;
    p.name = name;
    p.default_page.dpi = dpi;  // 4 x 6 in
    return p;
  };
  auto request_on = [&](const char* name) {
    auto r = request(path);
    r.printer_name = name;
    return r;
  };
  // EXPECT is used because ASSERT cannot return from a function that yields a value. A failed
  // print gives an empty string, which then also fails the comparison with a real PDF.
  auto print_on = [&](FakeSpooler& to, const char* name) {
    auto printed = print_photo_to_spooler(to, request_on(name));
    EXPECT_TRUE(printed) << name;
    return printed ? to.submissions().back().pdf : std::string();
  };
  // The two spoolers know "Changing" at 150 and at 50 dpi, which plays a printer whose page
  // changed between prints. The reference has the new page under a name not printed on before, so
  // no earlier page can influence it.
  FakeSpooler before, reference;
  // Shared ownership keeps this spooler alive if the detached thread outlasts the test.
  auto after = std::make_shared<FakeSpooler>();
  before.add_printer(printer("Changing", 150));
  after->add_printer(printer("Changing", 50));
  reference.add_printer(printer("Never printed on", 50));

  const std::string first = print_on(before, "Changing");
  // Comparing inside EXPECT_TRUE keeps whole PDFs out of the failure message.
  EXPECT_TRUE(print_on(before, "Changing") == first);
  // Under a cap on decoded pixels that holds one decode at a time, the photo decoded for the
  // old page must make room for the new decode rather than wait for it. The print runs on a
  // thread of its own that owns what it uses, so that a print stuck for good fails the test.
  core::set_decoded_pixel_memory_cap(64 * 1024);
  auto done = std::make_shared<std::promise<std::string>>();
  // Everything is captured by value, including the finished request, because a stuck thread could
  // otherwise reach into a fixture that is already gone.
  std::thread([after, done, r = request_on("Changing")] {
    auto printed = print_photo_to_spooler(*after, r);
    // The promise is fulfilled on a refused print too, so a refusal shows up at once as a wrong
    // result and not as a timeout.
    done->set_value(printed ? after->submissions().back().pdf : std::string());
  }).detach();
  auto changed_future = done->get_future();
  const bool finished = changed_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The cap is lifted before the assertion below, which leaves the test on failure and would
  // otherwise let later tests run under it.
  core::set_decoded_pixel_memory_cap(0);
  ASSERT_TRUE(finished) << "the print waited for memory its own early decode held";
  // Taken only after the wait succeeded, since get would block for as long as the print is stuck.
  const std::string changed = changed_future.get();
  EXPECT_TRUE(changed == print_on(reference, "Never printed on"));
  // 4 x 6 in at 50 dpi is 200 x 300, so the page is the new one and not the remembered 600 x 900.
  EXPECT_EQ(picture_of(changed).size(), (core::ImageSize{200, 300}));
}

}  // namespace
}  // namespace pictova::printing
