/*
 * Gives tests local replacements for outside services and a way to run the real runtime. The fake
 * llama-server and the runtime are child processes that get this process's environment plus the
 * test's changes; the release server runs inside the test process. Its handler works from the
 * release last given to set_release and records what was asked, so the release, the request list
 * and the last headers share one mutex. Set the release before the code under test asks for it.
 */
#include "fakes/fake_servers.h"

#include "brevane/net/client/http_client.h"
#include "brevane/process/process_manager.h"
#include "brevane/text/digest.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace pm = brevane::process_manager;

// Port 0 lets the kernel pick an unused port. The socket is closed again so that a child can bind
// the number; nothing reserves it in between, so use it at once.
std::uint16_t free_port() {
  auto socket = brevane::net::ListenSocket::bind_tcp4("127.0.0.1", 0);
  const std::uint16_t port = socket.port();
  socket.close();
  return port;
}

fs::path install_fake_llama_server(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path target = folder / name;
  fs::copy_file(FAKE_LLAMA_SERVER_EXE, target, fs::copy_options::overwrite_existing);
  // Replaces the copied mode with 0750, so the copy can be executed whatever the source file's
  // bits were.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return target;
}

namespace {

// Works on a copy, so the test process keeps its own environment. A change with a value sets the
// variable, even to an empty string; a change without one removes it.
pm::Environment changed_environment(const EnvChanges& env) {
  pm::Environment out = pm::current_environment();
  for (const auto& [name, value] : env) {
    if (value) {
      out[name] = *value;
    } else {
      out.erase(name);
    }
  }
  return out;
}

}  // namespace

// Returns only once the server answers, so a test can send requests straight away. url_ is built
// from port_, so port_ must be declared before it in the class.
FakeLlamaServer::FakeLlamaServer(const EnvChanges& env)
    : port_(free_port()), url_("http://127.0.0.1:" + std::to_string(port_)) {
  const std::vector<std::string> cmd = {FAKE_LLAMA_SERVER_EXE, "--host", "127.0.0.1", "--port", std::to_string(port_)};
  pm::StartOptions options;
  options.env = changed_environment(env);
  options.stdout_stream = pm::Stream::null();
  child_ = pm::Child::spawn(cmd, options, true);
  brevane::net::HttpClient http({.timeout_s = 2.0});
  // Up to 500 tries with 10 ms pauses make about five seconds of waiting, plus the time the
  // requests themselves take.
  for (int attempt = 0; attempt < 500; ++attempt) {
    try {
      // The fake has no route here, so any reply proves it is listening. Asking /health instead
      // would use up the 503 answers that FAKE_LLAMA_HEALTH_503 counts out.
      http.get(url_ + "/v1/models-none");
      return;
    } catch (const brevane::net::HttpClientError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  throw std::runtime_error("the fake llama-server did not start on " + url_);
}

void FakeLlamaServer::stop() {
  if (child_) child_->kill_group();
  // Emptying child_ makes a second call do nothing.
  child_.reset();
}

RuntimeRun run_runtime(const std::vector<std::string>& args, const EnvChanges& env, double timeout_s,
                       const std::optional<fs::path>& cwd) {
  std::vector<std::string> cmd = {BREVANE_RUNTIME_EXE};
  cmd.insert(cmd.end(), args.begin(), args.end());
  pm::StartOptions options;
  options.env = changed_environment(env);
  options.cwd = cwd;
  options.stdin_stream = pm::Stream::null();
  options.stdout_stream = pm::Stream::pipe();
  options.stderr_stream = pm::Stream::pipe();
  pm::Child child = pm::Child::spawn(cmd, options, true);
  // The limit is cut to whole milliseconds: 2.5 becomes 2500.
  auto done = child.communicate({}, std::chrono::milliseconds(static_cast<long>(timeout_s * 1000)));
  // The output gathered so far goes into the exception, since the caller gets no result to
  // inspect.
  if (done.timed_out) {
    child.kill_group();
    throw std::runtime_error("runtime run timed out: " + done.stdout_text + done.stderr_text);
  }
  return {*child.returncode(), done.stdout_text, done.stderr_text};
}

FakeReleaseServer::FakeReleaseServer()
    : app_("fake releases", "0"), socket_(brevane::net::ListenSocket::bind_tcp4("127.0.0.1", 0)), server_(app_) {
  // The middleware never calls the next handler, so each request ends in answer and no routes are
  // needed.
  app_.add_middleware([this](brevane::net::Request& request, const brevane::net::Next&) { return answer(request); });
  server_.start(socket_);
}

// Stops the server before the members are destroyed, because its handler uses the mutex and the
// release through this.
FakeReleaseServer::~FakeReleaseServer() { server_.stop(); }

std::string FakeReleaseServer::base() const { return "http://127.0.0.1:" + std::to_string(socket_.port()); }

void FakeReleaseServer::set_release(std::string tag, std::string name, std::vector<FakeAsset> assets) {
  std::lock_guard lock(mutex_);
  tag_ = std::move(tag);
  name_ = std::move(name);
  assets_ = std::move(assets);
}

std::vector<std::string> FakeReleaseServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::map<std::string, std::string> FakeReleaseServer::last_headers() const {
  std::lock_guard lock(mutex_);
  return last_headers_;
}

brevane::net::Response FakeReleaseServer::answer(const brevane::net::Request& request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request.path);
  // Cleared first, so the map holds the headers of the latest request alone; for a repeated name
  // the last value wins.
  last_headers_.clear();
  for (const auto& [name, value] : request.headers) last_headers_[name] = value;
  if (request.path.rfind("/dl/", 0) == 0) {
    auto asset = std::find_if(assets_.begin(), assets_.end(), [&](const FakeAsset& a) { return "/dl/" + a.name == request.path; });
    if (asset == assets_.end()) return brevane::net::json_response({{"message", "Not Found"}}, 404);
    brevane::net::Response response;
    // Body and delay are copied while the lock is held, because set_release may replace assets_
    // during the sleep.
    response.body = asset->bytes;
    response.headers.set("Content-Type", "application/octet-stream");
    const int delay = asset->delay_ms;
    lock.unlock();  // a stalled download holds no one else up
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return response;
  }
  // The suffix is 16 characters long, so something must come before it; the bare path does not
  // count as latest.
  const bool latest = request.path.size() > 16 && request.path.ends_with("/releases/latest");
  // Only the current tag is known; asking for any other gives 404.
  const bool tagged = request.path.ends_with("/releases/tags/" + tag_);
  if (!latest && !tagged) return brevane::net::json_response({{"message", "Not Found"}}, 404);
  brevane::net::ordered_json assets = brevane::net::ordered_json::array();
  for (const auto& asset : assets_) {
    // A test can list an address or size that differs from the real one; otherwise they point at
    // /dl/ and give the true byte count.
    brevane::net::ordered_json item = {
        {"name", asset.name},
        {"browser_download_url", asset.url.value_or(base() + "/dl/" + asset.name)},
        {"size", asset.listed_size.value_or(static_cast<std::int64_t>(asset.bytes.size()))}};
    // Without a digest the key is left out entirely, not sent as null.
    if (asset.digest) item["digest"] = "sha256:" + *asset.digest;
    assets.push_back(item);
  }
  return brevane::net::json_response({{"tag_name", tag_}, {"name", name_}, {"assets", assets}});
}

}  // namespace testing_support
