// The application's context with the front end compiled into this executable.
#include "pv/viewer_app/shell/app_context.h"

namespace pv::viewer_app::shell {

namespace generated {
const AssetTable& embedded_assets();
}

AppContext build_app_context() { return make_app_context(generated::embedded_assets()); }

}  // namespace pv::viewer_app::shell
