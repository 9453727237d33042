// The consumers of a back-end answer's body, driven as the service drives
// them, with an in-memory client that plays both back-ends: the state
// answer made into a session state, the business answer made into the
// page's command and the report rendezvous's result, download token and
// chunk answers made into a file, an upload chunk's answer. They run on the
// service's task pool, started once per process.
#pragma once

#include <string_view>

namespace velk_fuzz {

// Wires the state manager, the handlers, the report rendezvous and the
// command reply queue to the in-memory back-ends. The service's log lines
// are made and dropped, or written to standard error when the environment
// has VELK_FUZZ_LOG.
void StartConsumers();

// Hands `body` to every consumer in turn, as the answer of the back-end
// each one asks; a broken invariant aborts.
void FeedConsumers(std::string_view body);

}  // namespace velk_fuzz
