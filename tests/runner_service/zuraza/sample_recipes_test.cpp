// Every validated recipe of the sample knowledge base runs against the
// simulator as an agent script does: from an empty application, its setup
// steps, then run(app) with the early-bound application and cast.
#include "runner_service/com/python_modules.h"
#include "runner_service/sim_app.h"
#include "runner_service/zuraza/zuraza.h"
#include "serve/python/interpreter.h"
#include "testing/env_guard.h"

#include "brevane/text/files.h"
#include "brevane/text/json_text.h"
#include "brevane/text/lines.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace runner_service::zuraza {
namespace {

namespace py = pybind11;
using Vars = std::map<std::string, std::optional<std::string>>;

TEST(SampleRecipes, RunAgainstTheSimulator) {
  runner_service::testing::SimulatorApp sim;
  testing_support::EnvGuard env(Vars{{"ZURAZA_APP_DIR", sim.path().string()}, {"ZURAZA_SIMULATOR", std::nullopt}});
  ASSERT_TRUE(com::register_python_modules());
  std::string text = brevane::text::read_text_file(std::filesystem::path(BREVANE_SOURCE_DIR) / "data" / "recipes" / "recipes.jsonl");
  int ran = 0;
  for (std::string_view line : brevane::text::split_universal_lines(text)) {
    auto recipe = brevane::text::parse_json_text(line);
    if (!recipe) continue;
    SCOPED_TRACE(recipe->value("id", ""));
    com::reset_simulator(sim.endpoint());  // each recipe starts from an empty application
    auto results = apply_setup(connect(), recipe->value("setup", std::vector<std::string>{}));
    ASSERT_TRUE(setup_succeeded(results));
    serve::python::GilLock gil;
    try {
      py::module_ client = py::module_::import("win32com.client");
      py::dict scope;
      scope["cast"] = client.attr("CastTo");
      py::exec(recipe->value("code", ""), scope);
      py::object value = scope["run"](client.attr("gencache").attr("EnsureDispatch")("ZURAZA.Application.7"));
      EXPECT_FALSE(value.is_none() && recipe->value("id", "") != "list_open_documents");
      ++ran;
    } catch (const py::error_already_set& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_GE(ran, 7);
}

}  // namespace
}  // namespace runner_service::zuraza
