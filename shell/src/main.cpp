// orvanta: the desktop application.
#include "window.hpp"

#include <malloc.h>

int main(int argc, char** argv) {
  // File chunks pass through buffers of megabytes: kept on the heap, they are reused instead of
  // being mapped and faulted in afresh for every chunk.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  return orvanta::run(argc, argv);
}
