// The service's HTTP entrance: the route table, the global middleware chain, serving, and the
// identification middleware of the "/auth" group.
#pragma once

#include <functional>

#include "internal/conf/conf.h"
#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/http/router.h"

namespace varnholt::router {

// Installs the global middlewares (access log in debug run mode, recovery, request metrics)
// and registers every route, in table order, on `r`, with `stores` bound into the handlers
// and the identification middleware. Without `stores`: the registry's (conf::GetStores()).
void Build(http::Router& r, const conf::Stores& stores);
void Build(http::Router& r);

// Builds the router over the registry's stores and serves on ":port" until the server stops.
// Returns the error when the listener cannot be opened, none after a Shutdown. `on_listening` gets
// the bound port (tests pass port 0). A Shutdown that came before Run makes this Run return at
// once.
Status Run(int port, std::function<void(int port)> on_listening = {});

// The rate-limit and trusted-proxy settings' error, if any (a start-up failure).
Status CheckLimits(const xconf::Settings& s);

// Stops accepting, lets requests in flight finish for up to 10 s and returns once serving has
// stopped. Safe from any thread, also when Run never started.
void Shutdown();

// The identification middleware of the "/auth" group: finds the caller's userid (path
// parameter, query, form body, JSON body, header), checks the login token against the token
// record (401 otherwise), makes sure a player row exists and puts the Info under "user" and
// the row beside it (services::UserRow). A store failure on the way answers the envelope 99
// "服务繁忙，请重试" and stops the chain. Without `stores`: the registry's.
http::Handler AuthUser(const conf::Stores& stores);
http::Handler AuthUser();

}  // namespace varnholt::router
