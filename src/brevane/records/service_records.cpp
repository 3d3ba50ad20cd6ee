/*
 * Builds the manifest and version records from JSON and lists the fields that each service record
 * adds to the base printed form. Both factories compose a one-line feedback first, pass it to the
 * constructor to be bounded, then fill the kind's own fields. The version record is made from a
 * finished manifest record, whose ok and request_id it carries on.
 */
#include "brevane/records/service_records.h"

namespace brevane::records {

// The order here is the printed order, and equality compares the same list, so a new field must be
// added here to count in either.
std::vector<PrintedField> HealthResult::own_fields() const {
  return {printed("hosted", hosted),
          printed("runner", runner),
          printed("compiler", compiler),
          printed("runner_limits", runner_limits),
          printed("hosted_auth_required", hosted_auth_required),
          printed("runner_auth_required", runner_auth_required),
          printed("retrieval_backend", retrieval_backend),
          printed("retrieval_model", retrieval_model),
          printed("retrieval_ok", retrieval_ok)};
}

ManifestResult ManifestResult::from_raw(const Json& raw, Text) {
  const Json served = map_or_empty(value_at(raw, "served"));
  const Json build = map_or_empty(value_at(raw, "build"));
  JsonList type_libs = list_of(value_at(raw, "type_libs"));
  // A missing count reads as null and prints as None. With 372 nodes, 463 edges and three
  // libraries this gives "KB nodes=372 edges=463 type_libs=3".
  std::string feedback = "KB nodes=" + text_form(value_at(served, "node_count")) +
                         " edges=" + text_form(value_at(served, "edge_count")) +
                         " type_libs=" + std::to_string(type_libs.size());
  if (truthy(build)) {
    const Json counts = map_or_empty(value_at(build, "counts"));
    feedback += truthy(value_at(build, "available"))
                    ? " build_confirmed=" + text_form(value_at(counts, "confirmed")) +
                          " kb_only=" + text_form(value_at(counts, "kb_only"))
                    : " build=unknown";
  }
  ManifestResult record(payload_fields(raw, "manifest", std::move(feedback)));
  record.served = served;
  // Moved only now, because the feedback above needed its size.
  record.type_libs = std::move(type_libs);
  record.build = build;
  return record;
}

std::vector<PrintedField> ManifestResult::own_fields() const {
  return {printed("served", served), printed("type_libs", type_libs), printed("build", build)};
}

VersionInfoResult VersionInfoResult::from_manifest(const std::string& sdk_version, const ManifestResult& manifest) {
  // Refers into manifest.raw. A null version shows as api=None in the feedback, yet leaves
  // api_version absent.
  const Json& api = value_at(manifest.raw, "version");
  std::string feedback = "sdk=" + sdk_version + " api=" + text_form(api) +
                         " kb_nodes=" + text_form(value_at(manifest.served, "node_count")) +
                         " kb_edges=" + text_form(value_at(manifest.served, "edge_count"));
  Json raw = Json::object();
  raw["sdk_version"] = sdk_version;
  raw["manifest"] = manifest.raw;
  VersionInfoResult record({.ok = manifest.ok,
                            .request_id = manifest.request_id,
                            .status = "version",
                            .feedback = std::move(feedback),
                            .raw = std::move(raw)});
  record.sdk_version = sdk_version;
  record.api_version = optional_text(api);
  record.manifest = manifest;
  return record;
}

std::vector<PrintedField> VersionInfoResult::own_fields() const {
  // Text(...) picks the overload: a bare std::string converts equally well to Json and to Text,
  // which would make the call ambiguous.
  return {printed("sdk_version", Text(sdk_version)), printed("api_version", api_version),
          printed("manifest", manifest)};
}

}  // namespace brevane::records
