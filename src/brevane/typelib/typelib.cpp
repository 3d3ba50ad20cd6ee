// MSFT layout: a fixed header, one offset per type, a directory of fifteen
// segments (type records, imports, references, GUIDs, names, strings, type
// descriptions, custom data), and per type a block of function and variable
// records followed by their member ids, names and record offsets.
#include "brevane/typelib/typelib.h"

#include "brevane/text/ascii.h"
#include "brevane/typelib/byte_reader.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace brevane::typelib {
namespace {

// The file's first four bytes 4D 53 46 54, read as a little-endian number.
constexpr std::uint32_t MAGIC_MSFT = 0x5446534D;  // "MSFT"
constexpr int HEADER_SIZE = 0x54;
constexpr int HELPDLL_FLAG = 0x100;
constexpr int SEGMENT_COUNT = 15;
constexpr int TYPEINFO_SIZE = 0x64;
constexpr int REF_RECORD_SIZE = 16;
constexpr int PARAM_RECORD_SIZE = 12;
constexpr int GUID_ENTRY_SIZE = 24;
// Nested type descriptions deeper than this are malformed (a loop).
constexpr int MAX_TYPEDESC_DEPTH = 32;
// Coclass reference chains longer than this are malformed (a loop).
constexpr int MAX_IMPL_TYPES = 4096;

// Values are positions in the segment directory, so they index segments_ directly. The directory
// holds more entries than are named here; read_header bounds-checks those too.
enum Segment { TYPEINFO = 0, IMPINFO = 1, IMPFILES = 2, REFTAB = 3, GUIDHASH = 4, GUIDTAB = 5, NAMEHASH = 6,
               NAMETAB = 7, STRINGTAB = 8, TYPDESC = 9, ARRAYDESC = 10, CUSTDATA = 11, CDGUIDS = 12 };

// An offset of -1 marks an absent segment; in_segment rejects every access to it.
struct SegmentEntry {
  std::int32_t offset = -1;
  std::int32_t length = 0;
};

// Well-known interfaces of the OLE standard library that type libraries
// import by GUID.
std::string standard_type_name(const std::string& guid) {
  // The comparison is exact, so it relies on guid_at writing upper-case digits and braces. An
  // unlisted GUID comes back unchanged and serves as the type's name.
  if (guid == "{00020400-0000-0000-C000-000000000046}") return "IDispatch";
  if (guid == "{00000000-0000-0000-C000-000000000046}") return "IUnknown";
  if (guid == "{00020404-0000-0000-C000-000000000046}") return "IEnumVARIANT";
  if (guid == "{0000002F-0000-0000-C000-000000000046}") return "IRecordInfo";
  return guid;
}

// Decodes one library in a single pass over the type records, following offsets into the other
// segments as they come up. It views the caller's bytes without copying them, so they must outlive
// the parser; the strings it puts into the result are copies.
class Parser {
 public:
  explicit Parser(std::string_view bytes) : in_(bytes) {}

  TypeLibrary parse() {
    // Must come first: the lookups below need the segment table and the type count that it fills.
    read_header();
    TypeLibrary lib;
    lib.name = name_at(name_offset_);
    lib.guid = guid_at(guid_offset_).value_or("");
    lib.doc = string_at(doc_offset_);
    lib.lcid = lcid_;
    // The low half is the major version, the high half the minor: 0x00020001 is version 1.2.
    lib.major_version = version_ & 0xFFFF;
    lib.minor_version = (version_ >> 16) & 0xFFFF;
    for (int i = 0; i < type_count_; ++i) lib.types.push_back(read_type(i));
    return lib;
  }

