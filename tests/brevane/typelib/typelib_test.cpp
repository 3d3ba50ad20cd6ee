// The type-library reader against libraries that widl compiled from our own
// IDL, against damaged copies of them, and the committed libraries against a
// fresh build where widl is installed.
#include "brevane/typelib/typelib.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace brevane::typelib {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = BREVANE_SOURCE_DIR;
// Has to stay below SOURCE: objects at namespace scope in one file are initialised in the order
// they are defined.
const fs::path FIXTURES = SOURCE / "tests" / "fixtures" / "typelib";

// Loads the fixture at the first call and shares it between tests, which only read it. If the load
// throws, the static stays uninitialised, so the next test to ask tries the load again and fails
// by itself.
const TypeLibrary& fixture() {
  static const TypeLibrary lib = load_typelib(FIXTURES / "fixture_main.tlb");
  return lib;
}

// Turns a missing type into an exception, which gtest reports against the calling test, so callers
// can use the reference without a null check.
const TypeInfo& type(const std::string& name) {
  const TypeInfo* t = fixture().find(name);
  if (!t) throw std::runtime_error("no type " + name);
  return *t;
}

TEST(TypeLibReader, LibraryIdentity) {
  TypeLibrary other = load_typelib(FIXTURES / "fixture_other.tlb");
  EXPECT_EQ(other.name, "FixtureOther");
  EXPECT_EQ(other.guid, "{9C1B6E20-1F3A-4C55-8E21-6B0D2A7F4501}");
  EXPECT_EQ(other.major_version, 1);
  EXPECT_EQ(fixture().name, "FixtureMain");
  EXPECT_EQ(fixture().doc, "Reader fixture library");
  // Version 2.3 has two different halves, so a reader that swapped major and minor would fail
  // here.
  EXPECT_EQ(fixture().major_version, 2);
  EXPECT_EQ(fixture().minor_version, 3);
}

TEST(TypeLibReader, TypesWithKindsGuidsAndFlags) {
  struct Case { const char* name; TypeKind kind; const char* guid; };
  for (const Case& c : {Case{"IWidget", TypeKind::dispatch, "{9C1B6E20-1F3A-4C55-8E21-6B0D2A7F4410}"},
                        Case{"ShapeKind", TypeKind::enumeration, "{9C1B6E20-1F3A-4C55-8E21-6B0D2A7F4402}"},
                        Case{"Widget", TypeKind::coclass, "{9C1B6E20-1F3A-4C55-8E21-6B0D2A7F4450}"},
                        Case{"ICounter", TypeKind::dispatch, "{9C1B6E20-1F3A-4C55-8E21-6B0D2A7F4430}"}}) {
    // Every round fails on the same source lines, so the trace tells which type was wrong.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(type(c.name).kind, c.kind);
    EXPECT_EQ(type(c.name).guid, c.guid);
  }
  EXPECT_EQ(type("iwidget").name, "IWidget");  // find ignores case
  EXPECT_EQ(fixture().find("INoSuch"), nullptr);
  // Flags are masked, not compared, because a type may carry other bits as well.
  EXPECT_TRUE(type("ICounter").flags & TYPEFLAG_FDUAL);
  EXPECT_TRUE(type("Widget").flags & TYPEFLAG_FCANCREATE);
  EXPECT_EQ(type("IWidget").doc, "A widget");
}

TEST(TypeLibReader, FunctionsWithMemidsInvokeKindsAndNames) {
  const auto& f = type("IWidget").functions;
  // The loop below indexes f by the positions in want, so the count of eight has to hold before it
  // starts.
  ASSERT_EQ(f.size(), 8u);
  struct Case { int memid; InvokeKind kind; std::vector<std::string> names; };
  // Order matters here. Child fills three rows with memid 1, because getter, put and putref share
  // the id and differ in invoke kind. names[0] is the member and the rest are its parameters; the
  // empty second name in the two setter rows is the value parameter, which has no name.
  std::vector<Case> want = {
      {1, InvokeKind::property_get, {"Child"}},
      {1, InvokeKind::property_put, {"Child", ""}},
      {1, InvokeKind::property_putref, {"Child", ""}},
      {2, InvokeKind::property_get, {"Caption", "Full"}},
      {3, InvokeKind::func, {"Draw", "Kind", "Filled"}},
      {4, InvokeKind::func, {"Move", "X", "Y"}},
      {5, InvokeKind::func, {"Labels"}},
      {6, InvokeKind::property_get, {"Next"}},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f[i].memid, want[i].memid);
    EXPECT_EQ(f[i].invkind, want[i].kind);
    EXPECT_EQ(f[i].names, want[i].names);
  }
}

