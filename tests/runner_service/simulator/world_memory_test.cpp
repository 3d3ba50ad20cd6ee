// The simulated world's memory over the sample knowledge base: what it
// holds comes back when documents close or the world is reset, and a world
// at its bound refuses growth with E_OUTOFMEMORY while everything else
// still works.
#include "runner_service/simulator/world.h"

#include "runner_service/simulator/hresults.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace runner_service::simulator {
namespace {

// Long enough that the name outweighs the other costs of a part, so changes in held() are easy to
// attribute and a small bound fills after a few dozen parts.
const std::string LONG_NAME(30000, 'x');

// Drives a World directly through its JSON request handler, with no process or socket in between.
// Handles from one answer are fed into the next request, and held() is compared before and after
// to see what an operation cost or gave back.
class WorldMemory : public ::testing::Test {
 protected:
  void open_world(std::size_t limit_bytes) {
    // emplace destroys the world before it builds the next one, so handles from the former are
    // void. That is why docs_ is fetched again here, and why a test that wants another bound calls
    // this before taking handles.
    world_.emplace(TypeModel::load(std::filesystem::path(BREVANE_SOURCE_DIR) / "data"), limit_bytes);
    Json app = ask({{"op", "attach"}, {"prog_id", "ZURAZA.Application.7"}})["value"]["dispatch"];
    docs_ = ask({{"op", "get"}, {"handle", app}, {"name", "Documents"}})["value"]["dispatch"];
  }
  void SetUp() override { open_world(MemoryBudget::DEFAULT_LIMIT_BYTES); }

  // The default Faults means no fault switches are set, so an error in an answer comes from the
  // world itself.
  Json ask(const Json& request) { return world_->handle(request, Faults{}); }
  Json get(const Json& handle, const std::string& interface, const std::string& name) {
    return ask({{"op", "get"}, {"handle", handle}, {"interface", interface}, {"name", name}});
  }
  Json call(const Json& handle, const std::string& interface, const std::string& name, Json args = Json::array()) {
    return ask({{"op", "call"}, {"handle", handle}, {"interface", interface}, {"name", name}, {"args", args}});
  }
  Json count() { return get(docs_, "IDocuments", "Count")["value"]; }
  // A new part whose top part carries `name`; the answers of the Add and of the put.
  std::pair<Json, Json> add_part(const std::string& name) {
    // Three requests in a row, Add, TopPart and the put of Name, stopping at the first that fails.
    // The second of the pair is then that failed answer, so callers need only look there to learn
    // whether the whole chain worked.
    Json doc = call(docs_, "IDocuments", "Add", {4, true});
    if (!doc["ok"].get<bool>()) return {doc, doc};
    Json top = get(doc["value"]["dispatch"], "IZurazaDocument3D", "TopPart");
    if (!top["ok"].get<bool>()) return {doc, top};
    return {doc, ask({{"op", "put"}, {"handle", top["value"]["dispatch"]}, {"interface", "IPart7"}, {"name", "Name"},
                      {"value", name}})};
  }
  std::size_t held() const { return world_->memory().held(); }

