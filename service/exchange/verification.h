#pragma once

#include "appcheck/outcome.h"
#include "appcheck/settings.h"
#include "service/exchange/service_request.h"

namespace appcheck {

// The checks on the answer a completed send left in request, in order: the
// service's code, the nonce, the clock, then the endpoint's own value. The
// result says which outcome it came to and how far the checks got. Nothing
// is thrown but std::bad_alloc: a malformed answer is an outcome.
VersionResult verifyVersionAnswer(ServiceRequest& request, const Settings& settings);
AnnouncementResult verifyAnnouncementAnswer(ServiceRequest& request);

// A send that did not complete, as a result.
void describeRequestFailure(const SendResult& sent, CheckResult& result);

}  // namespace appcheck
