#include <malloc.h>

#include "app/run.hpp"

int main(int argc, char** argv) {
  // Before any thread starts. The pools start and retire threads all night; with an arena per
  // thread, what one frees stays spread over many heaps that are never given back. Two arenas
  // bound that, and blocks of image size get mappings of their own, returned when freed,
  // instead of glibc raising the threshold after the first such free and keeping them on the heaps.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return pictova::app::run(argc, argv);
}
