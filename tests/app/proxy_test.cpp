// The lookup the window hands the pipeline: what it answers as the system is set, and what a
// lookup that does not answer does to a transfer, to the next one and to the program's end.
#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.hpp"
#include "app/SystemProxy.hpp"
#include "pipeline/Downloader.hpp"
#include "support/TestProxy.hpp"

namespace PelorinInstaller {
namespace {

using namespace PelorinTesting;
const std::string kHost(TestDistribution::host());

std::string described(const Proxy& found) {
  static const char* const kinds[] = {"direct", "http",    "socks5",      "https",
                                      "socks4", "socks4a", "socks5Local", "unusable"};
  std::string said = kinds[int(found.kind)];
  if (!found.host.empty()) said += " " + found.host + ":" + std::to_string(found.port);
  if (!found.user.empty()) said += " " + found.user + " " + found.password;
  return said;
}

// Here libproxy: its environment module reads https_proxy and no_proxy (the exceptions list),
// and fetches a PAC file for "pac+http://"; each kind libcurl can use is used, as libcurl reads
// the same setting.
TEST(SystemProxy, AnswersForEachURLAsTheSystemIsSet) {
  const std::string proxy = "http://127.0.0.1:3128", bare = "127.0.0.1:3128";
  PacHost pac(R"(function FindProxyForURL(url, host) { return "SOCKS5 127.0.0.1:1080"; })");
  for (const auto& [https, exceptions, expected] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", "direct"},
           {proxy, "", "http 127.0.0.1:3128"},
           {"http://someone:pa%3Ass@127.0.0.1:3128", "", "http 127.0.0.1:3128 someone pa:ss"},
           {proxy, kHost, "direct"},
           {proxy, "other.example", "http 127.0.0.1:3128"},
           {bare, "", "http 127.0.0.1:3128"},
           {bare, "example", "direct"},
           {bare, "s.example", "http 127.0.0.1:3128"},
           {"https://[::1]:3129", "", "https ::1:3129"},
           {"socks5h://127.0.0.1:1080", "", "socks5 127.0.0.1:1080"},
           {"socks://127.0.0.1:1080", "", "socks5 127.0.0.1:1080"},
           {"socks5://127.0.0.1:1080", "", "socks5Local 127.0.0.1:1080"},
           {"socks4://127.0.0.1:1080", "", "socks4 127.0.0.1:1080"},
           {"socks4a://127.0.0.1:1080", "", "socks4a 127.0.0.1:1080"},
           {"quic://127.0.0.1:443", "", "unusable"},
           {pac.setting(), "", "socks5Local 127.0.0.1:1080"}}) {
    for (const auto& [name, value] : {std::pair{"https_proxy", https}, {"no_proxy", exceptions}}) {
      value.empty() ? unsetenv(name) : setenv(name, value.c_str(), 1);
    }
    EXPECT_EQ(described(systemProxy(TestDistribution::url("/desktop-releases/x.dmg"))), expected)
        << https << " except " << exceptions;
  }
  unsetenv("https_proxy");
  unsetenv("no_proxy");
}

// A PAC host that holds its answer back, for ever or past the lookup's time: that transfer ends
// with the network error for a proxy not found; the next asks again, is not held up behind the
// first, and goes through the proxy the PAC file names as soon as its host answers.
TEST(SystemProxy, ALookupThatDoesNotAnswerInTimeEndsItsTransferAlone) {
  TestDistribution host;
  host.server().route("/file", serveFile("the file"));
  TestProxy squid;
  PacHost pac("function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
              std::to_string(squid.port()) + "\"; }");
  setenv("https_proxy", pac.setting().c_str(), 1);
  auto settings = host.settings();
  const auto target = kHost + ":" + std::to_string(host.server().port());
  settings.connectTo = {kHost + ":443:" + target};  // only squid knows the name
  settings.requestTimeout = std::chrono::seconds(10);
  settings.proxyTimeout = std::chrono::seconds(2);
  settings.proxy = systemProxy;
  const TemporaryFolder folder;
  const auto transfer = [&] {
    return outcomeOf([&] {
      Downloader(InstallerCore::Url::parse(TestDistribution::url("/file")).value(), folder / "file",
                 std::nullopt, std::make_shared<Cancellation>(), settings, {})
          .run();
    });
  };
  for (auto delay : {std::chrono::milliseconds(3'600'000), std::chrono::milliseconds(6'000)}) {
    pac.delay(delay);
    EXPECT_EQ(transfer(), "network 5") << delay.count();
    pac.delay({});
    EXPECT_EQ(transfer(), "ok") << delay.count();
  }
  const std::vector<std::string> tunnels(2, "TCP_TUNNEL/200");
  EXPECT_TRUE(eventually([&] { return squid.tunnels() == tunnels; })) << squid.accessLog();
  unsetenv("https_proxy");
}

// Run as a program of its own by the test below: leaves a lookup waiting for a PAC host that
// never answers, and ends.
TEST(SystemProxy, DISABLED_LeavesALookupWaiting) {
  static auto* const pac = new PacHost("");  // outlives the program's end, and never answers
  pac->delay(std::chrono::hours(1));
  setenv("https_proxy", pac->setting().c_str(), 1);
  std::thread([] { systemProxy(TestDistribution::url("/")); }).detach();
  ASSERT_TRUE(eventually([] { return pac->requests() == 1; }));
}

TEST(SystemProxy, QuittingDoesNotWaitForALookup) {
  auto child = runChild(fs::read_symlink("/proc/self/exe"),
                        {"--gtest_also_run_disabled_tests",
                         "--gtest_filter=SystemProxy.DISABLED_LeavesALookupWaiting"},
                        {{"QT_QPA_PLATFORM", "offscreen"}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(child.exitStatus, 0) << child.out << child.err;
}

}  // namespace
}  // namespace PelorinInstaller
