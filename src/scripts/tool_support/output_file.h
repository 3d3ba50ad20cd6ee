// Replacing an output file as a whole: the bytes go to a temporary file
// beside it, which is renamed over the target only when it is complete, so a
// reader (or a failed run) never sees a half-written file.
//
//   replace_file(kb / "graph" / "cast_groups.jsonl", text);   // std::system_error on failure
//
// Stateless; safe from any thread (each call uses its own temporary name).
#pragma once

#include <filesystem>
#include <string_view>

namespace scripts::tool_support {

// Writes `bytes` to `path`, replacing what was there. The folder must exist.
// On failure the target is unchanged, the temporary file is removed and
// std::system_error is thrown with the operating system's reason.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace scripts::tool_support
