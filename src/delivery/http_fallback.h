#pragma once
// The one retry both services get: an exchange made over https that went
// out but got no status back (status 0) is made once more over plain http
// on port 80. One that never went out (status still at its preset) or that
// got any code is not repeated.

constexpr int kFallbackPort = 80;

struct ExchangeOutcome {
  bool ok = false;
  int status = 200;       // the preset every exchange starts from
  bool overHttp = false;  // the answer is the fallback's
};

// attempt(port, https, status&) -> bool makes one request. beforeRetry(status)
// runs between the failed https attempt and the http one, so a log line
// telling of the fallback comes before the fallback's own request.
template <typename Attempt, typename BeforeRetry>
ExchangeOutcome ExchangeWithHttpFallback(int port, bool https, Attempt&& attempt, BeforeRetry&& beforeRetry) {
  ExchangeOutcome outcome;
  outcome.ok = attempt(port, https, outcome.status);
  if (outcome.ok || !https || outcome.status != 0) return outcome;
  beforeRetry(outcome.status);
  outcome.overHttp = true;
  outcome.ok = attempt(kFallbackPort, false, outcome.status);
  return outcome;
}
