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
// cost no CPU. A back-end whose lone answers begin a little later than the
// spin lasts (a file chunk's answer, made and encoded on its side) would
// find the thread asleep after each spin: while both of the last two lone
// answers began after the spin, the pool stays awake a quarter longer than
// the slower of them that began within four spins took; when both began
// later still (a remote back-end), the next is awaited asleep. A lone
// answer that begins within the spin brings the plain spin back.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace cloud::tasks {

// How long the pool stays awake at least for a lone answer: longer than a
// local back-end takes for a short answer, short against what a remote one
// takes.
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

  // The answer's first bytes are in: the time it took to begin tells
  // whether the next lone answer is worth staying awake for (an answer that
  // never began counts until it is given up). The first call counts.
  void Begun();

 private:
  // Set while this answer was the lone one due at its start and has not
  // begun yet.
  std::optional<std::chrono::steady_clock::time_point> lone_since_;
};

// How many answers are due now.
std::size_t AnswersDue();

}  // namespace cloud::tasks
