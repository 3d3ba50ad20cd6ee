#include "brevane/cli/sdk_docs.h"

#include "brevane/text/ascii.h"
#include "brevane/text/join.h"

namespace brevane::cli {
namespace {

// Command lines are written relative to the application folder, where the
// runtime and the `brevane` wrapper sit.
const char* const QUICKSTART = R"(Start the context service:

  brevane-runtime/brevane-runtime serve.run_server context --port 8000

Start the Windows runner:

  brevane-runtime/brevane-runtime serve.run_server runner --host 127.0.0.1 --port 8765

Or bring up the default zero-embedding product profile (context + runner;
embed server is optional for explicit A/B runs) with one command:

  ./brevane up
  ./brevane status   # all components; embed is optional
  ./brevane down

Configure SDK once:

  ./brevane configure --hosted-url http://127.0.0.1:8000 --runner-url http://127.0.0.1:8765 --retrieval-backend hybrid

Check local wiring:

  ./brevane doctor

Terminology: context service is the local/self-hosted HTTP API boundary. It can
run on the same machine as the agent and does not imply a cloud requirement.)";

const char* const AGENT_FLOW = R"(The product does not generate code. The external agent writes or edits a
normal Python file, then asks BREVANE to ground, verify, run, and
classify.

Recommended loop:

  1. brvn.context(task)
  2. Agent writes candidate.py
  3. brvn.verify_file("candidate.py")
  4. Patch static/compiler feedback if verification failed
  5. brvn.run_file("candidate.py", setup=["ensure_3d_doc"])
  6. brvn.classify(run, task=task, code_path="candidate.py") on runtime failure

`check_file()` evaluates one already-written candidate. It is not a solver and
does not generate or repair code.)";

const char* const PYTHON_SDK = R"(Primary import:

  from brevane import Client
  brvn = Client()

Core methods:

  brvn.health()
  brvn.doctor()
  brvn.version_info()
  brvn.manifest()
  brvn.symbol("IApplication.ActiveDocument")
  brvn.symbol("IPart7.NewEntity")  # valid=False + suggestions; strict=True raises
  brvn.members_of("IPart7", include_via=True)
  brvn.owners_of_member("Sketchs", exclude_collections=True)
  brvn.coclass("Part7")
  brvn.enum_values("ksObj3dTypeEnum", contains="plane")
  brvn.path("IZurazaDocument", from_type="IApplication")
  brvn.search("active document", k=8, verify=False)
  brvn.context(task)  # includes text + structured paths/recipes/primary_type/enums
  brvn.verify(code)
  brvn.verify_file("candidate.py")  # check result.passed before live run
  brvn.app_const("ZurazaStampCellEnum", contains="author")  # required grounding for stamp/title-block cells
  brvn.setup(["ensure_3d_doc"])
  brvn.run(code, setup=["zuraza_running"])
  brvn.run_file("candidate.py", setup=["ensure_3d_doc"], auto_repair=False)
  brvn.classify(run_result, task=task, code_path="candidate.py")
  brvn.reset()
  brvn.check_file(task, "candidate.py", live=True)

Every result exposes:

  result.passed      # preferred: True when there are no hard errors
  result.ok          # backward-compatible alias for pass/fail in new responses
  result.request_id
  result.status
  result.feedback
  result.raw)";

const char* const CLI = R"(Common commands:

  brevane configure --hosted-url http://127.0.0.1:8000 --runner-url http://127.0.0.1:8765
  brevane config show
  brevane doctor
  brevane status   # probe ALL components; embed/llama.cpp is optional
  brevane up       # default zero-embedding profile
  brevane up --with-embed [--backend auto] [--embed-hf <repo>] [--no-runner] [--no-model-download]
  brevane down
  brevane restart
  brevane context --task "..."
  brevane members IPart7 --via
  brevane owners --member Sketchs --exclude-collections
  brevane coclass Part7
  brevane enum ksObj3dTypeEnum --contains plane
  # For stamp/title-block tasks, first ground cells with brvn.app_const("ZurazaStampCellEnum")
  brevane verify --file candidate.py --json-out
  brevane setup --step ensure_3d_doc
  brevane run --file candidate.py --setup ensure_3d_doc --auto-repair
  brevane classify --file runner-result.json --task "..." --code-file candidate.py
  brevane check --task-file task.txt --file candidate.py --setup ensure_3d_doc --live
  brevane analytics --html-out .tmp/analytics.html
  brevane promote-runs

`--file` is preferred for code. Large code stays in files and is sent by
multipart upload, not multiline JSON.)";

const char* const CONFIG = R"(Default user config:

  $XDG_CONFIG_HOME/BREVANE/config.json (~/.config/BREVANE/config.json)

