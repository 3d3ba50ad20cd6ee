/*
 * Reports the state of the service and carries out the admin commands. The status answers are put
 * together from the graph state, the usage counts, the optional files and the compiler check, with
 * the manifest read from disk on each manifest request. The admin handlers check the admin token
 * first; reload then replaces the graph and drops the retrievers, and shutdown leaves the exit to
 * a task that follows the answer.
 */
#include "serve/http/status_routes.h"

#include "brevane/install/zuraza_install.h"
#include "serve/compiler/toolchain.h"
#include "serve/index/build_drift.h"
#include "serve/index/kb_file.h"
#include "serve/retrieval/factory.h"

#include <iostream>
#include <stdexcept>
#include <system_error>

namespace serve::api {

namespace {

ordered_json compiler_status() {
  const auto availability = serve::compiler_check::compiler_available();
  return {{"backend", serve::compiler_check::compiler_backend_name()},
          {"available", availability.available},
          {"message", availability.reason},
          {"checks", serve::compiler_check::compiler_checks_through()}};
}

ordered_json value_or_null(const ordered_json& object, const char* key) {
  // Applies to the document and to its sources: a list or text in their place throws, while a
  // missing key gives null.
  if (!object.is_object()) throw std::runtime_error("manifest entry is not a JSON object");
  auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

}  // namespace

ordered_json read_manifest(const std::filesystem::path& path) {
  if (!serve::kb::path_exists(path)) return ordered_json::object();
  try {
    auto parsed = serve::kb::parse_json_text(serve::kb::read_text_file(path));
    // Text that yields no value and a file that fails to read end like a missing one, as an empty
    // object; exceptions other than system_error pass on.
    return parsed ? *parsed : ordered_json::object();
  } catch (const std::system_error&) {
    return ordered_json::object();
  }
}

HandlerResult healthz(ContextService& service, Request& request) {
  ordered_json answer = answer_head(request);
  // There is no key check and no waiting here, so loaded can be false while the start-up load
  // still runs.
  answer["loaded"] = service.graphs().index() != nullptr;
  answer["graph_loaded"] = service.graphs().graph() != nullptr;
  answer["compiler"] = compiler_status();
  answer["usage"] = service.usage().snapshot();
  answer["missing_optional_files"] = service.optional_files().to_json();
  answer["damaged_files"] = service.optional_files().damaged_json();
  return answer;
}

HandlerResult manifest(ContextService& service, Request& request) {
  authorize(service, request, "manifest");
  const ordered_json doc = read_manifest(service.options().graph_manifest);
  ordered_json served = ordered_json::object();
  // These keys are written in either case, with null where the manifest lacks them.
  for (const char* key : {"node_count", "edge_count", "zuraza_root", "generated_at"}) {
    served[key] = value_or_null(doc, key);
  }
  ordered_json type_libs = ordered_json::array();
  const ordered_json sources = value_or_null(doc, "sources");
  // An empty document has null sources and gives an empty type_libs list.
  if (!sources.is_null()) {
    if (!sources.is_array()) throw std::runtime_error("manifest sources is not a list");
    for (const auto& source : sources) {
      type_libs.push_back({{"library", value_or_null(source, "library")},
                           {"sha256", value_or_null(source, "sha256")},
                           {"guid", value_or_null(source, "guid")}});
    }
  }
  ordered_json answer = answer_head(request);
  answer["served"] = std::move(served);
  answer["type_libs"] = std::move(type_libs);
  // Answered as once the start-up load has ended, as every route but /healthz.
  service.graphs().await_background_load();
  // One pointer serves the null test and the report, so a reload in between cannot swap the index.
  if (const IndexPtr index = service.graphs().index()) {
    answer["build"] = serve::build_drift::drift_report(*index, index->build_surface());
  } else {
    answer["build"] = {{"available", false}};
  }
  answer["missing_optional_files"] = service.optional_files().to_json();
  return answer;
}

HandlerResult admin_state(ContextService& service, Request& request) {
  authorize_admin(service, request);
  ordered_json answer = answer_head(request);
  answer["uptime"] = nullptr;
  // Waits so that the two flags below describe the finished load and not its middle.
  service.graphs().await_background_load();
  answer["loaded"] = service.graphs().index() != nullptr;
  answer["graph_loaded"] = service.graphs().graph() != nullptr;
  answer["usage"] = service.usage().snapshot();
  answer["idle_timeout_s"] = service.options().idle_timeout_s;
  answer["zuraza_install"] = brevane::zuraza_install::describe().to_json();
  answer["interop"] = serve::compiler_check::interop_status();
  answer["compiler_backend"] = serve::compiler_check::compiler_backend_name();
  return answer;
}

HandlerResult admin_reload_graph(ContextService& service, Request& request) {
  authorize_admin(service, request);
  // The load comes first: if it throws, the cached retrievers are not cleared and the literal true
  // values below are not reached.
  service.graphs().ensure_graph_loaded({.transitions = true, .force = true});
  service.optional_files().check(std::cerr);
  // The next search builds its retriever anew, over the corpus read again.
  service.retrievers().clear();
  serve::semantic_search::invalidate_retrieval();
  ordered_json answer = answer_head(request);
  answer["loaded"] = true;
  answer["graph_loaded"] = true;
  return answer;
}

HandlerResult admin_shutdown(ContextService& service, Request& request) {
  authorize_admin(service, request);
  // A Response is built here, unlike in the other handlers, because the exit has to hang on its
  // background list. The task holds its own copy of exit_process, as this handler has returned by
  // the time it runs.
  brevane::net::Response response = brevane::net::json_response(answer_head(request));
  // Runs once the answer has been sent.
  response.background.push_back([exit_process = service.options().exit_process] { exit_process(0); });
  return response;
}

}  // namespace serve::api