TEST(TypeLibReader, ParameterAndReturnTypes) {
  // The indices follow the order checked in the test above: 0 is the getter of Child, 3 is
  // Caption, 4 is Draw and 6 is Labels.
  const auto& f = type("IWidget").functions;
  EXPECT_EQ(f[0].return_type.vt, VT_USERDEFINED);
  // One level of indirection: the getter returns a pointer to IWidget, not the interface itself.
  EXPECT_EQ(f[0].return_type.indirection, 1);
  EXPECT_EQ(f[0].return_type.user_type, "IWidget");
  const Function& draw = f[4];
  EXPECT_EQ(draw.return_type.vt, VT_I4);
  ASSERT_EQ(draw.params.size(), 2u);
  EXPECT_EQ(draw.params[0].type.user_type, "ShapeKind");
  EXPECT_EQ(draw.params[1].type.vt, VT_BOOL);
  EXPECT_TRUE(draw.params[1].flags & PARAMFLAG_FOPT);
  // Draw takes Kind and Filled, and only Filled is optional, so the count must agree with the flag
  // on that parameter.
  EXPECT_EQ(draw.optional_params, 1);
  EXPECT_EQ(f[3].return_type.vt, VT_BSTR);
  // An array is marked by safearray while vt keeps the element type, so both are needed to tell
  // Labels from a plain string.
  EXPECT_TRUE(f[6].return_type.safearray);
  EXPECT_EQ(f[6].return_type.vt, VT_BSTR);
  // Unlike the IWidget members above, this one returns an HRESULT and hands its result back
  // through the parameter marked as the return value.
  const Function& count = type("ICounter").functions.at(0);
  EXPECT_EQ(count.return_type.vt, VT_HRESULT);
  EXPECT_TRUE(count.params.at(0).flags & PARAMFLAG_FRETVAL);
}

TEST(TypeLibReader, EnumerationConstants) {
  const auto& v = type("ShapeKind").variables;
  ASSERT_EQ(v.size(), 4u);
  std::vector<std::pair<std::string, std::int64_t>> got;
  // A constant without a value becomes -999, which matches no expected entry, so it shows up in
  // the comparison instead of dereferencing an empty optional.
  for (const Variable& var : v) got.emplace_back(var.name, var.value.value_or(-999));
  // The values cover zero, a gap, a negative number, which would come out large if read as
  // unsigned, and the largest signed 32-bit value.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"shapeNone", 0}, {"shapeCircle", 7}, {"shapeBack", -3}, {"shapeHuge", 0x7fffffff}}));
  EXPECT_TRUE(type("ShapeKind").functions.empty());
}

TEST(TypeLibReader, CoclassInterfacesWithFlags) {
  const auto& impl = type("Widget").implemented;
  ASSERT_EQ(impl.size(), 4u);
  EXPECT_EQ(impl[0].name, "IWidget");
  EXPECT_EQ(impl[0].flags, IMPLTYPEFLAG_FDEFAULT);
  EXPECT_EQ(impl[1].name, "ICounter");
  EXPECT_EQ(impl[1].flags, 0);
  EXPECT_EQ(impl[2].name, "ILevel2");
  EXPECT_EQ(impl[3].name, "IWidgetEvents");
  // A coclass can have two defaults: IWidget for calls into the object, and this source interface
  // for the events it raises.
  EXPECT_EQ(impl[3].flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  for (const ImplementedType& i : impl) {
    ASSERT_TRUE(i.type_index);
    // type_index is a position in the same library's type list, so looking it up must lead back to
    // the type of that name.
    EXPECT_EQ(fixture().types.at(*i.type_index).name, i.name);
  }
}

TEST(TypeLibReader, ReferencesCanBeFollowedAcrossTypes) {
  // IWidget.Next -> ILevel2 -> ... -> ILevel6.Back -> IWidget
  std::vector<std::string> chain;
  const TypeInfo* at = &type("IWidget");
  // Six interfaces form a ring, so the seventh recorded name is IWidget again. The name is stored
  // before the link is followed.
  for (int step = 0; step < 7; ++step) {
    chain.push_back(at->name);
    // Relies on the linking member being the last one declared in each interface of the fixture.
    const Function& next = at->functions.back();
    ASSERT_TRUE(next.return_type.type_index);
    at = &fixture().types.at(*next.return_type.type_index);
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"IWidget", "ILevel2", "ILevel3", "ILevel4", "ILevel5", "ILevel6",
                                             "IWidget"}));
}

