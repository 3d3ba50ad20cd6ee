/*
 * Tests turning API paths into C# probe methods, compiling them and remembering the verdicts. A
 * path becomes a signature, which names its result, and a probe, whose line range lets a compiler
 * error be traced back to the path. Verdicts are appended to a JSON lines file under keys that mix
 * graph token, backend and signature, so a later check can answer without compiling. The early
 * tests pin these pieces one by one; the CompilerOracle tests run them together, first with a real
 * compiler and then with shell scripts that fail in chosen ways.
 */
#include "serve/compiler/compiler_oracle.h"

#include "brevane/text/digest.h"
#include "compiler_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace serve::compiler_oracle;
using serve::graph_search::PathStep;
using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// req is the number of required arguments; it shows up in the signature after the slash, as in
// Add/2, so two steps that differ only in it have different signatures.
PathStep step(std::string kind, std::string from, std::string member, std::string to, std::int64_t req = 0) {
  PathStep s;
  s.kind = std::move(kind);
  s.from = std::move(from);
  s.member = std::move(member);
  s.to = std::move(to);
  s.req = req;
  return s;
}

// Splits at each newline and keeps empty pieces, so "a\n" gives "a" and an empty last entry, and
// empty text gives one empty entry. A line count from here therefore also shows whether the source
// ends in a newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Caches made from one dir share the same cache.jsonl, so a second one sees what the first
// appended. The graph files need not exist, as the token has a fallback for missing ones.
OracleCache make_cache(const TempDir& dir, const std::string& backend = "stubs") {
  OracleCacheSetup setup;
  setup.env = brevane::runtime::env_from_map({{"ZURAZA_COMPILER_RERANK_CACHE", (dir.path() / "cache.jsonl").string()}});
  setup.root = dir.path();
  setup.graph_manifest = dir.path() / "graph/manifest.json";
  setup.graph_nodes = dir.path() / "graph/static_nodes.jsonl";
  setup.graph_edges = dir.path() / "graph/static_edges.jsonl";
  // The lambda keeps its own copy of the name. Holding the reference would leave it dangling,
  // because the default argument is a temporary that is gone once the call to make_cache has
  // ended.
  setup.backend = [backend] { return backend; };
  return OracleCache(std::move(setup));
}

// Three steps lead from the application to the top part, so its probe declares v1 to v3 after the
// start variable v0. The middle step is a cast because NODES puts TopPart on IZurazaDocument3D
// while ActiveDocument returns IZurazaDocument.
const Path DOCUMENT_PATH = {step("property_get", "IApplication", "ActiveDocument", "IZurazaDocument"),
                            step("cast", "IZurazaDocument", "cast(_, 'IZurazaDocument3D')", "IZurazaDocument3D"),
                            step("property_get", "IZurazaDocument3D", "TopPart", "IPart7")};

}  // namespace

TEST(PathSignature, JoinsStepsAndLooksResultsUp) {
  EXPECT_EQ(path_signature({}), "");
  // A blank step still writes all its separators, which keeps it distinct from the empty path,
  // whose signature has no characters.
  EXPECT_EQ(path_signature({PathStep{}}), ":./0->");
  EXPECT_EQ(path_signature({step("method", "IDocuments", "Add", "IZurazaDocument", 2), PathStep{}}),
            "method:IDocuments.Add/2->IZurazaDocument | :./0->");
  OracleResults results{{path_signature(DOCUMENT_PATH), {"valid", true, {}}}};
  EXPECT_EQ(*result_for_signature(results, DOCUMENT_PATH), (OracleResult{"valid", true, {}}));
  // A signature without a result gives a null pointer, so callers must check before they
  // dereference.
  EXPECT_EQ(result_for_signature(results, {}), nullptr);
}

