/*
 * Turns JSON text into a Value tree, writes a tree back out, and converts number text to 64-bit
 * integers. Build runs syntax::Read with a TreeBuilder, which is told about scalars, keys, and
 * container opens and closes in text order. Parse and ParseAll differ only in whether bytes after
 * the value are checked. Value's destructor moves nested containers onto a work list, so a tree is
 * freed without recursion. Encode walks the tree recursively into a Writer.
 */
#include <charconv>
#include <limits>

#include "pkg/json/raw.h"
#include "pkg/json/syntax.h"
#include "pkg/json/value.h"

namespace opsagent::json {

// Scalars return at once. Each child taken from `pending` first moves its own nested containers
// onto the list, so by the time it is destroyed it holds only scalars. For [[[1]]], the outer
// array gives up [[1]], that gives up [1], and [1] is freed holding only 1.
Value::~Value() {
  if (GetKind() != Kind::kArray && GetKind() != Kind::kObject) return;
  std::vector<Value> pending;
  takeChildren(pending);
  while (!pending.empty()) {
    Value child = std::move(pending.back());
    pending.pop_back();
    child.takeChildren(pending);
  }
}

// Scalar children stay and go with clear(), which also drops the moved-from shells of the nested
// ones.
void Value::takeChildren(std::vector<Value>& pending) {
  auto nested = [](const Value& item) {
    return item.GetKind() == Kind::kArray || item.GetKind() == Kind::kObject;
  };
  if (auto* a = std::get_if<Array>(&v)) {
    for (Value& e : *a) {
      if (nested(e)) pending.push_back(std::move(e));
    }
    a->clear();
  } else if (auto* o = std::get_if<Object>(&v)) {
    for (auto& [name, e] : *o) {
      if (nested(e)) pending.push_back(std::move(e));
    }
    o->clear();
  }
}

// Object uses std::less<>, so the string_view is compared without building a std::string.
const Value* Value::Find(std::string_view name) const {
  const Object* o = std::get_if<Object>(&v);
  if (o == nullptr) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// Numbers go through Raw with their received text, so 1.50 stays 1.50. Members come out in the
// map's byte order. Recursion depth equals nesting depth, which parsing caps at kMaxDepth.
void Encode(Writer& w, const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.BoolValue());
      break;
    case Value::Kind::kNumber:
      w.Raw(v.NumberText());
      break;
    case Value::Kind::kString:
      w.String(v.StringValue());
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.AsArray()) Encode(w, e);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [name, e] : v.AsObject()) {
        w.Key(name);
        Encode(w, e);
      }
      w.EndObject();
      break;
  }
}

const Error& ErrUnexpectedEnd() {
  // The Error is allocated once and never freed, so the reference stays valid even during static
  // destruction.
  static const Error& err = *new Error(Error::New("unexpected end of JSON input"));
  return err;
}

namespace {

// Builds the tree as the reader finds its parts. Containers under
// construction live on an explicit stack, so nesting depth costs heap, not
// call stack.
class TreeBuilder final : public syntax::Builder {
 public:
  // The reader passes only complete scalars, so the first byte decides the kind. A string keeps
  // its quotes, which substr strips before decoding. Anything not starting with a quote, t, f or n
  // is a number, kept as text.
  void Scalar(std::string_view text) override {
    switch (text[0]) {
      case '"':
        v = Value::MakeString(DecodeString(text.substr(1, text.size() - 2)));
        break;
      case 't':
        v = Value::MakeBool(true);
        break;
      case 'f':
        v = Value::MakeBool(false);
        break;
      case 'n':
        v = Value();
        break;
      default:
        v = Value::MakeNumber(std::string(text));
    }
  }
  // An empty container gets Open then Close, with no Add.
  void Open(bool object) override { stack.push_back(Frame{object, {}, {}, {}}); }
  void Key(std::string_view text) override { stack.back().Key = DecodeString(text); }
  // insert_or_assign lets a repeated name keep its last value, so {"x":1,"x":3} holds x=3.
  void Add() override {
    Frame& top = stack.back();
    if (top.Object) {
      top.Members.insert_or_assign(std::move(top.Key), std::move(v));
    } else {
      top.Elements.push_back(std::move(v));
    }
  }
  // The finished container becomes the last value, to be added to the frame below by Add or
  // returned by Take.
  void Close() override {
    Frame& top = stack.back();
    v = top.Object ? Value::MakeObject(std::move(top.Members))
                   : Value::MakeArray(std::move(top.Elements));
    stack.pop_back();
  }

  Value Take() { return std::move(v); }

 private:
  struct Frame {
    bool Object;
    Value::Array Elements;
    Value::Object Members;
    std::string Key;  // name of the member whose value is being read
  };

  std::vector<Frame> stack;
  Value v;  // the value completed last
};

}  // namespace

namespace {

// On failure a null Value is returned and `consumed` is left untouched. `begin` is not passed on.
Result<Value> Build(std::string_view text, bool whole, size_t* consumed) {
  TreeBuilder tree;
  size_t begin = 0, end = 0;
  if (Error err = syntax::Read(text, whole, &tree, &begin, &end)) return {Value(), err};
  if (consumed != nullptr) *consumed = end;
  return {tree.Take(), Error()};
}

}  // namespace

Result<Value> Parse(std::string_view text, size_t* consumed) {
  return Build(text, false, consumed);
}

Result<Value> ParseAll(std::string_view text) { return Build(text, true, nullptr); }

namespace {

template <typename T>
Result<T> NumberTo(std::string_view text, const char* type) {
  // A fraction or exponent rejects even an integral value, so 1.0 and 1e3 fail.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    return {0, Error::New("json: number " + std::string(text) + " is not an integer")};
  }
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow sets result_out_of_range, and the pointer check rejects text from_chars only partly
  // used.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return {0, Error::New("json: number " + std::string(text) + " is out of range for " + type)};
  }
  return {v, Error()};
}

}  // namespace

Result<int64_t> NumberToInt64(std::string_view text) { return NumberTo<int64_t>(text, "int64"); }

Result<uint64_t> NumberToUint64(std::string_view text) {
  // from_chars for unsigned types rejects a minus sign outright.
  if (!text.empty() && text[0] == '-' && text.find_first_of(".eE") == std::string_view::npos) {
    // Only a minus sign followed by zeros, such as -0 or -00, gives 0.
    if (text.find_first_not_of("-0") == std::string_view::npos) return {0, Error()};  // -0
    return {0, Error::New("json: number " + std::string(text) + " is out of range for uint64")};
  }
  return NumberTo<uint64_t>(text, "uint64");
}

}  // namespace opsagent::json
