// A context service over the bundled sample knowledge base for in-process
// tests: its event log in a temporary folder, its process exit recorded
// instead of performed, and helpers to read the event lines.
#pragma once

#include "serve/http/api.h"
#include "brevane/net/app/in_process_client.h"
#include "testing/temp_dir.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace serve::api::testing {

using nlohmann::ordered_json;

struct ServiceFixture {
  testing_support::TempDir logs;
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<ContextService> service;

  // `configure` may change the options before the service is made.
  template <class Configure>
  explicit ServiceFixture(Configure configure) {
    ServiceOptions options = ServiceOptions::from_settings();
    options.api_key.reset();
    options.admin_token.reset();
    options.idle_timeout_s = 0;
    options.event_log = serve::events::EventLog(logs.path(), true);
    options.exit_process = [counter = exits](int) { ++*counter; };
    configure(options);
    service = std::make_unique<ContextService>(std::move(options));
  }
  ServiceFixture() : ServiceFixture([](ServiceOptions&) {}) {}

  // A client; making it runs the service's start-up (graph load).
  brevane::net::InProcessClient client() const { return brevane::net::InProcessClient(service->app()); }

  // One GET handed to the App without running its start-up, for services
  // whose start-up fails.
  brevane::net::Response get_without_startup(std::string_view target) const {
    auto request = brevane::net::Request::make("GET", target);
    return service->app().handle(request);
  }

  std::vector<ordered_json> events() const {
    std::vector<ordered_json> lines;
    std::ifstream in(logs.path() / "hosted_events.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
    return lines;
  }
};

}  // namespace serve::api::testing
