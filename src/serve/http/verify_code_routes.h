// The code-verification route, POST /v1/verify-code: reads the script from a
// JSON body or a multipart upload, refuses an unsupported language or
// backend and a script above the code-size limit, records the verifier
// backend and the code's digest for the event line, and answers the static
// verification (sandbox builtins, cast and application-constant warnings,
// the C# compile) with the GOST obsolete-standard and missing-interop
// warnings of this service. A verification that ran answers 200 whatever
// its verdict.
//
// Each request runs on its own connection thread, so a compile never holds
// up another request (health included); several verifications may run at
// once, but scripts above LARGE_SCRIPT_BYTES one at a time (large_check_gate.h).
#pragma once

#include "serve/http/route_support.h"

#include <optional>
#include <string>
#include <string_view>

namespace serve::api {

struct VerifyCodeInput {
  std::string code;
  std::string language;
  std::string backend;
  bool include_csharp = false;
};

HandlerResult verify_code(ContextService& service, Request& request);

// The script and options of a request; throws invalid_request (422) for a
// body that does not hold them and HttpError 400 for a malformed form.
VerifyCodeInput _parse_verify_code(const Request& request);

// The answer map of a verification (blocking: it may run the C# compiler).
ordered_json _verify_code_sync(ContextService& service, const std::string& code, bool include_csharp,
                               const std::string& request_id);

// The decoder's description of the first invalid UTF-8 sequence, in the form
// "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte";
// nothing for valid UTF-8.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

}  // namespace serve::api
