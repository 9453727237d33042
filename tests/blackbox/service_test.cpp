#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "fakes/fake_backend.h"
#include "service_fixture.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

// Builds the whole expected error output: the message, an empty line, then the usage text with the
// 4 characters "PROG" replaced by the path the program was started under.
std::string usage_for(const ServiceDir& dir, const std::string& message) {
  std::string tail = kUsageTail;
  tail.replace(tail.find("PROG"), 4, dir.exe().string());
  return message + "\n\n" + tail;
}

// Status 2 marks a wrong command line, as against 1 for a command that was understood but failed.
// "FooBar" is reported in lower case.
TEST(Entry, MissingOrUnknownCommandPrintsUsageAndExits2) {
  ServiceDir dir;
  auto none = dir.Run({});
  EXPECT_EQ(none->Wait(10s), 2);
  EXPECT_EQ(none->Stderr(), usage_for(dir, "no command specified"));

  auto unknown = dir.Run({"FooBar"});
  EXPECT_EQ(unknown->Wait(10s), 2);
  EXPECT_EQ(unknown->Stderr(), usage_for(dir, "invalid command foobar"));
}

TEST(Entry, FailingCommandEndsWithTheFatalLineAndStatus1) {
  ServiceDir dir;
  // Upper case on purpose: the command is recognised whatever its case, so this fails in the
  // installation and not as an invalid command.
  auto install = dir.Run({"INSTALL"});
  EXPECT_EQ(install->Wait(10s), 1);
  EXPECT_TRUE(std::regex_search(
      install->Stderr(),
      std::regex(
          R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to install VelkListener: not supported on this platform)")))
      << install->Stderr();
}

// With no settings file the service falls back to port 8080, so this test needs that port to be
// free on the machine.
TEST(Debug, EmptyRootFolderServesPlainHttpOn8080AndStopsCleanly) {
  ServiceDir dir;
  auto started = std::chrono::steady_clock::now();
  auto service = dir.Run({"debug"});
  testsupport::HttpReply reply;
  // Asks again until a call ends without a transport error; a 404 counts as an answer. The lambda
  // writes to the outer reply, so the checks below look at the last attempt.
  ASSERT_TRUE(WaitUntil(
      [&] {
        reply = testsupport::Get(8080, "/anything");
        return reply.error.empty();
      },
      20s))
      << "nothing answers on port 8080";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // The time is only printed; no limit is enforced on it.
  std::printf("[ figure ] first answer %lld ms after process start\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
  // The test wrote no settings, so the service must have created this file itself.
  EXPECT_TRUE(std::filesystem::exists(dir.root() / "res_admin/res_admin_settings.txt"));

  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(20s), 0);
  // Read after the process has ended, so the lines written during the stop are included.
  std::string out = service->Stdout();
  EXPECT_NE(out.find("VelkListener.info(1): starting VelkListener service\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("VelkListener.info(1): VelkListener service stopped\n"), std::string::npos)
      << out;
  // Nothing is lost at the stop: the stop lines reach the day's log file.
  std::string log = dir.LogFiles();
  // Lines in the log file end in CR LF, while those checked on standard output end in LF.
  EXPECT_NE(log.find("HTTP: communication with browsers are NOT encrypted\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Closing TARN Http\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TARN Http is closed\r\n"), std::string::npos) << log;
}

TEST(Debug, TlsWithoutCertificateSettingsLogsAndKeepsRunningWithoutListener) {
  ServiceDir dir;
  std::uint16_t port = testsupport::RefusedPort();
  dir.WriteSettings(R"({"locals":{"port":)" + std::to_string(port) + "}}");
  auto service = dir.Run({"debug"});
  // "aswre5" is the last item of the error trace matched below, so once it appears the whole trace
  // has been written.
  ASSERT_TRUE(WaitUntil([&] { return service->Stdout().find("aswre5") != std::string::npos; }, 20s))
      << service->Stdout();
  // The message comes first and each caller adds a line starting with ">". The [^\n]* skips the
  // time stamp, which differs from run to run.
  EXPECT_TRUE(std::regex_search(
      service->Stdout(),
      std::regex(
          R"(Unable to read certificate cert_file_path apache_file_info does not exist - d2v0h1 - [^\n]*\n>Getting interface\. - tmt0h6\r?\n>Getting string - l1752e  aswre5)")))
      << service->Stdout();
  // A failed TLS setup must not fall back to plain HTTP on the port, and the process stays up
  // without a listener.
  EXPECT_FALSE(testsupport::CanConnect(port));
  EXPECT_TRUE(service->Running());
  // SIGTERM must stop the service as cleanly as the SIGINT used in the other tests.
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0);
}

TEST(Debug, SettingsChoosePortAndMalformedFlagIsLogged) {
  ServiceDir dir;
  auto [service, port] = dir.RunListening([](std::uint16_t p) {
    return R"({"locals":{"use_unencrypted_http":true,"debug":"yes","port":)" + std::to_string(p) +
           "}}";
  });
  ASSERT_TRUE(service);
  EXPECT_EQ(testsupport::Get(port, "/up/x").status, 404);
  auto redirect = testsupport::Get(port, "/rs");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/rs/");
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(20s), 0);

  ServiceDir bad;
  bad.WriteSettings(R"({"locals":{"use_unencrypted_http":"yes","port":)" + std::to_string(port) +
                    "}}");
  auto service2 = bad.Run({"debug"});
  ASSERT_TRUE(
      WaitUntil([&] { return service2->Stdout().find("aswre5") != std::string::npos; }, 20s));
  EXPECT_NE(service2->Stdout().find("Unable to read resource map use_unencrypted_http"),
            std::string::npos);
  service2->Signal(SIGINT);
  EXPECT_EQ(service2->Wait(20s), 0);
}

// The converter's time limit is a whole number of seconds above 0; anything
// else is logged, and the service runs on with the default.
TEST(Debug, UnusablePdfTimeoutIsLoggedAndTheServiceRuns) {
  struct Case {
    const char* value;
    bool logged;
  } cases[] = {{"30", false}, {"0", true}, {"-5", true}, {"1.5", true}, {"\"60\"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ServiceDir dir;
    auto [service, port] = dir.RunListening([&](std::uint16_t p) {
      return R"({"locals":{"use_unencrypted_http":true,"pdf_timeout_seconds":)" +
             std::string(c.value) + R"(,"port":)" + std::to_string(p) + "}}";
    });
    ASSERT_TRUE(service);
    EXPECT_EQ(testsupport::Get(port, "/rp/x").status, 404);
    service->Signal(SIGINT);
    EXPECT_EQ(service->Wait(20s), 0);
    const bool logged = dir.LogFiles().find(
                            "locals pdf_timeout_seconds must be a whole number of seconds above 0 "
                            "jxsolhktew") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << dir.LogFiles();
  }
}

}  // namespace
}  // namespace blackbox
