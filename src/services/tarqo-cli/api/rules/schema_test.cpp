// Parameter lists and property trees: reading, defaults, validation and
// interactive entry (with scripted prompts).
#include <gtest/gtest.h>

#include <deque>

#include "rego/syntax/parser.h"
#include "services/tarqo-cli/api/rules/parameters.h"
#include "services/tarqo-cli/api/rules/properties.h"
#include "services/tarqo-cli/api/rules/prompts.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::rules {
namespace {

// Parses test input with the v0 grammar. An ASSERT macro needs a function that returns void, so a
// parse failure is recorded with EXPECT and a null term keeps the caller running.
rego::Term Term(const std::string& text) {
  rego::ParserOptions o;
  o.version = rego::RegoVersion::V0;
  auto t = rego::ParseTerm(text, o);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : rego::NullTerm();
}

// Falls back to an empty list after recording a failure, so size checks in the caller fail in the
// ordinary way instead of reading a missing value.
ParameterList Params(const std::vector<std::string>& descriptions) {
  auto l = NewParameterList(descriptions);
  EXPECT_TRUE(l.ok()) << l.error().Message();
  return l.ok() ? *l : ParameterList{};
}

// Renders a term or its error as one string, which lets a comparison cover both outcomes.
std::string Text(const Result<rego::Term>& t) { return t.ok() ? t->String() : "error: " + t.error().Message(); }

TEST(Parameters, ReadingAndDefaults) {
  testing::internal::CaptureStderr();
  ParameterList l = Params({
      R"({"name": "s", "type": "string", "label": "S", "default": "d", "defaultValue": "dv", "required": true})",
      R"({"name": "s2", "type": "string", "defaultValue": 7, "items": ["a", "", 3]})",
      R"({"name": "n", "type": "number", "defaultValue": "abc"})",
      R"({"name": "n2", "type": "number", "defaultValue": 2.5})",
      R"({"name": "n3", "type": "number", "defaultValue": "+1"})",
      R"({"name": "ss", "type": "set_of_strings", "defaultValue": ["x", "", "y"], "items": ["z"]})",
      R"({"name": "o", "type": "object", "value": {"type": "number"}, "defaultValue": {"k": 1}})",
      R"({"name": "o2", "type": "object", "value": {"type": "set_of_numbers"}, "defaultValue": {"k": [1, "a", 2.5]}})",
  });
  std::string err = testing::internal::GetCapturedStderr();
  // An unknown value type gives a warning and not an error. The parameter stays in the list and
  // its values are treated as strings, which is why its default of 1 prints as "1" below.
  EXPECT_EQ(err, "Warning: \"o\" has an unknown value type \"number\"\n");
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0]->Name(), "s");
  EXPECT_EQ(l[0]->Type(), "string");
  EXPECT_EQ(l[0]->Label(), "S");
  EXPECT_TRUE(l[0]->Required());
  EXPECT_FALSE(l[1]->Required());
  // The suggestions are cleaned while reading: the empty string is dropped and the number 3
  // becomes the text "3".
  EXPECT_EQ(dynamic_cast<const StringParameter&>(*l[1]).Items(), (std::vector<std::string>{"a", "3"}));
  // "default" wins over "defaultValue", so s is "d" and not "dv". A string parameter turns 7 into
  // "7", while "abc" and "+1" are not accepted as numbers and give 0. Sets lose their unsuitable
  // members: ss drops the empty string, and o2 keeps 1 and 2.5 without "a". The term prints its
  // keys sorted, although the list keeps the order of the descriptions.
  EXPECT_EQ(Text(l.ToAstTerm()),
            R"({"n": 0, "n2": 2.5, "n3": 0, "o": {"k": "1"}, "o2": {"k": {1, 2.5}}, "s": "d", "s2": "7", "ss": {"x", "y"}})");

  auto unknown = NewParameterList({R"({"name": "a", "type": "string"})", R"({"name": "b", "type": "set_of_numbers"})"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "parsing parameter list: unknown parameter type \"set_of_numbers\"");
  // A missing type is treated as the empty type name. A single parameter's error lacks the
  // "parsing parameter list" prefix, which is added when a whole list is read.
  EXPECT_EQ(NewParameter(R"({"name": "x"})").error().Message(), "unknown parameter type \"\"");
}

