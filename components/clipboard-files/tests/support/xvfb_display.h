#pragma once
// For tests that need a display: a private Xvfb server, and the desktop's command-line programs
// (xclip) run against it with a bound on their time.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/base/error.h"

namespace pv::test {

class XvfbDisplay {
 public:
  // Starts Xvfb on a free display number (it picks one and tells us through -displayfd) and waits
  // until it accepts clients. Sets DISPLAY in this process, so GTK and child processes use it.
  static Result<std::unique_ptr<XvfbDisplay>> start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Stops the server (programs still connected to it, like a background xclip, end with it).
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }  // ":N"

 private:
  XvfbDisplay() = default;
  pid_t pid_ = -1;
  std::string name_;
};

struct CommandOutput {
  int exit_code = -1;  // -1: killed at the deadline or did not start
  std::string out;     // standard output (when captured)
};

// Runs argv[0] (found on PATH) with `input` on its standard input. Standard output is captured
// only with `capture`; otherwise it goes to /dev/null, so a program that leaves a background child
// (xclip -i) does not keep us waiting. The program is killed once `timeout` has passed.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input = {}, bool capture = false,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The clipboard's offered formats as xclip lists them; empty when nothing is owned.
std::vector<std::string> xclip_targets();

}  // namespace pv::test
