#include <cassert>

#include "template/template.h"
#include "utils/sprintf.h"

namespace tmpl {

namespace {
const std::string kEmpty;
const List kEmptyList;
const Map kEmptyMap;
const tarqo::Time kZeroTime;
}  // namespace

Value Value::Null() {
  Value v;
  v.kind_ = Kind::Null;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

Value Value::Int64(int64_t i) {
  Value v = Int(i);
  v.int64_ = true;
  return v;
}

Value Value::Uint8(uint8_t u) {
  Value v;
  v.kind_ = Kind::Uint8;
  v.i_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::Text;
  v.ptr_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::Number(std::string text) {
  Value v = Text(std::move(text));
  v.kind_ = Kind::Number;
  return v;
}

Value Value::Time(const tarqo::Time& t) {
  Value v;
  v.kind_ = Kind::Time;
  v.ptr_ = std::make_shared<const tarqo::Time>(t);
  return v;
}

Value Value::List(tmpl::List items) {
  Value v;
  v.kind_ = Kind::List;
  v.ptr_ = std::make_shared<const tmpl::List>(std::move(items));
  return v;
}

Value Value::Map(tmpl::Map members) {
  Value v;
  v.kind_ = Kind::Map;
  v.ptr_ = std::make_shared<const tmpl::Map>(std::move(members));
  return v;
}

Value Value::Function(Func f) {
  Value v;
  v.kind_ = Kind::Func;
  v.ptr_ = std::make_shared<const Func>(std::move(f));
  return v;
}

std::string_view Value::AsText() const {
  if (kind_ != Kind::Text && kind_ != Kind::Number) return {};
  return *static_cast<const std::string*>(ptr_.get());
}

const tarqo::Time& Value::AsTime() const {
  return kind_ == Kind::Time ? *static_cast<const tarqo::Time*>(ptr_.get()) : kZeroTime;
}

const List& Value::AsList() const {
  return kind_ == Kind::List ? *static_cast<const tmpl::List*>(ptr_.get()) : kEmptyList;
}

const Map& Value::AsMap() const { return kind_ == Kind::Map ? *static_cast<const tmpl::Map*>(ptr_.get()) : kEmptyMap; }

const Func& Value::AsFunc() const {
  assert(kind_ == Kind::Func);
  return *static_cast<const Func*>(ptr_.get());
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const auto& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::Missing: case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return int64_ ? "int64" : "int";
    case Kind::Uint8: return "uint8";
    case Kind::Float: return "float64";
    case Kind::Text: return "string";
    case Kind::Number: return "json.Number";
    case Kind::Time: return "time.Time";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Func: return "func(...interface {}) (interface {}, error)";
  }
  return "<nil>";
}

tarqo::FmtArg ToFmtArg(const Value& v) {
  using tarqo::FmtArg;
  switch (v.kind()) {
    case Value::Kind::Missing: case Value::Kind::Null: return FmtArg::Nil();
    case Value::Kind::Bool: return FmtArg::Bool(v.AsBool());
    case Value::Kind::Int: return FmtArg::Int(v.AsInt(), v.TypeName());
    case Value::Kind::Uint8: return FmtArg::Uint(static_cast<uint64_t>(v.AsInt()), "uint8");
    case Value::Kind::Float: return FmtArg::Float(v.AsFloat());
    case Value::Kind::Text: return FmtArg::StringRef(v.AsText());
    case Value::Kind::Number: {
      // json.Number is a string with a String method.
      FmtArg a = FmtArg::StringRef(v.AsText(), "json.Number");
      a.SetStringer(std::string(v.AsText()));
      return a;
    }
    case Value::Kind::Time: return tarqo::ToFmtArg(v.AsTime());
    case Value::Kind::List: {
      std::vector<FmtArg> items;
      items.reserve(v.AsList().size());
      for (const Value& e : v.AsList()) items.push_back(ToFmtArg(e));
      return FmtArg::List(std::move(items));
    }
    case Value::Kind::Map: {
      std::vector<std::pair<FmtArg, FmtArg>> entries;
      entries.reserve(v.AsMap().size());
      for (const auto& [k, e] : v.AsMap()) entries.emplace_back(FmtArg::StringRef(k), ToFmtArg(e));
      return FmtArg::Map(std::move(entries));
    }
    case Value::Kind::Func: {
      // Go prints a function's address; there is none to show.
      FmtArg a = FmtArg::Uint(0, v.TypeName());
      a.SetStringer("func");
      return a;
    }
  }
  return FmtArg::Nil();
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::Missing: case Kind::Null: return "<nil>";
    case Kind::Bool: return b_ ? "true" : "false";
    case Kind::Int: case Kind::Uint8: return std::to_string(i_);
    case Kind::Text: case Kind::Number: return std::string(AsText());
    case Kind::Time: return AsTime().String();
    default: return tarqo::Sprintf("%v", *this);
  }
}

}  // namespace tmpl
