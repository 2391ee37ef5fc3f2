#include "wire_types.h"

#include "pv/proto/session_code.h"
#include "pv/proto/user_view.h"
#include "pv/viewer_app/state/persisted.h"

namespace pv::wire {

const std::vector<WireType>& all_types() {
  static const std::vector<WireType> types = {
      // session code and account record
      wire_type<proto::SessionCode>("SessionCode"),
      wire_type<proto::UserView>("UserView"),
      // the settings file
      wire_type<viewer_app::Persisted>("Persisted"),
  };
  return types;
}

}  // namespace pv::wire
