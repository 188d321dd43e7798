/*
 * Keeps one process-wide build identity behind a mutex. Whichever comes first fills it,
 * InitBuildIdentity or a getter that needs it, and it then stays fixed, so start-up has to call
 * InitBuildIdentity before anything reads the identity.
 */
#include "utils/build_info.h"

#include <mutex>

#include "utils/sprintf.h"
#include "utils/time.h"

namespace tarqo {

namespace {

struct Identity {
  std::string commit;
  std::string release;
  std::string gitURL;
};

std::mutex& IdentityMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

Identity*& IdentitySlot() {
  static Identity* id = nullptr;
  return id;
}

Identity* DevIdentity() { return new Identity{Sprintf("dev-%d", Time::Now().Unix()), "", ""}; }

const Identity& Current() {
  std::lock_guard<std::mutex> lock(IdentityMutex());
  Identity*& id = IdentitySlot();
  if (!id) id = DevIdentity();
  // Callers use the reference after the lock is released; that works because a filled slot is
  // neither changed nor freed.
  return *id;
}

}  // namespace

std::string_view CliVersion() { return "0.13.4"; }
std::string_view Release() { return Current().release; }
std::string_view GitURL() { return Current().gitURL; }

Error InitBuildIdentity(std::string_view gitSHA, std::string_view release, std::string_view gitURL) {
  std::lock_guard<std::mutex> lock(IdentityMutex());
  Identity*& id = IdentitySlot();
  if (id) return {};
  // A refusal leaves the slot empty, so a later call or getter can still fill it.
  if (!gitSHA.empty() && gitSHA.size() < 40) return Error::New("invalid utils.gitSHA set with linker flags");
  Identity* made = gitSHA.empty() ? DevIdentity() : new Identity{std::string(gitSHA.substr(0, 40)), "", ""};
  made->release = std::string(release);
  made->gitURL = std::string(gitURL);
  id = made;
  return {};
}

const std::string& BuildIdentity() { return Current().commit; }

}  // namespace tarqo
