// The window shell's readers of page input: the first byte picks the reader, the rest is the input.
//   0: a request path served from the asset table   2: a page call (command "\n" arguments, and
//   1: percent-decoding of a path                       after a NUL the bytes beside them)
//                                                    3: a command id through the grant check
// Nothing may crash, hang or allocate without bound, and the properties below must hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/shell/assets.h"
#include "pv/viewer_app/shell/bridge_router.h"
#include "pv/viewer_app/shell/desktop_fake.h"
#include "pv/viewer_app/shell/grants.h"

namespace pv::viewer_app::shell::generated {
const AssetTable& shell_test_assets();
}

namespace {

using namespace pv::viewer_app;
using namespace pv::viewer_app::shell;

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "%s fails for %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
    } else {
      return false;
    }
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// One router for the whole run: own commands turn every string argument into a channel.
struct Bridge {
  FakeDesktop desktop;
  bridge::ManagedState managed;
  bridge::AsyncRuntime runtime{bridge::RuntimeOptions{1, 1}};
  std::unique_ptr<BridgeRouter> router;
  Bridge() {
    BridgeRouter::Options options;
    options.desktop = &desktop;
    router = std::make_unique<BridgeRouter>(std::move(options));
    router->set_core(&managed, &runtime);
    router->set_own_commands([](bridge::Invocation inv) {
      // Every body through the reader every command uses: bytes beside the arguments are read
      // as the chunk's bytes, exactly as they came (the reader moves them out of the body).
      std::optional<std::vector<std::uint8_t>> beside;
      if (const auto* keyed = std::get_if<bridge::KeyedBytes>(&inv.body)) beside = keyed->bytes;
      auto chunk =
          bridge::read_args<bridge::MultiFileUploadChunkArgs>(bridge::ArgReader(inv.command, inv.body, inv.channels));
      if (beside && chunk && chunk->bytes != *beside) std::abort();
      if (const auto* body = std::get_if<pv::json::Value>(&inv.body); body != nullptr && body->is_object()) {
        for (const auto& [key, value] : body->as_object()) {
          if (auto channel = inv.channels(value)) (void)(*channel)->send("null");
        }
      }
      inv.reply.resolve("null");
      return true;
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto served = serve_asset(generated::shell_test_assets(), input);
      check(served.has_value(), "every path is served (the page is the fallback)", input);
      check(!served->mime_type.empty(), "a served file has a MIME type", input);
      break;
    }
    case 1: {
      const std::string decoded = percent_decode_lossy(input);
      check(valid_utf8(decoded), "decoding gives UTF-8", input);
      check(decoded.size() <= input.size() * 3, "decoding grows at most threefold", input);
      break;
    }
    case 2: {
      static Bridge bridge;
      const auto split = input.find('\n');
      const std::string command(input.substr(0, split));
      std::string args(split == std::string_view::npos ? "{}" : input.substr(split + 1));
      PageCall call{command, args, "{}", CallOrigin{"main", "main", true}, nullptr};
      if (const auto nul = args.find('\0'); nul != std::string::npos) {
        std::vector<std::uint8_t> bytes(args.begin() + static_cast<std::ptrdiff_t>(nul) + 1, args.end());
        args.resize(nul);
        call.body = PageCall::TextWithBytes{args, std::move(bytes)};
      }
      int answers = 0;
      call.answer = [&answers](bridge::Answer) { ++answers; };
      bridge.router->handle_call(std::move(call));
      (void)bridge.router->emit("e", "null");
      while (auto batch = bridge.router->queue().take(1 << 20)) {
        if (batch->action) batch->action();
      }
      check(answers == 1, "every call is answered once", input);
      bridge.router->page_gone();
      break;
    }
    default: {
      const auto decision = check_command(GrantTable::application(), input, CallOrigin{"main", "main", true});
      const bool own = !input.starts_with("plugin:");
      check((decision.kind == GrantDecision::Kind::own_command) == own, "own commands are exactly the unprefixed",
            input);
      if (decision.kind == GrantDecision::Kind::allowed) {
        check(GrantTable::application().allowed(input) != nullptr, "only table keys are allowed", input);
      }
      break;
    }
  }
  return 0;
}
