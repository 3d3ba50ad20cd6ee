// A small API index for the member, record and signal tests.
#pragma once

#include "serve/index/index.h"
#include "testing/temp_dir.h"

#include <string>

namespace serve::graph_search::fixture {

// Node rows, one JSON object per line. Several are irregular on purpose: a type without a name, a
// parameter that is the string "bad", a typekind spelled "Enum", an enum value "x" and two enum
// names sharing the value 1. Name appears twice because its getter and setter are separate rows,
// and Part has four owners to give the owner ranking something to order. Tests pin exact counts
// and texts, such as five own members of IPart7 and two of IModelObject, so a row added for one
// test can break others.
inline const std::string NODES = R"({"kind":"type","name":"IPart7","typekind":"interface","source_typelib":"kAPI7"}
{"kind":"type","name":"IModelObject","typekind":"interface"}
{"kind":"type","name":"IModelContainer","typekind":"interface"}
{"kind":"type","name":"IDocuments","typekind":"interface"}
{"kind":"type","name":"IDrawingContainer","typekind":"interface"}
{"kind":"type","name":"ISketch","typekind":"interface"}
{"kind":"type","name":"ksObj3dTypeEnum","typekind":"enum"}
{"kind":"type","typekind":"interface"}
{"kind":"member","owner":"IPart7","name":"Update","member_kind":"method","return_type":{"vt_name":"VT_BOOL"},"risk":"write","source_typelib":"kAPI7"}
{"kind":"member","owner":"IPart7","name":"Name","member_kind":"property_get","return_type":{"api_type":"","name":"","vt_name":"BSTR"},"risk":"safe_read","source_typelib":"kAPI7"}
{"kind":"member","owner":"IPart7","name":"Name","member_kind":"property_put","parameters":[{"name":"value","type":{"vt_name":"BSTR"},"flags":["in"]}],"risk":"write"}
{"kind":"member","owner":"IPart7","name":"GetObject","member_kind":"method","parameters":[{"name":"kind","type":{"api_type":"ksObj3dTypeEnum","typekind":"enum"},"default":1,"flags":["in","optional"]}],"return_type":{"api_type":"IModelObject","typekind":"interface"},"risk":"safe_read"}
{"kind":"member","owner":"IPart7","name":"Part","member_kind":"property_get","return_type":{"api_type":"IPart7"}}
{"kind":"member","owner":"IModelObject","name":"Update","member_kind":"method","risk":"write"}
{"kind":"member","owner":"IModelObject","name":"Parent","member_kind":"property_get","return_type":{"api_type":"IPart7"},"risk":"safe_read"}
{"kind":"member","owner":"IModelContainer","name":"Items","member_kind":"property_get","parameters":["bad",{"name":"index"}],"risk":"safe_read"}
{"kind":"member","owner":"IDrawingContainer","name":"Part","member_kind":"method","return_type":{"api_type":"IPart7"}}
{"kind":"member","owner":"IModelContainer","name":"Part","member_kind":"method","return_type":{"api_type":"IPart7"}}
{"kind":"member","owner":"IDocuments","name":"Part","member_kind":"property_get","return_type":{"api_type":"IPart7"}}
{"kind":"member","owner":"ISketch","name":"Plane","member_kind":"property_get","return_type":{"name":"ksObj3dTypeEnum","typekind":"enum"}}
{"kind":"member","owner":"ISketch","name":"SetStyle","member_kind":"method","parameters":[{"name":"s","type":{"api_type":"ksStyleEnum","typekind":"enum"}},{"name":"k","type":{"api_type":"ksKindEnum","typekind":"Enum"}},{"name":"o","type":{"api_type":"ksObj3dTypeEnum","typekind":"enum"}}],"return_type":{"api_type":"ksResultEnum","typekind":"enum"}}
{"kind":"enum_value","enum":"ksObj3dTypeEnum","name":"o3d_planeXOY","value":1,"description":"Plane XOY","source_typelib":"kAPI7"}
{"kind":"enum_value","enum":"ksObj3dTypeEnum","name":"o3d_point3D","value":0,"source_typelib":"kAPI7"}
{"kind":"enum_value","enum":"ksObj3dTypeEnum","name":"o3d_axis","value":2,"description":"Axis line"}
{"kind":"enum_value","enum":"ksObj3dTypeEnum","name":"o3d_unknown","value":"x"}
{"kind":"enum_value","enum":"ksObj3dTypeEnum","name":"o3d_twin","value":1}
{"kind":"enum_value","enum":"ksStyleEnum","name":"ksSolid","value":0}
)";

// Writes the rows to a fixed path below the directory and reads the index back from there, so the
// tests go through the real file reader. Since the path is the same for each call, a test that
// needs two different indexes uses a second TempDir, as the related enums test does. Passing
// `nodes` replaces the shared rows completely; nothing from NODES is mixed in.
inline serve::verify::Index index_of(const testing_support::TempDir& dir, const std::string& nodes = NODES) {
  return serve::verify::Index::read(dir.write("graph/static_nodes.jsonl", nodes));
}

}  // namespace serve::graph_search::fixture
