/*
 * Wraps the general terminal spinner for one step of work and turns the step's outcome into a
 * status line. New builds it, Start animates, WithErr records a failure, and Stop ends the
 * animation and logs the line. Stop reads Err when it is called, so WithErr has to come before it.
 */
#include "services/tarqo-cli/cmd/support/generate_debug_bundle/spinner/spinner.h"

#include "services/tarqo-cli/cmd/support/generate_debug_bundle/log/log.h"
#include "utils/sprintf.h"

namespace tarqo::support::spinner {
namespace {

// Allocated once and never freed, so the reference stays valid until the process ends.
const std::vector<std::string>& Frames() {
  static const auto* f =
      new std::vector<std::string>{"[    ]", "[   =]", "[  ==]", "[ ===]", "[====]", "[=== ]", "[==  ]", "[=   ]"};
  return *f;
}

::spinner::Options OptionsFor(const std::string& message) {
  ::spinner::Options o;
  o.frames = Frames();
  o.interval = std::chrono::milliseconds(100);
  o.suffix = " " + message;
  o.finalMsg = " ";
  o.fd = 2;
  return o;
}

}  // namespace

// Message is declared before s_ and so is set first; OptionsFor has to read the member, as the
// parameter has been moved from.
Spinner::Spinner(std::string message) : Message(std::move(message)), s_(OptionsFor(Message)) {}

std::unique_ptr<Spinner> Spinner::New(std::string message) {
  return std::unique_ptr<Spinner>(new Spinner(std::move(message)));
}

Spinner& Spinner::Start() {
  s_.Start();
  return *this;
}

Spinner& Spinner::WithErr(Error err) {
  Err = std::move(err);
  return *this;
}

std::string Spinner::StatusLine() const {
  // The status word fills the width of a frame less one: "done" and two
  // blanks, "error" and one.
  int width = static_cast<int>(Frames()[0].size()) - 1;
  std::string line = Sprintf(" %-*s %s", width, Err ? "error" : "done", Message);
  if (Err) line += "\n  " + Err.Message();
  return line;
}

void Spinner::Stop() {
  s_.Stop();
  stdlog::Print(StatusLine());
}

}  // namespace tarqo::support::spinner
