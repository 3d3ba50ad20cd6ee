// A small API graph shared by the index and verification tests.
#pragma once

#include "serve/index/index.h"
#include "testing/temp_dir.h"

#include <string>

namespace serve::verify::fixture {

// Row order carries meaning: the tests expect types in the order they first appear and accessors
// in file order. Some rows exist to provoke a rule. IZurazaDocument2D returns on the last row in
// lower case as a coclass, Visible is spelled differently by its getter and its setter, and
// ksShared is 7 in ButtonTypeEnum while KSSHARED is 8 in LaterEnum, which has no type row. The
// blank line and the doc_topic and alias rows must add nothing to type lookups. Adding or moving a
// row can break exact lists in index_test.cpp.
inline const std::string NODES = R"({"id":"type:IApplication","kind":"type","name":"IApplication","typekind":"interface","guid":"{A1}","source_typelib":"kAPI7"}
{"id":"type:IZurazaDocument","kind":"type","name":"IZurazaDocument","typekind":"interface","source_typelib":"kAPI7"}
{"id":"type:IZurazaDocument3D","kind":"type","name":"IZurazaDocument3D","typekind":"interface","source_typelib":"kAPI7"}
{"id":"type:IZurazaDocument2D","kind":"type","name":"IZurazaDocument2D","typekind":"interface","source_typelib":"kAPI7"}

{"id":"type:ButtonTypeEnum","kind":"type","name":"ButtonTypeEnum","typekind":"enum","source_typelib":"kAPI7"}
{"id":"doc:1","kind":"doc_topic","title":"IApplication","topic_id":"t1"}
{"kind":"alias","name":"IGhost"}
{"kind":"member","owner":"IApplication","name":"ActiveDocument","member_kind":"property_get","return_type":{"api_type":"IZurazaDocument"},"risk":"safe_read","source_typelib":"kAPI7"}
{"kind":"member","owner":"IApplication","name":"Visible","member_kind":"property_get","return_type":{"vt_name":"VT_BOOL"},"risk":"safe_read","source_typelib":"kAPI7"}
{"kind":"member","owner":"iapplication","name":"visible","member_kind":"property_put","parameters":[{"name":"value","type":{"vt_name":"VT_BOOL"}}],"risk":"write","source_typelib":"kAPI7b"}
{"kind":"member","owner":"IApplication","name":"Documents","member_kind":"property_get","return_type":{"api_type":"IDocuments"},"risk":"safe_read"}
{"kind":"member","owner":"IApplication","name":"Quit","member_kind":"method","risk":"destructive"}
{"kind":"member","owner":"IZurazaDocument3D","name":"TopPart","member_kind":"property_get","return_type":{"api_type":"IPart7"},"risk":"safe_read","source_typelib":"kAPI7"}
{"kind":"enum_value","enum":"ButtonTypeEnum","name":"ksCheckButton","value":1,"source_typelib":"kAPI7"}
{"kind":"enum_value","enum":"ButtonTypeEnum","name":"ksRadioButton","value":2,"source_typelib":"kAPI7"}
{"kind":"enum_value","enum":"ButtonTypeEnum","name":"ksPushButton","value":0,"source_typelib":"kAPI7"}
{"kind":"enum_value","enum":"ButtonTypeEnum","name":"ksShared","value":7,"source_typelib":"kAPI7"}
{"kind":"enum_value","enum":"LaterEnum","name":"KSSHARED","value":8,"source_typelib":"kAPI7"}
{"kind":"type","name":"izurazadocument2d","typekind":"coclass","source_typelib":"kAPI7"}
)";

// Writes NODES (or `nodes`) to graph/static_nodes.jsonl under `dir`.
inline std::filesystem::path write_nodes(const testing_support::TempDir& dir, const std::string& nodes = NODES) {
  // The nested path matters to tests that point the settings at `dir` itself, because the process
  // index then finds its nodes under graph/ in that folder.
  return dir.write("graph/static_nodes.jsonl", nodes);
}

// Reads the default NODES; a test that needs rows of its own calls write_nodes and Index::read
// directly. The surface is taken by value and moved on, so a temporary can be passed.
inline Index read_fixture(const testing_support::TempDir& dir, build_drift::BuildSurface surface = {}) {
  return Index::read(write_nodes(dir), std::move(surface));
}

}  // namespace serve::verify::fixture
