// Unpacking release archives into a staging folder and merging their payload
// into the install folder.
//
//   _extract("asset0_llama.zip", tmp / "extract0");     // every member checked first
//   fs::path root = _payload_root(tmp / "extract0");    // the folder of llama-server
//   _copytree_merge(root, target);                      // files only, nothing deleted
//
// _extract refuses (FatalExit, nothing written) members whose path is
// absolute or leaves the staging folder, and links and device entries of
// either format. Permission bits are kept, set-id bits dropped. Archive
// reader failures throw std::runtime_error.
#pragma once

#include "scripts/bootstrap_llamacpp/release.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace scripts::bootstrap_llamacpp {

namespace fs = std::filesystem;

void _extract(const fs::path& archive, const fs::path& dest);
fs::path _payload_root(const fs::path& extract_dir);
std::optional<fs::path> _scan_binary(const fs::path& folder);
void _copytree_merge(const fs::path& src, const fs::path& dst);

// Asset i's downloaded file name: "asset<i>_<name>". FatalExit when the
// listed name is not one plain path component.
std::string _asset_file_name(std::size_t index, const std::string& name);

// Downloads, unpacks and merges each asset in turn; the server program's path.
fs::path install_assets(const std::vector<AssetRecord>& assets, const fs::path& target);

}  // namespace scripts::bootstrap_llamacpp
