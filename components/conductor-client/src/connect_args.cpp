/*
 * Turns a viewer's connect arguments into what is needed to dial a relay. A Code argument is
 * resolved locally: the session code is parsed, and the relay address, fingerprint, password and
 * viewer ids come straight from the arguments, with no relay description or policy. A Ticket
 * argument needs a signed-in account: the conductor is asked for a viewer session, and its answer
 * supplies the relay address and description, the fingerprint, the join ticket and, when sent, the
 * policy flags.
 */
#include "pv/conductor/connect_args.h"

#include <utility>

#include "pv/base/log.h"

namespace pv::conductor {
namespace {

Result<ResolvedConnect> resolve_code(connect_args::Code args) {
  auto code = proto::parse_session_code(args.code);
  // The parse failure's details are not passed on; the text is the same for every bad code.
  if (!code) return fail("invalid session code");
  return ResolvedConnect{
      .relay_addr = std::move(args.relay_addr),
      .relay = std::nullopt,
      .tls_fingerprint = std::move(args.relay_tls_fingerprint),
      .join = JoinCode{*code, std::move(args.password), args.viewer_user_id, args.viewer_org_id},
      .effective_policy = std::nullopt,
  };
}

Result<ResolvedConnect> resolve_ticket(const AccountStore& account, const connect_args::Ticket& args,
                                       const ClientOptions& options) {
  const std::string org_id = args.org_id.to_string();
  const std::string device_id = args.device_id.to_string();
  log::info(log::target::app, "requesting viewer session ticket from conductor",
            {log::field("org_id", org_id), log::field("device_id", device_id)});

  std::optional<std::string> token = account.current_auth_token();
  // An empty token counts as not signed in, as in logout, and no request is made.
  if (!token || token->empty()) return fail("not logged in");

  auto client = new_conductor_client(account.resolve_conductor_url(), options);
  if (!client) return fail(conductor_error_text(client.error()));

  auto answer = create_viewer_session(*client, *token, args.org_id, args.device_id);
  if (!answer) {
    std::string text = conductor_error_text(answer.error());
    log::warn(log::target::app, "create_viewer_session failed", {log::field("error", text)});
    return fail(std::move(text));
  }
  log::info(log::target::app, "conductor returned viewer session; dialing relay");

  // DeviceSessionResp has ready as its only variant, so any answer that was read holds it.
  device_session::Ready ready = std::get<device_session::Ready>(std::move(answer->base()));
  std::optional<EffectivePolicy> policy;
  if (ready.effective_policy) policy = copy_policy_flags<EffectivePolicy>(*ready.effective_policy);
  return ResolvedConnect{
      .relay_addr = std::move(ready.relay_addr),
      .relay = RelayDescription{std::move(ready.relay.display_name), std::move(ready.relay.region)},
      .tls_fingerprint = std::move(ready.relay.tls_fingerprint),
      .join = JoinTicket{std::move(ready.ticket)},
      .effective_policy = policy,
  };
}

}  // namespace

Result<ResolvedConnect> resolve_connect_args(const AccountStore& account, ConnectArgs args,
                                             const ClientOptions& options) {
  // Any argument that is not a Code is taken as a Ticket.
  if (auto* code = std::get_if<connect_args::Code>(&args.base())) return resolve_code(std::move(*code));
  return resolve_ticket(account, std::get<connect_args::Ticket>(args.base()), options);
}

}  // namespace pv::conductor
