// Running a handler of the HTTP fuzz targets (or the client's reader) to its
// end on a private io_context in the calling thread; the exchange a handler
// is given is the tests' own in-memory one (support/fake_exchange.h).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cloud/tasks/tasks.h"

namespace velk_fuzz {

using cloud::tasks::Task;

// The private io_context: in-memory streams a task reads are made on it.
inline boost::asio::io_context& FuzzIo() {
  static boost::asio::io_context io;
  return io;
}

// Runs `task` to its end; a failure escaping it is a finding.
inline void RunToEnd(Task<void> task) {
  boost::asio::io_context& io = FuzzIo();
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "handler failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "handler failed\n");
    }
    std::abort();
  });
  io.run();
  io.restart();
}

}  // namespace velk_fuzz