// Validation does not stop at the first problem. A single problem keeps its plain message, while
// two or more are joined under a count with one bullet for each.
TEST(Parameters, ValidationJoinsEveryProblem) {
  ParameterList l = Params({
      R"({"name": "mode", "type": "string", "items": ["strict", "loose"]})",
      R"({"name": "count", "type": "number"})",
      R"({"name": "hosts", "type": "set_of_strings", "required": true, "items": ["a"]})",
      R"({"name": "ports", "type": "object", "value": {"type": "set_of_numbers"}})",
  });
  // "b" is not among the suggested hosts and is still accepted, whereas mode has to be one of its
  // items. count may be missing because it is not required.
  EXPECT_FALSE(l.Validate(Term(R"({"mode": "loose", "hosts": {"b"}, "ports": {"web": {80}}})")));
  EXPECT_EQ(l.Validate(Term("[1]")).Message(), "parameters should be an object");

  // One unknown key, one value of the wrong kind, one missing required parameter.
  Error three = l.Validate(Term(R"({"colour": "red", "count": "3"})"));
  // Problems with the given keys come first, in the order of the term, and missing required
  // parameters follow. The number 3 counts the individual problems, which ListErrors can take
  // apart again.
  EXPECT_EQ(three.Message(),
            "3 errors occurred:\n\t* unknown parameter \"colour\"\n\t* count should be a number\n"
            "\t* \"hosts\" is a required parameter");
  EXPECT_EQ(ferrors::ListErrors(three).size(), 3u);

  // The term is Rego text, so braces without colons are a set and square brackets are an array.
  // That difference is what makes ["a"] fail for hosts while {"a"} passes.
  struct Case {
    std::string term, want;
  } cases[] = {
      {R"({"hosts": {"a"}, "mode": "fast"})",
       R"(parameter "mode" was set to "fast" but must be one of {strict, loose})"},
      {R"({"hosts": {"a"}, "mode": 1})", "mode should be a string"},
      {R"({"hosts": ["a"]})", "hosts should be a set"},
      // A set item of the wrong kind is named by its Rego text; values are not compared with the suggestions.
      {R"({"hosts": {"a", 5, "z"}})", "hosts set item 5 is not a string"},
      {R"({"hosts": {"a"}, "ports": []})", R"("ports" should be an object)"},
      {R"({"hosts": {"a"}, "ports": {"web": {"80"}, "db": 1}})",
       "2 errors occurred:\n\t* \"ports\" at key \"web\":  set item \"80\" is not a number\n"
       "\t* \"ports\" at key \"db\":  should be a set"},
      {R"({"hosts": {"a"}, 1: 2})", "could not convert key 1 into a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(l.Validate(Term(c.term)).Message(), c.want) << c.term;
}

// NewProperty signals an unusable description with a null pointer and no error text, so the
// description itself is printed when the check fails.
std::shared_ptr<const Property> Prop(const std::string& description) {
  auto p = NewProperty(description);
  EXPECT_NE(p, nullptr) << description;
  return p;
}

TEST(Properties, ReadingAndDefaults) {
  EXPECT_EQ(NewProperty(R"({"title": "no type"})"), nullptr);
  EXPECT_EQ(NewProperty("[1]"), nullptr);
  // A document with "parameters" but no type still counts as an object, unlike the one above that
  // has just a title.
  auto fromParameters = Prop(R"({"parameters": {}})");
  EXPECT_EQ(fromParameters->Type(), "object");

  // The schema type "array" combined with uniqueItems is reported as "set", so code that asks for
  // Type() sees a name that the document does not contain.
  auto set = Prop(R"({"type": "array", "uniqueItems": true, "title": "Regions", "items": {"type": "string"}})");
  EXPECT_EQ(set->Type(), "set");
  EXPECT_EQ(set->Label(), "Regions");
  EXPECT_NE(dynamic_cast<const SetProperty*>(set.get()), nullptr);
  // The default set is seeded with the default of its item type, here one empty string, and is not
  // an empty set.
  EXPECT_EQ(Text(set->ToAstTerm()), R"({""})");
  EXPECT_EQ(Prop(R"({"type": "string", "label": "L", "title": "T"})")->Label(), "L");

  auto obj = Prop(R"({"type": "object", "title": "Top", "properties": {
      "b": {"type": "string", "enum": ["x", "", "y"]},
      "a": {"type": "array", "items": {"type": "number"}},
      "c": {"type": "object", "properties": {"d": {"type": "number"}}},
      "e": {"description": "untyped"},
      "f": {"type": "array"}},
      "additionalProperties": false})");
  // A cast to a reference throws when the kind is wrong, so a mismatch ends this test instead of
  // leaving a null pointer to follow.
  const auto& o = dynamic_cast<const ObjectProperty&>(*obj);
  ASSERT_EQ(o.Properties().size(), 5u);
  // Members stay in document order, with b before a. Interactive entry asks its questions in that
  // order, although the printed term is sorted.
  EXPECT_EQ(o.Properties()[0].first, "b");
  // A property's enum keeps the empty string, while the items of a string parameter drop it.
  EXPECT_EQ(dynamic_cast<const StringProperty&>(*o.Properties()[0].second).Enum(),
            (std::vector<std::string>{"x", "", "y"}));
  // A member without a type keeps its place in the list with a null property, so code that walks
  // Properties() has to check the pointer before using it.
  EXPECT_EQ(o.Properties()[3].second, nullptr);
  EXPECT_EQ(o.AdditionalProperties(), nullptr);
  // b takes its first enum value, and a is seeded with one default number. f has no item type and
  // stays empty. The untyped e has no default and is left out of the object.
  EXPECT_EQ(Text(obj->ToAstTerm()), R"({"a": [0], "b": "x", "c": {"d": 0}, "f": []})");

  // Reading accepts a boolean property; it fails when a value has to be made for it. The message
  // then names the member's key as well as the title of the object around it.
  auto other = Prop(R"({"type": "object", "title": "Top", "properties": {"flag": {"type": "boolean", "title": "Flag"}}})");
  EXPECT_EQ(Text(other->ToAstTerm()),
            "error: unable to get value term for key \"flag\" in \"Top\": \"Flag\" is an unknown basic property type: boolean");
  // "integer" is not treated as "number", so it has no default and the enclosing array cannot be
  // seeded.
  auto arr = Prop(R"({"type": "array", "title": "List", "items": {"type": "integer", "title": "I"}})");
  EXPECT_EQ(Text(arr->ToAstTerm()),
            "error: could not get seed item for \"List\": \"I\" is an unknown basic property type: integer");
}

