#pragma once

namespace pv::viewer_app {

// The whole start-up of the application; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace pv::viewer_app
