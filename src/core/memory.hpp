// Large buffers that are written once from start to end (a command's body, a long JSON
// text, decoded bytes). Each 4 KiB page costs a page fault on first touch, and on some
// machines thirty megabytes of faults take longer than the work done with the bytes;
// with huge pages there are 512 times fewer.
#pragma once

#include <cstddef>
#include <string>

namespace pictova::core {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with huge pages
// when they are first touched. Only a hint: smaller ranges and refusals change nothing.
void advise_huge_pages(void* data, std::size_t size);

// Reserves at least `capacity` bytes in `text` (keeping its content) with huge pages advised.
void reserve_huge(std::string& text, std::size_t capacity);

}  // namespace pictova::core
