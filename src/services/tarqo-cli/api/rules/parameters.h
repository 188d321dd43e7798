// The parameter list of a rule schema: the member "parameters" of the schema
// when it is an array of descriptions, each with a name and one of a few
// kinds (string, number, set_of_strings, object). A parameter gives its
// default Rego term for the snippet, validates a term the user supplied and
// asks for a value interactively.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jsonquery/jsonquery.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::rules {

class Parameter {
 public:
  virtual ~Parameter() = default;
  // Asks for a value through the prompts.
  virtual Result<rego::Term> Interactive() const = 0;
  virtual std::string Label() const = 0;
  virtual std::string Name() const = 0;
  virtual bool Required() const = 0;
  // The default value.
  virtual Result<rego::Term> ToAstTerm() const = 0;
  // The kind as the schema writes it ("string", "set_of_strings", ...).
  virtual std::string Type() const = 0;
  // Every problem of the term, joined by Append; empty when it fits.
  virtual Error Validate(const rego::Term& term) const = 0;
};

// Name, kind, label and required flag, shared by every kind.
class BaseParameter : public Parameter {
 public:
  BaseParameter(std::string parameterType, std::string label, std::string name, bool required)
      : parameterType_(std::move(parameterType)),
        label_(std::move(label)),
        name_(std::move(name)),
        required_(required) {}
  std::string Label() const override { return label_; }
  std::string Name() const override { return name_; }
  bool Required() const override { return required_; }
  std::string Type() const override { return parameterType_; }

 private:
  std::string parameterType_;
  std::string label_;
  std::string name_;
  bool required_;
};

class ParameterList : public std::vector<std::shared_ptr<const Parameter>> {
 public:
  using std::vector<std::shared_ptr<const Parameter>>::vector;
  // An object of every parameter's name and default, in list order.
  Result<rego::Term> ToAstTerm() const;
  // The term must be an object of known parameters with fitting values and
  // every required parameter; all problems are joined by Append.
  Error Validate(const rego::Term& term) const;
  // Asks for every parameter in turn; the object of the answers.
  Result<rego::Term> Interactive() const;
};

class StringParameter : public BaseParameter {
 public:
  StringParameter(std::string kind, std::string label, std::string name, bool required, std::string defaultValue,
                  std::vector<std::string> items)
      : BaseParameter(std::move(kind), std::move(label), std::move(name), required),
        defaultValue_(std::move(defaultValue)),
        items_(std::move(items)) {}
  Result<rego::Term> Interactive() const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term) const override;
  const std::string& DefaultValue() const { return defaultValue_; }
  // The allowed values; empty allows any.
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::string defaultValue_;
  std::vector<std::string> items_;
};

class NumberParameter : public BaseParameter {
 public:
  NumberParameter(std::string kind, std::string label, std::string name, bool required, std::string defaultValue)
      : BaseParameter(std::move(kind), std::move(label), std::move(name), required),
        defaultValue_(std::move(defaultValue)) {}
  Result<rego::Term> Interactive() const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term) const override;
  const std::string& DefaultValue() const { return defaultValue_; }

 private:
  std::string defaultValue_;  // number text
};

class SetOfStringsParameter : public BaseParameter {
 public:
  SetOfStringsParameter(std::string kind, std::string label, std::string name, bool required,
                        std::vector<std::string> defaultValue, std::vector<std::string> items)
      : BaseParameter(std::move(kind), std::move(label), std::move(name), required),
        defaultValue_(std::move(defaultValue)),
        items_(std::move(items)) {}
  Result<rego::Term> Interactive() const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term) const override;
  const std::vector<std::string>& DefaultValue() const { return defaultValue_; }
  // Suggestions while entering values; values are not checked against them.
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> defaultValue_;
  std::vector<std::string> items_;
};

class SetOfNumbersParameter : public BaseParameter {
 public:
  SetOfNumbersParameter(std::string kind, std::string label, std::string name, bool required,
                        std::vector<std::string> defaultValue, std::vector<std::string> items)
      : BaseParameter(std::move(kind), std::move(label), std::move(name), required),
        defaultValue_(std::move(defaultValue)),
        items_(std::move(items)) {}
  Result<rego::Term> Interactive() const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term) const override;
  const std::vector<std::string>& DefaultValue() const { return defaultValue_; }

 private:
  std::vector<std::string> defaultValue_;  // number texts
  std::vector<std::string> items_;         // read and kept, not used
};

class ObjectParameter : public BaseParameter {
 public:
  ObjectParameter(std::string kind, std::string label, std::string name, bool required, std::string description,
                  ParameterList defaultValue, std::shared_ptr<const Parameter> value)
      : BaseParameter(std::move(kind), std::move(label), std::move(name), required),
        description_(std::move(description)),
        defaultValue_(std::move(defaultValue)),
        value_(std::move(value)) {}
  Result<rego::Term> Interactive() const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term) const override;
  const std::string& Description() const { return description_; }
  // One parameter per default member.
  const ParameterList& DefaultValue() const { return defaultValue_; }
  // The prototype every member value follows.
  const std::shared_ptr<const Parameter>& Value() const { return value_; }

 private:
  std::string description_;
  ParameterList defaultValue_;
  std::shared_ptr<const Parameter> value_;
};

// Reading descriptions (JSON text). Only NewParameterList and NewParameter
// fail: for a top-level kind they do not know ("unknown parameter type %q").
Result<ParameterList> NewParameterList(const std::vector<std::string>& descriptions);
Result<std::shared_ptr<const Parameter>> NewParameter(std::string_view description);
std::shared_ptr<const Parameter> NewStringParameter(std::string_view description, std::string kind,
                                                    std::string label, std::string name, bool required);
std::shared_ptr<const Parameter> NewNumberParameter(std::string_view description, std::string kind,
                                                    std::string label, std::string name, bool required);
std::shared_ptr<const Parameter> NewSetOfStringsParameter(std::string_view description, std::string kind,
                                                          std::string label, std::string name, bool required);
std::shared_ptr<const Parameter> NewSetOfNumbersParameter(std::string_view description, std::string kind,
                                                          std::string label, std::string name, bool required);
// An unknown member value kind writes a warning line and falls back to strings.
std::shared_ptr<const Parameter> NewObjectParameter(std::string_view description, std::string kind,
                                                    std::string label, std::string name, bool required);

// The texts of JSON values (a string's contents, a number's digits), empty
// ones left out.
std::vector<std::string> extractStringList(const std::vector<jsonquery::Result>& values);

// The parameters term with every array given where the list expects a set
// turned into that set (JSON, which parameters may be written in, has no
// sets). Everything else, and where each term was written, stays as it is.
rego::Term SetsFromArrays(const ParameterList& list, const rego::Term& term);

// True for number text as JSON and Rego write it (-1, 2.5, 1e3).
bool IsNumberText(std::string_view text);

}  // namespace tarqo::rules
