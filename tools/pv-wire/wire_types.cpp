#include "wire_types.h"

#include "pv/proto/session_code.h"
#include "pv/proto/user_view.h"

namespace pv::wire {

const std::vector<WireType>& all_types() {
  static const std::vector<WireType> types = {
      // session code and account record
      wire_type<proto::SessionCode>("SessionCode"),
      wire_type<proto::UserView>("UserView"),
  };
  return types;
}

}  // namespace pv::wire
