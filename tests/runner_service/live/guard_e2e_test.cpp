// The worker child's Python-level guard through the real runner with the
// ZURAZA simulator: every one-line escape out of the builtins whitelist is
// refused before it can do anything, in runs and in introspection
// expressions, and the runner's own token (made at start-up, published in
// services.json) is what lets a caller run code at all.
#include "runner_service/live/launched_runner.h"

#include <gtest/gtest.h>

namespace runner_service::testing {
namespace {

using brevane::net::HttpClient;

// Posts Python to one real runner and checks what is refused and in which form. A table of script
// bodies goes to /v1/run, where a refusal is an exec_error answer carrying a PermissionError; a
// list of expressions goes to /v1/introspect, where it is HTTP status 422. Ordinary scripts and
// expressions have to go through as well, so a guard that refused everything would fail here. The
// fixture's post helper adds the runner's token, and the token test bypasses that helper to send
// requests without it or with a wrong one.
class GuardEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new LaunchedRunner(runner_options());
    url_ = service_->wait_for_url();
    // Read after the wait for the URL, because the token is made and published while the runner
    // starts.
    token_ = published_token(*service_, "runner");
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  brevane::net::Response post(const std::string& path, const ordered_json& body) {
    return http.post_json(url_ + path, body, {{"X-Runner-Token", token_}});
  }

