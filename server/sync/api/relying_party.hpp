// The WebAuthn relying party the service is when passkeys are on: its id (the host of the
// public base URL) and the origins whose ceremonies it accepts (the base URL's own, plus the
// extra ones an operator lists for apps, such as an Android app's apk-key-hash origin).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrelle {

struct RelyingParty {
  std::string Id;                    // the base URL's host, lower-case: "sync.vantrelle.app"
  std::vector<std::string> Origins;  // the base URL's origin first, then the extra ones
};

// The relying party of `baseURL` (an http or https URL) with the comma-separated
// `extraOrigins` (blanks around each trimmed, empty ones skipped). A base URL whose host is an
// IP address is refused: no browser runs a passkey ceremony for one. "localhost" is a host
// like any other.
[[nodiscard]] Result<RelyingParty> relyingPartyOf(std::string_view baseURL,
                                                  std::string_view extraOrigins);

}  // namespace vantrelle
