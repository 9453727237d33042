// Two pools: the io_context that runs every coroutine task, and a thread pool
// for blocking calls. Both start on first use so that the libraries' own
// process-wide tasks can be created before main runs.
#include "cloud/tasks/tasks.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"
#include "platform/cores.h"

namespace cloud::tasks {
namespace {

// One core is left to the blocking pool and to the programs the service
// waits on (a back-end on the same host, the PDF converter): on a small
// machine two network threads mostly wake each other and fight the back-end
// for the cores, and every message between tasks becomes a hand-over to
// another thread. The cores counted are those this process may run on, not
// the machine's. A program that wants another count says so with
// SetNetworkThreads before the pool starts (the tests run two, so that
// hand-overs between tasks also cross threads).
std::atomic<unsigned> chosen_threads{0};

unsigned NetworkThreadCount() {
  if (unsigned n = chosen_threads.load()) return n;
  const unsigned cores = platform::UsableCores();
  return cores > 1 ? cores - 1 : 1;
}

// The core the tasks' pool leaves free is used by one more network thread,
// with an io_context of its own, for connections whose requests need no task
// (static files): under a burst of them both cores serve, as a web server's
// workers would, while every task and the connections that talk to them
// stay on the tasks' pool without a hand-over between threads. It only runs
// while such connections have work, so it takes the core from nobody else
// the rest of the time.
unsigned ConnectionThreadCount() { return platform::UsableCores() > 1 ? 1 : 0; }

class Runtime {
 public:
  static Runtime& Get() {
    static Runtime* rt = new Runtime();  // never destroyed: tasks may outlive main's statics
    return *rt;
  }

  asio::any_io_executor Executor() {
    std::call_once(started_, [this] { Start(); });
    return io_.get_executor();
  }

  asio::any_io_executor Serial() {
    std::call_once(started_, [this] { Start(); });
    if (threads_wanted_ == 1) return io_.get_executor();
    return asio::make_strand(io_.get_executor());
  }

  std::vector<asio::any_io_executor> ConnectionThreads() {
    std::call_once(started_, [this] { Start(); });
    std::vector<asio::any_io_executor> out;
    for (auto& context : connection_contexts_) out.push_back(context->get_executor());
    return out;
  }

  asio::io_context::executor_type Concrete() {
    std::call_once(started_, [this] { Start(); });
    return io_.get_executor();
  }

  asio::any_io_executor Blocking() {
    std::call_once(started_, [this] { Start(); });
    return blocking_.get_executor();
  }

  void Shutdown() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& context : connection_contexts_) context->stop();
    blocking_.stop();
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id())
        t.join();
      else if (t.joinable())
        t.detach();
    }
    blocking_.join();
  }

 private:
  // The hint tells Asio how many threads run the pool: with one, the posts a
  // handler makes from that thread stay in its private queue, without the
  // shared queue's lock or waking another thread.
  Runtime()
      : threads_wanted_(NetworkThreadCount()),
        io_(static_cast<int>(threads_wanted_)),
        work_(asio::make_work_guard(io_)),
        blocking_(4) {
    for (unsigned i = 0; i < ConnectionThreadCount(); ++i) {
      connection_contexts_.push_back(std::make_unique<asio::io_context>(1));
      connection_work_.emplace_back(asio::make_work_guard(*connection_contexts_.back()));
    }
  }

  void Start() {
    for (unsigned i = 0; i < threads_wanted_; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
    for (auto& context : connection_contexts_) {
      threads_.emplace_back([c = context.get()] { c->run(); });
    }
  }

  const unsigned threads_wanted_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // One thread each (see ConnectionThreadCount).
  std::vector<std::unique_ptr<asio::io_context>> connection_contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::once_flag started_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

asio::any_io_executor Executor() { return Runtime::Get().Executor(); }
Strand MakeStrand() { return asio::make_strand(Runtime::Get().Concrete()); }
asio::any_io_executor BlockingExecutor() { return Runtime::Get().Blocking(); }
std::vector<asio::any_io_executor> ConnectionThreads() {
  return Runtime::Get().ConnectionThreads();
}
asio::any_io_executor SerialExecutor() { return Runtime::Get().Serial(); }
void Shutdown() { Runtime::Get().Shutdown(); }
void SetNetworkThreads(unsigned count) { chosen_threads.store(count); }

void LogEscapedFailure(std::string_view name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // The name may carry outside text (a handler name from a request path).
    cloud::logwriter::Std().Println(logwriter::LogSafe(name), logwriter::LogSafe(ex.what()));
  } catch (...) {
    cloud::logwriter::Std().Println(logwriter::LogSafe(name), "unknown failure");
  }
}

void Spawn(Task<void> task, std::string name) {
  asio::co_spawn(Executor(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) LogEscapedFailure(name, e);
  });
}

}  // namespace cloud::tasks
