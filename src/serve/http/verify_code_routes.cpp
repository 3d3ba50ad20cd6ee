/*
 * Turns a script upload into a verification answer. The handler parses the request, refuses
 * unsupported choices and oversized code, notes backend and digest for the event, and then runs
 * the check, with large scripts passing through a gate first. The check gathers diagnostics from
 * the compiler check, the GOST knowledge base and the interop status into one list, then sorts
 * them by severity. Only errors decide the verdict; warnings are reported beside it.
 */
#include "serve/http/verify_code_routes.h"

#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"
#include "serve/compiler/compiler_check.h"
#include "serve/compiler/toolchain.h"
#include "serve/compiler/verify_result_cache.h"
#include "serve/foundation/errors.h"
#include "serve/foundation/events.h"
#include "serve/gost/gost_kb.h"
#include "serve/http/api_records.h"
#include "serve/http/freed_memory.h"
#include "serve/http/large_check_gate.h"
#include "brevane/net/wire/json_body.h"
#include "brevane/net/wire/multipart.h"

#include <chrono>
#include <cstdio>

namespace serve::api {

namespace {

// "['a', 'b']": the sorted names as a bracketed list of quoted names.
std::string quoted_list(const std::set<std::string>& names) {
  // The opening bracket alone has size 1, so a larger size means a name was already written and a
  // comma is due. An empty set gives "[]".
  std::string out = "[";
  for (const auto& n : names) out += (out.size() > 1 ? ", '" : "'") + n + "'";
  return out + "]";
}

// The fallback applies only when the field is absent; a field sent empty comes back as empty text.
std::string form_text(const brevane::net::MultipartForm& form, const char* name, const char* fallback) {
  const auto* part = form.get(name);
  return part ? part->data : fallback;
}

// A diagnostic without a severity counts as an error, so an unlabelled one fails the verification.
bool is_error(const ordered_json& d) {
  auto it = d.find("severity");
  return it == d.end() || *it == "error";
}

// Unlike is_error, a missing severity does not match here, so no diagnostic lands in both lists.
// One with another severity appears in neither and stays only in the full list.
bool is_warning(const ordered_json& d) {
  auto it = d.find("severity");
  return it != d.end() && *it == "warning";
}

// What a stand-in backend checks against, for the interop warning.
std::string stand_in_checks(const std::string& backend) {
  // Without a stubs directory this backend gets the same sentence as "graph".
  if (backend == "stubs") {
    const auto dir = serve::compiler_check::_stubs_dir();
    if (dir) return "Scripts are type-checked against the generated stubs in " + dir->string() + ".";
  }
  return "No C# compile runs.";
}

// The interop warning when a stand-in backend compiles without the interop assemblies.
std::optional<ordered_json> interop_warning(const std::string& backend) {
  if (backend != "graph" && backend != "stubs") return std::nullopt;
  ordered_json status = serve::compiler_check::interop_status();
  if (status.value("interop_found", false)) return std::nullopt;
  // Copied out as text because status itself is moved into the warning's data below; a directory
  // that is not a string leaves the text empty.
  const std::string dir = status["interop_dir"].is_string() ? status["interop_dir"].get<std::string>() : "";
  return ordered_json{
      {"severity", "warning"},
      {"source", "interop_not_found"},
      {"code", "INTEROP_NOT_FOUND"},
      {"message", "Compiler fell back to '" + backend + "' backend: Interop.ZurazaAPI7.dll not found in " + dir +
                      ". " + stand_in_checks(backend) +
                      " Set ZURAZA_INTEROP_DIR to a folder holding the ZURAZA interop assemblies "
                      "(Interop.ZurazaAPI7.dll and the others) for full structural verification."},
      {"data", std::move(status)}};
}

}  // namespace

// Walks the bytes one sequence at a time and reports the position of the sequence's first byte,
// even when a later byte is at fault. For the bytes 61 62 C3 28 the lead C3 sits at position 2 and
// 28 is no continuation byte, so the text names byte 0xc3 in position 2.
std::optional<std::string> utf8_decode_error(std::string_view bytes) {
  auto describe = [&](std::size_t position, const char* reason) {
    // The fixed text, a 20-digit position and the longest reason used below come to under 100
    // characters, so the buffer holds every message.
    char text[128];
    std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(bytes[position]), position, reason);
    return std::string(text);
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would pass U+10FFFF, so
    // these bytes fall through to the invalid start case.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // E0 and F0 need a higher second byte, as a lower one would encode a value that fits a
      // shorter sequence. The F4 cap of 8F keeps the result within U+10FFFF.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return describe(i, "invalid start byte");
    }
    for (std::size_t n = 1; n < length; ++n) {
      // Tested for each byte in turn, so a wrong byte before the cut is reported as an invalid
      // continuation, and a sequence that is merely cut short as an unexpected end.
      if (i + n >= bytes.size()) return describe(i, "unexpected end of data");
      const auto c = static_cast<unsigned char>(bytes[i + n]);
      const unsigned char lo = n == 1 ? low : 0x80;
      const unsigned char hi = n == 1 ? high : 0xBF;
      if (c < lo || c > hi) return describe(i, "invalid continuation byte");
    }
    i += length;
  }
  return std::nullopt;
}

