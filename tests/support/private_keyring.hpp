#pragma once
// A real Secret Service for one test program: a private D-Bus session bus and
// gnome-keyring-daemon (secrets component, unlocked) on it, with its keyring
// files under a scratch directory. Points this process's
// DBUS_SESSION_BUS_ADDRESS at the bus; both daemons end with the object.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch_dir.hpp"

namespace pmx::test {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // False when a daemon could not be started (the reason is in `failure()`).
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& bus_address() const { return address_; }

  // `secret-tool lookup service <service> account <account>`: the secret, or
  // none when nothing is found.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const;

 private:
  ScratchDir root_{"keyring"};
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string failure_;
};

// Points DBUS_SESSION_BUS_ADDRESS at a socket nobody listens on and unsets
// DISPLAY for the object's lifetime: the Secret Service is unreachable.
class NoSecretService {
 public:
  NoSecretService();
  ~NoSecretService();

 private:
  std::optional<std::string> bus_, display_;
};

}  // namespace pmx::test
