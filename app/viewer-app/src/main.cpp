#include <malloc.h>

#include <csignal>

#include "pv/viewer_app/run.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitized builds only. WebKitGTK and its libraries arrive with the window shell's module, after
// start-up, so glibc gives their thread-local storage dynamic blocks; the leak checker of GCC 12's
// runtime misreads those blocks under glibc 2.36 and crashes ("Tracer caught signal 11") while
// checking at exit. It checks without following __tls_get_addr instead.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  // A closed standard error or a peer gone from a socket must make the write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Buffers of a quarter MiB and more (file chunks, page scripts, frames) are mapped and unmapped
  // on their own. Left to itself, glibc raises this bound to the largest buffer freed so far, after
  // which each thread's arena keeps the megabytes of a big transfer long after it has ended.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return pv::viewer_app::run(argc, argv);
}
