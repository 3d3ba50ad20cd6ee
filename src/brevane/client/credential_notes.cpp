/*
 * Turns the recorded origins of addresses and credentials into phrases for error messages. The
 * public functions pick the setting's wording and its origin; token_note then words stored and
 * missing credentials, and given_where words those found in an argument, a variable or the config
 * file. A discovered runner token is handled before either of them.
 */
#include "brevane/client/credential_notes.h"

namespace brevane::client {
namespace {

using config::Origin;

// The wording of one setting: its name for people, its option and variable.
struct Setting {
  const char* name;
  const char* option;
  const char* variable;
};

constexpr Setting API_KEY{"API key", "--api-key", "ZURAZA_API_KEY"};
constexpr Setting RUNNER_TOKEN{"runner token", "--runner-token", "ZURAZA_RUNNER_TOKEN"};

// How a given setting was found: explicitly, in a variable or in the file.
std::string given_where(const Setting& setting, Origin origin, const config::Origins& origins) {
  switch (origin) {
    case Origin::argument: return std::string("given explicitly (") + setting.option + ")";
    case Origin::environment: return std::string("in ") + setting.variable;
    case Origin::file: return "in " + origins.config_file.string();
    // Store, fallback and discovery have no wording here, so callers must deal with them first;
    // otherwise the phrase ends in nothing.
    default: return {};
  }
}

std::string token_note(const Setting& setting, Origin origin, const config::Origins& origins) {
  const std::string name = setting.name;
  if (origin == Origin::store) {
    return "sent the " + name + " stored by `brevane configure " + setting.option + "` in " + origins.store_location;
  }
  if (origin != Origin::fallback) return "sent the " + name + " " + given_where(setting, origin, origins);
  // A problem with the store is named as the reason, since "none is given" would hide that a
  // stored credential could not be looked up.
  if (origins.store_problem) return "no " + name + " was sent: " + *origins.store_problem;
  return "no " + name + " was sent: none is given, set in " + setting.variable + ", configured or stored";
}

}  // namespace

std::string address_origin(const config::Origins& origins, bool hosted) {
  const Origin origin = hosted ? origins.hosted_url : origins.runner_url;
  // Both services share the word "address"; only the option and the variable tell them apart.
  const Setting setting = hosted ? Setting{"address", "--hosted-url", "ZURAZA_CONTEXT_URL"}
                                 : Setting{"address", "--runner-url", "ZURAZA_RUNNER_URL"};
  return "the address " + given_where(setting, origin, origins);
}

std::string api_key_note(const config::Origins& origins) { return token_note(API_KEY, origins.api_key, origins); }

std::string runner_token_note(const config::Origins& origins, const std::string& runner_url) {
  if (origins.runner_token == Origin::discovery) {
    return "sent the token that the runner at " + runner_url + " published in its discovery file";
  }
  std::string note = token_note(RUNNER_TOKEN, origins.runner_token, origins);
  // Added to either outcome, a token sent or none, because the published token was not the one
  // used.
  if (origins.runner_published_other_token) {
    note += "; the runner at " + runner_url + " published a different token, used only when no runner token is set";
  }
  return note;
}

}  // namespace brevane::client
