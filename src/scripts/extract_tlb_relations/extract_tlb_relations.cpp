/*
 * Collects the coclass groups of each present type library and writes them as a JSON-lines file
 * with a manifest beside it. main_with hands the arguments to the shared tool runner, which calls
 * back into run with the resolved folders. run lets extract_all finish before it writes, so a
 * library that throws leaves both outputs untouched. The groups file comes first, then the
 * manifest whose total counts the same groups.
 */
#include "scripts/extract_tlb_relations/extract_tlb_relations.h"

#include "brevane/text/json_text.h"
#include "scripts/extract_tlb_relations/coclass_groups.h"
#include "scripts/typelib_tools/tlb_tool.h"

#include <ostream>
#include <system_error>

namespace scripts::extract_tlb_relations {

namespace {

namespace tt = scripts::typelib_tools;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const char* DESCRIPTION =
    "Extract the COM coclass co-implementation groups of the ZURAZA type libraries, which the\n"
    "prebuilt API graph lacks. In ZURAZA API 7 every dispinterface derives only from IDispatch,\n"
    "so interfaces carry no inheritance chain; coclasses that implement several interfaces at\n"
    "once express that an object also exposes another interface (Part7 implements\n"
    "IZurazaAPIObject, IModelObject and IPart7). The groups give member flattening (a Part7\n"
    "object may call IModelObject.Update()) and cast bridges (QueryInterface between interfaces\n"
    "of one group). Outgoing event-sink interfaces are excluded. Writes graph/cast_groups.jsonl\n"
    "(one JSON object per coclass) and graph/tlb_relations_manifest.json (provenance and counts).";

// Both lists grow in the order the libraries are visited, so the groups of one source form a
// contiguous run whose length is that source's coclass_groups value.
struct Extracted {
  std::vector<Json> groups;
  Json sources = Json::array();
};

Extracted extract_all(const tt::TlbRun& run, std::ostream& out) {
  Extracted result;
  tt::for_each_present(run, out, [&](const tt::ListedLibrary& library) {
    const auto groups = extract_coclass_groups(brevane::typelib::load_typelib(library.path));
    for (const CoclassGroup& group : groups) result.groups.push_back(group.to_json());
    std::string digest;
    // A read failure arrives as std::system_error; it is rethrown as ToolFailure so that the
    // message carries the library's path along with the system's reason.
    try {
      digest = tt::sha256_file(library.path);
    } catch (const std::system_error& error) {
      throw tt::ToolFailure("cannot read " + tt::path_text(library.path) + ": " + error.code().message());
    }
    Json source;
    source["file"] = library.file;
    source["path"] = tt::path_text(library.path);
    source["sha256"] = digest;
    // The count of this library alone; the manifest's total_coclass_groups is the sum over all
    // sources.
    source["coclass_groups"] = groups.size();
    result.sources.push_back(std::move(source));
    out << "  " << library.file << ": " << groups.size() << " coclass groups\n";
  });
  return result;
}

int run(const tt::TlbRun& run, std::ostream& out) {
  const Extracted extracted = extract_all(run, out);
  const fs::path groups_path = run.out_dir / "cast_groups.jsonl";
  tt::write_output(groups_path, tt::jsonl_text(extracted.groups), "cannot write ");
  Json manifest;
  manifest["generated_at"] = tt::manifest_time();
  manifest["bin_dir"] = tt::path_text(run.bin);
  manifest["total_coclass_groups"] = extracted.groups.size();
  manifest["sources"] = extracted.sources;
  tt::write_output(run.out_dir / "tlb_relations_manifest.json",
                   brevane::text::dumps(manifest, brevane::text::JsonStyle::indented(2)), "cannot write ");
  out << "\nWrote " << extracted.groups.size() << " groups -> " << tt::path_text(groups_path) << "\n";
  return 0;
}

}  // namespace

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const tt::TlbToolSetup setup{"extract_tlb_relations", DESCRIPTION, "KB dir to write graph/cast_groups.jsonl into"};
  // The lambda carries `out` along because the callback itself receives only the TlbRun.
  return tt::run_tlb_tool(setup, args, out, err, [&](const tt::TlbRun& tlb_run) { return run(tlb_run, out); });
}

}  // namespace scripts::extract_tlb_relations
