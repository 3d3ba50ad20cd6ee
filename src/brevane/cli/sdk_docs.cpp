/*
 * Holds the SDK guide as fixed text and serves it either as readable text or as JSON. Each part of
 * the guide is one raw string constant, and a single static table ties it to a lookup name and a
 * title. Both output functions go through the same selection step, which picks the whole table or
 * one named entry, so they agree on which sections exist and in what order. The selection hands
 * out pointers into that table, which is built once and never changed.
 */
#include "brevane/cli/sdk_docs.h"

#include "brevane/text/ascii.h"
#include "brevane/text/join.h"

namespace brevane::cli {
namespace {

// Command lines are written relative to the application folder, where the
// runtime and the `brevane` wrapper sit.
const char* const QUICKSTART = R"(Bring up the local services with one command (the combined server: the
context service under /ctx and the live runner with its ZURAZA simulator
under /run, on a free port of 127.0.0.1):

  ./brevane up
  ./brevane status   # every component: OK, WARN or DOWN; embed is optional
  ./brevane down

The services publish their URLs in .tmp/run/services.json; the client, the
command line and the MCP server find them there, and start them when none
answers. An address set by an option, a ZURAZA_ variable or the configuration
is the one asked: when it does not answer, that is the error. Each service
also runs on its own:

  brevane-runtime/brevane-runtime serve.run_server context --port 0
  brevane-runtime/brevane-runtime serve.run_server runner --port 0
  brevane-runtime/brevane-runtime serve.run_server combined --port 0
  brevane-runtime/brevane-runtime runner_service.app --port 8765   # the runner alone, unpublished

For services elsewhere, configure the client once:

  ./brevane configure --hosted-url http://127.0.0.1:37589/ctx --runner-url http://127.0.0.1:37589/run

Check local wiring:

  ./brevane doctor

Terminology: context service is the local/self-hosted HTTP API boundary. It can
run on the same machine as the agent and does not imply a cloud requirement.)";

// The setup step ensure_3d_doc used here also appears in the CLIENT_LIBRARY and CLI texts, so
// renaming it means editing all three.
const char* const AGENT_FLOW = R"(The product does not generate code. The external agent writes or edits a
normal Python file, then asks BREVANE to ground, verify, run, and
classify.

Recommended loop:

  1. client.context(task)
  2. Agent writes candidate.py
  3. client.verify_file("candidate.py")
  4. Patch static/compiler feedback if verification failed
  5. client.run_file("candidate.py", {.setup = {"ensure_3d_doc"}})
  6. client.classify(run, {.task = task, .code_path = "candidate.py"}) on runtime failure

`check_file()` evaluates one already-written candidate. It is not a solver and
does not generate or repair code.)";

// A raw string ends at the first closing parenthesis directly followed by a double quote. The
// calls shown here are fine because their quotes come before the parenthesis; new examples have to
// keep to that. The resolution order in the constructor remark is a short form of steps 1 to 4 in
// CONFIG.
const char* const CLIENT_LIBRARY = R"(The C++ client library, one header:

  #include "brevane/client/client.h"
  brevane::client::Client client;   // settings resolved anew: explicit, env, services.json, file

Core methods:

  client.health()
  client.doctor()
  client.version_info()
  client.manifest()
  client.symbol("IApplication.ActiveDocument")
  client.symbol("IPart7.NewEntity")  // valid=false + suggestions; strict=true throws SymbolNotFound
  client.members_of("IPart7")
  client.owners_of_member("Sketchs", /*exclude_collections=*/true)
  client.coclass("Part7")
  client.enum_values("ksObj3dTypeEnum", "plane")
  client.path("IZurazaDocument", "IApplication")
  client.search("active document", {.k = 8})
  client.context(task)  // text + structured paths/recipes/primary_type/enums
  client.verify(code)
  client.verify_file("candidate.py")  // check passed() before a live run
  client.app_const("ZurazaStampCellEnum", "author")  // required grounding for stamp/title-block cells
  client.setup({"ensure_3d_doc"})
  client.run(code, {.setup = {"zuraza_running"}})
  client.run_file("candidate.py", {.setup = {"ensure_3d_doc"}}, /*auto_repair=*/false)
  client.classify(run_result, {.task = task, .code_path = "candidate.py"})
  client.reset()
  client.check_file(task, "candidate.py", {.live = true})

Every result record exposes:

  result.passed()    // true only when ok is true: an answer without ok has not passed
  result.ok
  result.request_id
  result.status
  result.feedback    // bounded text for an agent
  result.raw

