// The tray menu: its entries in order (identifier 0 is a separator) and the
// lookup from what a person chose to the entry's identifier.
//
//   for (const MenuEntry& e : menu_entries()) add(e.id, e.label);
//   menu_id_for("Exit");   // MENU_EXIT
//   menu_id_for("1004");   // MENU_STOP
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::tray {

inline constexpr int MENU_DASHBOARD = 1001;
inline constexpr int MENU_RESTART = 1002;
inline constexpr int MENU_START = 1003;
inline constexpr int MENU_STOP = 1004;
inline constexpr int MENU_EMBED = 1005;
inline constexpr int MENU_LOGS = 1006;
inline constexpr int MENU_REFRESH = 1007;
inline constexpr int MENU_EXIT = 1008;

struct MenuEntry {
  int id;             // 0: separator
  const char* label;  // empty for a separator
};

const std::vector<MenuEntry>& menu_entries();
// An entry's label or its decimal identifier; nothing for anything else.
std::optional<int> menu_id_for(std::string_view choice);
// The label of an identifier; empty when there is no such entry.
std::string menu_label(int id);

}  // namespace brevane::tray
