#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "json/decode.h"
#include "log/console.h"
#include "log/mask.h"
#include "nethttp/request.h"
#include "types/types.h"
#include "utils/testing/on_stack.h"
#include "utils/time/clock.h"

namespace tarqo::log {
namespace {

class Capture final : public Writer {
 public:
  ::tarqo::Error Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return lines.empty() ? "" : lines.back();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A clock that starts at 2024-05-06T07:08:09.5Z and steps 1.9 ms per reading.
int64_t gTick = 0;
::tarqo::Time SteppingNow() {
  return ::tarqo::Time::DateUTC(2024, 5, 6, 7, 8, 9, 500000000).Add(Microsecond * 1900 * gTick++);
}

// This file as the compiler names it: "src/log/log_test.cpp", or a path
// relative to the build folder when a compiler cache rewrites it.
constexpr std::string_view kThisFile = __FILE__;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<Capture>();
    SetWriter(capture);
    SetLevel(kInfo);
    gTick = 0;
    ::tarqo::time::SetNow(SteppingNow);
  }
  void TearDown() override {
    ::tarqo::time::SetNow({});
    SetWriter(StderrWriter());
    SetLevel(kInfo);
  }
  std::shared_ptr<Capture> capture;
};

TEST_F(LogTest, MembersStandInTheLineOrder) {
  Context ctx = types::WithTenant(types::WithRequestId(Background(), "r1"), "t1");
  ctx = WithLogAspect(ctx, "instrument");
  ctx = WithLogInfo(ctx, log::Fields{{"b", json::Float(2)}, {"a", json::String("x")}});
  Info(ctx).Event("sync", "run").Timed().Str("k", "v").Int("n", 7).Msg("done");
  EXPECT_EQ(capture->Last(),
            "{\"level\":\"info\",\"requestId\":\"r1\",\"tenantId\":\"t1\",\"aspect\":\"instrument\",\"a\":\"x\","
            "\"b\":2,\"event\":\"sync.run\",\"k\":\"v\",\"n\":7,\"timed\":{\"start\":\"2024-05-06T07:08:09.5Z\","
            "\"end\":\"2024-05-06T07:08:09.5019Z\",\"duration_ms\":1},\"time\":\"2024-05-06T07:08:09.5038Z\","
            "\"caller\":\"" + std::string(kThisFile) + "\",\"message\":\"done\"}\n");
}

TEST_F(LogTest, FacadeMessagesAndSend) {
  Context ctx = Background();
  Info(ctx, "a", 1);
  EXPECT_NE(capture->Last().find("\"message\":\"a1\""), std::string::npos);
  Info(ctx, 1, 2);
  EXPECT_NE(capture->Last().find("\"message\":\"1 2\""), std::string::npos);
  Warningf(ctx, "%d files, %q", 3, "x");
  EXPECT_NE(capture->Last().find("{\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(capture->Last().find("\"message\":\"3 files, \\\"x\\\"\""), std::string::npos);
  Error(ctx).Str("only", "this").Send();
  EXPECT_EQ(capture->Last().find("\"message\""), std::string::npos);
  // A text is written as it is, without escapes for HTML; broken UTF-8 becomes U+FFFD.
  Info(ctx).Str("t", "<a&b>\n\t\x01\xff").Msg("");
  EXPECT_NE(capture->Last().find("\"t\":\"<a&b>\\n\\t\\u0001\\ufffd\""), std::string::npos) << capture->Last();
}

TEST_F(LogTest, LevelsOfTheProcessAndOfTheContext) {
  Context ctx = Background();
  Debug(ctx, "hidden");
  EXPECT_TRUE(capture->lines.empty());
  EXPECT_FALSE(Debug(ctx).Enabled());
  Trace(WithLogLevel(ctx, kTrace), "shown");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->Last().find("\"level\":\"trace\""), std::string::npos);
  Info(WithLogLevel(ctx, kError), "dropped");
  EXPECT_EQ(capture->lines.size(), 1u);
  EXPECT_TRUE(V(WithLogLevel(ctx, kTrace), kTrace));
  EXPECT_FALSE(V(ctx, kDebug));
  SetLevel(kDebug);
  EXPECT_EQ(GetLevel(), kDebug);
  Debug(ctx, "now");
  EXPECT_EQ(capture->lines.size(), 2u);
}

