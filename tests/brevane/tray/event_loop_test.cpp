/*
 * Checks that the event queue delivers posted messages and timer ticks to one handler until that
 * handler quits, and that menu entries map to and from their identifiers. The code given to quit
 * comes back as the result of run.
 */
#include "brevane/tray/event_loop.h"
#include "brevane/tray/menu.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brevane::tray {
namespace {

TEST(EventQueue, HandlesPostedMessagesInOrderAndNothingAfterQuit) {
  EventQueue queue;
  std::vector<int> seen;
  std::thread poster([&] {
    for (int id = 1; id <= 50; ++id) queue.post({Message::Kind::command, id});
    queue.post({Message::Kind::close});
    // Queued behind the close message, so it must never reach the handler; the size check of 50
    // would catch it.
    queue.post({Message::Kind::command, 99});
  });
  const int code = queue.run([&](const Message& m) {
    if (m.kind == Message::Kind::close) return queue.quit(7);
    seen.push_back(m.id);
  });
  poster.join();
  EXPECT_EQ(code, 7);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST(EventQueue, TimerTicksUntilQuit) {
  EventQueue queue;
  queue.set_timer(std::chrono::milliseconds(5));
  int ticks = 0;
  const int code = queue.run([&](const Message& m) {
    ASSERT_EQ(m.kind, Message::Kind::timer);
    if (++ticks == 3) queue.quit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ticks, 3);
}

TEST(Menu, EntriesInOrderAndChoicesByLabelOrIdentifier) {
  std::vector<int> ids;
  for (const auto& e : menu_entries()) ids.push_back(e.id);
  // The 0 entries are no commands: 0 has an empty label and "0" is refused as a choice below.
  EXPECT_EQ(ids, (std::vector<int>{1001, 1006, 0, 1002, 1003, 1005, 1004, 0, 1007, 0, 1008}));
  EXPECT_EQ(menu_id_for("Exit"), MENU_EXIT);
  EXPECT_EQ(menu_id_for("Start embed server"), MENU_EMBED);
  EXPECT_EQ(menu_id_for("1004"), MENU_STOP);
  // A choice must match in full and in case: "1004x" fails although 1004 is an identifier.
  for (const char* nothing : {"", "0", "exit", "1009", "1004x", "-1"}) EXPECT_FALSE(menu_id_for(nothing)) << nothing;
  EXPECT_EQ(menu_label(MENU_REFRESH), "Refresh now");
  EXPECT_EQ(menu_label(0), "");
}

}  // namespace
}  // namespace brevane::tray
