/*
 * Joins an error's context chain into one text, outermost step first and innermost last, separated
 * by ": ".
 */
#include "pv/base/error.h"

namespace pv {

std::string Error::to_string() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace pv
