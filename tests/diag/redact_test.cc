#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "norvale/nv_log.h"

namespace {

std::string redact(const char* text) {
  char* out = nv_log_redact(text);
  EXPECT_NE(out, nullptr);
  std::string result = out ? out : "";
  std::free(out);
  return result;
}

TEST(Redact, Cases) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"Server=h;Pwd=s3cr;et;Uid=bob", "Server=h;Pwd=[REDACTED];et;Uid=bob"},
      {"UID=a;PASSWORD=hunter2", "UID=a;PASSWORD=[REDACTED]"},
      {"token=abc;accesstoken=def;OAuthToken=ghi;client_secret=jkl",
       "token=[REDACTED];accesstoken=[REDACTED];OAuthToken=[REDACTED];client_secret=[REDACTED]"},
      {"Pwd=", "Pwd=[REDACTED]"},
      {R"({"user":"bob","PassWord" :  "p\"q\\" , "x":1})",
       R"({"user":"bob","PassWord" :  "[REDACTED]" , "x":1})"},
      {R"({"session_token":"tok","access_token": "at","secret":"s"})",
       R"({"session_token":"[REDACTED]","access_token": "[REDACTED]","secret":"[REDACTED]"})"},
      // Non-text values and values that never end are redacted too.
      {R"({"token": 42, "password": "unterminated)",
       R"({"token": [REDACTED], "password": "[REDACTED])"},
      {"Authorization: Bearer abc.def,rest", "Authorization: Bearer [REDACTED],rest"},
      {"Authorization: bearer abc\r\nHost: x", "Authorization: bearer [REDACTED]\r\nHost: x"},
      {"Bearer ", "Bearer "},
      {"Bearer  two", "Bearer  two"},
      {"nothing to hide here", "nothing to hide here"},
      // Keys in any case, brace-quoted values with ";" and "}}" inside.
      {"uid=a;pwd=x;PWD=y;PassWord=z;pWd={a;b}}c};Server=h",
       "uid=a;pwd=[REDACTED];PWD=[REDACTED];PassWord=[REDACTED];pWd=[REDACTED];Server=h"},
      {"Pwd={never closed;Server=h", "Pwd=[REDACTED]"},
      // JSON keys of OAuth-style bodies, in any case.
      {R"({"client_secret":"cs","refresh_token":"rt","ID_TOKEN":"it","api_key":"ak",)"
       R"("Access_Token":"at","grant_type":"password"})",
       R"({"client_secret":"[REDACTED]","refresh_token":"[REDACTED]","ID_TOKEN":"[REDACTED]",)"
       R"("api_key":"[REDACTED]","Access_Token":"[REDACTED]","grant_type":"password"})"},
      {R"({"reservationId":"r-1","nodeId":"n"})", R"({"reservationId":"[REDACTED]","nodeId":"n"})"},
      {"Authorization: Basic dXNlcjpwdw==", "Authorization: Basic [REDACTED]"},
      {"proxy http://pu:p%40ss@proxy:3128/x and https://user@h/",
       "proxy http://[REDACTED]@proxy:3128/x and https://[REDACTED]@h/"},
      {"see https://h:8443/path?user=u", "see https://h:8443/path?user=u"},
      {"?a=1&password=pw&b=2", "?a=1&password=[REDACTED]&b=2"},
      {"adbc.norvale.proxy_pass=pp;x=1", "adbc.norvale.proxy_pass=[REDACTED];x=1"},
      {"X-Api-Key: k123", "X-Api-Key: [REDACTED]"},
      {"Connection established (subject_id=s, reservation=res-9)",
       "Connection established (subject_id=s, reservation=[REDACTED]"},
      // SQL literals, with doubled quotes inside.
      {"ALTER USER bob WITH PASSWORD 'it''s;secret' VALID UNTIL 'x'",
       "ALTER USER bob WITH PASSWORD '[REDACTED]' VALID UNTIL 'x'"},
      {"CREATE SECRET s (TYPE s3, KEY_ID 'AK', SECRET 'sk/1', REGION 'eu')",
       "CREATE SECRET s (TYPE s3, KEY_ID 'AK', SECRET '[REDACTED]', REGION 'eu')"},
      {"create user u identified by 'pw'", "create user u identified by '[REDACTED]'"},
      {"SELECT password, bypass FROM t WHERE compass = 'n'",
       "SELECT password, bypass FROM t WHERE compass = 'n'"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.input;
  EXPECT_EQ(nv_log_redact(nullptr), nullptr);
}

}  // namespace