TEST(ProbeSource, WritesOneProbePerPathWithItsLines) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  // The second path has no steps; it still gets a probe, holding only the declaration of v0.
  auto [source, probes] = _source_for(ix, {DOCUMENT_PATH, {}});
  const auto lines = lines_of(source);
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[7], "    public static void C0(IApplication app) {");
  EXPECT_EQ(lines[8], "        IApplication v0 = app;");
  EXPECT_EQ(lines[9], "        IZurazaDocument v1 = v0.ActiveDocument;");
  EXPECT_EQ(lines[10], "        IZurazaDocument3D v2 = (IZurazaDocument3D)(object)v1;");
  EXPECT_EQ(lines[11], "        IPart7 v3 = v2.TopPart;");
  EXPECT_EQ(lines[18], "}");
  EXPECT_EQ(probes, (std::vector<_Probe>{{0, path_signature(DOCUMENT_PATH), 8, 13}, {1, "", 15, 17}}));
  EXPECT_EQ(_source_for(ix, {}).source, "using ZurazaAPI7;\nusing Zuraza6API5;\nusing Zuraza6Constants;\n"
                                        "using Zuraza6Constants3D;\n\npublic static class Probe {\n\n}");

  // Another start is reached through object; a first step elsewhere starts from default.
  EXPECT_EQ(lines_of(_source_for(ix, {{}}, "IZurazaDocument").source)[8],
            "        IZurazaDocument v0 = (IZurazaDocument)(object)app;");
  EXPECT_EQ(lines_of(_source_for(ix, {{step("property_get", "VARIANT", "X", "")}}).source)[8],
            "        object v0 = default(object);");
}

TEST(ProbeSource, WritesStepsByKindAndOverload) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  // Emits one step from variable v0 and shows the written line together with the index and type
  // that the next step would start from. at(0) throws if no line was written.
  auto emit = [&](const PathStep& s, const std::string& type = "IApplication") {
    std::vector<std::string> lines;
    auto [next, next_type] = _emit_step(ix, lines, 0, type, s);
    return lines.at(0) + " => " + std::to_string(next) + " " + next_type;
  };
  // A getter with parameters is written as a call of its get_ accessor, with a default value for
  // each required parameter.
  EXPECT_EQ(emit(step("property_get", "IApplication", "ApplicationName", "BSTR", 1)),
            "        string v1 = v0.get_ApplicationName(false); => 1 string");
  EXPECT_EQ(emit(step("method", "IDocuments", "Add", "IZurazaDocument", 2)),
            "        IZurazaDocument v1 = v0.Add(((ksDocumentTypeEnum)0), false); => 1 IZurazaDocument");
  // A call without a result declares no variable, so the next step continues from v0 with the type
  // passed in. The put below does the same.
  EXPECT_EQ(emit(step("method", "IApplication", "Quit", "void")), "        v0.Quit(); => 0 IApplication");
  // A member the index does not know is still written out, with its result type taken from the
  // step. That leaves the judgement to the compiler.
  EXPECT_EQ(emit(step("method", "", "Invented", "IPart7")), "        IPart7 v1 = v0.Invented(); => 1 IPart7");
  EXPECT_EQ(emit(step("property_put", "IZurazaDocument", "Name", "", 1)), "        v0.Name = \"\"; => 0 IApplication");
  EXPECT_EQ(emit(step("cast", "", "", "")), "        object v1 = (object)(object)v0; => 1 object");
  // An unknown kind is written like a getter here. The step names no result type, so bool comes
  // from the VARIANT_BOOL return type in the index.
  EXPECT_EQ(emit(step("odd", "IApplication", "Visible", "")), "        bool v1 = v0.Visible; => 1 bool");

  EXPECT_EQ(_cs_type(" BSTR "), "string");
  EXPECT_EQ(_cs_type("HRESULT"), "void");
  EXPECT_EQ(_cs_type("Single"), "double");
  // A name without a mapping passes through unchanged, which is how interface names reach the
  // source.
  EXPECT_EQ(_cs_type("IPart7"), "IPart7");
  using Json = nlohmann::ordered_json;
  // With no typekind, the name has to show that the type is an enum: Obj3dTypeEnum is accepted,
  // while ksObj3dTypeEnum falls through to null. With typekind but no name, the zero is cast to
  // object.
  EXPECT_EQ(_param_default(Json{{"type", {{"name", "Obj3dTypeEnum"}}}}), "((Obj3dTypeEnum)0)");
  EXPECT_EQ(_param_default(Json{{"type", {{"name", "ksObj3dTypeEnum"}}}}), "null");
  EXPECT_EQ(_param_default(Json{{"type", {{"typekind", "enum"}}}}), "((object)0)");
  EXPECT_EQ(_param_default(Json{{"type", {{"api_type", "VARIANT_BOOL"}}}}), "false");
  EXPECT_EQ(_param_default(Json{{"type", {{"api_type", "short"}}}}), "0");
  // Surrounding blanks are ignored, and text that is not a number gives the second argument.
  EXPECT_DOUBLE_EQ(_safe_float(" 2.5 "), 2.5);
  EXPECT_DOUBLE_EQ(_safe_float("abc", 5.0), 5.0);
  EXPECT_DOUBLE_EQ(_safe_float("1e1"), 10.0);
  EXPECT_TRUE(std::isinf(_safe_float("-Infinity")));
}

