// Process-wide task runtime: the thread pool that runs every long-lived task,
// HTTP connection and handler as a C++20 coroutine, a separate pool for
// blocking work (disk, child processes), and the queue type tasks meet through.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cloud::tasks {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// The network/task pool. Started on first use; lives until Shutdown().
asio::any_io_executor Executor();

// A strand of the network pool over its concrete executor. An
// any_io_executor holds one of these in place, where a strand of the
// type-erased executor costs a heap block at every one of the copies Asio
// makes of an executor per operation (work guards, handlers, frames).
using Strand = asio::strand<asio::io_context::executor_type>;
Strand MakeStrand();
// Sets the network pool's thread count; only effective before the pool's
// first use. Zero restores the default: one thread fewer than the cores the
// process may run on, at least one.
void SetNetworkThreads(unsigned count);

// An executor of the network/task pool whose handlers never run at the same
// time, for one connection or object: the pool's own executor when one
// thread runs it, else a new strand (over the pool's concrete executor).
// One thread already runs the handlers one at a time: the pool's own spares
// the strand's lock and queue at each of a connection's handlers.
asio::any_io_executor SerialExecutor();

// The connection threads: each an io_context of its own, with one thread,
// beside the tasks' pool (none where the process may use one core only). A
// server whose requests may need no task (see velkhttp::ServerOptions)
// accepts on each of them as well as on the pool, and a connection accepted
// there is served wholly on that one thread.
std::vector<asio::any_io_executor> ConnectionThreads();

// Pool for blocking work, so that disk access and child processes never stall
// the network threads.
asio::any_io_executor BlockingExecutor();

// Stops both pools and joins their threads. Tasks still suspended are dropped.
void Shutdown();

// Reports a failure that escaped a task: one process-log line with the task's
// name (or site code) and the failure text. Never throws.
void LogEscapedFailure(std::string_view name, std::exception_ptr e);

// Starts a detached task on the pool. A failure that escapes the task is
// caught here (the task's edge) and logged with `name`; it never ends the process.
void Spawn(Task<void> task, std::string name);

// Starts a detached task from a callable that returns Task<void>; the callable
// (and what it captured) lives as long as the task.
template <class F>
void SpawnFn(F&& f, std::string name) {
  asio::co_spawn(
      Executor(), [fn = std::forward<F>(f)]() mutable -> Task<void> { co_await fn(); },
      [name = std::move(name)](std::exception_ptr e) {
        if (e) LogEscapedFailure(name, e);
      });
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with fn's result. Exceptions from fn are rethrown in the caller.
template <class F>
auto RunBlocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Not a coroutine itself: co_spawn keeps the callable alive until it has
  // run, and the awaiting coroutine resumes on its own executor. Callers
  // build the task before awaiting it: g++ 12 co_await rule, see
  // docs/ARCHITECTURE.md.
  return asio::co_spawn(
      BlockingExecutor(), [f = std::move(fn)]() mutable -> Task<R> { co_return f(); },
      asio::use_awaitable);
}

// Runs a task to completion from a thread that is not a pool thread (main,
// tests). Must not be called from inside the pool.
template <class T>
T RunSync(Task<T> task) {
  return asio::co_spawn(Executor(), std::move(task), asio::use_future).get();
}

// Asio's channel traits with a buffer that allocates only when a value is
// buffered: the default std::deque allocates some 600 bytes on construction,
// and most queues here are rendezvous or one-shot reply queues made per call,
// many thousands of them alive at once while polls are parked.
template <class... Signatures>
struct LazyBufferTraits : asio::experimental::channel_traits<Signatures...> {
  template <class... NewSignatures>
  struct rebind {
    using other = LazyBufferTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = std::list<Element>;
  };
};