 private:
  void read_header() {
    if (in_.u32(0) != MAGIC_MSFT) throw TypeLibError("not an MSFT type library (bad magic)");
    guid_offset_ = in_.i32(0x08);
    lcid_ = in_.i32(0x0C);
    int varflags = in_.i32(0x14);
    version_ = in_.i32(0x18);
    type_count_ = in_.i32(0x20);
    doc_offset_ = in_.i32(0x24);
    name_offset_ = in_.i32(0x38);
    // Each type needs a 100-byte record, so a 5000-byte file can hold at most 50. The bound keeps
    // a corrupt count from driving the position arithmetic and loops below.
    if (type_count_ < 0 || type_count_ > static_cast<int>(in_.size() / TYPEINFO_SIZE))
      throw TypeLibError("type library holds an impossible type count");
    // The directory has no fixed place: it follows the header, an optional 4-byte field and one
    // offset per type. With the flag set and 3 types it starts at 84 + 4 + 12 = 100.
    std::size_t pos = HEADER_SIZE + ((varflags & HELPDLL_FLAG) ? 4 : 0);
    pos += static_cast<std::size_t>(type_count_) * 4;
    for (int s = 0; s < SEGMENT_COUNT; ++s, pos += 16) {
      segments_[s].offset = in_.i32(pos);
      segments_[s].length = in_.i32(pos + 4);
      // Checking whole segments against the file here lets in_segment compare with the segment's
      // length alone.
      if (segments_[s].offset != -1 && segments_[s].length > 0)
        in_.require(segments_[s].offset, segments_[s].length);
    }
  }

  // Position of `offset` inside segment `seg`, checked to hold `size` bytes.
  std::size_t in_segment(int seg, std::int64_t offset, std::int64_t size) const {
    // The 64-bit sum cannot wrap for the 32-bit offsets passed in. In a segment of 256 bytes,
    // offset 248 with size 12 ends at 260 and throws.
    const SegmentEntry& s = segments_[seg];
    if (s.offset < 0 || offset < 0 || offset + size > s.length)
      throw TypeLibError("type library offset out of its segment");
    return static_cast<std::size_t>(s.offset) + static_cast<std::size_t>(offset);
  }

  std::string name_at(std::int32_t offset) const {
    if (offset < 0) return "";
    std::size_t pos = in_segment(NAMETAB, offset, 12);
    // The length is the low byte alone, so a name has at most 255 bytes: 0x1234000A means 10. The
    // text follows the 12-byte entry header and is checked separately, once its length is known.
    int length = in_.i32(pos + 8) & 0xFF;
    return in_.text(in_segment(NAMETAB, offset + 12, length), length);
  }

  std::string string_at(std::int32_t offset) const {
    if (offset < 0) return "";
    std::size_t pos = in_segment(STRINGTAB, offset, 2);
    // A 16-bit length comes directly before the text, with no terminator to look for.
    int length = in_.u16(pos);
    return in_.text(in_segment(STRINGTAB, offset + 2, length), length);
  }

  std::optional<std::string> guid_at(std::int32_t offset) const {
    if (offset < 0) return std::nullopt;
    std::size_t pos = in_segment(GUIDTAB, offset, GUID_ENTRY_SIZE);
    char text[40];
    // The first three groups are little-endian integers, the last eight bytes are printed in file
    // order. The text takes 38 characters and its terminator, which fits the 40-byte buffer; the
    // rest of the 24-byte entry is not used.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", in_.u32(pos),
                  in_.u16(pos + 4), in_.u16(pos + 6), in_.u8(pos + 8), in_.u8(pos + 9), in_.u8(pos + 10),
                  in_.u8(pos + 11), in_.u8(pos + 12), in_.u8(pos + 13), in_.u8(pos + 14), in_.u8(pos + 15));
    return std::string(text);
  }

  std::size_t type_pos(int index) const { return in_segment(TYPEINFO, std::int64_t(index) * TYPEINFO_SIZE, TYPEINFO_SIZE); }

  // A reference to a type: this library's type index, or an imported type's name.
  void resolve_href(std::int32_t href, std::optional<int>& index, std::string& name) const {
    // Low two bits clear mean a byte offset into this library's type records, which must fall
    // exactly on one: 200 is type 2, 250 throws. Other values point to an import record once those
    // bits are masked off, so 0x0D means offset 12.
    if ((href & 3) == 0) {
      if (href < 0 || href % TYPEINFO_SIZE != 0 || href / TYPEINFO_SIZE >= type_count_)
        throw TypeLibError("type reference out of range");
      index = href / TYPEINFO_SIZE;
      name = name_at(in_.i32(type_pos(*index) + 0x34));
      return;
    }
    std::size_t pos = in_segment(IMPINFO, href & ~3, 12);
    int flags = in_.i32(pos);
    std::int32_t guid_or_index = in_.i32(pos + 8);
    constexpr int OFFSET_IS_GUID = 0x010000;
    // index stays unset for an imported type. Without a GUID the import is known by number alone,
    // so the name is a placeholder text rather than a real type name.
    name = (flags & OFFSET_IS_GUID) ? standard_type_name(guid_at(guid_or_index).value_or(""))
                                    : "imported type " + std::to_string(guid_or_index);
  }

