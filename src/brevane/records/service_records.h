// Records of the services' own state: health of both services, the context
// service's knowledge-base manifest, and the client and API versions.
//
//   auto manifest = ManifestResult::from_raw(payload);  // "KB nodes=372 edges=463 type_libs=3 ..."
//   auto version = VersionInfoResult::from_manifest(brevane::VERSION, manifest);
//   HealthResult health({.ok = true, .status = "health", .feedback = "hosted: ok"});
//   health.append_feedback("runner: down");              // bounded again
//
// Plain values; see result.h for the shared rules.
#pragma once

#include "brevane/records/result.h"

namespace brevane::records {

// Filled by the client library from the two health answers.
class HealthResult : public SDKResult {
 public:
  explicit HealthResult(ResultFields fields) : SDKResult(std::move(fields), "HealthResult") {}

  Json hosted = nullptr;   // the context service's health answer, or null
  Json runner = nullptr;   // the live runner's health answer, or null
  Json compiler = Json::object();
  Json runner_limits = Json::object();
  Json hosted_auth_required = nullptr;
  Json runner_auth_required = nullptr;
  Text retrieval_backend;
  Text retrieval_model;
  Json retrieval_ok = nullptr;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// GET /v1/manifest.
class ManifestResult : public SDKResult {
 public:
  explicit ManifestResult(ResultFields fields) : SDKResult(std::move(fields), "ManifestResult") {}
  // Status "manifest"; the status argument is accepted and not used.
  static ManifestResult from_raw(const Json& raw, Text status = std::nullopt);

  Json served = Json::object();
  JsonList type_libs;
  Json build = Json::object();

 protected:
  std::vector<PrintedField> own_fields() const override;
};

class VersionInfoResult : public SDKResult {
 public:
  explicit VersionInfoResult(ResultFields fields) : SDKResult(std::move(fields), "VersionInfoResult") {}
  // Status "version"; raw is {"sdk_version": ..., "manifest": <manifest raw>}.
  static VersionInfoResult from_manifest(const std::string& sdk_version, const ManifestResult& manifest);

  std::string sdk_version;
  Text api_version;
  std::optional<ManifestResult> manifest;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

}  // namespace brevane::records
