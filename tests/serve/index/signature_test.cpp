/*
 * Checks the one-line text form of a member, such as "IApplication.Quit() -> void  [method]", and
 * the pieces it is made of. A type's name is picked from its fields, the values of an enumeration
 * may follow it in braces, and the signature joins these with the owner, the member name and the
 * kind; overloads are then joined into one line. Nodes come from short JSON texts, while the enum
 * hints need an Index, whose enums() map supplies the values. Whole strings are compared, so
 * spacing counts too.
 */
#include "serve/index/signature.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace serve::verify {
namespace {

kb::Json json(const char* text) { return kb::Json::parse(text); }
StandaloneNode node_of(const char* text) { return StandaloneNode(json(text)); }

TEST(VtNameTest, FirstSetNameOrFallback) {
  // The fields are tried in the order api_type, name, vt_name, and an empty text is passed over,
  // so an empty api_type yields Part. Null and an empty object mean void, but a type that has
  // content and no name gives "?".
  const std::pair<const char*, const char*> cases[] = {
      {"null", "void"},
      {"{}", "void"},
      {R"({"api_type":"IPart7","name":"Part","vt_name":"VT_DISPATCH"})", "IPart7"},
      {R"({"api_type":"","name":"Part","vt_name":"VT_DISPATCH"})", "Part"},
      {R"({"vt_name":"VT_BSTR"})", "VT_BSTR"},
      {R"({"typekind":"enum"})", "?"},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(_vt_name(json(type)), expected) << type;
}

TEST(MemberSignatureTest, CallAndPropertyForms) {
  // The method rows have parentheses even without parameters, the other kinds only when there are
  // some. Gaps are filled in: an unnamed parameter becomes "arg", a missing return type void, and
  // a missing kind leaves the brackets empty. A number as api_type is printed as its digits.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"owner":"IApplication","name":"ActiveDocument","member_kind":"property_get","return_type":{"api_type":"IZurazaDocument"}})",
       "IApplication.ActiveDocument -> IZurazaDocument  [property_get]"},
      {R"({"owner":"IApplication","name":"Quit","member_kind":"method"})", "IApplication.Quit() -> void  [method]"},
      {R"({"owner":"IApplication","name":"Quit","member_kind":"method","parameters":null})",
       "IApplication.Quit() -> void  [method]"},
      {R"({"owner":"IApplication","name":"ApplicationName","member_kind":"property_get","parameters":[{"name":"full","type":{"vt_name":"VT_BOOL"}}],"return_type":{"vt_name":"VT_BSTR"}})",
       "IApplication.ApplicationName(full: VT_BOOL) -> VT_BSTR  [property_get]"},
      {R"({"owner":"IPart7","name":"Move","member_kind":"method","parameters":[{"type":{"name":"double"}},{"name":"y","type":{}}]})",
       "IPart7.Move(arg: double, y: void) -> void  [method]"},
      {R"({"owner":"IPart7","name":"Name","return_type":{"api_type":"BSTR"}})", "IPart7.Name -> BSTR  []"},
      {R"({"owner":"IPart7","name":"Count","member_kind":"odd_kind","return_type":{"api_type":5}})",
       "IPart7.Count -> 5  [odd_kind]"},
  };
  for (const auto& [node, expected] : cases) EXPECT_EQ(_member_signature(node_of(node)), expected) << node;
}

class EnumHintTest : public ::testing::Test {
 protected:
  // The TempDir object ends when this function returns, while the Index stays in use, so later
  // lookups must not depend on the file.
  static Index index_with(const std::string& nodes) {
    testing_support::TempDir dir;
    return Index::read(dir.write("graph/static_nodes.jsonl", nodes));
  }

  // Enumeration Sized with values 0..count-1, written in descending order.
  static std::string sized_enum(int count) {
    // Descending rows are the reverse of the expected text, so a hint that kept file order would
    // fail. A count of 2 writes v1 and then v0.
    std::string nodes;
    for (int v = count - 1; v >= 0; --v)
      nodes += R"({"kind":"enum_value","enum":"Sized","name":"v)" + std::to_string(v) + R"(","value":)" +
               std::to_string(v) + "}\n";
    return nodes;
  }

