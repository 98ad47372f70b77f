#include "core/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace pictova::core {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve_huge(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  // Advised before anything is copied in: a page touched first stays a small one.
  std::string bigger;
  bigger.reserve(capacity);
  advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.append(text);
  text.swap(bigger);
}

}  // namespace pictova::core
