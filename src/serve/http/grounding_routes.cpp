/*
 * Authorizes the request, obtains the graph pointers and copies the keys of a computed JSON map
 * over the answer head. Classification works with whatever index is present, null included, while
 * the context route needs both structures and fails if they cannot be loaded.
 */
#include "serve/http/grounding_routes.h"

#include "serve/context/context_endpoint.h"
#include "serve/grounding/runtime_classify_endpoint.h"

namespace serve::api {

HandlerResult runtime_classify(ContextService& service, Request& request) {
  authorize(service, request, "runtime_classify");
  // The graph is used when loaded, never loaded here; a start-up load under
  // way is waited for.
  service.graphs().await_background_load();
  // Holding the shared pointer until the end keeps index.get() valid if a reload replaces the
  // index meanwhile.
  const IndexPtr index = service.graphs().index();
  ordered_json answer = answer_head(request);
  const ordered_json classified = serve::runtime_classify::runtime_classify_answer(
      request.body_record["runner_result"], index.get(), serve::runtime_classify::runner_access_from_settings());
  for (const auto& [key, value] : classified.items()) answer[key] = value;
  return answer;
}

HandlerResult context(ContextService& service, Request& request) {
  authorize(service, request, "context");
  const auto body = ContextRequest::from_record(request.body_record);
  // Recorded before the graph is required, so it is set even if that throws.
  _event_extra(request)["backend"] = body.retrieval_backend;
  const auto [index, graph] = service.graphs().require_graph();
  ordered_json answer = answer_head(request);
  const ordered_json grounded = context_answer(
      body, *index, *graph,
      [&service](const std::string& kind, const std::string& model) { return service.retrievers().get(kind, model); });
  for (const auto& [key, value] : grounded.items()) answer[key] = value;
  return answer;
}

}  // namespace serve::api