  std::optional<World> world_;
  Json docs_;
};

TEST_F(WorldMemory, ClosingADocumentFreesEverythingItHeld) {
  const std::size_t before = held();
  Json kept = add_part("kept").first["value"]["dispatch"];
  // Measured with the first document open, so closing the second must bring the count back to
  // exactly this figure, neither leaking nor freeing part of the first.
  const std::size_t with_one = held();
  Json doc = add_part(LONG_NAME).first["value"]["dispatch"];
  Json top = get(doc, "IZurazaDocument3D", "TopPart")["value"]["dispatch"];
  // The name alone accounts for 30,000 bytes, and the document must cost more than that on top.
  EXPECT_GT(held(), with_one + LONG_NAME.size());
  EXPECT_EQ(call(doc, "IZurazaDocument", "Close", {0})["value"], true);
  EXPECT_EQ(held(), with_one);
  // What the closed document held is gone; the other document is untouched.
  EXPECT_EQ(get(top, "IPart7", "Name")["hresult"], RPC_E_DISCONNECTED);
  EXPECT_EQ(call(doc, "IZurazaDocument", "Close", {0})["hresult"], RPC_E_DISCONNECTED);
  EXPECT_EQ(get(get(kept, "IZurazaDocument3D", "TopPart")["value"]["dispatch"], "IPart7", "Name")["value"], "kept");
  call(kept, "IZurazaDocument", "Close", {0});
  EXPECT_EQ(held(), before);
}

TEST_F(WorldMemory, ASelectionLosesWhatWasFreedWithItsDocument) {
  Json keeper = add_part("keeper").first["value"]["dispatch"];
  Json selection = get(keeper, "IZurazaDocument3D", "SelectionManager")["value"]["dispatch"];
  Json own = get(keeper, "IZurazaDocument3D", "TopPart")["value"];
  Json other = add_part("other").first["value"]["dispatch"];
  Json foreign = get(other, "IZurazaDocument3D", "TopPart")["value"];
  // The foreign part is selected first, so it takes index 0 and the own part index 1. After the
  // other document closes, the count is 1 and the own part is found at index 0: the entry is
  // removed, not left as a gap.
  call(selection, "ISelectionManager", "Select", {foreign});
  call(selection, "ISelectionManager", "Select", {own});
  call(other, "IZurazaDocument", "Close", {0});
  EXPECT_EQ(call(selection, "ISelectionManager", "GetCount")["value"], 1);
  EXPECT_EQ(call(selection, "ISelectionManager", "GetByIndex", {0})["value"]["dispatch"], own["dispatch"]);
  EXPECT_EQ(get(own["dispatch"], "IPart7", "Name")["value"], "keeper");  // a selection owns nothing it was given
}

TEST_F(WorldMemory, AWorldAtItsBoundRefusesGrowthAndKeepsServing) {
  // Replaces the default world by one bounded at 1 MiB. At 30,000 bytes a name, at most 34 such
  // parts fit (1,048,576 / 30,000), so the loop of 100 below is sure to meet the bound.
  open_world(1 << 20);
  const std::size_t before = held();
  Json kept = add_part("short").first["value"]["dispatch"];
  Json kept_top = get(kept, "IZurazaDocument3D", "TopPart")["value"]["dispatch"];
  std::pair<Json, Json> refused;
  Json open_before;
  for (int added = 0; added < 100; ++added) {
    // Read before each attempt, so that after the loop it still tells how many documents were open
    // when the refused attempt began.
    open_before = count();
    refused = add_part(LONG_NAME);
    if (!refused.second["ok"].get<bool>()) break;
    ASSERT_LE(held(), std::size_t{1} << 20);
  }
  // The refusal may come from any of the three steps in add_part. The error code has to be the
  // same for each.
  ASSERT_EQ(refused.second["hresult"], E_OUTOFMEMORY) << refused.second.dump().substr(0, 200);
  EXPECT_EQ(refused.second["message"], "Not enough memory resources are available to complete this operation.");
  EXPECT_GT(open_before.get<int>(), 10);
  EXPECT_LE(held(), std::size_t{1} << 20);
  // The count is compared only if Add itself was refused. When a later step failed, the new
  // document exists and stays open.
  if (!refused.first["ok"].get<bool>()) {
    EXPECT_EQ(count(), open_before);  // a refused Add adds nothing
  }
  // A refused put keeps the value as it was; reads still answer at the bound.
  Json put = {{"op", "put"}, {"handle", kept_top}, {"interface", "IPart7"}, {"name", "Name"}, {"value", LONG_NAME}};
  // The space left was too small for a name of this length in the loop, so putting the same name
  // on the small part must fail as well.
  EXPECT_EQ(ask(put)["hresult"], E_OUTOFMEMORY);
  EXPECT_EQ(get(kept_top, "IPart7", "Name")["value"], "short");
  // Item counts from 0, so the last document is at open - 1. The closing loop below runs from
  // there downwards, because closing a lower one first would shift the indexes still to come.
  const int open = count().get<int>();
  EXPECT_EQ(get(call(docs_, "IDocuments", "Item", {open - 1})["value"]["dispatch"], "IZurazaDocument", "DocumentType")["value"], 4);
  // Closing every document gives it all back, and the world grows again.
  for (int i = open - 1; i >= 0; --i)
    EXPECT_EQ(call(call(docs_, "IDocuments", "Item", {i})["value"]["dispatch"], "IZurazaDocument", "Close", {0})["ok"], true);
  EXPECT_EQ(count(), 0);
  // Exact equality with the figure taken right after opening: neither the refused requests nor the
  // closed documents leave anything charged.
  EXPECT_EQ(held(), before);
  EXPECT_EQ(add_part(LONG_NAME).second["ok"], true);
}

TEST_F(WorldMemory, AResetFreesEveryObjectButKeepsTheSavedFiles) {
  const std::size_t before = held();
  Json doc = add_part(LONG_NAME).first["value"]["dispatch"];
  // The path is over 30,000 characters long, so keeping its text after the reset would break the
  // 1,024-byte allowance checked below.
  const std::string path = "C:/work/" + LONG_NAME + ".m3d";
  EXPECT_EQ(call(doc, "IZurazaDocument", "SaveAs", {path})["value"], true);
  EXPECT_EQ(ask({{"op", "reset"}})["ok"], true);
  EXPECT_LT(held(), before + 1024);  // a saved file costs its digest, however long its path
  // The reset also frees the application and its document collection, so both are fetched again
  // before docs_ can be used.
  Json app = ask({{"op", "attach"}, {"prog_id", "ZURAZA.Application.7"}})["value"]["dispatch"];
  docs_ = get(app, "IApplication", "Documents")["value"]["dispatch"];
  Json reopened = call(docs_, "IDocuments", "Open", {path});
  ASSERT_EQ(reopened["ok"], true) << reopened.dump().substr(0, 200);
  // 4 is the type the document was added with, so the saved record must keep it along with the
  // path's digest.
  EXPECT_EQ(get(reopened["value"]["dispatch"], "IZurazaDocument", "DocumentType")["value"], 4);
}

TEST_F(WorldMemory, ResetWorksEvenWhenSavedFilesFillTheBound) {
  open_world(1 << 20);
  Json doc = add_part("p").first["value"]["dispatch"];
  // Counts successful saves and also numbers the next file, so each save uses a new path:
  // C:/f0.m3d, C:/f1.m3d and so on. The loop ends at the first refusal, and that name is not
  // counted.
  int saved = 0;
  while (call(doc, "IZurazaDocument", "SaveAs", {"C:/f" + std::to_string(saved) + ".m3d"})["ok"].get<bool>()) ++saved;
  // More than a hundred saves must fit first, which shows that the bound was reached by small
  // records adding up and not by the first few.
  EXPECT_GT(saved, 100);
  EXPECT_EQ(ask({{"op", "reset"}})["ok"], true);
  Json app = ask({{"op", "attach"}, {"prog_id", "ZURAZA.Application.7"}})["value"]["dispatch"];
  docs_ = get(app, "IApplication", "Documents")["value"]["dispatch"];
  // Attaching and reading the collection need memory of their own, so the reset must leave room
  // for them although the saved files remain.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(call(docs_, "IDocuments", "Open", {"C:/f0.m3d"})["ok"], true);  // the disk is full, not the application
}

TEST(MemoryBudgetSetting, MegabytesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::size_t bytes;
  };
  // Shifting by 20 turns MiB into bytes, so "64" gives 67,108,864. Spaces around the number are
  // accepted, zero and negative values are raised to 1 MiB, and an unset or unreadable value gives
  // the default of 512 MiB.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::size_t{512} << 20},
                                         {"64", std::size_t{64} << 20},
                                         {" 8 ", std::size_t{8} << 20},
                                         {"0", std::size_t{1} << 20},
                                         {"-5", std::size_t{1} << 20},
                                         {"lots", std::size_t{512} << 20}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> env;
    // The unset case leaves the key out of the map altogether, which is different from an empty
    // value.
    if (c.value) env[MEMORY_LIMIT_SETTING] = *c.value;
    EXPECT_EQ(MemoryBudget::limit_from(brevane::runtime::env_from_map(env)), c.bytes);
  }
}

}  // namespace
}  // namespace runner_service::simulator
