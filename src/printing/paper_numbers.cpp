/*
 * Gives paper names their numbers in two passes over a sorted, duplicate-free set. The first
 * assigns the fixed numbers of known names; the second hashes the remaining names into 1024 to
 * 32767 and moves past numbers already taken. Sorting makes the result independent of the order of
 * the input.
 */
#include "printing/paper_numbers.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace pictova::printing {

namespace {

struct WellKnownPaper {
  std::string_view media_name;
  std::uint16_t number;
};

// Standard paper names with the numbers that the same papers have always had.
constexpr WellKnownPaper kWellKnownPapers[] = {
    {"na_letter_8.5x11in", 1}, {"na_legal_8.5x14in", 5}, {"iso_a3_297x420mm", 8},
    {"iso_a4_210x297mm", 9},   {"iso_a5_148x210mm", 11}, {"iso_a6_105x148mm", 70},
};

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  // Bytes are read as unsigned, so a byte above 127 hashes alike whether plain char is signed or
  // not.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::map<std::string, std::uint16_t> assign_paper_numbers(const std::vector<std::string>& media_names) {
  std::set<std::string> names(media_names.begin(), media_names.end());  // byte order, no repeats
  std::map<std::string, std::uint16_t> numbers;
  std::set<std::uint32_t> taken;
  for (const auto& name : names) {
    for (const auto& known : kWellKnownPapers) {
      if (known.media_name == name) {
        numbers[name] = known.number;
        taken.insert(known.number);
      }
    }
  }
  std::uint32_t hashed = 0;
  for (const auto& name : names) {
    if (numbers.contains(name)) continue;
    // Stopping here also bounds the probe below: at least one number is still free, so its search
    // ends.
    if (hashed == kHashedPaperNumbers) break;  // every number given: the rest get none
    ++hashed;
    // The probe wraps: after offset 31743 (number 32767) comes offset 0 (number 1024).
    std::uint32_t offset = fnv1a(name) % kHashedPaperNumbers;
    while (taken.contains(kFirstHashedPaperNumber + offset)) offset = (offset + 1) % kHashedPaperNumbers;
    taken.insert(kFirstHashedPaperNumber + offset);
    numbers[name] = static_cast<std::uint16_t>(kFirstHashedPaperNumber + offset);
  }
  return numbers;
}

}  // namespace pictova::printing
