// The simulator process as a careless or hostile peer meets it: malformed
// lines, unknown handles and operations, a second simulator for the same
// folder, and its own end when its folder goes.
#include "runner_service/simulator/line_channel.h"

#include "brevane/process/liveness.h"
#include "brevane/text/json_text.h"
#include "runner_service/com/client.h"
#include "runner_service/sim_app.h"

#include <gtest/gtest.h>

#include <thread>

namespace runner_service::simulator {
namespace {

using Json = nlohmann::ordered_json;
using runner_service::testing::SimulatorApp;

// Sends one request line and waits for one answer, both under a single deadline of 20 seconds. An
// answer that is not JSON comes back as a null value. EXPECT is used because ASSERT cannot return
// from a function that yields a value.
Json exchange(LineChannel& channel, const std::string& line) {
  auto deadline = LineChannel::Clock::now() + std::chrono::seconds(20);
  EXPECT_EQ(channel.send(line, deadline), LineChannel::Status::ok);
  auto [status, answer] = channel.receive(deadline);
  EXPECT_EQ(status, LineChannel::Status::ok);
  return brevane::text::parse_json_text(answer).value_or(Json());
}

// Waits (bounded) until `pid` is gone; true when it went.
bool ends(long pid) {
  // 400 rounds of 50 ms bound the wait at about 20 seconds.
  for (int i = 0; i < 400 && brevane::process_manager::process_alive(static_cast<pid_t>(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Asked afresh, because the loop ends both when the process has gone and when the rounds run
  // out.
  return !brevane::process_manager::process_alive(static_cast<pid_t>(pid));
}

TEST(SimulatorServer, MalformedRequestsGetErrorAnswersAndTheServerStaysUp) {
  SimulatorApp sim;
  // Makes sure a simulator is running before the test opens its own channel to the socket, past
  // the client, to send lines the client would not.
  sim.attach();
  auto channel = LineChannel::connect(sim.endpoint().socket);
  ASSERT_TRUE(channel);
  // The lines run from text that is not JSON, through wrong shapes and types, to well-formed
  // requests with an unknown operation or handle. All go over one channel, so an error must not
  // close the connection either.
  for (const char* line : {"not json", "[1, 2]", "{}", R"({"op": 5})", R"({"op": "explode"})",
                           R"({"op": "get", "handle": 99999, "name": "Count"})",
                           R"({"op": "get", "handle": "x", "interface": [], "name": {}})",
                           R"({"op": "call", "handle": 2, "interface": "IDocuments", "name": "Add", "args": "4"})"}) {
    Json answer = exchange(*channel, line);
    // The default of true makes an answer without an "ok" field fail the check too.
    EXPECT_EQ(answer.value("ok", true), false) << line;
  }
  Json app = exchange(*channel, R"({"op": "attach", "prog_id": "ZURAZA.Application.7"})");
  EXPECT_EQ(app["value"]["interface"], "IApplication");
  channel.reset();  // a peer that disconnects changes nothing
  EXPECT_EQ(sim.attach().class_name(), "IApplication");
}

TEST(SimulatorServer, OnlyTheOwnerMayReachIt) {
  SimulatorApp sim;
  sim.attach();
  namespace fs = std::filesystem;
  // Masking with perms::all leaves just the nine permission bits: the socket must be 0600 and its
  // folder 0700.
  EXPECT_EQ(fs::status(sim.endpoint().socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(sim.endpoint().state_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SimulatorServer, ASecondSimulatorForTheSameFolderLeavesAtOnce) {
  SimulatorApp sim;
  sim.attach();
  auto first = com::simulator_pid(sim.endpoint());
  ASSERT_TRUE(first);
  std::string cmd = sim.endpoint().executable.string() + " --state-dir " + sim.endpoint().state_dir.string() +
                    " --kb-dir " + sim.endpoint().kb_dir.string();
  // std::system blocks until the command exits, so a second simulator that went on serving would
  // hang the test here. Status 0 means it treats finding the folder taken as a normal end.
  EXPECT_EQ(std::system(cmd.c_str()), 0);  // returns instead of serving
  // The same pid shows that the first simulator still holds the folder and was not replaced.
  EXPECT_EQ(com::simulator_pid(sim.endpoint()), first);
}

TEST(SimulatorServer, StopsOnRequestAndWhenItsFolderIsRemoved) {
  SimulatorApp sim;
  sim.attach();
  auto pid = com::simulator_pid(sim.endpoint());
  ASSERT_TRUE(pid);
  com::stop_simulator(sim.endpoint());
  EXPECT_TRUE(ends(*pid));
  // Attaching after a stop starts a new simulator, so its pid has to be read again before the
  // second half.
  sim.attach();
  pid = com::simulator_pid(sim.endpoint());
  ASSERT_TRUE(pid);
  // No stop request is sent this time: the simulator has to notice by itself that its state folder
  // is gone.
  std::filesystem::remove_all(sim.endpoint().state_dir);
  EXPECT_TRUE(ends(*pid));
}

TEST(SimulatorServer, WithoutAKnowledgeBaseItDoesNotStart) {
  testing_support::TempDir app;
  auto endpoint = com::endpoint_for(app.path());
  // The temporary folder has nothing linked in, so the executable comes from the build's
  // application folder, while the state and knowledge base paths point into the empty one.
  std::string cmd = (std::filesystem::path(BREVANE_TEST_APP_DIR) / "brevane-runtime" / "zuraza-simulator").string() +
                    " --state-dir " + endpoint.state_dir.string() + " --kb-dir " + endpoint.kb_dir.string() +
                    " 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace runner_service::simulator
