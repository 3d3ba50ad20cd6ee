/*
 * Gathers the surface records of the listed type libraries, drops repeated keys and writes the
 * rest with a manifest into the run's output folder. main_with leaves the arguments to
 * run_tlb_tool and receives a TlbRun with the folders; run then calls extract_all, which visits
 * the libraries and collects records and a description of each source. Writing starts only after
 * extract_all returns, so an exception from it leaves the files of an earlier run as they were.
 */
#include "scripts/extract_build_surface/extract_build_surface.h"

#include "brevane/text/json_text.h"
#include "scripts/extract_build_surface/build_surface.h"
#include "scripts/typelib_tools/tlb_tool.h"

#include <ostream>
#include <system_error>

namespace scripts::extract_build_surface {

namespace {

namespace tt = scripts::typelib_tools;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const char* DESCRIPTION =
    "Extract the API surface of the installed ZURAZA build from its type libraries: one key per\n"
    "type, interface member and enumeration value, for the knowledge base's drift check.";

// The records of all visited libraries in visiting order, repeats included, and one sources entry
// for each library. Starting sources as an array makes it print as [] and not null when nothing is
// added.
struct Extracted {
  std::vector<SurfaceRecord> records;
  Json sources = Json::array();
};

Extracted extract_all(const tt::TlbRun& run, std::ostream& out) {
  Extracted result;
  tt::for_each_present(run, out, [&](const tt::ListedLibrary& library) {
    const auto records = extract_surface(brevane::typelib::load_typelib(library.path));
    result.records.insert(result.records.end(), records.begin(), records.end());
    // Counted before repeats are removed, so the counts under sources can add up to more than
    // total_records: a property with get and put functions is two members here and one in the
    // total.
    const Json counts = kind_counts(records);
    Json source;
    source["file"] = library.file;
    // All records of one library carry the same library name, so the first one will do; without
    // records the file name takes its place.
    source["library"] = records.empty() ? library.file : records.front().source_typelib;
    source["path"] = tt::path_text(library.path);
    // The system error is turned into a ToolFailure whose message names the library being hashed.
    try {
      source["sha256"] = tt::sha256_file(library.path);
    } catch (const std::system_error& error) {
      throw tt::ToolFailure("failed to read typelib for sha256: " + tt::path_text(library.path) + ": " +
                            error.code().message());
    }
    // Copied, not moved, because the console line below still needs counts after source has been
    // moved away.
    source["counts"] = counts;
    result.sources.push_back(std::move(source));
    out << "  " << library.file << ": " << records.size() << " surface records " << console_counts(counts) << "\n";
  });
  return result;
}

int run(const tt::TlbRun& run, std::ostream& out) {
  const Extracted extracted = extract_all(run, out);
  // Repeats are removed across libraries, so a type declared in two of them keeps the
  // source_typelib of the one visited first.
  const std::vector<SurfaceRecord> kept = first_of_each_key(extracted.records);
  std::vector<Json> lines;
  for (const SurfaceRecord& record : kept) lines.push_back(record.to_json());
  const fs::path surface_path = run.out_dir / "build_surface.jsonl";
  tt::write_output(surface_path, tt::jsonl_text(lines), "failed to write build surface ");
  // Counted again over the kept records, so that these counts add up to total_records.
  const Json counts = kind_counts(kept);
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the manifest.
  Json manifest;
  manifest["generated_at"] = tt::manifest_time();
  manifest["bin_dir"] = tt::path_text(run.bin);
  manifest["total_records"] = kept.size();
  manifest["counts"] = counts;
  manifest["sources"] = extracted.sources;
  tt::write_output(run.out_dir / "build_manifest.json",
                   brevane::text::dumps(manifest, brevane::text::JsonStyle::indented(2)),
                   "failed to write build manifest ");
  out << "\nWrote " << kept.size() << " build-surface records -> " << tt::path_text(surface_path) << "\n";
  out << "  counts: " << console_counts(counts) << "\n";
  return 0;
}

}  // namespace

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const tt::TlbToolSetup setup{"extract_build_surface", DESCRIPTION,
                               "KB dir to write graph/build_surface.jsonl into"};
  return tt::run_tlb_tool(setup, args, out, err, [&](const tt::TlbRun& tlb_run) { return run(tlb_run, out); });
}

}  // namespace scripts::extract_build_surface
