// Coroutines of one I/O loop on the calling thread, for driving the SQL layer the way the
// server does.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "tests/support/stack.h"

namespace varnholt::testing {

// Runs each body on a coroutine of a fresh io_context marked as loop `index` of `count`, on
// a thread of its own (as the server's loops are), and returns once all have finished.
inline void RunOnLoop(std::vector<std::function<void()>> bodies, int index = 0, int count = 1) {
  std::thread loop([&] {
    boost::asio::io_context ioc;
    async::LoopScope scope(ioc, index, count);
    for (auto& body : bodies) async::Spawn(ioc, std::move(body));
    ioc.run();
  });
  loop.join();
}

inline std::string MysqlDsn(const StackSettings& s = StackFromEnv()) {
  return s.mysql_user + ":" + s.mysql_password + "@tcp(" + s.mysql_addr + ")/" + s.mysql_db +
         "?charset=utf8mb4";
}

}  // namespace varnholt::testing
