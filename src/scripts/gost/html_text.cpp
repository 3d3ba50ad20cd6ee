/*
 * Parses a page with gumbo and reduces it to lines of visible text. clean_lines runs a
 * TextHTMLParser over the page: feed walks the tree in document order and replays it as start-tag,
 * data and end-tag calls, which share skip_depth_ and append to parts_. The joined parts are then
 * split at line breaks, collapsed and filtered.
 */
#include "scripts/gost/html_text.h"

#include "serve/gost/gost_id.h"

#include "brevane/text/lines.h"
#include "brevane/text/unicode.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace scripts::build_gost_text_index {
namespace {

using brevane::text::lower;

constexpr std::array<std::string_view, 3> SKIPPED = {"script", "style", "noscript"};
constexpr std::array<std::string_view, 9> START_BREAKS = {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4"};
constexpr std::array<std::string_view, 8> END_BREAKS = {"p", "div", "li", "tr", "h1", "h2", "h3", "h4"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view tag) {
  return std::find(names.begin(), names.end(), tag) != names.end();
}

// The output owns the whole tree, so nodes and their text are valid only while it lives; it has to
// be destroyed with the options it was parsed with.
struct GumboOutputFree {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

std::string tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // Gumbo has no name for an unknown tag, so it is cut from the source text: "<Foo a=1>" is
  // narrowed to "Foo" and lowered to "foo". The narrowing changes the piece in place, hence the
  // copy.
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  return lower(std::string_view(original.data, original.length));
}

// An element that gumbo made up for an end tag without a start tag (a stray
// "</br>" or "</p>"): the page itself holds only the end tag.
bool from_end_tag_only(const GumboElement& element) {
  const GumboStringPiece& end = element.original_end_tag;
  return element.original_tag.length == 0 && end.length >= 2 && std::string_view(end.data, 2) == "</";
}

}  // namespace

const std::vector<std::string>& DROP_PREFIXES() {
  static const std::vector<std::string> prefixes{"window.", "var ",    "function ", "@media",  "body{",
                                                 "padding:", "font-", "http://",   "https://"};
  return prefixes;
}

void TextHTMLParser::handle_starttag(std::string_view tag) {
  if (listed(SKIPPED, tag)) ++skip_depth_;
  if (listed(START_BREAKS, tag)) parts_.emplace_back("\n");
}

void TextHTMLParser::handle_endtag(std::string_view tag) {
  // feed can report an end tag whose start was never reported; the guard keeps the depth from
  // going below zero, which would let later script text through.
  if (listed(SKIPPED, tag) && skip_depth_ > 0) --skip_depth_;
  if (listed(END_BREAKS, tag)) parts_.emplace_back("\n");
}

void TextHTMLParser::handle_data(std::string_view data) {
  if (skip_depth_ > 0) return;
  // Text of white space alone adds nothing, since the blank appended below already separates
  // pieces: "a<b>b</b>" becomes "a b ".
  if (brevane::text::strip(data).empty()) return;
  parts_.emplace_back(data);
  parts_.emplace_back(" ");
}

void TextHTMLParser::feed(std::string_view html) {
  // A tag or end tag cut off right after its "<" or "</" is unfinished
  // markup, not text; gumbo would give it back as characters.
  if (html.ends_with("</")) {
    html.remove_suffix(2);
  } else if (html.ends_with("<")) {
    html.remove_suffix(1);
  }
  std::unique_ptr<GumboOutput, GumboOutputFree> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  // Depth-first walk with an explicit stack: (node, next child to visit).
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{output->document, 0}};
  // Keeping the path on the heap means that a deeply nested page cannot exhaust the call stack.
  while (!stack.empty()) {
    auto& [node, next_child] = stack.back();
    const bool element = node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
    const GumboVector* children = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                  : element                         ? &node->v.element.children
                                                                    : nullptr;
    // Reports the start tag once: after the first child next_child is above 0, and an element
    // without children is popped in this same pass. A stray "</p>" thus yields one line break,
    // from its end tag, not two.
    if (next_child == 0 && element && !from_end_tag_only(node->v.element)) handle_starttag(tag_name(node->v.element));
    if (children && next_child < children->length) {
      const auto* child = static_cast<const GumboNode*>(children->data[next_child++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
          handle_data(child->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          // Growing the vector may move its storage and leave node and next_child dangling.
          // next_child was advanced before this, and the continue below leads to fresh references.
          stack.emplace_back(child, 0);
          break;
        default:  // comments
          break;
      }
      continue;
    }
    if (element) handle_endtag(tag_name(node->v.element));
    stack.pop_back();
  }
}

std::string TextHTMLParser::text() const {
  std::string out;
  for (const auto& part : parts_) out += part;
  return out;
}

std::vector<std::string> clean_lines(std::string_view raw) {
  TextHTMLParser parser;
  parser.feed(raw);
  std::u32string text = brevane::text::to_code_points(parser.text());
  // No-break spaces become plain blanks before the split, so none survives in a line whatever
  // RE_WS matches.
  std::replace(text.begin(), text.end(), char32_t{0x00A0}, char32_t{U' '});

  std::vector<std::string> lines;
  for (const auto piece : brevane::text::splitlines(text)) {
    std::string line = brevane::text::strip(
        serve::gost_kb::RE_WS().replace_all(brevane::text::from_code_points(piece), " "));
    // Counted in characters after trimming, not bytes: "кг" takes four bytes but is dropped.
    if (brevane::text::code_point_length(line) < 3) continue;
    const std::string low = lower(line);
    const auto& prefixes = DROP_PREFIXES();
    // Only the beginning of the lowered copy is compared, so "Font-size: 12px" is dropped while a
    // line that mentions it further on stays. The kept line retains its own case.
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return low.rfind(p, 0) == 0; })) {
      continue;
    }
    if (low.find("document.write") != std::string::npos || low.find("jquery") != std::string::npos) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace scripts::build_gost_text_index
