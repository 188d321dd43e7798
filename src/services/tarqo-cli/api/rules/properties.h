// The property tree of a rule schema, read from the whole schema document
// in a JSON-Schema-like form ("type", "properties", "items", "enum",
// "required", "additionalProperties", "uniqueItems"). It serves rules whose
// schema has no parameter list: default term, validation with member paths,
// interactive entry and the rows of the detail view.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::rules {

class Property {
 public:
  virtual ~Property() = default;
  virtual std::string Description() const = 0;
  // Asks for a value; fallbackLabel names it when the property has no label.
  // A type that no kind handles gives no value.
  virtual Result<std::optional<rego::Term>> Interactive(const std::string& fallbackLabel) const = 0;
  virtual std::string Label() const = 0;
  virtual std::string Name() const = 0;
  // The seed value for the snippet.
  virtual Result<rego::Term> ToAstTerm() const = 0;
  virtual std::string Type() const = 0;
  // Every problem of the term at path ("" at the top), joined by Append.
  virtual Error Validate(const rego::Term& term, const std::string& path) const = 0;
};

// Type, label, name and description; on its own it stands for a type that
// no kind below handles.
class BaseProperty : public Property {
 public:
  struct Fields {
    std::string propType;
    std::string label;
    std::string name;
    std::string description;
  };
  explicit BaseProperty(std::shared_ptr<const Fields> base) : base_(std::move(base)) {}
  std::string Description() const override { return base_->description; }
  std::string Label() const override { return base_->label; }
  std::string Name() const override { return base_->name; }
  std::string Type() const override { return base_->propType; }
  Result<std::optional<rego::Term>> Interactive(const std::string& fallbackLabel) const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term, const std::string& path) const override;
  const std::shared_ptr<const Fields>& Base() const { return base_; }

 private:
  std::shared_ptr<const Fields> base_;
};

class StringProperty : public BaseProperty {
 public:
  StringProperty(std::shared_ptr<const Fields> base, std::vector<std::string> enumValues)
      : BaseProperty(std::move(base)), enum_(std::move(enumValues)) {}
  Result<std::optional<rego::Term>> Interactive(const std::string& fallbackLabel) const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term, const std::string& path) const override;
  const std::vector<std::string>& Enum() const { return enum_; }

 private:
  std::vector<std::string> enum_;
};

class NumberProperty : public BaseProperty {
 public:
  using BaseProperty::BaseProperty;
  Result<std::optional<rego::Term>> Interactive(const std::string& fallbackLabel) const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term, const std::string& path) const override;
};

// Elements without an item schema may be anything: their default is an
// empty array, they are not checked and none are asked for.
class ArrayProperty : public BaseProperty {
 public:
  ArrayProperty(std::shared_ptr<const Fields> base, std::shared_ptr<const Property> items)
      : BaseProperty(std::move(base)), items_(std::move(items)) {}
  Result<std::optional<rego::Term>> Interactive(const std::string& fallbackLabel) const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term, const std::string& path) const override;
  const std::shared_ptr<const Property>& Items() const { return items_; }

 private:
  std::shared_ptr<const Property> items_;
};

// An array with "uniqueItems": its type text is "set".
class SetProperty : public Property {
 public:
  explicit SetProperty(std::shared_ptr<const ArrayProperty> array) : array_(std::move(array)) {}
  std::string Description() const override { return array_->Description(); }
  std::string Label() const override { return array_->Label(); }
  std::string Name() const override { return array_->Name(); }
  std::string Type() const override { return array_->Type(); }
  Result<std::optional<rego::Term>> Interactive(const std::string& fallbackLabel) const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term, const std::string& path) const override;
  const std::shared_ptr<const Property>& Items() const { return array_->Items(); }

 private:
  std::shared_ptr<const ArrayProperty> array_;
};

// Members in the order the schema lists them. A member without a type is
// left out of the default and of interactive entry and takes any value.
class ObjectProperty : public BaseProperty {
 public:
  using Members = std::vector<std::pair<std::string, std::shared_ptr<const Property>>>;
  ObjectProperty(std::shared_ptr<const Fields> base, std::shared_ptr<const Property> additionalProperties,
                 Members properties, std::vector<std::string> required)
      : BaseProperty(std::move(base)),
        additionalProperties_(std::move(additionalProperties)),
        properties_(std::move(properties)),
        required_(std::move(required)) {}
  Result<std::optional<rego::Term>> Interactive(const std::string& fallbackLabel) const override;
  Result<rego::Term> ToAstTerm() const override;
  Error Validate(const rego::Term& term, const std::string& path) const override;
  const std::shared_ptr<const Property>& AdditionalProperties() const { return additionalProperties_; }
  const Members& Properties() const { return properties_; }
  const std::vector<std::string>& Required() const { return required_; }

 private:
  std::shared_ptr<const Property> additionalProperties_;
  Members properties_;
  std::vector<std::string> required_;
};

// The term with every array given where the property expects a set (an
// array with "uniqueItems") turned into that set; the rest stays as it is.
rego::Term SetsFromArrays(const Property& property, const rego::Term& term);

// The property a description (JSON text) gives, or none: a description
// without "type" is an object when it has "parameters", and no property otherwise.
std::shared_ptr<const Property> NewProperty(std::string_view description);
std::shared_ptr<const Property> NewStringProperty(std::string_view description,
                                                  std::shared_ptr<const BaseProperty::Fields> base);
std::shared_ptr<const Property> NewNumberProperty(std::shared_ptr<const BaseProperty::Fields> base);
// An ArrayProperty, or a SetProperty around it when "uniqueItems" is true.
std::shared_ptr<const Property> NewArrayProperty(std::string_view description,
                                                 std::shared_ptr<const BaseProperty::Fields> base);
std::shared_ptr<const Property> NewSetProperty(std::shared_ptr<const ArrayProperty> array);
std::shared_ptr<const Property> NewObjectProperty(std::string_view description,
                                                  std::shared_ptr<const BaseProperty::Fields> base);

}  // namespace tarqo::rules