// A queue between tasks. Capacity 0 is a rendezvous: Send completes when a
// receiver has taken the value (the "unbuffered queue" of the design).
// Capacity 1 makes a one-shot reply queue: the answering side never waits.
// Safe to use from any thread.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : core_(std::make_shared<Core>(capacity)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the queue was closed before the value was taken, including
  // while this sender was waiting for a receiver.
  Task<bool> Send(T value) {
    T* v = &value;
    Core* core = core_.get();
    auto initiate = [core, v](auto handler) {
      StartSend(core->shared_from_this(), std::move(*v), std::move(handler));
    };
    auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                              void(boost::system::error_code)>(
        initiate, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // Hands the value over without waiting; false when no room or closed.
  bool TrySend(T value) {
    return core_->ch.try_send(boost::system::error_code{}, std::move(value));
  }
  // Empty when the queue is closed.
  Task<std::optional<T>> Receive() {
    auto [ec, v] = co_await core_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  // Receive without a coroutine frame of its own (only the awaited
  // operation's): the error (set when the queue is closed) and the value.
  // For a wait that lasts long, with thousands at once.
  auto ReceiveInPlace() { return core_->ch.async_receive(asio::as_tuple(asio::use_awaitable)); }
  // Receives without a task waiting: `then` runs once, on the pool, with the
  // value (empty when the queue is closed). What waits is `then` alone, not
  // a chain of suspended coroutine frames: for waits that last long and are
  // many at once.
  template <class F>
  void ReceiveThen(F then) {
    core_->ch.async_receive([then = std::move(then)](boost::system::error_code ec, T v) mutable {
      if (ec) {
        then(std::optional<T>());
      } else {
        then(std::optional<T>(std::move(v)));
      }
    });
  }
  // Receive from a thread outside the pool (blocking).
  std::optional<T> ReceiveSync() { return RunSync(Receive()); }
  // Send from a thread outside the pool (blocking).
  bool SendSync(T value) { return RunSync(Send(std::move(value))); }
  // Ends the queue: waiting receivers and waiting senders both fail, and so
  // does every later call. (Asio's own close leaves waiting senders waiting.)
  void Close() {
    std::lock_guard<std::recursive_mutex> guard(core_->close_lock);
    core_->closed = true;
    core_->ch
        .cancel();  // while still open: a closed channel no longer tells senders from receivers
    core_->ch.close();
  }
  bool IsOpen() { return core_->ch.is_open(); }

 private:
  // Shared with every send in progress: the sender may resume on another
  // thread and drop the last reference to the queue before StartSend has
  // released its lock.
  struct Core : std::enable_shared_from_this<Core> {
    explicit Core(std::size_t capacity) : ch(Executor(), capacity) {}
    // Recursive: a send may complete a receiver inline, which may close the queue.
    std::recursive_mutex close_lock;
    bool closed = false;
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, LazyBufferTraits<>,
                                                 void(boost::system::error_code, T)>
        ch;
  };

  // Sends start under the lock Close takes, so none can slip in between its
  // cancel and its close and then wait for ever.
  template <class Handler>
  static void StartSend(std::shared_ptr<Core> core, T value, Handler handler) {
    std::lock_guard<std::recursive_mutex> guard(core->close_lock);
    if (core->closed) {
      auto ex = asio::get_associated_executor(handler, core->ch.get_executor());
      asio::post(
          ex, asio::append(std::move(handler),
                           boost::system::error_code(asio::experimental::error::channel_closed)));
      return;
    }
    core->ch.async_send(boost::system::error_code{}, std::move(value), std::move(handler));
  }

  std::shared_ptr<Core> core_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(std::size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// A reply queue that holds its one answer, so the answering task never waits
// for a slow requester.
template <class T>
ChanPtr<T> MakeReplyChan() {
  return MakeChan<T>(1);
}

// Moves every value arriving on `from` into a task's single inbox `to`,
// wrapped as one of the inbox's message kinds. Lets a task that serves
// several public queues read one inbox instead of racing receives (a raced
// receive can lose a message). Ends when either queue closes.
template <class T, class M, class Wrap>
Task<void> ForwardInto(ChanPtr<T> from, ChanPtr<M> to, Wrap wrap) {
  for (;;) {
    std::optional<T> v = co_await from->Receive();
    if (!v) co_return;
    if (!co_await to->Send(wrap(std::move(*v)))) {
      from->Close();  // the task has ended: later senders fail at once instead of waiting
      co_return;
    }
  }
}

}  // namespace cloud::tasks
