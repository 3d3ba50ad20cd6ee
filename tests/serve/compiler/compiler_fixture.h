// A small API graph for the compiler verification tests, and a stub
// assembly compiled from it with the real C# compiler.
#pragma once

#include "scripts/build_csharp_stubs/stub_source.h"
#include "scripts/build_csharp_stubs/stub_tool.h"
#include "serve/compiler/toolchain.h"
#include "serve/index/index.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <map>
#include <string>

namespace compiler_fixture {

// One JSON record stands on each line, in three kinds: type, enum_value and member, where owner or
// enum ties a record to its type by name. A property that can be read and written takes two member
// records with the same name, as IApplication.Visible does with property_get and property_put. The
// puts and Quit carry no return_type. ApplicationName is a getter with one parameter, and
// MessageBoxEx lists three parameters but requires 1. The oracle tests compare exact C# text built
// from these records, so changing a name, type or parameter here can break them.
inline const std::string NODES =
    R"({"kind":"type","name":"IApplication","typekind":"dispatch","source_typelib":"ZurazaAPI7"}
{"kind":"type","name":"IDocuments","typekind":"dispatch","source_typelib":"ZurazaAPI7"}
{"kind":"type","name":"IZurazaDocument","typekind":"dispatch","source_typelib":"ZurazaAPI7"}
{"kind":"type","name":"IZurazaDocument3D","typekind":"dispatch","source_typelib":"ZurazaAPI7"}
{"kind":"type","name":"IPart7","typekind":"dispatch","source_typelib":"ZurazaAPI7"}
{"kind":"type","name":"ksPart","typekind":"dispatch","source_typelib":"Zuraza6API5"}
{"kind":"type","name":"ksDocumentTypeEnum","typekind":"enum","source_typelib":"Zuraza6Constants"}
{"kind":"enum_value","enum":"ksDocumentTypeEnum","name":"ksDocumentPart","value":4,"source_typelib":"Zuraza6Constants"}
{"kind":"enum_value","enum":"ksDocumentTypeEnum","name":"ksDocumentDrawing","value":1,"source_typelib":"Zuraza6Constants"}
{"kind":"member","owner":"IApplication","name":"ActiveDocument","member_kind":"property_get","return_type":{"api_type":"IZurazaDocument","typekind":"dispatch"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IApplication","name":"Documents","member_kind":"property_get","return_type":{"api_type":"IDocuments","typekind":"dispatch"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IApplication","name":"Visible","member_kind":"property_get","return_type":{"api_type":"VARIANT_BOOL"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IApplication","name":"Visible","member_kind":"property_put","parameters":[{"name":"Value","type":{"api_type":"VARIANT_BOOL"}}],"required_param_count":1,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IApplication","name":"ApplicationName","member_kind":"property_get","return_type":{"api_type":"BSTR"},"parameters":[{"name":"FullName","type":{"api_type":"VARIANT_BOOL"}}],"required_param_count":1,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IApplication","name":"MessageBoxEx","member_kind":"method","return_type":{"api_type":"long"},"parameters":[{"name":"Text","type":{"api_type":"BSTR"}},{"name":"Caption","type":{"api_type":"BSTR"}},{"name":"Flags","type":{"api_type":"long"}}],"required_param_count":1,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IApplication","name":"Quit","member_kind":"method","parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IDocuments","name":"Add","member_kind":"method","return_type":{"api_type":"IZurazaDocument","typekind":"dispatch"},"parameters":[{"name":"Type","type":{"api_type":"ksDocumentTypeEnum","typekind":"enum"}},{"name":"Visible","type":{"api_type":"VARIANT_BOOL"}}],"required_param_count":2,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IZurazaDocument","name":"DocumentType","member_kind":"property_get","return_type":{"api_type":"ksDocumentTypeEnum","typekind":"enum"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IZurazaDocument","name":"Name","member_kind":"property_get","return_type":{"api_type":"BSTR"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IZurazaDocument","name":"Name","member_kind":"property_put","parameters":[{"name":"Value","type":{"api_type":"BSTR"}}],"required_param_count":1,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IZurazaDocument","name":"Close","member_kind":"method","return_type":{"api_type":"VARIANT_BOOL"},"parameters":[{"name":"Mode","type":{"api_type":"long"}}],"required_param_count":1,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IZurazaDocument3D","name":"TopPart","member_kind":"property_get","return_type":{"api_type":"IPart7","typekind":"dispatch"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IPart7","name":"Name","member_kind":"property_get","return_type":{"api_type":"BSTR"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"IPart7","name":"Update","member_kind":"method","return_type":{"api_type":"VARIANT_BOOL"},"parameters":[],"required_param_count":0,"source_typelib":"ZurazaAPI7"}
{"kind":"member","owner":"ksPart","name":"GetName","member_kind":"method","return_type":{"api_type":"BSTR"},"parameters":[],"required_param_count":0,"source_typelib":"Zuraza6API5"}
)";

// The nodes go through a real file because the index is read from a path. That path is also the
// one make_cache in the oracle tests uses for the graph nodes, so a cache token taken before this
// call no longer matches the file afterwards. A second call with the same dir replaces the first
// file.
inline serve::verify::Index read_index(const testing_support::TempDir& dir, const std::string& nodes = NODES) {
  return serve::verify::Index::read(dir.write("graph/static_nodes.jsonl", nodes));
}

// The real C# compiler on PATH, or empty.
inline std::string real_compiler() {
  // getenv returns null for an unset variable, and a std::string must not be built from null, so
  // an unset PATH is searched as an empty one.
  auto found = serve::compiler_check::find_on_path({"csc", "mcs"}, std::getenv("PATH") ? std::getenv("PATH") : "");
  // The empty string is the signal for no compiler, which a test can check in order to skip
  // itself.
  return found ? found->string() : std::string();
}

// Writes the stub source of `ix` into dir/stubs and compiles it; returns the folder.
inline std::filesystem::path build_stubs(const testing_support::TempDir& dir, const serve::verify::Index& ix) {
  const auto stubs = dir.path() / "stubs";
  std::filesystem::create_directories(stubs);
  // The source is generated from the index that the test also hands to the oracle, so both agree
  // on which members exist. A path through a member absent from NODES then fails to compile.
  const auto source = dir.write("stubs/ZurazaApiStubs.cs", scripts::build_csharp_stubs::generate_source(ix));
  // real_compiler() may be empty at this point, so a test has to check it before calling
  // build_stubs. The assembly is placed beside its source, and the returned folder, not the file,
  // is what stub_toolchain passes on as ZURAZA_STUBS_DIR.
  scripts::build_csharp_stubs::compile_stub(real_compiler(), source, stubs / "ZurazaApiStubs.dll");
  return stubs;
}

// A toolchain over a fixed environment (PATH included).
inline serve::compiler_check::Toolchain toolchain(std::map<std::string, std::string> env,
                                                  const std::filesystem::path& kb_dir = "/nonexistent-kb",
                                                  serve::compiler_check::ToolchainSetup setup = {}) {
  // These four fields are overwritten whatever the caller put in setup, while its other fields
  // pass through. The environment is the map alone, so toolchain({}) has no PATH and finds no
  // compiler even on a machine that has one.
  setup.env = brevane::runtime::env_from_map(std::move(env));
  setup.kb_dir = kb_dir;
  setup.discovered_interop = "/nonexistent-zuraza/Libs/VuvodizAra/Bin/Client";
  setup.stub_tool_command = "build/build_csharp_stubs --compile";
  return serve::compiler_check::Toolchain(std::move(setup));
}

// A toolchain that compiles with the real compiler against `stubs`; `warm`
// may bring a compile helper and the compiler it stands in for.
inline serve::compiler_check::Toolchain stub_toolchain(const std::filesystem::path& stubs,
                                                       serve::compiler_check::ToolchainSetup warm = {}) {
  // The PATH of the process is handed over so that the compiler found by real_compiler() can be
  // found here too, with the same guard against null. kb_dir repeats its default only because warm
  // is the argument after it.
  return toolchain({{"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""},
                    {"ZURAZA_STUBS_DIR", stubs.string()},
                    {"ZURAZA_VERIFY_BACKEND", "stubs"}},
                   "/nonexistent-kb", std::move(warm));
}

// An executable shell script standing in for the compiler.
inline std::filesystem::path fake_compiler(const testing_support::TempDir& dir, const std::string& body,
                                           const std::string& name = "fakecsc") {
  // The script ends with the status of its last command unless the body calls exit itself. Two
  // scripts in one dir need different names, since the second write would replace the first.
  const auto path = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
  // This sets the mode to exactly read, write and execute for the owner. Without the execute bit
  // the script could not be started as a program.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace compiler_fixture
