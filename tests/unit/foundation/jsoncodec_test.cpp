/*
 * Checks the jsoncodec module. Parse accepts exactly one JSON value, followed by nothing but white
 * space. ObjectDecoder binds keys to typed fields, checks number ranges and matches keys
 * regardless of case. Json values are written by Indented and Compact with escaping and a fixed
 * layout. Small file helpers report failures as "verb path: reason" text. Most read tests go
 * through decode, which takes text straight to a Rec, so a parse error and a field mismatch both
 * show up as false.
 */
#include "backup/jobspec/jsoncodec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace jc = ferrow::backup::jsoncodec;

namespace {

// Rec has one field for each integer width, two names that differ only in case, plain and optional
// booleans, an optional list and a string table. The plain fields start at zero or empty so the
// tests can see whether a key changed them.
struct Rec {
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::string name;
  std::string Name;  // differs from "name" only in case
  bool flag = false;
  std::optional<bool> opt;
  std::optional<std::vector<int32_t>> list;
  std::map<std::string, std::string> table;
};

bool DecodeValue(const jc::Value& v, Rec& r) {
  return jc::ObjectDecoder()
      .Field("u64", r.u64)
      .Field("u32", r.u32)
      .Field("i32", r.i32)
      .Field("i64", r.i64)
      .Field("name", r.name)
      .Field("Name", r.Name)
      .Field("flag", r.flag)
      .Field("opt", r.opt)
      .Field("list", r.list)
      .Field("table", r.table)
      .Run(v);
}

// Returns false on a syntax error and also on any value that does not fit its field.
bool decode(const std::string& text, Rec& r) { return jc::DecodeDocument(text, r); }

TEST(JsonRead, DocumentMustBeOneValueFollowedOnlyByWhiteSpace) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The cases that contain a NUL use the string constructor that takes a length, since a plain
  // literal would end at the NUL. A NUL after the value is not white space. A NUL inside a string
  // is a raw control character. Both fail.
  const Case cases[] = {
      {"", false},
      {" \n\t ", false},
      {"{}", true},
      {"{} \r\n\t", true},
      {"null", true},
      {std::string("{}\0", 3), false},
      {std::string("{\"name\":\"a\0\"}", 13), false},
      {"{} {}", false},
      {"{}x", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"[1,2", false},
  };
  for (const auto& c : cases) {
    jc::Value v;
    // PrintToString makes the NULs and control bytes visible in the failure message.
    EXPECT_EQ(jc::Parse(c.text, v), c.ok) << testing::PrintToString(c.text);
  }
}

