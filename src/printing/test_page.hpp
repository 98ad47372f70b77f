// The test page: a fixed picture naming the printer, the paper, the orientation and the
// time, printed like a photo so the operator can check a printer and its paper settings.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/image.hpp"
#include "printing/print_types.hpp"
#include "printing/spooler.hpp"

namespace pictova::printing {

inline constexpr std::string_view kTestPageTitle = "Pictova Test Print";
inline constexpr std::uint32_t kTestPageWidth = 1200;
inline constexpr std::uint32_t kTestPageHeight = 800;

// One line of block letters from x = 60, `scale` pixels a font dot; what passes the
// canvas's edge is cut off.
void draw_test_page_text(core::RgbaImage& canvas, std::uint32_t top_y, std::string_view text, std::uint32_t scale);

// The whole picture for this request at `unix_seconds` (0 when the clock is before 1970).
core::RgbaImage draw_test_page(const PrintTestRequest& request, std::int64_t unix_seconds);

std::expected<PrintResult, PrintError> print_test_page_to_spooler(Spooler& spooler, const PrintTestRequest& request,
                                                                  std::int64_t unix_seconds);

}  // namespace pictova::printing