// The second argument of Validate is the path so far. It is empty at the top, where messages about
// the whole value say "parameters", and it grows by a dot and a key for members or by a bracketed
// index for array elements.
TEST(Properties, ValidationNamesMembersByPath) {
  auto p = Prop(R"({"type": "object", "properties": {
      "a": {"type": "object", "required": ["b", "z"], "properties": {
            "b": {"type": "string", "name": "bee", "enum": ["x"]},
            "z": {"type": "number"},
            "n": {"type": "number"},
            "level": {"type": "string", "enum": ["low", "high"]},
            "list": {"type": "array", "items": {"type": "number"}},
            "set": {"type": "array", "uniqueItems": true, "items": {"type": "string"}}}},
      "free": {"type": "object", "additionalProperties": {"type": "number"}},
      "closed": {"type": "object", "additionalProperties": false},
      "any": {"title": "untyped"}},
      "required": ["a"]})");
  // "any" has no type, so its value is not checked. "free" accepts unlisted keys as long as their
  // values are numbers.
  EXPECT_FALSE(p->Validate(Term(R"({"a": {"b": "x", "z": 1, "list": [1], "set": {"s"}}, "any": [1], "free": {"k": 2}})"), ""));
  EXPECT_EQ(p->Validate(Term("1"), "").Message(), "parameters should be an object");
  EXPECT_EQ(p->Validate(Term("{}"), "").Message(), "a is a required property");
  // The top object says nothing about additionalProperties and still refuses an unlisted key, so
  // leaving it out works like false.
  EXPECT_EQ(p->Validate(Term(R"({"a": {"b": "x", "z": 1}, "extra": 1})"), "").Message(),
            R"(found "extra", but "parameters" does not support additional properties)");
  // Array positions count from zero, so the strings "2" and "4" in the four-element list are
  // reported at [1] and [3]. A set has no positions, so its bad item is named by its value. The
  // property b has a name of its own, "bee", which replaces the path in the enum message but not
  // in the one about its type.
  struct Case {
    std::string term, want;
  } cases[] = {
      {R"({"a": {"z": 1}})", "a.b is a required property"},
      {R"({"a": {"b": "y", "z": 1}})", R"(parameter "bee" was set to "y" but must be one of {x})"},
      // Without a name of its own the property is named by its path.
      {R"({"a": {"b": "x", "z": 1, "level": "mid"}})", R"(parameter "a.level" was set to "mid" but must be one of {low, high})"},
      {R"({"a": {"b": 1, "z": 1, "n": "1"}})", "2 errors occurred:\n\t* a.b should be a string\n\t* a.n should be a number"},
      {R"({"a": {"b": "x", "z": 1, "list": [1, "2", 3, "4"]}})",
       "2 errors occurred:\n\t* a.list[1] should be a number\n\t* a.list[3] should be a number"},
      {R"({"a": {"b": "x", "z": 1, "list": {1}}})", "a.list should be an array"},
      {R"({"a": {"b": "x", "z": 1, "set": {"s", 2}}})", "a.set set item 2: a.set should be a string"},
      {R"({"a": {"b": "x", "z": 1, "set": ["s"]}})", "a.set should be a set"},
      {R"({"a": {"b": "x", "z": 1}, "free": {"k": "v"}})", "free.k should be a number"},
      {R"({"a": {"b": "x", "z": 1}, "closed": {"k": 1}})",
       R"(found "closed.k", but "closed" does not support additional properties)"},
      {R"({"a": {"b": "x", "z": 1}, "free": []})", "free should be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(p->Validate(Term(c.term), "").Message(), c.want) << c.term;
  // A type that no kind handles fails even for a matching value, so true is not accepted for a
  // boolean.
  EXPECT_EQ(Prop(R"({"type": "boolean", "title": "B"})")->Validate(Term("true"), "x").Message(),
            "\"B\" is an unknown basic property type: boolean");
}

// JSON has no sets: an array given where the schema asks for a set is read
// as that set, at any depth; arrays elsewhere stay arrays.
TEST(SetsFromArrays, ArraysFillSetParametersAndProperties) {
  ParameterList l = Params({
      R"({"name": "hosts", "type": "set_of_strings"})",
      R"({"name": "mode", "type": "string"})",
      R"({"name": "ports", "type": "object", "value": {"type": "set_of_numbers"}})",
      R"({"name": "names", "type": "object", "value": {"type": "string"}})",
  });
  auto p = Prop(R"({"type": "object", "properties": {
      "set": {"type": "array", "uniqueItems": true, "items": {"type": "string"}},
      "list": {"type": "array", "items": {"type": "array", "uniqueItems": true}},
      "free": {"type": "object", "additionalProperties": {"type": "array", "uniqueItems": true}}}})");
  // The first field selects the parameter list or the property tree. Values that do not fit are
  // passed through unchanged, so validation can report them as they were given: mode keeps its
  // array, and a top-level array is returned as it is. Turning an array into a set merges
  // duplicates, so [1, 1] becomes {1}, and an empty array becomes set().
  struct Case {
    bool parameters;
    std::string given, want;
  } cases[] = {
      {true, R"({"hosts": ["a", "b", "a"], "ports": {"web": [80, 443]}})", R"({"hosts": {"a", "b"}, "ports": {"web": {80, 443}}})"},
      {true, R"({"hosts": {"a"}, "mode": ["x"], "names": {"k": ["v"]}, "other": [1]})",
       R"({"hosts": {"a"}, "mode": ["x"], "names": {"k": ["v"]}, "other": [1]})"},
      {true, R"(["not", "an", "object"])", R"(["not", "an", "object"])"},
      {false, R"({"set": ["s"], "list": [[1, 1], [2]], "free": {"k": []}})", R"({"free": {"k": set()}, "list": [{1}, {2}], "set": {"s"}})"},
      {false, R"({"set": 1, "list": ["x"], "other": [1]})", R"({"list": ["x"], "other": [1], "set": 1})"},
  };
  for (const auto& c : cases) {
    // The conversion has one overload for parameter lists and one for properties, and it returns a
    // new term instead of reporting errors.
    rego::Term got = c.parameters ? SetsFromArrays(l, Term(c.given)) : SetsFromArrays(*p, Term(c.given));
    EXPECT_EQ(got.String(), c.want) << c.given;
  }
  // Conversion has to come before validation, because an unconverted array for hosts is refused
  // with "hosts should be a set".
  EXPECT_FALSE(l.Validate(SetsFromArrays(l, Term(R"({"hosts": ["a"], "ports": {"web": [80]}})"))));
}

