// How a start ends, as an operator sees it: the line that says where the
// service listens, or the line with its own id that says nothing listens and
// why; under systemd (a stand-in notify socket) READY only with a listener,
// and a service without a listener ends with a failure status.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <regex>

#include "notify_socket.h"
#include "service_fixture.h"
#include "support/test_cert.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string Port(std::uint16_t port) { return std::to_string(port); }

struct FailureCase {
  const char* name;
  // The settings file's text; PORT and DIR are replaced.
  std::string settings;
  // The specified line (or its part) and then our line with its id.
  std::string specified;
  std::string ours;
  bool hold_port = false;
};

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

TEST(StartOutcome, EachNoListenerFailureIsNamedAndEndsTheUnitWithAFailureStatus) {
  const FailureCase cases[] = {
      {"settings syntax", R"({"locals":{"port":PORT,
  "use_unencrypted_http":true,}})",
       R"(ksz43z70te [^\n]*res_admin_settings\.txt line 2 column 31: )",
       "nothing listens: the settings file cannot be used[^\n]* czh9k3lsw9"},
      {"no certificate settings", R"({"locals":{"port":PORT}})", "aswre5",
       "nothing listens: TLS is on [^\n]* xh51i6wibw"},
      {"certificate file missing",
       R"({"locals":{"port":PORT,"apache_file_info":{"cert_file_path":"DIR/none.pem","key_file_path":"DIR/none.key"}}})",
       "open [^\n]*none.pem: no such file or directory",
       "nothing listens: the TLS certificate or key cannot be used: open [^\n]*none.pem[^\n]* "
       "862k0tdcsz"},
      {"port in use", R"({"locals":{"port":PORT,"use_unencrypted_http":true}})",
       "listen tcp :PORT: bind: address already in use",
       "nothing listens: the port cannot be opened: listen tcp :PORT: bind: address already in "
       "use; another program[^\n]* 7glf1eh4kl",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceDir dir;
    NotifySocket notify;
    std::uint16_t port = testsupport::RefusedPort();
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    if (c.hold_port) {
      holder.open(asio::ip::tcp::v6());
      holder.set_option(asio::ip::v6_only(false));
      holder.bind({asio::ip::tcp::v6(), port});
      holder.listen();
    }
    dir.WriteSettings(Fill(Fill(c.settings, "PORT", Port(port)), "DIR", dir.dir().str()));
    auto service = dir.RunAsUnit({notify.Env()});
    EXPECT_EQ(service->Wait(30s), 1) << service->Stdout();
    std::string out = service->Stdout();
    std::string specified = Fill(c.specified, "PORT", Port(port));
    std::string ours = Fill(c.ours, "PORT", Port(port));
    EXPECT_TRUE(std::regex_search(out, std::regex(specified + "[^]*\n[^\n]*" + ours))) << out;
    // What systemd shows: the reason, and never READY.
    std::string told = notify.Received(5s);
    EXPECT_TRUE(std::regex_search(told, std::regex("STATUS=" + ours))) << told;
    EXPECT_EQ(told.find("READY=1"), std::string::npos) << told;
    // The closing lines reach the day's file before the process ends.
    EXPECT_TRUE(std::regex_search(dir.LogFiles(), std::regex(ours))) << dir.LogFiles();
  }
}

TEST(StartOutcome, AListeningUnitSaysWhereAndIsReadyThenStopsWithStatus0) {
  ServiceDir dir;
  NotifySocket notify;
  std::uint16_t port = testsupport::RefusedPort();
  dir.WriteSettings(R"({"locals":{"use_unencrypted_http":true,"port":)" + Port(port) + "}}");
  auto service = dir.RunAsUnit({notify.Env()});
  std::string told = notify.Received(30s);
  std::string where = "listening on port " + Port(port) + " of all interfaces, plain HTTP";
  EXPECT_NE(told.find("READY=1\nSTATUS=" + where), std::string::npos) << told;
  EXPECT_TRUE(testsupport::CanConnect(port));
  // The log writer echoes on its own thread.
  EXPECT_TRUE(WaitUntil([&] { return service->Stdout().find(where) != std::string::npos; }, 10s))
      << service->Stdout();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0);
}

TEST(StartOutcome, TlsListenerSaysSoAndAConsoleRunWithoutListenerKeepsRunning) {
  testsupport::TestCert cert;
  ServiceDir dir;
  std::uint16_t port = testsupport::RefusedPort();
  dir.WriteSettings(R"({"locals":{"port":)" + Port(port) +
                    R"(,"apache_file_info":{"cert_file_path":")" + cert.CertFile() +
                    R"(","key_file_path":")" + cert.KeyFile() + R"("}}})");
  auto service = dir.Run({"debug"});
  std::string where = "listening on port " + Port(port) + " of all interfaces, TLS";
  ASSERT_TRUE(WaitUntil([&] { return service->Stdout().find(where) != std::string::npos; }, 20s))
      << service->Stdout();
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(20s), 0);

  ServiceDir broken;
  broken.WriteSettings(R"({"locals":{"port":)" + Port(port) + ",}}");
  auto console = broken.Run({"debug"});
  ASSERT_TRUE(
      WaitUntil([&] { return console->Stdout().find("czh9k3lsw9") != std::string::npos; }, 20s))
      << console->Stdout();
  // The misleading certificate line of a run on defaults does not follow.
  EXPECT_EQ(console->Stdout().find("aswre5"), std::string::npos) << console->Stdout();
  EXPECT_TRUE(console->Running());
  console->Signal(SIGINT);
  EXPECT_EQ(console->Wait(20s), 0);
}

TEST(StartOutcome, SighupDoesNotEndTheProcess) {
  ServiceDir dir;
  auto [service, port] = dir.RunListening([](std::uint16_t p) {
    return R"({"locals":{"use_unencrypted_http":true,"port":)" + Port(p) + "}}";
  });
  ASSERT_TRUE(service);
  service->Signal(SIGHUP);
  service->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return service->Stdout().find("reload") != std::string::npos; }, 10s))
      << service->Stdout();
  EXPECT_TRUE(service->Running());
  EXPECT_EQ(testsupport::Get(port, "/x").status, 404);
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(20s), 0);
  EXPECT_NE(dir.LogFiles().find("TARN Http is closed"), std::string::npos);
}

}  // namespace
}  // namespace blackbox