TEST(OracleCache, AppendsAndReadsBackSkippingBadLines) {
  TempDir dir;
  auto cache = make_cache(dir);
  EXPECT_TRUE(cache.load()->empty());
  const std::string key = cache.key("sig");
  // A key is a full SHA-1 in hex, 40 digits, while the graph token keeps just the first 16 digits
  // of one.
  EXPECT_EQ(key.size(), 40u);
  EXPECT_EQ(cache.kb_token().size(), 16u);
  // The second entry has no verdict and is left out of the file, so a passing failure cannot
  // become a lasting answer.
  cache.append({{key, {"invalid", false, {"CS1061: \u0436"}}}, {"other", {"unavailable", std::nullopt, {}}}});
  EXPECT_EQ(read_file(dir.path() / "cache.jsonl"),
            "{\"key\": \"" + key + "\", \"valid\": false, \"diagnostics\": [\"CS1061: \u0436\"]}\n");
  // The status is not stored. Whatever it was when appended, an entry reads back as "cached" with
  // its verdict and diagnostics.
  EXPECT_EQ(cache.load()->at(key), (OracleResult{"cached", false, {"CS1061: \u0436"}}));

  // Skipped here are blank lines, a valid that is a number, an empty key, text that is not JSON
  // and JSON that is not an object. Null diagnostics are accepted. A lone carriage return also
  // ends a line; otherwise C and the second A would run together and both be lost. That leaves A,
  // B and C.
  dir.write("cache.jsonl",
            "{\"key\": \"A\", \"valid\": true}\n\n  \n{\"key\": \"X\", \"valid\": 1}\n{\"key\": \"\", \"valid\": true}\n"
            "{\"key\": \"B\", \"valid\": true, \"diagnostics\": null}\nnot json\r\n[1]\n{\"key\": \"C\", \"valid\": false}\r"
            "{\"key\": \"A\", \"valid\": false}\n");
  cache.append({});
  const auto map = cache.load();
  EXPECT_EQ(map->size(), 3u);
  EXPECT_EQ(map->at("A").valid, false);  // the later line wins
  EXPECT_TRUE(map->contains("B"));
  EXPECT_TRUE(map->contains("C"));  // a bad line does not end the reading

  // Keys depend on the backend; a folder as cache path reads and writes nothing.
  EXPECT_NE(make_cache(dir, "interop").key("sig"), key);
  OracleCacheSetup setup;
  setup.env = brevane::runtime::env_from_map({{"ZURAZA_COMPILER_RERANK_CACHE", dir.path().string()}});
  OracleCache folder(std::move(setup));
  // Writing to a folder must fail quietly: an exception from append or load would fail this test.
  folder.append({{"k", {"valid", true, {}}}});
  EXPECT_TRUE(folder.load()->empty());
}