  static std::string method_taking(const char* type) {
    // The type is pasted in as raw JSON, so it has to be a complete JSON value itself.
    return std::string(R"({"owner":"IView","name":"Update","member_kind":"method","parameters":[{"name":"mode","type":)") +
           type + "}]}";
  }
};

TEST_F(EnumHintTest, ListsUpToTenValuesByValue) {
  const Index ten = index_with(sized_enum(10));
  EXPECT_EQ(_member_signature(node_of(method_taking(R"({"api_type":"Sized","typekind":"enum"})").c_str()), &ten.enums()),
            "IView.Update(mode: Sized {v0=0, v1=1, v2=2, v3=3, v4=4, v5=5, v6=6, v7=7, v8=8, v9=9}) -> void  [method]");
  // One value more than the limit: the first ten by value stay and ".." marks the cut. The
  // enumeration is given here through "name" and in lower case, so the lookup ignores case.
  const Index eleven = index_with(sized_enum(11));
  EXPECT_EQ(_enum_hint(json(R"({"name":"sized","typekind":"enum"})"), eleven.enums()),
            " {v0=0, v1=1, v2=2, v3=3, v4=4, v5=5, v6=6, v7=7, v8=8, v9=9, ..}");
}

TEST_F(EnumHintTest, EqualAndNonIntegerValuesKeepFileOrder) {
  // In file order the values are 1, "x", 1, none and -1. The text and the missing value land
  // between -1 and 1 and keep their order, as do the equal b and a. A missing value prints as the
  // bare name, without "=".
  const Index ix = index_with(R"({"kind":"enum_value","enum":"Mixed","name":"b","value":1}
{"kind":"enum_value","enum":"Mixed","name":"text","value":"x"}
{"kind":"enum_value","enum":"Mixed","name":"a","value":1}
{"kind":"enum_value","enum":"Mixed","name":"none"}
{"kind":"enum_value","enum":"Mixed","name":"neg","value":-1}
)");
  EXPECT_EQ(_enum_hint(json(R"({"api_type":"Mixed","typekind":"enum"})"), ix.enums()), " {neg=-1, text=x, none, b=1, a=1}");
}

TEST_F(EnumHintTest, NoHintWithoutAKnownEnumeration) {
  const Index ix = index_with(sized_enum(2));
  // Each type fails for its own reason: the first is not an enum, the second is not in the index,
  // the third names Sized only through vt_name, and the last is null.
  const char* types[] = {R"({"api_type":"Sized","typekind":"interface"})", R"({"api_type":"Other","typekind":"enum"})",
                         R"({"vt_name":"Sized","typekind":"enum"})", "null"};
  for (const char* type : types) EXPECT_EQ(_enum_hint(json(type), ix.enums()), "") << type;
  // c_str() points into a temporary string that lives until the end of this statement, which is
  // long enough because node_of parses the text within it.
  const StandaloneNode node = node_of(method_taking(R"({"api_type":"Sized","typekind":"enum"})").c_str());
  const EnumMap none;
  EXPECT_EQ(_member_signature(node), "IView.Update(mode: Sized) -> void  [method]");
  // A map without the enumeration gives the same text as passing no map at all.
  EXPECT_EQ(_member_signature(node, &none), "IView.Update(mode: Sized) -> void  [method]");
}

TEST(MemberSignaturesTest, JoinsOverloadsInOrder) {
  const StandaloneNode get = node_of(R"({"owner":"I","name":"P","member_kind":"property_get"})");
  const StandaloneNode put =
      node_of(R"({"owner":"I","name":"P","member_kind":"property_put","parameters":[{"name":"v","type":{"vt_name":"VT_I4"}}]})");
  const std::vector<Node> nodes = {get, put};
  // The order of the vector is kept. Neither node has a return type, so both show void.
  EXPECT_EQ(member_signatures(nodes), "I.P -> void  [property_get] | I.P(v: VT_I4) -> void  [property_put]");
}

}  // namespace
}  // namespace serve::verify