TEST(TypeLibReader, SampleInstallationLibraries) {
  const fs::path bin = SOURCE / "data" / "bin";
  TypeLibrary api7 = load_typelib(bin / "kAPI7.tlb");
  EXPECT_EQ(api7.name, "ZurazaAPI7");
  EXPECT_EQ(api7.guid, "{B81B9CD8-3E40-5028-B594-1D87963B52F6}");
  const TypeInfo* app = api7.find("IApplication");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->functions.at(2).names, (std::vector<std::string>{"Documents"}));
  const TypeInfo* doc3d = api7.find("Document3D");
  ASSERT_NE(doc3d, nullptr);
  EXPECT_EQ(doc3d->implemented.at(0).name, "IZurazaDocument3D");
  TypeLibrary constants = load_typelib(bin / "ksConstants.tlb");
  EXPECT_EQ(constants.name, "Zuraza6Constants");
  const TypeInfo* doc_types = constants.find("ksDocumentTypeEnum");
  ASSERT_NE(doc_types, nullptr);
  EXPECT_EQ(doc_types->variables.at(1).name, "ksDocumentDrawing");
  // An empty optional does not equal 1, so a missing value fails here too.
  EXPECT_EQ(doc_types->variables.at(1).value, 1);
}

std::string fixture_bytes() { return testing_support::read_file(FIXTURES / "fixture_main.tlb"); }

TEST(TypeLibReader, DamagedFilesFailCleanly) {
  const std::string good = fixture_bytes();
  EXPECT_THROW(read_typelib(""), TypeLibError);
  // The signature alone, with no header behind it, must be refused and not read past its end.
  EXPECT_THROW(read_typelib("MSFT"), TypeLibError);
  // Long enough for a header but without the signature, so length alone must not be accepted.
  EXPECT_THROW(read_typelib(std::string(4096, '\0')), TypeLibError);
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_THROW(read_typelib(bad_magic), TypeLibError);
  // Every truncation either fails with TypeLibError or (for cuts past every
  // read) parses; none may crash.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    try {
      read_typelib(std::string_view(good).substr(0, cut));
    } catch (const TypeLibError&) {
    }
  }
}

TEST(TypeLibReader, CorruptedBytesNeverCrash) {
  const std::string good = fixture_bytes();
  // The fixed seed gives the same damage in each run, so a failing round can be repeated.
  std::mt19937 random(15);
  for (int round = 0; round < 2000; ++round) {
    // Starts from the intact bytes each round, so damage never builds up beyond four writes.
    std::string bytes = good;
    for (int n = 0; n < 4; ++n) bytes[random() % bytes.size()] = static_cast<char>(random());
    try {
      read_typelib(bytes);
    } catch (const TypeLibError&) {
    }
  }
}

TEST(TypeLibReader, MissingFileNamesThePath) {
  try {
    load_typelib("/no/such/lib.tlb");
    // Without this, a loader that returned normally would let the test pass.
    FAIL();
  } catch (const TypeLibError& e) {
    EXPECT_NE(std::string(e.what()).find("/no/such/lib.tlb"), std::string::npos);
  }
}

// The committed libraries are what the generator and widl make today.
TEST(TypeLibReader, CommittedLibrariesMatchAFreshBuild) {
  if (std::string(BREVANE_WIDL).empty()) GTEST_SKIP() << "widl is not installed";
  testing_support::TempDir out;
  const std::string tool = (SOURCE / "tools" / "gen_sample_typelibs.py").string();
  std::string cmd = std::string(BREVANE_PYTHON) + " " + tool + " --compile --widl " + BREVANE_WIDL + " --out " +
                    out.path().string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const char* stem : {"kAPI7", "kAPI5", "ksConstants", "ksConstants3D"}) {
    for (const char* ext : {".idl", ".tlb"}) {
      std::string file = std::string(stem) + ext;
      SCOPED_TRACE(file);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary files; the
      // trace names the file.
      EXPECT_TRUE(testing_support::read_file(out.path() / file) ==
                  testing_support::read_file(SOURCE / "data" / "bin" / file));
    }
  }
  for (const char* stem : {"fixture_main", "fixture_other"}) {
    // The library is written next to its IDL, so the source is copied out first and the committed
    // fixture is not overwritten by the build it is compared with.
    fs::copy_file(FIXTURES / (std::string(stem) + ".idl"), out.path() / (std::string(stem) + ".idl"));
    std::string fixture_cmd = std::string(BREVANE_PYTHON) + " " + tool + " --widl " + BREVANE_WIDL + " --idl " +
                              (out.path() / (std::string(stem) + ".idl")).string() + " 2>/dev/null";
    ASSERT_EQ(std::system(fixture_cmd.c_str()), 0);
    EXPECT_TRUE(testing_support::read_file(out.path() / (std::string(stem) + ".tlb")) ==
                testing_support::read_file(FIXTURES / (std::string(stem) + ".tlb")))
        << stem;
  }
}

}  // namespace
}  // namespace brevane::typelib
