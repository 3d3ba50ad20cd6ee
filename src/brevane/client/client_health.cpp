// Health of both services, and the doctor's retrieval and build-drift probes.
#include "brevane/client/client.h"

#include "brevane/records/printed_form.h"
#include "brevane/text/json_text.h"

namespace brevane::client {
namespace {

using records::truthy;

// Booleans as "True"/"False", missing and null as "None", texts as they are.
std::string shown(const Json& object, const char* key) {
  // The key is checked before indexing because nlohmann's operator[] on a const object has no
  // defined result for a missing key. Anything that is not an object also ends here, so a null
  // runner answer shows "None".
  if (!object.is_object() || !object.contains(key)) return "None";
  const Json& value = object[key];
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return value.get<std::string>();
  return text::dumps(value);
}

// Returns a copy, with null for a missing key or a non-object, so calls can be nested over answers
// of unknown shape.
Json member_or_null(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

std::size_t count_of(const Json& list) { return list.is_array() ? list.size() : 0; }

}  // namespace

// The hosted request stands outside the try block, so its failure leaves health() as an exception.
// A runner failure is turned into ok=false and a line in the feedback instead, and the hosted part
// of the report survives.
HealthResult Client::health(bool include_runner) {
  const Json hosted = transport_->request("GET", "hosted", "/healthz");
  bool ok = truthy(member_or_null(hosted, "ok"));
  const Json compiler = records::map_or_empty(member_or_null(hosted, "compiler"));
  // A compiler map without "backend" reads "unknown", while one whose backend is null reads
  // "None".
  std::string feedback = "hosted ok=" + shown(hosted, "ok") + " compiler=" +
                         (compiler.contains("backend") ? shown(compiler, "backend") : "unknown") +
                         " compiler_available=" + shown(compiler, "available");
  Json runner = nullptr;
  if (include_runner) {
    try {
      runner = transport_->request("GET", "runner", "/healthz",
                                   {.timeout_s = static_cast<double>(config_->runner_timeout_s)});
      // Both services must report ok. Without include_runner this line is not reached and the
      // hosted answer alone decides.
      ok = ok && truthy(member_or_null(runner, "ok"));
      feedback += "; runner ok=" + shown(runner, "ok") + " auth_required=" + shown(runner, "auth_required") +
                  " message=" + shown(runner, "message");
    } catch (const std::exception& e) {
      // Drops an answer that was already assigned when a later step in the block threw, so the
      // fields read from runner below become null or empty.
      runner = nullptr;
      ok = false;
      feedback += std::string("; runner unavailable: ") + e.what();
    }
  }
  HealthResult result({.ok = ok,
                       .request_id = records::optional_text(member_or_null(hosted, "request_id")),
                       .status = "health",
                       .feedback = feedback,
                       .raw = {{"hosted", hosted}, {"runner", runner}}});
  result.hosted = hosted;
  result.runner = runner;
  result.compiler = compiler;
  result.runner_limits = records::map_or_empty(member_or_null(runner, "limits"));
  // Tells whether an API key is configured here; it is not read from the service's answer.
  result.hosted_auth_required = config_->api_key && !config_->api_key->empty();
  result.runner_auth_required = member_or_null(runner, "auth_required");
  return result;
}

// Extends health(true) with two independent probes. A failed search clears ok, while a failed
// manifest is only recorded in raw["manifest_error"], so build drift never changes the verdict.
HealthResult Client::doctor() {
  HealthResult health = this->health(true);
  std::string suffix;
  try {
    // One hit is enough to show that search answers with the configured backend and model. The
    // request goes straight to the transport, not through cached_get, so a stored answer cannot
    // hide a failing search.
    const Query params{{"q", "active document"},
                       {"k", "1"},
                       {"backend", config_->retrieval_backend},
                       {"model", config_->embedding_model}};
    const Json search = transport_->request("GET", "hosted", "/v1/search", {.params = params});
    health.raw["search"] = search;
    health.retrieval_backend = records::optional_text(member_or_null(search, "backend"));
    health.retrieval_model = records::optional_text(member_or_null(search, "model"));
    health.retrieval_ok = true;
    suffix = "; retrieval: " + shown(search, "backend") +
             " hits=" + std::to_string(count_of(member_or_null(search, "hits")));
    const Json summary = member_or_null(search, "summary");
    // Only the JSON boolean true counts; 1 or "true" does not, unlike the ok flags above, which go
    // through truthy.
    if (summary.is_object() && member_or_null(summary, "degraded") == true) {
      const Json requested = member_or_null(search, "requested_backend");
      // When the answer does not name the requested backend, the configured one was the one sent.
      // With "dense" configured, the line then ends in "degraded(from dense)".
      suffix += " degraded(from " + (requested.is_null() ? config_->retrieval_backend : shown(search, "requested_backend")) + ")";
    }
  } catch (const std::runtime_error&) {
    health.ok = false;
    // With no answer to read, the report names the backend and model that were asked for.
    health.retrieval_backend = config_->retrieval_backend;
    health.retrieval_model = config_->embedding_model;
    health.retrieval_ok = false;
    health.raw["search_error"] = "retrieval unavailable";
    suffix = "; retrieval unavailable";
  }
  try {
    const ManifestResult manifest = this->manifest();
    health.raw["manifest"] = manifest.raw;
    const Json build = manifest.build.is_object() ? manifest.build : Json::object();
    const Json counts = records::map_or_empty(member_or_null(build, "counts"));
    // A missing build becomes an empty object above, so it takes the else branch and reads as
    // unknown drift.
    if (member_or_null(build, "available") == true) {
      suffix += "; build drift: confirmed=" + shown(counts, "confirmed") + " kb_only=" + shown(counts, "kb_only");
    } else {
      suffix += "; build drift: unknown (no build surface)";
    }
  } catch (const std::exception& e) {
    health.raw["manifest_error"] = e.what();
  }
  // The probes' lines join the health line, and the whole text is bounded again.
  health.append_feedback(suffix.substr(2), "; ");  // suffix opens with "; "
  return health;
}

}  // namespace brevane::client