  TypeRef type_ref(std::int32_t datatype, int depth = 0) const {
    if (depth > MAX_TYPEDESC_DEPTH) throw TypeLibError("type description nested too deeply");
    TypeRef ref;
    // A negative value carries the type number itself in its low 12 bits, with no record to
    // follow: 0x80030003 gives 3, VT_I4.
    if (datatype < 0) {
      ref.vt = datatype & 0x0FFF;
      return ref;
    }
    std::size_t pos = in_segment(TYPDESC, datatype, 8);
    int vt = in_.u16(pos) & 0x0FFF;
    std::int32_t target = in_.i32(pos + 4);
    if (vt == VT_PTR || vt == VT_SAFEARRAY) {
      std::int16_t high = static_cast<std::int16_t>(in_.u16(pos + 6));
      // A negative upper half means the element type is inline in the lower half. It is rebuilt as
      // a negative datatype so that the recursion ends in the branch above: target 0x80030003
      // becomes 0x80000003, then VT_I4. Otherwise target is the offset of another description.
      ref = high < 0 ? type_ref(static_cast<std::int32_t>(0x80000000u | (target & 0xFFFF)), depth + 1)
                     : type_ref(target, depth + 1);
      // Wrappers are added as the recursion returns, around the innermost type. Their order is
      // lost: a pointer to a safe array and a safe array of pointers both give indirection 1 and
      // safearray true.
      if (vt == VT_PTR) ++ref.indirection;
      else ref.safearray = true;
      return ref;
    }
    // Other types keep just their number; the element type of a VT_CARRAY is not followed.
    ref.vt = vt;
    if (vt == VT_USERDEFINED) resolve_href(target, ref.type_index, ref.user_type);
    return ref;
  }

  TypeInfo read_type(int index) {
    std::size_t pos = type_pos(index);
    TypeInfo t;
    int kind = in_.i32(pos) & 0xF;
    // Checked before the cast, since TypeKind has values for 0 to 7 while four bits reach 15.
    if (kind > 7) throw TypeLibError("unknown type kind " + std::to_string(kind));
    t.kind = static_cast<TypeKind>(kind);
    t.guid = guid_at(in_.i32(pos + 0x2C)).value_or("");
    t.flags = in_.i32(pos + 0x30);
    t.name = name_at(in_.i32(pos + 0x34));
    t.doc = string_at(in_.i32(pos + 0x3C));
    int elements = in_.i32(pos + 0x18);
    int impl_count = static_cast<std::int16_t>(in_.u16(pos + 0x4C));
    // The meaning of this field depends on the kind: a reference-table offset for a coclass, a
    // type description for an alias, and a type reference for the base of the others.
    std::int32_t datatype1 = in_.i32(pos + 0x54);
    // Both counts share one field, functions in the low half: 0x00020005 means 5 functions and 2
    // variables. The name is already set because an error in read_members quotes it.
    read_members(t, in_.i32(pos + 0x04), elements & 0xFFFF, (elements >> 16) & 0xFFFF);
    read_implemented(t, impl_count, datatype1);
    if (t.kind == TypeKind::alias) t.alias_of = type_ref(datatype1);
    return t;
  }

