/*
 * Builds contexts from two separate shared structures: a linked list of values, searched from the
 * newest node back, and a cancellation state that copies of a context share. Deriving a context
 * copies both pointers and replaces one of them, so the parent stays as it was. Cancellation
 * travels downwards: closing a state's signal runs the callback its child registered, which ends
 * the child with the parent's error. A child owns its parent, while the parent reaches the child
 * only weakly.
 */
#include "utils/context.h"

#include <mutex>

namespace tarqo {

namespace context_detail {

struct ValueNode {
  const ContextKey* key;
  std::any value;
  std::shared_ptr<const ValueNode> parent;
};

// The cancellation of one context: a done signal that fires at the earliest
// deadline of the context and its ancestors (by itself) or when it or an
// ancestor is cancelled (through the parent's close callback).
struct CancelState {
  Signal done;
  std::optional<Time> deadline;  // the effective one, for Deadline()
  // True exactly when deadline is set; steadyDeadline has a meaning only then.
  bool timed = false;
  Signal::Clock::time_point steadyDeadline;

  // Guards err, which is set once and then kept.
  std::mutex mu;
  Error err;

  std::shared_ptr<CancelState> parent;
  uint64_t parentCallback = 0;

  ~CancelState() {
    if (parent) parent->done.RemoveOnClose(parentCallback);
  }

  bool DeadlinePassed() const { return timed && Signal::Clock::now() >= steadyDeadline; }

  // Ends the context with err, unless it has ended already. A deadline that
  // passed before wins, as its timer would have fired first.
  void Cancel(const Error& cause) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = DeadlinePassed() ? DeadlineExceeded() : cause;
    }
    // Closed after err is set, so a woken waiter finds the error, and outside mu, because the
    // child's callback calls Err() here, which locks mu again.
    done.Close();
  }

  Error Err() {
    std::lock_guard<std::mutex> lock(mu);
    // Notes a passed deadline on the spot, so a later Cancel cannot put another error in its
    // place.
    if (!err && DeadlinePassed()) err = DeadlineExceeded();
    return err;
  }
};

}  // namespace context_detail

using context_detail::CancelState;
using context_detail::ValueNode;

const Error& Canceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

const std::any* Context::Value(const ContextKey& key) const {
  for (const ValueNode* n = values_.get(); n; n = n->parent.get())
    if (n->key == &key) return &n->value;
  return nullptr;
}

Signal Context::Done() const { return cancel_ ? cancel_->done : Signal(); }

Error Context::Err() const { return cancel_ ? cancel_->Err() : Error(); }

std::optional<Time> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

Context Background() { return Context(); }
Context TODO() { return Context(); }

Context WithValue(const Context& parent, const ContextKey& key, std::any value) {
  Context c = parent;
  c.values_ = std::make_shared<const ValueNode>(ValueNode{&key, std::move(value), parent.values_});
  return c;
}

namespace {

std::pair<std::shared_ptr<CancelState>, CancelFunc> NewCancelState(const std::shared_ptr<CancelState>& parent,
                                                                   const std::optional<Time>& deadline) {
  auto st = std::make_shared<CancelState>();
  st->deadline = parent ? parent->deadline : std::nullopt;
  if (parent && parent->timed) {
    st->timed = true;
    st->steadyDeadline = parent->steadyDeadline;
  }
  // Only an earlier deadline replaces the inherited one: under a parent ending in one hour, a
  // request for two hours keeps the one hour.
  if (deadline && (!st->deadline || *deadline < *st->deadline)) {
    st->deadline = deadline;
    st->timed = true;
    // The time left is carried over to the steady clock, so later changes of the wall clock do not
    // move the timer; a deadline already past gives a point before now.
    st->steadyDeadline = Signal::Clock::now() + deadline->Sub(Time::Now()).ToChrono();
  }
  st->done = st->timed ? Signal::At(st->steadyDeadline) : Signal::Make();
  if (parent) {
    st->parent = parent;
    std::weak_ptr<CancelState> weak = st;
    // Held weakly, as a strong pointer would close a cycle through the parent's signal. The raw
    // parent pointer is good once lock() succeeds, since the child owns its parent.
    st->parentCallback = parent->done.OnClose([weak, parent = parent.get()] {
      if (auto child = weak.lock()) child->Cancel(parent->Err());
    });
  }
  std::weak_ptr<CancelState> weak = st;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) {
      s->Cancel(Canceled());
      // Unregisters at once, so a long-lived parent does not gather callbacks of children already
      // cancelled.
      if (s->parent) s->parent->done.RemoveOnClose(s->parentCallback);
    }
  };
  return {std::move(st), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [st, cancel] = NewCancelState(parent.cancel_, std::nullopt);
  Context c = parent;
  c.cancel_ = std::move(st);
  return {std::move(c), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, const Time& deadline) {
  auto [st, cancel] = NewCancelState(parent.cancel_, deadline);
  Context c = parent;
  c.cancel_ = std::move(st);
  return {std::move(c), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Time::Now().Add(timeout));
}

Context NewMergedContext(const Context& main, const Context& values) {
  Context c;
  // Shares main's state itself instead of deriving a child, so there is no separate cancel
  // function.
  c.cancel_ = main.cancel_;
  c.values_ = values.values_;
  return c;
}

Context WrapBackgroundContext(const Context& ctx) { return NewMergedContext(Background(), ctx); }

}  // namespace tarqo
