// Send ports: the sending side of a task's entry queue as a value, so that a
// task can take several kinds of message in its one inbox (a std::variant)
// while each sender sees a queue of one type only. Sends run on
// cloud::tasks::Executor(); a send to a task that has ended gives false.
#pragma once

#include <functional>
#include <utility>
#include <variant>

#include "cloud/tasks/tasks.h"

namespace cloud::tasks {

// The sending side of an entry queue of T. Where the values go is up to the
// function it is made from: a plain queue, a task's inbox, a strand.
template <class T>
class SendPort {
 public:
  using SendFn = std::function<Task<bool>(T)>;

  SendPort() = default;
  explicit SendPort(SendFn send) : send_(std::move(send)) {}
  // A port straight onto a plain queue of T (a listener or a test's queue).
  static SendPort Of(ChanPtr<T> chan) {
    return SendPort([chan](T value) { return send_on(chan, std::move(value)); });
  }

  // Waits until the task has taken the value; false when the task has ended.
  Task<bool> Send(T value) const { return send_(std::move(value)); }
  // Send from a thread outside the task pool (main, tests).
  bool SendSync(T value) const { return RunSync(Send(std::move(value))); }
  explicit operator bool() const { return static_cast<bool>(send_); }

 private:
  // A coroutine of its own so that the queue lives in its frame, not in the port.
  static Task<bool> send_on(ChanPtr<T> chan, T value) {
    co_return co_await chan->Send(std::move(value));
  }
  SendFn send_;
};

namespace detail {
template <class Msg, class T>
Task<bool> post_as(ChanPtr<Msg> inbox, T value) {
  Msg msg(std::in_place_type<T>, std::move(value));
  co_return co_await inbox->Send(std::move(msg));
}
}  // namespace detail

// A port that posts T into a task's inbox of `Msg`, a std::variant that has T
// among its kinds. No forwarding task is needed per port.
template <class T, class Msg>
SendPort<T> PortInto(const ChanPtr<Msg>& inbox) {
  return SendPort<T>([inbox](T value) { return detail::post_as<Msg, T>(inbox, std::move(value)); });
}

}  // namespace cloud::tasks
