/*
 * Checks the records that verify_one and verify_many return for requests against an index read
 * from fixture files in a temporary folder. A request carries a bare or dotted symbol, or separate
 * owner, member, kind and enum_name fields, and the tests cover the different ways in. Records are
 * compared either as their complete JSON text, where key order counts too, or field by field. The
 * cases run from found types, members and enumeration values through misses with suggestions and
 * empty requests to build status and lists of requests.
 */
#include "serve/index/verify.h"

#include "brevane/text/json_text.h"
#include "fixture_kb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace serve::verify {
namespace {

using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() : ix_(fixture::read_fixture(dir_)) {}

  // Compares a record through its complete JSON text, so a missing key, an extra one or a changed
  // order fails a test just as a wrong value does.
  std::string verify_text(const VerifyRequest& request) const {
    return brevane::text::dumps(verify_one(ix_, request).to_json());
  }

  // Must stay declared before ix_: members are constructed in declaration order, and the
  // initialiser of ix_ already hands this folder to read_fixture.
  TempDir dir_;
  Index ix_;
};

TEST_F(VerifyTest, FoundSymbolsGiveTheirCaseKeysInOrder) {
  // Outer blanks and newlines are cut from the symbol, but its letter case is kept as the request
  // wrote it. A kind that the member lacks leaves valid true and turns only kind_match false, as
  // property_delete on iapplication.visible shows. A trailing dot leaves no member name, so
  // "IZurazaDocument2D." is verified as a type, and an absent guid is written as null instead of
  // being left out.
  const std::pair<VerifyRequest, const char*> cases[] = {
      {{.symbol = "IApplication"},
       R"({"symbol": "IApplication", "valid": true, "matched_as": "type", "signature": "IApplication [interface] from kAPI7", "guid": "{A1}", "source_typelib": "kAPI7", "build_status": "unknown"})"},
      {{.symbol = "  IZurazaDocument3D.TopPart \n"},
       R"({"symbol": "IZurazaDocument3D.TopPart", "valid": true, "matched_as": "member", "kind": ["property_get"], "kind_match": true, "signature": "IZurazaDocument3D.TopPart -> IPart7  [property_get]", "risk": "safe_read", "source_typelib": "kAPI7", "build_status": "unknown"})"},
      {{.symbol = "iapplication.visible", .kind = "property_delete"},
       R"({"symbol": "iapplication.visible", "valid": true, "matched_as": "member", "kind": ["property_get", "property_put"], "kind_match": false, "signature": "IApplication.Visible -> VT_BOOL  [property_get] | iapplication.visible(value: VT_BOOL) -> void  [property_put]", "risk": "safe_read", "source_typelib": "kAPI7", "build_status": "unknown"})"},
      {{.symbol = "IZurazaDocument2D."},
       R"({"symbol": "IZurazaDocument2D.", "valid": true, "matched_as": "type", "signature": "izurazadocument2d [coclass] from kAPI7", "guid": null, "source_typelib": "kAPI7", "build_status": "unknown"})"},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(verify_text(request), expected);
  // Visible has both a get and a put; naming either one of its kinds is enough for a match.
  EXPECT_TRUE(verify_one(ix_, {.owner = "IApplication", .member = "Visible", .kind = "property_put"}).kind_match);
}

TEST_F(VerifyTest, EnumValuesAreFoundByEveryRoute) {
  // The separate fields and the dotted symbol have to give the same text, down to the symbol key,
  // which is joined from enumeration and value name when the request has no symbol.
  const char* expected =
      R"({"symbol": "ButtonTypeEnum.ksCheckButton", "valid": true, "matched_as": "enum_value", "enum": "ButtonTypeEnum", "name": "ksCheckButton", "value": 1, "source_typelib": "kAPI7", "signature": "ButtonTypeEnum.ksCheckButton = 1", "build_status": "unknown"})";
  EXPECT_EQ(verify_text({.member = "ksCheckButton", .enum_name = "ButtonTypeEnum"}), expected);
  EXPECT_EQ(verify_text({.symbol = "ButtonTypeEnum.ksCheckButton"}), expected);
  // A bare value name is looked up without regard to case. The record repeats the symbol as typed,
  // while the signature takes the spelling from the index and adds the enumeration.
  const auto bare = verify_one(ix_, {.symbol = "kscheckbutton"});
  EXPECT_EQ(bare.symbol, "kscheckbutton");
  EXPECT_EQ(bare.matched_as, "enum_value");
  EXPECT_EQ(bare.signature, "ButtonTypeEnum.ksCheckButton = 1");
  // With the enumeration given, a bare symbol names the value.
  EXPECT_TRUE(verify_one(ix_, {.symbol = "ksRadioButton", .enum_name = "buttontypeenum"}).valid);
}

TEST_F(VerifyTest, MissingEnumValueSuggestsValueNamesAsWritten) {
  EXPECT_EQ(
      verify_text({.member = "ksTotallyFake", .enum_name = "ButtonTypeEnum"}),
      R"({"symbol": "ButtonTypeEnum.ksTotallyFake", "valid": false, "matched_as": "enum_value", "reason": "enum value not found in ButtonTypeEnum", "nearest_valid": ["ksCheckButton", "ksRadioButton", "ksPushButton", "ksShared"]})");
  // An unknown enumeration gets the same reason text as an unknown value. Its suggestion list is
  // present but empty, which is why it can be dereferenced below.
  const auto no_enum = verify_one(ix_, {.member = "ksCheckButton", .enum_name = "NoSuchEnum"});
  EXPECT_EQ(no_enum.reason, "enum value not found in NoSuchEnum");
  EXPECT_THAT(*no_enum.nearest_valid, IsEmpty());
  EXPECT_FALSE(verify_one(ix_, {.enum_name = "ButtonTypeEnum"}).valid);  // the empty value name
}

TEST_F(VerifyTest, MissingSymbolsGiveReasonsAndNearestNames) {
  // The owner exists here, so the suggestions are bare member names of that owner, without the
  // type in front.
  const auto no_member = verify_one(ix_, {.symbol = "IApplication.ActivDocument"});
  EXPECT_EQ(brevane::text::dumps(no_member.to_json()),
            R"({"symbol": "IApplication.ActivDocument", "valid": false, "matched_as": "member", "reason": "'IApplication' has no member 'ActivDocument'", "nearest_valid": ["ActiveDocument", "Documents"]})");

  // With no symbol in the request, the record joins owner and member with a dot. It stays a
  // "member" record although the owner is what is missing, and the suggestions are therefore type
  // names.
  const auto no_owner = verify_one(ix_, {.owner = "IZurazaDocumen", .member = "TopPart"});
  EXPECT_EQ(no_owner.symbol, "IZurazaDocumen.TopPart");
  EXPECT_EQ(no_owner.matched_as, "member");
  EXPECT_EQ(no_owner.reason, "owner type 'IZurazaDocumen' does not exist");
  EXPECT_THAT(*no_owner.nearest_valid, ElementsAre("IZurazaDocument", "IZurazaDocument3D", "izurazadocument2d"));

  const auto unknown = verify_one(ix_, {.symbol = "IFooBarNonexistent"});
  EXPECT_EQ(unknown.matched_as, "unknown");
  EXPECT_EQ(unknown.reason, "no type or enum value named 'IFooBarNonexistent'");
  EXPECT_THAT(*unknown.nearest_valid, IsEmpty());
}

TEST_F(VerifyTest, SymbolSplitsAtItsLastDot) {
  // A split at the first dot would have named 'Zuraza' as the owner; the reason text shows that
  // everything before the last dot was taken.
  const auto dotted = verify_one(ix_, {.symbol = "Zuraza.IApplication.Quit"});
  EXPECT_EQ(dotted.reason, "owner type 'Zuraza.IApplication' does not exist");
  // An explicit owner disables parsing; the record keeps the request's symbol.
  const auto explicit_owner = verify_one(ix_, {.symbol = "whatever.Thing", .owner = "IApplication"});
  EXPECT_EQ(explicit_owner.symbol, "whatever.Thing");
  // The request gives no member, so the owner alone is looked up, and it is a type.
  EXPECT_EQ(explicit_owner.matched_as, "type");
}

TEST_F(VerifyTest, NothingToVerify) {
  // A member without an owner is not enough to look anything up, and neither is a dotted symbol
  // with nothing before the dot. These records have no nearest_valid key at all, unlike a failed
  // lookup, whose list may be empty but is there. ".Visible" still comes back as the symbol
  // because the request did supply it.
  const std::pair<VerifyRequest, const char*> cases[] = {
      {{}, R"({"symbol": "", "valid": false, "matched_as": "unknown", "reason": "empty symbol"})"},
      {{.symbol = "   "}, R"({"symbol": "", "valid": false, "matched_as": "unknown", "reason": "empty symbol"})"},
      {{.member = "Visible"}, R"({"symbol": "", "valid": false, "matched_as": "unknown", "reason": "empty symbol"})"},
      {{.symbol = ".Visible"}, R"({"symbol": ".Visible", "valid": false, "matched_as": "unknown", "reason": "empty symbol"})"},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(verify_text(request), expected);
}

TEST_F(VerifyTest, BuildStatusComesFromTheSurface) {
  // The keys are written in mixed case on purpose: the lookups below use other spellings of the
  // same names and must still hit.
  const auto surface = dir_.write("graph/build_surface.jsonl",
                                  "{\"key\":\"iapplication\"}\n{\"key\":\"IApplication.Visible\"}\n"
                                  "{\"key\":\"buttontypeenum.kscheckbutton\"}\n");
  // A second index over the same fixture, now with a surface. The one in ix_ was read without it,
  // hence the "unknown" status in the other tests.
  const Index ix = fixture::read_fixture(dir_, build_drift::BuildSurface::load(surface));
  EXPECT_EQ(verify_one(ix, {.symbol = "IAPPLICATION"}).build_status, "build_confirmed");
  EXPECT_EQ(verify_one(ix, {.symbol = "IApplication.visible"}).build_status, "build_confirmed");
  // Quit is in the index but not among the three surface keys, which makes it "kb_only" and not
  // "unknown".
  EXPECT_EQ(verify_one(ix, {.symbol = "IApplication.Quit"}).build_status, "kb_only");
  // The bare name is confirmed through the value's full key, enumeration included, since that is
  // the form in which the surface lists it.
  EXPECT_EQ(verify_one(ix, {.symbol = "ksCheckButton"}).build_status, "build_confirmed");
  EXPECT_EQ(verify_one(ix, {.symbol = "IZurazaDocument"}).build_status, "kb_only");
}

TEST_F(VerifyTest, VerifyManyKeepsInputOrder) {
  EXPECT_THAT(verify_many(ix_, {}), IsEmpty());
  const auto records = verify_many(ix_, {{.symbol = "IApplication"}, {.symbol = "INope"}, {.symbol = "ksShared"}});
  // Stops the test on a wrong size, because the lines below index into the vector.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].matched_as, "type");
  // A request that finds nothing keeps its place as an invalid record, so results can be paired
  // with requests by position.
  EXPECT_FALSE(records[1].valid);
  EXPECT_EQ(records[2].value, 8);
}

}  // namespace
}  // namespace serve::verify
