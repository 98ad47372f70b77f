/*
 * Builds a complete PDF in memory as one string: the picture is encoded as JPEG, five numbered
 * objects are appended, and a cross-reference table with their byte positions closes the file.
 * Everything is appended in file order, because each position is simply the length of the string
 * so far.
 */
#include "printing/pdf_page.hpp"

#include <cstdio>
#include <vector>

namespace pictova::printing {

namespace {

// Dense enough that the compression never shows on a photo print.
constexpr int kPictureJpegQuality = 95;

// Converts millimetres to PDF points, 72 to the inch: 210 mm gives "595.276".
std::string points(double mm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", mm * 72.0 / 25.4);
  return buf;
}

}  // namespace

std::expected<std::string, std::string> make_page_pdf(const core::RgbaImage& picture, const PageSetup& page) {
  if (picture.empty()) return std::unexpected("the page has no pixels");
  auto jpeg = core::encode_jpeg(picture, kPictureJpegQuality);
  if (!jpeg) return std::unexpected("the page could not be encoded: " + jpeg.error());

  const double area_width_mm = double(page.paper_width_mm) - page.margin_left_mm - page.margin_right_mm;
  const double area_height_mm = double(page.paper_height_mm) - page.margin_bottom_mm - page.margin_top_mm;
  // An image is drawn in a unit square, so the matrix scales it to the printable area and moves it
  // by the left and bottom margins, PDF's origin being the bottom left corner.
  const std::string content = "q " + points(area_width_mm) + " 0 0 " + points(area_height_mm) + " " +
                              points(page.margin_left_mm) + " " + points(page.margin_bottom_mm) +
                              " cm /Im0 Do Q\n";

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  // An object's number is its place in the order of calls, and the references such as "5 0 R" are
  // written by hand, so reordering the calls breaks them.
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + points(page.paper_width_mm) + " " +
         points(page.paper_height_mm) + "] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>");
  object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  // The length counts the JPEG bytes alone, not the line break before "endstream".
  object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(picture.width()) + " /Height " +
         std::to_string(picture.height()) +
         " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg->size()) +
         " >>\nstream\n" + *jpeg + "\nendstream");

  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    // Each entry must be exactly 20 bytes, including the space before the line break; readers find
    // entries by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace pictova::printing
