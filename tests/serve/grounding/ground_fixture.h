// A tiny API graph for the script-grounding tests: call shapes of every kind,
// an IDocument3D type, a return type the index does not know, and a
// collection with more follow-up members than the feedback shows.
#pragma once

#include "serve/index/index.h"
#include "testing/temp_dir.h"

#include <string>

namespace grounding_testing {

// One JSON object per line, so an entry must not be wrapped. The tests rely on what is left out as
// much as on what is there: ILines has no typekind and is shown as "[?]", IGhostType is returned
// by a member but has no type line, and IZurazaDocument has no TopPart. The two Item entries of
// ILines differ in kind and parameter. ILines has exactly seven signatures, one more than the
// feedback prints, so adding or removing one changes the expected text. Its members are
// deliberately unlike the output order, which therefore cannot come from the file.
inline const std::string GROUND_NODES =
    R"({"kind":"type","name":"IApplication","typekind":"dispatch"}
{"kind":"type","name":"IZurazaDocument","typekind":"dispatch"}
{"kind":"type","name":"IZurazaDocument3D","typekind":"dispatch"}
{"kind":"type","name":"IDocument3D","typekind":"dispatch"}
{"kind":"type","name":"IPart7","typekind":"dispatch"}
{"kind":"type","name":"IDocuments","typekind":"dispatch"}
{"kind":"type","name":"ILines"}
{"kind":"type","name":"ksObj3dTypeEnum","typekind":"enum"}
{"kind":"member","owner":"IApplication","name":"Documents","member_kind":"property_get","return_type":{"api_type":"IDocuments"},"required_param_count":0}
{"kind":"member","owner":"IApplication","name":"ActiveDocument","member_kind":"property_get","return_type":{"api_type":"IZurazaDocument"}}
{"kind":"member","owner":"IApplication","name":"ApplicationName","member_kind":"property_get","parameters":[{"name":"full","type":{"name":"VARIANT_BOOL"}}],"return_type":{"name":"BSTR"},"required_param_count":1}
{"kind":"member","owner":"IApplication","name":"Quit","member_kind":"method"}
{"kind":"member","owner":"IApplication","name":"StatusText","member_kind":"property_put","parameters":[{"name":"Value","type":{"name":"BSTR"}}],"required_param_count":1}
{"kind":"member","owner":"IApplication","name":"Lines","member_kind":"property_get","return_type":{"api_type":"ILines"}}
{"kind":"member","owner":"IApplication","name":"Ghost","member_kind":"property_get","return_type":{"api_type":"IGhostType"}}
{"kind":"member","owner":"IZurazaDocument","name":"Name","member_kind":"property_get","return_type":{"name":"BSTR"}}
{"kind":"member","owner":"IZurazaDocument3D","name":"TopPart","member_kind":"property_get","return_type":{"api_type":"IPart7"}}
{"kind":"member","owner":"IPart7","name":"Name","member_kind":"property_get","return_type":{"name":"BSTR"}}
{"kind":"member","owner":"IPart7","name":"Update","member_kind":"method","return_type":{"name":"VARIANT_BOOL"}}
{"kind":"member","owner":"IDocuments","name":"Count","member_kind":"property_get","return_type":{"name":"long"}}
{"kind":"member","owner":"IDocuments","name":"Item","member_kind":"property_get","parameters":[{"name":"index","type":{"name":"VARIANT"}}],"return_type":{"api_type":"IZurazaDocument"},"required_param_count":1}
{"kind":"member","owner":"ILines","name":"ModelObjects","member_kind":"method","return_type":{"name":"VARIANT"}}
{"kind":"member","owner":"ILines","name":"First","member_kind":"method","return_type":{"name":"VARIANT"}}
{"kind":"member","owner":"ILines","name":"GetByIndex","member_kind":"method","parameters":[{"name":"i","type":{"name":"long"}}],"return_type":{"name":"VARIANT"}}
{"kind":"member","owner":"ILines","name":"GetCount","member_kind":"method","return_type":{"name":"long"}}
{"kind":"member","owner":"ILines","name":"Item","member_kind":"property_get","parameters":[{"name":"i","type":{"name":"long"}}],"return_type":{"name":"VARIANT"},"required_param_count":1}
{"kind":"member","owner":"ILines","name":"Item","member_kind":"method","parameters":[{"name":"name","type":{"name":"BSTR"}}],"return_type":{"name":"VARIANT"}}
{"kind":"member","owner":"ILines","name":"Count","member_kind":"property_get","return_type":{"name":"long"}}
{"kind":"enum_value","enum":"ksObj3dTypeEnum","name":"o3d_planeXOY","value":1}
)";

// Writes the nodes to a file below the given directory and reads the index back from there, so the
// tests go through the file reader and do not build an index by hand. The directory belongs to the
// caller and has to exist before the call, which is why fixtures declare it ahead of the index.
// The index is returned by value, so each fixture holds its own, and a change to GROUND_NODES
// reaches all tests that use this function.
inline serve::verify::Index ground_index(const testing_support::TempDir& dir) {
  return serve::verify::Index::read(dir.write("graph/static_nodes.jsonl", GROUND_NODES));
}

}  // namespace grounding_testing
