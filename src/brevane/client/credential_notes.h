// What a refused or unanswered request tells people about the address or
// credential it used: where it came from, never its value.
//
//   address_origin(origins, true)          // "the address given explicitly (--hosted-url)"
//   runner_token_note(origins, url)        // "sent the runner token stored by `brevane configure
//                                          //  --runner-token` in ...; the runner at ... published a different one"
//
// Pure functions of the resolution's origins.
#pragma once

#include "brevane/config/resolve.h"

#include <string>

namespace brevane::client {

// Where the context service's (hosted) or the runner's address came from;
// only for an address the user gave.
std::string address_origin(const config::Origins& origins, bool hosted);
// Which API key went with a request, or why none did.
std::string api_key_note(const config::Origins& origins);
// Which runner token went to the runner at `runner_url`, or why none did.
std::string runner_token_note(const config::Origins& origins, const std::string& runner_url);

}  // namespace brevane::client
