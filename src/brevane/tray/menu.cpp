/*
 * Both lookups search the one static table that menu_entries() hands out, so an entry added there
 * is found without further changes.
 */
#include "brevane/tray/menu.h"

#include <charconv>

namespace brevane::tray {

const std::vector<MenuEntry>& menu_entries() {
  static const std::vector<MenuEntry> entries = {
      {MENU_DASHBOARD, "Open dashboard"},
      {MENU_LOGS, "Open logs"},
      {0, ""},
      {MENU_RESTART, "Restart all"},
      {MENU_START, "Start services"},
      {MENU_EMBED, "Start embed server"},
      {MENU_STOP, "Stop services"},
      {0, ""},
      {MENU_REFRESH, "Refresh now"},
      {0, ""},
      {MENU_EXIT, "Exit"},
  };
  return entries;
}

std::optional<int> menu_id_for(std::string_view choice) {
  int number = 0;
  const auto [end, error] = std::from_chars(choice.data(), choice.data() + choice.size(), number);
  // The whole text must be a number: "1004" is looked up as an identifier, while "1004x" stops at
  // the x and is compared with the labels.
  const bool numeric = error == std::errc() && end == choice.data() + choice.size();
  for (const MenuEntry& entry : menu_entries()) {
    // Separators are skipped, or "0" and an empty choice would match them.
    if (entry.id != 0 && (numeric ? entry.id == number : choice == entry.label)) return entry.id;
  }
  return std::nullopt;
}

std::string menu_label(int id) {
  for (const MenuEntry& entry : menu_entries()) {
    if (entry.id != 0 && entry.id == id) return entry.label;
  }
  return {};
}

}  // namespace brevane::tray