// Chooses the reader by the content type; a request without that header is read as JSON. Both
// paths return the same structure, but language and backend are not checked against the supported
// sets here: verify_code does that.
VerifyCodeInput _parse_verify_code(const Request& request) {
  const std::string content_type = request.header("content-type").value_or("");
  if (content_type.rfind("multipart/form-data", 0) == 0) {
    const auto form = brevane::net::parse_multipart_form(content_type, request.body());
    const auto* file = form.get("file");
    // A plain text field named "file" is refused too; the part has to be an uploaded file.
    if (file == nullptr || !file->is_file()) {
      throw serve::errors::invalid_request("multipart request must include a 'file' field");
    }
    if (auto error = utf8_decode_error(file->data)) {
      throw serve::errors::invalid_request("file must be valid UTF-8: " + *error);
    }
    // Compared in lower case, so "Yes" and "ON" switch it on. Any other text means off and is not
    // refused.
    const std::string include = brevane::text::lower(form_text(form, "include_csharp", "false"));
    return {file->data, form_text(form, "language", "python"), form_text(form, "backend", "auto"),
            include == "1" || include == "true" || include == "yes" || include == "on"};
  }

  ordered_json body;
  try {
    body = brevane::net::parse_json_text(request.body());
  } catch (const brevane::net::JsonTextError& e) {
    throw serve::errors::invalid_request("invalid JSON body: " + e.reason());
  }
  if (!body.is_object()) throw serve::errors::invalid_request("JSON body must be an object");
  ordered_json errors = ordered_json::array();
  // Validation collects its findings in errors, which lets the refusal carry them. The record's
  // fields are read only once that list is empty, since the typed reads below rely on it.
  ordered_json record = VERIFY_CODE_REQUEST.validate(body, {"body"}, errors);
  if (!errors.empty()) throw serve::errors::invalid_request("verify-code request validation failed", errors);
  return {record["code"].get<std::string>(), record["language"].get<std::string>(),
          record["backend"].get<std::string>(), record["include_csharp"].get<bool>()};
}