Resolution order:

  1. Explicit Client(...) arguments
  2. Environment variables
  3. User config
  4. Windows Credential Manager for tokens
  5. Localhost defaults

Supported env vars:

  ZURAZA_CONTEXT_URL
  ZURAZA_RUNNER_URL
  ZURAZA_API_KEY
  ZURAZA_RUNNER_TOKEN
  ZURAZA_SESSION_ID
  ZURAZA_RETRIEVAL_BACKEND
  ZURAZA_EMBEDDING_MODEL
  ZURAZA_SDK_CACHE
  ZURAZA_SDK_CACHE_TTL_S
  ZURAZA_SDK_CACHE_DIR

Store tokens in Windows Credential Manager:

  brevane configure --api-key placeholder-a --runner-token placeholder-b --store-secrets

`brevane config show` redacts tokens by default.)";

const char* const MODES = R"(Tier 0:

  context/search/symbol/path grounding through the context service.
  No live ZURAZA, no runner, no compiler requirement.

Tier 1:

  verify_file() sends Python COM code to /v1/verify-code.
  The server selects stubs/interop/graph through ZURAZA_VERIFY_BACKEND.
  Check result.passed; result.errors are hard blockers, result.warnings are informative.

Live runtime truth:

  run_file() uses the Windows runner and installed ZURAZA COM.

Retrieval backends:

  hybrid     default: zero-embedding multi-query BM25 + graph expansion/rerank
  bm25       fastest raw lexical baseline
  embed      dense backend configured server-side for explicit A/B
  llamacpp   local llama.cpp embeddings server for explicit A/B

Context paths also use the compiler oracle by default when available
(`ZURAZA_COMPILER_RERANK=1`, fail-open). Set `ZURAZA_HYBRID_DISABLE_DENSE=0`
to re-enable dense embeddings for hybrid experiments.)";

const char* const MCP = R"(Optional entrypoint:

  brevane-mcp

Tools:

  zuraza_context
  zuraza_verify_code
  zuraza_verify_file
  zuraza_run_live
  zuraza_run_file
  zuraza_classify_runtime
  zuraza_check_file

MCP is a thin wrapper over the Python SDK. It does not own config resolution and
does not generate code.)";

const char* const SECURITY = R"(Raw submitted code is not logged by the SDK, context service, or runner.
Event logs keep code hashes/summaries only.

Auth headers:

  Context service: X-API-Key
  Runner service: X-Runner-Token

Product code-size defaults:

  ZURAZA_MAX_CODE_BYTES          context-service verify-code, default 2 MB
  ZURAZA_MAX_BODY_BYTES          context-service request body, default 3 MB
  ZURAZA_RUNNER_MAX_CODE_BYTES   live runner code, default 500 KB

Runner timeouts are clamped server-side.

Cloud SaaS is not required for the core product path. Run the context service
and runner locally or inside the customer's own network.)";

std::vector<const SDKDocSection*> selected(const std::optional<std::string>& section) {
  std::vector<const SDKDocSection*> chosen;
  if (!section || section->empty()) {
    for (const auto& record : sections()) chosen.push_back(&record);
  } else {
    chosen.push_back(&get_section(*section));
  }
  return chosen;
}

}  // namespace

const std::vector<SDKDocSection>& sections() {
  static const std::vector<SDKDocSection> all = {
      {"quickstart", "Quickstart", QUICKSTART},
      {"agent-flow", "Agent Flow", AGENT_FLOW},
      {"python-sdk", "Python SDK Reference", PYTHON_SDK},
      {"cli", "CLI Reference", CLI},
      {"config", "Config And Secrets", CONFIG},
      {"modes", "Modes And Retrieval", MODES},
      {"mcp", "MCP Adapter", MCP},
      {"security", "Security And Limits", SECURITY},
  };
  return all;
}

std::vector<std::string> section_names() {
  std::vector<std::string> names;
  for (const auto& record : sections()) names.push_back(record.name);
  return names;
}

const SDKDocSection& get_section(const std::string& name) {
  for (const auto& record : sections()) {
    if (record.name == name) return record;
  }
  throw UnknownSection("unknown SDK doc section: " + name +
                       ". Valid sections: " + brevane::text::join(section_names(), ", "));
}

nlohmann::ordered_json as_dict(const std::optional<std::string>& section) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SDKDocSection* record : selected(section)) {
    list.push_back({{"name", record->name}, {"title", record->title}, {"body", record->body}});
  }
  return {{"sections", list}};
}

std::string render(const std::optional<std::string>& section) {
  std::vector<std::string> blocks;
  for (const SDKDocSection* record : selected(section)) {
    blocks.push_back("# " + record->title + "\n\n" + brevane::text::ascii_strip(record->body));
  }
  return brevane::text::join(blocks, "\n\n");
}

}  // namespace brevane::cli
