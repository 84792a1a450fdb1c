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
    EXPECT_EQ(raw.err.Message(), tree.err.Message());
    EXPECT_EQ(raw.err.Is(ErrUnexpectedEnd()), tree.err.Is(ErrUnexpectedEnd()));
    EXPECT_EQ(ParseRawAll(text).err.Message(), ParseAll(text).err.Message());
    if (!tree.err) {
      EXPECT_EQ(rawEnd, treeEnd);
      EXPECT_EQ(RawMessage(std::string(raw.value.Text())).Compact(), Marshal(tree.value).value);
    }
  }
}

// Compares every part of a raw value with the tree built from the same text.
void ExpectSame(RawValue raw, const Value& tree) {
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
    ASSERT_FALSE(raw.err) << raw.err.Message();
    ASSERT_FALSE(tree.err);
    ExpectSame(raw.value, tree.value);
  }
}

TEST(RawValueTest, FindFoldPrefersTheExactNameThenTheFirstFoldedNameInByteOrder) {
  struct Case {
    const char* text;
    const char* want;  // text of the member found, "" for none
  } cases[] = {
      {R"({"METHOD":1,"method":2,"Method":3})", "2"},
      {R"({"mEthod":1,"METHOD":2,"Method":3})", "2"},
      {R"({"Method":1,"METHOD":2,"METHOD":4})", "4"},
      {R"({"\u004dethod":1})", "1"},
      {R"({"metho":1,"methods":2})", ""},
      {"[1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = ParseRawAll(c.text);
    ASSERT_FALSE(err);
    std::optional<RawValue> found = v.FindFold("method");
    EXPECT_EQ(found ? std::string(found->Text()) : "", c.want);
  }
  auto [kelvin, err] = ParseRawAll("{\"\xE2\x84\xAA\":5,\"x\":6}");  // KELVIN SIGN
  ASSERT_FALSE(err);
  ASSERT_TRUE(kelvin.FindFold("k"));
  EXPECT_EQ(kelvin.FindFold("k")->Text(), "5");
  EXPECT_FALSE(kelvin.Find("k"));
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
  EXPECT_EQ(StripSpace("{ \"a b\" :\n [ 1 ,\t\"\\\" x\" ] }"), R"({"a b":[1,"\" x"]})");
}

}  // namespace
}  // namespace opsagent::json
