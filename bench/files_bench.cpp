// Upload and download throughput of the file routes: a file streamed through
// the service executable ("/up", "/dn/") with the demo back-end behind it,
// next to the same chunk documents posted straight to the demo back-end by
// the benchmark (the service's own cost shows as the ratio of the two), and
// the service's peak resident memory after each size (it must not grow with
// the file), and the CPU time each process spent on the transfer (the
// service's; the benchmark's own, which holds the demo back-end and the
// client). Sizes in MiB; one iteration each: these are long transfers.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "demo/demo_server.h"
#include "ezjson/json_text.h"
#include "fakes/fake_backend.h"
#include "http/http_client.h"
#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/message_docs.h"
#include "support/child_process.h"
#include "support/sync_http.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using tcp = asio::ip::tcp;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kChunk = jsonapp::kUploadChunkBytes;
constexpr const char* kBoundary = "FilesBenchBoundary0b7";

// Random bytes that the uploads repeat; the content does not change the cost.
const std::string& pattern() {
  static const std::string bytes = [] {
    std::string s(kMiB, '\0');
    std::mt19937_64 rng(5);
    for (std::size_t k = 0; k < s.size(); k += 8) {
      std::uint64_t v = rng();
      std::memcpy(s.data() + k, &v, 8);
    }
    return s;
  }();
  return bytes;
}

// The demo back-end in this process and the service as a child process.
class Rig {
 public:
  Rig() {
    auto table = std::make_shared<const demo::DocTable>(
        demo::StandardDocs(std::make_shared<demo::StateStore>()));
    tier_ = std::make_unique<velkhttp::HttpServer>("127.0.0.1:0", demo::DemoHandler(table));
    served_ = asio::co_spawn(cloud::tasks::Executor(), tier_->ListenAndServe(), asio::use_future);
    tier_url_ =
        "http://127.0.0.1:" + std::to_string(*tier_->WaitListening(std::chrono::seconds(5))) +
        std::string(demo::kDocPath);
    port_ = testsupport::RefusedPort();
    dir_.Write("tarnhttp/res_admin/res_admin_settings.txt",
               R"({"locals":{"use_unencrypted_http":true,"port":)" + std::to_string(port_) +
                   R"(,"state_url":")" + tier_url_ + R"(","get_doc_url":")" + tier_url_ + R"("}})");
    // VELK_SERVICE_EXE measures another build of the service against this one's harness.
    const char* chosen = std::getenv("VELK_SERVICE_EXE");
    fs::path exe = chosen ? fs::path(chosen)
                          : fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                "src/tarn_velk/tarn_velk";
    fs::create_symlink(exe, dir_.path() / "tarn_velk");
    service_ = std::make_unique<testsupport::ChildProcess>(
        (dir_.path() / "tarn_velk").string(), std::vector<std::string>{"debug"}, dir_.path());
    for (int k = 0; k < 2000 && !testsupport::CanConnect(port_); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Rig() {
    service_->Signal(SIGINT);
    service_->Wait(std::chrono::seconds(20));
    tier_->Close();
    served_.wait();
  }
  std::uint16_t port() const { return port_; }
  const std::string& tier_url() const { return tier_url_; }
  // CPU time of all the service's threads so far, in milliseconds.
  double ServiceCpuMs() const { return CpuMs(service_pid()); }
  // Pages the service has touched for the first time (minor faults) so far.
  double ServiceMinorFaults() const {
    std::ifstream stat("/proc/" + std::to_string(service_pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));  // after the command's name
    std::string field;
    for (int k = 3; k < 10 && rest >> field; ++k) {
    }
    double minflt = 0;
    rest >> minflt;
    return minflt;
  }
  // Peak resident memory of the service so far, in MiB.
  double ServicePeakRssMiB() const {
    std::ifstream status("/proc/" + std::to_string(service_pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
  }

 private:
  // The sum of the threads' run times (schedstat: nanoseconds on a CPU).
  static double CpuMs(int pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream stat(task.path() / "schedstat");
      double run = 0;
      if (stat >> run) ns += run;
    }
    return ns / 1e6;
  }
  int service_pid() const {
    // The child is the only process whose executable is our symlink's target
    // and whose working folder is ours.
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "cwd", ec) == dir_.path() && !ec)
        return std::stoi(e.path().filename());
    }
    return -1;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<velkhttp::HttpServer> tier_;
  std::future<std::string> served_;
  std::string tier_url_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> service_;
};

Rig& rig() {
  static Rig r;
  return r;
}

// Streams a multipart upload of `bytes` without holding it; gives the reply.
std::string upload_through_service(std::size_t bytes, const std::string& token) {
  std::string head =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file_data\"\r\n\r\n" +
      R"({"o":{"page_id":"page000001","i":{"size":")" + std::to_string(bytes) +
      R"(","session_id":"bench","additional_params":{"FileToken":")" + token + R"("}}}})" +
      "\r\n--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n";
  std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), rig().port()});
  std::string request =
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
      "multipart/form-data; "
      "boundary=" +
      std::string(kBoundary) +
      "\r\nContent-Length: " + std::to_string(head.size() + bytes + tail.size()) + "\r\n\r\n" +
      head;
  asio::write(socket, asio::buffer(request));
  for (std::size_t sent = 0; sent < bytes;) {
    std::size_t n = std::min(bytes - sent, pattern().size());
    asio::write(socket, asio::buffer(pattern().data(), n));
    sent += n;
  }
  asio::write(socket, asio::buffer(tail));
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);  // until the service closes
  return reply;
}

