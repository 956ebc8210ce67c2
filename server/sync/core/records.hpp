// The plain records that cross subsystems: what a provider vouches for after a sign-in
// (Identity) and the local account as the API shows it (User).
#pragma once

#include <string>
#include <vector>

namespace vantrelle {

struct Identity {
  std::string Provider;  // "github", "google" or "apple"
  std::string Subject;   // the provider's stable user id, as text
  std::string Email;     // may be empty
  bool EmailVerified = false;
  std::string Name;    // may be empty
  std::string Avatar;  // URL of a picture; may be empty
};

struct User {
  std::string ID;
  std::string Email;   // empty when not set
  std::string Name;    // empty when not set
  std::string Avatar;  // empty when not set
  std::vector<std::string> Providers;  // linked provider keys, ascending; may be empty
  // Store::UserForToken only: the device label the session was signed in with (may be empty),
  // read with the session itself, so that a write labelled with it needs no lookup of its own.
  std::string SessionDevice;
};

}  // namespace vantrelle
