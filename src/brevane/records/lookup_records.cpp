/*
 * Converts lookup answers about symbols, members, owners, coclasses, enumerations and application
 * constants into records with a short readable listing. A from_raw first pulls out its main list,
 * then takes the common fields from payload_fields and sets their feedback before constructing the
 * record from them. The lists are moved into the record last, after the feedback and the count
 * have been derived from them. Listings are cut at the limits below, but the records hold the
 * lists in full. Payloads with nothing to list fall back to the error text.
 */
#include "brevane/records/lookup_records.h"

#include "brevane/text/ascii.h"
#include "brevane/text/join.h"

#include <functional>

namespace brevane::records {
namespace {

constexpr std::size_t LISTED_MEMBERS = 40;   // members and owners shown in feedback
constexpr std::size_t LISTED_VALUES = 60;    // enumeration values and constants shown
// Applies to the feedback of symbols and application constants; the other records store
// suggestions without showing them.
constexpr std::size_t LISTED_SUGGESTIONS = 6;

// "<header>: N <noun>" and one line per entry for the first `shown` entries;
// the error text when there are no entries.
Text listing(const Json& raw, const Json& header, const JsonList& entries, const std::string& noun,
             std::size_t shown, const std::function<std::string(const Json&)>& line) {
  // An empty list is treated as a failed lookup, so the header is not written at all.
  if (entries.empty()) return feedback_from_error(raw);
  // The number is the full size of the list, neither the lines shown nor the payload's count. For
  // 50 members with a limit of 40, the heading says 50 and 40 lines follow.
  std::vector<std::string> lines{text_form(header) + ": " + std::to_string(entries.size()) + " " + noun};
  for (std::size_t i = 0; i < entries.size() && i < shown; ++i) lines.push_back(line(entries[i]));
  return text::join(lines, "\n");
}

// "  - " and the entry's signature, else its `fallback` member.
std::function<std::string(const Json&)> signature_line(std::string fallback) {
  // The fallback key is captured by value because the returned function outlives this call's
  // parameter.
  return [fallback = std::move(fallback)](const Json& entry) {
    const Json& signature = value_at(entry, "signature");
    // An entry without a signature but with name "Update" gives "  - Update" when the fallback is
    // "name".
    return "  - " + text_form(truthy(signature) ? signature : value_at(entry, fallback));
  };
}

// Joins the leading suggestions on one line, such as "suggestions: Name, Names", dropping those
// past the limit without a mark.
std::string suggestions_text(const JsonList& suggestions) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < suggestions.size() && i < LISTED_SUGGESTIONS; ++i) {
    shown.push_back(text_form(suggestions[i]));
  }
  return "suggestions: " + text::join(shown, ", ");
}

std::int64_t count_of(const Json& raw, std::size_t entries) {
  const auto n = static_cast<std::int64_t>(entries);
  const Json& count = value_at(raw, "count");
  // A count that is missing, null or 0 yields the list size. This tests truth, where the
  // introspection record tests for the key's presence.
  return truthy(count) ? safe_int(count, n) : n;
}

}  // namespace

