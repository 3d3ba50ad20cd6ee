// Links the client foundations without any service target: the build fails
// if configuration or records come to need one.
#include "brevane/config/resolve.h"
#include "brevane/records/live_records.h"

int main() {
  const auto config = brevane::config::Config::from_mapping(brevane::config::Json::object());
  const auto record = brevane::records::SDKResult::from_raw({{"ok", true}});
  return config.hosted_url == brevane::config::DEFAULT_HOSTED_URL && record.passed() ? 0 : 1;
}
