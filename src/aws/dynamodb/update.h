// Update expressions of the key-value tables: SET, ADD and REMOVE clauses
// with the request's placeholders, parsed into actions and executed against
// the item as it was read. Every value is computed from that item, not from
// the effect of earlier actions.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aws/dynamodb/attributes.h"

namespace tarqo::aws::dynamodb {

// One operand of a value: a path or a function.
class Operand {
 public:
  virtual ~Operand() = default;
  // The operand's value against the item, or none.
  virtual Result<std::optional<AttributeValue>> Value(const AttributeMap& item) const = 0;
};
using OperandPtr = std::shared_ptr<const Operand>;

// A path as an operand.
class PathOperand final : public Operand {
 public:
  explicit PathOperand(Path p) : path(std::move(p)) {}
  Result<std::optional<AttributeValue>> Value(const AttributeMap& item) const override;

  Path path;
};

// operand1, or operand1 + operand2, or operand1 - operand2. Sums and
// differences are of 64-bit integers; leaving that range fails with
// "number overflow".
struct Value {
  OperandPtr operand1;
  bool plus = true;
  OperandPtr operand2;  // null without an operator

  Result<std::optional<AttributeValue>> Evaluate(const AttributeMap& item) const;
};

// if_not_exists(path, value): the path's value when present, else the value's.
class IfNotExists final : public Operand {
 public:
  IfNotExists(Path p, dynamodb::Value v) : path(std::move(p)), value(std::move(v)) {}
  Result<std::optional<AttributeValue>> Value(const AttributeMap& item) const override;

  Path path;
  dynamodb::Value value;
};

// What an execution builds up.
struct ExecState {
  const AttributeMap& item;  // as read
  AttributeMap changed;
  std::set<std::string> removed;
  // Copies of map attributes whose members this execution sets or removes.
  std::map<std::string, AttributeValue> mapCopies;
};

class Action {
 public:
  virtual ~Action() = default;
  virtual Error Execute(ExecState& state) const = 0;
  // The paths the action writes or removes, in order.
  virtual void Targets(std::vector<const Path*>& paths) const = 0;
};
using ActionPtr = std::shared_ptr<const Action>;

struct SetAction {
  Path path;
  dynamodb::Value value;
};
struct AddAction {
  Path path;
  dynamodb::Value value;  // the path plus the written value
};
struct RemoveAction {
  Path path;
};

class Set final : public Action {
 public:
  Error Execute(ExecState& state) const override;
  void Targets(std::vector<const Path*>& paths) const override;
  std::vector<SetAction> actions;
};

class Add final : public Action {
 public:
  Error Execute(ExecState& state) const override;
  void Targets(std::vector<const Path*>& paths) const override;
  std::vector<AddAction> actions;
};

class Remove final : public Action {
 public:
  Error Execute(ExecState& state) const override;
  void Targets(std::vector<const Path*>& paths) const override;
  std::vector<RemoveAction> actions;
};

struct UpdateResult {
  AttributeMap item;     // the new item
  AttributeMap changed;  // attributes set or added, with their new values
  std::set<std::string> removed;
};

struct UpdateExpression {
  std::vector<ActionPtr> actions;  // one per clause, in order

  Result<UpdateResult> Execute(const AttributeMap& item) const;
  // Every attribute name an action writes or removes.
  std::vector<std::string> Targets() const;
};

// Parses an update expression; an absent text gives no actions. Two paths
// that overlap (one equals the other or names a member of it: #m and #m.#k,
// #a twice) are refused with "ValidationException", as one of the two
// writes would be lost; members of one map (#m.#a, #m.#b) do not overlap.
Result<UpdateExpression> parseUpdateExpression(const std::optional<std::string>& text, const NameMap& names,
                                               const AttributeMap& values);

}  // namespace tarqo::aws::dynamodb
