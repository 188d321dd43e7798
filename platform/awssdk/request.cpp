/*
 * Runs a request's handler lists in a fixed order and builds requests whose send handler calls a
 * given function, so that Send gives that function's error.
 */
#include "awssdk/request.h"

namespace awssdk::request {

void HandlerList::Run(Request& r) const {
  for (const auto& h : list_) h.Fn(r);
}

tarqo::Error Request::Send() {
  for (const HandlerList* list : {&Handlers.Build, &Handlers.Sign, &Handlers.Send, &Handlers.Unmarshal}) {
    list->Run(*this);
    // Error is read between lists, not within one, so the remaining handlers of a failing list
    // still run.
    if (Error) break;
  }
  return Error;
}

std::shared_ptr<Request> NewLocalRequest(const std::string& operation,
                                         std::function<tarqo::Error(const tarqo::Context&)> fn) {
  auto req = std::make_shared<Request>();
  req->Retryer.NumMaxRetries = 0;
  req->Operation.Name = operation;
  // Never sent: the operation runs in the send handler.
  req->HTTPRequest = {"GET", "http://localhost/"};
  req->Handlers.Send.PushBackNamed({"__anonymous", [fn = std::move(fn)](Request& r) { r.Error = fn(r.Context()); }});
  return req;
}

}  // namespace awssdk::request