// Prompts that answer from a script and record the questions.
class ScriptedPrompts {
 public:
  // Replaces the process-wide prompts for the lifetime of this object, keeping the old ones first.
  // The new functions hold a pointer to this object, so they must not outlive it.
  explicit ScriptedPrompts(std::deque<std::string> answers) : answers_(std::move(answers)) {
    saved_ = Prompts();
    Prompts().Input = [this](const cmdutil::PromptInput& in) {
      std::string q = "input " + in.Label;
      // A recorded question shows its default in brackets and marks suggestions with ~ and
      // selectable options with |, so the expected lists check these details along with the
      // wording.
      if (!in.Default.empty()) q += " [" + in.Default + "]";
      for (const auto& s : in.Suggest) q += " ~" + s;
      return Answer(q);
    };
    Prompts().Select = [this](const std::string& label, const std::vector<std::string>& options) {
      std::string q = "select " + label;
      for (const auto& o : options) q += " |" + o;
      return Answer(q);
    };
    // Just "y" means yes; another answer, including the empty one, means no.
    Prompts().Confirm = [this](const std::string& label) { return Answer("confirm " + label) == "y"; };
  }
  // Puts the earlier prompts back even when a failed ASSERT leaves the test early, so later tests
  // do not call into a destroyed object.
  ~ScriptedPrompts() { Prompts() = saved_; }
  const std::vector<std::string>& Questions() const { return questions_; }
  // Answers left over mean that fewer questions were asked than the script foresaw.
  bool Done() const { return answers_.empty(); }