Failed exchanges throw brevane::client::BrevaneError.)";

// A selection of commands, not the full table: symbol, path, search and the gost commands, for
// example, have handlers in main.cpp but no line here. Nothing links this text to the parser, so a
// changed option has to be edited here by hand.
const char* const CLI = R"(Common commands:

  brevane configure --hosted-url http://127.0.0.1:37589/ctx --runner-url http://127.0.0.1:37589/run
  brevane config show
  brevane doctor
  brevane status   # probe ALL components; embed/llama.cpp is optional
  brevane up       # the combined server (context + runner)
  brevane up --with-embed [--backend auto] [--embed-hf <repo>] [--no-runner] [--no-model-download]
  brevane down
  brevane restart
  brevane logs --tail 40
  brevane context --task "..."
  brevane members IPart7 --via
  brevane owners --member Sketchs --exclude-collections
  brevane coclass Part7
  brevane enum ksObj3dTypeEnum --contains plane
  # For stamp/title-block tasks, first ground cells with brevane app-const ZurazaStampCellEnum
  brevane verify --file candidate.py --json-out
  brevane setup --step ensure_3d_doc
  brevane run --file candidate.py --setup ensure_3d_doc --auto-repair
  brevane classify --file runner-result.json --task "..." --code-file candidate.py
  brevane check --task-file task.txt --file candidate.py --setup ensure_3d_doc --live
  brevane analytics --html-out .tmp/analytics.html
  brevane promote-runs
  brevane tray     # notification-area icon and status window

`--file` is preferred for code. Large code stays in files and is sent by
multipart upload, not multiline JSON. `--json-out` prints the command's record
as JSON; colour goes only to a terminal (never with NO_COLOR or --no-color).)";

// The numbered order is documentation only; the code that resolves settings does not read it, and
// a change there needs a matching edit here.
const char* const CONFIG = R"(Default user config:

  $XDG_CONFIG_HOME/BREVANE/config.json (~/.config/BREVANE/config.json)

Resolution order:

  1. Explicit Client options
  2. Environment variables
  3. The running local services in .tmp/run/services.json
  4. User config
  5. Tokens from the desktop's Secret Service, else credentials.json (mode 0600)
  6. Localhost defaults

Supported env vars:

  ZURAZA_CONTEXT_URL
  ZURAZA_RUNNER_URL
  ZURAZA_API_KEY
  ZURAZA_RUNNER_TOKEN
  ZURAZA_ADMIN_TOKEN
  ZURAZA_SESSION_ID
  ZURAZA_RETRIEVAL_BACKEND
  ZURAZA_EMBEDDING_MODEL
  ZURAZA_TIMEOUT_S
  ZURAZA_RUNNER_TIMEOUT_S
  ZURAZA_SDK_CACHE
  ZURAZA_SDK_CACHE_TTL_S
  ZURAZA_SDK_CACHE_DIR
  ZURAZA_APP_DIR

Store tokens in the Secret Service (or credentials.json of mode 0600 beside
config.json when no Secret Service answers); config.json never holds one:

  brevane configure --api-key placeholder-a --runner-token placeholder-b --store-secrets

`brevane config show` redacts tokens by default.)";

// The variables named in this text are not repeated in the list in CONFIG, so a reader who asks
// for one section sees only that section's share.
const char* const MODES = R"(Tier 0:

  context/search/symbol/path grounding through the context service.
  No live ZURAZA, no runner, no compiler requirement.

Tier 1:

  verify_file() sends Python COM code to /v1/verify-code.
  The server selects stubs/interop/graph through ZURAZA_VERIFY_BACKEND.
  Check passed(); errors are hard blockers, warnings are informative.

Live runtime truth:

  run_file() uses the live runner (here against its ZURAZA-3D simulator, a
  test double) through the ZURAZA COM stand-in.

Retrieval backends:

  hybrid     default: zero-embedding multi-query BM25 + graph expansion/rerank
  bm25       fastest raw lexical baseline
  embed      dense backend configured server-side for explicit A/B
  llamacpp   local llama.cpp embeddings server for explicit A/B

Context paths also use the compiler oracle by default when available
(`ZURAZA_COMPILER_RERANK=1`, fail-open). Set `ZURAZA_HYBRID_DISABLE_DENSE=0`
to re-enable dense embeddings for hybrid experiments.)";

// The JSON sample keeps its quotes and braces unescaped because the literal is raw. The tool names
// are plain text and have to be kept equal to those the server offers.
const char* const MCP = R"(Entrypoint (an MCP tool server on standard input and output):

  brevane-runtime/brevane-runtime brevane.mcp_server

