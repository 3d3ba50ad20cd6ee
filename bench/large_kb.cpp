/*
 * Builds a made-up API in memory (a tree of interfaces, enumerations, members and documentation
 * topics) and writes it out as graph, constant and recipe files under one folder. Generator::run
 * fixes the order: the make steps fill vectors that refer to one another by index, then the write
 * steps turn those indexes into names and ids. Counts gathered while writing end up in the
 * manifests and in the returned summary. The steps share one random stream, so an added, removed
 * or moved draw changes what is generated after it. write_large_kb checks the shape before a
 * Generator exists, and TemporaryLargeKb ties a generated folder to the lifetime of an object.
 */
#include "large_kb.h"

#include "brevane/text/digest.h"
#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// splitmix64: fixed output for a seed on every platform (the standard
// distributions are not specified bit for bit).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state moves by a fixed odd step and wraps at 64 bits, which is well defined for unsigned
    // values. The lines below mix a copy, so the state itself stays a plain counter.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Zero gives 0 instead of a division by zero, and in that case no number is drawn from the
  // stream.
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
  // Both ends are included: between(4, 30) is 4 plus a draw from 0 to 26. low must not exceed
  // high, or the unsigned difference wraps.
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
  // percent(30) holds for draws 0 to 29 of 100, so 0 is never true and 100 always is.
  bool percent(unsigned p) { return below(100) < p; }
  // The list must not be empty, since below(0) still returns index 0. The result refers into the
  // list and is valid only until the list changes.
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

// The order and length of these word lists are part of the output: picks go by index, so an
// inserted or moved word changes what the same seed produces.
const std::vector<std::string> AREAS = {
    "Sketch", "Drawing", "Model",   "Assembly", "Sheet",    "Layer",  "View",      "Dimension", "Hatch",  "Spec",
    "Stamp",  "Part",    "Body",    "Face",     "Edge",     "Curve",  "Surface",   "Feature",   "Macro",  "Variable",
    "Library", "Property", "Symbol", "Table",   "Text",     "Leader", "Tolerance", "Mate",      "Component", "Thread"};
const std::vector<std::string> NOUNS = {
    "Object", "Collection", "Manager", "Params",  "Definition", "Container", "Item",  "Style",  "Settings",
    "Element", "Info",      "Provider", "Builder", "Filter",    "Iterator",  "Point", "Line",   "Arc",
    "Group",  "Note",       "Mark",     "Axis",    "Plane",     "Frame",     "Contour"};
// The empty entry leaves about one generated interface name in eight without a suffix. With 30
// areas and 25 nouns, the eight variants allow 6000 different interface names before unique has to
// add numbers.
const std::vector<std::string> VARIANTS = {"", "7", "2", "3D", "Ex", "2D", "Ex2", "5"};
const std::vector<std::string> VERBS = {"Get",    "Set",   "Add",    "Remove", "Create", "Update", "Find",  "Open",
                                        "Close",  "Rebuild", "Select", "Insert", "Delete", "Move",   "Rotate", "Copy",
                                        "Check",  "Calc",  "Load",   "Save",   "Export", "Import", "Reset", "Apply"};
const std::vector<std::string> ADJECTIVES = {"Active", "Current", "Default", "First", "Last", "Main",
                                             "Base",   "Next",    "Parent",  "Owner", "Total", "User"};
const std::vector<std::string> PARAMETERS = {"Name",  "Index", "Type", "X",    "Y",     "Angle", "Value",
                                             "Flags", "Mode",  "Options", "Path", "Count", "Style", "Redraw"};
const std::vector<std::string> RU_NOUNS = {
    "деталь",  "эскиз",     "документ", "чертёж",    "вид",      "слой",     "размер",  "отверстие", "фаска",
    "скругление", "сборка", "компонент", "переменная", "свойство", "штамп",   "линия",   "окружность", "дуга",
    "точка",   "плоскость", "операция", "выдавливание", "вращение", "спецификация", "таблица", "текст", "ось"};
const std::vector<std::string> RU_VERBS = {"получить", "задать", "добавить", "удалить", "создать", "обновить",
                                           "найти",    "открыть", "закрыть", "перестроить", "выделить", "сохранить"};

struct Scalar {
  const char* api_type;
  const char* vt_name;
};
// The "long" row matters beyond this table: write_app_constants looks for that exact type name to
// find arguments that can take a constant.
const std::vector<Scalar> SCALARS = {
    {"VARIANT_BOOL", "VT_BOOL"}, {"long", "VT_I4"}, {"double", "VT_R8"}, {"BSTR", "VT_BSTR"}, {"VARIANT", "VT_VARIANT"}};

struct Library {
  const char* name;
  const char* file;
};
const Library API7 = {"ZurazaAPI7", "kAPI7.tlb"};
const Library CONSTANTS = {"Zuraza6Constants", "ksConstants.tlb"};
const Library CONSTANTS3D = {"Zuraza6Constants3D", "ksConstants3D.tlb"};
const Library API5 = {"Zuraza6API5", "kAPI5.tlb"};

const char* const GENERATED_AT = "2025-03-14T07:48:51.604213+00:00";
const char* const BIN_DIR = "C:\\Program Files\\TARVELIN\\ZURAZA-3D v23\\Bin";