 private:
  std::string Answer(const std::string& question) {
    // The question is recorded before the script is consulted, so one that comes unexpectedly also
    // shows up in the list.
    questions_.push_back(question);
    // When the script runs out, the test is marked as failed and a blank answer is returned. Blank
    // ends the "leave blank to stop" loops, so a surplus question there does not keep the test
    // running.
    if (answers_.empty()) {
      ADD_FAILURE() << "unexpected question: " << question;
      return "";
    }
    // The answer is copied before it is removed, since front() refers to an element that
    // pop_front() destroys.
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }
  Prompter saved_;
  std::deque<std::string> answers_;
  std::vector<std::string> questions_;
};

TEST(Parameters, InteractiveEntry) {
  ParameterList l = Params({
      R"({"name": "mode", "type": "string", "label": "Mode", "items": ["strict", "loose"]})",
      R"({"name": "suffix", "type": "string", "label": "Suffix", "defaultValue": ".com"})",
      R"({"name": "count", "type": "number", "label": "Count", "defaultValue": 3})",
      R"({"name": "hosts", "type": "set_of_strings", "label": "Hosts", "defaultValue": ["a", "b"]})",
      R"({"name": "more", "type": "set_of_strings", "label": "More", "items": ["x", "y"]})",
      R"({"name": "ports", "type": "object", "label": "Ports", "description": "Ports by name",
          "value": {"type": "set_of_numbers", "defaultValue": [1]}})",
      R"({"name": "owners", "type": "object", "label": "Owners", "value": {"type": "string"}, "defaultValue": {"ops": "al"}})",
  });
  // In order: loose for mode, and blank for suffix, which takes .com. "many" is refused and 2.5
  // follows. For hosts, n declines the default, then x, q, x and a blank are entered. A blank
  // leaves more empty. Under the key web, 80, eighty, 80 and a blank are entered, and another
  // blank ends the keys. The last y accepts the default owners.
  ScriptedPrompts s({"loose", "", "many", "2.5", "n", "x", "q", "x", "", "", "web", "80", "eighty", "80", "", "", "y"});
  testing::internal::CaptureStderr();
  auto t = l.Interactive();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // Entries given twice are merged, so x, q, x becomes {"q", "x"} and the two 80s become one.
  // Declining the default replaces it: neither "a" nor "b" remains in hosts.
  EXPECT_EQ(t->String(),
            R"({"count": 2.5, "hosts": {"q", "x"}, "mode": "loose", "more": set(), "owners": {"ops": "al"}, )"
            R"("ports": {"web": {80}}, "suffix": ".com"})");
  EXPECT_TRUE(s.Done());
  // A refused number repeats its question with the same default, hence the two lines for count and
  // the extra one for ports. The blank that ends a loop is an answer too, so each loop shows one
  // question more than the entries typed.
  EXPECT_EQ(s.Questions(), (std::vector<std::string>{
                               "select choose one: |strict |loose",
                               "input string: [.com]",
                               "input number: [3]",
                               "input number: [3]",
                               "confirm Use the default value ({\"a\", \"b\"})?",
                               "input add string (leave blank to stop):",
                               "input add string (leave blank to stop):",
                               "input add string (leave blank to stop):",
                               "input add string (leave blank to stop):",
                               "input add string (leave blank to stop): ~x ~y",
                               "input add new object key (leave blank to stop):",
                               "input add number (leave blank to stop):",
                               "input add number (leave blank to stop):",
                               "input add number (leave blank to stop):",
                               "input add number (leave blank to stop):",
                               "input add new object key (leave blank to stop):",
                               "confirm Use the default value ({\"ops\": \"al\"})?",
                           }));
  // Headings and complaints go to the standard error stream, apart from the questions. The
  // description of ports is printed before each key question, so it appears again before the blank
  // that ends the keys.
  EXPECT_EQ(err,
            "\nGathering parameters...\n\nmode: Mode\n\nsuffix: Suffix\n\ncount: Count\n\"many\" is not a number\n"
            "\nhosts: Hosts\n\nmore: More\n\nports: Ports\nPorts by name\n\"eighty\" is not a number\nPorts by name\n"
            "\nowners: Owners\n");
}

