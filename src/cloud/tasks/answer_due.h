// Waits for a peer's answer that is due soon, during which a network thread
// stays awake. A back-end on the same host answers an exchange in some tens
// of microseconds, less than a sleeping core (of a virtual machine above
// all) takes to wake again: a thread that sleeps at every back-end exchange
// pays that wake-up on each, and a relayed call has two. So while exactly
// one such answer is due, a handler on the network pool posts itself again
// and again, for at most the spin time: between two of its runs the pool
// looks for events without sleeping, and the answer finds the thread awake.
// With several answers due they come in bursts that one wake-up serves, and
// with none nothing spins: an idle service, parked polls and open sockets
// cost no CPU. A back-end whose lone answers take longer than the spin (a
// file chunk's answer, hundreds of kilobytes made on its side) would have
// the thread spin in vain before each of them: once the last two lone
// answers both outran the spin, the next is awaited asleep, until a lone
// answer comes within the spin again.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace cloud::tasks {

// How long the pool stays awake for a lone answer: longer than a local
// back-end takes, short against what a remote one takes.
inline constexpr std::chrono::microseconds kAnswerSpin{150};

// Held by a task from the moment its request goes out until its answer is
// in. Any thread; the count is process-wide.
class AnswerDue {
 public:
  // The network pool stays awake for up to kAnswerSpin.
  AnswerDue();
  // `pool` stays awake for up to `spin` (tests run a pool of their own).
  AnswerDue(boost::asio::any_io_executor pool, std::chrono::microseconds spin);
  ~AnswerDue();
  AnswerDue(const AnswerDue&) = delete;
  AnswerDue& operator=(const AnswerDue&) = delete;

 private:
  // Set when this answer was the lone one due at its start: its time then
  // tells whether the next lone answer is worth staying awake for.
  std::optional<std::chrono::steady_clock::time_point> lone_since_;
};

// How many answers are due now.
std::size_t AnswersDue();

}  // namespace cloud::tasks