// A node of the interface tree. parent is an index into interfaces_ and is smaller than the node's
// own index, so following parents ends at entry 0, the root, whose own parent and depth stay 0.
struct Interface {
  std::string name;
  std::size_t parent = 0;
  std::size_t depth = 0;
  std::optional<std::string> doc_topic;
};

// Values keep the order in which they were generated, and both the node and the edge writer walk
// them in that order.
struct Enumeration {
  std::string name;
  Library library;
  std::vector<std::pair<std::string, std::int64_t>> values;
};

// One callable entry of an interface. A property with a setter takes two of these, which share
// name and dispid and differ in kind. An overload is also a separate entry.
struct Member {
  std::size_t owner;
  std::string name;
  std::string kind;
  Json return_type;  // null: no result
  Json parameters = Json::array();
  int required = 0;
  std::string risk;
  int dispid = 0;
  // Set only when the result is an interface. write_edges makes navigation edges from it, and
  // navigation compares it with the interface it is looking for.
  std::optional<std::size_t> returns;  // interface index
  std::string description;
};

// One JSON document per line, in the sample's style.
class LineWriter {
 public:
  // Binary mode keeps the line end a single newline on every platform, so the files do not differ
  // by system.
  explicit LineWriter(const fs::path& path) : out_(path, std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }
  // The count goes up with each line, so count() is the number of records and can be stored in a
  // manifest.
  void write(const Json& value, const brevane::text::JsonStyle& style = {}) {
    out_ << brevane::text::dumps(value, style) << '\n';
    ++count_;
  }
  std::size_t count() const { return count_; }

 private:
  std::ofstream out_;
  std::size_t count_ = 0;
};

void write_document(const fs::path& path, const Json& value) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << brevane::text::dumps(value, brevane::text::JsonStyle::indented(2)) << '\n';
}

// typekind is left out of the object when null, which is how scalar types differ from enumerations
// and interfaces in the output.
Json type_object(const std::string& api_type, const std::string& vt_name, const char* typekind = nullptr) {
  Json t = Json::object();
  t["api_type"] = api_type;
  t["name"] = api_type;
  t["vt_name"] = vt_name;
  if (typekind) t["typekind"] = typekind;
  return t;
}

class Generator {
 public:
  Generator(const fs::path& kb_dir, const LargeKbShape& shape) : kb_(kb_dir), shape_(shape), rng_(shape.seed) {}

  // Members need the interfaces and enumerations they refer to, and topics need members to
  // mention. The manifest comes after nodes and edges because it stores the counts those two steps
  // collect, and the summary comes last for the same reason.
  LargeKbSummary run() {
    fs::create_directories(kb_ / "graph");
    fs::create_directories(kb_ / "app_kb");
    fs::create_directories(kb_ / "recipes");
    make_interfaces();
    make_enumerations();
    make_members();
    make_doc_topics();
    write_nodes();
    write_edges();
    write_cast_groups();
    write_validation_results();
    write_build_surface();
    write_manifest();
    write_app_constants();
    write_recipes();
    return summary();
  }

 private:
  // One verb followed by the given number of nouns. Each call takes words + 1 draws, so changing
  // the length shifts the random stream for everything after it.
  std::string description(std::size_t words = 3) {
    std::string text = rng_.pick(RU_VERBS);
    for (std::size_t i = 0; i < words; ++i) text += " " + rng_.pick(RU_NOUNS);
    return text;
  }

  // Two draws supply all 128 bits: the first fills the groups of 8, 4 and 4 digits, the second
  // those of 4 and 12. The text is 38 characters with braces and hyphens, so the buffer has room
  // for the terminator.
  std::string guid() {
    char buffer[40];
    const std::uint64_t a = rng_.next(), b = rng_.next();
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buffer;
  }

  // A name not yet in `taken` (compared ignoring case), made by `make`; a
  // counter suffix settles repeated collisions.
  template <class Make>
  std::string unique(std::unordered_set<std::string>& taken, Make make) {
    // Attempts 0 to 8 use the made name as it is, and from attempt 9 on the attempt number is
    // appended. This ends the loop even when make can return only one name. The set holds
    // lower-case text, so a caller that adds or looks up a name itself must use lower case too.
    for (int attempt = 0;; ++attempt) {
      std::string name = make();
      if (attempt > 8) name += std::to_string(attempt);
      if (taken.insert(brevane::text::lower(name)).second) return name;
    }
  }