SymbolResult SymbolResult::from_raw(const Json& raw, Text) {
  const Json& spelled = value_at(raw, "symbol");
  // The symbol's text is taken from "symbol", or from "name" when that is falsy. Both the feedback
  // and record.symbol use this choice.
  const Json& symbol = truthy(spelled) ? spelled : value_at(raw, "name");
  JsonList suggestions = list_of(value_at(raw, "suggestions"));
  // The second key is read only when the first gave no suggestions; the two lists are not merged.
  if (suggestions.empty()) suggestions = list_of(value_at(raw, "nearest_valid"));
  // The truth value drives the status and the feedback, while record.valid keeps the payload's
  // JSON value.
  const bool valid = truthy(value_at(raw, "valid"));

  // Absent pieces are skipped, so no empty "": "" gaps appear between separators. An invalid
  // "IPart7.Nme" with one suggestion reads "IPart7.Nme: suggestions: Name".
  std::vector<std::string> parts;
  if (truthy(symbol)) parts.push_back(text_form(symbol));
  if (truthy(value_at(raw, "signature"))) parts.push_back(text_form(value_at(raw, "signature")));
  // Suggestions are shown for an invalid symbol only; for a valid one they are still stored in the
  // record.
  if (!valid && !suggestions.empty()) parts.push_back(suggestions_text(suggestions));
  if (truthy(value_at(raw, "build_status"))) parts.push_back("build_status=" + text_form(value_at(raw, "build_status")));
  Text feedback = parts.empty() ? feedback_from_error(raw) : Text(text::join(parts, ": "));

  ResultFields fields = payload_fields(raw, valid ? "valid" : "invalid");
  // The validity stands in for ok only when the payload has no "ok" key. An explicit ok is left
  // alone, even if it disagrees with valid.
  if (!raw.is_object() || !raw.contains("ok")) fields.ok = value_at(raw, "valid");
  fields.feedback = std::move(feedback);
  // The fields are moved away here, so ok and feedback have to be final by this point.
  SymbolResult record(std::move(fields));
  record.valid = value_at(raw, "valid");
  record.symbol = optional_text(symbol);
  record.owner = optional_text(value_at(raw, "owner"));
  record.member = optional_text(value_at(raw, "member"));
  record.signature = optional_text(value_at(raw, "signature"));
  record.value = value_at(raw, "value");
  record.source_typelib = optional_text(value_at(raw, "source_typelib"));
  record.build_status = optional_text(value_at(raw, "build_status"));
  record.suggestions = std::move(suggestions);
  return record;
}

std::vector<PrintedField> SymbolResult::own_fields() const {
  return {printed("valid", valid),         printed("symbol", symbol),
          printed("owner", owner),         printed("member", member),
          printed("signature", signature), printed("value", value),
          printed("source_typelib", source_typelib), printed("build_status", build_status),
          printed("suggestions", suggestions)};
}

MembersResult MembersResult::from_raw(const Json& raw, Text) {
  JsonList members = list_of(value_at(raw, "members"));
  ResultFields fields = payload_fields(raw, "members");
  // Headed by the owner, with the signature of a member preferred over its name.
  fields.feedback = listing(raw, value_at(raw, "owner"), members, "members", LISTED_MEMBERS, signature_line("name"));
  MembersResult record(std::move(fields));
  record.owner = optional_text(value_at(raw, "owner"));
  // Must precede the move of members below, as the size is read from the local list.
  record.count = count_of(raw, members.size());
  record.members = std::move(members);
  record.source_typelib = optional_text(value_at(raw, "source_typelib"));
  record.valid = value_at(raw, "valid");
  record.suggestions = list_of(value_at(raw, "suggestions"));
  return record;
}

std::vector<PrintedField> MembersResult::own_fields() const {
  return {printed("owner", owner), printed("members", members), printed("count", count),
          printed("source_typelib", source_typelib), printed("valid", valid), printed("suggestions", suggestions)};
}

OwnersResult OwnersResult::from_raw(const Json& raw, Text) {
  JsonList owners = list_of(value_at(raw, "owners"));
  ResultFields fields = payload_fields(raw, "owners");
  // Headed by the member looked up; an entry without a signature shows its owner. The limit is the
  // one used for member listings.
  fields.feedback = listing(raw, value_at(raw, "member"), owners, "owners", LISTED_MEMBERS, signature_line("owner"));
  OwnersResult record(std::move(fields));
  record.member = optional_text(value_at(raw, "member"));
  // Read before owners is moved on the next line.
  record.count = count_of(raw, owners.size());
  record.owners = std::move(owners);
  record.valid = value_at(raw, "valid");
  record.suggestions = list_of(value_at(raw, "suggestions"));
  return record;
}

std::vector<PrintedField> OwnersResult::own_fields() const {
  return {printed("member", member), printed("owners", owners), printed("count", count), printed("valid", valid),
          printed("suggestions", suggestions)};
}

