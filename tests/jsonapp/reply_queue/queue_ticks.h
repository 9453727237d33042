// The short injected tick the reply queue tests run on, and small helpers
// for awaiting its tasks from a test thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <future>
#include <string>

#include "cloud/tasks/tasks.h"
#include "jsonapp/reply_queue.h"
#include "jsonapp/reply_queue/queue_helpers.h"

namespace jsonapp::testing_support {

using namespace std::chrono_literals;

// Long enough that scheduling noise of a busy sanitizer build stays well
// below one tick, so "the second tick" and "at once" stay apart.
inline constexpr Secs kTick = 200ms;
inline constexpr Secs kSlack = 150ms;

inline CmdQueueOptions Times(Secs tick = kTick, Secs idle = 100 * kTick) { return {tick, idle}; }

template <class T>
std::future<T> Start(cloud::tasks::Task<T> task) {
  return boost::asio::co_spawn(cloud::tasks::Executor(), std::move(task), boost::asio::use_future);
}

inline std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "(not a text)";
}

}  // namespace jsonapp::testing_support
