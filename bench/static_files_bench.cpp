// Static file serving speed.
//   static_files_bench [benchmark flags]   the rules' costs and one request's
//                                          round trip over loopback
//   static_files_bench --serve ROOT PORT   serves ROOT/rs under "/rs/" on
//                                          127.0.0.1:PORT until killed, for the
//                                          load generator run of static_files_bench.sh
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "http/byte_ranges.h"
#include "http/content_types.h"
#include "http/http_server.h"
#include "http/router.h"
#include "tarnhttp/folder_listing.h"
#include "tarnhttp/static_files.h"
#include "tarnhttp/url_path_file.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace velkhttp;
using namespace tarnhttp;

// As the service's route: the folder held by the route, not copied per request.
Task<void> ServeRs(const fs::path& root, Exchange& ex) { co_await SendFileBelow(root, ex); }

std::unique_ptr<HttpServer> MakeServer(const fs::path& root, const std::string& address) {
  auto router = std::make_shared<Router>();
  router->Handle("/rs/", [root](Exchange& ex) { return ServeRs(root, ex); });
  ServerOptions options;
  options.needs_no_tasks = [](const Request& req) { return req.path.starts_with("/rs/"); };
  return std::make_unique<HttpServer>(
      address, [router](Exchange& ex) { return router->Serve(ex); }, nullptr, options);
}

// Blocks on the future for as long as the server runs, so any return at all means serving stopped
// and gives exit code 1.
int Serve(const fs::path& root, const std::string& port) {
  auto server = MakeServer(root, "127.0.0.1:" + port);
  auto serving =
      asio::co_spawn(cloud::tasks::Executor(), server->ListenAndServe(), asio::use_future);
  std::cerr << "serving ended: " << serving.get() << "\n";
  return 1;
}

void BM_SniffContentType(benchmark::State& state) {
  std::string head(kSniffBytes, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(SniffContentType(head));
}
BENCHMARK(BM_SniffContentType);

// The suffix form needs the size to resolve: with 1 << 20 bytes, "-50" means bytes 1048526 to
// 1048575.
void BM_ParseRange(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseRange("bytes=0-99,200-299,-50", 1 << 20));
  }
}
BENCHMARK(BM_ParseRange);

// The names hold "<" and ">", so HTML escaping is part of the measured cost. The 200 entries are
// built before the timed loop.
void BM_FolderListHtml(benchmark::State& state) {
  std::vector<static_files::FolderEntry> entries;
  for (int i = 0; i < 200; ++i)
    entries.push_back({"file <" + std::to_string(i) + ">.js", i % 7 == 0});
  for (auto _ : state) benchmark::DoNotOptimize(static_files::FolderListHtml("/rs/app/", entries));
}
BENCHMARK(BM_FolderListHtml);

// One kept-alive connection asking for the same file again and again.
void BM_GetOverLoopback(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  // The process id keeps benchmark runs going on at the same time out of each other's folder.
  fs::path root = fs::temp_directory_path() / ("velk-static-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "rs");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(root / "rs" / "file.bin", std::ios::binary) << std::string(size, 'x');
  // Port 0 lets the system pick a free port; WaitListening below reports which one it was.
  auto server = MakeServer(root, "127.0.0.1:0");
  auto serving =
      asio::co_spawn(cloud::tasks::Executor(), server->ListenAndServe(), asio::use_future);
  auto port = server->WaitListening(std::chrono::seconds(10));
  if (!port) {
    state.SkipWithError("server did not listen");
    return;
  }
  {
    // The inner scope closes the client socket before the server is told to close.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), *port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    // Kept outside the loop because a read may take in more bytes than one response needs, and the
    // next read must find them.
    beast::flat_buffer buffer;
    const std::string request = "GET /rs/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
      asio::write(socket, asio::buffer(request));
      // A parser handles one message only, so each response gets a new one.
      http::response_parser<http::string_body> parser;
      // Beast's default limit for a response body is 8 MiB, which the 10 MiB case would exceed.
      parser.body_limit(size + 1);
      http::read(socket, buffer, parser);
      benchmark::DoNotOptimize(parser.get().body().size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // Close has to come before the wait, which lasts until ListenAndServe ends; the folder goes
  // last, when nothing serves from it.
  server->Close();
  serving.wait();
  fs::remove_all(root);
}
// Wall time is used because the server's share of the work runs on other threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_GetOverLoopback)->Arg(1024)->Arg(100 * 1024)->Arg(10 * 1024 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve") return Serve(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
