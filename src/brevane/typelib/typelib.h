// A reader of MSFT type-library files (.tlb): the library's name and
// identity, and for every type its name, kind, GUID and flags, functions
// (member ids, invoke kinds, parameter names and types, return type),
// variables and enumeration constants, a coclass's implemented interfaces
// with their flags, and the references between types.
//
//   TypeLibrary lib = load_typelib("/opt/z/Bin/kAPI7.tlb");
//   const TypeInfo* app = lib.find("iapplication");   // case-insensitive
//   app->functions[0].names;  // {"ActiveDocument"} : member name, then params
//
// Every offset and count in the file is checked against the file's size: a
// truncated or malformed file throws TypeLibError, never reads out of
// bounds. The result is plain data, safe to share between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brevane::typelib {

// The file is not a readable MSFT type library (bad magic, truncated,
// offsets out of range) or could not be read.
class TypeLibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TypeKind { enumeration = 0, record = 1, module = 2, interface = 3, dispatch = 4, coclass = 5, alias = 6, union_kind = 7 };

// Invoke kinds as COM numbers them.
enum class InvokeKind { func = 1, property_get = 2, property_put = 4, property_putref = 8 };

// Variant type numbers that callers name.
inline constexpr int VT_EMPTY = 0, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_BSTR = 8, VT_DISPATCH = 9,
                     VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13, VT_I1 = 16, VT_UI1 = 17,
                     VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21, VT_INT = 22, VT_UINT = 23, VT_VOID = 24,
                     VT_HRESULT = 25, VT_PTR = 26, VT_SAFEARRAY = 27, VT_CARRAY = 28, VT_USERDEFINED = 29,
                     VT_LPSTR = 30, VT_LPWSTR = 31;

// Implemented-interface flags of a coclass.
inline constexpr int IMPLTYPEFLAG_FDEFAULT = 0x1, IMPLTYPEFLAG_FSOURCE = 0x2, IMPLTYPEFLAG_FRESTRICTED = 0x4;
// Parameter flags.
inline constexpr int PARAMFLAG_FIN = 0x1, PARAMFLAG_FOUT = 0x2, PARAMFLAG_FRETVAL = 0x8, PARAMFLAG_FOPT = 0x10,
                     PARAMFLAG_FHASDEFAULT = 0x20;
// Type flags that callers look at.
inline constexpr int TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FHIDDEN = 0x10, TYPEFLAG_FDUAL = 0x40,
                     TYPEFLAG_FDISPATCHABLE = 0x1000;

// A type description with its pointers and safe arrays peeled off: `vt` is
// the innermost type; `indirection` counts the VT_PTR levels above it and
// `safearray` tells whether a VT_SAFEARRAY wraps it. A VT_USERDEFINED type
// names the type it refers to: `type_index` in this library, or only its
// name (`user_type`) for a type of another library (IDispatch, IUnknown).
struct TypeRef {
  int vt = VT_EMPTY;
  int indirection = 0;
  bool safearray = false;
  std::optional<int> type_index;
  std::string user_type;
};

struct Param {
  std::string name;  // empty when the file has none
  TypeRef type;
  int flags = 0;     // PARAMFLAG_*
};

struct Function {
  std::int32_t memid = 0;
  InvokeKind invkind = InvokeKind::func;
  int funckind = 0;            // FUNC_VIRTUAL 0, FUNC_PUREVIRTUAL 1, FUNC_NONVIRTUAL 2, FUNC_STATIC 3, FUNC_DISPATCH 4
  int flags = 0;               // FUNCFLAG_*
  int optional_params = 0;     // trailing optional parameters (cParamsOpt)
  TypeRef return_type;
  std::vector<Param> params;
  // The function's name followed by its parameters' names, as the type
  // library lists them (what GetNames answers).
  std::vector<std::string> names;
  const std::string& name() const { return names.front(); }
};

// A variable, or an enumeration constant (`value` set).
struct Variable {
  std::string name;
  std::int32_t memid = 0;
  int varkind = 0;  // VAR_PERINSTANCE 0, VAR_STATIC 1, VAR_CONST 2, VAR_DISPATCH 3
  TypeRef type;
  std::optional<std::int64_t> value;
};

// An interface that a coclass implements, or the base of an interface.
struct ImplementedType {
  std::optional<int> type_index;  // in this library; empty for another library's type
  std::string name;
  int flags = 0;                  // IMPLTYPEFLAG_*
};

struct TypeInfo {
  std::string name;
  TypeKind kind = TypeKind::enumeration;
  std::string guid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; empty when the type has none
  int flags = 0;     // TYPEFLAG_*
  std::string doc;
  std::vector<Function> functions;
  std::vector<Variable> variables;
  // A coclass's interfaces in declaration order; an interface's base.
  std::vector<ImplementedType> implemented;
  std::optional<TypeRef> alias_of;  // for TypeKind::alias
};

struct TypeLibrary {
  std::string name;  // the library's own name (GetDocumentation(-1) first element)
  std::string guid;
  std::string doc;
  int major_version = 0;
  int minor_version = 0;
  int lcid = 0;
  std::vector<TypeInfo> types;

  // The first type whose name equals `name` ignoring ASCII case.
  const TypeInfo* find(std::string_view name) const;
};

// Parses a whole file's bytes. Throws TypeLibError.
TypeLibrary read_typelib(std::string_view bytes);
// Reads and parses a file. Throws TypeLibError (also when it cannot be read).
TypeLibrary load_typelib(const std::filesystem::path& path);

}  // namespace brevane::typelib
