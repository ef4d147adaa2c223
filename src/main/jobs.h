#pragma once
// The two small jobs of the program and the serve job's start-up.
#include <boost/asio/awaitable.hpp>

#include "main/cli.h"
#include "main/failure.h"
#include "web/server/event_loops.h"

namespace brevant_vops::cli {

// `identity public-jwk`: the current public JWK, pretty-printed, on standard output.
Outcome print_public_jwk();

// `migrate`: open the database, apply the embedded migrations, stop.
boost::asio::awaitable<Outcome> migrate(const Cli& cli);

// `serve` (and no command): start-up in its fixed order, serve until SIGINT, drain. Runs on
// the first of `loops`; connections are spread over all of them.
boost::asio::awaitable<Outcome> serve(const Cli& cli, web::EventLoops& loops);

}  // namespace brevant_vops::cli