TEST(Level, Parse) {
  const std::pair<std::string, Level> cases[] = {
      {"7", 4}, {"-5", -1}, {"", 2}, {"debug", 3}, {"DEBUG", 3}, {"warn", 1}, {"panic", -2},
      {"disabled", -4}, {"+3", 3}, {"0", 0}, {"-9223372036854775808", -1}, {"9223372036854775807", 4},
  };
  for (const auto& [in, want] : cases) {
    auto p = ParseLogLevel(in);
    EXPECT_EQ(p.level, want) << in;
    EXPECT_FALSE(p.err) << in;
  }
  for (const char* notNumber : {"+-1", "++1", "99999999999999999999", "1.0"}) {
    EXPECT_TRUE(ParseLogLevel(notNumber).err) << notNumber;
  }
  auto bad = ParseLogLevel("loud");
  EXPECT_EQ(bad.level, 2);
  EXPECT_EQ(bad.err.Message(), "unknown log level \"loud\", defaulting to \"info\"");
  EXPECT_EQ(LevelToStr(2), "info");
  EXPECT_EQ(LevelToStr(-1), "fatal");
  EXPECT_EQ(LevelHelp(), "log level, one of: fatal (-1), error (0), warn (1), info (2), debug (3), trace (4)");
}

TEST_F(LogTest, WithLogInfoKeepsEarlierFields) {
  Context ctx = WithLogInfo(Background(), log::Fields{{"a", json::Float(0)}, {"b", json::Float(2)}});
  ctx = WithLogInfo(ctx, log::Fields{{"a", json::Float(1)}});
  const log::Fields* f = GetLogFields(ctx);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->at("a").Text(), "1");
  EXPECT_EQ(f->at("b").Text(), "2");
  EXPECT_EQ(WithLogInfo(ctx, std::nullopt).Value(ContextKey("x")), nullptr);
}

TEST_F(LogTest, InterfaceMasksPathsAndCredentials) {
  json::Object headers = json::NewObject({
      {"Authorization", json::NewArraySlice({json::String("Bearer abc")})},
      {"Accept", json::NewArraySlice({json::String("<json>")})},
  });
  Context ctx = Background();
  Info(ctx).Interface("h", headers, {"Authorization", "Authorization", "Missing.Path"}).Send();
  EXPECT_NE(capture->Last().find("\"h\":{\"Accept\":[\"\\u003cjson\\u003e\"],\"Authorization\":\"*****\"}"),
            std::string::npos)
      << capture->Last();

  json::Object agent = json::NewObject({
      {"credentials", json::NewObject({{"bearer", json::NewObject({{"token", json::String("t0k")}})}})},
      {"oauth2", json::NewObject({{"client_secret", json::String("s3")}, {"client_id", json::String("id")}})},
      {"token", json::String("not a bearer token")},
  });
  Info(ctx).Interface("config", agent).Send();
  std::string line = capture->Last();
  EXPECT_EQ(line.find("t0k"), std::string::npos);
  EXPECT_EQ(line.find("s3"), std::string::npos);
  EXPECT_NE(line.find("\"client_id\":\"id\""), std::string::npos);
  EXPECT_NE(line.find("\"token\":\"not a bearer token\""), std::string::npos);

  // Every spelling and nesting that a configuration reader takes as a bearer
  // token or a secret is masked.
  for (const char* form : {
           R"({"bearer":[{"token":"S3CR3T"}]})",
           R"({"Bearer":{"token":"S3CR3T"}})",
           R"({"bearer":{"x":{"token":"S3CR3T"}}})",
           R"({"bearer":{"Token":"S3CR3T"}})",
           R"({"oauth2":{"Client_Secret":"S3CR3T"}})",
           R"([{"PRIVATE_KEY":"S3CR3T","private_key_Passphrase":"S3CR3T"}])",
       }) {
    Info(ctx).InterfaceJSON("config", std::string(form)).Send();
    EXPECT_EQ(capture->Last().find("S3CR3T"), std::string::npos) << form << ": " << capture->Last();
    EXPECT_NE(capture->Last().find("\"*****\""), std::string::npos) << form;
  }

  Info(ctx).InterfaceJSON("bad", ::tarqo::Error::New("cannot encode")).Send();
  EXPECT_NE(capture->Last().find("\"bad\":\"marshaling error: cannot encode\""), std::string::npos);

  // A text too deeply nested to walk is refused, never written unmasked.
  std::string deep = std::string(20000, '[') + "{\"client_secret\":\"s3\"}" + std::string(20000, ']');
  Info(ctx).InterfaceJSON("deep", deep).Send();
  EXPECT_EQ(capture->Last().find("s3"), std::string::npos);
  EXPECT_NE(capture->Last().find("\"deep\":\"sanitizing error: invalid json\""), std::string::npos);
}