TEST(OracleCache, HoldsOnlyTheLatestVerdictsOfAGrownFile) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "{\"key\": \"k" + std::to_string(i) + "\", \"valid\": true}\n";
  lines += "{\"key\": \"k99\", \"valid\": false}\r\n";
  dir.write("cache.jsonl", lines);
  // The bytes of the file's last `n` lines.
  const auto tail = [&](int n) {
    // Starts on the file's final newline and steps back one newline per line, ending on the one
    // just before the last n lines. The final newline is counted in the result, the one before
    // those lines is not.
    std::size_t start = lines.size() - 1;
    for (int i = 0; i < n; ++i) start = lines.rfind('\n', start - 1);
    return lines.size() - start - 1;
  };
  struct Case {
    std::uintmax_t read_bytes;
    std::size_t entries;
    std::size_t loaded;
    const char* oldest;  // the oldest key kept
  };
  // The last ten lines are k91 to k99 plus the second k99, so nine keys. One byte less cuts into
  // the k91 line, which is then dropped, leaving eight. A limit of 5 entries counts keys, not
  // lines: k95 to k99 stay, although k99 fills two lines.
  for (const Case& c : {Case{ORACLE_CACHE_READ_BYTES, ORACLE_CACHE_ENTRIES, 100, "k0"},
                        Case{tail(10), ORACLE_CACHE_ENTRIES, 9, "k91"},  // k91 to k99, k99 twice
                        Case{tail(10) - 1, ORACLE_CACHE_ENTRIES, 8, "k92"},
                        Case{ORACLE_CACHE_READ_BYTES, 5, 5, "k95"}}) {
    OracleCacheSetup setup;
    setup.env = brevane::runtime::env_from_map({{"ZURAZA_COMPILER_RERANK_CACHE", (dir.path() / "cache.jsonl").string()}});
    setup.max_read_bytes = c.read_bytes;
    setup.max_entries = c.entries;
    OracleCache cache(std::move(setup));
    const auto map = cache.load();
    EXPECT_EQ(map->size(), c.loaded) << c.read_bytes << " " << c.entries;
    EXPECT_TRUE(map->contains(c.oldest)) << c.oldest;
    EXPECT_EQ(map->at("k99").valid, false) << "the later line of a key wins";
  }
}

TEST(OracleCache, TokenHashesTheManifestBytesAndTheGraphFileStamps) {
  TempDir dir;
  // Rebuilds the stamp the token is expected to use: path, size and modification time in
  // nanoseconds, joined by bars. A file that cannot be read with stat gives its path alone, as the
  // edges file does throughout this test.
  auto stamp = [](const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return path.string();
    const long long ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return path.string() + "|" + std::to_string(static_cast<long long>(info.st_size)) + "|" + std::to_string(ns);
  };
  const fs::path nodes = dir.write("graph/static_nodes.jsonl", "{}\n");
  const fs::path edges = dir.path() / "graph/static_edges.jsonl";
  // An empty manifest feeds no bytes; a missing one feeds its path.
  const fs::path manifest = dir.write("graph/manifest.json", "");
  EXPECT_EQ(make_cache(dir).kb_token(), brevane::text::sha1_hex(stamp(nodes) + stamp(edges)).substr(0, 16));
  fs::remove(manifest);
  EXPECT_EQ(make_cache(dir).kb_token(),
            brevane::text::sha1_hex(manifest.string() + stamp(nodes) + stamp(edges)).substr(0, 16));
  dir.write("graph/manifest.json", "{\"v\": 1}");
  auto cache = make_cache(dir);
  const std::string token = cache.kb_token();
  EXPECT_EQ(token, brevane::text::sha1_hex("{\"v\": 1}" + stamp(nodes) + stamp(edges)).substr(0, 16));
  // The file grows from 3 to 6 bytes, so its stamp changes and a new cache would compute another
  // token.
  dir.write("graph/static_nodes.jsonl", "{}\n{}\n");
  EXPECT_EQ(cache.kb_token(), token);  // kept for the life of the cache
  EXPECT_EQ(cache.key("sig"), brevane::text::sha1_hex("v2|" + token + "|stubs|sig"));
}