// Reads a download to its end, keeping only the count.
std::size_t download_through_service(const std::string& token) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), rig().port()});
  std::string request = "GET /dn/page000001/queued/" + token +
                        "/b.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::vector<char> buf(256 * 1024);
  std::size_t total = 0;
  boost::system::error_code ec;
  while (!ec) total += socket.read_some(asio::buffer(buf), ec);
  return total;
}

// One chunk document posted straight to the demo back-end; its reply parsed
// once and its i part taken where it lies, as a client of its own would.
json::object post_direct(const json::object& doc) {
  static velkhttp::HttpClient* client = new velkhttp::HttpClient();  // posts may outlive statics
  auto text = ezjson::Write(doc);
  auto reply = cloud::tasks::RunSync(client->PostJson(rig().tier_url(), text.value));
  auto parsed = ezjson::ParseObject(reply.value.body);
  if (!parsed) return {};
  json::value* o = parsed.value.if_contains("o");
  json::value* i = o != nullptr && o->is_object() ? o->get_object().if_contains("i") : nullptr;
  return i != nullptr && i->is_object() ? std::move(i->get_object()) : json::object{};
}

// The service's chunk documents, made and posted by the benchmark itself.
void upload_direct(std::size_t bytes, const std::string& token) {
  const std::int64_t total = static_cast<std::int64_t>((bytes + kChunk - 1) / kChunk);
  std::size_t at = 0;
  for (std::int64_t n = 1; at < bytes; ++n) {
    std::size_t len = std::min(kChunk, bytes - at);
    std::size_t offset = at % (pattern().size() - kChunk);
    std::string_view piece(pattern().data() + offset, len);
    json::object doc =
        jsonapp::Combine_oi(json::object{{"page_id", "page000001"}},
                            jsonapp::Chunk_param_list("bench", n, total, piece, len, token));
    post_direct(doc);
    at += len;
  }
}

std::size_t download_direct(const std::string& token) {
  std::size_t total_bytes = 0;
  for (std::int64_t n = 1;; ++n) {
    json::object params{{"sessionToken", ""},
                        {"requestedDocumentID", "FILE_Download_Chunk"},
                        {"FileToken", token},
                        {"ChunkNumber", n}};
    json::object i = post_direct(
        jsonapp::Combine_oi(json::object{{"page_id", "page000001"}},
                            json::object{{"T>", "jParameterList"}, {"params", params}}));
    auto total = jsonapp::IntFieldFromDoc(0, "TotalChunks", i);
    auto data = jsonapp::MapFieldFromDoc(0, "Data", i);
    if (total.err || data.err) return total_bytes;
    auto bytes = jsonapp::Base64Decode(std::string_view(data.value->at("=").as_string()));
    total_bytes += bytes.value.size();
    if (n >= total.value) return total_bytes;
  }
}

double own_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <class F>
void timed(benchmark::State& state, std::size_t bytes, F transfer) {
  double seconds = 0;
  double service_ms = 0;
  double own_ms = 0;
  double faults = 0;
  for (auto _ : state) {
    const double faults_before = rig().ServiceMinorFaults();
    const double service_before = rig().ServiceCpuMs();
    const double own_before = own_cpu_ms();
    auto start = std::chrono::steady_clock::now();
    transfer();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    service_ms += rig().ServiceCpuMs() - service_before;
    own_ms += own_cpu_ms() - own_before;
    faults += rig().ServiceMinorFaults() - faults_before;
  }
  state.counters["service_page_faults"] = faults;
  state.counters["service_cpu_ms"] = service_ms;
  state.counters["bench_cpu_ms"] = own_ms;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["MB_per_s"] = static_cast<double>(bytes * state.iterations()) / 1e6 / seconds;
  state.counters["service_peak_rss_MiB"] = rig().ServicePeakRssMiB();
}

std::string token_for(const char* what, benchmark::State& state) {
  return what + std::to_string(state.range(0));
}

void BM_UploadDirect(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  timed(state, bytes, [&] { upload_direct(bytes, token_for("direct", state)); });
}

void BM_UploadService(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  timed(state, bytes, [&] {
    std::string reply = upload_through_service(bytes, token_for("svc", state));
    std::size_t accepted = 0;
    for (std::size_t at = reply.find("\"{}\""); at != std::string::npos;
         at = reply.find("\"{}\"", at + 1))
      ++accepted;
    if (accepted != (bytes + kChunk - 1) / kChunk + 1)
      state.SkipWithError("upload not accepted whole");
  });
}

// The rate of the direct download run last, for the service's run after it.
double last_direct_mb_per_s = 0;

void BM_DownloadDirect(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  timed(state, bytes, [&] {
    if (download_direct(token_for("svc", state)) != bytes) state.SkipWithError("short download");
  });
  last_direct_mb_per_s = state.counters["MB_per_s"].value;
}

// "vs_direct": the service's rate over the direct one just before it.
void BM_DownloadService(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  timed(state, bytes, [&] {
    if (download_through_service(token_for("svc", state)) < bytes)
      state.SkipWithError("short download");
  });
  if (state.range(1) > 0 && last_direct_mb_per_s > 0)
    state.counters["vs_direct"] = state.counters["MB_per_s"].value / last_direct_mb_per_s;
}

}  // namespace

// Order matters: the downloads read what the service uploads before them, and
// the 1 GiB transfers come last so the peak memory after 100 MiB is seen first.
// The 100 MiB download and its anchor take three turns (the second argument);
// the load of a shared machine moves between turns more than within one.
BENCHMARK(BM_UploadDirect)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadService)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadDirect)
    ->Args({100, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadService)
    ->Args({100, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadDirect)
    ->Args({100, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadService)
    ->Args({100, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadDirect)
    ->Args({100, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadService)
    ->Args({100, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadService)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadService)
    ->Args({1024, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
