/*
 * Serves the two saved-host password commands. dispatch reads the JSON body into a set or get
 * record and rejects an empty key. It then hands a job to the blocking pool, and the reply is
 * answered from there. Each job opens the credential store entry for the service, using an account
 * made of a fixed prefix plus the key, then writes, removes or reads the secret. A set without a
 * password removes the entry. A get of an absent secret answers null, otherwise the secret's JSON
 * text. Store errors are rejected with a context naming the step that failed.
 */
#include "pv/viewer_app/plugins/saved_host_passwords.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

#include "pv/json/codec.h"
#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/bridge/dispatcher.h"

namespace pv::viewer_app::plugins {
namespace {

using SetArgs = SavedHostPasswordSetArgs;
using GetArgs = SavedHostPasswordGetArgs;

Result<std::string> run_set(CredentialStore& store, const SetArgs& a) {
  auto entry = store.entry(credential_service, saved_host_account(a.key));
  if (!entry) return fail(std::move(entry.error()).context("build keyring entry for saved host"));
  if (a.password) {
    if (auto r = (*entry)->write(*a.password); !r) {
      return fail(std::move(r.error()).context("write saved-host password to keychain"));
    }
  } else if (auto r = (*entry)->remove(); !r) {
    return fail(std::move(r.error()).context("delete saved-host password from keychain"));
  }
  // Write and remove both answer the JSON text null, so the page receives no value either way.
  return std::string("null");
}

Result<std::string> run_get(CredentialStore& store, const GetArgs& a) {
  auto entry = store.entry(credential_service, saved_host_account(a.key));
  if (!entry) return fail(std::move(entry.error()).context("build keyring entry for saved host"));
  auto secret = (*entry)->read();
  if (!secret) return fail(std::move(secret.error()).context("read saved-host password from keychain"));
  // The read gives an optional: an empty one, meaning nothing is stored, answers null rather than
  // failing.
  if (!*secret) return std::string("null");
  return json::to_json(**secret);
}

boost::asio::awaitable<void> answer_from_pool(bridge::AsyncRuntime& runtime, bridge::Reply reply,
                                              std::function<Result<std::string>()> job) {
  Result<std::string> r = co_await bridge::run_blocking(runtime, std::move(job));
  if (r) {
    reply.resolve(std::move(*r));
  } else {
    reply.reject(r.error().to_string());
  }
}

}  // namespace

// The key is appended to the prefix unchanged, so key "abc" gives the prefix followed by "abc"; an
// empty key never reaches here from dispatch.
std::string saved_host_account(std::string_view key) { return std::string(saved_host_account_prefix) + std::string(key); }

bool SavedHostPasswords::handles(std::string_view command) {
  return command == saved_host_password_set_command || command == saved_host_password_get_command;
}

void SavedHostPasswords::dispatch(bridge::Invocation inv) {
  const bridge::ArgReader reader(inv.command, inv.body, inv.channels);
  std::function<Result<std::string>()> job;
  auto empty_key = [&](const std::string& key) {
    if (!key.empty()) return false;
    inv.reply.reject(bridge::invalid_args_text("key", inv.command, "the saved-host key is empty"));
    return true;
  };
  if (inv.command == saved_host_password_set_command) {
    auto args = bridge::read_args<SetArgs>(reader);
    if (!args) return inv.reply.reject(args.error().to_string());
    if (empty_key(args->key)) return;
    // The job captures its own copies of store_ and the moved record, so it refers to none of
    // dispatch's locals after dispatch returns.
    job = [store = store_, a = std::move(*args)] { return run_set(*store, a); };
  } else if (inv.command == saved_host_password_get_command) {
    auto args = bridge::read_args<GetArgs>(reader);
    if (!args) return inv.reply.reject(args.error().to_string());
    if (empty_key(args->key)) return;
    job = [store = store_, a = std::move(*args)] { return run_get(*store, a); };
  } else {
    return inv.reply.reject(bridge::command_not_found_text(inv.command));
  }
  // The reply is moved into the detached coroutine, which outlives this call; dispatch returns at
  // once and the answer comes from the job's result.
  boost::asio::co_spawn(runtime_.executor(), answer_from_pool(runtime_, std::move(inv.reply), std::move(job)),
                        boost::asio::detached);
}

}  // namespace pv::viewer_app::plugins