TEST(Properties, InteractiveEntry) {
  auto p = Prop(R"({"type": "object", "title": "Top", "properties": {
      "level": {"type": "string", "enum": ["low", "high"]},
      "name": {"type": "string", "title": "Name"},
      "max": {"type": "number"},
      "tags": {"type": "array", "title": "Tags", "items": {"type": "string"}},
      "zones": {"type": "array", "uniqueItems": true, "title": "Zones", "items": {"type": "number"}},
      "flag": {"type": "boolean"}},
      "additionalProperties": {"type": "string", "title": "Extra"}})");
  // high and n1 fill the first two members. x is refused for max, and the blank takes its default
  // 0. Tags and zones each use y, a value and n. Then y, k, v and n add one extra member. flag
  // uses no answer.
  ScriptedPrompts s({"high", "n1", "x", "", "y", "t0", "n", "y", "4", "n", "y", "k", "v", "n"});
  testing::internal::CaptureStderr();
  auto t = p->Interactive("parameters");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // There are two layers to check: the Result may hold an error, and its optional may be empty
  // when the property has no value to offer.
  ASSERT_TRUE(t->has_value());
  // flag is absent because a boolean property yields no value, and the rest of the object is still
  // built.
  EXPECT_EQ((*t)->String(), R"({"k": "v", "level": "high", "max": 0, "name": "n1", "tags": ["t0"], "zones": {4}})");
  EXPECT_TRUE(s.Done());
  // A property without a title is asked for by its key, such as level and max, while name is asked
  // for as "Name". Array and set elements are labelled with their index, starting at 0, and a
  // confirmation comes before each one.
  EXPECT_EQ(s.Questions(), (std::vector<std::string>{
                               "select level |low |high",
                               "input Name",
                               "input max [0]",
                               "input max [0]",
                               "confirm Add an element to Tags?",
                               "input Tags[0]",
                               "confirm Add an element to Tags?",
                               "confirm Add an element to Zones?",
                               "input Zones[0] [0]",
                               "confirm Add an element to Zones?",
                               "confirm Add an additional property: Extra?",
                               "input Key:",
                               "input Extra",
                               "confirm Add an additional property: Extra?",
                           }));
  EXPECT_EQ(err, "\"x\" is not a number\n");
  // A type no kind handles gives no value.
  auto none = Prop(R"({"type": "boolean"})")->Interactive("parameters");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tarqo::rules
