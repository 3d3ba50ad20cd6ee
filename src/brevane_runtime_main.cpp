// brevane-runtime: the one executable that hosts every component; its first
// argument names the component.
#include "brevane/cli/main.h"
#include "brevane/mcp/stdio_main.h"
#include "brevane/runtime/portable_entry.h"
#include "runner_service/worker_child/worker_child.h"
#include "scripts/bootstrap_llamacpp/bootstrap.h"
#include "scripts/build_csharp_stubs/stub_tool.h"
#include "scripts/prefetch_model/prefetch_model.h"
#include "launcher/run_server.h"
#include "launcher/runner_command.h"
#include "serve/model_server/llama_server.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using brevane::portable_entry::Component;
using brevane::portable_entry::Invocation;
using brevane::portable_entry::ListMain;
using brevane::portable_entry::PlainMain;

// A launcher that parses the process argument vector itself.
Component launcher(const std::string& name, PlainMain main) {
  // The component finds its arguments in the process argument vector, as run_server's main does
  // when it drops argv[0] and parses the rest, so the entry holds a PlainMain.
  return {name, Invocation::replaced_argv, [main] { return std::variant<ListMain, PlainMain>(main); }};
}

// A component whose main takes the remaining arguments.
Component with_arguments(const std::string& name, ListMain main) {
  // The alternative held in the variant has to agree with the invocation kind: this main is handed
  // its arguments as a vector.
  return {name, Invocation::with_arguments, [main] { return std::variant<ListMain, PlainMain>(main); }};
}

std::vector<Component> dispatch_table() {
  return {
      with_arguments("brevane.__main__",
                     [](const std::vector<std::string>& args) {
                       // The output streams are parameters of this main; here they are the
                       // process's own, and its result is converted to a ComponentResult.
                       return brevane::portable_entry::ComponentResult(brevane::cli::main(args, std::cout, std::cerr));
                     }),
      {"brevane.mcp_server", Invocation::ignore_arguments,
       [] {
         // Spelled out because neither helper sets ignore_arguments; stdio_main is called with
         // nothing, hence the PlainMain.
         return std::variant<ListMain, PlainMain>(
             PlainMain([] { return brevane::portable_entry::ComponentResult(brevane::mcp::stdio_main()); }));
       }},
      launcher("serve.run_server", launcher::run_server::main),
      launcher(launcher::run_server::RUNNER_COMMAND, launcher::run_server::runner_main),
      with_arguments("runner_service.worker_child", runner_service::worker_child::main),
      launcher("serve.llama_server", [] { return serve::model_server::main(); }),
      with_arguments("scripts.bootstrap_llamacpp", scripts::bootstrap_llamacpp::main),
      with_arguments("scripts.prefetch_model", scripts::prefetch_model::main),
      // The stub builder that the compiler's stub hint names.
      with_arguments("scripts.build_csharp_stubs",
                     [](const std::vector<std::string>& args) {
                       return brevane::portable_entry::ComponentResult(
                           scripts::build_csharp_stubs::main_with(args, std::cout, std::cerr));
                     }),
  };
}

}  // namespace

// What run_process returns becomes the exit status of the process.
int main(int argc, char** argv) {
  brevane::portable_entry::Dispatcher dispatcher(dispatch_table());
  return brevane::portable_entry::run_process(dispatcher, argc, argv);
}