CoclassResult CoclassResult::from_raw(const Json& raw, Text) {
  JsonList interfaces = list_of(value_at(raw, "interfaces"));
  ResultFields fields = payload_fields(raw, "coclass");
  if (interfaces.empty()) {
    fields.feedback = feedback_from_error(raw);
  } else {
    std::vector<std::string> names;
    for (const auto& name : interfaces) names.push_back(text_form(name));
    // All interfaces go on one line with no limit: coclass "Part" with two interfaces gives "Part:
    // IPart7, IPart".
    fields.feedback = text_form(value_at(raw, "coclass")) + ": " + text::join(names, ", ");
  }
  CoclassResult record(std::move(fields));
  record.coclass = optional_text(value_at(raw, "coclass"));
  record.library = optional_text(value_at(raw, "library"));
  record.interfaces = std::move(interfaces);
  record.valid = value_at(raw, "valid");
  record.suggestions = list_of(value_at(raw, "suggestions"));
  return record;
}

std::vector<PrintedField> CoclassResult::own_fields() const {
  return {printed("coclass", coclass), printed("library", library), printed("interfaces", interfaces),
          printed("valid", valid), printed("suggestions", suggestions)};
}

EnumResult EnumResult::from_raw(const Json& raw, Text) {
  JsonList values = list_of(value_at(raw, "values"));
  ResultFields fields = payload_fields(raw, "enum");
  // An entry named "etPoint" with value 1 is written as "  - etPoint=1".
  fields.feedback = listing(raw, value_at(raw, "enum"), values, "values", LISTED_VALUES, [](const Json& entry) {
    return "  - " + text_form(value_at(entry, "name")) + "=" + text_form(value_at(entry, "value"));
  });
  EnumResult record(std::move(fields));
  record.enum_name = optional_text(value_at(raw, "enum"));
  // The size of values is needed here, so the move has to follow.
  record.count = count_of(raw, values.size());
  record.values = std::move(values);
  record.source_typelib = optional_text(value_at(raw, "source_typelib"));
  record.valid = value_at(raw, "valid");
  record.suggestions = list_of(value_at(raw, "suggestions"));
  return record;
}

std::vector<PrintedField> EnumResult::own_fields() const {
  return {printed("enum", enum_name), printed("values", values), printed("count", count),
          printed("source_typelib", source_typelib), printed("valid", valid), printed("suggestions", suggestions)};
}

AppConstResult AppConstResult::from_raw(const Json& raw, Text) {
  JsonList values = list_of(value_at(raw, "values"));
  JsonList suggestions = list_of(value_at(raw, "suggestions"));
  ResultFields fields = payload_fields(raw, "app_const");
  // Both lists must be empty for the error text. A name that matched nothing but has suggestions
  // still gets a listing, headed "0 constants".
  if (values.empty() && suggestions.empty()) {
    fields.feedback = feedback_from_error(raw);
  } else {
    std::vector<std::string> lines{text_form(value_at(raw, "name")) + ": " + std::to_string(values.size()) +
                                   " constants"};
    for (std::size_t i = 0; i < values.size() && i < LISTED_VALUES; ++i) {
      const Json& description = value_at(values[i], "description");
      // Two spaces separate the value from the description. Without a description they would
      // trail, so the right end is stripped: "  - A=3  " becomes "  - A=3". The leading indent is
      // untouched.
      lines.push_back(text::ascii_rstrip("  - " + text_form(value_at(values[i], "name")) + "=" +
                                   text_form(value_at(values[i], "value")) + "  " +
                                   (truthy(description) ? text_form(description) : "")));
    }
    // Added after the constants, and outside their limit. An invalid "X" with suggestions A and B
    // reads "X: 0 constants" and then "suggestions: A, B".
    if (!truthy(value_at(raw, "valid")) && !suggestions.empty()) lines.push_back(suggestions_text(suggestions));
    fields.feedback = text::join(lines, "\n");
  }
  AppConstResult record(std::move(fields));
  record.name = optional_text(value_at(raw, "name"));
  // Counted while values still holds its entries; both lists are moved into the record afterwards.
  record.count = count_of(raw, values.size());
  record.values = std::move(values);
  record.valid = value_at(raw, "valid");
  record.suggestions = std::move(suggestions);
  record.source = optional_text(value_at(raw, "source"));
  record.version_info = optional_text(value_at(raw, "version_info"));
  return record;
}

std::vector<PrintedField> AppConstResult::own_fields() const {
  return {printed("name", name),   printed("values", values),           printed("count", count),
          printed("valid", valid), printed("suggestions", suggestions), printed("source", source),
          printed("version_info", version_info)};
}

}  // namespace brevane::records
