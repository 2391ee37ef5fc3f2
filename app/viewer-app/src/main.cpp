#include <csignal>

#include "pv/viewer_app/run.h"

int main(int argc, char** argv) {
  // A closed standard error or a peer gone from a socket must make the write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return pv::viewer_app::run(argc, argv);
}
