/*
 * Checks the raw reader against the tree reader of value.h on the same texts. Both must give the
 * same verdicts, error texts and end offsets, the same compact text, and the same readings part by
 * part through ExpectSame. Further tests pin FindFold's choice among names, FindFoldEach's
 * agreement with it, DecodeName's bound, RawMessage's lifetime and equality, and StripSpace.
 */
#include "pkg/json/raw.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/json/value.h"

namespace opsagent::json {
namespace {

// Inputs of every kind: well-formed, cut short, malformed, and past the
// limits. The raw reader must judge each exactly as the tree reader does.
std::vector<std::string> Inputs() {
  // The last two inputs take both readers to their depth limit and their value-count limit.
  std::vector<std::string> in = {
      "",
      "  ",
      "null",
      " true ",
      "-0.5e+3",
      "01x",
      R"("a\"b\\\\" tail)",
      R"({"a":[1,{"b":"\\"},"\"]"],"c":{}} {"next":1})",
      R"([ 1 , [ ] , { } , "x" ])",
      "{\"k\":\"\xff\"}",
      R"({"a")",
      R"({"a":1,})",
      R"([1 2])",
      "\"a\nb\"",
      R"("\u12G4")",
      R"("\ud83d\u12")",
      R"("\q")",
      "}",
      "tru e",
      std::string(kMaxDepth + 1, '['),
  };
  std::string many = "[";
  for (size_t i = 0; i < kMaxValues; ++i) many += i ? ",0" : "0";
  in.push_back(many + "]");
  return in;
}

TEST(RawReaderTest, JudgesEveryInputAsTheTreeReaderDoes) {
  for (const std::string& text : Inputs()) {
    SCOPED_TRACE(text.substr(0, 60));
    size_t treeEnd = 0, rawEnd = 0;
    auto tree = Parse(text, &treeEnd);
    auto raw = ParseRaw(text, &rawEnd);
    EXPECT_EQ(raw.Err.Message(), tree.Err.Message());
    // Besides the text, both readers must agree on whether the error is ErrUnexpectedEnd.
    EXPECT_EQ(raw.Err.Is(ErrUnexpectedEnd()), tree.Err.Is(ErrUnexpectedEnd()));
    EXPECT_EQ(ParseRawAll(text).Err.Message(), ParseAll(text).Err.Message());
    // End offsets and compact texts are compared only for a value that was read, with Marshal of
    // the tree as the expected compact form.
    if (!tree.Err) {
      EXPECT_EQ(rawEnd, treeEnd);
      EXPECT_EQ(RawMessage(std::string(raw.Value.Text())).Compact(), Marshal(tree.Value).Value);
    }
  }
}

// Compares every part of a raw value with the tree built from the same text.
void ExpectSame(RawValue raw, const Value& tree) {
  // Kinds must match before any part is compared, since each accessor requires its kind.
  ASSERT_EQ(raw.GetKind(), tree.GetKind()) << raw.Text();
  switch (tree.GetKind()) {
    case Value::Kind::kNull:
      break;
    case Value::Kind::kBool:
      EXPECT_EQ(raw.BoolValue(), tree.BoolValue());
      break;
    case Value::Kind::kNumber:
      EXPECT_EQ(raw.NumberText(), tree.NumberText());
      break;
    case Value::Kind::kString:
      EXPECT_EQ(raw.StringValue(), tree.StringValue());
      break;
    case Value::Kind::kArray: {
      ASSERT_EQ(raw.size(), tree.AsArray().size());
      RawItems items(raw);
      RawValue e;
      for (const Value& want : tree.AsArray()) {
        ASSERT_TRUE(items.Next(e));
        ExpectSame(e, want);
      }
      EXPECT_FALSE(items.Next(e));
      break;
    }
    case Value::Kind::kObject:
      // Objects are compared through Find, one tree member at a time, so a repeated name must find
      // its last value.
      for (const auto& [name, want] : tree.AsObject()) {
        std::optional<RawValue> member = raw.Find(name);
        ASSERT_TRUE(member) << name;
        ExpectSame(*member, want);
      }
      EXPECT_FALSE(raw.Find("no such member"));
      break;
  }
}

TEST(RawValueTest, ReadsWhatTheTreeHolds) {
  // Covers escaped quotes, paired and lone surrogates, invalid and cut UTF-8 bytes, a repeated
  // name, a string holding brackets, and white space around tokens.
  const char* texts[] = {
      (R"({"s":"a\"b\\","t":"\\\\\"","e":"\u00e9\ud83d\ude00\ud83d\u0041\/\b\f\n\r\t",)"
       R"("n":[-0,1.50,1E+3,true,false,null],"o":{"x":{"y":[[],{}]}},"s":"last"})"),
      "[\"\xC0\xAF\", \"ok\xE2\x82\xAC\" , \"cut\xE2\x82\"]",
      R"(  "\"]}"  )",
      "[ ]",
      R"({ "a" : 1 , "a" : [ "x" ] })",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto raw = ParseRawAll(text);
    auto tree = ParseAll(text);
    ASSERT_FALSE(raw.Err) << raw.Err.Message();
    ASSERT_FALSE(tree.Err);
    ExpectSame(raw.Value, tree.Value);
  }
}

