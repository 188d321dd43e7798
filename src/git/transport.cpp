/*
 * Wraps an HTTP transport so that a response of status 400 or above with a body becomes an error
 * value, while other responses and transport failures pass through as they came.
 * NewGitHTTPTransport puts the wrapper around the limited round tripper, and InitTransports
 * registers that maker, not an instance, with the git binding.
 */
#include "git/transport.h"

#include "gitlib/gitlib.h"
#include "http/requests.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/terminal.h"
#include "utils/utf8.h"

namespace tarqo::git {

namespace {
// Error bodies are kept up to this size in the message.
constexpr size_t kMaxErrorBody = 64 * 1024;

}  // namespace

Result<std::unique_ptr<nethttp::Response>> errorsInterceptor::RoundTrip(nethttp::Request& req) {
  auto res = rt->RoundTrip(req);
  if (!res.ok()) return res;
  std::unique_ptr<nethttp::Response> resp = std::move(*res);
  if (resp->statusCode < 400 || !resp->body) return resp;
  std::string body;
  Error readErr;
  char buf[16384];
  while (true) {
    nethttp::ReadResult r = resp->body->Read(buf, sizeof buf);
    // Bytes are taken before the error is looked at, as one read may bring both. Past the cap
    // reading goes on, but nothing more is kept: with 60 KiB held, a 16 KiB read adds 4 KiB.
    if (body.size() < kMaxErrorBody) body.append(buf, std::min(r.n, kMaxErrorBody - body.size()));
    if (r.err) {
      if (!ferrors::Is(r.err, nethttp::ErrEOF())) readErr = r.err;
      break;
    }
  }
  Error closeErr = resp->body->Close();
  // The server's status text and page, escaped: they may end on a terminal.
  const std::string status = EscapeTerminal(resp->status);
  Error err;
  if (readErr) {
    err = Errorf("%s: %w", status, readErr);
  } else if (std::string_view t = utf8::TrimSpace(body); !t.empty()) {
    err = Error::New(Sprintf("%s: %s", status, EscapeTerminal(t, Layout::Kept)));
  } else {
    err = Error::New(status);
  }
  // Both errors become causes, so a caller can still match either one behind the joined text.
  if (closeErr) return Error::WithCauses(err.Message() + "\n" + closeErr.Message(), {err, closeErr});
  return err;
}

std::shared_ptr<nethttp::Transport> newErrorsInterceptor(std::shared_ptr<nethttp::Transport> rt) {
  return std::make_shared<errorsInterceptor>(std::move(rt));
}

std::shared_ptr<nethttp::Transport> NewGitHTTPTransport() {
  return newErrorsInterceptor(http::NewLimitedRoundTripper(nethttp::DefaultTransport()));
}

void InitTransports() { gitlib::SetHTTPTransportFactory(NewGitHTTPTransport); }

}  // namespace tarqo::git
