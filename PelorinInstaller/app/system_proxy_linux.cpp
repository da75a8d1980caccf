#include <proxy.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/SystemProxy.hpp"
#include "pipeline/CurlHandles.hpp"

// libproxy, asked directly: each lookup with a factory of its own, so that one stuck in a PAC
// fetch holds up no other, and nothing waits for it when the program ends.
namespace PelorinInstaller {
namespace {

using Factory = std::unique_ptr<pxProxyFactory, CurlDeleter<px_proxy_factory_free>>;
using Answers = std::unique_ptr<char*, CurlDeleter<px_proxy_factory_free_proxies>>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  CurlText owned(value);
  return std::string(value);
}

// A proxy as libproxy names it ("http://user:password@host:port"), by libcurl's meaning of its
// scheme; "socks", as GNOME, KDE and PAC files name it, is SOCKS 5 with the name left to the
// proxy. Any other scheme, or no host, makes it unusable.
Proxy named(const std::string& text) {
  using Kind = Proxy::Kind;
  static const std::map<std::string, std::pair<Kind, int>, std::less<>> kinds = {
      {"http", {Kind::http, 80}},
      {"https", {Kind::https, 443}},
      {"socks", {Kind::socks5, 1080}},
      {"socks5h", {Kind::socks5, 1080}},
      {"socks5", {Kind::socks5Local, 1080}},
      {"socks4", {Kind::socks4, 1080}},
      {"socks4a", {Kind::socks4a, 1080}}};
  if (text.starts_with("direct://")) return {};
  CurlUrlHandle url(curl_url());
  if (!url) throw std::bad_alloc();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {.kind = Kind::unusable};
  const auto kind = kinds.find(part(url.get(), CURLUPART_SCHEME).value_or(""));
  auto host = part(url.get(), CURLUPART_HOST).value_or("");
  if (kind == kinds.end() || host.empty()) return {.kind = Kind::unusable};
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  const auto port = part(url.get(), CURLUPART_PORT);
  return {.kind = kind->second.first,
          .host = host,
          .port = port ? std::atoi(port->c_str()) : kind->second.second,
          .user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE).value_or(""),
          .password = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("")};
}

// The first of the environment's variables `names` that is set, or "".
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) return value;
  }
  return {};
}

// Whether the exceptions list (no_proxy) excepts `host`: "*", the name itself or a domain above it.
bool excepted(std::string_view host, const std::string& exceptions) {
  std::istringstream entries(exceptions);
  for (std::string entry; std::getline(entries, entry, ',');) {
    const auto first = entry.find_first_not_of(" \t."), last = entry.find_last_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, last + 1 - first);
    if (entry == "*" || host == entry ||
        (host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

Proxy systemProxy(const std::string& url) {
  // Freeing the last factory unloads libproxy's modules, the PAC runner's JavaScript engine with
  // them, whose thread-local destructors then run at a thread's end into unloaded code: one
  // factory, never used, keeps them loaded for the program's life.
  static const pxProxyFactory* const keeper = px_proxy_factory_new();
  (void)keeper;
  // The environment for an https URL, read as libproxy reads it, before any wait.
  const auto setting = firstSet({"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"});
  const auto exceptions = firstSet({"no_proxy", "NO_PROXY"});
  Factory factory(px_proxy_factory_new());
  if (!factory) throw std::bad_alloc();
  Answers answers(px_proxy_factory_get_proxies(factory.get(), url.c_str()));
  if (!answers || !answers.get()[0]) throw std::runtime_error("libproxy gave no answer");
  Proxy proxy = named(answers.get()[0]);
  // libproxy cannot read "HOST:PORT", and answers "direct" for it; libcurl, reading the same
  // setting, would take an HTTP proxy.
  if (proxy.kind == Proxy::Kind::direct && !setting.empty() &&
      setting.find("://") == std::string::npos) {
    CurlUrlHandle parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    const auto host = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK
                          ? part(parsed.get(), CURLUPART_HOST)
                          : std::nullopt;
    if (!host || !excepted(*host, exceptions)) proxy = named("http://" + setting);
  }
  return proxy;
}

}  // namespace PelorinInstaller
