// Error values: a cheap, immutable, shareable node with a message, its causes
// and an optional typed payload. An empty Error means "no error".
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarqo {

class Error;

namespace ferrors_detail {
// Payload operations, chosen at compile time from what the payload type offers.
struct PayloadOps {
  const std::type_info* type;
  // Value equality for kinds that support it; null means identity only.
  bool (*equal)(const void* a, const void* b);
  // The payload's own Is(target) test; may be null.
  bool (*is)(const void* self, const Error& target);
  // The payload seen as another type it declares in `AsTypes` (Go's As into an
  // interface the error implements); null when it is not one of them.
  const void* (*as)(const void* self, const std::type_info& want);
};

template <class Self, class... Bases>
const void* CastTo(const void* self, const std::type_info& want, const std::tuple<Bases...>*) {
  const void* out = nullptr;
  (void)((want == typeid(Bases) ? (out = static_cast<const Bases*>(static_cast<const Self*>(self)), true) : false) ||
         ...);
  return out;
}
}  // namespace ferrors_detail

class Error {
 public:
  // No error.
  Error() = default;
  Error(std::nullptr_t) {}

  // A leaf error with the given text (Go's errors.New).
  static Error New(std::string message);
  // An error whose text is `message` and whose single cause is `cause`.
  static Error Wrap(std::string message, Error cause);
  // An error whose text is `message` with a list of causes (the list form of Unwrap).
  static Error WithCauses(std::string message, std::vector<Error> causes);

  // An error whose causes are offered as its list of errors (Go's Errors() or
  // OrigErrs()): ListErrors gives them and Append flattens them, unlike the
  // plain list of causes of WithCauses.
  static Error WithErrorList(std::string message, std::vector<Error> errors);

  // An error carrying a typed payload that As<T> finds. A payload with
  // `bool operator==` compares by value in Is; one with a member
  // `bool Is(const Error& target) const` takes part in Is itself. A payload
  // type that declares `using AsTypes = std::tuple<Base...>;` is also found
  // by As<Base> (Go's As into an interface that the error implements).
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {}) {
    auto p = std::make_shared<const T>(std::move(payload));
    return MakePayload(std::move(message), std::move(p), &OpsFor<T>(), std::move(cause));
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The error text; empty for no error.
  const std::string& Message() const noexcept;
  std::string String() const { return Message(); }

  // The single cause (Go's Unwrap() error), or no error.
  const Error& Cause() const noexcept;
  // The listed causes (Errors() / Unwrap() []error); empty when none.
  const std::vector<Error>& Causes() const noexcept;
  // True for the multi-error made by Append: its causes are its entries.
  bool IsMulti() const noexcept;
  // True when the causes are offered as a list of errors (the multi-error of
  // Append and WithErrorList), which ListErrors and Append look through.
  bool HasErrorList() const noexcept;

  // The payload if it is of type T or declares T in its AsTypes (no tree
  // walk; see ferrors::As).
  template <class T>
  const T* Payload() const noexcept {
    return static_cast<const T*>(PayloadIf(typeid(T)));
  }
  bool HasPayload() const noexcept;

  // Identity: the same error object.
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }
  // Go's `==` on error values: identity, or equal payloads of a comparable kind.
  bool Equals(const Error& other) const noexcept;
  // The payload's own Is(target), when it has one.
  bool PayloadIs(const Error& target) const;

  // Internal: the multi-error constructor used by Append.
  static Error MakeMulti(std::vector<Error> entries);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static Error MakePayload(std::string message, std::shared_ptr<const void> payload,
                           const ferrors_detail::PayloadOps* ops, Error cause);
  const void* PayloadIf(const std::type_info& t) const noexcept;

  template <class T>
  static const ferrors_detail::PayloadOps& OpsFor() {
    static const ferrors_detail::PayloadOps ops{
        &typeid(T),
        []() -> bool (*)(const void*, const void*) {
          if constexpr (std::equality_comparable<T>) {
            return [](const void* a, const void* b) {
              return *static_cast<const T*>(a) == *static_cast<const T*>(b);
            };
          } else {
            return nullptr;
          }
        }(),
        []() -> bool (*)(const void*, const Error&) {
          if constexpr (requires(const T& t, const Error& e) {
                          { t.Is(e) } -> std::convertible_to<bool>;
                        }) {
            return [](const void* self, const Error& target) {
              return static_cast<const T*>(self)->Is(target);
            };
          } else {
            return nullptr;
          }
        }(),
        []() -> const void* (*)(const void*, const std::type_info&) {
          if constexpr (requires { typename T::AsTypes; }) {
            return [](const void* self, const std::type_info& want) {
              return ferrors_detail::CastTo<T>(self, want, static_cast<const typename T::AsTypes*>(nullptr));
            };
          } else {
            return nullptr;
          }
        }(),
    };
    return ops;
  }

  std::shared_ptr<const Node> node_;
};

// Printing an error prints its text.
inline std::string ToString(const Error& e) { return e.Message(); }

}  // namespace tarqo