TEST(Mask, DeepestDocumentFitsASmallStack) {
  // Objects and lists nested as deep as the JSON reader takes, a secret at the bottom.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth - 1; i++) s += i % 2 ? "[" : "{\"bearer\":";
    s += "{\"token\":\"S3CR3T\"}";
    for (int i = depth - 2; i >= 0; i--) s += i % 2 ? "]" : "}";
    return s;
  };
  std::string deepest = nested(json::kMaxDepth), deeper = nested(json::kMaxDepth + 1);
  ::tarqo::testing::OnStack(::tarqo::testing::kSmallStack, [&] {
    auto masked = mask::MaskCredentials(deepest);
    ASSERT_TRUE(masked.ok()) << masked.error().Message();
    EXPECT_EQ(*masked, deepest.substr(0, deepest.find("\"S3CR3T\"")) + std::string(mask::kMasked) +
                           deepest.substr(deepest.find("\"S3CR3T\"") + 8));
    auto path = mask::MaskPath(deepest, "bearer");
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, "{\"bearer\":" + std::string(mask::kMasked) + "}");
    for (const auto& r : {mask::MaskCredentials(deeper), mask::MaskPath(deeper, "bearer")}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "invalid json");
    }
  });
}

TEST_F(LogTest, DictArrayAndErrors) {
  Info(Background())
      .Dict("d", std::move(Dict().Str("x", "1").Bool("y", true)))
      .Array("a", Arr().Str("s").Int(2))
      .AnErr("none", {})
      .Err(::tarqo::Error::New("boom"))
      .Send();
  EXPECT_NE(capture->Last().find("\"d\":{\"x\":\"1\",\"y\":true},\"a\":[\"s\",2],\"error\":\"boom\""),
            std::string::npos)
      << capture->Last();
  Log l = Info(Background());
  l.Stack();
  l.Err(::tarqo::Error::New("deep")).Send();
  EXPECT_NE(capture->Last().find("\"stack\":"), std::string::npos);
}

TEST_F(LogTest, LinesShowNoPasswordsOrInvisibleControls) {
  // Whichever field holds it: a message, an error, a value of a request.
  Info(Background())
      .Str("server", "http://kuser:KPASSW0RD@127.0.0.1:6443")
      .Err(::tarqo::Error::New("Get \"https://kuser:KPASSW0RD@k8s.example/api\": refused"))
      .Msg("pod x\xc2\x9b" "31m \xe2\x80\xaetxt.exe\x1b[2J");
  const std::string line = capture->Last();
  EXPECT_EQ(line.find("KPASSW0RD"), std::string::npos) << line;
  EXPECT_NE(line.find("\"server\":\"http://kuser:xxxxx@127.0.0.1:6443\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"error\":\"Get \\\"https://kuser:xxxxx@k8s.example/api\\\": refused\""), std::string::npos)
      << line;
  EXPECT_NE(line.find("\"message\":\"pod x\\u009b31m \\u202etxt.exe\\u001b[2J\""), std::string::npos) << line;
}