TEST(CompilerOracle, SettingsFollowTheirLenientRules) {
  using brevane::runtime::env_from_map;
  EXPECT_TRUE(compiler_rerank_enabled(env_from_map({})));
  // Off words are matched without regard to case or surrounding blanks. Other text, such as
  // "disabled", leaves the feature on.
  for (std::string off : {"0", " FALSE ", "no", "Off"}) EXPECT_FALSE(compiler_rerank_enabled(env_from_map({{"ZURAZA_COMPILER_RERANK", off}})));
  for (std::string on : {"", "disabled"}) EXPECT_TRUE(compiler_rerank_enabled(env_from_map({{"ZURAZA_COMPILER_RERANK", on}})));
  // An empty optional leaves the variable out of the environment, which is a different case from
  // setting it to empty text.
  auto top = [](std::optional<std::string> value, std::int64_t def = 8) {
    return compiler_rerank_top(def, value ? env_from_map({{"ZURAZA_COMPILER_RERANK_TOP", *value}}) : env_from_map({}));
  };
  EXPECT_EQ(top(std::nullopt), 8);
  EXPECT_EQ(top("3"), 3);
  EXPECT_EQ(top("0"), 1);
  EXPECT_EQ(top("-2"), 1);
  EXPECT_EQ(top("2.5"), 8);
  EXPECT_EQ(top(""), 8);
  // The lower limit of 1 applies to a parsed number and to the default of an unset variable. Text
  // that cannot be parsed returns the default as it is, so "word" with 0 stays 0.
  EXPECT_EQ(top(std::nullopt, 0), 1);
  EXPECT_EQ(top("word", 0), 0);
}

TEST(CompilerOracle, ChecksPathsWithTheRealCompilerAndCachesVerdicts) {
  if (compiler_fixture::real_compiler().empty()) GTEST_SKIP() << "no C# compiler";
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  const auto tc = compiler_fixture::stub_toolchain(compiler_fixture::build_stubs(dir, ix));
  auto cache = make_cache(dir);
  CompilerOracle oracle(tc, cache, brevane::runtime::env_from_map({}));
  const Path invented = {step("property_get", "IApplication", "ActiveDocumnt", "IZurazaDocument")};
  // Both paths are checked in one call, and the misspelled member must not spoil the verdict of
  // the valid one.
  auto results = oracle.check_paths(ix, {DOCUMENT_PATH, invented});
  EXPECT_EQ(results.at(path_signature(DOCUMENT_PATH)), (OracleResult{"valid", true, {}}));
  const auto& bad = results.at(path_signature(invented));
  EXPECT_EQ(bad.status, "invalid");
  // One diagnostic is expected because v1 is declared with the step's own type, so the unknown
  // member causes no further errors in its probe.
  ASSERT_EQ(bad.diagnostics.size(), 1u);
  EXPECT_TRUE(bad.diagnostics[0].starts_with("CS1061: ")) << bad.diagnostics[0];

  auto again = oracle.check_paths(ix, {DOCUMENT_PATH, invented});
  EXPECT_EQ(again.at(path_signature(DOCUMENT_PATH)).status, "cached");
  // A cached rejection keeps its diagnostics, so the reason is still there without compiling
  // again.
  EXPECT_EQ(again.at(path_signature(invented)), (OracleResult{"cached", false, bad.diagnostics}));
  EXPECT_TRUE(oracle.check_paths(ix, {}).empty());
}

