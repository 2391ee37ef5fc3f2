#pragma once
// The core's own account commands: sign-up, login and logout against the core's conductor address,
// without a second-factor step. Each call resolves the address anew, builds a fresh client and
// writes no log line. The error's message is the command's error text.
//
// All three are BLOCKING (one conductor request each): the command dispatcher runs every call as
// a task of its own and sends it to the blocking pool. The dispatcher writes a UserView result
// with UserView::to_json_string and a logout result as JSON null.

#include <string>

#include "pv/base/error.h"
#include "pv/conductor/account_store.h"
#include "pv/conductor/conductor_client.h"
#include "pv/proto/user_view.h"

namespace pv::conductor {

// Creates the account and returns it; nothing is stored.
Result<proto::UserView> signup(AccountStore& account, const std::string& email, const std::string& password,
                               const ClientOptions& options = {});

// Signs in: the conductor's token becomes the core's token and the e-mail of the answer's user
// (not the one typed) is recorded. Returns the user; the token is not returned.
Result<proto::UserView> login(AccountStore& account, const std::string& email, const std::string& password,
                              const ClientOptions& options = {});

// Signs out locally first, then tells the conductor when a token was held. The conductor's
// answer, or its absence, is ignored.
Result<void> logout(AccountStore& account, const ClientOptions& options = {});

}  // namespace pv::conductor