TEST_F(LogTest, InstrumentKeepsOnlyInstrumentedRequests) {
  Info(Background()).Instrument(Background()).Msg("x");
  EXPECT_TRUE(capture->lines.empty());
  Context ctx = WithLogAspect(Background(), "instrument");
  Info(ctx).Instrument(ctx).Msg("x");
  EXPECT_EQ(capture->lines.size(), 1u);
}

TEST_F(LogTest, RequestAndResponseMembers) {
  auto req = nethttp::MakeRequest(Background(), "POST", "https://h/v1/systems?x=1", std::string("{\"a\":1}"));
  ASSERT_TRUE(req.ok());
  req->header.Set("Authorization", "Bearer secret");
  req->header.Set("Cookie", "gosessid=s");
  req->header.Set("X-Other", "seen");
  req->header.Set("Link", "<https://h/next>");
  Info(Background()).Request(*req, true).Send();
  std::string line = capture->Last();
  EXPECT_NE(line.find("\"request\":{\"Content-Length\":7,\"Headers\":{\"Authorization\":\"*****\",\"Cookie\":\"*****\","
                      "\"Link\":[\"\\u003chttps://h/next\\u003e\"],\"X-Other\":[\"seen\"]},\"Body\":\"{\\\"a\\\":1}\",\"Method\":\"POST\","
                      "\"Url\":\"https://h/v1/systems?x=1\"}"),
            std::string::npos)
      << line;
  // The caller still reads the whole body.
  EXPECT_EQ(nethttp::ReadAll(*req->body).data, "{\"a\":1}");

  // Bodies of credential routes are never logged.
  auto login = nethttp::MakeRequest(Background(), "POST", "https://h/v1/session", std::string("{\"password\":\"p\"}"));
  ASSERT_TRUE(login.ok());
  Info(Background()).Request(*login, true).Send();
  EXPECT_EQ(capture->Last().find("password"), std::string::npos);

  // Proxy credentials and session headers are masked too.
  auto proxied = nethttp::MakeRequest(Background(), "GET", "https://h/v1/x", std::string());
  ASSERT_TRUE(proxied.ok());
  proxied->header.Set("Proxy-Authorization", "Basic cHJveHk6cHc=");
  proxied->header.Set("Tarqo-Session", "sess1");
  Info(Background()).Request(*proxied, false).Send();
  EXPECT_NE(capture->Last().find("\"Proxy-Authorization\":\"*****\""), std::string::npos) << capture->Last();
  EXPECT_EQ(capture->Last().find("cHJveHk6cHc="), std::string::npos);
  EXPECT_EQ(capture->Last().find("sess1"), std::string::npos);

  // A password in the address is never logged.
  auto withUser = nethttp::MakeRequest(Background(), "GET", "https://u:s3cret@h/v1/x", std::string());
  ASSERT_TRUE(withUser.ok());
  Info(Background()).Request(*withUser, false).Send();
  EXPECT_NE(capture->Last().find("\"Url\":\"https://u:xxxxx@h/v1/x\""), std::string::npos) << capture->Last();
  EXPECT_EQ(capture->Last().find("s3cret"), std::string::npos);

  nethttp::Response resp;
  resp.statusCode = 404;
  resp.status = "404 Not Found";
  resp.header.Set("Content-Type", "application/json");
  resp.header.Set("Set-Cookie", "gosessid=new");
  resp.body = nethttp::NewBytesReader("{}");
  resp.contentLength = 2;
  resp.requestURL = *nethttp::ParseURL("https://h/v1/x");
  Info(Background()).Response(resp, true).Send();
  line = capture->Last();
  EXPECT_NE(line.find("\"response\":{\"Content-Length\":2,\"Code\":404,\"Status\":\"Not Found\",\"Headers\":{"
                      "\"Content-Type\":[\"application/json\"],\"Set-Cookie\":\"*****\"},\"Body\":\"{}\"}"),
            std::string::npos)
      << line;
}