TEST(CompilerOracle, FailsOpenWhenNoVerdictCanBeHad) {
  TempDir dir;
  const auto ix = compiler_fixture::read_index(dir);
  // The fake compilers never read the assembly, so an empty file will do.
  dir.write("stubs/ZurazaApiStubs.dll", "");
  // The hash of the body goes into the script's name, so that each body gets a file of its own in
  // bin.
  auto with_compiler = [&](const std::string& body) {
    return compiler_fixture::toolchain({{"ZURAZA_CSC", compiler_fixture::fake_compiler(dir, body, "csc-" + std::to_string(std::hash<std::string>{}(body))).string()},
                                        {"ZURAZA_STUBS_DIR", (dir.path() / "stubs").string()}});
  };
  const Path other = {step("property_get", "IApplication", "Documents", "IDocuments")};
  const auto unavailable_everywhere = [&](const OracleResults& results) {
    for (const auto& [signature, result] : results) {
      // valid is an optional, so this asks whether there is a verdict at all; a stored false would
      // count as one too.
      if (result.status != "unavailable" || result.valid) return false;
    }
    return true;
  };

  {  // No compiler: no cache use at all.
    auto cache = make_cache(dir);
    const auto none = compiler_fixture::toolchain({});
    CompilerOracle oracle(none, cache, brevane::runtime::env_from_map({}));
    auto results = oracle.check_paths(ix, {DOCUMENT_PATH});
    EXPECT_EQ(results.at(path_signature(DOCUMENT_PATH)), (OracleResult{"unavailable", std::nullopt, {}}));
    EXPECT_FALSE(fs::exists(dir.path() / "cache.jsonl"));
  }
  {  // Time-out: the cached path keeps its verdict, nothing is appended.
    auto cache = make_cache(dir);
    // Seeds a verdict for one of the two paths, leaving only DOCUMENT_PATH to need the compiler
    // that sleeps past the limit of 0.2 seconds.
    cache.append({{cache.key(path_signature(other)), {"valid", true, {}}}});
    const std::string before = read_file(dir.path() / "cache.jsonl");
    const auto slow = with_compiler("sleep 3");
    CompilerOracle oracle(slow, cache, brevane::runtime::env_from_map({{"ZURAZA_COMPILER_RERANK_TIMEOUT", "0.2"}}));
    auto results = oracle.check_paths(ix, {DOCUMENT_PATH, other});
    EXPECT_EQ(results.at(path_signature(other)).status, "cached");
    const auto& timed_out = results.at(path_signature(DOCUMENT_PATH));
    EXPECT_EQ(timed_out.status, "unavailable");
    ASSERT_EQ(timed_out.diagnostics.size(), 1u);
    EXPECT_TRUE(timed_out.diagnostics[0].starts_with("TimeoutExpired: "));
    EXPECT_EQ(read_file(dir.path() / "cache.jsonl"), before);
  }
  // The seeded verdict must go, or the next block would find that path "cached" instead of
  // "unavailable".
  fs::remove(dir.path() / "cache.jsonl");
  {  // Errors outside every probe, or a failure without a positioned error line.
    for (const std::string body : {"echo 'probe.cs(2,7): error CS0246: The type `Zuraza6API5' could not be found'\nexit 1",
                                   "echo 'error CS2001: Source file not found'\nexit 1", "exit 1"}) {
      auto cache = make_cache(dir);
      const auto failing = with_compiler(body);
      CompilerOracle oracle(failing, cache, brevane::runtime::env_from_map({}));
      auto results = oracle.check_paths(ix, {DOCUMENT_PATH, other});
      // A failed run that cannot be pinned to a probe says nothing about any path. An error
      // without a file position, such as CS2001, and a bare exit 1 are such cases, so no path is
      // blamed and nothing is stored.
      EXPECT_TRUE(unavailable_everywhere(results)) << body;
      EXPECT_FALSE(fs::exists(dir.path() / "cache.jsonl")) << body;
    }
  }
  {  // An error line outside the probes of a successful run is ignored; errors on a probe's own lines count.
    auto cache = make_cache(dir);
    const auto ok = with_compiler("echo 'probe.cs(2,7): error CS0000: ignored'\nexit 0");
    CompilerOracle oracle(ok, cache, brevane::runtime::env_from_map({}));
    EXPECT_EQ(oracle.check_paths(ix, {DOCUMENT_PATH}).at(path_signature(DOCUMENT_PATH)).status, "valid");
    // The previous oracle may have stored DOCUMENT_PATH as valid in the same file. Another backend
    // name changes the keys, so that verdict is not found and the path is compiled again.
    auto cache2 = make_cache(dir, "other-backend");
    const auto on_header = with_compiler("echo 'probe.cs(8,1): error CS1002: header'\necho 'probe.cs(15,1): error CS1513: brace'\nexit 1");
    CompilerOracle oracle2(on_header, cache2, brevane::runtime::env_from_map({}));
    auto results = oracle2.check_paths(ix, {DOCUMENT_PATH, {}, other});
    EXPECT_EQ(results.at(path_signature(DOCUMENT_PATH)), (OracleResult{"invalid", false, {"CS1002: header"}}));
    EXPECT_EQ(results.at(""), (OracleResult{"invalid", false, {"CS1513: brace"}}));
    EXPECT_EQ(results.at(path_signature(other)), (OracleResult{"valid", true, {}}));
  }
}