For an MCP host:

  {"command": "<app>/brevane-runtime/brevane-runtime", "args": ["brevane.mcp_server"]}

Tools:

  zuraza_context
  zuraza_verify_code
  zuraza_verify_file
  zuraza_run_live
  zuraza_run_file
  zuraza_classify_runtime
  zuraza_check_file
  zuraza_introspect

MCP is a thin wrapper over the client library. It does not own config
resolution and does not generate code. Messages are Content-Length frames or
one JSON message per line; a bad message is answered with a JSON-RPC error
and the server goes on, answering in the framing of the client's first
request. Tool arguments are checked against each tool's input schema.)";

// The sizes are words in the text, not values taken from the services, so a changed default does
// not show up here by itself.
const char* const SECURITY = R"(Raw submitted code is not logged by the client, context service, or runner.
Event logs keep code hashes/summaries only.

Auth headers:

  Context service: X-API-Key
  Runner service: X-Runner-Token
  Administrative routes: X-Admin-Token

Product code-size defaults:

  ZURAZA_MAX_CODE_BYTES          context-service verify-code, default 2 MB
  ZURAZA_MAX_BODY_BYTES          context-service request body, default 3 MB
  ZURAZA_RUNNER_MAX_CODE_BYTES   live runner code, default 500 KB

Script files are read only when they are regular files of at most 3 MB.
Runner timeouts are clamped server-side (ZURAZA_RUNNER_TIMEOUT_MAX_S).

Cloud SaaS is not required for the core product path. Run the context service
and runner locally or inside the customer's own network.)";

// An absent section and an empty one both mean the whole guide: nullopt yields eight pointers in
// table order, while "cli" yields one. An unknown name throws from get_section, so callers never
// see an empty list. The pointers stay valid because the table is static.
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

// Table order is the order of the printed guide, of the JSON list and of the names in the error
// message. Names have to be unique, since the lookup stops at the first match. The name is the key
// a user types and need not resemble the title: the client library text is found under
// "python-sdk".
const std::vector<SDKDocSection>& sections() {
  static const std::vector<SDKDocSection> all = {
      {"quickstart", "Quickstart", QUICKSTART},
      {"agent-flow", "Agent Flow", AGENT_FLOW},
      {"python-sdk", "Client Library Reference", CLIENT_LIBRARY},
      {"cli", "CLI Reference", CLI},
      {"config", "Config And Secrets", CONFIG},
      {"modes", "Modes And Retrieval", MODES},
      {"mcp", "MCP Adapter", MCP},
      {"security", "Security And Limits", SECURITY},
  };
  return all;
}

// Derived from the table, so a new section appears in the error message without further edits.
std::vector<std::string> section_names() {
  std::vector<std::string> names;
  for (const auto& record : sections()) names.push_back(record.name);
  return names;
}

// The match is exact and case-sensitive: "cli" is found, "CLI" throws. The returned reference
// points into the static table and may be kept.
const SDKDocSection& get_section(const std::string& name) {
  for (const auto& record : sections()) {
    if (record.name == name) return record;
  }
  // The message lists the valid names so that a user can correct the option at once, as in
  // "unknown SDK doc section: foo. Valid sections: quickstart, agent-flow, ...".
  throw UnknownSection("unknown SDK doc section: " + name +
                       ". Valid sections: " + brevane::text::join(section_names(), ", "));
}

// The shape is the same for one section as for all: an object whose "sections" member is a list,
// with a single element when a name is given. Bodies are passed on as stored, whereas render sends
// them through ascii_strip.
nlohmann::ordered_json as_dict(const std::optional<std::string>& section) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SDKDocSection* record : selected(section)) {
    // The JSON library reads a braced list of pairs that each start with a string as an object, so
    // this appends one object with three members and not a nested array.
    list.push_back({{"name", record->name}, {"title", record->title}, {"body", record->body}});
  }
  return {{"sections", list}};
}

std::string render(const std::optional<std::string>& section) {
  std::vector<std::string> blocks;
  for (const SDKDocSection* record : selected(section)) {
    // Each block is a heading line, a blank line and the body; the section "cli" starts with "#
    // CLI Reference".
    blocks.push_back("# " + record->title + "\n\n" + brevane::text::ascii_strip(record->body));
  }
  // The separator stands only between blocks, so the text ends without a newline of its own and
  // cmd_sdk adds the last one.
  return brevane::text::join(blocks, "\n\n");
}

}  // namespace brevane::cli
