// Stable paper numbers for the papers a printer lists by name. A stored paper id keeps
// its paper across a driver update: the number depends on the paper's name alone, never
// on where the printer lists it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pictova::printing {

// The first number given to papers without a well-known number, and how many there are
// (so every number fits the signed 16 bits of a paper id).
inline constexpr std::uint32_t kFirstHashedPaperNumber = 1024;
inline constexpr std::uint32_t kHashedPaperNumbers = 31744;

// The number of each distinct name: the well-known numbers for Letter, Legal, A3, A4, A5
// and A6; for others 1024 + (FNV-1a of the name mod 31744), a clash going to the next
// free number in the byte order of the names. Names past the last free number get none.
std::map<std::string, std::uint16_t> assign_paper_numbers(const std::vector<std::string>& media_names);

}  // namespace pictova::printing