  void read_implemented(TypeInfo& t, int impl_count, std::int32_t datatype1) {
    // No base or interface is normal, not an error; the list stays empty.
    if (impl_count <= 0 || datatype1 == -1) return;
    if (t.kind != TypeKind::coclass) {
      ImplementedType base;
      resolve_href(datatype1, base.type_index, base.name);
      t.implemented.push_back(base);
      return;
    }
    std::int32_t offset = datatype1;
    // The chain ends at the -1 link; impl_count decides whether it is read but does not limit it.
    // A chain of 4096 entries passes, and a 4097th throws.
    for (int n = 0; offset != -1; ++n) {
      if (n >= MAX_IMPL_TYPES) throw TypeLibError("coclass reference chain does not end");
      std::size_t pos = in_segment(REFTAB, offset, REF_RECORD_SIZE);
      ImplementedType impl;
      resolve_href(in_.i32(pos), impl.type_index, impl.name);
      impl.flags = in_.i32(pos + 4);
      t.implemented.push_back(impl);
      offset = in_.i32(pos + 12);
    }
  }

  // The member block: total record size, records, then per member its id,
  // its name offset and its record's offset.
  void read_members(TypeInfo& t, std::int32_t block, int funcs, int vars) {
    int total = funcs + vars;
    if (total == 0) return;
    // block is a position in the file, not in a segment, so the reader's own bounds checks apply
    // to it.
    if (block < 0) throw TypeLibError("type " + t.name + " has members but no member block");
    std::int32_t records_size = in_.i32(block);
    if (records_size < 0) throw TypeLibError("negative member block size");
    std::size_t records = static_cast<std::size_t>(block) + 4;
    std::size_t tables = records + static_cast<std::size_t>(records_size);
    // Three tables of 4-byte entries follow the records, 12 bytes per member. With 3 members the
    // ids start at 0, the name offsets at 12 and the record offsets at 24. Checking them together
    // first also stops a false count before the loop.
    in_.require(tables, std::size_t(total) * 12);
    for (int i = 0; i < total; ++i) {
      std::int32_t memid = in_.i32(tables + std::size_t(i) * 4);
      std::int32_t name_offset = in_.i32(tables + std::size_t(total + i) * 4);
      std::int32_t record_offset = in_.i32(tables + std::size_t(2 * total + i) * 4);
      if (record_offset < 0 || record_offset + 4 > records_size) throw TypeLibError("member record out of its block");
      std::size_t rec = records + static_cast<std::size_t>(record_offset);
      int rec_size = in_.i32(rec) & 0xFFFF;
      if (record_offset + rec_size > records_size) throw TypeLibError("member record overruns its block");
      // Functions come before variables in all three tables, so the index alone tells which layout
      // the record has.
      if (i < funcs) t.functions.push_back(read_function(rec, rec_size, memid, name_at(name_offset)));
      else t.variables.push_back(read_variable(rec, rec_size, memid, name_at(name_offset)));
    }
  }

  Function read_function(std::size_t rec, int rec_size, std::int32_t memid, std::string name) const {
    constexpr int FIXED = 0x18;
    if (rec_size < FIXED) throw TypeLibError("function record too short");
    Function f;
    f.memid = memid;
    f.return_type = type_ref(in_.i32(rec + 4));
    f.flags = in_.i32(rec + 8) & 0xFFFF;
    int fkccic = in_.i32(rec + 0x10);
    // Packed bits: the lowest three are the function kind, the next four the invoke kind. 0x14
    // gives kind 4 and invoke kind 2, a property get.
    f.funckind = fkccic & 0x7;
    f.invkind = static_cast<InvokeKind>((fkccic >> 3) & 0xF);
    int nargs = static_cast<std::int16_t>(in_.u16(rec + 0x14));
    f.optional_params = static_cast<std::int16_t>(in_.u16(rec + 0x16));
    if (nargs < 0 || FIXED + nargs * PARAM_RECORD_SIZE > rec_size) throw TypeLibError("function parameters overrun the record");
    f.names.push_back(std::move(name));
    // Parameters are counted back from the record's end because optional data may lie between them
    // and the fixed part. A 56-byte record with 2 parameters has them at 56 - 24 = 32, leaving
    // bytes 24 to 31 skipped.
    std::size_t params = rec + static_cast<std::size_t>(rec_size - nargs * PARAM_RECORD_SIZE);
    for (int p = 0; p < nargs; ++p) {
      std::size_t pp = params + std::size_t(p) * PARAM_RECORD_SIZE;
      Param param;
      param.type = type_ref(in_.i32(pp));
      param.name = name_at(in_.i32(pp + 4));
      param.flags = in_.i32(pp + 8);
      // Unnamed parameters are added as empty strings too, so names[p + 1] keeps matching
      // params[p]. The copy must come before param is moved.
      f.names.push_back(param.name);
      f.params.push_back(std::move(param));
    }
    return f;
  }

