/*
 * Builds immutable error nodes and reads them back. Each factory fills a fresh Node and then gives
 * it up as const, so copies of an Error can share it. The accessors also work on an empty Error,
 * falling back to static empty values. Payloads are stored as untyped pointers beside an
 * operations table, which the lookup and comparison methods consult before casting.
 */
#include "utils/ferrors/error.h"

#include <cstdio>
#include <cstdlib>

namespace tarqo {

struct Error::Node {
  std::string message;
  // Can be held by value inside Node because an Error stores only a shared pointer to it.
  Error cause;
  std::vector<Error> causes;
  bool multi = false;
  bool errorList = false;
  std::shared_ptr<const void> payload;
  // Null unless MakePayload built the node, so it must be tested before use.
  const ferrors_detail::PayloadOps* ops = nullptr;
};

namespace {
// Allocated once and never freed, so references handed out for empty errors stay valid during
// static destruction too.
const std::string& EmptyString() {
  static const std::string* s = new std::string();
  return *s;
}
const Error& NoError() {
  static const Error* e = new Error();
  return *e;
}
const std::vector<Error>& NoErrors() {
  static const std::vector<Error>* v = new std::vector<Error>();
  return *v;
}
}  // namespace

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  return Error(std::move(n));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

Error Error::WithErrorList(std::string message, std::vector<Error> errors) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes = std::move(errors);
  n->errorList = true;
  return Error(std::move(n));
}

Error Error::MakePayload(std::string message, std::shared_ptr<const void> payload,
                         const ferrors_detail::PayloadOps* ops, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->payload = std::move(payload);
  n->ops = ops;
  n->cause = std::move(cause);
  return Error(std::move(n));
}

// Takes the entries as given: unlike Append, it neither flattens nor skips empty ones, and it
// aborts on an empty list.
Error Error::MakeMulti(std::vector<Error> entries) {
  if (entries.empty()) {
    std::fputs("multiError is nil or has 0 errors\n", stderr);
    std::abort();
  }
  auto n = std::make_shared<Node>();
  if (entries.size() == 1) {
    n->message = entries[0].Message();
  } else {
    n->message = std::to_string(entries.size()) + " errors occurred:";
    for (const auto& e : entries) {
      n->message += "\n\t* ";
      n->message += e.Message();
    }
  }
  // Moved only now, because the text above is read from the entries.
  n->causes = std::move(entries);
  n->multi = true;
  n->errorList = true;
  return Error(std::move(n));
}

const std::string& Error::Message() const noexcept { return node_ ? node_->message : EmptyString(); }
const Error& Error::Cause() const noexcept { return node_ ? node_->cause : NoError(); }
const std::vector<Error>& Error::Causes() const noexcept { return node_ ? node_->causes : NoErrors(); }
bool Error::IsMulti() const noexcept { return node_ && node_->multi; }
bool Error::HasErrorList() const noexcept { return node_ && node_->errorList; }
bool Error::HasPayload() const noexcept { return node_ && node_->payload; }

const void* Error::PayloadIf(const std::type_info& t) const noexcept {
  if (!node_ || !node_->ops) return nullptr;
  // The exact type needs no cast; otherwise the payload's AsTypes are tried, where the base
  // pointer may differ from the stored one.
  if (*node_->ops->type == t) return node_->payload.get();
  if (node_->ops->as) return node_->ops->as(node_->payload.get(), t);
  return nullptr;
}

bool Error::Equals(const Error& other) const noexcept {
  if (node_ == other.node_) return true;
  if (!node_ || !other.node_) return false;
  if (!node_->ops || !other.node_->ops) return false;
  // Both types must agree first, since equal casts both pointers to the same T.
  if (*node_->ops->type != *other.node_->ops->type || !node_->ops->equal) return false;
  return node_->ops->equal(node_->payload.get(), other.node_->payload.get());
}

bool Error::PayloadIs(const Error& target) const {
  if (!node_ || !node_->ops || !node_->ops->is) return false;
  return node_->ops->is(node_->payload.get(), target);
}

}  // namespace tarqo
