/*
 * Runs an operation, turns whatever it throws into a PanicValue and passes that to the handler,
 * then to the log, and finally raises the fault again if asked.
 */
#include "utils/recover/recover.h"

#include "json/value.h"
#include "log/log.h"

namespace tarqo {

namespace {

PanicValue ValueOf(std::exception_ptr fault) {
  PanicValue v;
  v.fault = fault;
  // Rethrowing is the way to learn the type behind an exception_ptr. The first matching clause
  // wins, so the error types stand before std::exception.
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    v.err = e;
  } catch (const json::CorruptedData& c) {
    v.err = c.error();
  } catch (const std::exception& e) {
    v.text = e.what();
  } catch (...) {
    v.text = "unknown fault";
  }
  return v;
}

}  // namespace

void RecoverPanic(const PanicHandler& handler, bool logIt, const Context& ctx, bool raiseAgain,
                  const std::function<void()>& op) {
  try {
    op();
    return;
  } catch (...) {
    PanicValue v = ValueOf(std::current_exception());
    if (handler) handler(v);
    if (logIt) {
      log::Log l = log::Error(ctx);
      l.Stack();
      if (v.err) {
        l.Err(v.err).Send();
      } else {
        l.Err(Error::New("panic")).Str("panic", v.text).Send();
      }
    }
    if (raiseAgain) std::rethrow_exception(v.fault);
  }
}

}  // namespace tarqo
