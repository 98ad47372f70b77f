/*
 * Checks that assign_paper_numbers ties a 16-bit number to a paper's name, so an id stored earlier
 * still means the same paper. The cases go from a fixed set of known papers, through names
 * numbered from 1024 to 32767, to two names that compete for one number. Each case passes plain
 * name lists and looks at the returned map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "printing/paper_numbers.hpp"

namespace pictova::printing {
namespace {

TEST(PaperNumbers, WellKnownPapersKeepTheirNumbers) {
  const auto numbers = assign_paper_numbers({"na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a3_297x420mm",
                                             "iso_a4_210x297mm", "iso_a5_148x210mm", "iso_a6_105x148mm"});
  // Comparing whole maps also fails on an extra or a missing entry, not just on a wrong number.
  EXPECT_EQ(numbers, (std::map<std::string, std::uint16_t>{{"na_letter_8.5x11in", 1},
                                                           {"na_legal_8.5x14in", 5},
                                                           {"iso_a3_297x420mm", 8},
                                                           {"iso_a4_210x297mm", 9},
                                                           {"iso_a5_148x210mm", 11},
                                                           {"iso_a6_105x148mm", 70}}));
}

TEST(PaperNumbers, OtherPapersGetAStableNumberInTheSixteenBitRange) {
  std::vector<std::string> names = {"na_index-4x6_4x6in_borderless", "iso_a4_210x297mm", "na_5x7_5x7in",
                                    "oe_photo-l_3.5x5in", "custom_100x150mm", "na_index-4x6_4x6in"};
  const auto numbers = assign_paper_numbers(names);
  ASSERT_EQ(numbers.size(), names.size());
  for (const auto& [name, number] : numbers) {
    // A4 keeps its fixed 9, which lies below the floor of 1024 checked next.
    if (name == "iso_a4_210x297mm") continue;
    EXPECT_GE(number, 1024) << name;
    EXPECT_LE(number, 32767) << name;
  }
  // Any order, and repeats, give the same numbers: a driver update that reorders its list
  // keeps every stored paper id on its paper.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    auto shuffled = names;
    // Round 7 repeats names[1], as 7 % 6 is 1; over twenty rounds each of the six names is doubled
    // at least three times.
    shuffled.push_back(names[static_cast<std::size_t>(round) % names.size()]);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    EXPECT_EQ(assign_paper_numbers(shuffled), numbers);
  }
  // A paper's number does not depend on the other papers, barring a clash.
  EXPECT_EQ(assign_paper_numbers({"na_5x7_5x7in"}).at("na_5x7_5x7in"), numbers.at("na_5x7_5x7in"));
}

TEST(PaperNumbers, OnAClashTheLaterNameTakesTheNextFreeNumber) {
  // Find two names whose own numbers are equal.
  std::map<std::uint16_t, std::string> seen;
  std::string first, second;
  // Each name is numbered alone, so no other name can displace it. The range holds 31744 numbers,
  // so 5000 evenly spread names would share many.
  for (int i = 0; i < 5000 && second.empty(); ++i) {
    const std::string name = "paper_" + std::to_string(i);
    const auto number = assign_paper_numbers({name}).at(name);
    auto [it, inserted] = seen.emplace(number, name);
    // emplace keeps the earlier name when the number is taken, so it->second is the rival. minmax
    // returns references, which are copied while both strings still live.
    if (!inserted) std::tie(first, second) = std::minmax(it->second, name);
  }
  ASSERT_FALSE(second.empty());
  const auto alone = assign_paper_numbers({first}).at(first);
  for (const auto& order : {std::vector<std::string>{first, second}, std::vector<std::string>{second, first}}) {
    const auto numbers = assign_paper_numbers(order);
    EXPECT_EQ(numbers.at(first), alone);
    // Text order decides who moves, not list order. With alone at 2000 the second name gets 2001;
    // at 32767 it wraps to 1024.
    EXPECT_EQ(numbers.at(second), alone == 32767 ? 1024 : alone + 1);
  }
}

}  // namespace
}  // namespace pictova::printing