TEST(JsonRead, BytesThatAreNotUtf8ReadAsReplacementCharactersInStrings) {
  Rec r;
  // The lone \xE9 is not valid UTF-8, so it becomes U+FFFD. The valid two-byte sequence after it
  // is kept as it is.
  ASSERT_TRUE(decode("{\"name\":\"caf\xE9 \xC3\xA9\"}", r));
  EXPECT_EQ(r.name, "caf\xEF\xBF\xBD \xC3\xA9");
  // Outside a string, the same invalid byte is a syntax error rather than being replaced.
  EXPECT_FALSE(decode("{\"name\":\"a\"\xE9}", r));
  // Unpaired surrogate escapes read as U+FFFD too; a pair stays one character.
  ASSERT_TRUE(decode(R"({"name":"a\ud800b\udc00c\ud83d\ude00\\ud800\ud800\u0041"})", r));
  EXPECT_EQ(r.name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80\\ud800\xEF\xBF\xBD" "A");
  // A byte order mark is not part of JSON text.
  EXPECT_FALSE(decode("\xEF\xBB\xBF{}", r));
}

TEST(JsonRead, NestingIsLimitedWithoutCrashing) {
  jc::Value v;
  // Exactly kMaxDepth nested arrays are accepted. One more level is refused. The million-bracket
  // input must return false without exhausting the stack.
  std::string ok = std::string(jc::kMaxDepth, '[') + std::string(jc::kMaxDepth, ']');
  EXPECT_TRUE(jc::Parse(ok, v));
  std::string deep = std::string(jc::kMaxDepth + 1, '[') + std::string(jc::kMaxDepth + 1, ']');
  EXPECT_FALSE(jc::Parse(deep, v));
  EXPECT_FALSE(jc::Parse(std::string(1000000, '['), v));
}

TEST(JsonRead, IntegersMustBePlainAndFitTheirField) {
  struct Case {
    std::string field, number;
    bool ok;
  };
  // For each integer field, its limit is accepted and the limit plus one is refused. Fractions and
  // exponents are refused even when the value is whole ("1.0", "1e3"). So are strings and
  // booleans. "-0" fails for u64 but passes for i32. An unknown key skips its value, but the value
  // must still be valid JSON: "01e400" has a leading zero and "1e400x" has trailing junk, so both
  // fail.
  const Case cases[] = {
      {"u64", "18446744073709551615", true}, {"u64", "18446744073709551616", false},
      {"u64", "-1", false},                  {"u64", "-0", false},
      {"u64", "1.5", false},                 {"u64", "1e3", false},
      {"u64", "1.0", false},                 {"u64", "\"1\"", false},
      {"u32", "4294967295", true},           {"u32", "4294967296", false},
      {"i32", "2147483647", true},           {"i32", "2147483648", false},
      {"i32", "-2147483648", true},          {"i32", "-2147483649", false},
      {"i32", "-0", true},                   {"i64", "9223372036854775807", true},
      {"i64", "9223372036854775808", false}, {"i64", "-9223372036854775808", true},
      {"i64", "-9223372036854775809", false}, {"i64", "true", false},
      // Beyond a double's range: still JSON, so only the field refuses it.
      {"u64", "1e400", false},               {"unknown", "1e400", true},
      {"unknown", "-1.5E+400", true},        {"unknown", "[1" + std::string(400, '0') + "]", true},
      {"unknown", "01e400", false},          {"unknown", "1e400x", false},
  };
  for (const auto& c : cases) {
    Rec r;
    // Builds a document with one key, for example {"u64":-1}.
    EXPECT_EQ(decode("{\"" + c.field + "\":" + c.number + "}", r), c.ok) << c.field << "=" << c.number;
  }
  Rec r;
  ASSERT_TRUE(decode(R"({"u64":18446744073709551615,"i32":-2147483648,"i64":-5,"u32":7})", r));
  EXPECT_EQ(r.u64, 18446744073709551615ULL);
  // Written as -2147483647 - 1 because the literal 2147483648 does not fit in int before it is
  // negated.
  EXPECT_EQ(r.i32, -2147483647 - 1);
  EXPECT_EQ(r.i64, -5);
  EXPECT_EQ(r.u32, 7u);
}

TEST(JsonRead, WrongTypesMakeTheDocumentInvalid) {
  const char* cases[] = {
      R"({"name":1})",        R"({"flag":"true"})", R"({"flag":1})",    R"({"list":{}})",
      R"({"list":[1,"a"]})", R"({"table":[]})",    R"({"table":{"a":1}})", R"([])",
      R"("text")",           R"(5)",
  };
  // Each case is a type mismatch. A list with one wrong element fails the whole document. A
  // top-level array, string or number is refused where an object is expected.
  for (const char* text : cases) {
    Rec r;
    EXPECT_FALSE(decode(text, r)) << text;
  }
}

TEST(JsonRead, KeysMatchIgnoringCaseWithExactMatchPreferredAndLaterKeyWinning) {
  Rec r;
  // "U64" has no exact match, so it folds onto u64. The exact key "Name" fills only Name. The
  // unknown key's nested value is skipped.
  ASSERT_TRUE(decode(R"({"U64":1,"NAME":"first-fold","Name":"exact","unknown":[1,{"x":2}]})", r));
  EXPECT_EQ(r.u64, 1u);
  EXPECT_EQ(r.name, "first-fold");  // no exact field "NAME": the first field that folds
  EXPECT_EQ(r.Name, "exact");

  // The later of two keys naming one field wins, also when they differ in case
  // and an exact repeat stands between them.
  Rec d;
  // Keys are applied in document order, so the last of the three, 3, is kept.
  ASSERT_TRUE(decode(R"({"u64":1,"U64":2,"u64":3})", d));
  EXPECT_EQ(d.u64, 3u);
  // Here the folded key "U64" comes last, so its value, 2, wins.
  ASSERT_TRUE(decode(R"({"u64":3,"u64":1,"U64":2})", d));
  EXPECT_EQ(d.u64, 2u);

  // A value that does not fit fails the document even when a later key repeats it.
  Rec bad;
  // Each value is checked when it is read, so -1 fails the document even though a later key
  // replaces it.
  EXPECT_FALSE(decode(R"({"u64":-1,"u64":5})", bad));

  // The Kelvin sign folds onto "k" as it does in Unicode case folding.
  struct K {
    std::string kind;
  } k;
  jc::Value v;
  // Parses first, then runs a decoder with a single field directly on the parsed value.
  ASSERT_TRUE(jc::Parse("{\"\xE2\x84\xAAind\":\"x\"}", v));
  ASSERT_TRUE(jc::ObjectDecoder().Field("kind", k.kind).Run(v));
  EXPECT_EQ(k.kind, "x");
}

TEST(JsonRead, NullKeepsPlainFieldsAndMakesOptionalsAbsent) {
  Rec r;
  ASSERT_TRUE(decode(R"({"u64":5,"name":"a","flag":true,"opt":false,"list":[1],"table":{"k":"v"}})", r));
  // Null leaves plain fields as they were (u64 stays 5, name stays "a", flag stays true). It makes
  // optionals absent and leaves the table empty.
  ASSERT_TRUE(decode(R"({"u64":null,"name":null,"flag":null,"opt":null,"list":null,"table":null})", r));
  EXPECT_EQ(r.u64, 5u);
  EXPECT_EQ(r.name, "a");
  EXPECT_TRUE(r.flag);
  EXPECT_FALSE(r.opt.has_value());
  EXPECT_FALSE(r.list.has_value());
  EXPECT_TRUE(r.table.empty());

  Rec e;
  // An empty list is present but empty, which is distinct from an absent list.
  ASSERT_TRUE(decode(R"({"list":[],"opt":false})", e));
  ASSERT_TRUE(e.list.has_value());
  EXPECT_TRUE(e.list->empty());
  EXPECT_EQ(e.opt, std::optional<bool>(false));
}

TEST(JsonWrite, IndentedLayoutEscapesAndOrder) {
  // The object writes keys in the order they were inserted ("text" first, then "n", ...). Table
  // output from a std::map is in byte order, so "B" comes before "a" and "b".
  jc::Json j = jc::Json::object();
  j["text"] = "a<b>&c\"\\\n\r\t\x01\x1f/é\u2028";
  j["n"] = -3;
  j["u"] = 18446744073709551615ULL;
  j["f"] = 0.5;
  j["yes"] = true;
  j["none"] = nullptr;
  j["emptyList"] = jc::Json::array();
  j["emptyObj"] = jc::Json::object();
  std::map<std::string, int> m{{"b", 2}, {"B", 1}, {"a", 3}};
  j["table"] = jc::Table(m, [](int v) { return jc::Json(v); });
  // An empty map given to TableOrNull and an absent optional given to ListOrNull both write null.
  // A present vector writes an array.
  j["noTable"] = jc::TableOrNull(std::map<std::string, int>{}, [](int v) { return jc::Json(v); });
  std::optional<std::vector<int>> absent;
  j["absent"] = jc::ListOrNull(absent, [](int v) { return jc::Json(v); });
  j["list"] = jc::ListOrNull(std::optional<std::vector<int>>(std::vector<int>{1, 2}),
                             [](int v) { return jc::Json(v); });
  const std::string want =
      "{\n"
      "    \"text\": \"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\\r\\t\\u0001\\u001f/é\\u2028\",\n"
      "    \"n\": -3,\n"
      "    \"u\": 18446744073709551615,\n"
      "    \"f\": 0.5,\n"
      "    \"yes\": true,\n"
      "    \"none\": null,\n"
      "    \"emptyList\": [],\n"
      "    \"emptyObj\": {},\n"
      "    \"table\": {\n"
      "        \"B\": 1,\n"
      "        \"a\": 3,\n"
      "        \"b\": 2\n"
      "    },\n"
      "    \"noTable\": null,\n"
      "    \"absent\": null,\n"
      "    \"list\": [\n"
      "        1,\n"
      "        2\n"
      "    ]\n"
      "}";
  // Indented uses four spaces per level and ": " after keys. Empty containers stay on one line as
  // [] and {}.
  EXPECT_EQ(jc::Indented(j), want);
  EXPECT_EQ(jc::Compact(j),
            "{\"text\":\"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\\r\\t\\u0001\\u001f/é\\u2028\",\"n\":-3,"
            "\"u\":18446744073709551615,\"f\":0.5,\"yes\":true,\"none\":null,\"emptyList\":[],\"emptyObj\":{},"
            "\"table\":{\"B\":1,\"a\":3,\"b\":2},\"noTable\":null,\"absent\":null,\"list\":[1,2]}");
}

TEST(JsonWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // A lone continuation byte, a cut sequence, an over-long form and a surrogate.
  jc::Json j = std::string("a\x80" "b\xC3" "c\xC0\xAF" "d\xED\xA0\x80" "e");
  // Expected output: the lone continuation byte becomes one U+FFFD, the cut sequence one, the
  // over-long form two, and the encoded surrogate three.
  EXPECT_EQ(jc::Compact(j), "\"a\\ufffdb\\ufffdc\\ufffd\\ufffdd\\ufffd\\ufffd\\ufffde\"");
}

TEST(JsonWrite, NonFiniteNumbersHaveNoText) {
  bool ok = true;
  // Infinity has no JSON text, so the result is empty and ok is set false. A finite 1e-7 is
  // written in short exponent form and sets ok true.
  EXPECT_EQ(jc::Indented(jc::Json(std::numeric_limits<double>::infinity()), &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(jc::Compact(jc::Json(1e-7), &ok), "1e-7");
  EXPECT_TRUE(ok);
}

TEST(JsonFiles, ReadStopsAfterTheFirstNulAndFailsOnFolders) {
  testsupport::TempDir dir;
  // The file holds 8 bytes, with NULs at offsets 2 and 7.
  testsupport::WriteFile(dir.file("a"), std::string("{}\0rest\0", 8));
  std::string data;
  ASSERT_TRUE(jc::ReadFileUntilNul(dir.file("a"), data));
  // ReadFileUntilNul keeps the bytes up to and including the first NUL, which is 3 bytes.
  // ReadWholeFile returns all 8.
  EXPECT_EQ(data, std::string("{}\0", 3));
  ASSERT_TRUE(jc::ReadWholeFile(dir.file("a"), data));
  EXPECT_EQ(data.size(), 8u);
  std::string why;
  EXPECT_FALSE(jc::ReadFileUntilNul(dir.path(), data, &why));
  // Failure reasons take the form "verb path: reason", with the reason in lower case.
  EXPECT_EQ(why, "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(jc::ReadFileUntilNul(dir.file("missing"), data, &why));
  EXPECT_EQ(why, "open " + dir.file("missing") + ": no such file or directory");
}

TEST(JsonFiles, WriteCreatesWithUmaskAndEmptiesExistingFiles) {
  testsupport::TempDir dir;
  // With umask 027, the created file ends up 0640. The second write replaces the longer first text
  // completely, so nothing of "long old text" remains after "new".
  mode_t old = ::umask(027);
  EXPECT_EQ(jc::WriteTextFile(dir.file("f"), "long old text"), "");
  EXPECT_EQ(jc::WriteTextFile(dir.file("f"), "new"), "");
  ::umask(old);
  EXPECT_EQ(testsupport::ReadFile(dir.file("f")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  bool createErr = false;
  // createErr reports that opening or creating the file failed, here because the parent folder
  // does not exist.
  EXPECT_EQ(jc::WriteTextFile(dir.file("no/f"), "x", &createErr), "open " + dir.file("no/f") + ": no such file or directory");
  EXPECT_TRUE(createErr);
}

}  // namespace
