#include "awssdk/request.h"

namespace awssdk::request {

void HandlerList::Run(Request& r) const {
  for (const auto& h : list_) h.Fn(r);
}

tarqo::Error Request::Send() {
  for (const HandlerList* list : {&Handlers.Build, &Handlers.Sign, &Handlers.Send, &Handlers.Unmarshal}) {
    list->Run(*this);
    if (Error) break;
  }
  return Error;
}

}  // namespace awssdk::request
