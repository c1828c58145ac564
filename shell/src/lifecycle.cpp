#include "lifecycle.hpp"

#include "net/net.hpp"
#include "store/storage.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace orvanta {

void send_logout_current(std::string device_id, SecretString session_token, int64_t user_id,
                         const Config& config) {
  // The deadline covers the whole wait, the fallback client included, so leaving never holds
  // the window longer than the bound.
  const auto deadline = std::chrono::steady_clock::now() + kLogoutBound;
  HttpClientSettings settings;
  settings.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLogoutBound);
  auto client = HttpClient::build(settings);
  if (!client) client = HttpClient::build();
  if (!client) return;
  PostOptions options;
  options.base_url = server_base_url(config.server_url);
  const std::optional<std::string_view> token(session_token.view());
  // Contacts see the user leave: the page's own "offline" is lost when the window goes. Its
  // share of the bound is capped, so a slow answer still leaves time for the logout.
  options.deadline = std::min(deadline, std::chrono::steady_clock::now() + kOfflineShare);
  (void)post_action(**client, "presence_set", Json{{"status", "offline"}}, device_id, token, user_id,
                    options);
  options.deadline = deadline;
  (void)post_action(**client, "logout_current", Json::object(), device_id, token, user_id, options);
}

void logout_on_close(std::string device_id, SecretString session_token, int64_t user_id,
                     const Config& config) {
  send_logout_current(std::move(device_id), std::move(session_token), user_id, config);
}

namespace {

struct Identifiers {
  std::string device_id;
  SecretString session_token;
  int64_t user_id = 0;
};

// copy_identifiers takes the three values under the session lock; none when nobody is in.
std::optional<Identifiers> copy_identifiers(AppData& data) {
  auto session = data.session.lock();
  if (!session->has_value()) return std::nullopt;
  const UserSession& s = **session;
  return Identifiers{s.device_id, s.session_token, s.user_id};
}

}  // namespace

void logout_before_quit(Backend& backend) {
  auto ids = copy_identifiers(backend.data);
  if (!ids) return;
  send_logout_current(std::move(ids->device_id), std::move(ids->session_token), ids->user_id,
                      backend.config);
}

bool autologin_on(const Json& settings) { return read_account_settings(settings).autologin; }

bool handle_close_request(Backend& backend, ShellHost& host) {
  const bool logged_in = backend.data.session.lock()->has_value();
  const bool autologin = autologin_on(load_account_settings(backend.config.data_dir));
  // Without a tray host a hidden window could never come back, and a minimised one would leave
  // nothing that quits: the close goes on.
  if (logged_in && autologin && host.tray_host_available()) {
    host.hide_main();
    return false;
  }
  // A second look: a command may have logged in or out meanwhile.
  if (auto ids = copy_identifiers(backend.data)) {
    logout_on_close(std::move(ids->device_id), std::move(ids->session_token), ids->user_id,
                    backend.config);
  }
  return true;
}

void quit_application(Backend& backend, ShellHost& host) {
  logout_before_quit(backend);
  host.exit(0);
}

namespace {

std::string lower_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

bool web_url(std::string_view url, const std::string& scheme) {
  // "http:" alone or "http:foo" is no web address: the authority must follow.
  return (scheme == "http" || scheme == "https") &&
         url.substr(scheme.size() + 1).starts_with("//") && url.size() > scheme.size() + 3;
}

}  // namespace

bool is_external_url_allowed(std::string_view url) {
  const std::string scheme = lower_scheme(url);
  if (scheme == "mailto" || scheme == "tel") return true;
  return web_url(url, scheme);
}

bool is_link_window_url(std::string_view url) { return web_url(url, lower_scheme(url)); }

std::string safe_suggested_name(std::string_view name) {
  const auto slash = name.rfind('/');
  std::string out(slash == std::string_view::npos ? name : name.substr(slash + 1));
  std::replace(out.begin(), out.end(), '\0', '_');
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

}  // namespace orvanta