  Variable read_variable(std::size_t rec, int rec_size, std::int32_t memid, std::string name) const {
    constexpr int FIXED = 0x14;
    if (rec_size < FIXED) throw TypeLibError("variable record too short");
    Variable v;
    v.name = std::move(name);
    v.memid = memid;
    v.type = type_ref(in_.i32(rec + 4));
    v.varkind = in_.u16(rec + 0x0C);
    constexpr int VAR_CONST = 2;
    // The field is decoded for constants alone; for the other kinds value stays unset.
    if (v.varkind == VAR_CONST) v.value = constant_value(in_.i32(rec + 0x10));
    return v;
  }

  // A constant is inline (high bit set: 26-bit value) or a variant in the
  // custom-data segment.
  std::optional<std::int64_t> constant_value(std::int32_t offs) const {
    if (offs < 0) {
      std::int32_t value = offs & 0x03FFFFFF;
      // 0x8FFFFFFF masks to 0x03FFFFFF, has the sign bit set and becomes -1; 0x8C000005 masks to 5
      // and stays positive.
      if (value & 0x02000000) value |= static_cast<std::int32_t>(0xFC000000);  // sign of the 26 bits
      return value;
    }
    std::size_t pos = in_segment(CUSTDATA, offs, 2);
    int vt = in_.u16(pos);
    // The value follows the 2-byte type number, and its width is checked per type. Signedness
    // matters on widening: four FF bytes are -1 as VT_I4 but 4294967295 as VT_UI4, and a VT_BOOL
    // of FFFF gives -1.
    switch (vt) {
      case VT_I1: return static_cast<std::int8_t>(in_.u8(in_segment(CUSTDATA, offs + 2, 1)));
      case VT_UI1: return in_.u8(in_segment(CUSTDATA, offs + 2, 1));
      case VT_I2: case VT_BOOL: return static_cast<std::int16_t>(in_.u16(in_segment(CUSTDATA, offs + 2, 2)));
      case VT_UI2: return in_.u16(in_segment(CUSTDATA, offs + 2, 2));
      case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: return in_.i32(in_segment(CUSTDATA, offs + 2, 4));
      case VT_UI4: case VT_UINT: return in_.u32(in_segment(CUSTDATA, offs + 2, 4));
      default: return std::nullopt;  // texts and floats are not enumeration values
    }
  }

  ByteReader in_;
  SegmentEntry segments_[SEGMENT_COUNT];
  // Negative offsets mean "none" to the name, string and GUID lookups.
  std::int32_t guid_offset_ = -1, lcid_ = 0, version_ = 0, type_count_ = 0, doc_offset_ = -1, name_offset_ = -1;
};

}  // namespace

// The pointer leads into types, so it is valid while the library lives and that vector is
// unchanged; null means no match.
const TypeInfo* TypeLibrary::find(std::string_view wanted) const {
  for (const TypeInfo& t : types)
    if (text::ascii_iequal(t.name, wanted)) return &t;
  return nullptr;
}

// The bytes can be released once this returns, as the result holds no view into them.
TypeLibrary read_typelib(std::string_view bytes) { return Parser(bytes).parse(); }

TypeLibrary load_typelib(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TypeLibError("cannot open type library " + path.string());
  // The whole file is loaded first because the offsets jump freely between its parts.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw TypeLibError("cannot read type library " + path.string());
  try {
    return read_typelib(bytes);
  } catch (const TypeLibError& e) {
    // Parse errors do not know the file, so the path is put in front here; the two errors above
    // already carry it.
    throw TypeLibError(path.string() + ": " + e.what());
  }
}

}  // namespace brevane::typelib