ordered_json _verify_code_sync(ContextService& service, const std::string& code, bool include_csharp,
                               const std::string& request_id) {
  namespace cc = serve::compiler_check;
  const IndexPtr index = service.graphs().require_index();
  const auto start = std::chrono::steady_clock::now();
  cc::Availability availability = cc::compiler_available();
  cc::VerifierServices services;
  services.cache = &cc::process_verify_cache();
  const cc::CodeVerification result = cc::check_code_compiler(*index, code, services);
  // The check itself may find the compiler unavailable after the first probe said otherwise; its
  // finding replaces the probe's, so the answer describes this run.
  if (result.compiler_unavailable) availability = {false, *result.compiler_unavailable};
  // Built from the check's result alone, before the GOST and interop warnings join the list. GOST
  // messages are appended to it further down; the interop warning appears only among the
  // diagnostics.
  std::optional<std::string> feedback = cc::compiler_feedback_text(*index, result);

  ordered_json diagnostics = ordered_json::array();
  for (const auto& d : result.diagnostics) diagnostics.push_back(d);
  for (const auto& w : serve::gost_kb::gost_obsolete_warnings(code)) diagnostics.push_back(w.to_json());
  if (auto warning = interop_warning(cc::compiler_backend_name())) diagnostics.push_back(std::move(*warning));

  ordered_json hard = ordered_json::array();
  ordered_json warnings = ordered_json::array();
  for (const auto& d : diagnostics) {
    if (is_error(d)) hard.push_back(d);
    if (is_warning(d)) warnings.push_back(d);
  }

  std::string gost_lines;
  for (const auto& w : warnings) {
    if (w.value("source", ordered_json(nullptr)) != "gost_kb") continue;
    // A warning without a usable message is written out as JSON, so it still leaves a line in the
    // feedback.
    const ordered_json message = w.value("message", ordered_json(nullptr));
    const bool has_message = message.is_string() && !message.get<std::string>().empty();
    gost_lines += (gost_lines.empty() ? "" : "\n") + (has_message ? message.get<std::string>() : brevane::text::dumps(w));
  }
  if (!gost_lines.empty()) feedback = feedback && !feedback->empty() ? *feedback + "\n" + gost_lines : gost_lines;

  // Warnings do not affect the verdict. An unavailable compiler shows in "verified", so a script
  // can pass and still be unverified.
  const bool passed = hard.empty();
  ordered_json answer = ordered_json::object();
  answer["ok"] = passed;
  answer["passed"] = passed;
  answer["version"] = "v1";
  answer["request_id"] = request_id;
  answer["verified"] = availability.available && result.transpiled;
  answer["compiler"] = {{"backend", cc::compiler_backend_name()},
                        {"available", availability.available},
                        {"message", availability.reason}};
  answer["transpiled"] = result.transpiled;
  // The counts are taken before the lists are moved into the answer, because a moved-from list no
  // longer has its size.
  const auto diagnostic_count = diagnostics.size();
  const auto error_count = hard.size();
  const auto warning_count = warnings.size();
  answer["diagnostics"] = std::move(diagnostics);
  answer["hard_diagnostics"] = std::move(hard);
  answer["warnings"] = std::move(warnings);
  answer["feedback"] = feedback ? ordered_json(*feedback) : ordered_json(nullptr);
  answer["summary"] = {{"diagnostic_count", diagnostic_count},
                       {"error_count", error_count},
                       {"warning_count", warning_count},
                       {"ms", elapsed_ms(start)}};
  // The key is present only on request, and is null when the check produced no C# text.
  if (include_csharp) answer["csharp"] = result.csharp ? ordered_json(*result.csharp) : ordered_json(nullptr);
  return answer;
}

// A refusal quotes the client's choice; a huge one is quoted by its start.
constexpr std::size_t MAX_QUOTED_CHOICE_BYTES = 100;

std::string quoted_choice(const std::string& choice) {
  return "'" + brevane::text::utf8_prefix(choice, MAX_QUOTED_CHOICE_BYTES) + "'";
}

HandlerResult verify_code(ContextService& service, Request& request) {
  authorize(service, request, "verify_code");
  const VerifyCodeInput input = _parse_verify_code(request);
  if (!SUPPORTED_LANGUAGES().count(input.language)) {
    throw serve::errors::invalid_request("unsupported language " + quoted_choice(input.language) +
                                         ". Supported: " + quoted_list(SUPPORTED_LANGUAGES()));
  }
  if (!SUPPORTED_VERIFY_BACKENDS().count(input.backend)) {
    throw serve::errors::invalid_request(
        "unsupported backend " + quoted_choice(input.backend) + ". Per-request backend selection is not implemented yet; only " +
        quoted_list(SUPPORTED_VERIFY_BACKENDS()) +
        " is accepted. Set ZURAZA_VERIFY_BACKEND server-side to choose interop|stubs|graph.");
  }
  // The limit applies to bytes, not characters, and code of exactly the limit is accepted.
  const std::int64_t limit = service.options().max_code_bytes;
  if (static_cast<std::int64_t>(input.code.size()) > limit) {
    throw serve::errors::payload_too_large("code exceeds " + std::to_string(limit) + " bytes");
  }
  // Filled in before the check starts, so backend and digest are already recorded if the
  // verification throws.
  ordered_json& extra = _event_extra(request);
  extra["backend"] = serve::compiler_check::compiler_backend_name();
  auto digest = serve::events::code_hash(input.code);
  extra["code_sha256"] = digest ? ordered_json(*digest) : ordered_json(nullptr);
  // Strictly above the threshold: a script of exactly LARGE_SCRIPT_BYTES takes no turn and does
  // not wait at the gate.
  const bool large = input.code.size() > LARGE_SCRIPT_BYTES;
  std::optional<LargeCheckGate::Turn> turn;
  if (large) turn.emplace(service.large_checks().enter());
  // Ends before the turn: the next large check starts on a returned heap.
  const FreedMemoryReturn::Scope freed = service.freed_memory().enter(large);
  // The answer is built while the turn and the memory scope are still held; both are released as
  // the function returns.
  return _verify_code_sync(service, input.code, input.include_csharp, _rid(request));
}

}  // namespace serve::api