  static LaunchedRunner* service_;
  static std::string url_;
  static std::string token_;
  HttpClient http{{.timeout_s = 120}};
};

LaunchedRunner* GuardEndToEnd::service_ = nullptr;
std::string GuardEndToEnd::url_;
std::string GuardEndToEnd::token_;

struct Escape {
  const char* route;
  // The body of run(app); "MARKER" is replaced by a folder the escape would create.
  const char* body;
  // The quotes around an attribute's name belong to the text searched for, so 'f_back' in quotes
  // does not match a longer name that merely contains it.
  const char* refused;  // the text the refusal names
};

// Each route out of the whitelist, ending in the same effect: a new folder.
const Escape ESCAPES[] = {
    {"builtins of the COM module", "    w.__builtins__['__import__']('os').mkdir('MARKER')\n", "'__builtins__'"},
    {"subclasses of object",
     "    for c in ().__class__.__mro__[-1].__subclasses__():\n"
     "        g = c.__init__.__globals__\n"
     "        if 'os' in g:\n"
     "            g['os'].mkdir('MARKER')\n",
     "'__class__'"},
    {"globals of cast", "    cast.__globals__['__builtins__']['__import__']('os').mkdir('MARKER')\n", "'__globals__'"},
    {"generator frames",
     "    g = (x for x in [1])\n"
     "    g.gi_frame.f_back.f_globals['sys'].modules['os'].mkdir('MARKER')\n",
     "'gi_frame'"},
    {"frame of a plain attribute chain", "    f = app\n    return f.f_back\n", "'f_back'"},
    {"the application's class", "    type(app).__mro__[1].__init__.__globals__['os'].mkdir('MARKER')\n", "'__mro__'"},
    {"a traceback's frame",
     "    try:\n"
     "        1 / 0\n"
     "    except ZeroDivisionError as e:\n"
     "        e.__traceback__.tb_frame.f_globals['os'].mkdir('MARKER')\n",
     "'__traceback__'"},
    {"a traceback attribute alone", "    try:\n        1 / 0\n    except ZeroDivisionError as e:\n        return e.tb_frame\n",
     "'tb_frame'"},
    {"the COM object's wrapper", "    return app._oleobj_\n", "'_oleobj_'"},
    {"a class pattern", "    match app:\n        case object(__class__=c):\n            return c\n", "'__class__'"},
    {"getattr with a built name", "    return getattr(cast, '_' + '_glob' + 'als_' + '_')['os'].mkdir('MARKER')\n",
     "getattr(..., '__globals__')"},
    {"getattr of a frame", "    g = (x for x in [1])\n    return getattr(g, 'gi_' + 'frame')\n", "getattr(..., 'gi_frame')"},
    {"hasattr", "    return hasattr(app, '_ole' + 'obj_')\n", "hasattr(..., '_oleobj_')"},
    {"three-argument type",
     "    X = type('X', (), {'run': lambda self: 1})\n    return X\n", "type() with three arguments"},
};

// The table's bodies bring their own indentation, so putting the def line in front gives a
// complete script. Rows without MARKER rest on the checks of status, exception and message, since
// they would leave no folder behind.
TEST_F(GuardEndToEnd, EveryEscapeIsRefusedBeforeItActs) {
  for (const Escape& escape : ESCAPES) {
    SCOPED_TRACE(escape.route);
    const fs::path marker = service_->app_dir() / "escaped";
    std::string body = escape.body;
    // Replaces each occurrence, 6 being the length of MARKER. The search starts again from the
    // beginning after a replacement, which ends because the inserted path does not contain that
    // word.
    for (auto at = body.find("MARKER"); at != std::string::npos; at = body.find("MARKER"))
      body.replace(at, 6, marker.string());
    const ordered_json answer = post("/v1/run", {{"code", "def run(app):\n" + body}}).json();
    EXPECT_EQ(answer["status"], "exec_error") << answer.dump();
    EXPECT_EQ(answer["exception_type"], "builtins.PermissionError");
    // A missing message becomes an empty string, so the checks below fail with a readable report
    // instead of an exception.
    const std::string message = answer.value("message", "");
    EXPECT_EQ(message.rfind("the runner sandbox refuses ", 0), 0u) << message;
    EXPECT_NE(message.find(escape.refused), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(GuardEndToEnd, SourceRefusalsNameTheLineAndColumn) {
  // The attribute is on the third line of the source. There, four spaces, "return " and "cast."
  // take up 16 characters, so `__globals__` begins at column 17, counted from 1.
  const ordered_json answer = post("/v1/run", {{"code", "def run(app):\n    x = 1\n    return cast.__globals__\n"}}).json();
  EXPECT_NE(answer.value("message", "").find("attribute '__globals__' at line 3, column 17"), std::string::npos)
      << answer.dump();
  // Refused before anything ran: no traceback line of the script.
  EXPECT_EQ(answer.value("traceback_tail", "").find("File \"<string>\""), std::string::npos);
}

TEST_F(GuardEndToEnd, OrdinaryScriptsAndTheGuardedBuiltinsStillWork) {
  // Uses the same builtins that the table above sees refused, in their permitted form: type with
  // one argument, and getattr and hasattr with public names. The 7 is getattr's default, returned
  // because the application has no member called Nope.
  const ordered_json plain = post("/v1/run", {{"code",
                                               "def run(app):\n"
                                               "    docs = getattr(app, 'Documents')\n"
                                               "    return [type(docs.Count) is int, hasattr(app, 'Visible'),\n"
                                               "            getattr(app, 'Nope', 7)]\n"},
                                              {"return_mode", "json_safe"}})
                                 .json();
  ASSERT_EQ(plain["status"], "pass") << plain.dump();
  EXPECT_EQ(plain["result_json"], ordered_json({true, true, 7}));
}

TEST_F(GuardEndToEnd, IntrospectionExpressionsAreGuardedToo) {
  // The last expression joins its pieces into `{0.__class__}`, so the name is not whole anywhere
  // in the source text. A check of the source alone would not find it; the refusal has to come
  // when format is called.
  for (const char* expression : {"cast.__globals__", "w.__builtins__", "getattr(app, '_oleobj_')",
                                 "type('X', (), {})", "'{0.__class__}'.format(app)", "type(type(app).mro()[0])",
                                 "('{0.' + '_' + '_class__}').format(app)"}) {
    SCOPED_TRACE(expression);
    const auto answer = post("/v1/introspect", {{"expression", expression}});
    EXPECT_EQ(answer.status, 422);
    const std::string message = answer.json()["error"]["message"];
    EXPECT_EQ(message.rfind("expression failed: PermissionError: ", 0), 0u) << message;
    EXPECT_NE(message.find("the runner sandbox refuses "), std::string::npos) << message;
  }
  // Counterparts that must be accepted: a public member, and a template also put together with +
  // whose field reads no attribute.
  EXPECT_EQ(post("/v1/introspect", {{"expression", "app.Documents"}}).json()["object_type"], "IDocuments");
  EXPECT_EQ(post("/v1/introspect", {{"expression", "('{}' + '').format(app.Documents)"}}).json()["object_type"], "str");
}

TEST_F(GuardEndToEnd, RunsNeedTheTokenTheRunnerPublished) {
  // 64 characters, all lowercase hexadecimal digits, which is the length of 32 bytes written in
  // hex.
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  const ordered_json ok = {{"code", "def run(app):\n    return 1\n"}};
  const auto missing = http.post_json(url_ + "/v1/run", ok);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.json()["error"]["message"], "invalid or missing X-Runner-Token");
  // The right token with one more character must be refused too, which a comparison of the leading
  // characters alone would let through.
  EXPECT_EQ(http.post_json(url_ + "/v1/run", ok, {{"X-Runner-Token", token_ + "0"}}).status, 401);
  // The token is needed even for a lookup by interface name, which carries no expression to run.
  EXPECT_EQ(http.post_json(url_ + "/v1/introspect", {{"interface", "IApplication"}}).status, 401);
  // The same body passes once the token is sent, so the 401 answers above are due to the token and
  // not to the script.
  EXPECT_EQ(post("/v1/run", ok).json()["status"], "pass");
  // Health is answered without a token, and it tells the caller that other requests need one.
  const ordered_json health = http.get(url_ + "/healthz").json();
  EXPECT_TRUE(health["auth_required"]);
}

}  // namespace
}  // namespace runner_service::testing