  void make_interfaces() {
    // The positions matter. Entry 0 is the root of the tree, entry 2 is the parent of 3 and 4, and
    // write_cast_groups mentions several of these by name. The minimum of 10 interfaces in
    // write_large_kb guarantees that all of them exist.
    const std::vector<std::string> core = {"IApplication", "IDocuments",  "IZurazaDocument", "IZurazaDocument3D",
                                           "IZurazaDocument2D", "IPart7", "IZurazaAPIObject", "IModelObject",
                                           "IView",        "ISketch"};
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < shape_.interfaces; ++i) {
      Interface item;
      item.name = i < core.size() ? core[i] : unique(taken, [&] {
        return "I" + rng_.pick(AREAS) + rng_.pick(NOUNS) + rng_.pick(VARIANTS);
      });
      // Repeats what unique did for a generated name, but it is what reserves the core names,
      // which do not pass through unique.
      taken.insert(brevane::text::lower(item.name));
      if (i > 0) {
        // A generated interface hangs under any earlier one: number 12 gets a parent from 0 to 11.
        // This rules out cycles and means the parent's depth is already known on the next line.
        item.parent = i < core.size() ? (i == 3 || i == 4 ? 2 : 0) : rng_.below(i);
        item.depth = interfaces_[item.parent].depth + 1;
      }
      // The id has to match the form make_doc_topics gives its topics, because write_edges links
      // the two by this text alone.
      if (rng_.percent(10)) item.doc_topic = "api7_topic_" + std::to_string(rng_.below(shape_.doc_topics));
      interfaces_.push_back(std::move(item));
    }
  }

  void make_enumerations() {
    std::unordered_set<std::string> taken;
    for (std::size_t e = 0; e < shape_.enumerations; ++e) {
      Enumeration item;
      // The first enumeration has a fixed name, so it is present whatever the seed.
      item.name = e == 0 ? "ButtonTypeEnum" : unique(taken, [&] { return "ks" + rng_.pick(AREAS) + rng_.pick(NOUNS) + "Enum"; });
      taken.insert(brevane::text::lower(item.name));
      // Half of the enumerations go to the first library and about a quarter to each of the other
      // two.
      item.library = rng_.percent(50) ? CONSTANTS : (rng_.percent(50) ? CONSTANTS3D : API7);
      std::unordered_set<std::string> value_names;
      const bool flags = rng_.percent(20);
      const std::size_t count = rng_.between(4, 30);
      if (rng_.percent(30)) {
        // Entered by hand in lower case, the form unique compares, so that a generated value
        // cannot take the same name.
        value_names.insert("ksnone");
        item.values.push_back({"ksNone", 0});
      }
      // Skips the two-letter prefix and keeps the next three letters: ksSketchStyleEnum gives the
      // stem ksSke, and so values such as ksSkeActiveObject.
      const std::string stem = "ks" + item.name.substr(2, 3);
      while (item.values.size() < count) {
        std::string name = unique(value_names, [&] { return stem + rng_.pick(ADJECTIVES) + rng_.pick(NOUNS); });
        const auto position = static_cast<std::int64_t>(item.values.size());
        // Flag values are powers of two by position, others simply count up. After ksNone at
        // position 0 the first flag is therefore 2; without it the first is 1. The cap of 30 keeps
        // a flag within a signed 32-bit integer, and with at most 30 values the highest position
        // is 29.
        item.values.push_back({std::move(name), flags ? (std::int64_t{1} << std::min<std::int64_t>(position, 30)) : position});
      }
      enumerations_.push_back(std::move(item));
    }
  }

  // One type in five is an enumeration, so enumerations_ must already be filled with at least one
  // entry. write_large_kb insists on that minimum.
  Json value_type() {
    if (rng_.percent(20)) {
      const auto& e = rng_.pick(enumerations_);
      return type_object(e.name, "VT_USERDEFINED", "enum");
    }
    const auto& s = rng_.pick(SCALARS);
    return type_object(s.api_type, s.vt_name);
  }

  Json interface_type(std::size_t index) { return type_object(interfaces_[index].name, "VT_DISPATCH", "dispatch"); }

  // The description is drawn here, which is why callers leave that field empty. Members must
  // arrive in ascending owner order, since write_nodes relies on it.
  void add_member(Member member) {
    member.description = description();
    members_.push_back(std::move(member));
  }

  void make_members() {
    std::vector<std::vector<std::size_t>> children(interfaces_.size());
    // Turns the parent links into child lists. The loop starts at 1 because the root's parent
    // field is also 0 and would make it its own child.
    for (std::size_t i = 1; i < interfaces_.size(); ++i) children[interfaces_[i].parent].push_back(i);
    for (std::size_t owner = 0; owner < interfaces_.size(); ++owner) {
      // Names and dispids start afresh for each owner, so they are unique only within one
      // interface.
      std::unordered_set<std::string> taken;
      int dispid = 0;
      // Navigation: the owner's children are reached through property getters.
      for (std::size_t child : children[owner]) {
        // The bare name drops the leading I, so a getter for IDocuments is called Documents or, in
        // three cases of ten, something like ActiveDocuments.
        std::string name = unique(taken, [&] {
          std::string bare = interfaces_[child].name.substr(1);
          return rng_.percent(30) ? rng_.pick(ADJECTIVES) + bare : bare;
        });
        // This getter on the parent makes every interface reachable from the root, and navigation
        // depends on it to find a member at each step of a chain.
        add_member({owner, std::move(name), "property_get", interface_type(child), Json::array(), 0, "safe_read", ++dispid,
                    child, {}});
      }
      // These come on top of the child getters, and the count is of rolls, not records: a setter
      // or an overload adds a second member within one roll.
      const std::size_t count = rng_.between(shape_.min_members, shape_.max_members);
      for (std::size_t m = 0; m < count; ++m) {
        // Of 100 rolls, 0 to 44 give a value property, 45 to 64 a getter for an arbitrary
        // interface, and the remaining 35 a method.
        const std::size_t roll = rng_.below(100);
        if (roll < 45) {
          std::string name = unique(taken, [&] { return rng_.pick(ADJECTIVES) + rng_.pick(NOUNS); });
          Json type = value_type();
          // The id is taken once and kept, because the getter and its setter share it along with
          // the name and the value type.
          const int id = ++dispid;
          add_member({owner, name, "property_get", type, Json::array(), 0, "safe_read", id, std::nullopt, {}});
          if (rng_.percent(35)) {
            Json parameter = Json::object();
            parameter["name"] = "Value";
            parameter["type"] = type;
            parameter["flags"] = Json::array({"in"});
            add_member({owner, name, "property_put", Json(), Json::array({parameter}), 1, "mutating", id, std::nullopt, {}});
          }
        } else if (roll < 65) {
          // The target may be anything, including the owner or one of its ancestors. These links
          // add cycles and shortcuts to what would otherwise be a plain tree.
          const std::size_t target = rng_.below(interfaces_.size());
          std::string name = unique(taken, [&] { return rng_.pick(ADJECTIVES) + interfaces_[target].name.substr(1); });
          add_member({owner, std::move(name), "property_get", interface_type(target), Json::array(), 0, "safe_read",
                      ++dispid, target, {}});
        } else {
          add_method(owner, taken, ++dispid);
        }
      }
    }
  }

  void add_method(std::size_t owner, std::unordered_set<std::string>& taken, int dispid) {
    // The verb is fixed outside the name maker, so a retry after a collision changes only the area
    // and noun and the risk chosen below still fits the name.
    const std::string verb = rng_.pick(VERBS);
    std::string name = unique(taken, [&] { return verb + rng_.pick(AREAS) + rng_.pick(NOUNS); });
    Json parameters = Json::array();
    int required = 0;
    const std::size_t count = rng_.below(5);
    std::unordered_set<std::string> parameter_names;
    for (std::size_t p = 0; p < count; ++p) {
      Json parameter = Json::object();
      // At most four names come from a list of 14, so a free one always exists; unique prevents
      // two arguments with the same name.
      parameter["name"] = unique(parameter_names, [&] { return rng_.pick(PARAMETERS); });
      parameter["type"] = value_type();
      // Only the last argument can be optional, so the required ones always form an unbroken run
      // at the front and their number describes the signature.
      const bool optional = p + 1 == count && rng_.percent(30);
      parameter["flags"] = optional ? Json::array({"in", "optional"}) : Json::array({"in"});
      if (optional) parameter["default"] = 0;
      if (!optional) ++required;
      parameters.push_back(std::move(parameter));
    }
    std::optional<std::size_t> returns;
    Json result;
    // Three methods in ten return an interface and half return VARIANT_BOOL. The rest keep a null
    // result, and write_nodes then writes no return type.
    const std::size_t roll = rng_.below(100);
    if (roll < 30) {
      returns = rng_.below(interfaces_.size());
      result = interface_type(*returns);
    } else if (roll < 80) {
      result = type_object("VARIANT_BOOL", "VT_BOOL");
    }
    // The verb decides the risk: these four read, and the other verbs in the list count as
    // changing something.
    const bool reads = verb == "Get" || verb == "Find" || verb == "Check" || verb == "Calc";
    const std::string risk = reads ? "safe_read" : "mutating";
    add_member({owner, name, "method", result, parameters, required, risk, dispid, returns, {}});
    // An overload with one more optional argument (whose name must differ
    // from the others').
    if (rng_.percent(3) && !parameter_names.count("options")) {
      // The first member already holds its own copy of the arguments, so adding one here affects
      // only the overload. The required count stays as it was because the new argument is
      // optional. Name, kind and dispid are shared as well, so member_id gives both records the
      // same text.
      Json extra = Json::object();
      extra["name"] = "Options";
      extra["type"] = type_object("long", "VT_I4");
      extra["flags"] = Json::array({"in", "optional"});
      extra["default"] = 0;
      parameters.push_back(std::move(extra));
      add_member({owner, name, "method", result, parameters, required, risk, dispid, returns, {}});
    }
  }

  void make_doc_topics() {
    for (std::size_t t = 0; t < shape_.doc_topics; ++t) {
      Json topic = Json::object();
      const std::string id = "api7_topic_" + std::to_string(t);
      topic["id"] = "doc:" + id;
      topic["kind"] = "doc_topic";
      topic["title"] = description(2);
      topic["title_path"] = Json::array({"API 7", rng_.pick(AREAS)});
      topic["topic_id"] = id;
      // members_ cannot be empty here: even with a minimum of zero members, each interface except
      // the root has given its parent a getter.
      const Member& a = rng_.pick(members_);
      const Member& b = rng_.pick(members_);
      // Naming real members in Interface.Member form lets a topic's text be matched to entries
      // that exist in the graph.
      topic["description"] = interfaces_[a.owner].name + "." + a.name + ", " + interfaces_[b.owner].name + "." + b.name +
                             ": " + description(2);
      doc_topics_.push_back(std::move(topic));
    }
  }

  // Nodes and edges both get their ids from here, so an edge always points at the text its node
  // was written with. A first child getter might give
  // "member:IApplication.Documents:property_get:1". The kind is needed to tell a getter from its
  // setter, as the rest is equal.
  static std::string member_id(const Member& m, const std::string& owner) {
    return "member:" + owner + "." + m.name + ":" + m.kind + ":" + std::to_string(m.dispid);
  }

  void write_nodes() {
    LineWriter out(kb_ / "graph" / "static_nodes.jsonl");
    // A single cursor runs through members_ once for all interfaces. That works only because
    // members_ is grouped by owner in ascending order; a member out of order would stop the cursor
    // and leave out everything after it.
    std::size_t next_member = 0;
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
      const auto& item = interfaces_[i];
      Json node = Json::object();
      node["id"] = "type:" + item.name;
      node["kind"] = "type";
      node["name"] = item.name;
      node["typekind"] = "dispatch";
      node["guid"] = guid();
      node["source_typelib"] = API7.name;
      node["source"] = API7.file;
      node["description"] = description();
      if (item.doc_topic) node["doc_topic_id"] = *item.doc_topic;
      out.write(node);
      for (; next_member < members_.size() && members_[next_member].owner == i; ++next_member) {
        const Member& m = members_[next_member];
        Json member = Json::object();
        member["id"] = member_id(m, item.name);
        member["kind"] = "member";
        member["name"] = m.name;
        member["owner"] = item.name;
        member["member_kind"] = m.kind;
        // A member without a result has no such key at all, rather than a null.
        if (!m.return_type.is_null()) member["return_type"] = m.return_type;
        member["parameters"] = m.parameters;
        member["required_param_count"] = m.required;
        member["risk"] = m.risk;
        member["source_typelib"] = API7.name;
        member["source"] = API7.file;
        member["dispid"] = m.dispid;
        member["description"] = m.description;
        out.write(member);
      }
    }
    for (const auto& e : enumerations_) {
      Json node = Json::object();
      node["id"] = "type:" + e.name;
      node["kind"] = "type";
      node["name"] = e.name;
      node["typekind"] = "enum";
      node["guid"] = guid();
      node["source_typelib"] = e.library.name;
      node["source"] = e.library.file;
      node["description"] = "";
      out.write(node);
      for (const auto& [name, value] : e.values) {
        Json v = Json::object();
        v["id"] = "enum_value:" + e.name + "." + name;
        v["kind"] = "enum_value";
        v["name"] = name;
        v["enum"] = e.name;
        v["value"] = value;
        v["source_typelib"] = e.library.name;
        v["source"] = e.library.file;
        v["description"] = description(2);
        out.write(v);
        ++enum_value_count_;
      }
    }
    for (const auto& topic : doc_topics_) out.write(topic);
    // Taken after the topics, so the figure covers every record in the file. It equals the sum of
    // the four counts in the manifest.
    node_count_ = out.count();
  }

  // Numbering starts at edge:000001 and grows beyond six digits when needed. Each call advances
  // edge_count_, which later serves as the total, so every edge made must also be written.
  Json edge(const char* kind, const std::string& from, const std::string& to) {
    Json e = Json::object();
    char id[24];
    std::snprintf(id, sizeof id, "edge:%06zu", ++edge_count_);
    e["id"] = id;
    e["kind"] = kind;
    e["from"] = from;
    e["to"] = to;
    return e;
  }

  void write_edges() {
    LineWriter out(kb_ / "graph" / "static_edges.jsonl");
    // Takes the edge by value and returns it with the member's fields added, so the three kinds of
    // member edge carry the same details.
    const auto with_member = [](Json e, const Member& m) {
      e["member"] = m.name;
      e["member_kind"] = m.kind;
      e["required_param_count"] = m.required;
      e["risk"] = m.risk;
      e["source"] = "typelib";
      return e;
    };
    for (const auto& m : members_) {
      const std::string& owner = interfaces_[m.owner].name;
      const std::string id = member_id(m, owner);
      out.write(with_member(edge("has_member", "type:" + owner, id), m));
      // A member that returns no interface gives one edge. One that does gives three: owner to
      // member, member to returned type, and a direct owner to returned type that a path search
      // can follow without visiting the member.
      if (!m.returns) continue;
      const std::string target = "type:" + interfaces_[*m.returns].name;
      out.write(with_member(edge("returns", id, target), m));
      out.write(with_member(edge("api_transition", "type:" + owner, target), m));
    }
    for (const auto& e : enumerations_) {
      for (const auto& [name, value] : e.values) {
        Json row = edge("has_enum_value", "type:" + e.name, "enum_value:" + e.name + "." + name);
        row["source"] = "typelib";
        out.write(row);
      }
    }
    for (const auto& item : interfaces_) {
      if (!item.doc_topic) continue;
      // The target is the topic's node id, which is the stored topic id with "doc:" in front.
      Json row = edge("documented_in", "type:" + item.name, "doc:" + *item.doc_topic);
      row["source"] = "docs";
      out.write(row);
    }
  }

  void write_cast_groups() {
    LineWriter out(kb_ / "graph" / "cast_groups.jsonl");
    const auto write_group = [&](const std::string& coclass, const std::vector<std::string>& interfaces) {
      Json row = Json::object();
      row["coclass"] = coclass;
      row["library"] = API7.name;
      row["interfaces"] = interfaces;
      out.write(row);
    };
    write_group("Application", {"IApplication", "IZurazaAPIObject"});
    write_group("ZurazaDocument3D", {"IZurazaDocument", "IZurazaDocument3D", "IZurazaAPIObject"});
    write_group("ZurazaDocument2D", {"IZurazaDocument", "IZurazaDocument2D", "IZurazaAPIObject"});
    std::unordered_set<std::string> names;
    for (std::size_t c = 0; c < shape_.coclasses; ++c) {
      // The offset of 10 keeps the core interfaces out of the random choice; two of them can still
      // join below.
      const std::size_t base = 10 + rng_.below(interfaces_.size() - 10);
      std::vector<std::string> interfaces = {interfaces_[base].name};
      const std::size_t extra = rng_.between(1, 3);
      for (std::size_t k = 0; k < extra; ++k) {
        // Neighbours lie 1 to 20 places after base, held to the last interface. With 100
        // interfaces and base 95, an offset of 12 would give 107 and becomes 99.
        const std::size_t near = std::min(interfaces_.size() - 1, base + 1 + rng_.below(20));
        interfaces.push_back(interfaces_[near].name);
      }
      if (rng_.percent(60)) interfaces.push_back("IZurazaAPIObject");
      if (rng_.percent(20)) interfaces.push_back("IModelObject");
      // Clamping and repeated draws can produce the same interface twice. This keeps the first of
      // each and preserves the order, so the base interface stays in front.
      std::vector<std::string> distinct;
      for (auto& name : interfaces)
        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
      // A group of one offers nothing to cast to. Skipping it means the file can have fewer random
      // groups than shape_.coclasses asks for.
      if (distinct.size() < 2) continue;
      write_group(unique(names, [&] { return interfaces_[base].name.substr(1) + "Object"; }), distinct);
    }
  }

  void write_validation_results() {
    LineWriter out(kb_ / "graph" / "validation_results.jsonl");
    for (std::size_t r = 0; r < shape_.validation_rows; ++r) {
      const bool ok = !rng_.percent(10);
      std::string message;
      const std::size_t symbols = rng_.between(1, 4);
      for (std::size_t s = 0; s < symbols; ++s) {
        // The symbols are existing members even in a failed row; only the ending of the message
        // and the result fields tell success from failure.
        const Member& m = rng_.pick(members_);
        if (s) message += ", ";
        message += interfaces_[m.owner].name + "." + m.name;
      }
      message += ok ? " read" : ": member not found (DISP_E_UNKNOWNNAME)";
      char timestamp[40];
      // The time follows from the row number, not from the clock, so it repeats from run to run.
      // Row 3725 becomes day 02 at 10:02:05. Days stay between 1 and 28, which makes every date
      // valid.
      std::snprintf(timestamp, sizeof timestamp, "2025-03-%02zuT10:%02zu:%02zu.000000Z", 1 + r % 28, r / 60 % 60, r % 60);
      Json row = Json::object();
      row["capability_id"] = "synthetic:run_" + std::to_string(r);
      row["code_sha256"] = nullptr;
      row["hosted_backend"] = nullptr;
      row["hosted_endpoint"] = nullptr;
      row["hresult"] = ok ? Json() : Json("0x80020006");
      row["job_id"] = nullptr;
      row["message"] = message;
      row["request_id"] = nullptr;
      row["result"] = ok ? "ok" : "fail";
      row["session_id"] = nullptr;
      row["timestamp"] = timestamp;
      row["validation_context"] = "synthetic benchmark run";
      row["zuraza_version"] = "23.0.4.1201";
      out.write(row);
    }
  }

  void write_build_surface() {
    LineWriter out(kb_ / "graph" / "build_surface.jsonl");
    std::unordered_set<std::string> written;
    std::size_t types = 0, members = 0, values = 0;
    // Writes a key the first time it is seen and returns whether it did. The callers add that
    // result to a counter as 0 or 1, so the three counters together always equal the number of
    // rows.
    const auto key = [&](const std::string& text, const char* kind, const Library& library) {
      if (!written.insert(text).second) return false;
      Json row = Json::object();
      row["key"] = text;
      row["kind"] = kind;
      row["source_typelib"] = library.name;
      out.write(row);
      return true;
    };
    for (const auto& item : interfaces_) types += key(item.name, "type", API7);
    std::size_t pair = 0;
    for (const auto& m : members_) {
      const std::string text = interfaces_[m.owner].name + "." + m.name;
      // A setter or overload whose name is already written is passed over before pair goes up, so
      // it does not use up a place in the count of 40.
      if (written.count(text)) continue;
      if (++pair % 40 == 0) continue;  // missing from the installed build
      members += key(text, "member", API7);
    }
    for (const auto& e : enumerations_) {
      types += key(e.name, "type", e.library);
      for (const auto& [name, value] : e.values) values += key(e.name + "." + name, "enum_value", e.library);
    }
    for (std::size_t x = 0; x < 300; ++x) {  // only in the installed build
      // Runs through the 30 areas ten times, with the round as suffix: x = 31 gives IApi5Drawing1.
      // No two of the 300 owners are alike, so each member key below is new. Every third owner
      // also gets a type row, which makes 100 types.
      const std::string owner = "IApi5" + AREAS[x % AREAS.size()] + std::to_string(x / AREAS.size());
      if (x % 3 == 0) types += key(owner, "type", API5);
      members += key(owner + "." + rng_.pick(VERBS) + rng_.pick(NOUNS), "member", API5);
    }
    surface_keys_ = out.count();

    Json counts = Json::object();
    counts["type"] = types;
    counts["member"] = members;
    counts["enum_value"] = values;
    Json sources = Json::array();
    for (const Library& library : {API7, CONSTANTS, CONSTANTS3D, API5}) {
      Json source = Json::object();
      source["file"] = library.file;
      source["library"] = library.name;
      source["path"] = std::string(BIN_DIR) + "\\" + library.file;
      // The digest is of a label, such as "synthetic kAPI7.tlb", not of a library file. It has the
      // usual form and is the same on every run.
      source["sha256"] = brevane::text::sha256_hex(std::string("synthetic ") + library.file);
      sources.push_back(std::move(source));
    }
    Json manifest = Json::object();
    manifest["generated_at"] = GENERATED_AT;
    manifest["bin_dir"] = BIN_DIR;
    // Needs surface_keys_ from above, and matches the sum of the three counts.
    manifest["total_records"] = surface_keys_;
    manifest["counts"] = counts;
    manifest["sources"] = sources;
    write_document(kb_ / "graph" / "build_manifest.json", manifest);
  }

  // Relies on write_nodes and write_edges having run, since the node, edge and enumeration value
  // totals are zero until then.
  void write_manifest() {
    Json counts = Json::object();
    counts["type"] = interfaces_.size() + enumerations_.size();
    counts["member"] = members_.size();
    counts["enum_value"] = enum_value_count_;
    counts["doc_topic"] = doc_topics_.size();
    Json sources = Json::array();
    for (const Library& library : {API7, CONSTANTS, CONSTANTS3D}) {
      Json source = Json::object();
      source["library"] = library.name;
      source["file"] = library.file;
      source["sha256"] = brevane::text::sha256_hex(std::string("synthetic ") + library.file);
      // Drawn from the shared stream, so adding a library here also changes the constants and
      // recipes written afterwards.
      source["guid"] = guid();
      sources.push_back(std::move(source));
    }
    Json manifest = Json::object();
    manifest["schema"] = "zuraza-api-graph";
    manifest["schema_version"] = 1;
    manifest["generated_at"] = "2025-02-03T09:15:42+00:00";
    manifest["zuraza_root"] = "C:\\Program Files\\TARVELIN\\ZURAZA-3D v23";
    manifest["node_count"] = node_count_;
    manifest["edge_count"] = edge_count_;
    manifest["counts"] = counts;
    manifest["sources"] = sources;
    manifest["note"] = "Synthetic benchmark knowledge base; not extracted from any real product.";
    write_document(kb_ / "graph" / "manifest.json", manifest);
  }

  void write_app_constants() {
    LineWriter out(kb_ / "app_kb" / "app_constants.jsonl");
    // Methods with an integer argument take application constants.
    std::vector<std::pair<std::size_t, std::size_t>> integer_arguments;  // member, argument
    for (std::size_t m = 0; m < members_.size(); ++m) {
      if (members_[m].kind != "method") continue;
      for (std::size_t a = 0; a < members_[m].parameters.size(); ++a)
        if (members_[m].parameters[a]["type"]["api_type"] == "long") integer_arguments.push_back({m, a});
    }
    std::unordered_set<std::string> names;
    for (std::size_t g = 0; g < shape_.app_constant_groups; ++g) {
      const std::string area = rng_.pick(AREAS), noun = rng_.pick(NOUNS);
      Json group = Json::object();
      // The name is fixed before the call, so every retry makes the same text and only the number
      // added by unique can settle a collision. A second ZurazaSketchObjectMode becomes
      // ZurazaSketchObjectMode9.
      group["name"] = unique(names, [&] { return "Zuraza" + area + noun + "Mode"; });
      group["version"] = "2025.1";
      group["source"] = "synthetic: " + description(2);
      group["aliases"] = Json::array({rng_.pick(RU_NOUNS) + " " + rng_.pick(RU_NOUNS), brevane::text::lower(area + " " + noun)});
      Json apis = Json::array();
      // With no integer arguments the group gets an empty list, because pick must not be called on
      // an empty vector.
      const std::size_t api_count = integer_arguments.empty() ? 0 : rng_.between(1, 3);
      for (std::size_t a = 0; a < api_count; ++a) {
        const auto [m, argument] = rng_.pick(integer_arguments);
        const Member& member = members_[m];
        const std::string& owner = interfaces_[member.owner].name;
        Json api = Json::object();
        // Five letters after the leading I, in lower case: ISketchObject gives "sketc". The text
        // is meant for a partial match, as the key says, and several interfaces can share it.
        api["receiver_contains"] = Json::array({brevane::text::lower(owner.substr(1, 5))});
        api["method"] = member.name;
        // Counts from zero over all of the method's arguments, not only the integer ones.
        api["arg_index"] = argument;
        api["description"] = owner + "." + member.name;
        apis.push_back(std::move(api));
      }
      group["applicable_apis"] = apis;
      Json values = Json::array();
      std::unordered_set<std::string> value_names;
      const std::size_t count = rng_.between(3, 12);
      for (std::size_t v = 0; v < count; ++v) {
        Json value = Json::object();
        value["name"] = unique(value_names, [&] { return "zc" + rng_.pick(ADJECTIVES) + rng_.pick(NOUNS); });
        value["value"] = v;
        value["description"] = description(1);
        value["aliases"] = Json::array();
        values.push_back(std::move(value));
      }
      group["values"] = values;
      out.write(group, brevane::text::JsonStyle::compact());
    }
  }

  // The chain of getters from IApplication to `target`.
  std::vector<const Member*> navigation(std::size_t target) const {
    std::vector<const Member*> steps;
    for (std::size_t at = target; at != 0; at = interfaces_[at].parent) {
      for (const auto& m : members_) {
        // The child getters come before the owner's other members, so the first match is the one
        // make_members added for this parent and child.
        if (m.owner == interfaces_[at].parent && m.returns == at && m.kind == "property_get") {
          steps.push_back(&m);
          break;
        }
      }
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
  }

  void write_recipes() {
    LineWriter out(kb_ / "recipes" / "recipes.jsonl");
    for (std::size_t r = 0; r < shape_.recipes; ++r) {
      // Starts at 1 so that the chain has at least one step, and is held to the first 400
      // interfaces after the root. With 50 interfaces the range is 1 to 49.
      const std::size_t target = 1 + rng_.below(std::min<std::size_t>(interfaces_.size() - 1, 400));
      std::string code = "def run(app):\n    obj = app\n";
      // Adds one line per getter, so the script's length follows the target's depth in the tree.
      for (const Member* step : navigation(target)) code += "    obj = obj." + step->name + "\n";
      code += "    return {'found': obj is not None}\n";
      const std::string noun = rng_.pick(RU_NOUNS);
      Json recipe = Json::object();
      recipe["id"] = "synthetic_" + std::to_string(r);
      recipe["title"] = "Reach " + interfaces_[target].name + " from the application";
      recipe["intents"] = Json::array({"read", "get", "получи"});
      recipe["task_terms"] = Json::array({brevane::text::lower(interfaces_[target].name.substr(1)), noun});
      recipe["setup"] = Json::array({"zuraza_running"});
      recipe["code"] = code;
      recipe["notes"] = "Synthetic recipe: " + description(2);
      out.write(recipe);
    }
  }

  LargeKbSummary summary() const {
    LargeKbSummary s;
    s.types = interfaces_.size() + enumerations_.size();
    s.members = members_.size();
    s.enum_values = enum_value_count_;
    s.doc_topics = doc_topics_.size();
    s.edges = edge_count_;
    s.surface_keys = surface_keys_;
    // The middle entry gives lookups a name that is neither first nor last: with 500 interfaces it
    // is number 250.
    const std::size_t middle = interfaces_.size() / 2;
    s.some_interface = interfaces_[middle].name;
    for (const auto& m : members_)
      if (m.owner == middle) {
        // Takes the owner's first member. The field stays empty if the middle interface has none,
        // which can happen when the minimum is zero and it has no children.
        s.some_member = m.name;
        break;
      }
    s.some_enumeration = enumerations_.empty() ? std::string() : enumerations_.back().name;
    // On equal depth max_element returns the earliest. Depth here counts parent links; the random
    // getters may offer a shorter way from the root.
    const auto deepest = std::max_element(interfaces_.begin(), interfaces_.end(),
                                          [](const Interface& a, const Interface& b) { return a.depth < b.depth; });
    s.deep_interface = deepest->name;
    return s;
  }

  fs::path kb_;
  LargeKbShape shape_;
  Random rng_;
  std::vector<Interface> interfaces_;
  std::vector<Enumeration> enumerations_;
  std::vector<Member> members_;  // grouped by owner, owners ascending
  std::vector<Json> doc_topics_;
  // These four totals are zero until the matching write step has run, and are read only by later
  // steps.
  std::size_t enum_value_count_ = 0;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
  std::size_t surface_keys_ = 0;
};

}  // namespace

LargeKbSummary write_large_kb(const fs::path& kb_dir, const LargeKbShape& shape) {
  // The first test protects the core names that other steps use, the second the picks from
  // enumerations_, and the third the range passed to between, which would wrap. All are checked
  // before any folder is created.
  if (shape.interfaces < 10 || shape.enumerations < 1 || shape.min_members > shape.max_members)
    throw std::invalid_argument("large knowledge base shape needs at least 10 interfaces and 1 enumeration");
  return Generator(kb_dir, shape).run();
}

// The process id separates runs side by side, and the tag separates two such objects within one
// process. summary is built from dir, so the class must declare dir first.
TemporaryLargeKb::TemporaryLargeKb(std::string_view tag, const LargeKbShape& shape)
    : dir(fs::temp_directory_path() / ("brevane-bench-" + std::string(tag) + "-" + std::to_string(::getpid()))),
      summary(write_large_kb(dir, shape)) {}

// A failed removal is ignored because a destructor should not throw; the folder then stays behind
// in the temporary directory.
TemporaryLargeKb::~TemporaryLargeKb() {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace bench
