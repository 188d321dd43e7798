// A request object of the SDK: the operation it stands for, its web request,
// its retry policy and the handler lists that sending runs. Clients that
// answer without a network exchange put their work into a send handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/ferrors/error.h"

namespace awssdk::request {

class Request;

struct NamedHandler {
  std::string Name;
  std::function<void(Request&)> Fn;
};

// Handlers run in order.
class HandlerList {
 public:
  void PushBackNamed(NamedHandler h) { list_.push_back(std::move(h)); }
  size_t Len() const { return list_.size(); }
  const std::vector<NamedHandler>& Handlers() const { return list_; }
  void Run(Request& r) const;

 private:
  std::vector<NamedHandler> list_;
};

struct Handlers {
  HandlerList Build;
  HandlerList Sign;
  HandlerList Send;
  HandlerList Unmarshal;
};

struct Operation {
  std::string Name;
  std::string HTTPMethod;
  std::string HTTPPath;
};

struct HTTPRequest {
  std::string Method;
  std::string URL;
};

// The default retry policy, with its limit of retries.
struct DefaultRetryer {
  int NumMaxRetries = 0;
};

class Request {
 public:
  DefaultRetryer Retryer;
  request::HTTPRequest HTTPRequest;
  request::Operation Operation;
  request::Handlers Handlers;
  // Set by the handlers; what Send returns.
  tarqo::Error Error;

  // The context the handlers run under; the background context until one is set.
  void SetContext(tarqo::Context ctx) { ctx_ = std::move(ctx); }
  const tarqo::Context& Context() const { return ctx_; }

  // Runs the build, sign, send and unmarshal handlers, stopping after the
  // first list that sets Error.
  tarqo::Error Send();

 private:
  tarqo::Context ctx_;
};

// Adjusts a request before it is sent (trailing options of the WithContext forms).
using Option = std::function<void(Request&)>;

// A bare request of a client that answers without a network exchange: it
// never retries and carries a placeholder web request that is never sent;
// its one send handler, "__anonymous", runs fn with the request's context
// and stores its error.
std::shared_ptr<Request> NewLocalRequest(const std::string& operation,
                                         std::function<tarqo::Error(const tarqo::Context&)> fn);

}  // namespace awssdk::request