TEST_F(LogTest, AddHeaderPassesTheLevelOn) {
  nethttp::Header h;
  AddHeader(Background(), h);
  EXPECT_FALSE(h.Has("Tarqo-Log-Level"));
  AddHeader(WithLogLevel(Background(), kTrace), h);
  EXPECT_EQ(h.Get("Tarqo-Log-Level"), "trace");
  AddHeader(WithLogLevel(Background(), kError), h);
  EXPECT_EQ(h.Get("Tarqo-Log-Level"), "trace");
  nethttp::Header empty;
  empty.Set("Tarqo-Log-Level", "");
  SetLevel(kDebug);
  AddHeader(Background(), empty);
  EXPECT_EQ(empty.Get("Tarqo-Log-Level"), "debug");
}

// Console form.

std::string Render(const std::string& line, std::vector<ConsoleOption> opts = {}) {
  auto out = std::make_shared<Capture>();
  opts.insert(opts.begin(), {Output(out), TimeFormat(""), ExcludeFields({}), Grep("")});
  opts.push_back(NoColor(true));
  auto w = NewConsoleWriter(std::move(opts));
  EXPECT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Write(line));
  return out->Last();
}

TEST(Console, Columns) {
  unsetenv("LOG_EXCLUDE_FIELDS");
  unsetenv("LOG_GREP");
  setenv("LOG_TIME_FORMAT", "2006", 1);
  std::string line =
      "{\"level\":\"WARN\",\"requestId\":\"r\",\"tenantId\":\"t\",\"b\":2,\"a\":\"x\",\"event\":\"e\","
      "\"timed\":{\"duration_ms\":61000},\"time\":\"2024-05-06T07:08:09Z\",\"caller\":\"src/x.cpp\","
      "\"message\":\"m\",\"error\":\"boom\"}\n";
  EXPECT_EQ(Render(line), "2024 WRN m error:boom event:e a:x b:2 tmd:1m1s req:r tnt:t < src/x.cpp\n");
  // A time text with a fraction reads as well.
  EXPECT_EQ(Render("{\"level\":\"info\",\"time\":\"2024-05-06T07:08:09.123456789+02:00\"}"), "2024 INF\n");
  unsetenv("LOG_TIME_FORMAT");
  setenv("LOG_EXCLUDE_FIELDS", "time, caller", 1);
  EXPECT_EQ(Render(line), " WRN m error:boom event:e a:x b:2 tmd:1m1s req:r tnt:t\n");
  EXPECT_EQ(Render("{\"level\":\"info\",\"time\":1,\"caller\":\"c\",\"message\":\"hi\"}"), " INF hi\n");
  setenv("LOG_EXCLUDE_FIELDS", "fields,time", 1);
  EXPECT_EQ(Render("{\"level\":\"xy\",\"timed\":{\"duration_ms\":0},\"k\":1}"), " XY tmd:0s\n");
  unsetenv("LOG_EXCLUDE_FIELDS");
  EXPECT_EQ(Render("  not json  \n"), "not json\n");
  EXPECT_EQ(Render("{\"time\":\"x\",\"level\":\"info\",\"caller\":\"a/vostrin/pkg/f.go:3\"}"), "x INF < pkg/f.go:3\n");
}

