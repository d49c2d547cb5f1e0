// The admin listener: its settings, its route table and serving. It is a server of its own on
// its own address, so no admin path is ever routed on the public port.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/conf/conf.h"
#include "platform/base/error.h"
#include "platform/http/router.h"

namespace varnholt::adminapi {

struct Settings {
  std::string host;  // an IP address; never empty
  int port = 0;
  bool loopback = false;
  std::string credential;  // empty: no credential asked (loopback only)
};

// Reads "admin.addr" ("host:port", "[v6]:port"; "localhost" is 127.0.0.1) and the secret in
// the file "admin.token_file" (surrounding white space dropped). Nothing when admin.addr is
// unset or empty. Errors: an address that is not an IP and port, an unreadable or empty token
// file, a secret shorter than 16 characters, and a non-loopback address without a credential.
Result<std::optional<Settings>> ReadSettings(const xconf::Settings& c);

// Registers the console and the API on `r`, with `stores` bound in.
void Build(http::Router& r, const conf::Stores& stores, const Settings& s);

// Serves the admin listener over the registry's stores until Shutdown; the error when it cannot
// listen. `on_listening` gets the bound port.
Status Run(const Settings& s, std::function<void(int port)> on_listening = {});

// Stops the admin listener (a short drain) and returns once it has stopped; safe when Run never
// started.
void Shutdown();

}  // namespace varnholt::adminapi
