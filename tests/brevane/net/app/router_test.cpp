/*
 * Routing is tested here below the level of a running app: PathTemplate compares one pattern with
 * one path, Router picks among routes and mounts, and Request and Headers supply the decoded path,
 * query and names that such matching relies on. The Router cases look only at the RouteMatch they
 * get back, and no handler is called.
 */
#include "brevane/net/app/router.h"

#include "brevane/net/app/app.h"

#include <gtest/gtest.h>

namespace brevane::net {
namespace {

// The name is captured by value, so the handler does not depend on the caller's string staying
// alive.
Handler named(const std::string& name) {
  return [name](Request&) -> HandlerResult { return ordered_json{{"route", name}}; };
}

TEST(PathTemplate, MatchesSegmentsAndTheRestOfThePath) {
  struct Case {
    const char* tmpl;
    const char* path;
    std::vector<std::pair<std::string, std::string>> values;  // empty + !matches: no match
    bool matches;
  };
  // A plain placeholder takes exactly one segment, which may not be empty. A :path placeholder
  // takes all that follows, slashes included and even nothing, but the slash before it must be
  // there. A trailing slash counts, so /healthz/ is not /healthz.
  const Case cases[] = {
      {"/healthz", "/healthz", {}, true},
      {"/healthz", "/healthz/", {}, false},
      {"/", "/", {}, true},
      {"/v1/symbol/{name}", "/v1/symbol/IPart7.TopPart", {{"name", "IPart7.TopPart"}}, true},
      {"/v1/symbol/{name}", "/v1/symbol/", {}, false},
      {"/v1/symbol/{name}", "/v1/symbol/a/b", {}, false},
      {"/v1/gost/{gost_id:path}", "/v1/gost/ГОСТ 2.104/2006", {{"gost_id", "ГОСТ 2.104/2006"}}, true},
      {"/v1/gost/{gost_id:path}", "/v1/gost/", {{"gost_id", ""}}, true},
      {"/v1/gost/{gost_id:path}", "/v1/gost", {}, false},
  };
  for (const Case& c : cases) {
    auto values = PathTemplate(c.tmpl).match(c.path);
    EXPECT_EQ(values.has_value(), c.matches) << c.tmpl << " " << c.path;
    if (values) {
      EXPECT_EQ(*values, c.values) << c.tmpl << " " << c.path;
    }
  }
}

// Each of these fails when the template is built, before any request: no leading slash, a
// placeholder sharing its segment with text, a :path placeholder that is not last, and a converter
// that is not supported.
TEST(PathTemplate, RefusesPlaceholdersThatDoNotFillASegment) {
  EXPECT_THROW(PathTemplate("v1/x"), std::invalid_argument);
  EXPECT_THROW(PathTemplate("/v1/x{name}"), std::invalid_argument);
  EXPECT_THROW(PathTemplate("/v1/{rest:path}/tail"), std::invalid_argument);
  EXPECT_THROW(PathTemplate("/v1/{id:int}"), std::invalid_argument);
}

TEST(Router, FirstMatchWinsInDeclarationOrder) {
  // The mount keeps a pointer to sub, so sub is declared before the router and outlives it.
  App sub("sub", "1");
  Router router;
  router.add_route({"GET", PathTemplate("/v1/gost/report"), named("report"), {}});
  router.add_route({"GET", PathTemplate("/v1/gost/{gost_id:path}"), named("lookup"), {}});
  router.add_route({"POST", PathTemplate("/v1/verify"), named("verify"), {}});
  router.add_route({"PUT", PathTemplate("/v1/verify"), named("verify_put"), {}});
  router.add_mount({"/run", &sub});

  // This path also fits the {gost_id:path} route below it. Added in the other order, that route
  // would take it and the report route would be unreachable.
  RouteMatch report = router.match("GET", "/v1/gost/report");
  ASSERT_EQ(report.kind, RouteMatch::Kind::route);
  EXPECT_EQ(report.route->path.text(), "/v1/gost/report");

  RouteMatch lookup = router.match("GET", "/v1/gost/reportx");
  ASSERT_EQ(lookup.kind, RouteMatch::Kind::route);
  EXPECT_EQ(lookup.path_values, (std::vector<std::pair<std::string, std::string>>{{"gost_id", "reportx"}}));

  // The path fits two routes but neither method does, so the result is not "not found" and gathers
  // the methods of both.
  RouteMatch wrong = router.match("GET", "/v1/verify");
  EXPECT_EQ(wrong.kind, RouteMatch::Kind::method_not_allowed);
  EXPECT_EQ(wrong.allowed_methods, (std::vector<std::string>{"POST", "PUT"}));

  // A mount matches on its prefix followed by a slash, which leaves out /run and /runner. The sub
  // app has no routes at all, so the router does not look inside it before answering.
  EXPECT_EQ(router.match("GET", "/run/healthz").kind, RouteMatch::Kind::mount);
  EXPECT_EQ(router.match("GET", "/run").kind, RouteMatch::Kind::not_found);
  EXPECT_EQ(router.match("GET", "/runner/x").kind, RouteMatch::Kind::not_found);
  EXPECT_EQ(router.match("GET", "/nothing").kind, RouteMatch::Kind::not_found);
}

TEST(RequestTarget, DecodesPathAndQueryOnce) {
  // The query is split first and decoded afterwards, so %26 ends up as an ampersand inside q. A
  // plus means a space in the query, while %2B in the path becomes a plus and stays one. The last
  // of two equal names wins, and an invalid escape such as %zz is left alone.
  Request r = Request::make("GET", "/v1/gost/%D0%93%D0%9E%D0%A1%D0%A2%20ISO%2B1?q=a+b%26c&k=3&k=4&flag&=x&bad=%zz");
  EXPECT_EQ(r.path, "/v1/gost/ГОСТ ISO+1");
  EXPECT_EQ(r.query_string, "q=a+b%26c&k=3&k=4&flag&=x&bad=%zz");
  EXPECT_EQ(r.query_value("q"), "a b&c");
  EXPECT_EQ(r.query_value("k"), "4");
  EXPECT_EQ(r.query_value("flag"), "");
  EXPECT_EQ(r.query_value(""), "x");
  EXPECT_EQ(r.query_value("bad"), "%zz");
  EXPECT_EQ(r.query_value("missing"), std::nullopt);
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(Request::make("GET", "/a%ff").path, "/a\xEF\xBF\xBD");
  EXPECT_EQ(Request::make("GET", "http://host:1/x?y=1").path, "/x");
}

TEST(Headers, NamesMatchWithoutCaseAndSetReplacesAll) {
  Headers h{{"X-Request-ID", "a"}, {"Content-Type", "text/plain"}, {"x-request-id", "b"}};
  EXPECT_EQ(h.get("x-REQUEST-id"), "a");
  // Three entries become two: the first match is overwritten in place, taking the new spelling,
  // and the later one is dropped.
  h.set("X-Request-Id", "c");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0], (Headers::Entry{"X-Request-Id", "c"}));
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.contains("content-type"));
}

}  // namespace
}  // namespace brevane::net
