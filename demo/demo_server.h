// The demo back-end's HTTP face: POST "/getDocument" answered from a document
// table, everything else not found. Runs on cloud::tasks::Executor() inside
// velkhttp::HttpServer; a failed body read is answered 400 with an error object.
#pragma once

#include <memory>

#include "demo/demo_docs.h"
#include "http/http_server.h"

namespace demo {

// The one path both the state server and the business tier answer on.
inline constexpr std::string_view kDocPath = "/getDocument";
// Largest request body read (upload chunks are about 270 KB each).
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

velkhttp::Handler DemoHandler(std::shared_ptr<const DocTable> table);

}  // namespace demo
