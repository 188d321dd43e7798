/*
 * Starts POSIX threads with a chosen stack size and uses running_ to record whether the id still
 * awaits its one join or detach, so that Join and Detach do nothing on an empty, moved-from or
 * already released handle.
 */
#include "utils/thread.h"

#include <cerrno>
#include <memory>
#include <new>

#include "utils/osfile.h"
#include "utils/sprintf.h"

namespace tarqo {
namespace {

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Result<Thread> Thread::Start(std::function<void()> fn, size_t stackBytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return Errorf("cannot start a thread: %s", ErrnoText(rc));
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  auto* arg = new (std::nothrow) std::function<void()>(std::move(fn));
  if (!arg) rc = ENOMEM;
  Thread t;
  // From a successful pthread_create on, the new thread owns arg and Run frees it; after a failure
  // no thread holds it, so it is deleted below.
  if (rc == 0) rc = pthread_create(&t.id_, &attr, Run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Errorf("cannot start a thread: %s", ErrnoText(rc));
  }
  t.running_ = true;
  return t;
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Detach();
    id_ = o.id_;
    running_ = o.running_;
    o.running_ = false;
  }
  return *this;
}

void Thread::Join() {
  if (!running_) return;
  running_ = false;
  pthread_join(id_, nullptr);
}

void Thread::Detach() {
  if (!running_) return;
  running_ = false;
  pthread_detach(id_);
}

}  // namespace tarqo