TEST(RawValueTest, FindFoldPrefersTheExactNameThenTheFirstFoldedNameInByteOrder) {
  // The second text has no exact method: METHOD sorts before Method and mEthod, so the result is
  // 2. In the third, the repeated METHOD keeps its later value, 4. The escaped name decodes to
  // Method, metho and methods differ in length, and an array has no members.
  struct Case {
    const char* Text;
    const char* Want;  // text of the member found, "" for none
  } cases[] = {
      {R"({"METHOD":1,"method":2,"Method":3})", "2"},
      {R"({"mEthod":1,"METHOD":2,"Method":3})", "2"},
      {R"({"Method":1,"METHOD":2,"METHOD":4})", "4"},
      {R"({"\u004dethod":1})", "1"},
      {R"({"metho":1,"methods":2})", ""},
      {"[1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto [v, err] = ParseRawAll(c.Text);
    ASSERT_FALSE(err);
    std::optional<RawValue> found = v.FindFold("method");
    EXPECT_EQ(found ? std::string(found->Text()) : "", c.Want);
  }
  // FindFold matches the Kelvin sign to k, where Find does not.
  auto [kelvin, err] = ParseRawAll("{\"\xE2\x84\xAA\":5,\"x\":6}");  // KELVIN SIGN
  ASSERT_FALSE(err);
  ASSERT_TRUE(kelvin.FindFold("k"));
  EXPECT_EQ(kelvin.FindFold("k")->Text(), "5");
  EXPECT_FALSE(kelvin.Find("k"));
}

TEST(RawValueTest, FindFoldEachFindsWhatEachFindFoldFinds) {
  // The texts mix exact and folded names, escapes, nesting, the Kelvin sign beside k and K, near
  // misses, and values that are not objects.
  const char* texts[] = {
      R"({"METHOD":1,"method":2,"Id":3,"ID":4,"result":{"id":5},"Result":6})",
      R"({"\u0049d":1,"iD":2,"RESULT":[{"method":3}],"mEthod":4,"METHOD":5})",
      "{\"\xE2\x84\xAA\":5,\"k\":6,\"K\":7}",  // KELVIN SIGN
      R"({"ids":1,"i":2,"resul":3,"methods":4})",
      R"({})",
      R"([{"id":1}])",
      R"("id")",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto [v, err] = ParseRawAll(text);
    ASSERT_FALSE(err);
    auto show = [](const std::optional<RawValue>& found) {
      return found ? std::string(found->Text()) : "(none)";
    };
    auto [method, id, result, k] = v.FindFoldEach({"method", "id", "result", "k"});
    EXPECT_EQ(show(method), show(v.FindFold("method")));
    EXPECT_EQ(show(id), show(v.FindFold("id")));
    EXPECT_EQ(show(result), show(v.FindFold("result")));
    EXPECT_EQ(show(k), show(v.FindFold("k")));
  }
}

TEST(RawValueTest, DecodeNameStopsAtItsBound) {
  std::string out = "kept";
  EXPECT_FALSE(DecodeName(R"(abcd\u00e9)", 5, out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(DecodeName(R"(abc\u00e9)", 5, out));
  EXPECT_EQ(out, "abc\xC3\xA9");
  EXPECT_EQ(DecodeString(R"(a\ud800b)"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(RawMessageTest, KeepsItsTextAndComparesByMeaning) {
  auto body = std::make_shared<const std::string>(R"({"params": { "b" : [1, 2.50], "a" : "<" }})");
  // Offset 11 is the inner brace after the params key, and the length drops that prefix and the
  // final closing brace.
  RawMessage params(body, 11, body->size() - 12);
  body.reset();  // the message alone keeps the text now
  EXPECT_EQ(params.Text(), R"({ "b" : [1, 2.50], "a" : "<" })");
  EXPECT_EQ(params.Compact(), R"({"a":"\u003c","b":[1,2.50]})");
  EXPECT_EQ(params, R"({"a":"\u003c","b":[1,2.50]})");
  EXPECT_EQ(params, RawMessage(std::string(R"({"b":[1,2.50],"a":"<","b":[1,2.50]})")));
  EXPECT_FALSE(params == R"({"a":"<","b":[1,2.5]})");
  // A text that does not read stands for itself.
  EXPECT_EQ(RawMessage("{").Compact(), "{");
}

TEST(StripSpaceTest, KeepsStrings) {
  struct Case {
    std::string_view In, Want;
  } cases[] = {
      {"{ \"a b\" :\n [ 1 ,\t\"\\\" x\" ] }", R"({"a b":[1,"\" x"]})"},
      {R"([ "a\\" , "b \\\" c" ])", R"(["a\\","b \\\" c"])"},
      {"\r\n 12 \t", "12"},
      {R"({"a":[1,2],"b":"  "})", R"({"a":[1,2],"b":"  "})"},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripSpace(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace opsagent::json