TEST(Console, UnusualValues) {
  unsetenv("LOG_EXCLUDE_FIELDS");
  unsetenv("LOG_GREP");
  unsetenv("LOG_TIME_FORMAT");
  const std::pair<std::string, std::string> cases[] = {
      // A null level is no level; a time beyond 64 bits is shown as it came.
      {"{\"level\":null,\"time\":9999999999999999999}", "9999999999999999999 ???\n"},
      // Three characters, not three bytes.
      {"{\"level\":\"\u65e5\u672c\u8a9e\u3067\u3059\",\"time\":\"t\"}", "t \u65e5\u672c\u8a9e\n"},
      {"{\"level\":true,\"time\":\"t\",\"timed\":{\"duration_ms\":1.5}}", "t TRU tmd:{\"duration_ms\":1.5}\n"},
      {"{\"level\":\"info\",\"time\":\"t\",\"timed\":{\"duration_ms\":-1500}}", "t INF tmd:-1.5s\n"},
      // Texts from outside drawn escaped: names, values, an unknown level, a time, a line that is no JSON.
      {"{\"level\":\"\\u001b[\",\"time\":\"\\u001b]0\",\"message\":\"a\\u001b[2J\\r\",\"k\\u0007\":\"\\u202e\"}",
       "\\x1b]0 \\x1b[ a\\x1b[2J\\r k\\x07:\\u202e\n"},
      {"not json \x1b[2J", "not json \\x1b[2J\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Render(in), want) << in;
}

TEST(Console, Colours) {
  unsetenv("LOG_EXCLUDE_FIELDS");
  unsetenv("LOG_GREP");
  auto out = std::make_shared<Capture>();
  auto w = NewConsoleWriter({Output(out), ExcludeFields({"time"})});
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("{\"level\":\"warn\",\"error\":\"e\",\"x\":true,\"caller\":\"c\"}"));
  EXPECT_EQ(out->Last(),
            " \x1b[1m\x1b[33mWRN\x1b[0m\x1b[0m \x1b[31merror\x1b[0m:\x1b[31me\x1b[0m \x1b[36mx\x1b[0m:true "
            "\x1b[90m\x1b[36m<\x1b[0m\x1b[0m c\n");
  ASSERT_FALSE((*w)->Write("{\"message\":\"no level\",\"stack\":\"s\"}"));
  EXPECT_EQ(out->Last(), " \x1b[1m???\x1b[0m no level\n s\n");
}

TEST(Console, GrepSeesTheRawLine) {
  unsetenv("LOG_EXCLUDE_FIELDS");
  setenv("LOG_GREP", "tenantId", 1);
  EXPECT_EQ(Render("{\"level\":\"info\",\"message\":\"other\"}"), "");
  EXPECT_NE(Render("{\"level\":\"info\",\"tenantId\":\"t\"}"), "");
  unsetenv("LOG_GREP");
  EXPECT_EQ(RegexpError("(").Message(), "error parsing regexp: missing closing ): `(`");
}

TEST(StartUp, UnusableSettingsStopTheStart) {
  unsetenv("LOG_LEVEL");
  EXPECT_EXIT(
      {
        setenv("LOG_FORMAT", "text", 1);
        Init();
      },
      ::testing::ExitedWithCode(2), "Invalid LOG_FORMAT value. Must be \"json\" or \"console\"");
  EXPECT_EXIT(
      {
        setenv("LOG_FORMAT", " json", 1);
        Init();
      },
      ::testing::ExitedWithCode(2), "Invalid LOG_FORMAT");
  EXPECT_EXIT(
      {
        setenv("LOG_FORMAT", "Console", 1);
        setenv("LOG_GREP", "(", 1);
        Init();
      },
      ::testing::ExitedWithCode(2), "error parsing regexp");
  EXPECT_EXIT(
      {
        setenv("LOG_FORMAT", "JSON", 1);
        setenv("LOG_LEVEL", "panic", 1);
        Init();
        Fatal(Background(), "never written");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        setenv("LOG_FORMAT", "", 1);
        unsetenv("LOG_LEVEL");
        Init();
        Fatal(Background(), "last words");
      },
      ::testing::ExitedWithCode(1), "last words");
}

}  // namespace
}  // namespace tarqo::log
